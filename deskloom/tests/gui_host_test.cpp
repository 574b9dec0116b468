// The window host's own parts: text layout, the repaint scheduler, animations, wake-ups,
// PNG round trips and the headless host.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <imgui.h>

#include "gui/headless.hpp"
#include "gui/png.hpp"
#include "gui/shadow.hpp"
#include "gui/text_layout.hpp"

namespace {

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

TEST(GuiPng, RoundTripAndRefusals) {
  gui::Image image{3, 2, {}};
  for (int i = 0; i < 3 * 2 * 4; ++i) image.rgba.push_back(static_cast<std::uint8_t>(i * 10));
  auto encoded = gui::encode_png(image);
  ASSERT_TRUE(encoded.has_value());
  std::vector<std::uint8_t> bytes(encoded->begin(), encoded->end());
  auto decoded = gui::decode_png(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->width, 3);
  EXPECT_EQ(decoded->rgba, image.rgba);

  std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  EXPECT_FALSE(gui::decode_png(junk).has_value());
  std::vector<std::uint8_t> truncated(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
  EXPECT_FALSE(gui::decode_png(truncated).has_value());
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
