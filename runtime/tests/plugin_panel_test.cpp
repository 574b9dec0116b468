// The panel document: strict reading, the written form for viewers, the bounds of a plugin's reply.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "plugin_panel/view.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plugin_panel_test {

namespace {

namespace json = boost::json;
using namespace plugin_panel;

// Keys come out in sorted order, which lets the tests compare whole strings.
std::string written(const View& view) { return base::json::access::compact_text(view.to_value()); }

// A failed read is reported with its text and gives an empty View, so the helper itself can return
// a value without an ASSERT, which needs a void function.
View read_ok(std::string_view text) {
  auto view = read_view(text);
  EXPECT_TRUE(view) << text << ": " << view.error();
  return view ? std::move(*view) : View{};
}

TEST(PanelDocument, ReadsDefaultsAndSkipsUndefinedMembers) {
  struct Case {
    std::string text;
    std::string written;  // the first block written, or the view when there is none
  };
  // Blocks and views may also be arrays that give the members by position: ["T",[...],5] sets
  // title, blocks and refresh_every, and the rest take defaults. Numbers of single precision are
  // written widened, so 0.1 appears as 0.10000000149011612.
  const std::vector<Case> cases{
      {"{}", R"({"blocks":[],"html":"","refresh_every":0,"title":"","url":""})"},
      {R"({"title":"Mail","refresh_every":30})", R"({"blocks":[],"html":"","refresh_every":30,"title":"Mail","url":""})"},
      {R"({"blocks":[{"type":"text","text":"hi"}]})", R"({"accent":"","mono":false,"size":"","text":"hi","type":"text"})"},
      {R"({"blocks":[{"type":"heading","text":"A","rows":[]}]})", R"({"accent":"","text":"A","type":"heading"})"},
      {R"({"blocks":[{"type":"divider","text":"x"}]})", R"({"type":"divider"})"},
      {R"({"blocks":[{"type":"terminal","id":"t","command":"bash"}]})",
       R"({"args":[],"command":"bash","height":null,"id":"t","terminal_id":null,"type":"terminal"})"},
      {R"({"blocks":[{"type":"meter","label":"CPU","fraction":0.25}]})",
       R"({"detail":"","fraction":0.25,"label":"CPU","type":"meter"})"},
      {R"({"blocks":[{"type":"button","label":"Go"}]})",
       R"({"accent":"","action":"","agent":"","label":"Go","prompt":"","type":"button"})"},
      {R"({"blocks":[{"type":"table","rows":[{"cells":["a","b"]},{"cells":[],"action":null}]}]})",
       R"({"columns":[],"rows":[{"action":null,"cells":["a","b"],"tone":""},{"action":null,"cells":[],"tone":""}],"type":"table","widths":[]})"},
      {R"({"blocks":[{"type":"form","id":"f","fields":[{"name":"q"}]}]})",
       R"({"fields":[{"kind":"","label":"","name":"q","value":""}],"id":"f","submit":"","type":"form"})"},
      {R"({"blocks":[{"type":"canvas","width":300,"height":0.1,"shapes":[{"type":"circle","x":10,"y":10,"r":4},{"type":"line"},{"type":"text","x":1e39,"y":0,"text":"t","extra":1}]}]})",
       R"({"height":0.10000000149011612,"shapes":[{"fill":"","r":4.0,"stroke":"","type":"circle","x":10.0,"y":10.0},)"
       R"({"points":[],"stroke":"","type":"line","width":0.0},{"align":"","color":"","size":0.0,"text":"t","type":"text","x":null,"y":0.0}],)"
       R"("type":"canvas","width":300.0})"},
      {R"({"blocks":[{"type":"columns","columns":[[{"type":"text","text":"a"}],[]]}]})",
       R"({"columns":[[{"accent":"","mono":false,"size":"","text":"a","type":"text"}],[]],"type":"columns","widths":[]})"},
      {R"({"blocks":[["heading","H"],["badges",[["ok","green"]]]]})", R"({"accent":"","text":"H","type":"heading"})"},
      {R"(["T",[["status","s","red"]],5])", R"({"text":"s","tone":"red","type":"status"})"},
      {R"({"blocks":[{"type":"text","text":"a","u":1,"u":2}]})", ""},
  };
  for (const auto& c : cases) {
    auto view = read_view(c.text);
    // An empty expectation marks a document that must be refused.
    if (c.written.empty()) {
      // Any repeated key refuses the document, defined or not.
      EXPECT_FALSE(view) << c.text;
      continue;
    }
    ASSERT_TRUE(view) << c.text << ": " << view.error();
    const json::value value = view->to_value();
    // A view without blocks is compared whole, otherwise just its first block, which keeps the
    // expected strings short.
    const json::value& shown = view->blocks.empty() ? value : value.at("blocks").at(0);
    EXPECT_EQ(base::json::access::compact_text(shown), c.written) << c.text;
  }
}

TEST(PanelDocument, RefusesWholeDocumentsWithTheReadersSentence) {
  struct Case {
    std::string text;
    // Matching a piece and not the whole sentence leaves the wording around it free to change.
    std::string names;  // a piece of the sentence
  };
  // Null is refused where a member has a default but is not optional, and 30.0 is refused for a
  // whole number. 4294967296 is one above the largest 32-bit value. Columns count from 1: in
  // {"title":5} the 5 is the tenth character. In the array form the type is not counted, so
  // ["heading"] has length 0 and ["divider","x"] length 1.
  const std::vector<Case> cases{
      {R"("text")", "expected struct View"},
      {R"({"refresh_every":null})", "null"},
      {R"({"refresh_every":30.0})", "floating point `30.0`, expected u32"},
      {R"({"refresh_every":-1})", "-1"},
      {R"({"refresh_every":4294967296})", "4294967296"},
      {R"({"title":5})", "integer `5`, expected a string at line 1 column 10"},
      {R"({"blocks":null})", "null, expected a sequence"},
      {R"({"blocks":[{"text":"hi"}]})", "missing field `type`"},
      {R"({"blocks":[{"type":"Text","text":"hi"}]})", "`heading`"},
      {R"({"blocks":[{"type":"txet","text":"hi"}]})", "expected one of `heading`, `text`, `markdown`"},
      {R"({"blocks":[5]})", "expected struct Block"},
      {R"({"blocks":[{"type":"heading"}]})", "missing field `text`"},
      {R"({"blocks":[{"type":"terminal","id":"t"}]})", "missing field `command`"},
      {R"({"blocks":[{"type":"canvas","width":200}]})", "missing field `height`"},
      {R"({"blocks":[{"type":"meter","label":"CPU","fraction":"0.25"}]})", "string \"0.25\", expected f32"},
      {R"({"blocks":[{"type":"text","text":"a","mono":"yes"}]})", "expected a boolean"},
      {R"({"blocks":[{"type":"columns","columns":[[{"type":"nope"}]]}]})", "nope"},
      {R"({"title":"a","title":"b"})", "duplicate field `title`"},
      {R"({"blocks":[{"type":"text","type":"text","text":"a"}]})", "duplicate field `type`"},
      {R"({"blocks":[{"type":"form","id":"f","fields":[{"label":"Name"}]}]})", "missing field `name`"},
      {R"({"blocks":[{"type":"form","id":"f","fields":[{"name":"q","value":5}]}]})", "integer `5`, expected a string"},
      {R"({"blocks":[{"type":"badges","items":[{"text":"a","tone":null}]}]})", "null, expected a string"},
      {R"({"blocks":[{"type":"badges","items":[{"tone":"ok"}]}]})", "missing field `text`"},
      {R"({"blocks":[{"type":"chart","series":[{"points":[[1,2,3]]}]}]})", "invalid length"},
      {R"({"blocks":[{"type":"chart","series":[{"points":[[1]]}]}]})", "invalid length"},
      {R"({"blocks":[{"type":"canvas","width":1,"height":1,"shapes":[{"type":"circle","x":10,"y":10}]}]})", "missing field `r`"},
      {R"({"blocks":[{"type":"canvas","width":1,"height":1,"shapes":[{"type":"Rect"}]}]})", "`rect`, `line`, `circle`, `text`"},
      {R"({"blocks":[["heading"]]})", "invalid length 0"},
      {R"({"blocks":[["divider","x"]]})", "invalid length 1"},
  };
  for (const auto& c : cases) {
    auto view = read_view(c.text);
    // A wrongly accepted document has no error to search, so the test must stop here.
    ASSERT_FALSE(view) << c.text;
    EXPECT_NE(view.error().find(c.names), std::string::npos) << c.text << ": " << view.error();
  }
}

// The object around the arrays is a level too, so nested(126) is 127 levels deep. The key x is
// undefined, which shows that skipped members count towards the depth as well.
std::string nested(std::size_t arrays) {
  return R"({"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST(PanelDocument, NestingOf127LevelsIsReadAnd128Refused) {
  EXPECT_TRUE(read_view(nested(126)));
  EXPECT_FALSE(read_view(nested(127)));
  // The raised limit lets the parser build a tree of 128 levels, so that the refusal below comes
  // from from_value and its own check.
  auto deep = base::json::parse(nested(127), {.max_depth = 200});
  ASSERT_TRUE(deep);
  EXPECT_FALSE(View::from_value(*deep));
  auto fits = base::json::parse(nested(126));
  EXPECT_TRUE(View::from_value(*fits));

  std::string cards = R"({"type":"text","text":"x"})";
  // Each card adds two levels, its object and its blocks array. With the text inside and the
  // view's object and array outside, 70 cards make 140 + 1 + 2 = 143 levels, above 127.
  for (int i = 0; i < 70; ++i) cards = R"({"type":"card","blocks":[)" + cards + "]}";
  EXPECT_FALSE(read_view(R"({"blocks":[)" + cards + "]}"));
}

TEST(PanelDocument, SinglesBeyondTheirRangeReadAsInfiniteAndWriteAsNull) {
  // 1e39 exceeds the largest single, about 3.4e38, but fits a double. Reading therefore succeeds
  // and the narrowing gives infinity with the sign kept.
  View view = read_ok(R"({"blocks":[{"type":"canvas","width":1e39,"height":-1e39,"shapes":[{"type":"rect","x":0.1,"y":1e39,"w":1,"h":1}]}]})");
  const auto& canvas = std::get<block::Canvas>(view.blocks[0].kind);
  EXPECT_TRUE(std::isinf(canvas.width.value) && canvas.width.value > 0);
  EXPECT_TRUE(std::isinf(canvas.height.value) && canvas.height.value < 0);
  const auto& rect = std::get<shape::Rect>(canvas.shapes[0].kind);
  const std::string text = written(view);
  EXPECT_NE(text.find(R"("x":0.10000000149011612)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("y":null)"), std::string::npos) << text;
  // Reading the long widened number gives the same single as reading 0.1, so writing a view and
  // reading it back does not shift its coordinates.
  View back = read_ok(R"({"blocks":[{"type":"canvas","width":1,"height":1,"shapes":[{"type":"rect","x":0.10000000149011612,"y":0,"w":1,"h":1}]}]})");
  EXPECT_EQ(std::get<shape::Rect>(std::get<block::Canvas>(back.blocks[0].kind).shapes[0].kind).x, rect.x);
}

// A random document whose numbers are all finite.
struct Generator {
  std::mt19937 random;
  // Gives 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
  // The samples cover what escaping must preserve: an empty string, characters of several bytes, a
  // line break, quotes and a control character.
  std::string text() {
    static const std::vector<std::string> texts{"", "a", "Grüße ✓", "line\nbreak", "\"q\"", "\x01"};
    return texts[pick(static_cast<int>(texts.size()))];
  }
  // The range stays finite on purpose of the round trip: an infinite value would be written as
  // null and lose its value.
  float single() { return std::uniform_real_distribution<float>(-1e6f, 1e6f)(random); }
  double real() { return std::uniform_real_distribution<double>(-1e9, 1e9)(random); }
  std::optional<std::uint32_t> maybe32() { return pick(2) ? std::optional<std::uint32_t>(random()) : std::nullopt; }

  Shape shape() {
    switch (pick(4)) {
      case 0: return Shape{shape::Rect{single(), single(), single(), single(), text(), text(), single()}};
      case 1: return Shape{shape::Line{{{single(), single()}, {single(), single()}}, text(), single()}};
      case 2: return Shape{shape::Circle{single(), single(), single(), text(), text()}};
      default: return Shape{shape::Text{single(), single(), text(), single(), text(), text()}};
    }
  }
  // Draws 0 to 3 blocks, so empty lists occur at each depth.
  Blocks blocks(int depth) {
    Blocks out;
    for (int n = pick(4); n > 0; --n) out.push_back(block(depth));
    return out;
  }
  Block block(int depth) {
    // Beyond depth 2 the draw stops at case 11, which leaves out the card and the columns, the two
    // cases that call blocks again. This ends the recursion, so a new case that holds blocks must
    // be numbered 12 or higher and the counts here adjusted.
    switch (pick(depth > 2 ? 12 : 17)) {
      case 0: return Block{block::Heading{text(), text()}};
      case 1: return Block{block::Text{text(), text(), pick(2) == 1, text()}};
      case 2: return Block{block::Markdown{text()}};
      case 3: return Block{block::Status{text(), text()}};
      case 4: return Block{block::Table{{text()}, {Row{{text(), text()}, pick(2) ? std::optional(text()) : std::nullopt, text()}}, {single()}}};
      case 5: return Block{block::Button{text(), text(), text(), text(), text()}};
      // Height and terminal_id are drawn independently, so present and absent values occur in all
      // combinations.
      case 6: return Block{block::Terminal{text(), text(), {text()}, maybe32(), pick(2) ? std::optional<std::uint64_t>(random()) : std::nullopt}};
      case 7: return Block{block::File{text(), text(), text()}};
      case 8: return Block{block::Chart{text(), {Series{text(), {real(), real()}, {{real(), real()}}, text()}}, text(), text(), maybe32(), {text()}}};
      case 9: return Block{block::Canvas{single(), single(), {shape(), shape()}}};
      case 10: return Block{block::Form{text(), {Field{text(), text(), text(), text()}}, text()}};
      case 11: return Block{block::Divider{}};
      case 12: return Block{block::Card{text(), text(), blocks(depth + 1)}};
      case 13: return Block{block::Columns{{blocks(depth + 1), blocks(depth + 1)}, {single()}}};
      case 14: return Block{block::Image{text(), text(), text(), maybe32()}};
      case 15: return Block{block::Meter{text(), single(), text()}};
      default: return Block{block::Badges{{Badge{text(), text()}}}};
    }
  }
};

TEST(PanelDocument, WrittenDocumentsReadBackEqual) {
  // The fixed seed repeats the same documents on each run with a given standard library, so a
  // failure can be reproduced.
  Generator generate{std::mt19937(20261215)};
  for (int i = 0; i < 300; ++i) {
    // Braces evaluate their arguments from left to right, which keeps the order of the random
    // draws fixed. Parentheses would not guarantee that.
    View view{generate.text(), generate.blocks(0), static_cast<std::uint32_t>(generate.random()), generate.text(), generate.text()};
    const std::string text = written(view);
    auto back = read_view(text);
    ASSERT_TRUE(back) << back.error() << "\n" << text;
    EXPECT_EQ(*back, view) << text;
    // The second way in skips the text and reads the value tree directly. Both ways must give the
    // same view.
    auto from_value = View::from_value(view.to_value());
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, view);
  }
}

TEST(PanelParse, OuterLimitsAndPlainText) {
  struct Case {
    std::string reply;
    std::string error;       // empty: accepted
    std::string first_text;  // the text of the first block, when accepted
  };
  const std::vector<Case> cases{
      {" \n\t ", "", ""},
      {"  hello there \n", "", "hello there"},
      {R"("quoted")", "", R"("quoted")"},
      {"[1,2,3]", "", "[1,2,3]"},
      {"42", "", "42"},
      {"\n\xff" "A", "", "\uFFFD" "A"},
      {R"({"title":5})", "The plugin's view is not valid: invalid type: integer `5`, expected a string", ""},
      {"{not json", "The plugin's view is not valid: ", ""},
      {R"({"url":" https://example.org/x "})", "", ""},
      {R"({"url":"   "})", "", ""},
      {R"({"url":"HTTPS://example.org"})", "The plugin's page url must start with http:// or https://", ""},
      {R"({"url":"ftp://example.org"})", "The plugin's page url must start with http:// or https://", ""},
      {R"({"url":"http:/"})", "The plugin's page url must start with http:// or https://", ""},
  };
  for (const auto& c : cases) {
    auto view = View::parse(c.reply);
    if (!c.error.empty()) {
      ASSERT_FALSE(view) << c.reply;
      // Compared as a prefix, because the reader's own details may follow.
      EXPECT_TRUE(view.error().starts_with(c.error)) << c.reply << ": " << view.error();
      continue;
    }
    ASSERT_TRUE(view) << c.reply << ": " << view.error();
    // An accepted case without an expected text has no block to look at.
    if (c.first_text.empty()) continue;
    ASSERT_EQ(view->blocks.size(), 1u);
    EXPECT_EQ(std::get<block::Text>(view->blocks[0].kind), (block::Text{c.first_text, "", false, ""}));
  }
  EXPECT_EQ(View::parse(R"({"url":" https://example.org/x "})")->url, "https://example.org/x");
  EXPECT_EQ(*View::parse("   "), View{});

  // The padding spaces count: the size is taken from the reply as it arrived, not after trimming.
  // Two bytes go to the braces, which makes this reply exactly as long as allowed.
  std::string exact = "{}" + std::string(max_reply_bytes - 2, ' ');
  EXPECT_TRUE(View::parse(exact));
  exact.push_back(' ');
  EXPECT_EQ(View::parse(exact).error(), "The plugin's view is larger than 4 MiB");

  std::string html = R"({"html":")" + std::string(max_html_bytes, 'h') + R"("})";
  EXPECT_TRUE(View::parse(html));
  // The opening {"html":" takes nine characters, so index 10 lies within the page text and the
  // JSON stays valid. The reply is still far below 4 MiB, so the page's own limit is the one that
  // refuses it.
  html.insert(10, "h");
  EXPECT_EQ(View::parse(html).error(), "The plugin's page is larger than 2 MiB");
}

TEST(PanelParse, LongTextsAreCutAtCharacterBoundaries) {
  auto plain = View::parse(std::string(100000, 'a'));
  const auto& text = std::get<block::Text>(plain->blocks[0].kind).text;
  // The ellipsis is added after the cut, so a shortened text is a few bytes longer than the 32,768
  // kept.
  EXPECT_EQ(text, std::string(32768, 'a') + "…");

  // Byte 32,768 falls inside a two-byte character: the cut moves before it.
  std::string title = std::string(32767, 'a') + "é" + "b";
  auto view = View::parse(R"({"title":")" + title + R"("})");
  // The two bytes of é have the indexes 32767 and 32768. Keeping 32,768 bytes would leave half of
  // it, so 32,767 are kept.
  EXPECT_EQ(view->title, std::string(32767, 'a') + "…");
  // A text of exactly the limit stays as it is and gets no ellipsis.
  std::string exact(32768, 'a');
  std::string kept = exact;
  shorten(kept);
  EXPECT_EQ(kept, exact);
}

TEST(PanelParse, BoundsRepairBlocks) {
  // Builds n dividers joined by commas, with none before the first, since a stray comma would make
  // the JSON invalid.
  auto many = [](std::size_t n) {
    std::string list;
    for (std::size_t i = 0; i < n; ++i) list += std::string(i ? "," : "") + R"({"type":"divider"})";
    return list;
  };
  auto top = View::parse(R"({"blocks":[)" + many(250) + "]}");
  EXPECT_EQ(top->blocks.size(), 200u);
  // The limit of 200 applies to each list separately, so a card's blocks are cut like those at the
  // top.
  auto card = View::parse(R"({"blocks":[{"type":"card","blocks":[)" + many(300) + "]}]}");
  EXPECT_EQ(std::get<block::Card>(card->blocks[0].kind).blocks.size(), 200u);

  auto nested = View::parse(
      R"({"blocks":[{"type":"card","blocks":[{"type":"card","blocks":[{"type":"card","title":"inner","blocks":[{"type":"file","path":"x"}]}]}]}]})");
  // The third card keeps its place and title but loses its contents. Depth is cut by emptying the
  // innermost container, not by refusing the view.
  const auto& level1 = std::get<block::Card>(std::get<block::Card>(nested->blocks[0].kind).blocks[0].kind);
  const auto& level2 = std::get<block::Card>(level1.blocks[0].kind);
  EXPECT_EQ(level2.title, "inner");
  EXPECT_TRUE(level2.blocks.empty());

  // Twenty cells serve both as the column names and as each row's cells, so one string exercises
  // both cuts to 16, while 600 rows are cut to 500.
  std::string row = "[";
  for (int i = 0; i < 20; ++i) row += std::string(i ? "," : "") + "\"c\"";
  row += "]";
  std::string rows;
  for (int i = 0; i < 600; ++i) rows += std::string(i ? "," : "") + R"({"cells":)" + row + "}";
  auto table = View::parse(R"({"blocks":[{"type":"table","columns":)" + row + R"(,"rows":[)" + rows + "]}]}");
  const auto& t = std::get<block::Table>(table->blocks[0].kind);
  EXPECT_EQ(t.columns.size(), 16u);
  EXPECT_EQ(t.rows.size(), 500u);
  EXPECT_EQ(t.rows[0].cells.size(), 16u);

  struct Case {
    std::string block;
    // Receives the block after parsing, when the limits have been applied.
    std::function<void(const Block&)> check;
  };
  auto canvas = [](const Block& b) { return std::get<block::Canvas>(b.kind); };
  auto meter = [](const Block& b) { return std::get<block::Meter>(b.kind).fraction.value; };
  auto height = [](const Block& b) { return std::get<block::Terminal>(b.kind).height; };
  // Values out of range are repaired and the view is still accepted. An infinite value is not
  // simply clamped: a fraction of 1e39 becomes 0 while 1.7 becomes 1, and a width of 1e39 becomes
  // 1 while 10000 becomes 8192. The finite check must therefore come before the clamp.
  const std::vector<Case> cases{
      {R"({"type":"canvas","width":1e39,"height":0.5})", [&](const Block& b) {
         EXPECT_EQ(canvas(b).width.value, 1.0f);
         EXPECT_EQ(canvas(b).height.value, 1.0f);
       }},
      {R"({"type":"canvas","width":10000,"height":8192})", [&](const Block& b) { EXPECT_EQ(canvas(b).width.value, 8192.0f); }},
      {R"({"type":"meter","label":"m","fraction":1e39})", [&](const Block& b) { EXPECT_EQ(meter(b), 0.0f); }},
      {R"({"type":"meter","label":"m","fraction":1.7})", [&](const Block& b) { EXPECT_EQ(meter(b), 1.0f); }},
      {R"({"type":"meter","label":"m","fraction":-0.2})", [&](const Block& b) { EXPECT_EQ(meter(b), 0.0f); }},
      {R"({"type":"terminal","id":"t","command":"c","height":20})", [&](const Block& b) { EXPECT_EQ(height(b), 80u); }},
      {R"({"type":"terminal","id":"t","command":"c","height":9000})", [&](const Block& b) { EXPECT_EQ(height(b), 4000u); }},
      {R"({"type":"terminal","id":"t","command":"c"})", [&](const Block& b) { EXPECT_EQ(height(b), std::nullopt); }},
      {R"({"type":"image","alt":"a cat","data":")" + std::string(3000000, 'A') + "\"}", [](const Block& b) {
         // The 3,000,000 characters stand for 2,250,000 bytes, above the 2,097,152 allowed, while
         // the reply stays under 4 MiB. The data is dropped and the reason replaces the given alt
         // text.
         const auto& image = std::get<block::Image>(b.kind);
         EXPECT_TRUE(image.data.empty());
         EXPECT_EQ(image.alt, "image larger than 2 MiB");
       }},
  };
  for (const auto& c : cases) {
    auto view = View::parse(R"({"blocks":[)" + c.block + "]}");
    // Just the start of the block is printed, as the image case would fill the log with megabytes.
    ASSERT_TRUE(view) << c.block.substr(0, 80) << ": " << view.error();
    c.check(view->blocks[0]);
  }
}

TEST(PanelParse, ChartValuesThatAreNotFiniteAreRemoved) {
  // JSON text has no NaN, so the chart is built in code and handed to bound_blocks directly.
  Blocks blocks{Block{block::Chart{"", {Series{"s", {1.0, NAN, 3.0}, {}, ""}}, "", "", std::nullopt, {}}}};
  bound_blocks(blocks, 0);
  const Series& series = std::get<block::Chart>(blocks[0].kind).series[0];
  // The removal comes before the numbering: 3.0 was at index 2 and moves to x = 1, leaving no gap.
  EXPECT_EQ(series.xy(), (std::vector<std::pair<double, double>>{{0, 1}, {1, 3}}));
  // Given points win over plain values; the two are not merged.
  Series points{"", {1, 2}, {{0, 5}}, ""};
  EXPECT_EQ(points.xy(), (std::vector<std::pair<double, double>>{{0, 5}}));
  EXPECT_TRUE(Series{}.xy().empty());
}

TEST(PanelParse, RequestsAndTerminals) {
  // Empty parts are left out of the arguments: no form key without fields, and an empty object
  // when there is no action either.
  EXPECT_EQ(base::json::access::compact_text(Request::with_action("open").as_arguments()), R"({"action":"open"})");
  EXPECT_EQ(base::json::access::compact_text(Request{}.as_arguments()), "{}");
  Request submitted{"send", {{"to", "me"}}};
  EXPECT_EQ(base::json::access::compact_text(submitted.as_arguments()), R"({"action":"send","form":{"to":"me"}})");

  auto view = View::parse(R"({"blocks":[{"type":"terminal","id":"a","command":"x"},)"
                          R"({"type":"card","blocks":[{"type":"terminal","id":"b","command":"x"}]},)"
                          R"({"type":"columns","columns":[[{"type":"terminal","id":"c","command":"x"}],[{"type":"terminal","id":"d","command":"x"}]]}]})");
  std::string ids;
  // The pointers lead into the view itself, so the ids set here are still there at the next call.
  // They come in document order, through cards and then columns from left to right, which gives
  // abcd.
  for (auto* terminal : view->terminals_mut()) {
    ids += terminal->id;
    terminal->terminal_id = 9;
  }
  EXPECT_EQ(ids, "abcd");
  EXPECT_EQ(view->terminals_mut()[3]->terminal_id, 9u);
}

}  // namespace

}  // namespace plugin_panel_test
