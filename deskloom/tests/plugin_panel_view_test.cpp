// The panel renderer in headless frames: every block kind draws from parsed documents, and the
// interactive blocks (buttons, table rows with actions, forms) give back the request to send.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/hash.hpp"
#include "base/image.hpp"
#include "gui/headless.hpp"
#include "plugin_panel_view/panel_images.hpp"
#include "plugin_panel_view/plugin_panel_view.hpp"
#include "frame_picture.hpp"
#include "screen_text.hpp"
#include "theme/kit.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plugin_panel_view_test {

namespace {

using plugin_panel::View;
using plugin_panel_view::PanelDisplay;

struct ThemedHost : gui::HeadlessHost {
  ThemedHost() : gui::HeadlessHost(900, 700) { theme::apply(context().imgui()); }
};

bool painted(gui::HeadlessHost& host, theme::Color colour) {
  const ImU32 wanted = theme::to_im(colour);
  ImDrawData* data = host.draw_data();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      if (v.col == wanted) return true;
    }
  }
  return false;
}

// The frame as a picture, to be looked at, where LOOMHALL_SWEEP_SHOTS names a folder.
void shot(gui::HeadlessHost& host, const std::string& name) {
  if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS")) frame_picture::write(host, std::string(shots) + "/" + name + ".png");
}

std::size_t vertices(gui::HeadlessHost& host) {
  std::size_t count = 0;
  ImDrawData* data = host.draw_data();
  for (int l = 0; l < data->CmdListsCount; ++l) count += static_cast<std::size_t>(data->CmdLists[l]->VtxBuffer.Size);
  return count;
}

// The box around every vertex drawn exactly in `colour`, and their distinct heights in order.
struct Paint {
  ImRect box{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
  std::vector<float> rows;
  bool any() const { return !rows.empty(); }
  // The width of a stroke along the top of what was painted: the heights within one and a half
  // points of the first.
  float top_stroke() const {
    float last = 0;
    for (const float y : rows) last = y < rows.front() + 1.5f ? y : last;
    return rows.empty() ? 0 : last - rows.front();
  }
};

Paint paint_of(gui::HeadlessHost& host, theme::Color colour) {
  const ImU32 wanted = theme::to_im(colour);
  Paint paint;
  ImDrawData* data = host.draw_data();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      if (v.col != wanted) continue;
      paint.box.Add(v.pos);
      paint.rows.push_back(v.pos.y);
    }
  }
  std::sort(paint.rows.begin(), paint.rows.end());
  paint.rows.erase(std::unique(paint.rows.begin(), paint.rows.end(), [](float a, float b) { return b - a < 0.01f; }),
                   paint.rows.end());
  return paint;
}

// The colours of the vertices inside `box`.
std::set<ImU32> colours_in(gui::HeadlessHost& host, const ImRect& box) {
  std::set<ImU32> out;
  ImDrawData* data = host.draw_data();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      if (box.Contains(v.pos)) out.insert(v.col);
    }
  }
  return out;
}

View parse(std::string_view text) {
  auto view = View::parse(text);
  EXPECT_TRUE(view) << text << ": " << (view ? "" : view.error());
  return view ? *view : View{};
}

struct Drawn {
  ThemedHost host;
  View view;
  plugin_panels::FormValues values;
  std::string error;
  bool busy = false;
  std::optional<plugin_panel::Request> last;

  explicit Drawn(std::string_view document) : view(parse(document)) {
    values = plugin_panels::seed_values(view.blocks, {}, false);
  }
  // The width of the tab the panel is drawn in; 0 is the whole window.
  float tab = 0;

  void draw() {
    const PanelDisplay display{"fixture", error, &view, busy};
    if (tab > 0) ImGui::BeginChild("##tab", ImVec2(tab, 0), false, ImGuiWindowFlags_NoScrollbar);
    if (auto request = plugin_panel_view::render(display, values)) last = std::move(request);
    if (tab > 0) ImGui::EndChild();
  }
  void frame() {
    host.frame([&] { draw(); });
  }
  // The first height below `from` at which the pointer rests on an interactive item.
  std::optional<float> next_item(float from, float x = 40) {
    for (float y = from; y < 690; y += 3) {
      host.move_mouse(x, y);
      frame();
      if (GImGui->HoveredId != 0) return y;
    }
    return std::nullopt;
  }
  void click(float x, float y) {
    host.click(x, y, [&] { draw(); });
  }
};

