#pragma once
// Opens web addresses in the desktop's browser: the opener program ("xdg-open") gets the address
// as its one argument (never through a shell), runs in its own process group, and is reaped once
// it has handed the address on, so no zombie is left behind. Safe to share between threads.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/process.hpp"
#include "base/result.hpp"

namespace base {

class UrlOpener {
 public:
  // `program` and `leading_args` come before the address (tests open with a scripted browser).
  explicit UrlOpener(std::string program = "xdg-open", std::vector<std::string> leading_args = {});
  UrlOpener(const UrlOpener&) = delete;
  UrlOpener& operator=(const UrlOpener&) = delete;
  // Leaves running openers (and the browsers they started) alone.
  ~UrlOpener();

  // Only "http://" and "https://" addresses without control characters are opened; anything
  // else is refused with "Only web addresses can be opened".
  Status open(std::string_view url);
  // Reaps openers that have finished.
  void reap();
  std::size_t running() const;

 private:
  void reap_locked();

  const std::string program_;
  const std::vector<std::string> leading_args_;
  mutable std::mutex mutex_;
  std::vector<process::Child> children_;  // guarded by mutex_
};

}  // namespace base
