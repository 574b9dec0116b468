/*
 * Keeps a row's body and counts in step with its output, and keeps the console's rows sorted by
 * key, findable by id and counted in bytes. Output enters through set_output, which rebuilds
 * everything, or push_output, which extends the existing counts when it can and otherwise falls
 * back to compose. On the console side, bind_generation opens a new epoch, ordinal_for settles
 * which ordinal an event's turn has, and rekey moves a row through remove_row and insert_row,
 * which adjust text_bytes_ and find_hint_ together with rows_.
 */
#include "structured_console/console.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/text_case.hpp"

namespace structured_console {
namespace {

std::atomic<std::uint64_t> g_next_console{1};

// Stops at the maximum instead of wrapping to 0, which would sort new keys before old ones.
std::uint64_t saturating_increment(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
  return counter;
}

// An output that already ends in the marker right after its cut stays as it is, so that a
// replica composing a published row, or output arriving after the cut, never cuts it again.
bool already_cut(std::string_view output) {
  // The marker is 19 bytes, so a cut output is at most 262,163 bytes long. Text within the limit
  // that merely ends in the marker does not count as cut.
  return output.size() > kOutputLimit && output.ends_with(kTruncationMarker) &&
         output.size() - kTruncationMarker.size() <= kOutputLimit;
}

}  // namespace

// ---- Row ----------------------------------------------------------------------------------------

std::size_t Row::text_bytes() const {
  return title.size() + output.size() + (detail.command ? detail.command->size() : 0) +
         (detail.cwd ? detail.cwd->size() : 0);
}

void Row::compose() {
  if (output.size() > kOutputLimit && !already_cut(output)) {
    output.resize(base::text::cut_to_bytes(output, kOutputLimit).size());
    output += kTruncationMarker;
  }
  body.clear();
  if (panel == Panel::Command) {
    if (detail.command) body += "$ " + *detail.command + "\n";
    if (detail.cwd) body += "cwd: " + *detail.cwd + "\n";
  }
  // push_output compares body's size with this prefix plus output to tell whether body is still
  // current.
  body_prefix = body.size();
  body += output;
  ++revision;
  chars = base::text::char_count(body);
  // Starting with one zero count keeps back() valid and makes an empty body one line.
  line_chars.assign(1, 0);
  std::size_t offset = 0;
  while (offset < body.size()) {
    auto [character, length] = base::text::decode_at(body, offset);
    // Advancing at least one byte keeps the loop finite even if a decode reports length 0.
    offset += std::max<std::size_t>(length, 1);
    if (character == '\n') line_chars.push_back(0);
    else ++line_chars.back();
  }
  // A final break opens no further line: "ab\n" counts as {2, 0} and ends as {2}.
  if (line_chars.size() >= 2 && body.ends_with('\n')) line_chars.pop_back();
  max_line_chars = *std::max_element(line_chars.begin(), line_chars.end());
  // Everything below was derived from the old body, so the next layout has to start afresh.
  wrapped_width.reset();
  wrapped.clear();
  wrap_starts.clear();
  wrap_exact = false;
  estimate_columns = 0;
}

void Row::set_output(std::string text) {
  output = std::move(text);
  compose();
}

void Row::push_output(std::string_view text) {
  if (already_cut(output)) {
    // Later output is dropped; the row still counts as changed.
    ++revision;
    return;
  }
  // A composed row has at least one line count; a row never composed is composed whole.
  const bool body_current = !line_chars.empty() && body.size() == body_prefix + output.size();
  // Text that would pass the limit also goes through compose, the one place that cuts.
  if (!body_current || output.size() + text.size() > kOutputLimit) {
    output += text;
    compose();
    return;
  }
  // Appending keeps every count of the body so far; only the last line and what follows change.
  const bool ended_with_break = body.ends_with('\n');
  output += text;
  body += text;
  ++revision;
  // Restores the empty last line that was popped after a final break: "ab\n" holds {2}, and
  // appending "c" must give {2, 1}, not {3}.
  if (ended_with_break) line_chars.push_back(0);
  std::size_t offset = 0;
  while (offset < text.size()) {
    auto [character, length] = base::text::decode_at(text, offset);
    offset += std::max<std::size_t>(length, 1);
    ++chars;
    if (character == '\n') {
      line_chars.push_back(0);
    } else {
      ++line_chars.back();
      max_line_chars = std::max<std::size_t>(max_line_chars, line_chars.back());
    }
  }
  if (line_chars.size() >= 2 && body.ends_with('\n')) line_chars.pop_back();
  wrapped_width.reset();
  wrapped.clear();
  wrap_starts.clear();
  wrap_exact = false;
  estimate_columns = 0;
}

// Joins whatever is known in a fixed order, so status "done", exit code 0 and 40 ms read "done ·
// exit 0 · 40 ms"; with nothing known there is no word at all.
std::optional<std::string> Row::status_word() const {
  std::vector<std::string> parts;
  if (status) parts.push_back(*status);
  if (detail.exit_code) parts.push_back(fmt::format("exit {}", *detail.exit_code));
  if (detail.duration_ms) parts.push_back(fmt::format("{} ms", *detail.duration_ms));
  if (start_missing) parts.emplace_back("start not observed");
  if (late_output) parts.emplace_back("output continued after completion");
  if (parts.empty()) return std::nullopt;
  std::string out = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) out += " · " + parts[i];
  return out;
}

