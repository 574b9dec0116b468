// The host's side of the published console: whole snapshots for a viewer's first read, the
// published object of each row for incremental publication, and prompts that a viewer submitted.

#include <fmt/format.h>

#include "structured_console/console.hpp"
#include "structured_console/document.hpp"
#include "workspace_document_sync/publisher.hpp"

namespace structured_console {
namespace {

// "row-" or "local-" followed by decimal digits: the ids the console gives its own rows.
bool has_own_form(std::string_view id) {
  std::string_view digits;
  if (id.starts_with("row-")) digits = id.substr(4);
  else if (id.starts_with("local-")) digits = id.substr(6);
  else return false;
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  return true;
}

}  // namespace

ConsoleRow published_row(const Row& row, bool use_pending_key) {
  const RowKey& key = use_pending_key && row.pending_key ? *row.pending_key : row.key;
  ConsoleRow out;
  out.id = row.id;
  out.key = PublishedKey{key.epoch, key.ordinal, key.lane, key.seq};
  out.author = row.author;
  out.panel = row.panel;
  out.name = row.name;
  out.title = row.title;
  out.status = row.status;
  out.severity = row.severity;
  out.output = row.output;
  out.active = row.active;
  out.epoch = row.epoch;
  out.turn = row.turn;
  out.at_ms = row.at_ms;
  out.start_missing = row.start_missing;
  out.placement_fixed = row.placement_fixed;
  out.command = row.detail.command;
  out.cwd = row.detail.cwd;
  out.exit_code = row.detail.exit_code;
  out.duration_ms = row.detail.duration_ms;
  out.late_output = row.late_output;
  return out;
}

ConsoleDocument Console::remote_document() const {
  ConsoleDocument document;
  document.display_name = display_name;
  document.provider = provider;
  document.trimmed = trimmed;
  document.rows.reserve(rows_.size());
  for (const auto& row : rows_) document.rows.push_back(published_row(row, false));
  return document;
}

base::Status Console::publish_remote_changes(workspace_replication::documents::Publisher& publisher) const {
  using workspace_replication::documents::Json;
  if (publisher.source_revision == changes) return base::ok();
  base::json::Object header;
  header.emplace("display_name", display_name);
  header.emplace("provider", provider);
  header.emplace("trimmed", trimmed);
  auto root = Json::from_value(base::json::Value(std::move(header)));
  if (!root) return base::fail(std::move(root).error());
  if (auto published = publisher.value(*root); !published) return published;
  std::set<std::string, std::less<>> present;
  for (const Row& row : rows_) present.insert(row.id);
  if (auto retained = publisher.retain_rows(present); !retained) return retained;
  for (const Row& row : rows_) {
    if (publisher.row_revision(row.id) == row.revision) continue;
    auto value = Json::from_value(base::json::to_value(published_row(row, true)));
    if (!value) return base::fail(std::move(value).error());
    if (auto published = publisher.row(*value, row.revision); !published) return published;
  }
  publisher.source_revision = changes;
  return base::ok();
}

base::Status Console::remote_queued(std::string_view row_id, std::string_view text) {
  // The publisher and every viewer refuse such an id (and an id of the console's own form would
  // collide with a later row of its own), which would stop the whole document: no row is made.
  if (row_id.empty() || row_id.size() > 192 || !is_ascii(row_id) || has_own_form(row_id)) {
    return base::fail("Invalid row identity");
  }
  if (find_row(row_id)) return base::ok();
  const std::uint64_t n = take_seq();
  insert_row(prompt_row(std::string(row_id), RowKey{epoch, n, 0, n}, text, "queued"));
  bump();
  evict();
  return base::ok();
}

}  // namespace structured_console
