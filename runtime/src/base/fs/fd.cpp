/*
 * Wraps POSIX descriptor calls so that system failures come back as the system's error text.
 * read_to_end gathers a stream through read_some, which repeats after EINTR. New descriptors leave
 * here already owned by a UniqueFd.
 */
#include "base/fs/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base::fs {

void UniqueFd::reset(int fd) noexcept {
  // Resetting to the descriptor already held must not close it, or fd_ would name a closed
  // descriptor.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close() {
  if (fd_ < 0) return ok();
  // Emptied first, so even a failed close leaves nothing for the destructor to close again.
  int fd = std::exchange(fd_, -1);
  // After close() the descriptor is gone even when it reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return fail(os_error_text(errno));
  return ok();
}

std::string os_error_text(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text ? std::string(text) : fmt::format("Unknown error {}", error);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // Bytes accepted in earlier rounds stay written, and the caller is not told how many.
      return fail(os_error_text(errno));
    }
    if (written == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Result<std::string> read_to_end(int fd, std::size_t max_bytes) {
  std::string out;
  char chunk[8192];
  for (;;) {
    auto got = read_some(fd, chunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    // Checked before appending: with a limit of 10000, reads of 8192 and 2000 bytes fail at 10192,
    // while exactly 10000 bytes pass.
    if (out.size() + *got > max_bytes) return failf("File exceeds {} bytes", max_bytes);
    out.append(chunk, *got);
  }
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return std::pair<UniqueFd, UniqueFd>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd> duplicate(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return fail(os_error_text(errno));
  return copy;
}

Status set_nonblocking(int fd, bool nonblocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(os_error_text(errno));
  // Starts from the current flags because F_SETFL replaces the whole set; others, such as
  // O_APPEND, would be lost.
  flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) return fail(os_error_text(errno));
  return ok();
}

}  // namespace base::fs
