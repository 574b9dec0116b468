#include "base/diag.hpp"
#include "base/trace.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "base/fs/fd.hpp"
#include "base/text.hpp"

namespace base::diag {
namespace {

constexpr std::size_t min_secret_bytes = 6;

struct Registry {
  std::mutex mutex;
  std::map<std::string, int, std::less<>> counts;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string single_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_break = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      // A CR LF pair, or a run of blank lines, becomes one space.
      if (!in_break) out.push_back(' ');
      in_break = true;
      continue;
    }
    in_break = false;
    out.push_back(c);
  }
  return out;
}

namespace {

std::string redact_views(std::string_view text, std::span<const std::string_view> secrets, std::string_view marker);

}  // namespace

std::string redact(std::string_view text, std::span<const std::string> secrets, std::string_view marker) {
  std::vector<std::string_view> views(secrets.begin(), secrets.end());
  return redact_views(text, views, marker);
}

std::string redact_secrets(std::string_view text, std::span<const SecretText> secrets, std::string_view marker) {
  std::vector<std::string_view> views;
  views.reserve(secrets.size());
  for (const SecretText& secret : secrets) views.push_back(secret.str());
  return redact_views(text, views, marker);
}

namespace {

std::string redact_views(std::string_view text, std::span<const std::string_view> secrets, std::string_view marker) {
  // Every occurrence of every secret in the original text, as [start, end) ranges.
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1))
      found.emplace_back(at, at + secret.size());
  }
  if (found.empty()) return std::string(text);
  std::sort(found.begin(), found.end());
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t i = 0; i < found.size();) {
    auto [start, end] = found[i];
    // Overlapping occurrences (a secret inside another, or one repeating into itself) are one.
    for (++i; i < found.size() && found[i].first < end; ++i) end = std::max(end, found[i].second);
    out.append(text.substr(from, start - from));
    out.append(marker);
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

bool is_registrable_secret(std::string_view value) {
  return value.size() >= min_secret_bytes && !text::is_blank(value);
}

void register_secret(std::string value) {
  if (!is_registrable_secret(value)) return;
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  ++reg.counts[std::move(value)];
}

void unregister_secret(std::string_view value) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.counts.find(value);
  if (found == reg.counts.end()) return;
  if (--found->second <= 0) reg.counts.erase(found);
}

std::string redact_registered(std::string_view text) {
  std::vector<std::string> secrets;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    secrets.reserve(reg.counts.size());
    for (const auto& [secret, count] : reg.counts) secrets.push_back(secret);
  }
  return redact(text, secrets);
}

std::string redact_registered(std::string_view text, std::span<const SecretText> more, std::string_view marker) {
  auto& reg = registry();
  // Held only while the text is searched: those who register never do more under it.
  std::lock_guard lock(reg.mutex);
  std::vector<std::string_view> views;
  views.reserve(reg.counts.size() + more.size());
  for (const auto& [secret, count] : reg.counts) views.push_back(secret);
  for (const SecretText& secret : more) views.push_back(secret.str());
  return redact_views(text, views, marker);
}

void emit(std::string_view line) {
  // Before folding, so a secret that itself holds a line break is found; and after, because
  // folding can turn a secret split across lines back into the secret.
  std::string out = redact_registered(single_line(redact_registered(line)));
  out.push_back('\n');
  std::lock_guard lock(output_mutex());
  // A diagnostics stream that cannot be written has nowhere to report it.
  ignore(fs::write_all(STDERR_FILENO, out));
}

bool tracing() {
  static const bool on = std::getenv("LOOMHALL_TRACE") != nullptr;
  return on;
}

void trace(std::string_view stage) {
  if (!tracing()) return;
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  emit(fmt::format("trace {} {}", now.count(), stage));
}

}  // namespace base::diag
