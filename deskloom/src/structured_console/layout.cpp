// Rows get their height in line units: long outputs collapse, repeated calls of the same tool
// fold into one row with a count, and only the rows on screen are wrapped exactly; every other
// row is estimated from its character counts.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "base/text.hpp"
#include "structured_console/console.hpp"

namespace structured_console {
namespace {

// A closed tool body of up to 12 lines shows in full in the console and chat layouts. At 13 lines
// a failed row shows its first 12 and any other row shows none.
constexpr std::uint64_t kCollapsedLines = 12;
constexpr float kWrapTolerance = 0.5f;

// These rows get zero height in the assistant layout. paint_hides_assistant makes the same test
// and has to agree: a condition added only there would leave a blank gap as tall as the row.
bool assistant_hides(const Row& row) {
  if (row.panel != Panel::Text) return row.severity == Severity::Neutral || row.severity == Severity::Ok;
  return row.author == Author::Local && row.severity == Severity::Ok && row.name == "turn";
}

using GroupKey = std::tuple<std::uint64_t, std::uint64_t, std::string_view>;

// A row without a turn puts its own ordinal in the turn's place. The title is a view into the row,
// so a key is good only while the row and its title stay put.
GroupKey group_key(const Row& row) {
  return {row.epoch, row.turn ? *row.turn : row.key.ordinal, std::string_view(row.title)};
}

// Body lines when open, estimated from the character counts at `columns` per line.
std::uint64_t estimate(Row& row, std::uint64_t columns) {
  // One column count is remembered, and nothing else is compared, so the cached sum holds only as
  // long as line_chars stays the same.
  if (row.estimate_columns == columns) return row.estimate_lines;
  std::uint64_t n = 0;
  // Rounds up without a fraction: at 40 columns, 80 characters give 79 / 40 + 1 = 2 lines and 81
  // give 3. An empty line still takes one. The columns must be at least 1, which relayout sees to.
  for (std::uint32_t length : row.line_chars) n += length == 0 ? 1 : (length - 1) / columns + 1;
  row.estimate_columns = columns;
  row.estimate_lines = n;
  return n;
}

}  // namespace

// Greedy wrap in which every character is advance_ wide. With an advance of 1 and a width of 4,
// "ab cd" overflows at the d, is cut after the space, and yields rows of 3 and 2 characters. A
// space never starts a new row; it hangs past the edge instead.
LaidOut FixedMeasure::lay_out(std::string_view line, float width, const BodyFont&, bool anywhere) {
  struct Glyph {
    bool space;
  };
  std::vector<std::vector<Glyph>> rows(1);
  std::size_t offset = 0;
  while (offset < line.size()) {
    auto [character, length] = base::text::decode_at(line, offset);
    offset += std::max<std::size_t>(length, 1);
    auto& row = rows.back();
    const float row_width = static_cast<float>(row.size()) * advance_;
    if (!row.empty() && row_width + advance_ > width && character != ' ') {
      // Without a space to cut after, the break falls right before the current character and the
      // next row starts empty.
      std::size_t cut = row.size();
      if (!anywhere) {
        for (std::size_t i = row.size(); i-- > 0;) {
          if (row[i].space) {
            cut = i + 1;
            break;
          }
        }
      }
      std::vector<Glyph> next(row.begin() + static_cast<std::ptrdiff_t>(cut), row.end());
      row.resize(cut);
      rows.push_back(std::move(next));
    }
    // The push above may have moved the rows, so the earlier reference cannot be used here and the
    // last row is looked up again.
    rows.back().push_back(Glyph{character == ' '});
  }
  LaidOut out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    out.row_chars.push_back(rows[r].size());
    // Trailing spaces at a wrap do not count towards the width, as in the host's layout.
    std::size_t counted = rows[r].size();
    while (r + 1 < rows.size() && counted > 0 && rows[r][counted - 1].space) --counted;
    out.width = std::max(out.width, static_cast<float>(counted) * advance_);
  }
  return out;
}

