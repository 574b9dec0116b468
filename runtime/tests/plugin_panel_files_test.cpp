// Workspace files in panels, on real folders: confinement, the 2 MiB bound, the kinds a file is
// shown as, and the Base64 and CSV helpers.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/hash.hpp"
#include "base/json/access.hpp"
#include "file_test_support.hpp"
#include "plugin_panel/files.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plugin_panel_files_test {

namespace {

namespace fs = std::filesystem;
using namespace plugin_panel;
using file_test::write_file;

// Each test gets a fresh folder with secret.txt beside ws, not in it. Because the outside file
// really exists, a path that slips out would show its contents, and a refusal cannot be mistaken
// for a missing file.
class PanelFiles : public ::testing::Test {
 protected:
  file_test::TempDir root{"panel-files"};
  fs::path workspace() const { return root.path() / "ws"; }
  void SetUp() override {
    fs::create_directories(workspace() / "sub");
    write_file(root.path() / "secret.txt", "outside");
  }
  // Renders with no kind and no title, so a refused path must give a single error block. Any other
  // block returns an empty string, which then fails the caller's comparison.
  std::string first_status(std::string_view path) {
    auto blocks = render_file(workspace(), path, "", "");
    EXPECT_EQ(blocks.size(), 1u);
    auto* status = std::get_if<block::Status>(&blocks[0].kind);
    EXPECT_TRUE(status) << path;
    if (status) {
      EXPECT_EQ(status->tone, "error");
    }
    return status ? status->text : std::string();
  }
};

TEST_F(PanelFiles, ReadsStayInsideTheWorkspaceAndUnderTwoMebibytes) {
  // Both links lie inside the workspace by name and lead out of it, one at the last path component
  // and one through a folder on the way. Comparing path text alone would let both pass.
  fs::create_symlink(root.path() / "secret.txt", workspace() / "link.txt");
  fs::create_directory_symlink(root.path(), workspace() / "up");
  // The pair pins the bound as inclusive: max_file_bytes is shown whole, one byte more is refused.
  write_file(workspace() / "exact.txt", std::string(max_file_bytes, 'x'));
  write_file(workspace() / "over.txt", std::string(max_file_bytes + 1, 'x'));
  const std::string outside = (root.path() / "secret.txt").string();
  // Each sentence repeats the path as the caller gave it, not the resolved one, followed by the
  // reason.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"../secret.txt", "../secret.txt: outside the workspace"},
      {outside, outside + ": outside the workspace"},
      {"link.txt", "link.txt: outside the workspace"},
      {"up/secret.txt", "up/secret.txt: outside the workspace"},
      {"sub", "sub: not a file"},
      {"missing.txt", "missing.txt: not found"},
      {"over.txt", "over.txt: larger than 2 MiB"},
  };
  for (const auto& [path, sentence] : cases) EXPECT_EQ(first_status(path), sentence);
  auto exact = render_file(workspace(), "exact.txt", "", "");
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(std::get<block::Text>(exact[0].kind).text.size(), max_file_bytes);
  // The workspace folder itself counts as inside, and a path may climb and come back.
  write_file(workspace() / "sub/a.txt", "a");
  EXPECT_TRUE(read_workspace_file(workspace(), "sub/../sub/a.txt", 10));
  // The one-byte file exceeds a limit of 0, and the number in the sentence comes from the limit
  // passed in, not from the fixed 2 MiB.
  EXPECT_EQ(read_workspace_file(workspace(), "sub/a.txt", 0).error(), "larger than 0 MiB");
}

