/*
 * Starts one opener process per accepted address and keeps its handle in a list guarded by a
 * mutex. Opening an address first drops the handles of finished openers, and the same pass can be
 * asked for separately. A handle is released before it is dropped, so what the opener started
 * keeps running.
 */
#include "base/url_opener.hpp"

#include "base/text.hpp"

namespace base {

UrlOpener::UrlOpener(std::string program, std::vector<std::string> leading_args)
    : program_(std::move(program)), leading_args_(std::move(leading_args)) {}

UrlOpener::~UrlOpener() {
  // The opener's group may hold the browser it started; it must outlive the window.
  for (auto& child : children_) child.release();
}

Status UrlOpener::open(std::string_view url) {
  std::lock_guard lock(mutex_);
  reap_locked();
  const bool web = url.starts_with("http://") || url.starts_with("https://");
  if (!web || text::has_control(url) || !text::is_valid_utf8(url)) return fail("Only web addresses can be opened");
  process::SpawnOptions options;
  options.program = program_;
  options.args = leading_args_;
  options.args.emplace_back(url);
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Null;
  options.stderr_mode = process::Stdio::Null;
  auto child = process::spawn(options);
  if (!child) return failf("Cannot open the link: {}", child.error());
  children_.push_back(std::move(*child));
  return ok();
}

void UrlOpener::reap() {
  std::lock_guard lock(mutex_);
  reap_locked();
}

// Counts without reaping, so an opener that ended since the last pass is still included.
std::size_t UrlOpener::running() const {
  std::lock_guard lock(mutex_);
  return children_.size();
}

// The caller must hold mutex_, which is not recursive and so must not be locked again here.
void UrlOpener::reap_locked() {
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

}  // namespace base
