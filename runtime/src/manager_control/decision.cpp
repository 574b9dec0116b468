// The control decision's reader and its gate: size first, then the strict read, then the turn,
// the summary, the count and every command in order.

#include "manager_control/decision.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"

namespace manager_control {
namespace {

using base::json::ReadContext;
using base::json::Value;

// Turns a model's reply text into a ControlDecision or one error sentence, and gives
// DecisionCommand its JSON form. parse_decision hands the text to the JSON reader, which comes
// back through the codec at the end of the file to read_command for the commands; only then are
// values checked against the caller's turn and the limits. Reading and writing both treat a
// command as one flat object, with "id" beside the operation's own members.
constexpr std::string_view command_expecting = "struct DecisionCommand";

// At most `limit` bytes as written, and something besides white space.
bool bounded(std::string_view text, std::size_t limit) {
  return text.size() <= limit && !base::text::is_blank(text);
}

// Splits "id" from the other members, which go on as views and pointers into `v`, so nothing is
// copied before the command reader runs. `out` is assigned only after every step succeeds, so a
// failed read leaves it untouched.
bool read_command(const Value& v, DecisionCommand& out, ReadContext& cx) {
  if (!v.is_object()) return cx.invalid_type(v, command_expecting);
  const base::json::Object& object = v.get_object();
  std::vector<manager::CommandEntry> entries;
  entries.reserve(object.size());
  const Value* id = nullptr;
  for (const auto& member : object) {
    const std::string_view key(member.key().data(), member.key().size());
    if (key == "id") id = &member.value();
    else entries.push_back({key, &member.value()});
  }
  DecisionCommand read;
  if (id && !base::json::Codec<std::string>::read(*id, read.id, cx)) return cx.at_key("id");
  if (!manager::read_command_entries(entries, read.command, cx)) return false;
  // Reported last: a command that lacks "id" and also has a bad operation fails with the
  // operation's error.
  if (!id) return cx.missing_field("id");
  out = std::move(read);
  return true;
}

// One template serves all three sinks, so text, value and event output share the same order: "id"
// first, then the command's members as to_value gives them.
template <class Sink>
void write_command(Sink& s, const DecisionCommand& x) {
  s.begin_object();
  s.key("id");
  s.string(x.id);
  const Value command = base::json::to_value(x.command);
  for (const auto& member : command.get_object()) {
    s.key(std::string_view(member.key().data(), member.key().size()));
    s.value(member.value());
  }
  s.end_object();
}

}  // namespace

base::Result<ControlDecision> parse_decision(std::string_view reply, std::string_view active_decision_id,
                                             std::uint64_t role_revision) {
  // Runs before parsing, so an oversized reply costs no JSON work; 65536 bytes pass, 65537 do not.
  if (reply.size() > max_decision_bytes) return base::fail(std::string("Manager decision exceeds 64 KiB"));

  base::json::ReadLimits limits;
  limits.max_bytes = max_decision_bytes;
  auto read = base::json::read<ControlDecision>(reply, limits);
  if (!read) return base::fail("Invalid manager decision JSON: " + read.error());
  ControlDecision& decision = *read;

  if (decision.version != 1 || decision.decision_id != active_decision_id || decision.role_revision != role_revision)
    return base::fail(std::string("Manager decision does not match the active version, decision, or role revision"));
  // The limit counts bytes, not characters: 2049 two-byte letters make 4098 bytes and are refused.
  if (!bounded(decision.summary, max_summary_bytes))
    return base::fail(std::string("Decision summary must contain 1\u20134096 bytes"));
  if (decision.commands.size() > max_decision_commands)
    return base::fail(std::string("Manager decision contains more than 16 commands"));

  // Holds views into the decision's own id strings, so `commands` must not change during the loop.
  // With at most 16 commands, the linear search makes at most 120 comparisons.
  std::vector<std::string_view> seen;
  seen.reserve(decision.commands.size());
  for (const DecisionCommand& command : decision.commands) {
    if (!bounded(command.id, max_command_id_bytes))
      return base::fail(std::string("Command ID must contain 1\u2013128 bytes"));
    if (std::find(seen.begin(), seen.end(), command.id) != seen.end())
      return base::fail(std::string("Manager decision contains duplicate command IDs"));
    seen.push_back(command.id);
    if (auto shape = command.command.validate_shape(); !shape) return base::fail(std::move(shape.error()));
  }
  // `decision` is a reference into `read`, so without std::move the return would copy it.
  return std::move(decision);
}

}  // namespace manager_control

bool base::json::Codec<manager_control::DecisionCommand>::read(const Value& v, manager_control::DecisionCommand& out,
                                                               ReadContext& cx) {
  return manager_control::read_command(v, out, cx);
}

void base::json::Codec<manager_control::DecisionCommand>::write(TextWriter& s,
                                                                const manager_control::DecisionCommand& x) {
  manager_control::write_command(s, x);
}

void base::json::Codec<manager_control::DecisionCommand>::write(ValueBuilder& s,
                                                                const manager_control::DecisionCommand& x) {
  manager_control::write_command(s, x);
}

void base::json::Codec<manager_control::DecisionCommand>::write(EventSink& s,
                                                                const manager_control::DecisionCommand& x) {
  manager_control::write_command(s, x);
}

BASE_JSON_DEFINE_CODEC(manager_control::ControlDecision)