// The cache lives for this call alone, so each call measures its lines afresh.
void wrap_text(Measure& measure, std::string_view text, float width, const BodyFont& font,
               std::vector<DisplayLine>& lines, std::vector<std::uint32_t>& starts) {
  MeasuredLines kept;
  wrap_text(measure, text, width, font, lines, starts, kept);
}

namespace {

// The logical lines of `text`: a last empty line after a final line break is not one.
std::vector<std::string_view> logical_lines(std::string_view text) {
  std::vector<std::string_view> logical;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) {
      logical.push_back(text.substr(begin));
      break;
    }
    logical.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  // "a\n" is one line and "a\n\n" is two, while an empty text keeps its single empty line.
  if (logical.size() >= 2 && logical.back().empty()) logical.pop_back();
  return logical;
}

// Brings `kept` to the lines of `logical` in `font`: an entry whose text still matches its line
// stays, with its measure when the fonts are the same.
void refresh(MeasuredLines& kept, const std::vector<std::string_view>& logical, const BodyFont& font,
             std::uint64_t generation) {
  // Must be compared before the fields below are overwritten, or every measure would seem current.
  const bool same_fonts = kept.family == font.family && kept.size == font.size && kept.generation == generation;
  kept.family = font.family;
  kept.size = font.size;
  kept.generation = generation;
  // Entries are matched by position. Text appended at the end keeps all earlier measures, while a
  // line inserted at the top makes the shifted entries start over unless their text happens to
  // match.
  kept.lines.resize(logical.size());
  for (std::size_t i = 0; i < logical.size(); ++i) {
    MeasuredLines::Line& line = kept.lines[i];
    if (line.text && *line.text == logical[i]) {
      // NaN marks a width not measured yet; wrap_text fills it in when it needs it. The text and
      // its character count do not depend on the font and stay.
      if (!same_fonts) line.width = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    line.text = std::make_shared<const std::string>(logical[i]);
    line.chars = static_cast<std::uint32_t>(base::text::char_count(logical[i]));
    line.width = std::numeric_limits<float>::quiet_NaN();
  }
}

}  // namespace

// Each entry of starts is the character index in text where its display line begins, a line break
// counting as one character. If four equal glyphs fit, "ab cd\nef" becomes "ab ", "cd" and "ef"
// with starts 0, 3 and 6.
void wrap_text(Measure& measure, std::string_view text, float width, const BodyFont& font,
               std::vector<DisplayLine>& lines, std::vector<std::uint32_t>& starts, MeasuredLines& kept) {
  lines.clear();
  starts.clear();
  const std::vector<std::string_view> logical = logical_lines(text);
  refresh(kept, logical, font, measure.generation());

  auto push_piece = [&](std::string_view piece, std::size_t start) {
    lines.push_back(std::make_shared<const std::string>(piece));
    starts.push_back(static_cast<std::uint32_t>(start));
  };
  auto push_whole = [&](const MeasuredLines::Line& line, std::size_t start) {
    // Shares the cached string instead of copying it.
    lines.push_back(line.text);
    starts.push_back(static_cast<std::uint32_t>(start));
  };
  std::size_t offset = 0;
  for (std::size_t i = 0; i < logical.size(); ++i) {
    const std::string_view line = logical[i];
    MeasuredLines::Line& measured = kept.lines[i];
    const std::size_t line_chars = measured.chars;
    const std::size_t produced_before = lines.size();
    if (line.empty() || !std::isfinite(width)) {
      push_whole(measured, offset);
      offset += line_chars + 1;
      continue;
    }
    // Widths add up glyph by glyph, so no part of a line is wider than the whole: a line whose
    // whole width fits is laid out as one row at any width at least as wide.
    if (std::isnan(measured.width)) {
      measured.width = measure.lay_out(line, std::numeric_limits<float>::infinity(), font, false).width;
    }
    if (measured.width <= width) {
      push_whole(measured, offset);
      offset += line_chars + 1;
      continue;
    }
    LaidOut laid = measure.lay_out(line, width, font, false);
    // Words are kept whole at first. Only when one is wider than the space, beyond a small
    // rounding tolerance, is the line laid out again with breaks inside words.
    if (laid.width > width + kWrapTolerance) laid = measure.lay_out(line, width, font, true);
    std::size_t taken_chars = 0;
    std::size_t taken_bytes = 0;
    for (std::size_t row_chars : laid.row_chars) {
      // The measure reports rows in characters while the line is cut in bytes, so both counts
      // advance together. The clamp keeps a row from running past the end of the line.
      const std::size_t count = std::min(row_chars, line_chars - taken_chars);
      std::size_t bytes = taken_bytes;
      for (std::size_t k = 0; k < count; ++k) {
        bytes += std::max<std::size_t>(base::text::decode_at(line, bytes).second, 1);
      }
      if (count == 0 && lines.size() > produced_before) continue;
      push_piece(line.substr(taken_bytes, bytes - taken_bytes), offset + taken_chars);
      taken_chars += count;
      taken_bytes = bytes;
    }
    // Characters the layout left out still get a piece, so no text of the line is lost.
    if (taken_chars < line_chars) push_piece(line.substr(taken_bytes), offset + taken_chars);
    if (lines.size() == produced_before) push_whole(measured, offset);
    offset += line_chars + 1;
  }
  if (lines.empty()) push_piece({}, 0);
}

