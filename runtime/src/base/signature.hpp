#pragma once
// Ed25519 signatures (OpenSSL): checking a detached signature over a message with a raw public key.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace base {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// True only when `signature` is a 64-byte Ed25519 signature of exactly these bytes by the holder
// of `key`. A signature of any other length, or a key that is not a valid curve point, is false.
bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature);

}  // namespace base
