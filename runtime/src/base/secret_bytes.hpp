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

}  // namespace base