TEST(PanelRenderer, EveryBlockKindDraws) {
  struct Case {
    std::string_view name;
    std::string_view document;
    theme::Color shows;
  };
  const Case cases[] = {
      {"heading", R"({"blocks":[{"type":"heading","text":"Hello","accent":"warn"}]})", theme::rgb(0xFFFF00)},
      {"text", R"({"blocks":[{"type":"text","text":"plain","accent":"green","mono":true}]})", theme::rgb(0x90EE90)},
      {"markdown", R"({"blocks":[{"type":"markdown","text":"# Title\n- item\n`code`"}]})", theme::rgb(0x28282C)},
      {"markdown link", R"J({"blocks":[{"type":"markdown","text":"see [the docs](https://example.com)"}]})J", theme::CYAN},
      {"status", R"({"blocks":[{"type":"status","text":"up","tone":"green"}]})", theme::rgb(0x90EE90)},
      {"table", R"({"blocks":[{"type":"table","columns":["a","b"],"rows":[{"cells":["1","2"],"tone":"red"}]}]})", theme::rgb(0xFF8080)},
      {"button", R"({"blocks":[{"type":"button","label":"Go","action":"go"}]})", theme::TEXT},
      {"terminal", R"({"blocks":[{"type":"terminal","id":"t","command":"top"}]})", theme::SLATE},
      {"line chart", R"({"blocks":[{"type":"chart","kind":"line","series":[{"name":"s","values":[1,2,3]}]}]})", theme::CYAN},
      {"bar chart", R"({"blocks":[{"type":"chart","kind":"bar","series":[{"name":"s","values":[1,2],"accent":"pink"}]}]})", theme::PINK},
      {"scatter chart", R"({"blocks":[{"type":"chart","kind":"scatter","series":[{"name":"s","points":[[1,2],[3,4]]}]}]})", theme::CYAN},
      {"empty chart", R"({"blocks":[{"type":"chart","kind":"line","series":[]}]})", theme::BASE},
      {"canvas", R"({"blocks":[{"type":"canvas","width":100,"height":50,"shapes":[{"type":"rect","x":1,"y":1,"w":9,"h":9,"fill":"violet"}]}]})", theme::VIOLET},
      {"form", R"({"blocks":[{"type":"form","id":"f","fields":[{"name":"q","value":"v"}]}]})", theme::WELL},
      {"divider", R"({"blocks":[{"type":"divider"}]})", theme::TEXT},
      {"card", R"({"blocks":[{"type":"card","title":"C","accent":"pink","blocks":[{"type":"text","text":"in"}]}]})", theme::PINK},
      {"columns", R"({"blocks":[{"type":"columns","columns":[[{"type":"text","text":"a","accent":"ok"}],[]]}]})", theme::rgb(0x90EE90)},
      {"form and table in columns",
       R"({"blocks":[{"type":"columns","columns":[[{"type":"form","id":"f","fields":[{"name":"q"}]}],)"
       R"([{"type":"table","rows":[{"cells":["x"]},{"cells":["y"],"tone":"pink","action":"y"}]}]]}]})",
       theme::PINK},
      {"image", R"({"blocks":[{"type":"image","alt":"picture"}]})", plugin_panel_view::secondary_colour},
      {"meter", R"({"blocks":[{"type":"meter","label":"CPU","fraction":2.5}]})", theme::TEXT},
      {"badges", R"({"blocks":[{"type":"badges","items":[{"text":"ok","tone":"#123456"}]}]})", theme::rgb(0x123456)},
      {"nothing", "{}", theme::TEXT},
  };
  for (const Case& c : cases) {
    Drawn drawn(c.document);
    drawn.frame();
    shot(drawn.host, "kind-" + std::string(c.name));
    EXPECT_TRUE(painted(drawn.host, c.shows)) << c.name;
    EXPECT_FALSE(drawn.last.has_value()) << c.name;
  }
  // All of them in one panel, to be looked at.
  std::string blocks;
  for (const Case& c : cases) {
    const std::string_view document = c.document;
    const std::size_t open = document.find('['), close = document.rfind(']');
    if (open == std::string_view::npos || close <= open + 1) continue;
    blocks += (blocks.empty() ? "" : ",") + std::string(document.substr(open + 1, close - open - 1));
  }
  Drawn every(R"({"title":"Every block","blocks":[)" + blocks + "]}");
  every.frame();
  every.frame();
  shot(every.host, "panel-every-block");
  EXPECT_GT(vertices(every.host), 0u);
}

std::string markdown_document(std::string_view text) {
  base::json::Value block(base::json::Object{{"type", "markdown"}, {"text", std::string(text)}});
  return base::json::to_compact(base::json::Value(base::json::Object{{"blocks", base::json::Array{block}}})).value();
}

// The height of the first run of text the frame drew that starts with `text`: its font's size.
std::optional<float> run_height(const std::string& screen, std::string_view text) {
  std::optional<float> height;
  screen_text::each_run(screen, [&](const std::string& run, const screen_text::Box& box) {
    if (run.starts_with(text)) height = box.y1 - box.y0;
    return height.has_value();
  });
  return height;
}

// The markdown a panel reads: headings of one to three "#" and a space, bullets and numbered items
// after any indent (their markers muted, numbers not shown), and within a line bold, code and links
// to web addresses; everything else stays as written.
TEST(PanelRenderer, MarkdownReadsItsOwnLinesAndMarks) {
  struct Case {
    std::string_view markdown;
    std::vector<std::string> shows;  // within the runs drawn; the first one's size is `size`
    std::vector<std::string> absent;
    float size;
    bool marker = false, code = false, link = false;
  };
  const Case cases[] = {
      {"# Title", {"Title"}, {"#"}, 17},
      {"## Part two  ", {"Part two"}, {"#"}, 15},
      {"###   Small print", {"Small print"}, {"#"}, 13.5f},
      {"## A [heading link](https://example.com/h)", {"A [heading link](https://example.com/h)"}, {}, 15},
      // Not headings: no space after the marks, four of them, or a space before them.
      {"#Title", {"#Title"}, {}, 13.5f},
      {"#### four", {"#### four"}, {}, 13.5f},
      {" # spaced", {"# spaced"}, {}, 13.5f},
      {"  - word", {"• word"}, {"-"}, 13.5f, true},
      {"* star", {"• star"}, {}, 13.5f, true},
      {"10. word", {"– word"}, {"10"}, 13.5f, true},
      {"1.5 litres", {"1.5 litres"}, {"–"}, 13.5f},
      {"**bold** and `code` and [link](https://example.com)", {"bold", "and", "code", "link"},
       {"*", "`", "[", "example.com"}, 13.5f, false, true, true},
      {"- item with **weight**", {"• item with", "weight"}, {"*"}, 13.5f, true},
      {"see [the docs](https://example.com) now", {"see", "the docs", "now"}, {"[", "](", "example.com"}, 13.5f, false, false, true},
      {"[site](ftp://example.com) stays", {"[site](ftp://example.com) stays"}, {}, 13.5f},
      {"[site](example.com) stays", {"[site](example.com) stays"}, {}, 13.5f},
      // Empty bold and code runs draw nothing.
      {"x****y", {"xy"}, {"*"}, 13.5f},
      {"a``b", {"ab"}, {"`"}, 13.5f},
      // No italics, escapes, quotes or fences, and marks without their partner are text.
      {"an *italic* and _slanted_ word", {"an *italic* and _slanted_ word"}, {}, 13.5f},
      {"\\*kept\\* and snake_case_name", {"\\*kept\\* and snake_case_name"}, {}, 13.5f},
      {"> quoted", {"> quoted"}, {}, 13.5f},
      {"```\nfenced\n```", {"fenced"}, {}, 13.5f},
      {"**open and `open", {"**open and `open"}, {}, 13.5f},
      {"2 * 3 * 4 is [not a link]", {"2 * 3 * 4 is [not a link]"}, {}, 13.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markdown);
    Drawn drawn(markdown_document(c.markdown));
    drawn.frame();
    const std::string screen = screen_text::ScreenText().read();
    for (const std::string& word : c.shows) EXPECT_NE(screen.find(word), std::string::npos) << word << "\n" << screen;
    for (const std::string& mark : c.absent) EXPECT_EQ(screen.find(mark), std::string::npos) << mark << "\n" << screen;
    const std::optional<float> size = run_height(screen, c.shows.front());
    ASSERT_TRUE(size) << screen;
    EXPECT_NEAR(*size, c.size, 1.0f) << c.shows.front();
    EXPECT_EQ(painted(drawn.host, plugin_panel_view::secondary_colour), c.marker) << "the muted marker";
    EXPECT_EQ(painted(drawn.host, theme::rgb(0x28282C)), c.code) << "the code ground";
    EXPECT_EQ(painted(drawn.host, theme::CYAN), c.link) << "the link";
  }
  // A line of white space is blank as an empty one is, and a carriage return before a line feed
  // ends the line with it.
  const auto gap = [](std::string_view markdown) {
    Drawn drawn(markdown_document(markdown));
    drawn.frame();
    const std::string screen = screen_text::ScreenText().read();
    const auto first = screen_text::box_of(screen, "first"), second = screen_text::box_of(screen, "second");
    EXPECT_TRUE(first && second) << markdown << "\n" << screen;
    return first && second ? second->y0 - first->y0 : 0.0f;
  };
  EXPECT_EQ(gap("first\n \t\nsecond"), gap("first\n\nsecond"));
  EXPECT_EQ(gap("first\r\n\r\nsecond\r\n"), gap("first\n\nsecond"));
  EXPECT_LT(gap("first\nsecond"), gap("first\n\nsecond"));
}

// The box of the line of text that reads `text`, spaces left out: slanted glyphs lean into each
// other, so that the reader finds several runs on one line.
std::string bare(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}
std::map<int, std::pair<std::string, screen_text::Box>> lines_of(const std::string& screen) {
  std::map<int, std::pair<std::string, screen_text::Box>> lines;
  std::string last_run;
  float last_x = 0;
  screen_text::each_run(screen, [&](const std::string& run, const screen_text::Box& box) {
    // Strong text is set twice, half a point apart: one line's text.
    const bool again = run == last_run && std::abs(box.x0 - last_x) < 1.5f;
    last_run = run;
    last_x = box.x0;
    auto [at, added] = lines.try_emplace(static_cast<int>(box.y0), bare(run), box);
    if (!added && !again) {
      at->second.first += bare(run);
      at->second.second.x0 = std::min(at->second.second.x0, box.x0);
      at->second.second.x1 = std::max(at->second.second.x1, box.x1);
    }
    return false;
  });
  return lines;
}
std::optional<screen_text::Box> line_box(const std::string& screen, std::string_view text, bool whole = true) {
  for (const auto& [y, line] : lines_of(screen)) {
    if (whole ? line.first == bare(text) : line.first.find(bare(text)) != std::string::npos) return line.second;
  }
  return std::nullopt;
}

// The colours of the glyphs drawn inside `box`, and whether any of them leans (is set slanted).
struct Ink {
  std::set<ImU32> colours;
  bool slanted = false;
};
Ink ink_inside(gui::HeadlessHost& host, const screen_text::Box& box) {
  Ink ink;
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  ImDrawData* data = host.draw_data();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList& list = *data->CmdLists[l];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset;
      for (unsigned int at = 0; at + 6 <= cmd.ElemCount; at += 3) {
        const unsigned int a = idx[at];
        if (!(idx[at + 1] == a + 1 && idx[at + 2] == a + 2 && idx[at + 3] == a && idx[at + 4] == a + 2 && idx[at + 5] == a + 3))
          continue;
        at += 3;
        const ImDrawVert* quad = &list.VtxBuffer[static_cast<int>(cmd.VtxOffset + a)];
        if (quad[0].uv.x == white.x && quad[0].uv.y == white.y) continue;
        const float x = (quad[0].pos.x + quad[2].pos.x) / 2, y = (quad[0].pos.y + quad[2].pos.y) / 2;
        if (x < box.x0 - 1 || x > box.x1 + 1 || y < box.y0 - 1 || y > box.y1 + 1) continue;
        ink.colours.insert(quad[0].col);
        if (quad[0].pos.x > quad[3].pos.x + 0.5f) ink.slanted = true;
      }
    }
  }
  return ink;
}

// Whether some vertex inside `area` has the colour `colour`.
bool painted_within(gui::HeadlessHost& host, theme::Color colour, const ImRect& area) {
  const ImU32 wanted = theme::to_im(colour);
  ImDrawData* data = host.draw_data();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      if (v.col == wanted && area.Contains(v.pos)) return true;
    }
  }
  return false;
}

// Whether some vertex has the colour `rgb` at an opacity above 0 and at most `alpha`: a shadow's
// rings, which no other shape of that colour has.
bool glow(gui::HeadlessHost& host, theme::Color rgb, std::uint8_t alpha) {
  ImDrawData* data = host.draw_data();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      const std::uint8_t a = static_cast<std::uint8_t>(v.col >> IM_COL32_A_SHIFT);
      if (a > 0 && a <= alpha && (v.col & ~IM_COL32_A_MASK) == (theme::to_im(rgb) & ~IM_COL32_A_MASK)) return true;
    }
  }
  return false;
}

bool frames_until(Drawn& drawn, const std::function<bool()>& done);

