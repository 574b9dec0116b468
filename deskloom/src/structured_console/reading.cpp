// What the transcript view needs of the model without drawing: the row at a pixel offset, the
// reading position kept as a row and a character (so it survives height changes), the selection
// in transcript order and its text, deferred re-keys, and find.

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "base/text_case.hpp"
#include "structured_console/console.hpp"

namespace structured_console {
namespace {

// Converts between pixel offsets and places in the text, using the row tops and wrap starts of the
// latest layout. capture_anchor stores the scroll offset as a row id, a character and leftover
// pixels, and resolve_anchor turns that back into an offset after rows have changed height. The
// selection is also held by row id, so it is resolved to row indexes at each use. A pending re-key
// waits while its row holds an end of the selection.
std::size_t saturating_line(float d, float line) {
  const float k = std::floor(d / line);
  if (!(k > 0)) return 0;
  // Casting a float beyond the range of size_t is undefined, so it saturates first.
  if (k >= static_cast<float>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(k);
}

}  // namespace

std::size_t Console::row_at(float y) const {
  if (rows_.empty()) return 0;
  if (!(y > 0)) y = 0;
  // Finds the last top at or above y: with tops {0, 40, 100}, y = 39 gives row 0 and y = 40 gives
  // row 1. The final clamp covers offsets past the last row. For an empty console the result 0 is
  // no valid index.
  const auto count = static_cast<std::size_t>(std::upper_bound(tops_.begin(), tops_.end(), y) - tops_.begin());
  const std::size_t index = count == 0 ? 0 : count - 1;
  return std::min(index, rows_.size() - 1);
}

void Console::capture_anchor() {
  if (rows_.empty()) {
    scroll_anchor.reset();
    return;
  }
  const float y = scroll_offset;
  const std::size_t i = row_at(y);
  const Row& row = rows_[i];
  const float top = i < tops_.size() ? tops_[i] : 0.0f;
  const float d = y - top;
  const float line = line_height();
  const std::size_t h = anchor_header_lines(row);
  const std::size_t k = saturating_line(d, line);
  // Inside the header there is no character to hold on to, so the whole pixel distance from the
  // row's top is kept.
  if (k < h) {
    scroll_anchor = std::pair{Anchor{row.id, std::nullopt}, d};
    return;
  }
  const std::size_t last_line = row.wrap_starts.empty() ? 0 : row.wrap_starts.size() - 1;
  const std::size_t display_line = std::min(k - h, last_line);
  const std::size_t character = row.wrap_starts.empty() ? 0 : row.wrap_starts[display_line];
  scroll_anchor =
      std::pair{Anchor{row.id, character}, d - line * static_cast<float>(h + display_line)};
}

std::optional<float> Console::resolve_anchor() const {
  if (!scroll_anchor || rows_.empty()) return std::nullopt;
  auto index = find_row(scroll_anchor->first.id);
  if (!index || *index >= tops_.size()) return std::nullopt;
  const Row& row = rows_[*index];
  float y = tops_[*index];
  if (auto c = scroll_anchor->first.character) {
    const auto count = static_cast<std::size_t>(
        std::upper_bound(row.wrap_starts.begin(), row.wrap_starts.end(), static_cast<std::uint32_t>(
                                                                              std::min<std::size_t>(*c, UINT32_MAX))) -
        row.wrap_starts.begin());
    const std::size_t display_line = count == 0 ? 0 : count - 1;
    y += line_height() * static_cast<float>(anchor_header_lines(row) + display_line);
  }
  return y + scroll_anchor->second;
}

std::optional<Console::OrderedSelection> Console::ordered_selection() const {
  if (!selection) return std::nullopt;
  auto a = find_row(selection->first.id);
  auto b = find_row(selection->second.id);
  if (!a || !b) return std::nullopt;
  const Anchor& first = selection->first;
  const Anchor& second = selection->second;
  // Row position decides first, then the character; a missing character counts as 0.
  const bool first_is_earlier =
      *a < *b || (*a == *b && first.character.value_or(0) <= second.character.value_or(0));
  if (first_is_earlier) return OrderedSelection{first.character, *a, *b, second.character};
  return OrderedSelection{second.character, *b, *a, first.character};
}

// The end is exclusive. From row 2, character 5 to row 4, character 3 it takes row 2 from
// character 5, all of row 3 and the first 3 characters of row 4.
std::string Console::selected_text() const {
  auto ordered = ordered_selection();
  if (!ordered || rows_.empty()) return {};
  const std::size_t first = ordered->start_row;
  const std::size_t last = std::min(ordered->end_row, rows_.size() - 1);
  if (last < first) return {};
  std::vector<std::string_view> pieces;
  for (std::size_t i = first; i <= last; ++i) {
    const Row& row = rows_[i];
    const std::size_t from = i == first ? ordered->start_char.value_or(0) : 0;
    const std::size_t to = i == last ? ordered->end_char.value_or(0) : row.chars;
    // Rows that contribute nothing are left out entirely, so they add no blank line.
    if (from >= to) continue;
    const auto begin = base::text::byte_offset_of_char(row.body, std::min(from, row.chars));
    const auto end = base::text::byte_offset_of_char(row.body, std::min(to, row.chars));
    if (!begin || !end || *begin >= *end) continue;
    pieces.push_back(std::string_view(row.body).substr(*begin, *end - *begin));
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '\n';
    out += pieces[i];
  }
  return out;
}

void Console::apply_pending_keys() {
  // A re-key moves the row, so the scan starts again after each one.
  bool moved = true;
  while (moved) {
    moved = false;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const Row& row = rows_[i];
      if (!row.pending_key) continue;
      if (selection && (selection->first.id == row.id || selection->second.id == row.id)) continue;
      // The outer loop ends only if this clears the row's pending_key.
      rekey(i, *row.pending_key);
      moved = true;
      break;
    }
  }
}

std::optional<std::size_t> Console::find_step(bool forward) {
  if (find_query.empty() || rows_.empty()) return std::nullopt;
  const std::string query = base::text::to_lower(find_query);
  const std::size_t n = rows_.size();
  const std::size_t c = find_cursor % n;
  for (std::size_t i = 1; i <= n; ++i) {
    // i runs to n, so the current row is tried last, after the search has wrapped. Backward with n
    // = 5 and c = 1 it visits 0, 4, 3, 2, 1; adding n first keeps the unsigned subtraction from
    // going below zero.
    const std::size_t candidate = forward ? (c + i) % n : (c + n - (i % n)) % n;
    const Row& row = rows_[candidate];
    if (base::text::to_lower(row.body).find(query) == std::string::npos &&
        base::text::to_lower(row.title).find(query) == std::string::npos) {
      continue;
    }
    find_cursor = candidate;
    // Otherwise the view would return to the newest output and leave the match.
    follow = false;
    return candidate;
  }
  return std::nullopt;
}

std::size_t Console::group_head(std::size_t index) const {
  const Row& row = rows_[index];
  if (!is_special_tool(row)) return index;
  // Special tool rows group by turn, or by key ordinal when they have no turn; the head is the
  // first row with the same epoch, title and group.
  const std::uint64_t group = row.turn ? *row.turn : row.key.ordinal;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& other = rows_[i];
    if (!is_special_tool(other) || other.epoch != row.epoch || other.title != row.title) continue;
    if ((other.turn ? *other.turn : other.key.ordinal) == group) return i;
  }
  return index;
}

}  // namespace structured_console
