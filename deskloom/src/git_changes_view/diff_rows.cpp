/*
 * Turns a diff text into rows for two columns in one pass over its lines. Removed and added lines
 * wait in two queues until a line of another kind arrives, and flush then pairs them by position,
 * so it must run before any other row is appended and once more at the end. Hunk headers set the
 * two line counters, which context lines advance together and changed lines one at a time. An
 * untracked preview skips the parser and fills only the right column.
 */
#include "git_changes_view/diff_rows.hpp"

#include <algorithm>
#include <charconv>

namespace git_changes_view {
namespace {

constexpr std::string_view untracked_prefix = "Untracked file · ";

// The usual line split: cut after every line feed, no empty last line after a final one, and one
// trailing line feed with a carriage return before it removed from each line.
template <class Fn>
void each_line(std::string_view text, Fn&& fn) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const auto start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) out.push_back(line.substr(start, at - start));
  }
  return out;
}

// "-12,5" or "+13" → 12 or 13: the sign character dropped, the count after "," ignored.
std::optional<std::uint64_t> hunk_start(std::string_view word) {
  // The sign is dropped as one byte, so a word starting with a multi-byte character is refused
  // rather than cut in the middle.
  if (word.empty() || static_cast<unsigned char>(word[0]) >= 0x80) return std::nullopt;
  word.remove_prefix(1);
  word = word.substr(0, word.find(','));
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The whole word must be a number that fits: "12x" and a value beyond 64 bits both give nothing.
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

struct Parser {
  DiffRows rows;
  std::vector<DiffCell> removed;
  std::vector<DiffCell> added;
  bool in_hunk = false;
  std::uint64_t old_number = 0;
  std::uint64_t new_number = 0;

  void header(std::string_view line) { rows.push_back({DiffRow::Header{std::string(line)}}); }

  void hunk(std::string_view line) {
    flush(rows, removed, added);
    const auto parts = words(line);
    const auto old_start = parts.size() >= 2 ? hunk_start(parts[1]) : std::nullopt;
    const auto new_start = parts.size() >= 3 ? hunk_start(parts[2]) : std::nullopt;
    // Both starts must parse before either counter changes. Otherwise the line still shows as a
    // header and the earlier state stays.
    if (old_start && new_start) {
      in_hunk = true;
      old_number = *old_start;
      new_number = *new_start;
    }
    header(line);
  }

  void line(std::string_view line) {
    if (line.size() >= 3 && line.starts_with("@@ ")) return hunk(line);
    // Outside a hunk, lines show as headers. An empty line ends the hunk, because even a blank
    // context line carries its leading space.
    if (!in_hunk || line.empty()) {
      flush(rows, removed, added);
      if (!line.empty()) header(line);
      in_hunk = false;
      return;
    }
    const std::string rest(line.substr(1));
    switch (line[0]) {
      case ' ':
        flush(rows, removed, added);
        rows.push_back({DiffRow::Pair{DiffCell{rest, old_number++, false}, DiffCell{rest, new_number++, false}}});
        return;
      case '+': added.push_back({rest, new_number++, true}); return;
      case '-': removed.push_back({rest, old_number++, true}); return;
      default: break;
    }
    flush(rows, removed, added);
    header(line);
    if (!line.starts_with("\\ No newline")) in_hunk = false;
  }
};

DiffRows preview_rows(std::string_view text) {
  DiffRows rows;
  const auto gap = text.find("\n\n");
  // The preview's content starts after the first blank line; without one there are no rows.
  if (gap == std::string_view::npos) return rows;
  std::uint64_t number = 1;
  each_line(text.substr(gap + 2), [&](std::string_view line) {
    rows.push_back({DiffRow::Pair{std::nullopt, DiffCell{std::string(line), number++, true}}});
  });
  return rows;
}

}  // namespace

void flush(DiffRows& rows, std::vector<DiffCell>& removed, std::vector<DiffCell>& added) {
  // The longer queue sets the row count: three removed and one added give three rows, the last two
  // with an empty right side.
  const std::size_t count = std::max(removed.size(), added.size());
  for (std::size_t i = 0; i < count; ++i) {
    DiffRow::Pair pair;
    if (i < removed.size()) pair.left = std::move(removed[i]);
    if (i < added.size()) pair.right = std::move(added[i]);
    rows.push_back({std::move(pair)});
  }
  removed.clear();
  added.clear();
}

DiffRows diff_rows(std::string_view text) {
  if (text.starts_with(untracked_prefix)) return preview_rows(text);
  Parser parser;
  each_line(text, [&](std::string_view line) { parser.line(line); });
  // A text ending in changed lines still has them queued here.
  flush(parser.rows, parser.removed, parser.added);
  return std::move(parser.rows);
}

}  // namespace git_changes_view
