#pragma once
// Failures are values that carry one plain English sentence, shown to the user unchanged.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

// std::expected that the compiler will not let a caller drop unseen: a failure that nobody reads
// is a failure reported as success. Where ignoring one is truly right, say so with `ignore`.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  using std::expected<T, E>::operator=;
  constexpr Expected() = default;
  constexpr Expected(const std::expected<T, E>& other) : std::expected<T, E>(other) {}
  constexpr Expected(std::expected<T, E>&& other) : std::expected<T, E>(std::move(other)) {}
};

// Two results compare as their std::expected forms; without this, std::expected's comparison
// with a plain value would take the other result for that value.
template <class T1, class E1, class T2, class E2>
constexpr bool operator==(const Expected<T1, E1>& x, const Expected<T2, E2>& y) {
  return static_cast<const std::expected<T1, E1>&>(x) == static_cast<const std::expected<T2, E2>&>(y);
}

template <class T>
using Result = Expected<T, std::string>;
using Status = Result<void>;

// Drops a result on purpose. Every call names why in a comment beside it: a best-effort
// clean-up whose failure changes nothing, or a failure already reported elsewhere.
template <class T, class E>
constexpr void ignore(const Expected<T, E>&) noexcept {}

// Builds the failure side of a Result from a sentence: `return base::fail("Invalid settings path");`
inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

template <class... Args>
std::unexpected<std::string> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<std::string>(fmt::format(format, std::forward<Args>(args)...));
}

inline Status ok() { return {}; }

// "refused, no effect: {gate} gate limit={limit} actual={actual}"
template <class Limit, class Actual>
std::string refused_gate(std::string_view gate, const Limit& limit, const Actual& actual) {
  return fmt::format("refused, no effect: {} gate limit={} actual={}", gate, limit, actual);
}

inline constexpr std::string_view uncertain_prefix = "uncertain, effect may exist: ";

inline std::string uncertain(std::string_view detail) {
  std::string text(uncertain_prefix);
  text += detail;
  return text;
}

inline bool is_uncertain(std::string_view sentence) { return sentence.starts_with(uncertain_prefix); }

// Outcome classes of operations whose effect may or may not have happened.
enum class OutcomeClass { Applied, Failed, Uncertain };

constexpr std::string_view outcome_class_name(OutcomeClass outcome) {
  switch (outcome) {
    case OutcomeClass::Applied: return "applied";
    case OutcomeClass::Failed: return "failed";
    case OutcomeClass::Uncertain: return "uncertain";
  }
  return "failed";
}

// A failure sentence maps to its class by its prefix.
inline OutcomeClass classify_failure(std::string_view sentence) {
  return is_uncertain(sentence) ? OutcomeClass::Uncertain : OutcomeClass::Failed;
}

}  // namespace base
