#pragma once
// Opens web addresses in the desktop's browser: "xdg-open" gets the address as its one
// argument (never through a shell), runs detached in its own process group, and is reaped
// once it has handed the address on, so no zombie is left behind.

#include <string>
#include <string_view>
#include <vector>

#include "base/process/process.hpp"
#include "base/result.hpp"

namespace gui {

class UrlOpener {
 public:
  UrlOpener() = default;
  UrlOpener(const UrlOpener&) = delete;
  UrlOpener& operator=(const UrlOpener&) = delete;
  // Leaves running openers (and the browsers they started) alone.
  ~UrlOpener();

  // Only "http://" and "https://" addresses without control characters are opened; anything
  // else is refused with "Only web addresses can be opened".
  base::Status open(std::string_view url);
  // Reaps openers that have finished; called once per frame.
  void reap();
  std::size_t running() const { return children_.size(); }

 private:
  std::vector<base::process::Child> children_;
};

}  // namespace gui
