// The window host's own parts: text layout, the repaint scheduler, animations, wake-ups,
// PNG round trips and the headless host.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/headless.hpp"
#include "base/image.hpp"
#include "gui/fonts.hpp"
#include "gui/heap_release.hpp"
#include "gui/png.hpp"
#include "gui/repaint.hpp"
#include "gui/root_window.hpp"
#include "gui/shadow.hpp"
#include "gui/text_layout.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace gui_host_test {

namespace {

TEST(GuiRepaint, APanelThatAppearsAfterAWakeIsMeasuredOnceThenDrawnAndAsksNoMore) {
  gui::HeadlessHost host;
  bool panel = false, popup = false, fitted = false;
  auto draw = [&] {
    if (panel) {
      ImGui::Begin("Late panel", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
      ImGui::TextUnformatted("first screen");
      ImGui::End();
    }
    if (fitted) {
      // The launch dialog's way: its height fits its content again in every frame.
      ImGui::SetNextWindowPos(ImVec2(400, 40));
      ImGui::SetNextWindowSize(ImVec2(300, 0));
      ImGui::Begin("Fitted", nullptr, ImGuiWindowFlags_NoSavedSettings);
      ImGui::TextUnformatted("body");
      ImGui::End();
    }
    ImGui::Begin("Host");
    if (popup) {
      ImGui::OpenPopup("menu");
      popup = false;
    }
    if (ImGui::BeginPopup("menu")) {
      ImGui::TextUnformatted("item");
      ImGui::EndPopup();
    }
    ImGui::End();
  };
  auto hidden = [](const char* name) {
    ImGuiWindow* window = ImGui::FindWindowByName(name);
    return !window || !window->Active || window->Hidden;
  };
  host.raw_frame(draw);
  host.raw_frame(draw);
  EXPECT_FALSE(gui::window_being_measured()) << "an idle window asks for no frame";

  struct Case {
    const char* name;
    std::function<void()> appear;
    const char* window;
  };
  const Case cases[] = {
      {"panel", [&] { panel = true; }, "Late panel"},
      {"popup", [&] { popup = true; }, "##Popup_"},
      {"auto-fitted dialog", [&] { fitted = true; }, "Fitted"},
  };
  for (const Case& c : cases) {
    c.appear();  // what a worker's wake brought
    host.raw_frame(draw);
    EXPECT_TRUE(gui::window_being_measured()) << c.name << ": measured in this frame, not drawn";
    host.raw_frame(draw);
    EXPECT_FALSE(gui::window_being_measured()) << c.name << ": settled after one more frame";
    if (std::string_view(c.window) != "##Popup_") EXPECT_FALSE(hidden(c.window)) << c.name;
    for (int i = 0; i < 4; ++i) {
      host.raw_frame(draw);
      EXPECT_FALSE(gui::window_being_measured()) << c.name << ": a settled window asks for nothing, frame " << i;
    }
  }
  // A window left behind while hidden does not ask for frames forever.
  panel = false;
  fitted = false;
  host.raw_frame(draw);
  panel = true;
  host.raw_frame(draw);
  panel = false;
  host.raw_frame(draw);
  EXPECT_FALSE(gui::window_being_measured());
}

TEST(GuiTextLayout, WrapsBetweenWordsLimitsRowsAndCutsWithEllipsis) {
  gui::HeadlessHost host;
  const gui::Fonts& fonts = host.context().fonts();
  auto lay = [&](std::vector<gui::TextSection> sections, float wrap, int rows) {
    gui::LayoutOptions options;
    options.wrap_width = wrap;
    options.max_rows = rows;
    return gui::layout_text(fonts, sections, options);
  };
  const gui::TextSection words{"alpha beta gamma delta epsilon", gui::Family::Proportional, 14};
  auto unlimited = lay({words}, 90, 0);
  EXPECT_GT(unlimited.rows, 2);
  EXPECT_FALSE(unlimited.elided);
  EXPECT_LE(unlimited.width, 90);
  // Words are kept whole where they fit.
  EXPECT_EQ(unlimited.text().find("alp\n"), std::string::npos);

  auto two = lay({words}, 90, 2);
  EXPECT_EQ(two.rows, 2);
  EXPECT_TRUE(two.elided);
  EXPECT_TRUE(two.text().ends_with("…"));
  EXPECT_LE(two.width, 90);

  // A word longer than the row breaks inside the word.
  auto long_word = lay({{"Supercalifragilisticexpialidocious", gui::Family::Proportional, 14}}, 60, 0);
  EXPECT_GT(long_word.rows, 1);
  EXPECT_LE(long_word.width, 60);

  // Sections keep their own sizes; a line break starts a row.
  auto sections = lay({{"Title", gui::Family::Proportional, 14}, {"\nsub", gui::Family::Proportional, 11}}, 200, 2);
  EXPECT_EQ(sections.rows, 2);
  EXPECT_EQ(sections.text(), "Title\nsub");
  EXPECT_NEAR(sections.height, 25, 0.01);

  auto empty = lay({{"", gui::Family::Proportional, 14}}, 100, 1);
  EXPECT_TRUE(empty.empty());
}

// Measuring alone must wrap exactly as the full layout does: the console sizes its rows with one
// and paints them with the other.
TEST(GuiTextLayout, MeasuringRowsMatchesTheLayoutToTheBit) {
  gui::HeadlessHost host;
  const gui::Fonts& fonts = host.context().fonts();
  const std::string texts[] = {
      "",
      "one",
      "\n\n",
      "words that wrap between them at the width given",
      "trailing spaces at a wrap      and more words after them",
      "averyveryverylongwordwithoutanyspacethatmustbreakinsideitself and then words",
      "lines\nthat end   \nwith spaces   \n",
      "wide 处理失败 ünïcödé ✓ characters mixed with ascii text to wrap",
      std::string("bad \xff\xfe bytes and a cut \xe5\xa4"),
      "  leading spaces and\ttabs\tin\tthe line",
  };
  const float widths[] = {0.5f, 7, 33.3f, 80, 151.7f, 1000};
  for (const gui::Family family : {gui::Family::Monospace, gui::Family::Proportional}) {
    for (const std::string& text : texts) {
      for (const float width : widths) {
        for (const bool anywhere : {false, true}) {
          gui::LayoutOptions options;
          options.wrap_width = width;
          options.break_anywhere = anywhere;
          const gui::TextLayout laid = gui::layout_text(fonts, {gui::TextSection{text, family, 13}}, options);
          const gui::RowMeasure measured = gui::measure_rows(fonts, text, family, 13, width, anywhere);
          SCOPED_TRACE(testing::Message() << "\"" << text << "\" at " << width << (anywhere ? ", anywhere" : ""));
          EXPECT_EQ(measured.row_chars, laid.row_chars);
          EXPECT_EQ(measured.width, laid.width);
        }
      }
    }
  }
}

TEST(GuiRepaint, EarliestDeadlineWinsAndIdleMeansNoDeadline) {
  gui::RepaintScheduler repaint;
  EXPECT_FALSE(repaint.deadline().has_value());
  EXPECT_FALSE(repaint.due(100));
  repaint.request_after(10, 0.25);
  repaint.request_after(10, 0.05);
  repaint.request_after(10, 0.1);
  EXPECT_DOUBLE_EQ(*repaint.deadline(), 10.05);
  EXPECT_FALSE(repaint.due(10.04));
  EXPECT_TRUE(repaint.due(10.05));
  // A passed deadline is used up: the window goes idle again.
  EXPECT_FALSE(repaint.deadline().has_value());
  EXPECT_FALSE(repaint.due(11));
}

TEST(GuiRepaint, WorkersWakeTheLoopFromOtherThreads) {
  gui::Waker waker = gui::Waker::headless();
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([copy = waker] { copy.wake(); });
  for (auto& w : workers) w.join();
  EXPECT_EQ(waker.wakes(), 4u);
}

TEST(GuiHeapRelease, ArmedByEachFrameAndDueOnceTheWindowHasIdled) {
  gui::HeapRelease release(1.0);
  // Nothing drawn yet: the loop has no reason to wake.
  EXPECT_FALSE(release.deadline().has_value());
  EXPECT_FALSE(release.due(50));
  release.frame_drawn(10);
  release.frame_drawn(10.5);  // a later frame pushes the release back
  EXPECT_DOUBLE_EQ(*release.deadline(), 11.5);
  EXPECT_FALSE(release.due(11.4));
  EXPECT_TRUE(release.due(11.5));
  release.release();
  // Released: an idle window sleeps until the next frame arms it again.
  EXPECT_FALSE(release.deadline().has_value());
  EXPECT_FALSE(release.due(100));
  release.frame_drawn(100);
  EXPECT_TRUE(release.due(101));
}

TEST(GuiMemory, AnimationsMoveLinearlyAndRestartFromTheShownValue) {
  gui::Memory memory;
  gui::RepaintScheduler repaint;
  EXPECT_FLOAT_EQ(gui::animate_value(memory, repaint, 7, 0.2f, 1.0f, 0.0), 0.2f);
  EXPECT_FALSE(repaint.deadline().has_value());
  EXPECT_FLOAT_EQ(gui::animate_value(memory, repaint, 7, 1.0f, 1.0f, 1.0), 0.2f);
  EXPECT_NEAR(gui::animate_value(memory, repaint, 7, 1.0f, 1.0f, 1.5), 0.6f, 1e-5);
  EXPECT_TRUE(repaint.deadline().has_value());
  // New target half-way: the move restarts from 0.6.
  EXPECT_NEAR(gui::animate_value(memory, repaint, 7, 0.0f, 1.0f, 1.5), 0.6f, 1e-5);
  EXPECT_NEAR(gui::animate_value(memory, repaint, 7, 0.0f, 1.0f, 2.0), 0.3f, 1e-5);
  EXPECT_FLOAT_EQ(gui::animate_value(memory, repaint, 7, 0.0f, 1.0f, 9.0), 0.0f);
}

TEST(GuiPng, ScreenshotsAreWrittenAsPngFiles) {
  gui::Image image{3, 2, {}};
  for (int i = 0; i < 3 * 2 * 4; ++i) image.rgba.push_back(static_cast<std::uint8_t>(i * 10));
  const std::string path = ::testing::TempDir() + "gui-png-shot.png";
  ASSERT_TRUE(gui::write_png(path, image).has_value());
  std::ifstream file(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto decoded = base::image::decode(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->width, 3);
  EXPECT_EQ(decoded->rgba, image.rgba);
  std::remove(path.c_str());
}

TEST(GuiFonts, ABakeHoldsTheDrawnGlyphsOnlyAndReleasesTheFontFiles) {
  gui::Fonts fonts;
  ImFontAtlas atlas;
  fonts.build(atlas, 1.0f);
  for (const ImFontConfig& config : atlas.ConfigData) EXPECT_EQ(config.FontData, nullptr);
  ImFont* body = fonts.font(gui::Family::Proportional, 14.5f);
  ASSERT_NE(body, nullptr);
  EXPECT_FLOAT_EQ(body->FontSize, 14.5f);
  // Letters, punctuation and the views' marks; U+23F3 comes from the symbol fallback.
  for (char32_t c : {U'A', U'é', U'Ж', U'Ω', U'·', U'…', U'—', U'→', U'↩', U'≠', U'⋯', U'●', U'▸', U'✔', U'⟳', U'⏳'}) {
    EXPECT_NE(body->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << std::hex << static_cast<int>(c);
  }
  // Nothing that no view draws: box drawing is a terminal's to add, ideographs too.
  EXPECT_EQ(body->FindGlyphNoFallback(0x2500), nullptr);
  EXPECT_EQ(body->FindGlyphNoFallback(0x4E00), nullptr);
  EXPECT_EQ(body->FindGlyphNoFallback(0x2700), nullptr);
  // The texture is as tall as its glyphs.
  EXPECT_LE(atlas.TexWidth * atlas.TexHeight, 2048 * 1024);
  EXPECT_FALSE(fonts.needs_bake(1.0f));

  // A new display scale bakes again at the new pixel sizes.
  const float advance = body->FindGlyph('M')->AdvanceX;
  ASSERT_TRUE(fonts.needs_bake(2.0f));
  fonts.build(atlas, 2.0f);
  body = fonts.font(gui::Family::Proportional, 14.5f);
  EXPECT_FLOAT_EQ(body->FontSize, 29.0f);
  EXPECT_GT(body->FindGlyph('M')->AdvanceX, 1.8f * advance);
  EXPECT_NE(body->FindGlyphNoFallback(0x2714), nullptr);
  for (const ImFontConfig& config : atlas.ConfigData) EXPECT_EQ(config.FontData, nullptr);

  // Ranges a view adds reach only their family.
  const gui::GlyphRange box[] = {{0x2500, 0x257F}};
  fonts.add_ranges(gui::Family::Monospace, box);
  ASSERT_TRUE(fonts.needs_bake(2.0f));
  fonts.build(atlas, 2.0f);
  EXPECT_NE(fonts.font(gui::Family::Monospace, 13)->FindGlyphNoFallback(0x2502), nullptr);
  EXPECT_EQ(fonts.font(gui::Family::Proportional, 14.5f)->FindGlyphNoFallback(0x2502), nullptr);
}

// A terminal's U+FFFD lies far above every other glyph of the monospace font; the index by code
// point ends below it, and every code point still finds the glyph and advance that the toolkit's
// own whole index gives it.
TEST(GuiFonts, TheIndexEndsBelowAFallbackGlyphFarAboveTheOthersAndEveryCodePointFindsTheSameGlyph) {
  gui::Fonts fonts;
  ImFontAtlas atlas;
  const gui::GlyphRange terminal[] = {{0x2500, 0x257F}, {0x2800, 0x28FF}, {0xE0A0, 0xE0D4}, {0xFFFD, 0xFFFD}};
  fonts.add_ranges(gui::Family::Monospace, terminal);
  fonts.build(atlas, 1.0f);
  ImFont* mono = fonts.font(gui::Family::Monospace, 13);
  ASSERT_NE(mono, nullptr);
  ASSERT_NE(mono->FallbackGlyph, nullptr);
  ASSERT_EQ(mono->FallbackGlyph->Codepoint, 0xFFFDu);
  EXPECT_LE(mono->IndexLookup.Size, 0x2900);
  EXPECT_EQ(mono->IndexAdvanceX.Size, mono->IndexLookup.Size);
  // Present glyphs, gaps between ranges, code points never baked, U+FFFD itself and the last one.
  const ImWchar probes[] = {'A', 0x00E9, 0x2502, 0x2580, 0x28FF, 0x2900, 0x4E00, 0xE0A0, 0xE0D4, 0xFFFC, 0xFFFD, 0xFFFE};
  struct Found {
    unsigned int codepoint;
    float advance;
  };
  std::vector<Found> shrunk;
  for (ImWchar c : probes) shrunk.push_back({mono->FindGlyph(c)->Codepoint, mono->GetCharAdvance(c)});
  // The toolkit's own index over the same glyphs, as long as the highest of them.
  mono->BuildLookupTable();
  EXPECT_EQ(mono->IndexLookup.Size, 0xFFFE);
  for (std::size_t i = 0; i < std::size(probes); ++i) {
    EXPECT_EQ(shrunk[i].codepoint, mono->FindGlyph(probes[i])->Codepoint) << std::hex << probes[i];
    EXPECT_EQ(shrunk[i].advance, mono->GetCharAdvance(probes[i])) << std::hex << probes[i];
  }
  EXPECT_EQ(shrunk[0].codepoint, static_cast<unsigned int>('A'));
  EXPECT_EQ(shrunk[2].codepoint, 0x2502u);
  EXPECT_EQ(shrunk[10].codepoint, 0xFFFDu);
  // The proportional font has no U+FFFD: its index is the toolkit's own.
  ImFont* body = fonts.font(gui::Family::Proportional, 14.5f);
  const int length = body->IndexLookup.Size;
  body->BuildLookupTable();
  EXPECT_EQ(body->IndexLookup.Size, length);
}

TEST(GuiFonts, GlyphsAViewAddsAreBakedBeforeItsHostsNextFrame) {
  gui::HeadlessHost host;
  gui::Fonts& fonts = host.context().fonts();
  const std::uint64_t generation = fonts.generation();
  const gui::GlyphRange box[] = {{0x2500, 0x257F}};
  fonts.add_ranges(gui::Family::Monospace, box);
  host.frame([&] {
    EXPECT_NE(fonts.font(gui::Family::Monospace, 13)->FindGlyphNoFallback(0x2502), nullptr);
    const auto line = gui::layout_line(fonts, "\u2502\u2502", gui::Family::Monospace, 13, 0xFFFFFFFF);
    EXPECT_NEAR(line.width, 2 * fonts.font(gui::Family::Monospace, 13)->FindGlyph('x')->AdvanceX, 0.01);
  });
  EXPECT_GT(fonts.generation(), generation);
  // Other hosts keep the process's shared atlas.
  gui::HeadlessHost other;
  other.frame([&] {
    EXPECT_EQ(other.context().fonts().font(gui::Family::Monospace, 13)->FindGlyphNoFallback(0x2502), nullptr);
  });
}

TEST(GuiRootWindow, FramesAreDrawnInOneWindowCoveringTheDisplay) {
  gui::HeadlessHost host(640, 480);
  host.frame([] {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    EXPECT_STREQ(window->Name, gui::ROOT_WINDOW_NAME);
    EXPECT_EQ(window->Pos.x, 0);
    EXPECT_EQ(window->Pos.y, 0);
    EXPECT_EQ(window->Size.x, 640);
    EXPECT_EQ(window->Size.y, 480);
    EXPECT_EQ(ImGui::GetCursorScreenPos().x, 0);  // no padding
    EXPECT_EQ(window->WindowBorderSize, 0);
  });
}

// A side-by-side panel goes to the back when it is made; the frame that makes it may be the last
// one drawn for a while, so the root's ground must already lie behind it in that frame.
TEST(GuiRootWindow, APanelMadeInAFrameIsDrawnInFrontOfTheRootInThatFrame) {
  gui::HeadlessHost host(640, 480);
  host.frame([] {});
  host.frame([] {
    ImGui::SetNextWindowPos(ImVec2(400, 0));
    ImGui::SetNextWindowSize(ImVec2(240, 480));
    ImGui::Begin("side panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::End();
  });
  ImDrawData* data = host.draw_data();
  int root = -1, panel = -1;
  for (int i = 0; i < data->CmdListsCount; ++i) {
    const std::string_view owner = data->CmdLists[i]->_OwnerName ? data->CmdLists[i]->_OwnerName : "";
    if (owner == gui::ROOT_WINDOW_NAME) root = i;
    if (owner == "side panel") panel = i;
  }
  ASSERT_GE(root, 0);
  ASSERT_GE(panel, 0);
  EXPECT_LT(root, panel);
}

TEST(GuiInputEvents, AViewConsumesAPasteSoNoOtherViewSeesIt) {
  gui::InputEvents events;
  events.push({gui::EventKind::Text, 0, 0, true, false, "a"});
  events.push({gui::EventKind::Paste, 0, 0, true, false, "pasted"});
  gui::InputEvent* paste = events.first(gui::EventKind::Paste);
  ASSERT_NE(paste, nullptr);
  EXPECT_EQ(paste->text, "pasted");
  paste->consumed = true;
  EXPECT_EQ(events.first(gui::EventKind::Paste), nullptr);
  EXPECT_NE(events.first(gui::EventKind::Text), nullptr);
}

TEST(GuiHeadless, FramesDrawWithoutAWindowAndShadowsStayBeneath) {
  gui::HeadlessHost host(640, 480);
  int frames = 0;
  host.frame([&] {
    ++frames;
    ImDrawList* list = ImGui::GetWindowDrawList();
    gui::soft_shadow(list, 100, 100, 200, 160, 3, gui::Shadow{0, 12, 32, 2, 190});
    list->AddRectFilled(ImVec2(100, 100), ImVec2(200, 160), IM_COL32_WHITE);
  });
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(host.context().frame_number(), 1u);
  ImDrawData* data = host.draw_data();
  ASSERT_GT(data->CmdListsCount, 0);
  EXPECT_FLOAT_EQ(data->DisplaySize.x, 640);
  // The shadow reaches beyond the box by its blur and offset, and is all black.
  float max_y = 0;
  for (const ImDrawVert& v : data->CmdLists[0]->VtxBuffer) {
    if ((v.col & IM_COL32(255, 255, 255, 0)) == 0) max_y = std::max(max_y, v.pos.y);
  }
  EXPECT_GT(max_y, 160 + 12);
}

}  // namespace

}  // namespace gui_host_test