// Headings, texts, statuses and the notes of pictures not shown, each in its size and colour.
TEST(PanelRenderer, TextBlocksDrawInTheirSizesAndColours) {
  struct Case {
    std::string_view name;
    std::string block;
    std::string text;
    float size;
    theme::Color colour;
    bool slanted = false;
  };
  constexpr theme::Color bright = theme::rgb(0xF4F4F5), muted = plugin_panel_view::secondary_colour;
  const Case cases[] = {
      {"heading", R"({"type":"heading","text":"Hello"})", "Hello", 15, bright},
      {"heading with accent", R"({"type":"heading","text":"Hello","accent":"pink"})", "Hello", 15, theme::PINK},
      {"small text", R"({"type":"text","text":"tiny","size":"small"})", "tiny", 11, bright},
      {"large text", R"({"type":"text","text":"huge","size":"large"})", "huge", 17, bright},
      {"body text", R"({"type":"text","text":"plain","size":"Large"})", "plain", 13.5f, bright},
      {"status", R"({"type":"status","text":"All good","tone":"green"})", "All good", 13.5f, theme::rgb(0x90EE90)},
      {"status without tone", R"({"type":"status","text":"Idle","tone":"amber"})", "Idle", 13.5f, bright},
      {"picture without data", R"({"type":"image","path":"shots/a.png"})", "image unavailable: shots/a.png", 13.5f, muted, true},
      {"picture without data, described", R"({"type":"image","path":"shots/a.png","alt":"the chart"})", "the chart", 13.5f, muted, true},
      {"broken picture", R"({"type":"image","data":"@@@@","alt":"chart"})", "chart (image data is not valid base64)", 13.5f, muted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drawn drawn(R"({"blocks":[)" + c.block + "]}");
    screen_text::ScreenText reader;
    ASSERT_TRUE(frames_until(drawn, [&] { return line_box(reader.read(), c.text).has_value(); })) << reader.read();
    const auto box = line_box(reader.read(), c.text);
    EXPECT_NEAR(box->y1 - box->y0, c.size, 1.0f);
    const Ink ink = ink_inside(drawn.host, *box);
    EXPECT_EQ(ink.colours, std::set<ImU32>{theme::to_im(c.colour)});
    EXPECT_EQ(ink.slanted, c.slanted);
    // A heading is strong: it is set twice, the second time the size of the first.
    std::vector<screen_text::Box> settings;
    screen_text::each_run(reader.read(), [&](const std::string& run, const screen_text::Box& at) {
      if (run == c.text) settings.push_back(at);
      return false;
    });
    if (c.name.starts_with("heading")) {
      ASSERT_EQ(settings.size(), 2u);
      EXPECT_NEAR(settings[1].x1 - settings[1].x0, settings[0].x1 - settings[0].x0, 0.01f);
      EXPECT_NEAR(settings[1].y1 - settings[1].y0, settings[0].y1 - settings[0].y0, 0.01f);
    }
  }
}

// A card is a raised frame with a hairline, or its accent at 70 % where it names one, and a
// shadow; its title is in the accent and what it holds sits 12 points in.
TEST(PanelRenderer, ACardIsARaisedFrameWithItsAccent) {
  struct Case {
    std::string accent;
    theme::Color border;
    theme::Color title;
  };
  const Case cases[] = {{"", theme::HAIRLINE, theme::TEXT}, {"pink", theme::scaled(theme::PINK, 0.7f), theme::PINK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accent);
    Drawn drawn(R"({"blocks":[{"type":"text","text":"outside"},{"type":"card","title":"Queue","accent":")" + c.accent +
                R"(","blocks":[{"type":"text","text":"inside"}]}]})");
    drawn.frame();
    shot(drawn.host, "panel-card" + c.accent);
    const std::string screen = screen_text::ScreenText().read();
    const auto title = screen_text::box_of(screen, "Queue"), inside = screen_text::box_of(screen, "inside"),
               outside = screen_text::box_of(screen, "outside");
    ASSERT_TRUE(title && inside && outside) << screen;
    const ImRect card(0, outside->y1, 900, inside->y1 + 20);
    EXPECT_TRUE(painted_within(drawn.host, theme::BASE, card)) << "the card's fill";
    EXPECT_TRUE(painted_within(drawn.host, c.border, card)) << "the card's border";
    EXPECT_TRUE(glow(drawn.host, theme::VOID, 90)) << "the card's shadow";
    EXPECT_EQ(ink_inside(drawn.host, *title).colours, std::set<ImU32>{theme::to_im(c.title)});
    EXPECT_NEAR(inside->x0 - outside->x0, 12, 1);
    EXPECT_NEAR(title->y0 - outside->y1, 4 + 2 + 12 + 3 * ImGui::GetStyle().ItemSpacing.y, 2) << "the card's outer and inner margins";
  }
  // Without a card nothing of the frame is drawn.
  Drawn plain(R"({"blocks":[{"type":"text","text":"outside"},{"type":"text","text":"inside"}]})");
  plain.frame();
  const std::string screen = screen_text::ScreenText().read();
  const auto outside = screen_text::box_of(screen, "outside"), inside = screen_text::box_of(screen, "inside");
  ASSERT_TRUE(outside && inside) << screen;
  EXPECT_FALSE(painted_within(plain.host, theme::BASE, ImRect(0, outside->y1, 900, inside->y1 + 20)));
  EXPECT_FALSE(glow(plain.host, theme::VOID, 90));
}

// Badges are small capitalised tokens: each frame is its tone mixed into the badge grey (the muted
// grey for a tone that names no colour) and holds a dot in the tone; a long row wraps.
TEST(PanelRenderer, BadgesAreCapitalisedTokensInTheirToneThatWrap) {
  std::string items = R"({"text":"ok","tone":"green"},{"text":"slow"})";
  for (int n = 0; n < 12; ++n) items += R"(,{"text":"release-candidate-)" + std::to_string(n) + R"(","tone":"violet"})";
  Drawn drawn(R"({"blocks":[{"type":"badges","items":[)" + items + "]}]}");
  drawn.frame();
  shot(drawn.host, "panel-badges");
  const std::string screen = screen_text::ScreenText().read();
  constexpr theme::Color grey = theme::rgb(0x28282C);
  struct Case {
    const char* text;
    theme::Color tone;
  };
  const Case cases[] = {{"OK", theme::rgb(0x90EE90)}, {"SLOW", theme::rgb(0xA0A0AA)}, {"RELEASE-CANDIDATE-11", theme::VIOLET}};
  for (const Case& c : cases) {
    EXPECT_TRUE(screen_text::shows(screen, c.text)) << c.text << "\n" << screen;
    EXPECT_TRUE(painted(drawn.host, theme::mix(grey, c.tone, 0.22f))) << c.text;
    EXPECT_TRUE(painted(drawn.host, c.tone)) << c.text << ": the dot";
  }
  EXPECT_TRUE(painted(drawn.host, theme::rgb(0x424248))) << "the muted badge's fill";
  EXPECT_FALSE(screen_text::shows(screen, "slow")) << screen;
  const auto first = screen_text::find_text(screen, "OK");
  const auto last = screen_text::find_text(screen, "RELEASE-CANDIDATE-11");
  ASSERT_TRUE(first && last) << screen;
  EXPECT_GT(last->y, first->y + 10) << "the row wrapped\n" << screen;
}

// The panel's error stands in a tinted, red-edged box above the view it left, and alone without one.
TEST(PanelRenderer, TheErrorStandsInARedEdgedBox) {
  for (const bool with_view : {true, false}) {
    SCOPED_TRACE(with_view ? "with a view" : "without a view");
    Drawn drawn(R"({"blocks":[{"type":"text","text":"still here"}]})");
    drawn.error = "The plugin is no longer running. Use Retry to start it again.";
    const PanelDisplay display{"fixture", drawn.error, with_view ? &drawn.view : nullptr, false};
    drawn.host.frame([&] { plugin_panel_view::render(display, drawn.values); });
    shot(drawn.host, with_view ? "panel-error-view" : "panel-error");
    const std::string screen = screen_text::ScreenText().read();
    EXPECT_TRUE(screen_text::shows(screen, drawn.error)) << screen;
    EXPECT_EQ(screen_text::shows(screen, "still here"), with_view) << screen;
    EXPECT_TRUE(painted(drawn.host, theme::rgb(0x1C1213))) << "the box's fill";
    EXPECT_TRUE(painted(drawn.host, theme::Color{217, 109, 109, 217})) << "the box's edge";
    EXPECT_TRUE(glow(drawn.host, plugin_panel_view::error_colour, 41)) << "the box's red shadow";
  }
}

