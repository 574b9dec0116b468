/*
 * Agrees a 16-byte AES key with a peer by Diffie-Hellman and uses such a key to encrypt and
 * decrypt secrets. generate draws a private exponent and computes the public value to send;
 * session_key later raises the peer's public value to that same exponent, pads the result to 128
 * bytes and passes it through HKDF. encrypt and decrypt keep no state: they take the key and a
 * 16-byte initialisation vector on each call. OpenSSL objects sit in unique_ptrs with their own
 * deleters, so an early error return still frees them.
 */
#include "platform_credentials/secret_session_crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "base/hash.hpp"

namespace platform_credentials::platform_credentials_linux::secret_session {
namespace {

// BN_clear_free zeroes the number before freeing it. All numbers here use this deleter, so a
// secret one cannot be freed unwiped by picking the wrong type.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bignum = std::unique_ptr<BIGNUM, BnFree>;

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// With a null argument OpenSSL allocates a new number that the caller owns. The result is null
// when that allocation fails, so callers test it before use.
Bignum oakley_group_2_prime() { return Bignum(BN_get_rfc2409_prime_1024(nullptr)); }

// Writes n big-endian with leading zeros up to 128 bytes: the value 5 becomes 127 zero bytes and
// then 05. BN_bn2binpad returns -1 when the value does not fit.
base::Result<std::vector<std::uint8_t>> padded_bytes(const BIGNUM* n) {
  std::vector<std::uint8_t> out(group_bytes);
  if (BN_bn2binpad(n, out.data(), static_cast<int>(out.size())) < 0) return base::fail("value exceeds the group size");
  return out;
}

// x^e mod p with the exponent treated as secret.
Bignum mod_exp_secret(const BIGNUM* base_value, const BIGNUM* exponent, const BIGNUM* prime) {
  // The context supplies the scratch numbers of the exponentiation, which depend on the secret
  // exponent, hence the secure variant.
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  Bignum result(BN_new());
  if (!ctx || !result) return {};
  // The Montgomery method needs an odd modulus, which the group's prime is. An empty Bignum tells
  // the caller that this step or an allocation failed.
  if (BN_mod_exp_mont_consttime(result.get(), base_value, exponent, prime, ctx.get(), nullptr) != 1) return {};
  return result;
}

base::Result<base::SecretBytes> hkdf_sha256(std::span<const std::uint8_t> input) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return base::fail("key derivation is not available");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return base::fail("key derivation is not available");
  char digest[] = "SHA256";
  // The parameters hold pointers, not copies, so digest and input must live until the derivation
  // below is done. Length 0 makes OpenSSL measure the digest name itself. The const_cast only
  // satisfies the parameter type; the key is an input and is not written.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(input.data()), input.size()),
      OSSL_PARAM_construct_end(),
  };
  base::SecretBytes key(key_bytes);
  if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) return base::fail("key derivation failed");
  return key;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types.
struct DhKeyPair::Private {
  Bignum exponent;
};

DhKeyPair::DhKeyPair(std::unique_ptr<Private> secret, std::vector<std::uint8_t> public_key)
    : private_(std::move(secret)), public_key_(std::move(public_key)) {}
// The moves and the destructor are defaulted here, not in the header, because unique_ptr can
// delete a Private only where that type is complete.
DhKeyPair::DhKeyPair(DhKeyPair&&) noexcept = default;
DhKeyPair& DhKeyPair::operator=(DhKeyPair&&) noexcept = default;
DhKeyPair::~DhKeyPair() = default;

base::Result<DhKeyPair> DhKeyPair::generate() {
  Bignum prime = oakley_group_2_prime();
  if (!prime) return base::fail("the Diffie-Hellman group is not available");
  base::SecretBytes random(group_bytes);
  if (auto filled = base::fill_random(random); !filled) return base::fail("the random source failed");
  // An exponent in [2, p - 2]: the random value reduced modulo p - 3, plus 2.
  Bignum raw(BN_secure_new());
  Bignum range(BN_dup(prime.get()));
  Bignum exponent(BN_secure_new());
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  if (!raw || !range || !exponent || !ctx) return base::fail("out of memory");
  // Marks the exponent as secret for the BN functions that honour the flag when they take it as an
  // input.
  BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
  // The order matters: range must drop from p to p - 3 before it serves as the modulus. With p =
  // 23 the range is 20: a raw 45 leaves 5 and gives 7, and a raw 39 leaves 19 and gives 21, which
  // is p - 2, the largest exponent.
  if (!BN_bin2bn(random.data(), static_cast<int>(random.size()), raw.get()) || BN_sub_word(range.get(), 3) != 1 ||
      BN_mod(exponent.get(), raw.get(), range.get(), ctx.get()) != 1 || BN_add_word(exponent.get(), 2) != 1)
    return base::fail("key generation failed");
  Bignum generator(BN_new());
  if (!generator || BN_set_word(generator.get(), 2) != 1) return base::fail("out of memory");
  Bignum public_value = mod_exp_secret(generator.get(), exponent.get(), prime.get());
  if (!public_value) return base::fail("key generation failed");
  auto public_bytes = padded_bytes(public_value.get());
  if (!public_bytes) return std::unexpected(public_bytes.error());
  auto secret = std::make_unique<Private>();
  secret->exponent = std::move(exponent);
  return DhKeyPair(std::move(secret), std::move(*public_bytes));
}

