#pragma once
// Advisory whole-file locks (flock) on files opened close-on-exec, so a child never holds them.

#include <chrono>
#include <filesystem>
#include <string>

#include "base/fs/fd.hpp"
#include "base/result.hpp"

namespace base::fs {

enum class LockMode { Shared, Exclusive };

class FileLock {
 public:
  // Opens (creating with 0600, never truncating, never following a final link) the lock file.
  static Result<FileLock> open(const std::filesystem::path& path);

  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Takes the lock without waiting: true when taken, false when another holder has it.
  Result<bool> try_lock(LockMode mode = LockMode::Exclusive);
  // Waits for the lock up to the time-out: true when taken, false on time-out.
  Result<bool> lock_for(std::chrono::milliseconds timeout, LockMode mode = LockMode::Exclusive);
  // Releases the lock and keeps the file open.
  void unlock();

  bool locked() const { return locked_; }
  int fd() const { return fd_.get(); }

 private:
  FileLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;  // closing it releases the lock
  std::string path_;
  bool locked_ = false;
};

}  // namespace base::fs