// A link shows its address under the pointer and opens it in the browser when clicked.
TEST(PanelRenderer, AMarkdownLinkShowsItsAddressAndOpensIt) {
  Drawn drawn(R"J({"blocks":[{"type":"markdown","text":"[docs](https://example.com/guide) and more"}]})J");
  drawn.frame();
  screen_text::ScreenText reader;
  const std::string screen = reader.read();
  std::istringstream lines(screen);
  std::string line;
  std::optional<ImVec2> centre;
  while (std::getline(lines, line)) {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    char text[64] = {};
    if (std::sscanf(line.c_str(), "%63[^\t]\t%d\t%d\t%d\t%d", text, &x0, &y0, &x1, &y1) == 5 &&
        std::string_view(text).starts_with("docs")) {
      centre = ImVec2(static_cast<float>(x0 + 6), static_cast<float>(y0 + y1) / 2);
    }
  }
  ASSERT_TRUE(centre) << screen;
  drawn.host.move_mouse(centre->x, centre->y);
  drawn.frame();
  drawn.frame();
  EXPECT_TRUE(screen_text::shows(reader.read(), "https://example.com/guide")) << reader.read();
  EXPECT_TRUE(drawn.host.shell().opened.empty());
  drawn.click(centre->x, centre->y);
  ASSERT_EQ(drawn.host.shell().opened.size(), 1u);
  EXPECT_EQ(drawn.host.shell().opened[0], "https://example.com/guide");
  EXPECT_FALSE(drawn.last.has_value());
}

TEST(PanelRenderer, WaitingTextErrorAndAccents) {
  ThemedHost host;
  plugin_panels::FormValues values;
  host.frame([&] { plugin_panel_view::render({"p", "The plugin exited", nullptr, false}, values); });
  EXPECT_TRUE(painted(host, plugin_panel_view::error_colour));
  host.frame([&] { plugin_panel_view::render({"p", "", nullptr, true}, values); });
  EXPECT_TRUE(painted(host, plugin_panel_view::secondary_colour));
}

// Accent and tone names are read trimmed and in either case; anything outside the named colours
// and "#rrggbb" names none, so the caller's own colour applies.
TEST(PanelRenderer, AccentNames) {
  struct Case {
    std::string_view name;
    std::optional<theme::Color> colour;
  };
  const Case cases[] = {
      {" ERROR ", theme::rgb(0xFF8080)}, {"red", theme::rgb(0xFF8080)},     {"Purple", theme::rgb(0xB653FF)},
      {"violet", theme::rgb(0xB653FF)},  {"warn", theme::rgb(0xFFFF00)},    {"YELLOW", theme::rgb(0xFFFF00)},
      {"ok", theme::rgb(0x90EE90)},      {"green", theme::rgb(0x90EE90)},   {"muted", theme::rgb(0xA0A0AA)},
      {"dim", theme::rgb(0xA0A0AA)},     {"black", theme::rgb(0x000000)},   {"white", theme::rgb(0xFFFFFF)},
      {"\tcyan\n", theme::rgb(0x00EDFF)}, {"pink", theme::rgb(0xFF4AC4)},   {"#1A2b3C", theme::Color{26, 43, 60, 255}},
      {"#12345", std::nullopt},          {"#GG0000", std::nullopt},         {"#1234567", std::nullopt},
      {"amber", std::nullopt},           {"", std::nullopt},                {"   ", std::nullopt},
      {"ok!", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(plugin_panel_view::accent_color(c.name), c.colour) << "[" << c.name << "]";
}

// Axis values step by 1, 2, 2.5 or 5 times a power of ten, each the one before plus the step.
TEST(PanelRenderer, TicksStepEvenly) {
  const auto added = [](double first, double step, int count) {
    std::vector<double> out{first};
    while (static_cast<int>(out.size()) < count) out.push_back(out.back() + step);
    return out;
  };
  struct Case {
    double count, lo, hi;
    std::vector<double> expect;
  };
  const Case cases[] = {
      {4, 0, 10, {0, 2.5, 5, 7.5, 10}},
      {6, 0, 1, added(0, 0.2, 6)},
      {4, 3, 3, {3}},
      {4, 5, 3, {5}},
      {4, 0, INFINITY, {0}},
      {4, NAN, 1, {NAN}},
      {4, -0.4, 5.4, {0, 2, 4}},
      {6, 0, 2, {0, 0.5, 1, 1.5, 2}},
      {4, -130, 1260, {0, 500, 1000}},
      {4, 0.0012, 0.0031, {0.0015, 0.0020, 0.0025, 0.0030}},
      {1000, 0, 1000, added(0, 1, 64)},
  };
  for (const Case& c : cases) {
    const std::vector<double> got = plugin_panel_view::ticks(c.count, c.lo, c.hi);
    ASSERT_EQ(got.size(), c.expect.size()) << c.count << " over " << c.lo << ".." << c.hi;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(c.expect[i])) EXPECT_TRUE(std::isnan(got[i]));
      else EXPECT_NEAR(got[i], c.expect[i], 1e-12) << c.count << " over " << c.lo << ".." << c.hi << " #" << i;
    }
  }
  // Repeated addition, as an axis is read: the sixth of 0..1 is five additions of 0.2, not 1 exactly.
  EXPECT_EQ(plugin_panel_view::ticks(6, 0, 1), added(0, 0.2, 6));
}

TEST(PanelRenderer, TickTexts) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {1234.56, "1235"}, {5, "5"},         {2.5, "2.5"},     {0.333, "0.33"}, {-0.001, "-0"}, {12.25, "12.25"},
      {0.004, "0"},      {0.5, "0.5"},     {-2500.5, "-2501"}, {1000, "1000"}, {-0.0, "0"},   {-7.1, "-7.1"},
      {999.999, "1000"},
  };
  for (const Case& c : cases) EXPECT_EQ(plugin_panel_view::format_tick(c.value), c.text) << c.value;
}

TEST(PanelRenderer, AButtonAndARowWithAnActionGiveTheirRequest) {
  struct Case {
    std::string_view document;
    std::string_view action;
  };
  const Case cases[] = {
      {R"({"blocks":[{"type":"button","label":"Press me","action":"press"}]})", "press"},
      {R"({"blocks":[{"type":"table","rows":[{"cells":["alpha","x"],"action":"row:alpha"}]}]})", "row:alpha"},
      {R"({"blocks":[{"type":"card","blocks":[{"type":"button","label":"Deep","action":"deep"}]}]})", "deep"},
  };
  for (const Case& c : cases) {
    Drawn drawn(c.document);
    const auto y = drawn.next_item(0);
    ASSERT_TRUE(y) << c.document;
    drawn.click(40, *y + 2);
    ASSERT_TRUE(drawn.last.has_value()) << c.document;
    EXPECT_EQ(drawn.last->action.value_or(""), c.action);
    EXPECT_TRUE(drawn.last->form.empty());
  }
  // A row without an action is plain text: nothing to press.
  Drawn plain(R"({"blocks":[{"type":"table","rows":[{"cells":["alpha"]}]}]})");
  EXPECT_FALSE(plain.next_item(0).has_value());
}

TEST(PanelRenderer, AFormSendsTheTypedTexts) {
  Drawn drawn(R"({"blocks":[{"type":"form","id":"ask","submit":"Send","fields":[{"name":"q","value":"start"}]}]})");
  EXPECT_EQ(drawn.values["ask"]["q"], "start");
  const auto field = drawn.next_item(0);
  ASSERT_TRUE(field);
  // Past the field's text, which the click puts the caret after.
  drawn.click(300, *field + 2);
  drawn.host.type_text("!");
  drawn.frame();
  drawn.frame();
  EXPECT_EQ(drawn.values["ask"]["q"], "start!");
  const auto button = drawn.next_item(*field + 30);
  ASSERT_TRUE(button);
  drawn.click(30, *button + 2);
  ASSERT_TRUE(drawn.last.has_value());
  EXPECT_EQ(drawn.last->action.value_or(""), "ask");
  EXPECT_EQ(base::json::to_compact(drawn.last->as_arguments()).value_or(""), R"({"action":"ask","form":{"q":"start!"}})");
}

// The runs of text the frame drew, with their boxes.
std::vector<std::pair<std::string, ImRect>> runs(const std::string& screen) {
  std::vector<std::pair<std::string, ImRect>> out;
  std::istringstream lines(screen);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t tab = line.find('\t');
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (tab == std::string::npos || std::sscanf(line.c_str() + tab + 1, "%f\t%f\t%f\t%f", &x0, &y0, &x1, &y1) != 4) continue;
    out.emplace_back(line.substr(0, tab), ImRect(x0, y0, x1, y1));
  }
  return out;
}

// The tab's header: its title (the plugin's name when the view has none), "Refresh", and how often
// the view refreshes by itself; "Refresh" asks for the view again unless a request is on its way.
TEST(PanelRenderer, TheHeaderRowTitlesRefreshesAndSaysHowLive) {
  struct Case {
    std::string_view name;
    std::string_view document;
    bool busy;
    std::vector<std::string> shows;
    std::vector<std::string> absent;
    bool refreshes;
  };
  const Case cases[] = {
      {"live view", R"({"title":"Build board","refresh_every":30,"blocks":[]})", false,
       {"Build board", "Refresh", "live · every 30 s"}, {"fixture"}, true},
      {"untitled, not live", R"({"title":"","refresh_every":0,"blocks":[]})", false, {"fixture", "Refresh"}, {"live ·"}, true},
      {"busy", R"({"title":"Board","refresh_every":5,"blocks":[]})", true, {"Board", "Refresh", "live · every 5 s"}, {}, false},
  };
  for (const Case& c : cases) {
    Drawn drawn(c.document);
    drawn.busy = c.busy;
    drawn.frame();
    screen_text::ScreenText reader;
    const std::string screen = reader.read();
    for (const std::string& text : c.shows) EXPECT_NE(screen.find(text), std::string::npos) << c.name << ": " << text << "\n" << screen;
    for (const std::string& text : c.absent) EXPECT_EQ(screen.find(text), std::string::npos) << c.name << ": " << text << "\n" << screen;
    // The header row's one button, found by moving the pointer along the row.
    std::optional<float> button;
    for (float x = 0; x < 600 && !button; x += 4) {
      drawn.host.move_mouse(x, 13);
      drawn.frame();
      if (GImGui->HoveredId != 0 || GImGui->HoveredIdDisabled) button = x;
    }
    ASSERT_TRUE(button) << c.name << "\n" << screen;
    drawn.click(*button + 6, 13);
    EXPECT_EQ(drawn.last.has_value(), c.refreshes) << c.name;
    if (drawn.last) {
      EXPECT_FALSE(drawn.last->action.has_value()) << c.name;
      EXPECT_TRUE(drawn.last->form.empty()) << c.name;
    }
  }
}

