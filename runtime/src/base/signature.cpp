/*
 * Makes and checks Ed25519 signatures through OpenSSL, and codes the key pair document by hand as
 * fixed byte runs around the two keys. ed25519_generate and ed25519_pkcs8_read both derive the
 * public key from the seed with ed25519_public_key, so a pair they return has matching halves. The
 * OpenSSL key is rebuilt from raw bytes for each operation and freed by its unique_ptr on every
 * return path. Failures come back as false or an empty optional, without a reason.
 */
#include "base/signature.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/hash.hpp"

namespace base {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdContextPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The document's fixed bytes around the seed (offset 16) and the public key (offset 51).
constexpr std::array<std::uint8_t, 16> pkcs8_head = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                                     0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<std::uint8_t, 3> pkcs8_public_head = {0x81, 0x21, 0x00};
constexpr std::size_t seed_at = pkcs8_head.size();
constexpr std::size_t public_head_at = seed_at + 32;
constexpr std::size_t public_at = public_head_at + pkcs8_public_head.size();
// The offsets add up as 16 + 32 = 48, 48 + 3 = 51 and 51 + 32 = 83, so a change to either byte run
// that alters the total stops the build.
static_assert(public_at + 32 == ed25519_pkcs8_v2_bytes);

// A seed of the wrong length gives a null holder, the same result as a refusal by OpenSSL, so
// callers test for null once.
PkeyPtr private_key(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return PkeyPtr(nullptr, &EVP_PKEY_free);
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
}

}  // namespace

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  PkeyPtr public_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!public_key) return false;
  MdContextPtr context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context) return false;
  // Ed25519 hashes the message itself: no digest is named, and the message goes in one call.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1) return false;
  // Only 1 means a match; 0 and negative error results both become false.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The seed must hold 32 bytes for the result to have the length that ed25519_pkcs8_read accepts.
SecretBytes ed25519_pkcs8_write(const Ed25519KeyPair& pair) {
  SecretBytes out;
  // With the full size reserved, the seed is written once and not copied again by a growing
  // buffer.
  out.reserve(ed25519_pkcs8_v2_bytes);
  out.insert(out.end(), pkcs8_head.begin(), pkcs8_head.end());
  out.insert(out.end(), pair.seed.begin(), pair.seed.end());
  out.insert(out.end(), pkcs8_public_head.begin(), pkcs8_public_head.end());
  out.insert(out.end(), pair.public_key.begin(), pair.public_key.end());
  return out;
}

std::optional<Ed25519KeyPair> ed25519_pkcs8_read(std::span<const std::uint8_t> document) {
  // The exact length is checked first because the fixed offsets below read without further bounds
  // checks.
  if (document.size() != ed25519_pkcs8_v2_bytes) return std::nullopt;
  if (!std::equal(pkcs8_head.begin(), pkcs8_head.end(), document.begin())) return std::nullopt;
  if (!std::equal(pkcs8_public_head.begin(), pkcs8_public_head.end(), document.begin() + public_head_at))
    return std::nullopt;
  Ed25519KeyPair pair;
  pair.seed = secret_bytes(document.subspan(seed_at, 32));
  std::copy_n(document.begin() + public_at, 32, pair.public_key.begin());
  // A document whose two halves disagree would sign as someone other than it claims to be.
  auto derived = ed25519_public_key(pair.seed);
  if (!derived || *derived != pair.public_key) return std::nullopt;
  return pair;
}

std::optional<Ed25519PublicKey> ed25519_public_key(std::span<const std::uint8_t> seed) {
  PkeyPtr key = private_key(seed);
  if (!key) return std::nullopt;
  Ed25519PublicKey out{};
  std::size_t length = out.size();
  // length goes in as the room in the buffer and comes back as the bytes written, so both the
  // result and the length must be right.
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) return std::nullopt;
  return out;
}

std::optional<Ed25519KeyPair> ed25519_generate() {
  Ed25519KeyPair pair;
  pair.seed.resize(32);
  // The vector is sized beforehand because its current size tells how many bytes to fill.
  if (!fill_random(pair.seed)) return std::nullopt;
  auto derived = ed25519_public_key(pair.seed);
  if (!derived) return std::nullopt;
  pair.public_key = *derived;
  return pair;
}

// Signs with the seed alone; pair.public_key is not consulted.
std::optional<Ed25519Signature> ed25519_sign(const Ed25519KeyPair& pair, std::string_view message) {
  PkeyPtr key = private_key(pair.seed);
  if (!key) return std::nullopt;
  MdContextPtr context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
  Ed25519Signature out{};
  // Passed in as the room available and replaced by the signature's length, which must again be
  // 64.
  std::size_t length = out.size();
  if (EVP_DigestSign(context.get(), out.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      length != out.size())
    return std::nullopt;
  return out;
}

}  // namespace base
