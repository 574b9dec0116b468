// The viewer's replica: a console rebuilt from each received document, keeping the rows (and
// their composed text and wrapped lines) that did not change.

#include <unordered_map>
#include <unordered_set>

#include "structured_console/console.hpp"
#include "structured_console/document.hpp"

namespace structured_console {
namespace {

// Replaces the console's rows with those of a received document, in the document's order. Bounds
// and duplicate ids are checked before anything is changed, so a refused document leaves the
// console as it was. A row whose published form equals the received one is moved over whole;
// others are built anew by row_from. View state that refers to rows by id is then pruned or
// clamped to fit the new rows.
Row row_from(ConsoleRow received) {
  Row row;
  row.id = std::move(received.id);
  const auto& [epoch, ordinal, lane, seq] = received.key;
  row.key = RowKey{epoch, ordinal, lane, seq};
  row.author = received.author;
  row.panel = received.panel;
  row.name = std::move(received.name);
  row.title = std::move(received.title);
  row.status = std::move(received.status);
  row.severity = received.severity;
  row.output = std::move(received.output);
  row.active = received.active;
  row.epoch = received.epoch;
  row.turn = received.turn;
  row.at_ms = received.at_ms;
  row.start_missing = received.start_missing;
  row.placement_fixed = received.placement_fixed;
  row.detail.command = std::move(received.command);
  row.detail.cwd = std::move(received.cwd);
  row.detail.exit_code = received.exit_code;
  row.detail.duration_ms = received.duration_ms;
  row.late_output = received.late_output;
  row.compose();
  return row;
}

}  // namespace

base::Status Console::apply_remote_document(ConsoleDocument document) {
  if (document.rows.size() > kMaxPublishedRows) return base::fail("Invalid remote transcript bounds");
  // Holds views into the document's ids, so it may be used only until the rows are moved out
  // below.
  std::unordered_set<std::string_view> ids;
  for (const auto& row : document.rows) {
    if (row.output.size() > kMaxPublishedOutput) return base::fail("Invalid remote transcript bounds");
  }
  for (const auto& row : document.rows) {
    // A repeated id would make the second copy compare against a row already moved from.
    if (!ids.insert(row.id).second) return base::fail("Duplicate transcript row identity");
  }

  display_name = std::move(document.display_name);
  provider = std::move(document.provider);
  trimmed = document.trimmed;

  // Keys are copies, since the rows that own the ids are moved away during the rebuild.
  std::unordered_map<std::string, std::size_t> current;
  for (std::size_t i = 0; i < rows_.size(); ++i) current.emplace(rows_[i].id, i);
  std::deque<Row> rebuilt;
  for (auto& received : document.rows) {
    auto found = current.find(received.id);
    if (found != current.end() && published_row(rows_[found->second], false) == received) {
      rebuilt.push_back(std::move(rows_[found->second]));
    } else {
      rebuilt.push_back(row_from(std::move(received)));
    }
  }
  rows_ = std::move(rebuilt);
  recount_text();
  find_hint_ = 0;

  std::unordered_set<std::string_view> present;
  // Filled only after rows_ has its final content, because the views point into it.
  for (const auto& row : rows_) present.insert(row.id);
  auto gone = [&](std::string_view id) { return !present.contains(id); };
  std::erase_if(expanded, [&](const std::string& id) { return gone(id); });
  std::erase_if(link_cache_, [&](const auto& entry) { return gone(entry.first); });
  // Losing either end drops the whole selection.
  if (selection && (gone(selection->first.id) || gone(selection->second.id))) selection.reset();
  if (scroll_anchor && gone(scroll_anchor->first.id)) scroll_anchor.reset();
  // A kept id may now have shorter text, so stored character offsets are limited to its length.
  for (const auto& row : rows_) clamp_offsets(row.id, row.chars);
  return base::ok();
}

// Expanded ids and the scroll anchor stay; the next apply_remote_document drops those whose rows
// don't come back.
void Console::clear_remote_content() {
  rows_.clear();
  text_bytes_ = 0;
  tops_.clear();
  selection.reset();
  link_cache_.clear();
  find_hint_ = 0;
}

}  // namespace structured_console
