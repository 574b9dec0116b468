#pragma once
// The control decision: a manager model's answer to one control turn, and the one gate that its
// free text passes before the manager engine sees it.
//
//   auto decision = manager_control::parse_decision(reply, role.active_decision_id, role.role_revision);
//   if (!decision) show("Manager response could not be applied: " + decision.error());
//
// JSON form: one object with exactly the members "version", "decision_id", "role_revision",
// "summary", "commands" and "next". Each command is one object holding its "id" beside the
// members of one manager command ("op" and that operation's fields); everything but "id" goes to
// the manager command reader. "next" is the string "wait" or "request_review". Nothing else is
// read: not the decision as an array of its values, not "next" as an object, not a code fence or
// prose around the document.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "manager_state/command.hpp"

namespace manager_control {

// What the manager asks for after the decision: to wait for the next events, or a person's review.
enum class DecisionNext : std::uint8_t { Wait, RequestReview };

inline auto json_enum(base::json::tag<DecisionNext>) {
  return base::json::enumeration<DecisionNext>(
             {{DecisionNext::Wait, "wait"}, {DecisionNext::RequestReview, "request_review"}})
      .named("DecisionNext");
}

struct DecisionCommand {
  std::string id;  // the command's identity within the decision
  manager::ManagerCommand command;
  bool operator==(const DecisionCommand&) const = default;
};

struct ControlDecision {
  std::uint32_t version = 0;
  std::string decision_id;  // the control turn answered ("decision-" and a number)
  std::uint64_t role_revision = 0;
  std::string summary;
  std::vector<DecisionCommand> commands;
  DecisionNext next = DecisionNext::Wait;
  bool operator==(const ControlDecision&) const = default;
};

inline auto json_record(base::json::tag<ControlDecision>) {
  using base::json::field;
  return base::json::record<ControlDecision>(
             field("version", &ControlDecision::version), field("decision_id", &ControlDecision::decision_id),
             field("role_revision", &ControlDecision::role_revision), field("summary", &ControlDecision::summary),
             field("commands", &ControlDecision::commands), field("next", &ControlDecision::next))
      .named("ControlDecision")
      .deny_unknown();
}

// The largest reply that is read at all.
inline constexpr std::size_t max_decision_bytes = 64 * 1024;
inline constexpr std::size_t max_summary_bytes = 4096;
inline constexpr std::size_t max_decision_commands = 16;
inline constexpr std::size_t max_command_id_bytes = 128;

// Reads `reply` as the decision of the open turn `active_decision_id` for a role at
// `role_revision`. Checks, first failure wins: the size, the JSON (with the reader's description
// and its line and column), the turn's identity, the summary, the number of commands, and per
// command in order its identity's length, its uniqueness and its shape. Strings are returned as
// written (trimming only decides acceptance). Keeps nothing between calls.
base::Result<ControlDecision> parse_decision(std::string_view reply, std::string_view active_decision_id,
                                             std::uint64_t role_revision);

// The JSON Schema (Draft 2020-12) of a control decision: member names, JSON types, closed value
// sets and presence only; every bound lives in the readers. Objects keep their members in
// ascending byte order; every call returns the same value.
base::json::Value decision_output_schema();

}  // namespace manager_control

BASE_JSON_DECLARED_CODEC(manager_control::DecisionCommand);
BASE_JSON_DECLARED_CODEC(manager_control::ControlDecision);
