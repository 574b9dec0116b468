#pragma once
// The published form of a console, read by viewer devices: a header and the rows with the
// twenty members that rebuild them; everything drawn only (composed body, wrapped lines, layout
// sizes, group counts, revisions) is recomputed by the viewer.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/codec.hpp"
#include "structured_console/console.hpp"

namespace structured_console {

inline auto json_enum(base::json::tag<Panel>) {
  return base::json::enumeration<Panel>({{Panel::Text, "Text"}, {Panel::Tool, "Tool"}, {Panel::Command, "Command"}});
}
inline auto json_enum(base::json::tag<Author>) {
  return base::json::enumeration<Author>({{Author::Agent, "Agent"}, {Author::User, "User"}, {Author::Local, "Local"}});
}
inline auto json_enum(base::json::tag<Severity>) {
  return base::json::enumeration<Severity>(
      {{Severity::Neutral, "Neutral"}, {Severity::Ok, "Ok"}, {Severity::Warn, "Warn"}, {Severity::Bad, "Bad"}});
}

// [epoch, ordinal, lane, seq]
using PublishedKey = std::tuple<std::uint64_t, std::uint64_t, std::uint8_t, std::uint64_t>;

struct ConsoleRow {
  std::string id;
  PublishedKey key{0, 0, 1, 0};
  Author author = Author::Agent;
  Panel panel = Panel::Text;
  std::string name;
  std::string title;
  std::optional<std::string> status;
  Severity severity = Severity::Neutral;
  std::string output;
  bool active = false;
  std::uint64_t epoch = 0;
  std::optional<std::uint64_t> turn;
  std::optional<std::uint64_t> at_ms;
  bool start_missing = false;
  bool placement_fixed = false;
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<std::int64_t> exit_code;
  std::optional<std::uint64_t> duration_ms;
  bool late_output = false;
  bool operator==(const ConsoleRow&) const = default;
};

inline auto json_record(base::json::tag<ConsoleRow>) {
  using base::json::field;
  return base::json::record<ConsoleRow>(
             field("id", &ConsoleRow::id), field("key", &ConsoleRow::key), field("author", &ConsoleRow::author),
             field("panel", &ConsoleRow::panel), field("name", &ConsoleRow::name), field("title", &ConsoleRow::title),
             field("status", &ConsoleRow::status), field("severity", &ConsoleRow::severity),
             field("output", &ConsoleRow::output), field("active", &ConsoleRow::active),
             field("epoch", &ConsoleRow::epoch), field("turn", &ConsoleRow::turn), field("at_ms", &ConsoleRow::at_ms),
             field("start_missing", &ConsoleRow::start_missing),
             field("placement_fixed", &ConsoleRow::placement_fixed), field("command", &ConsoleRow::command),
             field("cwd", &ConsoleRow::cwd), field("exit_code", &ConsoleRow::exit_code),
             field("duration_ms", &ConsoleRow::duration_ms), field("late_output", &ConsoleRow::late_output))
      .named("ConsoleRow");
}

struct ConsoleDocument {
  std::string display_name;
  std::string provider;
  bool trimmed = false;
  std::vector<ConsoleRow> rows;
  bool operator==(const ConsoleDocument&) const = default;
};

inline auto json_record(base::json::tag<ConsoleDocument>) {
  using base::json::field;
  return base::json::record<ConsoleDocument>(field("display_name", &ConsoleDocument::display_name),
                                             field("provider", &ConsoleDocument::provider),
                                             field("trimmed", &ConsoleDocument::trimmed),
                                             field("rows", &ConsoleDocument::rows))
      .named("ConsoleDocument");
}

// Viewer-side limits of a received document.
inline constexpr std::size_t kMaxPublishedRows = 2000;
inline constexpr std::size_t kMaxPublishedOutput = 262400;

// The published object of one row. A subscriber gets the key the row is waiting to move to
// (`pending_key`) so that it already sees the row in its final place; a snapshot passes false
// and gets the current key.
ConsoleRow published_row(const Row& row, bool use_pending_key = true);

}  // namespace structured_console