TEST_F(PanelFiles, AFileIsShownByItsKind) {
  // Empty and blank lines are skipped before the header and between rows, and the carriage return
  // is not kept in the last cell. That leaves one header and one row.
  write_file(workspace() / "t.CSV", "\n  \nname,\"b,c\",\"d\"\"e\"\r\n\r\nx,y,z\n");
  write_file(workspace() / "r.MD", "# Title");
  write_file(workspace() / "p.JPEG", "\xff\xd8\xff");
  write_file(workspace() / "g.gif", "GIF89a");
  write_file(workspace() / "plain", "no extension");
  write_file(workspace() / ".csv", "dot only");
  write_file(workspace() / "d.json", R"({"b":1,"a":[true]})");
  write_file(workspace() / "bad.json", "{nope");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  write_file(workspace() / "n.log", "a\xff" "b");

  // Takes the last block, since a title would put a heading in front of the content. An empty
  // result gives a default Block, so the std::get of the caller throws and fails the test.
  auto kind_of = [&](std::string_view path, std::string_view kind = "auto") {
    auto blocks = render_file(workspace(), path, kind, "");
    return blocks.empty() ? Block{} : blocks.back();
  };
  const auto table = std::get<block::Table>(kind_of("t.CSV").kind);
  EXPECT_EQ(table.columns, (std::vector<std::string>{"name", "b,c", "d\"e"}));
  ASSERT_EQ(table.rows.size(), 1u);
  EXPECT_EQ(table.rows[0].cells, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(std::get<block::Markdown>(kind_of("r.MD").kind).text, "# Title");
  // The extension is matched without regard to case. The bytes ff d8 ff regroup into the six-bit
  // values 63, 61, 35 and 63, which are the Base64 characters /9j/ with no padding.
  EXPECT_EQ(std::get<block::Image>(kind_of("p.JPEG").kind), (block::Image{"p.JPEG", "/9j/", "p.JPEG", std::nullopt}));
  // These fall back to small monospaced text: .csv is a bare name without an extension, and
  // bad.json has the extension but does not parse, so its raw text is shown.
  for (const char* path : {"g.gif", "plain", ".csv", "bad.json"}) {
    const auto text = std::get<block::Text>(kind_of(path).kind);
    EXPECT_TRUE(text.mono && text.size == "small") << path;
  }
  EXPECT_EQ(std::get<block::Text>(kind_of("bad.json").kind).text, "{nope");
  // Valid JSON is laid out again with two spaces and its keys sorted: the file has b before a.
  EXPECT_EQ(std::get<block::Text>(kind_of("d.json").kind).text, "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
  EXPECT_EQ(std::get<block::Text>(kind_of("n.log").kind), (block::Text{"a\uFFFDb", "", false, ""}));
  // A kind given by name is compared exactly.
  EXPECT_EQ(std::get<block::Markdown>(kind_of("plain", "markdown").kind).text, "no extension");
  // The capital M makes the kind unknown. It gives monospaced text and does not fall back to the
  // .MD extension, which would have given Markdown.
  EXPECT_TRUE(std::get<block::Text>(kind_of("r.MD", "Markdown").kind).mono);

  // The heading is kept even when the file cannot be read, so the error stands under its title.
  auto titled = render_file(workspace(), "missing", "", "Report");
  ASSERT_EQ(titled.size(), 2u);
  EXPECT_EQ(std::get<block::Heading>(titled[0].kind).text, "Report");
  EXPECT_EQ(std::get<block::Status>(titled[1].kind).text, "missing: not found");
}

TEST_F(PanelFiles, ExpandingAndEmbeddingWalkTheDocument) {
  write_file(workspace() / "a.txt", "A");
  write_file(workspace() / "i.png", "PNG");
  auto view = View::parse(R"({"blocks":[
      {"type":"file","path":"a.txt","title":"T"},
      {"type":"card","blocks":[{"type":"file","path":"a.txt"},{"type":"image","path":"i.png"}]},
      {"type":"columns","columns":[[{"type":"image","path":"i.png","data":"QQ=="},{"type":"image","path":"gone.png","alt":" cat "},
                                    {"type":"image","path":"gone.png"}]]}]})");
  ASSERT_TRUE(view) << view.error();
  expand_files(*view, workspace());
  embed_images(*view, workspace());
  // Three blocks become four, because the titled file turns into a heading and a text. The card
  // and the columns therefore move to indexes 2 and 3.
  ASSERT_EQ(view->blocks.size(), 4u);
  EXPECT_EQ(std::get<block::Heading>(view->blocks[0].kind).text, "T");
  EXPECT_EQ(std::get<block::Text>(view->blocks[1].kind).text, "A");
  const auto& card = std::get<block::Card>(view->blocks[2].kind);
  EXPECT_EQ(std::get<block::Text>(card.blocks[0].kind).text, "A");
  EXPECT_EQ(std::get<block::Image>(card.blocks[1].kind).data, "UE5H");
  const auto& column = std::get<block::Columns>(view->blocks[3].kind).columns[0];
  // An image that already carries data keeps it, although i.png exists and could have been read.
  EXPECT_EQ(std::get<block::Image>(column[0].kind).data, "QQ==");
  // The given alt text is trimmed before the reason is appended, and an empty one leaves no
  // leading space, as the next check shows.
  EXPECT_EQ(std::get<block::Image>(column[1].kind).alt, "cat (image unavailable: not found)");
  EXPECT_EQ(std::get<block::Image>(column[2].kind).alt, "(image unavailable: not found)");
  EXPECT_EQ(image_bytes("UE5H"), "PNG");
}

TEST(PanelBase64, EncodesAndDecodesLeniently) {
  const std::string bytes = "\x00\x01\xfe\xffhello, world";
  const std::string text = base::base64_encode(bytes);
  // One, two and three input bytes cover the three endings: two padding signs, one, and none.
  EXPECT_EQ(base::base64_encode(""), "");
  EXPECT_EQ(base::base64_encode("f"), "Zg==");
  EXPECT_EQ(base::base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base::base64_encode("foo"), "Zm9v");
  std::string broken;
  for (std::size_t i = 0; i < text.size(); i += 5) broken += text.substr(i, 5) + "\r\n";
  EXPECT_EQ(base::base64_decode(broken), bytes);
  // Decoding goes on after a padded group, so Zg== and Zm8= join to "f" and "fo". Listed
  // whitespace is skipped, but a vertical tab, a lone leftover character, the URL-style dash and
  // padding in the wrong place refuse the whole input.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"", std::string()},
      {" \t\n\f\r", std::string()},
      {"Zg==Zm8=", std::string("ffo")},
      {"Zm9vY", std::nullopt},
      {"Zm9-", std::nullopt},
      {"Z===", std::nullopt},
      {"Z=g=", std::nullopt},
      {"Zg=A", std::nullopt},
      {"Zm9v\v", std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(base::base64_decode(input), expected) << input;
}

TEST(PanelCsv, SplitsCellsWithQuotes) {
  // An empty line is one empty cell, not none. A quote may open in mid-cell, so the comma in
  // x"y,z"w is plain text and one cell results. An unclosed quote runs to the end of the line, and
  // spaces are kept.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"", {""}},
      {"a,\"b,c\",\"d\"\"e\"", {"a", "b,c", "d\"e"}},
      {"a,,", {"a", "", ""}},
      {"x\"y,z\"w", {"xy,zw"}},
      {"\"open, never closed", {"open, never closed"}},
      {" a , b ", {" a ", " b "}},
  };
  for (const auto& [line, cells] : cases) EXPECT_EQ(split_csv(line), cells) << line;
}

}  // namespace

}  // namespace plugin_panel_files_test