// A chart has its axes: values along the left, positions or labels along the bottom (about a dozen
// of many labels), the axis titles, and "no data" without points.
TEST(PanelRenderer, AChartWritesItsAxes) {
  const auto labels = [](int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += (i ? ",\"d" : "\"d") + std::to_string(i) + "\"";
    return list;
  };
  const auto values = [](int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += (i ? "," : "") + std::to_string(i % 7);
    return list;
  };
  struct Case {
    std::string name;
    std::string chart;
    std::vector<std::string> shows;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"flat line", R"("kind":"line","series":[{"values":[5,5,5]}])", {"0", "2", "4", "0.5", "1", "1.5"}, {"6", "no data"}},
      {"one point", R"("kind":"scatter","series":[{"points":[[3,7]]}])", {"2.6", "3", "3.4", "7.5"}, {"2.4", "3.6", "no data"}},
      {"titles", R"("kind":"bar","x_label":"day","y_label":"runs","series":[{"values":[1,-2]}])", {"day", "runs", "-2"}, {}},
      {"30 labels", R"("kind":"line","labels":[)" + labels(30) + R"(],"series":[{"values":[)" + values(30) + "]}]",
       {"d0", "d2", "d28"}, {"d1", "d29"}},
      {"24 labels", R"("kind":"line","labels":[)" + labels(24) + R"(],"series":[{"values":[)" + values(24) + "]}]",
       {"d0", "d1", "d23"}, {}},
      {"no points", R"("kind":"line","series":[{"values":[]}])", {"no data"}, {"0"}},
  };
  for (const Case& c : cases) {
    Drawn drawn(R"({"blocks":[{"type":"chart",)" + c.chart + "}]}");
    drawn.frame();
    screen_text::ScreenText reader;
    const std::string screen = reader.read();
    for (const std::string& text : c.shows) EXPECT_TRUE(screen_text::shows(screen, text)) << c.name << ": " << text << "\n" << screen;
    for (const std::string& text : c.absent) EXPECT_FALSE(screen_text::shows(screen, text)) << c.name << ": " << text << "\n" << screen;
  }
}

// The pointer near a point shows the series, the point's position and its value in a box; away
// from every point, nothing.
TEST(PanelRenderer, AHoveredChartShowsItsNearestPoint) {
  Drawn drawn(R"({"blocks":[{"type":"chart","kind":"line","series":[{"name":"s","values":[1,5,2]}]}]})");
  drawn.frame();
  const auto drawn_runs = runs(screen_text::ScreenText().read());
  // The axes' texts say where the point (1, 5) lies: the position 1 below the plot, the values 2
  // and 4 to its left (the values run from -0.4 to 5.4).
  std::optional<float> x1, y2, y4;
  for (const auto& [text, box] : drawn_runs) {
    if (text == "1" && box.Min.x > 45) x1 = box.GetCenter().x;
    if (text == "2" && box.Max.x < 45) y2 = box.GetCenter().y;
    if (text == "4" && box.Max.x < 45) y4 = box.GetCenter().y;
  }
  ASSERT_TRUE(x1 && y2 && y4);
  const ImVec2 point(*x1, *y4 - (*y2 - *y4) / 2);
  const std::size_t resting = vertices(drawn.host);
  drawn.host.move_mouse(point.x + 5, point.y + 5);
  drawn.frame();
  drawn.frame();
  EXPECT_GT(vertices(drawn.host), resting);
  EXPECT_TRUE(painted(drawn.host, theme::PRESSED));
  EXPECT_TRUE(screen_text::shows(screen_text::ScreenText().read(), "s · 1: 5")) << screen_text::ScreenText().read();
  drawn.host.move_mouse(point.x + 5, point.y + 40);
  drawn.frame();
  EXPECT_FALSE(painted(drawn.host, theme::PRESSED));
}

// --- pictures ---

std::string png_base64(int width, int height, std::uint8_t shade = 0x80) {
  base::image::Image image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, shade)};
  return base::base64_encode(base::image::encode_png(image).value());
}

std::string image_document(std::vector<base::json::Object> images) {
  base::json::Array blocks;
  for (base::json::Object& image : images) {
    image.emplace("type", "image");
    blocks.emplace_back(std::move(image));
  }
  return base::json::to_compact(base::json::Value(base::json::Object{{"blocks", std::move(blocks)}})).value();
}

// The box of the first thing drawn with a texture other than the font's: the picture.
std::optional<ImRect> picture_box(gui::HeadlessHost& host) {
  const ImTextureID font = ImGui::GetIO().Fonts->TexID;
  ImDrawData* data = host.draw_data();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList& list = *data->CmdLists[l];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback || cmd.TextureId == font || cmd.ElemCount == 0) continue;
      ImRect box(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
      for (unsigned i = cmd.IdxOffset; i < cmd.IdxOffset + cmd.ElemCount; ++i)
        box.Add(list.VtxBuffer[static_cast<int>(list.IdxBuffer[static_cast<int>(i)] + cmd.VtxOffset)].pos);
      return box;
    }
  }
  return std::nullopt;
}

// Draws frames until `done` holds after one (pictures decode on a worker), for at most 20 s.
bool frames_until(Drawn& drawn, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < limit) {
    drawn.frame();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A picture is drawn at its own size, or at the width asked for, never wider than the panel, and
// always with its own proportions.
TEST(PanelRenderer, APictureDrawsFittedOnceDecoded) {
  struct Case {
    std::optional<int> width;
    float expect_width;  // negative: the panel's whole width
  };
  for (const Case& c : {Case{std::nullopt, 40}, Case{80, 80}, Case{4000, -1}}) {
    base::json::Object block{{"alt", "a grey field"}, {"data", png_base64(40, 20)}};
    if (c.width) block.emplace("width", *c.width);
    Drawn drawn(image_document({block}));
    ASSERT_TRUE(frames_until(drawn, [&] { return picture_box(drawn.host).has_value(); })) << c.expect_width;
    const ImRect box = *picture_box(drawn.host);
    if (c.expect_width > 0) EXPECT_NEAR(box.GetWidth(), c.expect_width, 0.5f);
    else EXPECT_GT(box.GetWidth(), 700.0f);
    EXPECT_LE(box.GetWidth(), 900.0f) << "never wider than the panel";
    EXPECT_NEAR(box.GetHeight(), box.GetWidth() / 2, 0.5f);
  }
}

// A picture that cannot be shown leaves a muted note: its description with the reason, or the reason.
TEST(PanelRenderer, AnUnshownPictureSaysWhy) {
  struct Case {
    std::string_view name;
    base::json::Object block;
    std::string_view line;
  };
  const Case cases[] = {
      {"not base64", {{"alt", "chart"}, {"data", "@@@@"}}, "chart (image data is not valid base64)"},
      {"not a picture", {{"data", base::base64_encode("just some words, no picture")}}, "image could not be decoded"},
      {"too large", {{"alt", "a strip"}, {"data", png_base64(5000, 1)}}, "a strip (image could not be decoded"},
      {"no data", {{"path", "shots/missing.png"}}, "image unavailable: shots/missing.png"},
  };
  for (const Case& c : cases) {
    Drawn drawn(image_document({c.block}));
    screen_text::ScreenText reader;
    EXPECT_TRUE(frames_until(drawn, [&] { return line_box(reader.read(), c.line, false).has_value(); }))
        << c.name << "\n" << reader.read();
    EXPECT_TRUE(painted(drawn.host, plugin_panel_view::secondary_colour)) << c.name;
    EXPECT_FALSE(picture_box(drawn.host).has_value()) << c.name;
  }
}

// Each distinct picture is decoded once, however often and wherever it is drawn, broken ones too;
// what is no longer drawn gives its texture back after a while.
TEST(PanelImages, OneDecodingPerPictureAndIdleOnesAreReleased) {
  const std::string picture = png_base64(40, 20);
  const std::string document =
      R"({"blocks":[{"type":"image","data":")" + picture + R"("},{"type":"card","blocks":[{"type":"image","data":"@@@@"}]},)" +
      R"({"type":"columns","columns":[[],[{"type":"image","data":")" + picture + R"("}]]}]})";
  Drawn drawn(document);
  const std::size_t textures_before = drawn.host.context().textures().created();
  EXPECT_EQ(plugin_panels::image_keys(drawn.view.blocks),
            (std::vector<std::uint64_t>{plugin_panels::image_key(picture), plugin_panels::image_key("@@@@"),
                                        plugin_panels::image_key(picture)}));
  auto& cache = plugin_panel_view::window_images(drawn.host.context());
  screen_text::ScreenText reader;
  ASSERT_TRUE(frames_until(drawn, [&] {
    return picture_box(drawn.host) && reader.read().find("not valid base64") != std::string::npos;
  }));
  for (int k = 0; k < 5; ++k) drawn.frame();
  EXPECT_EQ(cache.decodings_started(), 2u);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(drawn.host.context().textures().created(), textures_before + 1);
  EXPECT_EQ(cache.texture_bytes(), 40u * 20u * 4u);

  drawn.host.advance_time(plugin_panel_view::image_idle_seconds + 1);
  drawn.host.frame([] {});
  cache.trim(drawn.host.context().now());
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.texture_bytes(), 0u);
}

