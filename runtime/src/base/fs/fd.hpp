#pragma once
// An owned file descriptor and the few raw reads and writes that handle EINTR and short writes.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace base::fs {

// Owns one descriptor; closes it when dropped. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and reports the close error text, for callers that must know (after writing).
  Status close();

 private:
  int fd_ = -1;
};

// The operating system's sentence for an errno value ("No such file or directory").
std::string os_error_text(int error);

// Writes every byte, repeating after EINTR and short writes; a write that accepts nothing fails.
Status write_all(int fd, std::string_view bytes);

// Reads up to buffer.size() bytes, repeating after EINTR; 0 means end of file.
Result<std::size_t> read_some(int fd, std::span<char> buffer);

// Reads until end of file, refusing more than `max_bytes` with the "too large" sentence.
Result<std::string> read_to_end(int fd, std::size_t max_bytes);

// A pipe whose both ends are close-on-exec: {read end, write end}.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe();

// A close-on-exec duplicate of a descriptor.
Result<UniqueFd> duplicate(int fd);

// Sets or clears O_NONBLOCK.
Status set_nonblocking(int fd, bool nonblocking);

}  // namespace base::fs
