/*
 * Provides digests, keyed hashes, random values and their text encodings on top of OpenSSL and the
 * kernel's random source. Sha256 wraps one OpenSSL context, and Sha256Beside feeds such a hash
 * either inline or through a queue to a worker thread, with the same digest either way. SipHash13
 * is computed here and buffers partial words, so the way input is split does not change the
 * result. The random helpers all draw from fill_random, which reports failure instead of returning
 * partly filled data. Hex and both base64 forms turn raw bytes into text and, for base64, back.
 */
#include "base/hash.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/channel.hpp"
#include "base/fs/fd.hpp"
#include "base/random_fault.hpp"
#include "base/worker.hpp"

namespace base {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

EVP_MD_CTX* as_context(void* context) { return static_cast<EVP_MD_CTX*>(context); }

// Fallback for kernels without getrandom. Short reads are continued, and an early end of input is
// an error, so success means the whole buffer was filled.
Status fill_from_urandom(std::span<std::uint8_t> buffer) {
  fs::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(fs::os_error_text(errno));
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t got = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail(got < 0 ? fs::os_error_text(errno) : "Random source ended");
    filled += static_cast<std::size_t>(got);
  }
  return ok();
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    // High half first: 0x4d becomes "4d".
    out.push_back(hex_digits[byte >> 4]);
    out.push_back(hex_digits[byte & 0x0f]);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(as_context(context_), EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(as_context(context_)); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(as_context(context_), bytes.data(), bytes.size()); }

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(as_context(context_), digest.data(), &length);
  // Starts a new message at once, so the object can be fed again after a digest was taken.
  EVP_DigestInit_ex(as_context(context_), EVP_sha256(), nullptr);
  return digest;
}

std::string Sha256::finish_hex() {
  auto digest = finish();
  return to_hex(std::span<const std::uint8_t>(digest));
}

// What a Sha256Beside owns. The hash sits behind a shared pointer because the worker holds its own
// reference; without a worker the same hash is used inline.
struct Sha256Beside::State {
  // A piece of bytes, or a request to answer once every earlier piece is taken.
  struct Piece {
    // A view, not a copy: the caller must keep the bytes alive and unchanged until settle or
    // finish returns, or the object is destroyed.
    std::string_view bytes;
    OneshotSender<bool> settled;
  };
  // What the worker alone touches until it is joined.
  struct Shared {
    Sha256 hash;
    // Tells the worker to skip hashing what is still queued. Relaxed order is enough, as the flag
    // publishes no other data.
    std::atomic<bool> drop{false};
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  Sender<Piece> pieces;
  Worker worker;
};

// Without `beside`, or when the thread cannot be started, no worker exists. The other methods test
// joinable() to choose between queue and inline hashing, so callers need not handle that failure.
Sha256Beside::Sha256Beside(std::string_view thread_name, bool beside) : state_(std::make_unique<State>()) {
  if (!beside) return;
  auto [tx, rx] = unbounded<State::Piece>();
  auto worker = start_joined_worker(
      thread_name,
      [](Receiver<State::Piece> pieces, std::shared_ptr<State::Shared> shared) {
        // Pieces are taken in the order sent, which the digest depends on. The loop ends once the
        // sender is closed and the queue has run dry.
        while (auto piece = pieces.recv()) {
          if (!shared->drop.load(std::memory_order_relaxed)) shared->hash.update(piece->bytes);
          ignore(piece->settled.send(true));
        }
      },
      std::move(rx), state_->shared);
  if (!worker) return;  // the pieces are hashed as they come
  state_->pieces = std::move(tx);
  state_->worker = std::move(*worker);
}

Sha256Beside::~Sha256Beside() {
  if (!state_->worker.joinable()) return;
  // Set before closing, so the worker empties the queue without hashing it. The join still has to
  // follow, because a piece may be in the middle of being hashed from the caller's memory.
  state_->shared->drop.store(true, std::memory_order_relaxed);
  state_->pieces.close();
  state_->worker.join();
}

bool Sha256Beside::beside() const { return state_->worker.joinable(); }

void Sha256Beside::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!state_->worker.joinable()) {
    state_->shared->hash.update(bytes);
    return;
  }
  // The worker holds the receiving end until this object closes its own, so the send succeeds.
  ignore(state_->pieces.try_send(State::Piece{bytes, {}}));
}