// Pictures that would take the cache past its cap are refused; one not drawn for a frame makes
// room for the next.
TEST(PanelImages, TheByteCapReleasesTheLeastRecentlyDrawn) {
  const std::size_t one = 40 * 20 * 4;
  plugin_panel_view::ImageCache cache(2 * one);
  ThemedHost host;
  const std::string pictures[] = {png_base64(40, 20, 1), png_base64(40, 20, 2), png_base64(40, 20, 3),
                                  png_base64(40, 20, 4)};
  std::map<int, plugin_panel_view::ImageCache::Shown> shown;
  auto draw = [&](std::initializer_list<int> which) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
      bool pending = false;
      host.frame([&] {
        for (int k : which) {
          shown[k] = cache.show(plugin_panels::image_key(pictures[k]), pictures[k], host.context());
          pending = pending || std::holds_alternative<plugin_panel_view::ImageCache::Pending>(shown[k]);
        }
      });
      if (!pending) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "pictures still decoding";
  };
  draw({0, 1});
  draw({0, 1, 2});
  EXPECT_TRUE(std::holds_alternative<const plugin_panel_view::ImageCache::Picture*>(shown[0]));
  EXPECT_TRUE(std::holds_alternative<const plugin_panel_view::ImageCache::Picture*>(shown[1]));
  ASSERT_TRUE(std::holds_alternative<std::string_view>(shown[2]));
  EXPECT_EQ(std::get<std::string_view>(shown[2]), plugin_panel_view::over_cap);
  EXPECT_EQ(cache.texture_bytes(), 2 * one);

  draw({1});
  draw({1});
  draw({1, 3});
  EXPECT_TRUE(std::holds_alternative<const plugin_panel_view::ImageCache::Picture*>(shown[1]));
  EXPECT_TRUE(std::holds_alternative<const plugin_panel_view::ImageCache::Picture*>(shown[3]));
  EXPECT_EQ(cache.texture_bytes(), 2 * one);
}

}  // namespace