// relayout names the same fonts again when it measures a glyph for the estimates; a size changed
// here has to change there too.
BodyFont Console::body_font(const Row& row) const {
  if (row.panel != Panel::Text) return {gui::Family::Monospace, 13.0f};
  return {gui::Family::Proportional, layout == ConsoleLayout::Assistant ? 16.0f : 14.5f};
}

std::uint64_t Console::anchor_header_lines(const Row& row) const {
  return layout == ConsoleLayout::Assistant && row.panel != Panel::Text ? 2 : 1;
}

// Only the exact widths are forgotten. The measured line widths stay, so wrapping again at another
// width costs little.
void Console::drop_exact_lines() {
  for (auto& row : rows_) {
    row.wrapped_width.reset();
    row.wrap_exact = false;
  }
}

void Console::choose_layout(ConsoleLayout choice) {
  if (choice == layout) return;
  // The anchor has to be taken while the row heights still belong to the old layout. NaN means
  // there is no layout to take it from, which is also the state left behind here.
  if (!std::isnan(layout_width)) capture_anchor();
  layout = choice;
  drop_exact_lines();
  layout_width = std::numeric_limits<float>::quiet_NaN();
}

void Console::toggle_wrap() {
  wrap = !wrap;
  drop_exact_lines();
}

std::string Console::newest_chip_label() const {
  return unseen == 0 ? std::string("live") : "live · " + std::to_string(unseen);
}

std::uint64_t Console::body_shown(const Row& row, std::uint64_t n) const {
  if (row.panel == Panel::Text) return n;
  const bool open = expanded.contains(row.id);
  // Comes before the length test, so a closed special tool row hides even a short body.
  if (is_special_tool(row) && row.severity != Severity::Bad) return open ? n : 0;
  if (open) return n;
  if (layout == ConsoleLayout::Assistant) return row.severity == Severity::Bad ? std::min(n, kCollapsedLines) : 0;
  if (n <= kCollapsedLines) return n;
  return row.severity == Severity::Bad ? kCollapsedLines : 0;
}

