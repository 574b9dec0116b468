#pragma once
// Memory for secrets (keys, tokens, decrypted values): every buffer is overwritten with zeros
// before it goes back to the allocator, also the old buffer when a vector grows, so no copy of a
// secret lingers in freed memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Overwrites the bytes in a way the compiler may not remove (OPENSSL_cleanse).
void wipe(void* data, std::size_t size) noexcept;
// Overwrites a string's whole buffer, its spare capacity included, and leaves it empty.
void wipe(std::string& text) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline SecretBytes secret_bytes(std::span<const std::uint8_t> bytes) { return SecretBytes(bytes.begin(), bytes.end()); }
inline SecretBytes secret_bytes(std::string_view text) { return SecretBytes(text.begin(), text.end()); }
inline std::string_view text_view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A secret held as text (a token, a code, a password): its buffer, the short-string one inside the
// object included, is overwritten when it is dropped, replaced or moved from. It has no stream
// output, so it cannot reach a log by accident; `str()` is the one way to read it.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : text_(text.begin(), text.end()) {}
  explicit SecretText(const char* text) : SecretText(std::string_view(text)) {}
  // Takes the text and wipes the caller's buffer.
  explicit SecretText(std::string&& text) : text_(text.begin(), text.end()) { wipe(text); }
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept : text_(other.text_) { other.clear(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      clear();
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      clear();
      text_ = other.text_;
      other.clear();
    }
    return *this;
  }
  ~SecretText() { clear(); }

  std::string_view str() const { return {text_.data(), text_.size()}; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  void clear() noexcept {
    wipe(text_.data(), text_.capacity());
    text_.clear();
  }
  // Compares in time that depends only on the lengths.
  bool operator==(const SecretText& other) const noexcept;

  // The buffer itself, for a text field that edits the secret in place: growing it wipes the
  // buffer it leaves.
  using Buffer = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  Buffer& buffer() { return text_; }

 private:
  Buffer text_;
};

}  // namespace base