// Waits until the worker has taken each piece sent before, after which the caller may reuse those
// buffers. It works by queueing an empty piece with a reply channel behind them. Inline hashing
// has nothing outstanding, so it returns at once.
void Sha256Beside::settle() {
  if (!state_->worker.joinable()) return;
  auto [tx, rx] = oneshot<bool>();
  ignore(state_->pieces.try_send(State::Piece{{}, std::move(tx)}));
  rx.recv();
}

std::array<std::uint8_t, 32> Sha256Beside::finish() {
  // Closing lets the worker finish the queued pieces, and joining makes its writes to the hash
  // visible here. Reading the digest before the join would race with the worker.
  if (state_->worker.joinable()) {
    state_->pieces.close();
    state_->worker.join();
  }
  return state_->shared->hash.finish();
}

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

// memcpy allows any alignment, and the swap on big-endian machines keeps hashes equal across
// platforms.
inline std::uint64_t load_le64(const unsigned char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

}  // namespace

// Absorbs one 8-byte word with a single round, the "1" of SipHash-1-3. The word goes into v3_
// before the round and into v0_ after it; both halves are part of the algorithm.
void SipHash13::compress(std::uint64_t word) {
  v3_ ^= word;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= word;
}

// Between calls tail_ holds 0 to 7 pending bytes, the earliest in the lowest position. After "abc"
// tail_length_ is 3, so the "d" of a following "defgh" is shifted by 24 bits, and "h" completes
// the same word that "abcdefgh" gives in one call.
void SipHash13::update(std::string_view bytes) {
  auto data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  total_ += size;
  // Complete a pending word first.
  while (tail_length_ != 0 && size != 0) {
    tail_ |= static_cast<std::uint64_t>(*data) << (8 * tail_length_);
    ++data;
    --size;
    if (++tail_length_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_length_ = 0;
    }
  }
  if (size == 0) return;
  // No pending bytes from here on.
  for (; size >= 8; data += 8, size -= 8) compress(load_le64(data));
  // Fewer than 8 bytes remain and tail_ is zero here, so they can be merged in from bit 0.
  for (std::size_t i = 0; i < size; ++i) tail_ |= static_cast<std::uint64_t>(data[i]) << (8 * i);
  tail_length_ = static_cast<unsigned>(size);
}

// Runs the final word and the three closing rounds on the live state without resetting it, so take
// the result once and use a new object for the next message.
std::uint64_t SipHash13::finish() {
  // The tail fills at most 7 bytes, which leaves the top one for the length modulo 256. For 300
  // bytes, 4 are in the tail and the top byte is 44.
  compress(tail_ | (total_ << 56));
  v2_ ^= 0xff;
  sip_round(v0_, v1_, v2_, v3_);
  sip_round(v0_, v1_, v2_, v3_);
  sip_round(v0_, v1_, v2_, v3_);
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipHash13 hash(k0, k1);
  hash.update(bytes);
  return hash.finish();
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  auto digest = sha256(bytes);
  return to_hex(std::span<const std::uint8_t>(digest));
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::string_view bytes) {
  std::array<std::uint8_t, 32> mac{};
  unsigned int length = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t none = 0;
  HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), mac.data(), &length);
  return mac;
}

std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::string_view bytes) {
  auto mac = hmac_sha256(key, bytes);
  return to_hex(std::span<const std::uint8_t>(mac));
}

// Fixed width with leading zeros, filled from the right: 255 gives "00000000000000ff".
std::string hex16(std::uint64_t value) {
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = hex_digits[value & 0x0f];
    value >>= 4;
  }
  return out;
}

std::string fnv1a64_hex(std::string_view bytes) { return hex16(fnv1a64(bytes)); }