// Accepts a public value shorter than 128 bytes, since a peer may drop leading zeros. The size is
// checked before the conversion to int, and the value is checked against the group before the
// private exponent touches it.
base::Result<base::SecretBytes> DhKeyPair::session_key(std::span<const std::uint8_t> peer_public) const {
  if (peer_public.empty() || peer_public.size() > group_bytes) return base::fail("the peer's public key has a wrong size");
  Bignum prime = oakley_group_2_prime();
  Bignum peer(BN_bin2bn(peer_public.data(), static_cast<int>(peer_public.size()), nullptr));
  Bignum upper(prime ? BN_dup(prime.get()) : nullptr);
  if (!prime || !peer || !upper || BN_sub_word(upper.get(), 1) != 1) return base::fail("out of memory");
  // 1 and p - 1 (and anything outside) would force the shared secret into a tiny subgroup.
  if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), upper.get()) >= 0)
    return base::fail("the peer's public key is out of range");
  Bignum shared = mod_exp_secret(peer.get(), private_->exponent.get(), prime.get());
  if (!shared) return base::fail("key agreement failed");
  // The shared secret is padded straight into SecretBytes; padded_bytes would put it in a plain
  // vector.
  base::SecretBytes padded(group_bytes);
  if (BN_bn2binpad(shared.get(), padded.data(), static_cast<int>(padded.size())) < 0)
    return base::fail("key agreement failed");
  return hkdf_sha256(padded);
}

// Meant to be called for each encryption: with the same key and vector, CBC turns equal first
// blocks into equal ciphertext.
base::Result<std::array<std::uint8_t, iv_bytes>> fresh_iv() {
  std::array<std::uint8_t, iv_bytes> iv{};
  if (auto filled = base::fill_random(iv); !filled) return base::fail("the random source failed");
  return iv;
}

base::Result<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                                std::span<const std::uint8_t> plaintext) {
  // OpenSSL receives bare pointers and reads 16 bytes from each, so the lengths must be checked
  // here.
  if (key.size() != key_bytes || iv.size() != iv_bytes) return base::fail("wrong key or initialisation vector size");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1)
    return base::fail("encryption failed");
  // PKCS#7 adds 1 to 16 bytes, so one extra block is enough: 5 bytes become 16, 16 become 32, and
  // empty input becomes 16.
  std::vector<std::uint8_t> out(plaintext.size() + iv_bytes);
  int written = 0;
  int last = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last) != 1)
    return base::fail("encryption failed");
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

base::Result<base::SecretBytes> decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                        std::span<const std::uint8_t> ciphertext) {
  if (key.size() != key_bytes) return base::fail("wrong key size");
  if (iv.size() != iv_bytes) return base::fail("the initialisation vector is not 16 bytes");
  // Padding adds at least one byte even to an empty plaintext, so valid ciphertext is a non-zero
  // multiple of 16.
  if (ciphertext.empty() || ciphertext.size() % iv_bytes != 0) return base::fail("decryption failed");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1)
    return base::fail("decryption failed");
  // OpenSSL asks for room for the input plus one block, although the plaintext ends up shorter
  // than the ciphertext.
  base::SecretBytes out(ciphertext.size() + iv_bytes);
  int written = 0;
  int last = 0;
  // The update call holds back the last block, and the final call checks its padding and strips
  // it. For 32 bytes of ciphertext the first writes 16 bytes and the second 0 to 15.
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &last) != 1)
    return base::fail("decryption failed");
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

}  // namespace platform_credentials::platform_credentials_linux::secret_session
