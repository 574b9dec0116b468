/*
 * Gives structured events and recorded steps a JSON form, and carries whole recordings between
 * disk, memory and a console. The json_* overloads stand in the namespace of the type they
 * describe, where argument-dependent lookup on base::json::tag finds them, and larger records rest
 * on smaller ones: a line holds events, an event holds a kind. read_recording and write_recording
 * move a vector of lines from and to a file, and replay feeds such a vector to a console, whether
 * it was read back or just recorded. The order of the lines is kept throughout, since it tells
 * what happened first.
 */
#pragma once
// Recorded event sequences of real conversations, for replaying through a console. A recording
// is a JSON-lines file: each line is either one drained event queue ({"events": [...]}) or a
// prompt step of the manager host ({"queued": ...} when it records a prompt, {"sent": ...} when
// the dispatch reached the provider), in the order they happened.

#include <cstdint>
#include "base/build_paths.hpp"
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs/file.hpp"
#include "base/json/codec.hpp"
#include "base/json/ids_codec.hpp"
#include "structured/structured.hpp"
#include "structured_console/console.hpp"

namespace structured {

// Enumerators are stored by name, not by number, so reordering the enum leaves existing recordings
// readable, while changing one of these strings does not.
inline auto json_enum(base::json::tag<Capability>) {
  return base::json::enumeration<Capability>(
      {{Capability::No, "No"}, {Capability::Yes, "Yes"}, {Capability::Unknown, "Unknown"}});
}
inline auto json_enum(base::json::tag<ItemStatus>) {
  return base::json::enumeration<ItemStatus>({{ItemStatus::Pending, "Pending"},
                                              {ItemStatus::Running, "Running"},
                                              {ItemStatus::Completed, "Completed"},
                                              {ItemStatus::Failed, "Failed"},
                                              {ItemStatus::Cancelled, "Cancelled"}});
}
inline auto json_enum(base::json::tag<TurnOutcome>) {
  return base::json::enumeration<TurnOutcome>({{TurnOutcome::Completed, "Completed"},
                                               {TurnOutcome::Cancelled, "Cancelled"},
                                               {TurnOutcome::Failed, "Failed"},
                                               {TurnOutcome::LimitReached, "LimitReached"},
                                               {TurnOutcome::Unknown, "Unknown"}});
}

using base::json::field;
inline auto json_record(base::json::tag<Ready>) { return base::json::record<Ready>(field("capabilities", &Ready::capabilities)); }
inline auto json_record(base::json::tag<TurnStarted>) {
  return base::json::record<TurnStarted>(field("origin", &TurnStarted::origin),
                                         field("provider_turn", &TurnStarted::provider_turn).skip_if_none(),
                                         field("correlation", &TurnStarted::correlation).skip_if_none());
}
inline auto json_record(base::json::tag<MessageDelta>) {
  return base::json::record<MessageDelta>(field("item", &MessageDelta::item), field("text", &MessageDelta::text));
}
inline auto json_record(base::json::tag<Message>) {
  return base::json::record<Message>(field("item", &Message::item), field("text", &Message::text));
}
inline auto json_record(base::json::tag<ItemStarted>) {
  return base::json::record<ItemStarted>(field("item", &ItemStarted::item), field("title", &ItemStarted::title),
                                         field("item_type", &ItemStarted::item_type));
}
// A title or output that the update did not carry is left out of the JSON, which keeps "not given"
// apart from an empty string.
inline auto json_record(base::json::tag<ItemUpdated>) {
  return base::json::record<ItemUpdated>(field("status", &ItemUpdated::status),
                                         field("title", &ItemUpdated::title).skip_if_none(),
                                         field("output", &ItemUpdated::output).skip_if_none(),
                                         field("item", &ItemUpdated::item));
}
inline auto json_record(base::json::tag<ItemCompleted>) {
  return base::json::record<ItemCompleted>(field("status", &ItemCompleted::status),
                                           field("output", &ItemCompleted::output).skip_if_none(),
                                           field("item", &ItemCompleted::item), field("title", &ItemCompleted::title));
}
inline auto json_record(base::json::tag<CommandOutputDelta>) {
  return base::json::record<CommandOutputDelta>(field("item", &CommandOutputDelta::item),
                                                field("text", &CommandOutputDelta::text));
}
inline auto json_record(base::json::tag<ApprovalRequested>) {
  return base::json::record<ApprovalRequested>(field("request", &ApprovalRequested::request),
                                               field("label", &ApprovalRequested::label));
}
inline auto json_record(base::json::tag<ApprovalResolved>) {
  return base::json::record<ApprovalResolved>(field("approved", &ApprovalResolved::approved),
                                              field("request", &ApprovalResolved::request));
}
inline auto json_record(base::json::tag<ContextUsage>) {
  return base::json::record<ContextUsage>(field("used", &ContextUsage::used).skip_if_none(),
                                          field("size", &ContextUsage::size).skip_if_none());
}
inline auto json_record(base::json::tag<TurnCompleted>) {
  return base::json::record<TurnCompleted>(field("origin", &TurnCompleted::origin),
                                           field("outcome", &TurnCompleted::outcome),
                                           field("reply", &TurnCompleted::reply).skip_if_none(),
                                           field("provider_turn", &TurnCompleted::provider_turn).skip_if_none(),
                                           field("correlation", &TurnCompleted::correlation).skip_if_none());
}
inline auto json_record(base::json::tag<Notice>) { return base::json::record<Notice>(field("text", &Notice::text)); }
inline auto json_record(base::json::tag<Closed>) { return base::json::record<Closed>(field("reason", &Closed::reason)); }
// The names carry no types, so position alone pairs them with the variant's alternatives. A new
// alternative needs its name at the same place in this list, or later kinds would be read as their
// neighbours.
inline auto json_variant(base::json::tag<StructuredEventKind>) {
  return base::json::tagged<StructuredEventKind>(
      "kind", {"Ready", "TurnStarted", "MessageDelta", "Message", "ItemStarted", "ItemUpdated", "ItemCompleted",
               "CommandOutputDelta", "ApprovalRequested", "ApprovalResolved", "ContextUsage", "TurnCompleted",
               "Notice", "Closed"});
}
inline auto json_record(base::json::tag<ItemDetail>) {
  return base::json::record<ItemDetail>(field("command", &ItemDetail::command).skip_if_none(),
                                        field("cwd", &ItemDetail::cwd).skip_if_none(),
                                        field("exit_code", &ItemDetail::exit_code).skip_if_none(),
                                        field("duration_ms", &ItemDetail::duration_ms).skip_if_none());
}
// The session has no field here, so it is lost on writing. Recorder clears it in memory as well,
// which makes a fresh recording and one read from disk look the same to a console.
inline auto json_record(base::json::tag<ProviderEvent>) {
  return base::json::record<ProviderEvent>(field("turn", &ProviderEvent::turn).skip_if_none(),
                                           field("provider_time_ms", &ProviderEvent::provider_time_ms).skip_if_none(),
                                           field("detail", &ProviderEvent::detail).skip_if_empty(),
                                           field("provider_turn", &ProviderEvent::provider_turn).skip_if_none(),
                                           field("kind", &ProviderEvent::kind));
}

}  // namespace structured

