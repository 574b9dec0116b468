#pragma once
// Diagnostics: single lines on standard error, with registered secrets shown as "[REDACTED]".

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/secret_bytes.hpp"

namespace base::diag {

inline constexpr std::string_view redacted = "[REDACTED]";

// The text with line breaks (CR, LF) folded to single spaces so it stays on one line.
std::string single_line(std::string_view text);

// The one redaction of the program: every occurrence of every non-empty secret replaced by
// `marker`. Secrets are searched in the original text only (never in a marker), and occurrences
// that overlap, such as a token that contains another secret, become one marker: no byte of any
// secret is shown, whatever the order of the list. Adjacent occurrences keep a marker each.
std::string redact(std::string_view text, std::span<const std::string> secrets,
                   std::string_view marker = redacted);
// The same for secrets held in wiped memory.
std::string redact_secrets(std::string_view text, std::span<const SecretText> secrets,
                           std::string_view marker = redacted);

// True when a value is worth hiding process-wide: at least 6 bytes and not only white space.
bool is_registrable_secret(std::string_view value);
// Adds a value to the process-wide secrets (counted: each register needs its own unregister).
// Trivial values are ignored.
void register_secret(std::string value);
void unregister_secret(std::string_view value);
// The text with every registered secret hidden (longest first).
std::string redact_registered(std::string_view text);

// Registers a secret for the lifetime of the object.
class ScopedSecret {
 public:
  explicit ScopedSecret(std::string value) : value_(std::move(value)) { register_secret(value_); }
  ScopedSecret(const ScopedSecret&) = delete;
  ScopedSecret& operator=(const ScopedSecret&) = delete;
  ~ScopedSecret() { unregister_secret(value_); }

 private:
  std::string value_;
};

// Writes one line to standard error: secrets hidden, line breaks folded, one newline added.
// Lines from different threads never interleave.
void emit(std::string_view line);

template <class... Args>
void emitf(fmt::format_string<Args...> format, Args&&... args) {
  emit(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace base::diag
