#pragma once
// Digests (SHA-256, HMAC-SHA-256, FNV-1a 64, SipHash-1-3) and secure random values.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

// Lower-case hexadecimal of raw bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// Base64url without padding (RFC 4648 section 5), as OAuth and JOSE use it.
std::string base64url_encode(std::string_view bytes);
// Reads unpadded base64url; padding, other alphabets, stray characters and non-zero trailing bits
// are refused (empty).
std::optional<std::string> base64url_decode(std::string_view text);

// Standard Base64 (RFC 4648 section 4) with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);
// Reads standard Base64 leniently, as MIME bodies and hand-written documents carry it: ASCII white
// space anywhere is ignored, and a padded group may stand anywhere, decoding goes on after it.
// Refused (none): a length that is not a multiple of four, a character outside the alphabet, three
// "=" in a group or an "=" before a group's last two places.
std::optional<std::string> base64_decode(std::string_view text);

// Equality whose time depends only on the lengths, for comparing secrets (tokens, states, MACs).
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// SHA-256 of the bytes.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// SHA-256 as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// HMAC-SHA-256 (RFC 2104) of the bytes under the key, and the same as 64 lower-case hexadecimal
// characters.
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::string_view bytes);
std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // Ends the digest; the object starts over afterwards.
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();

 private:
  void* context_;
};

// SHA-256 of pieces handed over one after another, taken on a joined worker thread of its own so
// that the caller can go on with other work meanwhile (parse the bytes it is checking, write the
// bytes that follow). The caller keeps every piece in place and unchanged until `finish` returns
// or the object is dropped. Without the worker (`beside` false, or no thread could be started)
// each piece is hashed on the caller's thread as it is handed over, as `Sha256` does.
class Sha256Beside {
 public:
  Sha256Beside(std::string_view thread_name, bool beside);
  // Leaves the pieces not yet taken and joins the worker.
  ~Sha256Beside();
  Sha256Beside(const Sha256Beside&) = delete;
  Sha256Beside& operator=(const Sha256Beside&) = delete;
  void update(std::string_view bytes);
  // Waits until the worker has taken every piece handed over so far; the caller may then move or
  // change those bytes.
  void settle();
  // Waits for the worker to take every piece and ends the digest; nothing may be handed over
  // afterwards.
  std::array<std::uint8_t, 32> finish();
  // A worker took the pieces (false: they were hashed as they came).
  bool beside() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

inline constexpr std::uint64_t fnv1a64_offset = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t fnv1a64_prime = 0x100000001b3ULL;

// FNV-1a 64 continued from `state` (start with fnv1a64_offset).
constexpr std::uint64_t fnv1a64_update(std::uint64_t state, std::string_view bytes) {
  for (unsigned char byte : bytes) {
    state ^= byte;
    state *= fnv1a64_prime;
  }
  return state;
}
// FNV-1a 64 of the bytes.
constexpr std::uint64_t fnv1a64(std::string_view bytes) { return fnv1a64_update(fnv1a64_offset, bytes); }
// A 64-bit value as 16 lower-case hexadecimal characters (leading zeros kept).
std::string hex16(std::uint64_t value);
// FNV-1a 64 as 16 lower-case hexadecimal characters.
std::string fnv1a64_hex(std::string_view bytes);

// Incremental SipHash-1-3 (one compression round, three finalisation rounds) under a 128-bit key
// given as two little-endian halves. With a zero key it gives the value Python's `hash()` gives a
// bytes object when hash randomisation is off.
class SipHash13 {
 public:
  explicit SipHash13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  void update(std::string_view bytes);
  // The 64-bit value of everything given so far; the object is left unusable for further updates.
  std::uint64_t finish();

 private:
  void compress(std::uint64_t word);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;      // pending bytes, little-endian, fewer than eight
  unsigned tail_length_ = 0;
  std::uint64_t total_ = 0;     // bytes seen, only the low eight bits reach the last word
};

// SipHash-1-3 of the bytes in one call.
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// Fills the buffer from the kernel's random source (getrandom, /dev/urandom as fallback).
Status fill_random(std::span<std::uint8_t> buffer);
// `count` secure random bytes.
Result<std::string> random_bytes(std::size_t count);
// A secure random 64-bit value.
Result<std::uint64_t> random_u64();
// `length` secure random lower-case hexadecimal characters.
Result<std::string> random_hex(std::size_t length);
// `length` secure random characters from A–Z, a–z, 0–9, evenly distributed.
Result<std::string> random_alphanumeric(std::size_t length);

}  // namespace base