namespace console_recording {

// One type serves both prompt steps. A queued step has the text and no correlation, a sent step
// has the correlation and an empty text, and the shared key ties the two together.
struct PromptStep {
  std::string key;
  std::string text;
  std::optional<std::uint64_t> correlation;
  bool operator==(const PromptStep&) const = default;
};

inline auto json_record(base::json::tag<PromptStep>) {
  using base::json::field;
  // The text may be missing because a sent step has none to give.
  return base::json::record<PromptStep>(field("key", &PromptStep::key), field("text", &PromptStep::text).or_default(),
                                        field("correlation", &PromptStep::correlation).skip_if_none());
}

// Nothing enforces that just one member is set. Recorder sets one per line, and replay would apply
// a line with several in the order queued, sent, events.
struct Line {
  std::optional<std::vector<structured::ProviderEvent>> events;
  std::optional<PromptStep> queued;
  std::optional<PromptStep> sent;
};

inline auto json_record(base::json::tag<Line>) {
  using base::json::field;
  return base::json::record<Line>(field("events", &Line::events).skip_if_none(),
                                  field("queued", &Line::queued).skip_if_none(),
                                  field("sent", &Line::sent).skip_if_none());
}

// Starts from the source directory instead of the working directory, so a rewriting run changes
// the fixtures in the source tree.
inline std::filesystem::path fixture_folder() {
  return std::filesystem::path(build_paths::source_dir()) / "deskloom/tests/fixtures/console";
}

// Loads the whole file or nothing: the first line that does not parse ends the reading with an
// error, and the lines before it are dropped. An existing but empty file gives an empty vector,
// not an error.
inline base::Result<std::vector<Line>> read_recording(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return base::failf("Cannot read {}", path.string());
  std::vector<Line> lines;
  std::string text;
  while (std::getline(in, text)) {
    // Only a line with no characters at all is skipped; one that holds just spaces still goes to
    // the parser.
    if (text.empty()) continue;
    auto line = base::json::read<Line>(text);
    if (!line) return base::failf("{}: {}", path.filename().string(), line.error());
    lines.push_back(std::move(*line));
  }
  return lines;
}

// Encodes every line before touching the file, so a line that cannot be encoded leaves the
// existing recording as it was.
inline base::Status write_recording(const std::filesystem::path& path, const std::vector<Line>& lines) {
  std::string out;
  for (const auto& line : lines) {
    // The compact form is needed because read_recording splits at newlines. A newline inside a
    // string is escaped in JSON and does not break the line.
    auto text = base::json::to_compact(line);
    if (!text) return base::fail(text.error());
    out += *text;
    out += '\n';
  }
  return base::fs::write_atomic(path, out);
}

// Feeds a recording through a console the way the manager host does each frame: prompt steps
// go to the prompt operations, each drained queue to `Console::event` in arrival order.
inline void replay(structured_console::Console& console, const std::vector<Line>& lines) {
  // Comes before the first step, and one generation covers the whole recording.
  console.bind_generation(1);
  for (const auto& line : lines) {
    if (line.queued) console.queued_bound(line.queued->key, line.queued->text);
    // Recorded correlations start at 1, so the 0 used for a missing one cannot be mistaken for a
    // recorded prompt's number.
    if (line.sent) console.sent_bound(line.sent->key, line.sent->correlation.value_or(0));
    if (line.events) {
      // The batches are flattened here: two queues of three events reach the console as six calls,
      // with no mark between the queues.
      for (const auto& event : *line.events) console.event(event);
    }
  }
}

}  // namespace console_recording
