#pragma once
// Ed25519 signatures (OpenSSL): checking a detached signature over a message with a raw public key,
// and signing with a key pair kept as a version-2 PKCS#8 document.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/secret_bytes.hpp"

namespace base {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// True only when `signature` is a 64-byte Ed25519 signature of exactly these bytes by the holder
// of `key`. A signature of any other length, or a key that is not a valid curve point, is false.
bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature);

// An Ed25519 key pair: the 32-byte private seed and the public key that belongs to it.
struct Ed25519KeyPair {
  SecretBytes seed;
  Ed25519PublicKey public_key{};
};

// The version-2 PKCS#8 document (RFC 5958) of an Ed25519 key pair, with the public key inside:
// SEQUENCE { INTEGER 1, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING seed },
// [1] BIT STRING public key }, 83 bytes of DER. OpenSSL 3.0 does not read this form, so it is
// coded here, strictly: any other byte sequence, version 1 included, is refused.
inline constexpr std::size_t ed25519_pkcs8_v2_bytes = 83;
SecretBytes ed25519_pkcs8_write(const Ed25519KeyPair& pair);
// The key pair of a document of exactly that form whose public key is the one its seed derives;
// none for anything else.
std::optional<Ed25519KeyPair> ed25519_pkcs8_read(std::span<const std::uint8_t> document);

// The public key of a 32-byte seed; none when OpenSSL refuses it.
std::optional<Ed25519PublicKey> ed25519_public_key(std::span<const std::uint8_t> seed);
// A new key pair from the system's random source; none when it cannot be made.
std::optional<Ed25519KeyPair> ed25519_generate();
// The signature of the message by the key pair's seed; none when OpenSSL fails.
std::optional<Ed25519Signature> ed25519_sign(const Ed25519KeyPair& pair, std::string_view message);

}  // namespace base
