#pragma once
// The six words in which every application outcome is reported, and the one error form of the
// application runtime. Shared by the line records, the state model, the sidecar transport and the
// runtime; the agent tools see the same words.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"

namespace application_connections {

// Whether an application effect happened; only `Uncertain` says that it may exist.
enum class OutcomeClass : std::uint8_t { RefusedNoEffect, Accepted, Completed, FailedNoEffect, Cancelled, Uncertain };

inline auto json_enum(base::json::tag<OutcomeClass>) {
  return base::json::enumeration<OutcomeClass>({{OutcomeClass::RefusedNoEffect, "refused_no_effect"},
                                                {OutcomeClass::Accepted, "accepted"},
                                                {OutcomeClass::Completed, "completed"},
                                                {OutcomeClass::FailedNoEffect, "failed_no_effect"},
                                                {OutcomeClass::Cancelled, "cancelled"},
                                                {OutcomeClass::Uncertain, "uncertain"}});
}

std::string_view outcome_word(OutcomeClass outcome);

inline constexpr std::size_t max_message_bytes = 2048;
inline constexpr std::string_view state_unavailable = "Application runtime state is unavailable";

// The text cut to at most 2048 bytes, never inside a character.
std::string bounded_message(std::string_view text);

// The one error form of an application call: a sentence and its class.
struct ApplicationRuntimeError {
  std::string message;
  OutcomeClass outcome = OutcomeClass::Uncertain;

  // An error of class "uncertain".
  static ApplicationRuntimeError uncertain(std::string_view message) {
    return {bounded_message(message), OutcomeClass::Uncertain};
  }
  static ApplicationRuntimeError refused(std::string_view message) {
    return {bounded_message(message), OutcomeClass::RefusedNoEffect};
  }
  // The dispatcher's refusal of arguments that are not an object.
  static ApplicationRuntimeError refused() { return refused("Application action arguments must be an object"); }
  static ApplicationRuntimeError failed(std::string_view message) {
    return {bounded_message(message), OutcomeClass::FailedNoEffect};
  }
  static ApplicationRuntimeError unavailable() { return failed(state_unavailable); }
  bool operator==(const ApplicationRuntimeError&) const = default;
};

template <class T>
using RuntimeResult = base::Expected<T, ApplicationRuntimeError>;

// Refuses a text longer than `max_bytes`, blank after trimming Unicode white space, or holding the
// byte 0: "Invalid bounded {label}". The text is not changed.
RuntimeResult<void> validate_bounded_text(std::string_view label, std::string_view text, std::size_t max_bytes);

}  // namespace application_connections
