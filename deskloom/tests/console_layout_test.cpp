// Layout: heights in line units, collapsing, grouping of repeated tool calls, the assistant
// layout's hidden rows, and exact wrapping of the rows on screen. Measured with a fixed glyph
// width so that the numbers are the algorithm's, not a font's.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "console_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace console_layout_test {

namespace {

using namespace console_test;
using structured::ItemStatus;
using structured_console::ConsoleLayout;
using structured_console::DisplayLine;
using structured_console::FixedMeasure;
using structured_console::VisibleRange;

constexpr float kInfinite = std::numeric_limits<float>::infinity();

std::string lines(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += fmt::format("line {}\n", i);
  return out;
}

// A finished tool row with `body` as output and the given status.
void tool(Console& console, const std::string& item, const std::string& title, const std::string& body,
          ItemStatus status = ItemStatus::Completed, std::uint64_t turn = 1) {
  console.event(event(structured::ItemStarted{item, title, "mcpToolCall"}, turn));
  console.event(event(structured::ItemCompleted{status, body, item, title}, turn));
}

TEST(ConsoleLayout, LongToolBodiesCollapseUnlessTheyFailed) {
  struct Case {
    int body_lines;
    ItemStatus status;
    bool expand;
    std::uint64_t shown;
  };
  const std::vector<Case> cases = {
      {12, ItemStatus::Completed, false, 12}, {13, ItemStatus::Completed, false, 0},
      {13, ItemStatus::Completed, true, 13},  {13, ItemStatus::Failed, false, 12},
      {13, ItemStatus::Failed, true, 13},     {2, ItemStatus::Failed, false, 2},
  };
  for (const auto& c : cases) {
    Console console;
    console.layout = ConsoleLayout::Console;
    tool(console, "t", "Read", lines(c.body_lines), c.status);
    if (c.expand) console.expanded.insert(console.rows()[0].id);
    FixedMeasure measure;
    console.relayout(measure, VisibleRange{0, 0}, 800);
    const Row& row = console.rows()[0];
    EXPECT_EQ(row.shown_lines, c.shown) << c.body_lines << " expand " << c.expand;
    EXPECT_EQ(row.lines, 1 + c.shown);
    EXPECT_EQ(console.tops().back(), 18.0f * static_cast<float>(1 + c.shown));
  }
}

TEST(ConsoleLayout, TheAssistantLayoutHidesSuccessfulToolsAndTurnNotes) {
  Console console;
  console.layout = ConsoleLayout::Assistant;
  console.event(turn_started(1));
  tool(console, "ok", "Read", "fine", ItemStatus::Completed);
  tool(console, "bad", "Write", lines(20), ItemStatus::Failed);
  tool(console, "warn", "Stop", "stopped", ItemStatus::Cancelled);
  console.event(event(structured::Message{"m", "answer"}, 1));
  console.event(turn_completed(1));
  FixedMeasure measure;
  console.relayout(measure, VisibleRange{0, console.rows().size() - 1}, 600);
  std::vector<std::uint64_t> heights;
  for (const auto& row : console.rows()) heights.push_back(row.lines);
  // ok: nothing; bad: header, status, spacing and 12 lines; warn: header and status and
  // spacing; the answer: two header lines and its line; the turn note: nothing.
  EXPECT_EQ(heights, (std::vector<std::uint64_t>{0, 15, 3, 3, 0}));
  EXPECT_EQ(console.tops().back(), 24.0f * 21);
  console.expanded.insert(console.rows()[2].id);
  console.relayout(measure, VisibleRange{0, 4}, 600);
  EXPECT_EQ(console.rows()[2].lines, 4u);
}

TEST(ConsoleLayout, RepeatedShellCallsFoldIntoTheFirstWithACount) {
  Console console;
  console.layout = ConsoleLayout::Console;
  tool(console, "a", "functions.exec", "a");
  tool(console, "b", "functions.exec", "b");
  tool(console, "c", "functions.exec", "c", ItemStatus::Failed);
  tool(console, "d", "functions.exec", "d", ItemStatus::Completed, 2);  // another turn
  FixedMeasure measure;
  console.relayout(measure, std::nullopt, 600);
  const auto& rows = console.rows();
  EXPECT_EQ(rows[0].display_title(), "functions.exec ×3 · 1 failed");
  EXPECT_FALSE(rows[0].hidden);
  EXPECT_TRUE(rows[1].hidden);
  EXPECT_FALSE(rows[2].hidden);  // a failed call stays listed
  EXPECT_FALSE(rows[3].hidden);
  EXPECT_EQ(rows[3].display_title(), "functions.exec");
  EXPECT_EQ(rows[1].lines, 0u);
  EXPECT_EQ(rows[0].lines, 1u);  // collapsed: its header only
  console.expanded.insert(rows[0].id);
  console.relayout(measure, std::nullopt, 600);
  EXPECT_FALSE(console.rows()[1].hidden);
  EXPECT_EQ(console.rows()[0].lines, 2u);
  EXPECT_EQ(console.group_head(1), 0u);
}

TEST(ConsoleLayout, WrappingCutsAtWordsAndRecordsWhereEachLineStarts) {
  struct Case {
    std::string text;
    float width;
    std::vector<std::string> lines;
    std::vector<std::uint32_t> starts;
  };
  const std::vector<Case> cases = {
      {"", 100, {""}, {0}},
      {"short\n", 100, {"short"}, {0}},
      {"a\n\nb", 100, {"a", "", "b"}, {0, 2, 3}},
      {"alpha beta gamma", 72, {"alpha ", "beta ", "gamma"}, {0, 6, 11}},
      {"alpha beta gamma", 80, {"alpha beta ", "gamma"}, {0, 11}},
      {"abcdefghijkl", 40, {"abcde", "fghij", "kl"}, {0, 5, 10}},
      {"é é é é é é", 32, {"é é ", "é é ", "é é"}, {0, 4, 8}},
      {"one two\nthree", kInfinite, {"one two", "three"}, {0, 8}},
  };
  FixedMeasure measure(8);
  for (const auto& c : cases) {
    std::vector<DisplayLine> out;
    std::vector<std::uint32_t> starts;
    structured_console::wrap_text(measure, c.text, c.width, {}, out, starts);
    std::vector<std::string> texts;
    for (const auto& line : out) texts.push_back(*line);
    EXPECT_EQ(texts, c.lines) << c.text;
    EXPECT_EQ(starts, c.starts) << c.text;
  }
}

TEST(ConsoleLayout, OnlyRowsOnScreenAreWrappedExactlyAndAWidthChangeRewrapsThem) {
  Console console;
  console.layout = ConsoleLayout::Console;
  const std::string text = "word word word word word word word word word word";  // 49 characters
  for (int i = 0; i < 4; ++i) console.event(event(structured::Message{fmt::format("m{}", i), text}));
  FixedMeasure measure(8);
  // 200 pixels are 25 columns: the estimate and the exact cut both give two lines.
  EXPECT_TRUE(console.relayout(measure, VisibleRange{1, 2}, 200));
  EXPECT_FALSE(console.rows()[0].wrap_exact);
  EXPECT_TRUE(console.rows()[1].wrap_exact);
  EXPECT_TRUE(console.rows()[2].wrap_exact);
  EXPECT_EQ(console.rows()[1].wrapped.size(), 2u);
  EXPECT_EQ(*console.rows()[1].wrapped[0], "word word word word word ");
  EXPECT_EQ(console.rows()[1].wrap_starts, (std::vector<std::uint32_t>{0, 25}));
  EXPECT_EQ(console.rows()[0].shown_lines, 2u);
  // Nothing new on a second pass at the same width.
  EXPECT_FALSE(console.relayout(measure, VisibleRange{1, 2}, 200));
  // A new width: rows on screen wrap again, rows off screen fall back to estimates.
  EXPECT_TRUE(console.relayout(measure, VisibleRange{3, 3}, 400));
  EXPECT_EQ(console.rows()[3].wrapped_width, 400.0f);
  EXPECT_EQ(console.rows()[1].wrapped_width, 200.0f);
  EXPECT_EQ(console.rows()[1].shown_lines, 1u);
  // Without wrapping each logical line is one line.
  console.relayout(measure, std::nullopt, kInfinite);
  for (const auto& row : console.rows()) EXPECT_EQ(row.shown_lines, 1u);
  EXPECT_EQ(console.content_chars, 49u);
}

// A fixed measure that counts what it measures and whose fonts can be baked again.
class CountingMeasure final : public structured_console::Measure {
 public:
  float glyph_width(const structured_console::BodyFont& font, char32_t glyph) override {
    return fixed_.glyph_width(font, glyph);
  }
  structured_console::LaidOut lay_out(std::string_view line, float width, const structured_console::BodyFont& font,
                                      bool anywhere) override {
    ++laid_out;
    return fixed_.lay_out(line, width, font, anywhere);
  }
  std::uint64_t generation() const override { return baked; }