namespace {
// Failures still to be injected: a positive count is used up one by one, a negative one lasts
// until cleared, and zero means none.
std::atomic<int> random_failures{0};

bool take_random_failure() {
  int left = random_failures.load();
  while (left != 0) {
    if (left < 0) return true;
    // The exchange lets each counted failure be taken by one thread only. When it fails, `left` is
    // reloaded and tested again.
    if (random_failures.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}
}  // namespace

namespace random_fault {
void inject(int times) { random_failures.store(times); }
void clear() { random_failures.store(0); }
}  // namespace random_fault

// Fills the whole buffer or fails. getrandom may deliver less than asked or be interrupted, so the
// loop continues from `filled`.
Status fill_random(std::span<std::uint8_t> buffer) {
  if (take_random_failure()) return fail(fs::os_error_text(EIO));
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t got = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Only the part not yet filled is left to the fallback.
      if (errno == ENOSYS) return fill_from_urandom(buffer.subspan(filled));
      return fail(fs::os_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return ok();
}

Result<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  auto filled = fill_random(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  if (!filled) return std::unexpected(filled.error());
  return out;
}

Result<std::uint64_t> random_u64() {
  std::array<std::uint8_t, 8> bytes{};
  if (auto filled = fill_random(bytes); !filled) return std::unexpected(filled.error());
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

Result<std::string> random_hex(std::size_t length) {
  // Rounded up for odd lengths: 5 digits take 3 bytes, which give 6 digits, and the last is cut
  // off.
  auto bytes = random_bytes((length + 1) / 2);
  if (!bytes) return bytes;
  std::string out = to_hex(*bytes);
  out.resize(length);
  return out;
}

Result<std::string> random_alphanumeric(std::size_t length) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 = 4 * 62: bytes at or above it are dropped so that every character is equally likely.
  constexpr unsigned limit = 248;
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    // Eight spare bytes make a second round unlikely, since only 8 of 256 byte values are
    // rejected.
    auto bytes = random_bytes(length - out.size() + 8);
    if (!bytes) return bytes;
    for (unsigned char byte : *bytes) {
      if (byte >= limit) continue;
      out.push_back(alphabet[byte % alphabet.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

namespace {
constexpr std::string_view base64url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

namespace {

constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_with(std::string_view bytes, std::string_view alphabet, bool pad);

}  // namespace

std::string base64url_encode(std::string_view bytes) { return base64_with(bytes, base64url_alphabet, false); }
std::string base64_encode(std::string_view bytes) { return base64_with(bytes, base64_alphabet, true); }

// Accepts text broken up by ASCII white space, but requires the padding: once the spaces are gone
// the length must be a multiple of four. Any other character outside the alphabet yields none, and
// empty text decodes to an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') compact.push_back(c);
  if (compact.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(compact.size() / 4 * 3);
  for (std::size_t group = 0; group < compact.size(); group += 4) {
    const std::string_view four(compact.data() + group, 4);
    std::size_t padding = 0;
    while (padding < 4 && four[3 - padding] == '=') ++padding;
    // Three padding signs would leave one character, and its six bits cannot make a byte.
    if (padding > 2) return std::nullopt;
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 4 - padding; ++i) {
      const auto found = base64_alphabet.find(four[i]);
      if (found == std::string_view::npos) return std::nullopt;
      // Each character lands in its own six bits of a 24-bit group. "TWE=" has the values 19, 22
      // and 4, giving 0x4D6100; with one padding sign the two bytes "Ma" are written.
      n |= std::uint32_t(found) << (18 - 6 * i);
    }
    out.push_back(char((n >> 16) & 0xff));
    if (padding < 2) out.push_back(char((n >> 8) & 0xff));
    if (padding < 1) out.push_back(char(n & 0xff));
  }
  return out;
}

namespace {

// Cuts each 3 bytes into four 6-bit indexes. A rest of one or two bytes is filled with zero bits
// and gives two or three characters: "M" (0x4D) gives the indexes 19 and 16, so "TQ", or "TQ=="
// with padding.
std::string base64_with(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to an unsigned byte comes first; a negative char would otherwise spread its sign
    // over the neighbouring bits.
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                            std::uint8_t(bytes[i + 2]);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
  }
  if (pad)
    while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

}  // namespace

// Takes only the unpadded form that base64url_encode writes: "=" and white space are refused like
// any foreign character.
std::optional<std::string> base64url_decode(std::string_view text) {
  // A single leftover character carries only six bits: no byte ends there.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int value = base64url_value(c);
    if (value < 0) return std::nullopt;
    // Only the lowest `count` bits are still pending; older ones drift out at the top unread. For
    // "TQ", `bits` is 19 * 64 + 16 = 1232 with 12 bits pending, so 1232 >> 4 = 77 ("M") is written
    // and four zero bits remain. "TR" would leave a one there and is refused below.
    bits = (bits << 6) | std::uint32_t(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(char((bits >> count) & 0xff));
    }
  }
  // The bits after the last whole byte must be zero, so each byte string has one spelling.
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

// Collects the differences of all positions instead of stopping at the first, so the time taken
// does not tell where two strings of equal length differ. Unequal lengths return early, so the
// length itself is not concealed.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace base