std::string Row::display_title() const {
  if (group_count < 2) return title;
  std::string out = fmt::format("{} ×{}", title, group_count);
  if (group_failed > 0) out += fmt::format(" · {} failed", group_failed);
  return out;
}

std::string provider_monogram(std::string_view name) {
  // "codex" becomes "co", then "CO", then "Co".
  const std::string_view first = base::text::first_chars(name, 2);
  if (first.empty()) return "AI";
  std::string upper = base::text::to_upper(first);
  // The last character goes back to lower case when it is an ASCII capital.
  if (!upper.empty()) {
    char& last = upper.back();
    if (last >= 'A' && last <= 'Z') last = static_cast<char>(last - 'A' + 'a');
  }
  return upper;
}

bool is_special_tool(const Row& row) {
  if (row.panel == Panel::Text) return false;
  return row.title.find("deskloom_") != std::string::npos || row.title.find("functions.exec") != std::string::npos ||
         row.title.find("functions.wait") != std::string::npos;
}

// ---- Console basics -------------------------------------------------------------------------------

Console::Console(const base::Clock& clock) : console_id(g_next_console.fetch_add(1)), clock_(&clock) {}

std::optional<std::size_t> Console::find_row(std::string_view id) const {
  // The hint is checked by id before use, so a stale one costs only the scan below.
  if (find_hint_ < rows_.size() && rows_[find_hint_].id == id) return find_hint_;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].id == id) {
      find_hint_ = i;
      return i;
    }
  }
  return std::nullopt;
}

void Console::bind_generation(std::uint64_t g) {
  if (generation == g) return;
  ++changes;
  generation = g;
  // Either branch moves the epoch forward until it saturates: at epoch 5, generation 9 gives 9
  // while generation 3 gives 6. Epoch leads the row key, so rows of the new binding sort after the
  // earlier ones.
  if (g > epoch) epoch = g;
  else saturating_increment(epoch);
  saturating_increment(epoch_changes);
}

std::uint64_t Console::take_seq() { return saturating_increment(next_ordinal); }
std::uint64_t Console::take_note_number() { return saturating_increment(next_note); }

void Console::bump() {
  ++changes;
  if (!follow) saturating_increment(unseen);
}

std::size_t Console::insert_row(Row row) {
  // The binary search relies on rows_ being sorted. A row with an equal key goes before those
  // already there, and the id is not checked for duplicates here.
  auto position = std::lower_bound(rows_.begin(), rows_.end(), row.key,
                                   [](const Row& r, const RowKey& key) { return r.key < key; });
  const auto index = static_cast<std::size_t>(position - rows_.begin());
  // Counted before the move below empties the row's strings.
  text_bytes_ += row.text_bytes();
  rows_.insert(position, std::move(row));
  // The remembered row moved one place down with everything after it.
  if (index <= find_hint_ && find_hint_ + 1 < rows_.size()) ++find_hint_;
  return index;
}

// The index must be valid; the row is handed back whole so that rekey can insert it again.
Row Console::remove_row(std::size_t index) {
  Row row = std::move(rows_[index]);
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
  text_bytes_ -= row.text_bytes();
  // Eviction takes the oldest rows: the remembered row, streaming below them, moved up one place.
  if (index < find_hint_) --find_hint_;
  return row;
}

void Console::recount_text() {
  text_bytes_ = 0;
  for (const auto& row : rows_) text_bytes_ += row.text_bytes();
}

// Row indices held by the caller may be stale afterwards, since the row can land elsewhere.
void Console::rekey(std::size_t index, RowKey key) {
  ++changes;
  ++rows_[index].revision;
  if (rows_[index].key == key) {
    // The row already sits where it should, so a key held back earlier no longer applies.
    rows_[index].pending_key.reset();
    return;
  }
  // Moving a row that is a selection end would change which rows lie between the ends, so the key
  // waits in pending_key.
  if (selection && (selection->first.id == rows_[index].id || selection->second.id == rows_[index].id)) {
    rows_[index].pending_key = key;
    return;
  }
  // Changing the key in place would break the sort order that insert_row searches by.
  Row row = remove_row(index);
  row.key = key;
  row.pending_key.reset();
  insert_row(std::move(row));
}

std::pair<std::uint64_t, std::optional<std::uint64_t>> Console::ordinal_for(const structured::ProviderEvent& event,
                                                                            std::uint64_t fallback) {
  const std::optional<std::uint64_t> turn =
      event.turn ? std::optional<std::uint64_t>(event.turn->value) : std::nullopt;
  if (!event.provider_turn) {
    if (!turn) return {fallback, std::nullopt};
    auto record = turns.find({epoch, *turn});
    return {record != turns.end() ? record->second.ordinal : fallback, turn};
  }
  // The first event of a provider turn fixes its ordinal, and later fallbacks are ignored. If it
  // came with fallback 7 and no local turn, a later event with turn 3 and fallback 9 yields
  // ordinal 7 and turn 3.
  auto [entry, inserted] = turn_ids.try_emplace({epoch, *event.provider_turn}, turn, fallback);
  // A local turn learned late is filled in once and not replaced afterwards.
  if (!inserted && !entry->second.first) entry->second.first = turn;
  return {entry->second.second, entry->second.first};
}

}  // namespace structured_console
