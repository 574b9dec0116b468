#pragma once
// The Secret Service store on sd-bus: the bounded step in which every operation runs, the
// classification of its failures into vault errors, and the exactly-one rule of item searches.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform_credentials/platform_credentials_linux.hpp"

namespace platform_credentials::platform_credentials_linux {

// Why one piece of a step failed, before it is classified into a vault error.
enum class StepFailureKind {
  Locked,     // a collection or item reports "Locked", or the service's prompt was dismissed
  Refusal,    // a refusal with a detail text: several items, an oversized secret, a bad IV or key
  Malformed,  // a message body that cannot be encoded or decoded
  Transport,  // no bus, a transport error, an error reply, an unanswered call, no default collection
  Elapsed,    // the step's deadline passed while it waited
};

struct StepFailure {
  StepFailureKind kind = StepFailureKind::Transport;
  std::string detail;
};

template <class T>
using StepResult = base::Expected<T, StepFailure>;

inline std::unexpected<StepFailure> step_failure(StepFailureKind kind, std::string detail = {}) {
  return std::unexpected<StepFailure>(StepFailure{kind, std::move(detail)});
}

// The end of one bounded step: 8 s after it starts. Each method call inside gets at most
// min(5 s, the time left).
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  Deadline() : end_(Clock::now() + step_deadline) {}
  bool passed() const { return Clock::now() >= end_; }
  // Microseconds left, 0 once passed.
  std::uint64_t left_usec() const;
  // The time-out of the next method call: min(5 s, the time left), in microseconds.
  std::uint64_t call_timeout_usec() const;

 private:
  Clock::time_point end_;
};

// The failure of one bounded step.
struct Elapsed {};
template <class E>
struct Failed {
  E error;
};
template <class E>
using DeadlineError = std::variant<Elapsed, Failed<E>>;

// Runs a step (a callable taking the Deadline) on the calling thread. Its waits end at the
// deadline; a step that finished by then returns its value, even in the wake-up in which the
// deadline passed.
template <class Step>
auto block_with_timeout(Step&& step)
    -> base::Expected<typename std::invoke_result_t<Step, const Deadline&>::value_type, DeadlineError<StepFailure>> {
  const Deadline deadline;
  auto result = std::forward<Step>(step)(deadline);
  using Out =
      base::Expected<typename std::invoke_result_t<Step, const Deadline&>::value_type, DeadlineError<StepFailure>>;
  if (result) {
    if constexpr (std::is_void_v<typename Out::value_type>) {
      return Out{};
    } else {
      return Out(std::move(*result));
    }
  }
  if (result.error().kind == StepFailureKind::Elapsed) return std::unexpected(DeadlineError<StepFailure>(Elapsed{}));
  return std::unexpected(DeadlineError<StepFailure>(Failed<StepFailure>{std::move(result.error())}));
}

// The error rule: Elapsed and transport failures are Unavailable, Locked stays Locked, refusals and
// undecodable messages are Corrupt, except while connecting, where they are Unavailable.
enum class Operation { Connect, Item };
CredentialVaultError classify(const DeadlineError<StepFailure>& failure, Operation operation);

// No item: none. One item: that item. Two or more: the refusal "multiple protected items matched
// one exact credential target", which the error rule classes Corrupt.
StepResult<std::optional<std::string>> exactly_one_or_none(std::vector<std::string> items);

}  // namespace platform_credentials::platform_credentials_linux