namespace {

// A text as long as the reader keeps (32768 bytes) on one line, in every block that shows text:
// the toolkit takes four vertices a character in one reservation and refuses more than 65,536
// in one go, so a text that long must reach it in pieces.
// A button's caption, its hover text and what its press asks for: a button with a prompt asks an
// agent (the request the application hands to one), its action following in "then".
TEST(PanelRenderer, AButtonWithAPromptAsksAnAgentAndSaysWhich) {
  struct Case {
    std::string_view name;
    std::string_view button;
    std::string_view caption;
    std::string_view hover;  // empty: none
    std::string_view request;
  };
  const Case cases[] = {
      {"prompt alone", R"({"prompt":"Summarise"})", "Ask agent", "Sends a prompt to the selected agent",
       R"({"action":"verlith:prompt","form":{"agent":"","prompt":"Summarise","then":""}})"},
      {"prompt to a named agent", R"({"label":"Ask Ada","prompt":"Summarise","agent":"Ada","action":"done"})", "Ask Ada",
       "Sends a prompt to Ada", R"({"action":"verlith:prompt","form":{"agent":"Ada","prompt":"Summarise","then":"done"}})"},
      {"action alone", R"({"action":"press"})", "press", "", R"({"action":"press"})"},
      {"labelled action", R"({"label":"Press","action":"press","agent":"Ada"})", "Press", "", R"({"action":"press"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drawn drawn(R"({"blocks":[{"type":"button",)" + std::string(c.button.substr(1)) + "]}");
    const auto y = drawn.next_item(40);
    ASSERT_TRUE(y);
    drawn.frame();
    screen_text::ScreenText reader;
    const std::string screen = reader.read();
    EXPECT_NE(screen.find(c.caption), std::string::npos) << screen;
    if (c.hover.empty()) EXPECT_EQ(screen.find("Sends a prompt"), std::string::npos) << screen;
    else EXPECT_NE(screen.find(c.hover), std::string::npos) << screen;
    drawn.click(40, *y + 2);
    ASSERT_TRUE(drawn.last.has_value());
    EXPECT_EQ(base::json::to_compact(drawn.last->as_arguments()).value_or(""), c.request);
  }
  // An accent tints the button's fill; without one it has the plain fill.
  const theme::Color tint = theme::mix(theme::PRESSED, theme::rgb(0xB653FF), 0.25f);
  Drawn accented(R"({"blocks":[{"type":"button","label":"Go","action":"go","accent":"violet"}]})");
  accented.frame();
  EXPECT_TRUE(painted(accented.host, tint));
  Drawn plain(R"({"blocks":[{"type":"button","label":"Go","action":"go"}]})");
  plain.frame();
  EXPECT_FALSE(painted(plain.host, tint));

  // While a request is with the plugin, nothing in the view sends another.
  const std::string_view while_busy[] = {
      R"({"blocks":[{"type":"button","prompt":"Summarise"}]})",
      R"({"blocks":[{"type":"button","label":"Go","action":"go"}]})",
      R"({"blocks":[{"type":"table","rows":[{"cells":["alpha"],"action":"row:alpha"}]}]})",
      R"({"blocks":[{"type":"form","id":"ask","fields":[{"name":"q","value":"v"}]}]})",
  };
  for (std::string_view document : while_busy) {
    Drawn drawn(document);
    drawn.busy = true;
    for (float y = 40; y < 200; y += 4) drawn.click(20, y);
    EXPECT_FALSE(drawn.last.has_value()) << document;
    drawn.busy = false;
    EXPECT_TRUE(drawn.next_item(40, 20).has_value()) << document << " is pressable once the plugin answered";
  }
}

// What the tab says where a view shows no blocks of its own: before the first view, for a view
// without blocks, in place of a page the host shows (its blocks left out), and for a file block
// the host did not put in place.
TEST(PanelRenderer, WaitingEmptyPageAndFileNotes) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> document;  // none: no view yet
    std::vector<std::string> shows;
    std::vector<std::string> absent;
  };
  const std::string page(plugin_panel_view::page_note_sentence);
  const Case cases[] = {
      {"no view yet", std::nullopt, {"Waiting for the plugin's view…", "Refresh"}, {"The plugin returned an empty view."}},
      {"empty view", R"({"title":"Board","blocks":[]})", {"The plugin returned an empty view.", "Board"}, {"Waiting for"}},
      {"address page", R"({"title":"Site","url":"https://example.com/a","blocks":[{"type":"text","text":"hidden"}]})",
       {page, "Address:", "https://example.com/a", "Site", "Refresh"}, {"hidden", "The plugin returned an empty view."}},
      {"html page", R"({"title":"Site","html":"<p>x</p>","url":"https://example.com/a","blocks":[]})",
       {page, "Address:", "https://example.com/a"}, {"The plugin returned an empty view."}},
      {"html page without address", R"({"html":"<p>x</p>","blocks":[{"type":"text","text":"hidden"}]})", {page},
       {"Address:", "hidden"}},
      {"file", R"({"blocks":[{"type":"file","path":"notes/today.md","title":"Today"}]})",
       {"File · notes/today.md · shown on the host"}, {"The plugin returned an empty view."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThemedHost host;
    View view = c.document ? parse(*c.document) : View{};
    plugin_panels::FormValues values;
    host.frame([&] { plugin_panel_view::render({"fixture", "", c.document ? &view : nullptr, false}, values); });
    screen_text::ScreenText reader;
    const std::string screen = reader.read();
    for (const std::string& text : c.shows) EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
    for (const std::string& text : c.absent) EXPECT_EQ(screen.find(text), std::string::npos) << text << "\n" << screen;
  }
  // The page's address is a link to it: the right end of the address row.
  ThemedHost host;
  const View view = parse(R"({"url":"https://example.com/a","blocks":[]})");
  plugin_panels::FormValues values;
  const auto draw = [&] { plugin_panel_view::render({"fixture", "", &view, false}, values); };
  host.frame(draw);
  screen_text::ScreenText reader;
  const auto row = screen_text::box_of(reader.read(), "Address: https://example.com/a");
  ASSERT_TRUE(row);
  host.click(row->x1 - 8, (row->y0 + row->y1) / 2, draw);
  ASSERT_EQ(host.shell().opened.size(), 1u);
  EXPECT_EQ(host.shell().opened[0], "https://example.com/a");
}

TEST(PanelRenderer, TextsAsLongAsTheReaderKeepsDrawInEveryBlock) {
  const std::string long_text(plugin_panel::max_text_bytes, 'w');
  const std::string spaced = [] {
    std::string s;
    while (s.size() + 6 <= plugin_panel::max_text_bytes) s += "words ";
    return s;
  }();
  for (const std::string& text : {long_text, spaced}) {
    const std::string blocks[] = {
        R"({"type":"text","text":")" + text + R"("})",
        R"({"type":"text","text":")" + text + R"(","mono":true})",
        R"({"type":"markdown","text":")" + text + R"("})",
        R"({"type":"markdown","text":"- **)" + text.substr(0, 16000) + R"(** and `)" + text.substr(0, 16000) + R"(`"})",
        R"({"type":"heading","text":")" + text + R"("})",
        R"({"type":"status","text":")" + text + R"(","tone":"green"})",
        R"({"type":"table","columns":["a"],"rows":[{"cells":[")" + text + R"("]}]})",
        R"({"type":"badges","items":[{"text":")" + text + R"("}]})",
        R"({"type":"button","label":")" + text + R"(","action":"go"})",
        R"({"type":"chart","kind":"line","series":[{"name":")" + text + R"(","values":[1,2]}]})",
        R"({"type":"canvas","width":200,"height":50,"shapes":[{"type":"text","x":1,"y":1,"text":")" + text + R"("}]})",
    };
    for (const std::string& block : blocks) {
      SCOPED_TRACE(block.substr(0, 40));
      Drawn drawn(R"({"blocks":[)" + block + "]}");
      drawn.frame();
      EXPECT_GT(vertices(drawn.host), 0u);
    }
  }
}

// A field's kind: "secret" hides what it holds, "multiline" gives it three rows, and any other
// kind is one line that shows its text.
TEST(PanelRenderer, AFieldsKindHidesItsTextOrGivesItRows) {
  struct Case {
    const char* kind;
    bool hidden;
    bool rows;
  };
  std::optional<float> one_line;
  for (const Case& c : {Case{"", false, false}, Case{"secret", true, false}, Case{"multiline", false, true},
                        Case{"note", false, false}}) {
    SCOPED_TRACE(c.kind);
    Drawn drawn(std::string(R"({"blocks":[{"type":"form","id":"f","submit":"Send","fields":[{"name":"q","label":"Query",)") +
                R"("value":"swordfish","kind":")" + c.kind + R"("}]}]})");
    drawn.frame();
    drawn.frame();
    screen_text::ScreenText reader;
    const std::string screen = reader.read();
    EXPECT_EQ(screen.find("swordfish") == std::string::npos, c.hidden) << screen;
    std::optional<float> label, button;
    for (const auto& [text, box] : runs(screen)) {
      if (text == "Query") label = box.Min.y;
      if (text == "Send") button = box.Min.y;
    }
    ASSERT_TRUE(label && button) << screen;
    // From the label to the button: the field's height and the spacing around it.
    const float gap = *button - *label;
    if (!c.rows && !one_line) one_line = gap;
    ASSERT_TRUE(one_line);
    if (c.rows) EXPECT_GT(gap, *one_line + 2 * ImGui::GetTextLineHeight() - 2) << "three rows";
    else EXPECT_NEAR(gap, *one_line, 1) << "one line";
  }
}


// --- canvases, tables and forms laid out in the tab ---

// Edges drawn without their soft fringe, so that a stroke's vertices lie exactly on its width.
void sharp(gui::HeadlessHost& host) {
  ImGui::SetCurrentContext(host.context().imgui());
  ImGui::GetStyle().AntiAliasedLines = false;
  ImGui::GetStyle().AntiAliasedFill = false;
}

std::optional<ImRect> run_box(const std::string& screen, std::string_view text) {
  for (const auto& [run, box] : runs(screen)) {
    if (run == text) return box;
  }
  return std::nullopt;
}

// A canvas is shrunk to the tab's width and never enlarged: positions and sizes follow the scale,
// outlines stay 1.2 wide, and a line thins to half its width at most (1.5 points when it gives none).
TEST(PanelRenderer, ACanvasIsShrunkToFitTheTab) {
  struct Case {
    float canvas, tab, scale;
  };
  for (const Case& c : {Case{800, 400, 0.5f}, Case{800, 100, 0.125f}, Case{200, 400, 1.0f}}) {
    SCOPED_TRACE(std::to_string(c.canvas) + " in " + std::to_string(c.tab));
    const float w = c.canvas, s = c.scale;
    const auto n = [](float v) { return std::to_string(v); };
    const std::string shapes =
        R"({"type":"rect","x":0,"y":0,"w":)" + n(w) + R"(,"h":400,"fill":"#050607"},)"
        R"({"type":"rect","x":)" + n(w / 4) + R"(,"y":10,"w":)" + n(w / 2) +
        R"(,"h":40,"fill":"#0a0b0c","stroke":"#0d0e0f"},)"
        R"({"type":"line","points":[[0,80],[)" + n(w) + R"(,80]],"stroke":"#111213","width":2},)"
        R"({"type":"line","points":[[0,100],[)" + n(w) + R"(,100]],"stroke":"#141516","width":0.5},)"
        R"({"type":"line","points":[[0,120],[)" + n(w) + R"(,120]],"stroke":"#171819"},)"
        R"({"type":"circle","x":)" + n(w / 2) + R"(,"y":300,"r":80,"fill":"#1a1b1c","stroke":"#1d1e1f"},)"
        R"({"type":"text","x":)" + n(w / 2) + R"(,"y":130,"text":"Hq","size":20,"align":"center"},)"
        R"({"type":"text","x":)" + n(w) + R"(,"y":180,"text":"Rt","align":"right"},)"
        R"({"type":"text","x":0,"y":180,"text":"Lf","align":"Center"})";
    Drawn drawn(R"({"blocks":[{"type":"canvas","width":)" + n(w) + R"(,"height":400,"shapes":[)" + shapes + "]}]}");
    drawn.tab = c.tab;
    sharp(drawn.host);
    drawn.frame();
    shot(drawn.host, "canvas-" + std::to_string(static_cast<int>(c.tab)));
    // The whole canvas, covered by its first rect.
    const Paint whole = paint_of(drawn.host, theme::rgb(0x050607));
    ASSERT_TRUE(whole.any());
    const ImVec2 at = whole.box.Min;
    EXPECT_NEAR(whole.box.GetWidth(), w * s, 0.01f);
    EXPECT_NEAR(whole.box.GetHeight(), 400 * s, 0.01f);

    const Paint fill = paint_of(drawn.host, theme::rgb(0x0a0b0c));
    ASSERT_TRUE(fill.any());
    EXPECT_NEAR(fill.box.Min.x - at.x, w / 4 * s, 0.01f);
    EXPECT_NEAR(fill.box.Min.y - at.y, 10 * s, 0.01f);
    EXPECT_NEAR(fill.box.GetWidth(), w / 2 * s, 0.01f);
    EXPECT_NEAR(fill.box.GetHeight(), 40 * s, 0.01f);
    EXPECT_NEAR(paint_of(drawn.host, theme::rgb(0x0d0e0f)).top_stroke(), 1.2f, 0.01f) << "the outline is not scaled";

    struct Line {
      std::uint32_t colour;
      float width;
    };
    for (const Line& line : {Line{0x111213, 2 * std::max(s, 0.5f)}, Line{0x141516, 0.5f * std::max(s, 0.5f)},
                             Line{0x171819, 1.5f}}) {
      const Paint stroke = paint_of(drawn.host, theme::rgb(line.colour));
      ASSERT_TRUE(stroke.any()) << line.colour;
      EXPECT_NEAR(stroke.box.GetHeight(), line.width, 0.01f) << line.colour;
      EXPECT_NEAR(stroke.box.GetWidth(), w * s, 0.01f) << line.colour;
    }

    const Paint disc = paint_of(drawn.host, theme::rgb(0x1a1b1c)), ring = paint_of(drawn.host, theme::rgb(0x1d1e1f));
    ASSERT_TRUE(disc.any() && ring.any());
    EXPECT_NEAR(disc.box.GetHeight(), 160 * s, 0.05f);
    EXPECT_NEAR(disc.box.GetCenter().y - at.y, 300 * s, 0.05f);
    // The toolkit lays a circle's outline half a point inside its edge: the ring reaches 1.2 / 2
    // beyond that.
    EXPECT_NEAR(ring.box.GetHeight() - (disc.box.GetHeight() - 1.0f), 1.2f, 0.05f);

    const std::string screen = screen_text::ScreenText().read();
    const auto shrunk = run_box(screen, "Hq"), right = run_box(screen, "Rt"), left = run_box(screen, "Lf");
    ASSERT_TRUE(shrunk && right && left) << screen;
    // A run is as high as the size it is set at (its box in whole pixels).
    EXPECT_NEAR(shrunk->GetHeight(), 20 * s, 1.0f);
    EXPECT_NEAR(right->GetHeight(), 12 * s, 1.0f) << "no size is 12";
    EXPECT_NEAR(shrunk->GetCenter().x - at.x, w / 2 * s, 1.0f) << "anchored at its top's middle";
    EXPECT_NEAR(right->Max.x - at.x, w * s, 1.5f) << "anchored at its top's right end";
    EXPECT_NEAR(left->Min.x - at.x, 0, 1.5f) << "\"Center\" is no alignment";
  }
}

// With no weight above 0 a table's columns are as wide as their widest text and 4 more (half the
// table at most), the first taking what is left over, and all narrowed alike when together too
// wide; weights share the width in proportion. Headers stand over their cells, dim and strong.
TEST(PanelRenderer, ATablesColumnsAreMeasuredUnlessWeighted) {
  struct Case {
    std::string name;
    std::string table;
    float tab;
    // The texts that begin each column, in the header or the first row.
    std::vector<std::string> starts;
    // Each column's start from the first's, in shares of the columns' width (-1: measured, below).
    std::vector<float> shares;
    std::vector<std::string> cut;  // cells shown cut with "…"
  };
  const std::string rows = R"("columns":["Name","State"],"rows":[{"cells":["alpha","running"],"tone":"nonsense"},)"
                           R"({"cells":["beta","stopped for good"]}])";
  const std::string longer = "a cell far wider than a third of this narrow tab";
  const Case cases[] = {
      {"measured", "{" + rows + "}", 600, {"Name", "State"}, {0, -1}, {}},
      {"zero weights", R"({"widths":[0,0],)" + rows + "}", 600, {"Name", "State"}, {0, -1}, {}},
      {"weighted", R"({"widths":[0,3],)" + rows + "}", 600, {"Name", "State"}, {0, 0.25f}, {}},
      // Each long cell on a row of its own, so that each is read apart.
      {"too wide", R"({"rows":[{"cells":["one )" + longer + R"(","",""]},{"cells":["","two )" + longer +
                       R"(",""]},{"cells":["","","three )" + longer + R"("]}]})",
       300, {}, {0, 1.0f / 3, 2.0f / 3}, {"one a cell", "two a cell", "three a cell"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drawn drawn(R"({"blocks":[{"type":"table",)" + c.table.substr(1) + "]}");
    drawn.tab = c.tab;
    float measured = 0;
    drawn.host.frame([&] {
      measured = std::max(ImGui::CalcTextSize("State").x, ImGui::CalcTextSize("stopped for good").x) + 4;
    });
    drawn.frame();
    drawn.frame();
    shot(drawn.host, "table-" + std::to_string(static_cast<int>(c.tab)) + "-" + c.name);
    const std::string screen = screen_text::ScreenText().read();
    const std::size_t count = c.shares.size();
    // The columns share the tab less the gaps between them and the rows' margins of 4.
    const float width = c.tab - 10 * static_cast<float>(count - 1) - 8;
    std::vector<float> lefts;
    if (!c.starts.empty()) {
      for (const std::string& text : c.starts) {
        const auto box = run_box(screen, text);
        ASSERT_TRUE(box) << text << "\n" << screen;
        lefts.push_back(box->Min.x);
      }
      // The first row's cells begin where their headers do.
      const auto alpha = run_box(screen, "alpha"), running = run_box(screen, "running");
      ASSERT_TRUE(alpha && running) << screen;
      EXPECT_NEAR(alpha->Min.x, lefts[0], 1.0f);
      EXPECT_NEAR(running->Min.x, lefts[1], 1.0f);
      EXPECT_TRUE(colours_in(drawn.host, *run_box(screen, "Name")).contains(theme::to_im(theme::TEXT_DIM)));
      // A tone that names no colour leaves the normal text colour.
      EXPECT_TRUE(colours_in(drawn.host, *alpha).contains(theme::to_im(theme::TEXT)));
      EXPECT_FALSE(colours_in(drawn.host, *alpha).contains(theme::to_im(theme::TEXT_DIM)));
    } else {
      for (const auto& [text, box] : runs(screen)) {
        for (const std::string& begin : c.cut) {
          if (text.starts_with(begin)) lefts.push_back(box.Min.x);
        }
      }
      ASSERT_EQ(lefts.size(), count) << screen;
    }
    for (std::size_t k = 1; k < count; ++k) {
      const float share = c.shares[k] < 0 ? (width - measured) / width : c.shares[k];
      EXPECT_NEAR(lefts[k] - lefts[0], share * width + 10 * static_cast<float>(k), 1.5f) << "column " << k << "\n" << screen;
    }
    for (const std::string& begin : c.cut) {
      bool ellipsis = false;
      for (const auto& [text, box] : runs(screen)) ellipsis = ellipsis || (text.starts_with(begin) && text.ends_with("…"));
      EXPECT_TRUE(ellipsis) << begin << "\n" << screen;
    }
  }
}

