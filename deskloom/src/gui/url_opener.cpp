#include "gui/url_opener.hpp"

#include "base/text.hpp"

namespace gui {

UrlOpener::~UrlOpener() {
  // The opener's group may hold the browser it started; it must outlive the window.
  for (auto& child : children_) child.release();
}

base::Status UrlOpener::open(std::string_view url) {
  reap();
  const bool web = url.starts_with("http://") || url.starts_with("https://");
  if (!web || base::text::has_control(url) || !base::text::is_valid_utf8(url)) {
    return base::fail("Only web addresses can be opened");
  }
  base::process::SpawnOptions options;
  options.program = "xdg-open";
  options.args = {std::string(url)};
  options.stdin_mode = base::process::Stdio::Null;
  options.stdout_mode = base::process::Stdio::Null;
  options.stderr_mode = base::process::Stdio::Null;
  auto child = base::process::spawn(options);
  if (!child) return base::failf("Cannot open the link: {}", child.error());
  children_.push_back(std::move(*child));
  return base::ok();
}

void UrlOpener::reap() {
  for (auto it = children_.begin(); it != children_.end();) {
    auto status = it->try_wait();
    if (!status || status->has_value()) {
      // Reaped (or no longer ours to wait for); whatever it started keeps running.
      it->release();
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace gui