// Folds repeats, then sets heights, then sums them into tops. The visible range is inclusive, and
// the result is true when a drawn row's height changed or a row was newly wrapped.
bool Console::relayout(Measure& measure, std::optional<VisibleRange> visible, float width) {
  const bool assistant = layout == ConsoleLayout::Assistant;

  // Grouping: repeated special tool rows of one turn fold into the first.
  std::map<GroupKey, std::size_t> heads;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    Row& row = rows_[i];
    row.group_count = 1;
    // A head precedes its repeats, so its counts are reset before they are added to.
    row.group_failed = row.severity == Severity::Bad ? 1 : 0;
    row.hidden = false;
    if (!is_special_tool(row)) continue;
    auto [head, inserted] = heads.try_emplace(group_key(row), i);
    if (inserted) continue;
    Row& first = rows_[head->second];
    ++first.group_count;
    if (row.severity == Severity::Bad) ++first.group_failed;
    // A failed repeat stays in view: of three calls whose second failed, the first row counts 3
    // with 1 failed, the second shows and the third is hidden.
    row.hidden = row.severity != Severity::Bad && !expanded.contains(first.id);
  }

  // Heights. Glyphs are measured once per pass, for the two body fonts.
  const BodyFont text_font = assistant ? BodyFont{gui::Family::Proportional, 16.0f}
                                       : BodyFont{gui::Family::Proportional, 14.5f};
  const BodyFont mono_font{gui::Family::Monospace, 13.0f};
  const float text_glyph = std::max(measure.glyph_width(text_font, U'n'), 1.0f);
  const float mono_glyph = std::max(measure.glyph_width(mono_font, U'M'), 1.0f);
  // place_row uses the same formula for the user's bubble; if they differed, text would not fit
  // its block.
  const float user_width = std::max(0.86f * width, 36.0f);

  bool changed = false;
  std::size_t widest = 0;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    Row& row = rows_[i];
    if (row.hidden || (assistant && assistant_hides(row))) {
      row.lines = 0;
      row.shown_lines = 0;
      continue;
    }
    const float w = assistant && row.author == Author::User ? user_width : width;
    // The assistant layout adds one line beyond the header, which leaves the gap below the row.
    const std::uint64_t h = !assistant ? 1 : (row.panel == Panel::Text ? 2 : 3);
    if (is_special_tool(row) && !expanded.contains(row.id)) {
      if (row.lines != h) changed = true;
      row.lines = h;
      row.shown_lines = 0;
      continue;
    }
    const BodyFont font = body_font(row);
    std::uint64_t n = 0;
    bool estimated = false;
    if (row.wrapped_width && *row.wrapped_width == w) {
      n = row.wrapped.size();
    } else {
      estimated = true;
      const float columns = std::floor(w / (font.family == gui::Family::Monospace ? mono_glyph : text_glyph));
      // With an infinite width each logical line is one display line. The negated comparison also
      // catches NaN and keeps the cast below in range.
      if (!std::isfinite(w) || !(columns < 1e18f)) n = row.line_chars.size();
      else n = estimate(row, std::max<std::uint64_t>(static_cast<std::uint64_t>(columns), 1));
    }
    std::uint64_t shown = body_shown(row, n);
    if (estimated && visible && i >= visible->first && i <= visible->last && shown > 0) {
      wrap_text(measure, row.body, w, font, row.wrapped, row.wrap_starts, row.measured);
      row.wrapped_width = w;
      row.wrap_exact = true;
      changed = true;
      // The exact count replaces the estimate at once, so a row on screen has its true height in
      // this same pass.
      shown = body_shown(row, row.wrapped.size());
    }
    const std::uint64_t lines = h + shown;
    if (row.shown_lines != shown || row.lines != lines) changed = true;
    row.lines = lines;
    row.shown_lines = shown;
    widest = std::max(widest, std::max(row.max_line_chars, base::text::char_count(row.name) +
                                                               base::text::char_count(row.title) + 12));
  }
  content_chars = widest;

  const float line = line_height();
  // One entry more than there are rows: heights of 3, 0 and 2 lines at 20 each give 0, 60, 60,
  // 100, the last being the total.
  tops_.resize(rows_.size() + 1);
  tops_[0] = 0;
  for (std::size_t i = 0; i < rows_.size(); ++i) tops_[i + 1] = tops_[i] + static_cast<float>(rows_[i].lines) * line;
  return changed;
}

}  // namespace structured_console