// Every second row is striped; a row with an action lights under the pointer, shows a hand and
// sends its action when pressed, except while the panel is busy.
TEST(PanelRenderer, AClickableRowLightsUnderThePointerUnlessBusy) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    Drawn drawn(R"({"blocks":[{"type":"table","rows":[{"cells":["plain"]},{"cells":["press me"],"action":"go"}]}]})");
    drawn.busy = busy;
    drawn.frame();
    const auto row = run_box(screen_text::ScreenText().read(), "press me");
    ASSERT_TRUE(row);
    EXPECT_TRUE(painted(drawn.host, theme::rgb(0x18181A))) << "the stripe";
    drawn.host.move_mouse(row->GetCenter().x, row->GetCenter().y);
    drawn.frame();
    drawn.frame();
    EXPECT_EQ(painted(drawn.host, theme::PRESSED), !busy);
    EXPECT_EQ(ImGui::GetMouseCursor() == ImGuiMouseCursor_Hand, !busy);
    drawn.click(row->GetCenter().x, row->GetCenter().y);
    EXPECT_EQ(drawn.last.has_value(), !busy);
    if (drawn.last) EXPECT_EQ(drawn.last->action.value_or(""), "go");
  }
}

// A form stands in its frame; a field shows its label only when it has one, and takes the frame's
// whole inner width however wide the tab is. (Above it a wide canvas and a table, for the picture
// of a narrow and a wide tab.)
TEST(PanelRenderer, AFormsFieldsFillItsFrame) {
  for (const float tab : {300.0f, 880.0f}) {
    SCOPED_TRACE(tab);
    Drawn drawn(R"({"blocks":[{"type":"canvas","width":1200,"height":240,"shapes":[)"
                R"({"type":"rect","x":20,"y":20,"w":400,"h":160,"fill":"violet","stroke":"white","radius":24},)"
                R"({"type":"circle","x":640,"y":100,"r":70,"fill":"cyan","stroke":"pink"},)"
                R"({"type":"line","points":[[760,200],[900,40],[1180,180]],"stroke":"yellow","width":6},)"
                R"({"type":"text","x":600,"y":190,"text":"a canvas 1200 wide","size":36,"align":"center"}]},)"
                R"({"type":"table","columns":["Agent","State","Task"],"rows":[)"
                R"({"cells":["alpha","running","Builds the release notes from the changes"],"action":"row:alpha"},)"
                R"({"cells":["beta","stopped","-"],"tone":"red"},{"cells":["gamma","waiting"]}]},)"
                R"({"type":"form","id":"f","submit":"Send","fields":[)"
                R"({"name":"query","label":"Search for"},{"name":"unlabelled_key"}]}]})");
    drawn.tab = tab;
    drawn.frame();
    drawn.frame();
    shot(drawn.host, "form-" + std::to_string(static_cast<int>(tab)));
    const std::string screen = screen_text::ScreenText().read();
    const auto label = run_box(screen, "Search for");
    ASSERT_TRUE(label) << screen;
    EXPECT_FALSE(screen_text::shows(screen, "unlabelled_key")) << screen;
    EXPECT_TRUE(colours_in(drawn.host, *label).contains(theme::to_im(theme::TEXT)));
    const Paint frame = paint_of(drawn.host, theme::BASE), edge = paint_of(drawn.host, theme::HAIRLINE);
    ASSERT_TRUE(frame.any() && edge.any());
    EXPECT_NEAR(edge.box.GetWidth(), tab, 1.0f);
    // The fields' wells: from the frame's left margin to its right one.
    const Paint wells = paint_of(drawn.host, theme::WELL);
    ASSERT_TRUE(wells.any());
    EXPECT_NEAR(wells.box.Min.x - edge.box.Min.x, 12, 1.0f);
    EXPECT_NEAR(edge.box.Max.x - wells.box.Max.x, 12, 1.0f);
  }
}

}  // namespace

}  // namespace plugin_panel_view_test