  int laid_out = 0;
  std::uint64_t baked = 1;

 private:
  FixedMeasure fixed_{8};
};

std::vector<std::string> texts_of(const std::vector<DisplayLine>& lines) {
  std::vector<std::string> texts;
  for (const auto& line : lines) texts.push_back(*line);
  return texts;
}

// What the measure kept for the lines of a text gives, at every width, the lines and starts of a
// wrap from nothing; it is measured again where the text, the font or the fonts' bake changed.
TEST(ConsoleLayout, AWrapKeepsEachLinesMeasureAcrossWidths) {
  const std::string text = "short\n\nthe longest line here wraps at narrow widths\nmid length line\né é é é é é";
  CountingMeasure measure;
  structured_console::MeasuredLines kept;
  const structured_console::BodyFont font{};
  auto wrap = [&](const std::string& body, float width, const structured_console::BodyFont& f) {
    std::vector<DisplayLine> lines, fresh;
    std::vector<std::uint32_t> starts, fresh_starts;
    structured_console::wrap_text(measure, body, width, f, lines, starts, kept);
    FixedMeasure fixed(8);
    structured_console::wrap_text(fixed, body, width, f, fresh, fresh_starts);
    EXPECT_EQ(texts_of(lines), texts_of(fresh)) << width;
    EXPECT_EQ(starts, fresh_starts) << width;
    return lines;
  };
  // Each of the four non-empty lines is measured whole once; the ones wider than a width are
  // laid out at it.
  struct Step {
    float width;
    int laid_out;  // lay-outs this wrap adds
  };
  const std::vector<Step> steps = {
      {100, 4 + 2},  // the longest and the mid-length line are wider than 100
      {200, 1},      // only the longest
      {400, 0},      // every line fits
      {100, 2},
      {kInfinite, 0},
  };
  for (const Step& step : steps) {
    const int before = measure.laid_out;
    wrap(text, step.width, font);
    EXPECT_EQ(measure.laid_out - before, step.laid_out) << step.width;
  }
  // A line that fits is the kept line itself, not a copy.
  const auto fitting = wrap(text, 400, font);
  EXPECT_EQ(fitting[0].get(), kept.lines[0].text.get());

  struct Change {
    const char* name;
    std::string body;
    structured_console::BodyFont font;
    bool bake;
    int laid_out;  // at 400, where every line fits
  };
  const std::string appended = text + "\nappended";
  std::string edited = appended;
  edited.replace(edited.find("mid"), 3, "MID");
  const std::vector<Change> changes = {
      {"the same text again", text, font, false, 0},
      {"a line appended", appended, font, false, 1},
      {"a line changed", edited, font, false, 1},
      // Every non-empty line again.
      {"another font size", edited, {gui::Family::Proportional, 16.0f}, false, 5},
      {"another family", edited, {gui::Family::Monospace, 16.0f}, false, 5},
      {"the fonts baked again", edited, {gui::Family::Monospace, 16.0f}, true, 5},
  };
  for (const Change& change : changes) {
    if (change.bake) ++measure.baked;
    const int before = measure.laid_out;
    wrap(change.body, 400, change.font);
    EXPECT_EQ(measure.laid_out - before, change.laid_out) << change.name;
  }
}

// The console wraps a row on screen from the lines it measured at the last width, and a row's new
// output shows at once.
TEST(ConsoleLayout, ARowOnScreenWrapsAgainFromItsKeptLinesAtEachWidth) {
  Console console;
  console.layout = ConsoleLayout::Console;
  console.event(event(structured::Message{"m", "alpha beta gamma delta\nshort"}));
  CountingMeasure measure;
  for (float width : {80.0f, 400.0f, 80.0f, 120.0f}) {
    console.relayout(measure, VisibleRange{0, 0}, width);
    std::vector<DisplayLine> fresh;
    std::vector<std::uint32_t> starts;
    FixedMeasure fixed(8);
    structured_console::wrap_text(fixed, console.rows()[0].body, width, console.body_font(console.rows()[0]), fresh,
                                  starts);
    EXPECT_EQ(texts_of(console.rows()[0].wrapped), texts_of(fresh)) << width;
    EXPECT_EQ(console.rows()[0].wrap_starts, starts) << width;
  }
  console.event(event(structured::Message{"m", "alpha beta gamma delta\nlonger now"}));
  console.relayout(measure, VisibleRange{0, 0}, 120);
  EXPECT_EQ(texts_of(console.rows()[0].wrapped), (std::vector<std::string>{"alpha beta ", "gamma delta", "longer now"}));
}

TEST(ConsoleLayout, EstimatesCountCharactersPerColumn) {
  Console console;
  console.layout = ConsoleLayout::Console;
  console.event(event(structured::Message{"m", std::string(100, 'x') + "\n\n" + std::string(10, 'y')}));
  FixedMeasure measure(10);
  console.relayout(measure, std::nullopt, 250);  // 25 columns: 4 + 1 + 1
  EXPECT_EQ(console.rows()[0].shown_lines, 6u);
  console.relayout(measure, std::nullopt, 5);  // at least one column
  EXPECT_EQ(console.rows()[0].shown_lines, 111u);
}

}  // namespace

}  // namespace console_layout_test
