#pragma once
// The crypto of the Secret Service session "dh-ietf1024-sha256-aes128-cbc-pkcs7": Diffie-Hellman in
// the second Oakley group (1024-bit MODP, generator 2), HKDF-SHA256 of the shared secret (no
// salt, empty info, 16 bytes) as the AES-128 key, and AES-128-CBC with PKCS#7 padding.
// Every secret (private exponent, shared secret, key, plaintext) is wiped before it is freed.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "base/secret_bytes.hpp"

namespace platform_credentials::platform_credentials_linux::secret_session {

inline constexpr std::size_t group_bytes = 128;
inline constexpr std::size_t key_bytes = 16;
inline constexpr std::size_t iv_bytes = 16;

// One side's key pair. Move-only; the private exponent is wiped when the pair goes.
class DhKeyPair {
 public:
  // A fresh private exponent from the system's random source.
  static base::Result<DhKeyPair> generate();

  DhKeyPair(DhKeyPair&&) noexcept;
  DhKeyPair& operator=(DhKeyPair&&) noexcept;
  ~DhKeyPair();

  // The public value, big-endian, left-padded to 128 bytes.
  const std::vector<std::uint8_t>& public_key() const { return public_key_; }

  // The 16-byte session key agreed with the peer's big-endian public value. The shared secret is
  // left-padded to 128 bytes before the derivation, as the peer pads it: without that, about one
  // session in 256 would derive another key than the peer.
  base::Result<base::SecretBytes> session_key(std::span<const std::uint8_t> peer_public) const;

 private:
  struct Private;
  explicit DhKeyPair(std::unique_ptr<Private> secret, std::vector<std::uint8_t> public_key);
  std::unique_ptr<Private> private_;
  std::vector<std::uint8_t> public_key_;
};

// A fresh initialisation vector from the system's random source.
base::Result<std::array<std::uint8_t, iv_bytes>> fresh_iv();

base::Result<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                                std::span<const std::uint8_t> plaintext);

// Fails on a wrong key or IV length and on bad padding.
base::Result<base::SecretBytes> decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                        std::span<const std::uint8_t> ciphertext);

}  // namespace platform_credentials::platform_credentials_linux::secret_session
