// The console model: rows, keys, epochs, composition, status words, titles and monograms.

#include <gtest/gtest.h>

#include <cmath>

#include "console_test_support.hpp"
#include "structured_console/console.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace console_model_test {

namespace {

using namespace console_test;
using structured_console::Author;
using structured_console::ConsoleLayout;
using structured_console::Panel;
using structured_console::Severity;

// A console without rows still has one entry in tops(), the total height 0, so code that reads
// tops().back() works on an empty console too.
TEST(ConsoleModel, AFreshConsoleHasItsDefaultsAndTheNextNumber) {
  Console first;
  Console second;
  EXPECT_EQ(first.display_name, "agent");
  EXPECT_EQ(first.provider, "Codex");
  EXPECT_TRUE(first.rows().empty());
  EXPECT_EQ(first.tops(), std::vector<float>{0.0f});
  EXPECT_EQ(first.layout, ConsoleLayout::Assistant);
  EXPECT_TRUE(first.wrap);
  EXPECT_TRUE(first.follow);
  // NaN equals no number, not even itself, so an equality check could not pass here and isnan is
  // the only way to test it.
  EXPECT_TRUE(std::isnan(first.layout_width));
  EXPECT_FALSE(first.last_outcome.has_value());
  // This holds only while nothing constructs another console between the two above; the numbers
  // themselves depend on how many consoles were made earlier.
  EXPECT_EQ(second.console_id, first.console_id + 1);
}

// The epochs here fit one rule: a changed generation moves the epoch to the larger of the
// generation and the old epoch plus one. Going 1, 2, 1, 9 gives the epochs 1, 2, 3, 9, so keys
// never sort backwards even when a generation does.
TEST(ConsoleModel, BindingAGenerationStartsAnEpochOnlyWhenTheGenerationChanges) {
  Console console;
  console.bind_generation(1);
  EXPECT_EQ(console.epoch, 1u);
  const auto changes = console.changes;
  console.bind_generation(1);
  EXPECT_EQ(console.changes, changes);
  console.bind_generation(2);
  EXPECT_EQ(console.epoch, 2u);
  // Back to an older generation: the epoch still moves forward.
  console.bind_generation(1);
  EXPECT_EQ(console.epoch, 3u);
  // Three binds changed the generation (1, 2, 1); the repeated bind of 1 in between is not
  // counted.
  EXPECT_EQ(console.epoch_changes, 3u);
  EXPECT_EQ(console.generation, 1u);
  // Rows of a new epoch sort after every row of the old one.
  console.note("Deskloom", "old");
  console.bind_generation(9);
  console.note("Deskloom", "new");
  EXPECT_EQ(outputs(console), (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(console.rows().back().key.epoch, 9u);
}

TEST(ConsoleModel, ComposingCountsCharactersAndLinesOfTheBody) {
  Row row;
  row.panel = Panel::Command;
  row.detail.command = "ls";
  row.detail.cwd = "/tmp";
  row.set_output("a\nb\n");
  EXPECT_EQ(row.body, "$ ls\ncwd: /tmp\na\nb\n");
  // Newlines belong to no line's count, and the final one opens no further line. The total does
  // include them: 4 + 9 + 1 + 1 characters and 4 newlines make 19.
  EXPECT_EQ(row.line_chars, (std::vector<std::uint32_t>{4, 9, 1, 1}));
  EXPECT_EQ(row.max_line_chars, 9u);
  EXPECT_EQ(row.chars, 19u);

  struct Case {
    std::string output;
    std::vector<std::uint32_t> lines;
  };
  // There is at least one line, even for empty text. Only the last newline is swallowed, so
  // "x\n\n" keeps one empty line, and "ä" counts as one character although it takes two bytes.
  for (const Case& c : std::vector<Case>{{"", {0}}, {"\n", {0}}, {"ä\n\nb", {1, 0, 1}}, {"x\n\n", {1, 0}}}) {
    Row text;
    text.set_output(c.output);
    EXPECT_EQ(text.line_chars, c.lines) << c.output;
  }
}

// The hard part of appending is a body that ends in a newline: after "ab\n" no new line has been
// counted yet, so the next piece "cé\n" must open one instead of adding to the count of "ab".
TEST(ConsoleModel, AppendingGivesTheSameCountsAsComposingTheWhole) {
  const std::vector<std::string> pieces = {"", "ab", "\n", "cé\n", "\n\n", "x", "yz\nw", "\n"};
  Row streamed;
  streamed.panel = Panel::Command;
  streamed.detail.command = "make";
  streamed.compose();
  std::string all;
  for (const auto& piece : pieces) {
    streamed.push_output(piece);
    all += piece;
    Row whole;
    whole.panel = Panel::Command;
    whole.detail.command = "make";
    whole.set_output(all);
    EXPECT_EQ(streamed.body, whole.body);
    EXPECT_EQ(streamed.chars, whole.chars);
    EXPECT_EQ(streamed.line_chars, whole.line_chars) << all;
    EXPECT_EQ(streamed.max_line_chars, whole.max_line_chars);
  }
}

TEST(ConsoleModel, OutputIsCutOnACharacterBoundaryAndStaysCut) {
  Row plain;
  plain.set_output(std::string(300000, 'a'));
  // The limit applies to the text before the marker, whose newline and 18 characters come on top
  // as 19 bytes.
  EXPECT_EQ(plain.output.size(), 262144u + 19u);
  EXPECT_TRUE(plain.output.ends_with("\n[output truncated]"));

  // A three-byte character straddles byte 262,144: the cut moves back to its first byte.
  std::string text(262142, 'a');
  text += "€";  // bytes 262,142..262,144
  text += std::string(100, 'b');
  Row cut;
  cut.set_output(text);
  EXPECT_EQ(cut.output, std::string(262142, 'a') + "\n[output truncated]");
  // Later output is dropped, and composing again (as a viewer does) keeps the text.
  const std::string kept = cut.output;
  const auto revision = cut.revision;
  cut.push_output("more");
  EXPECT_EQ(cut.output, kept);
  // The revision rises although the text stays the same, so a new revision does not prove that the
  // output differs.
  EXPECT_GT(cut.revision, revision);
  // The cut text plus its marker is 262,161 bytes, over the limit itself. Cutting by length alone
  // would cut it again, through the marker.
  cut.compose();
  EXPECT_EQ(cut.output, kept);

  // Streamed output crosses the limit once and is cut there.
  Row streamed;
  // 262 pieces give 262,000 bytes, the next one fits only its first 144, and the remaining 37 are
  // dropped.
  for (int i = 0; i < 300; ++i) streamed.push_output(std::string(1000, 'z'));
  EXPECT_EQ(streamed.output, std::string(262144, 'z') + "\n[output truncated]");
}

TEST(ConsoleModel, StatusWordsAndDisplayTitles) {
  Row row;
  EXPECT_FALSE(row.status_word().has_value());
  row.late_output = true;
  EXPECT_EQ(row.status_word(), "output continued after completion");
  Row failed;
  failed.status = "failed";
  failed.detail.exit_code = -2;
  failed.detail.duration_ms = 812;
  failed.start_missing = true;
  // The parts that are present are joined in this fixed order; a row with none of them has no
  // status word at all, as the first check shows.
  EXPECT_EQ(failed.status_word(), "failed · exit -2 · 812 ms · start not observed");

  Row grouped;
  grouped.title = "functions.exec";
  EXPECT_EQ(grouped.display_title(), "functions.exec");
  grouped.group_count = 2;
  EXPECT_EQ(grouped.display_title(), "functions.exec ×2");
  grouped.group_count = 4;
  grouped.group_failed = 1;
  EXPECT_EQ(grouped.display_title(), "functions.exec ×4 · 1 failed");
}

// Characters are counted, not bytes, and only the first is put in upper case, which can lengthen
// it: "ß" becomes "SS". A name of one character is kept as it is, and an empty one gives "AI".
TEST(ConsoleModel, ProviderMonograms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Codex", "Co"}, {"Kiro", "Ki"}, {"OpenCode", "Op"}, {"", "AI"}, {"x", "x"},
      {"éa", "Éa"},    {"ßx", "SSx"},  {"a€", "A€"},       {"42", "42"},
  };
  for (const auto& [name, mark] : cases) EXPECT_EQ(structured_console::provider_monogram(name), mark) << name;
}

}  // namespace

}  // namespace console_model_test
