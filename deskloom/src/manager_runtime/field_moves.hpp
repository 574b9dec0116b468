#pragma once
// Task fields moved into plan files and back. A moved field's plan file begins with one journal
// line that says which task, task revision and field its text came from and how long the text is
// and what its digest is:
//
//   <!-- deskloom-field-move-v1 task=7 revision=3 field=Description content_bytes=12 content_digest=… -->
//
// The file is written before the task records its reference, so a move that could not record it
// leaves a plan file no task refers to: an orphan, found at start-up by its journal line and then
// re-linked to its task or removed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "manager_state/task_records.hpp"

namespace manager_runtime {

inline constexpr std::string_view journal_prefix = "<!-- deskloom-field-move-v1 ";
inline constexpr std::string_view journal_suffix = " -->";
inline constexpr std::uint64_t plan_read_chunk = 32768;
inline constexpr std::uint64_t orphan_probe_bytes = 512;
inline constexpr std::size_t field_excerpt_chars = 160;

// A plan file with a valid journal line that no task refers to.
struct FieldMoveOrphan {
  base::WorkspaceId workspace_id;
  std::string name;
  base::ManagedTaskId task_id;
  std::uint64_t task_revision = 0;
  manager::TaskField field = manager::TaskField::Description;
  std::string plan_revision;
  std::uint64_t total_bytes = 0;
  std::string excerpt;
  std::uint64_t content_bytes = 0;
  std::string content_digest;
  bool operator==(const FieldMoveOrphan&) const = default;
};

// The journal line of a moved field: task id, task revision, field, body length and digest.
std::string field_journal_line(base::ManagedTaskId task, std::uint64_t revision, manager::TaskField field,
                               std::string_view body);
// The line carries the journal's opening and closing marks.
bool is_field_journal(std::string_view line);
// The value after `key` ("task=", …) of the first word of the line that begins with it.
std::optional<std::string_view> journal_token(std::string_view line, std::string_view key);
// A decimal number of at most 64 bits, a leading "+" allowed.
std::optional<std::uint64_t> journal_number(std::string_view text);

// Checks a moved field's plan text against what the task recorded of it and answers its body:
// the text after the journal line.
base::Result<std::string> validate_field_journal(std::string_view plan, base::ManagedTaskId task,
                                                 std::uint64_t task_revision, manager::TaskField field,
                                                 std::uint64_t body_bytes, std::string_view body_digest);

// An orphan as its first 512 bytes show it, or none when they hold no complete journal line.
std::optional<FieldMoveOrphan> probe_orphan(base::WorkspaceId workspace, std::string name, std::string_view revision,
                                            std::uint64_t total_bytes, std::string_view head);

// Reads a whole plan in slices, each of which must show the expected revision and size: the first
// refusing with `drifted`, a later one (or the assembled text) with `changed`.
base::Result<std::string> read_pinned_plan(std::string_view folder, std::string_view name,
                                           std::string_view revision, std::uint64_t total_bytes,
                                           std::string_view drifted, std::string_view changed);

// Viewers read orphans as objects (unknown keys skipped) or as arrays of the ten values in order.
inline auto json_record(base::json::tag<FieldMoveOrphan>) {
  using base::json::field;
  using R = FieldMoveOrphan;
  return base::json::record<R>(field("workspace_id", &R::workspace_id), field("name", &R::name),
                               field("task_id", &R::task_id), field("task_revision", &R::task_revision),
                               field("field", &R::field), field("plan_revision", &R::plan_revision),
                               field("total_bytes", &R::total_bytes), field("excerpt", &R::excerpt),
                               field("content_bytes", &R::content_bytes),
                               field("content_digest", &R::content_digest))
      .named("FieldMoveOrphan")
      .positional();
}

}  // namespace manager_runtime
