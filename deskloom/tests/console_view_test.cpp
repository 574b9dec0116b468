// The transcript view in headless frames: the reading position survives eviction, new output
// above it and layout switches; the newest-output chip counts; find, selection and copy; the
// copy owner among several consoles.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <SDL_keycode.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "console_test_support.hpp"
#include "gui/headless.hpp"
#include "gui/touch_events.hpp"
#include "layout_probe.hpp"
#include "transcript_probe.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace console_view_test {

namespace {

using namespace console_test;
using structured_console::Anchor;
using structured_console::ConsoleLayout;

// One console drawn as the panel draws it: rail, transcript and composer.
struct View {
  gui::HeadlessHost host{900, 700};
  Console console;
  structured_console::ConsoleView console_view;
  ImRect chip;  // the newest-output chip
  ImVec2 transcript_origin;
  float height = 420;
  std::optional<std::string> sent;
  bool can_send = true;
  bool queue = false;

  std::function<void()> draw() {
    return [this] {
      console_view.rail_controls(host.context(), console);
      chip = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
      transcript_origin = ImGui::GetCursorScreenPos();
      console_view.history_ui(host.context(), console, height);
      if (auto text = console_view.input_ui(host.context(), console, can_send, queue)) sent = text;
    };
  }
  void frames(int n = 1) {
    for (int i = 0; i < n; ++i) host.frame(draw());
  }
  // Scrolls up with the wheel over the transcript until the view no longer follows.
  void scroll_up(float steps) {
    host.move_mouse(transcript_origin.x + 200, transcript_origin.y + 100);
    host.wheel(0, steps);
    frames(2);
  }
};

void add_paragraphs(Console& console, int count, int first = 0) {
  for (int i = first; i < first + count; ++i) {
    console.note_row("n", fmt::format("paragraph {} ", i) + std::string(static_cast<std::size_t>(40 + (i * 37) % 300), 'w'),
                     structured_console::Author::Local, structured_console::Severity::Neutral);
  }
}

TEST(ConsoleView, TheReadingPositionSurvivesEvictionNewOutputAndLayoutSwitches) {
  View view;
  view.console.layout = ConsoleLayout::Console;
  add_paragraphs(view.console, 1000);
  view.console.event(event(structured::CommandOutputDelta{"c", "first\n"}));
  add_paragraphs(view.console, 999, 1000);
  view.frames(3);
  EXPECT_TRUE(view.console.follow);
  view.scroll_up(60);
  ASSERT_FALSE(view.console.follow);
  ASSERT_TRUE(view.console.scroll_anchor.has_value());
  const auto anchor = *view.console.scroll_anchor;
  ASSERT_TRUE(anchor.first.character.has_value());

  // New rows evict the oldest ones above the reading position.
  add_paragraphs(view.console, 50, 2000);
  ASSERT_TRUE(view.console.find_row("row-1001"));
  view.frames(2);
  EXPECT_TRUE(view.console.trimmed);
  ASSERT_TRUE(view.console.scroll_anchor.has_value());
  EXPECT_EQ(view.console.scroll_anchor->first, anchor.first);
  EXPECT_NEAR(view.console.scroll_anchor->second, anchor.second, 0.01f);
  EXPECT_EQ(view.console.unseen, 50u);
  EXPECT_EQ(view.console.newest_chip_label(), "live · 50");

  // A row above the reading position grows, then collapses past 12 lines.
  for (int i = 0; i < 20; ++i) {
    view.console.event(event(structured::CommandOutputDelta{"c", fmt::format("more {}\n", i)}));
    view.frames(1);
    EXPECT_EQ(view.console.scroll_anchor->first, anchor.first);
  }

  // Switching layouts looks the character up in the new display lines.
  for (ConsoleLayout layout : {ConsoleLayout::Chat, ConsoleLayout::Assistant, ConsoleLayout::Console}) {
    view.console.choose_layout(layout);
    view.frames(2);
    ASSERT_TRUE(view.console.scroll_anchor.has_value());
    EXPECT_EQ(view.console.scroll_anchor->first.id, anchor.first.id);
    const std::size_t index = *view.console.find_row(anchor.first.id);
    const auto& starts = view.console.rows()[index].wrap_starts;
    // The anchored character lies on the display line now at the top of the view.
    const std::size_t character = *view.console.scroll_anchor->first.character;
    const auto line = std::upper_bound(starts.begin(), starts.end(), *anchor.first.character) - starts.begin() - 1;
    EXPECT_EQ(character, starts[static_cast<std::size_t>(line)]);
  }
  view.console.toggle_wrap();
  view.frames(2);
  EXPECT_EQ(view.console.scroll_anchor->first.id, anchor.first.id);

  // Evicting the anchored row itself: the view stays put for a frame and anchors anew.
  const std::size_t anchored = *view.console.find_row(anchor.first.id);
  add_paragraphs(view.console, static_cast<int>(anchored) + 2, 3000);
  view.frames(2);
  ASSERT_TRUE(view.console.scroll_anchor.has_value());
  EXPECT_NE(view.console.scroll_anchor->first.id, anchor.first.id);
}

// Long paragraphs read at one width, the view then narrowed, so that every row above the reader
// waits to be measured again: each wheel notch up, the first from the newest output included,
// moves the text in view by the same distance, in each layout. Rows measured exactly in the
// frame of a notch, above the reader's place, once moved everything below them, and a notch then
// moved the text by more or less than the others.
TEST(ConsoleView, EveryWheelNotchAfterTheViewNarrowedMovesTheTextAlike) {
  for (ConsoleLayout layout : {ConsoleLayout::Console, ConsoleLayout::Chat, ConsoleLayout::Assistant}) {
    SCOPED_TRACE(fmt::format("layout {}", static_cast<int>(layout)));
    View view;
    view.console.layout = layout;
    add_paragraphs(view.console, 300);
    view.frames(3);
    ASSERT_TRUE(view.console.follow);
    ImGui::SetCurrentContext(view.host.context().imgui());
    ImGui::GetIO().DisplaySize = ImVec2(640, 700);
    view.frames(3);
    view.host.move_mouse(view.transcript_origin.x + 200, view.transcript_origin.y + 150);
    view.frames(1);
    // Where the row in the middle of the view stands in it.
    const auto middle_row = [&] {
      return view.console.rows()[view.console.row_at(view.console.scroll_offset + view.height / 2)].id;
    };
    const auto shown_at = [&](const std::string& id) {
      const auto index = view.console.find_row(id);
      EXPECT_TRUE(index.has_value());
      return index ? view.console.tops()[*index] - view.console.scroll_offset : 0.0f;
    };
    std::vector<float> moves;
    for (int i = 0; i < 12; ++i) {
      const std::string id = middle_row();
      const float before = shown_at(id);
      view.host.wheel(0, 1);
      view.frames(1);
      moves.push_back(shown_at(id) - before);
      // The place holds in the frames after the notch.
      const float moved = shown_at(id);
      view.frames(2);
      EXPECT_NEAR(shown_at(id), moved, 0.5f) << "after notch " << i + 1;
    }
    ASSERT_GT(moves.front(), 20.0f);
    for (std::size_t i = 0; i < moves.size(); ++i) {
      EXPECT_NEAR(moves[i], moves.front(), 0.5f) << "notch " << i + 1 << " of " << fmt::format("{}", fmt::join(moves, ", "));
    }
  }
}

// Wheel steps one after the other, up from the newest output and down again, each move the view
// as far as a step goes, and between steps the place holds; rows arriving at the end while the
// user reads further up move nothing. The view follows again once a step reaches the end.
TEST(ConsoleView, EveryWheelStepMovesTheViewAndThePlaceHoldsBetweenSteps) {
  View view;
  view.console.layout = ConsoleLayout::Console;
  add_paragraphs(view.console, 300);
  view.frames(3);
  ASSERT_TRUE(view.console.follow);
  view.host.move_mouse(view.transcript_origin.x + 200, view.transcript_origin.y + 150);
  view.frames(1);
  // How far a step moves the view over the text: the row in the middle of the view moves the
  // other way on screen (rows measured as they come into view change the offset itself).
  const auto step = [&](float dy) {
    const std::string id =
        view.console.rows()[view.console.row_at(view.console.scroll_offset + view.height / 2)].id;
    const auto shown_at = [&] {
      return view.console.tops()[*view.console.find_row(id)] - view.console.scroll_offset;
    };
    const float before = shown_at();
    view.host.wheel(0, dy);
    view.frames(1);
    const float moved = view.console.scroll_offset;
    const float after = shown_at();
    // The place holds in the frames after the step.
    view.frames(2);
    EXPECT_NEAR(view.console.scroll_offset, moved, 0.5f);
    return before - after;
  };
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(fmt::format("step {} up", i + 1));
    EXPECT_LT(step(1), -20.0f);
    EXPECT_FALSE(view.console.follow);
  }
  // New output at the end while the user reads further up: the place stays.
  const float reading = view.console.scroll_offset;
  const auto anchor = view.console.scroll_anchor;
  add_paragraphs(view.console, 20, 300);
  view.frames(2);
  EXPECT_NEAR(view.console.scroll_offset, reading, 0.5f);
  EXPECT_EQ(view.console.scroll_anchor->first, anchor->first);
  EXPECT_EQ(view.console.unseen, 20u);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(fmt::format("step {} down", i + 1));
    EXPECT_GT(step(-1), 20.0f);
    EXPECT_FALSE(view.console.follow);
  }
  // Steps down to the end: the view follows again.
  for (int i = 0; i < 40 && !view.console.follow; ++i) step(-1);
  EXPECT_TRUE(view.console.follow);
  EXPECT_EQ(view.console.unseen, 0u);
}

// A find's step puts a long message's top at the view's top; the wheel then reaches the match
// further down, step by step, and back up.
TEST(ConsoleView, TheWheelMovesOnFromWhereAFindStepLeftTheView) {
  View view;
  view.console.layout = ConsoleLayout::Console;
  add_paragraphs(view.console, 100);
  std::string long_message;
  for (int line = 0; line < 30; ++line) long_message += fmt::format("line {} of the long message\n", line);
  long_message += "the needle is at the end";
  view.console.note("n", long_message);
  add_paragraphs(view.console, 100, 100);
  view.frames(3);
  view.host.move_mouse(view.transcript_origin.x + 300, view.transcript_origin.y + 200);
  view.host.tap_code(SDLK_f, view.draw(), gui::kCtrl);
  ASSERT_TRUE(view.console_view.find_open);
  view.host.type_text("needle");
  view.frames(1);
  view.host.tap(gui::Key::Enter, view.draw());
  view.frames(1);
  ASSERT_EQ(view.console.find_cursor, 100u);
  const float message_top = view.console.tops()[100];
  EXPECT_NEAR(view.console.scroll_offset, message_top, 1.0f);
  float last = view.console.scroll_offset;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(fmt::format("step {} down", i + 1));
    view.host.wheel(0, -1);
    view.frames(2);
    EXPECT_GT(view.console.scroll_offset, last + 20.0f);
    last = view.console.scroll_offset;
  }
  // The match's line, near the message's end, is reached.
  EXPECT_GT(last + view.height, view.console.tops()[101] - 60.0f);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(fmt::format("step {} up", i + 1));
    view.host.wheel(0, 1);
    view.frames(2);
    EXPECT_LT(view.console.scroll_offset, last - 20.0f);
    last = view.console.scroll_offset;
  }
}

// The scrollbar's thumb dragged, from the newest output and again once scrolled back, moves the
// view with it, held and once released.
TEST(ConsoleView, DraggingTheScrollbarThumbMovesTheView) {
  View view;
  view.console.layout = ConsoleLayout::Console;
  add_paragraphs(view.console, 300);
  view.frames(3);
  for (const float by : {-120.0f, -60.0f, 80.0f}) {
    SCOPED_TRACE(fmt::format("dragged by {}", by));
    ImGuiWindow* window = transcript_probe::scroll_window(view.console.console_id);
    ASSERT_NE(window, nullptr);
    const ImVec2 thumb = transcript_probe::thumb_centre(window);
    const float before = view.console.scroll_offset;
    view.host.move_mouse(thumb.x, thumb.y);
    view.frames(1);
    view.host.mouse_down(true);
    view.frames(1);
    for (int part = 1; part <= 4; ++part) {
      view.host.move_mouse(thumb.x, thumb.y + by * static_cast<float>(part) / 4);
      view.frames(1);
    }
    const float moved = view.console.scroll_offset;
    EXPECT_GT(std::abs(moved - before), 200.0f);
    EXPECT_EQ(moved > before, by > 0);
    // The rows the thumb brought into view are measured as they show, which moves the content
    // under a thumb held still by a little; then the place holds.
    view.frames(3);
    const float held = view.console.scroll_offset;
    EXPECT_NEAR(held, moved, 300.0f);
    view.frames(2);
    EXPECT_NEAR(view.console.scroll_offset, held, 0.5f) << "while held";
    view.host.mouse_down(false);
    view.frames(3);
    EXPECT_NEAR(view.console.scroll_offset, held, 0.5f) << "once released";
    EXPECT_FALSE(view.console.follow);
    EXPECT_FALSE(view.console.selection.has_value());
  }
}

// A finger moved over the transcript moves it by as far as it went, up and then down, and the
// press the window system makes of the touch selects nothing; once lifted, the place holds.
TEST(ConsoleView, AFingerMovedOverTheTranscriptScrollsIt) {
  View view;
  view.console.layout = ConsoleLayout::Console;
  add_paragraphs(view.console, 300);
  view.frames(3);
  const float x = view.transcript_origin.x + 200, y = view.transcript_origin.y + 150;
  const auto touch = [&](gui::TouchPhase phase, float at) {
    gui::touch_events(view.host.context()).push_back({1, 7, phase, x, at});
  };
  touch(gui::TouchPhase::Start, y);
  view.host.move_mouse(x, y);
  view.host.mouse_down(true);
  view.frames(1);
  const float start = view.console.scroll_offset;
  // Down the screen: back in the transcript.
  for (int i = 1; i <= 4; ++i) {
    touch(gui::TouchPhase::Move, y + 30.0f * static_cast<float>(i));
    view.host.move_mouse(x, y + 30.0f * static_cast<float>(i));
    view.frames(1);
  }
  EXPECT_NEAR(view.console.scroll_offset, start - 120, 2.0f);
  EXPECT_FALSE(view.console.follow);
  // Up the screen again by half as far.
  for (int i = 1; i <= 2; ++i) {
    touch(gui::TouchPhase::Move, y + 120 - 30.0f * static_cast<float>(i));
    view.frames(1);
  }
  EXPECT_NEAR(view.console.scroll_offset, start - 60, 2.0f);
  touch(gui::TouchPhase::End, y + 60);
  view.host.mouse_down(false);
  view.frames(3);
  EXPECT_NEAR(view.console.scroll_offset, start - 60, 2.0f);
  EXPECT_FALSE(view.console.selection.has_value());
}

TEST(ConsoleView, TheNewestOutputChipCountsRowsAndReturnsToTheEnd) {
  View view;
  add_paragraphs(view.console, 80);
  view.frames(3);
  view.scroll_up(40);
  ASSERT_FALSE(view.console.follow);
  for (int i = 0; i < 3; ++i) view.console.event(event(structured::Message{fmt::format("m{}", i), "new"}));
  view.frames(1);
  EXPECT_EQ(view.console.newest_chip_label(), "live · 3");
  view.host.click(view.chip.GetCenter().x, view.chip.GetCenter().y, view.draw());
  view.frames(2);
  EXPECT_TRUE(view.console.follow);
  EXPECT_EQ(view.console.newest_chip_label(), "live");
  // Following again: the view sits at the end of the content.
  const float bottom = view.console.tops().back();
  EXPECT_GT(view.console.scroll_offset, bottom - view.height);
}

TEST(ConsoleView, FindWrapsAroundAndExaminesTheCurrentRowLast) {
  Console console;
  for (const char* text : {"alpha GRÜN", "beta", "grün gamma", "delta"}) console.note("n", text);
  console.event(event(structured::ItemStarted{"t", "Needle tool", "x"}));
  console.find_query = "GRÜN";
  EXPECT_EQ(console.find_step(true), 2u);   // from row 0: rows 1, 2
  EXPECT_EQ(console.find_step(true), 0u);   // wraps: 3, 4, 0
  EXPECT_EQ(console.find_step(false), 2u);  // backwards from 0: 4, 3, 2
  EXPECT_FALSE(console.follow);
  console.find_query = "needle";  // the title matches when the body does not
  EXPECT_EQ(console.find_step(true), 4u);
  console.find_query = "missing";
  EXPECT_FALSE(console.find_step(true).has_value());
  EXPECT_EQ(console.find_cursor, 4u);
  console.find_query = "";
  EXPECT_FALSE(console.find_step(true).has_value());
  Console empty;
  empty.find_query = "x";
  EXPECT_FALSE(empty.find_step(false).has_value());
  // "Previous" from row 0 examines the last row first.
  console.find_query = "e";
  console.find_cursor = 0;
  EXPECT_EQ(console.find_step(false), 4u);
}

TEST(ConsoleView, CtrlFOpensFindAndEnterJumpsToTheMatch) {
  View view;
  view.console.layout = ConsoleLayout::Console;
  add_paragraphs(view.console, 200);
  view.console.note("n", "the needle is here");
  add_paragraphs(view.console, 200, 200);
  view.frames(3);
  view.host.move_mouse(view.transcript_origin.x + 300, view.transcript_origin.y + 200);
  view.host.tap_code(SDLK_f, view.draw(), gui::kCtrl);
  ASSERT_TRUE(view.console_view.find_open);
  view.host.click(view.transcript_origin.x + 60, view.transcript_origin.y + 12, view.draw());
  view.host.type_text("NEEDLE");
  view.frames(1);
  EXPECT_EQ(view.console.find_query, "NEEDLE");
  view.host.tap(gui::Key::Enter, view.draw());
  view.frames(1);
  EXPECT_EQ(view.console.find_cursor, 200u);
  EXPECT_FALSE(view.console.follow);
  EXPECT_NEAR(view.console.scroll_offset, view.console.tops()[200], 1.0f);
  EXPECT_TRUE(view.console_view.find_open);  // Ctrl+F never closes it
}

// Opened by its chip on the rail or by Ctrl+F over the transcript, the find field takes the
// keyboard: what is typed next is the query.
TEST(ConsoleView, TheFindFieldTakesTheKeyboardAsItOpens) {
  for (const bool by_key : {false, true}) {
    SCOPED_TRACE(by_key ? "Ctrl+F" : "the find chip");
    View view;
    view.console.layout = ConsoleLayout::Assistant;
    add_paragraphs(view.console, 40);
    view.frames(3);
    if (by_key) {
      view.host.move_mouse(view.transcript_origin.x + 300, view.transcript_origin.y + 200);
      view.host.tap_code(SDLK_f, view.draw(), gui::kCtrl);
    } else {
      layout_probe::start();
      view.frames(1);
      const layout_probe::Recording recording = layout_probe::stop();
      const auto chip = std::find_if(recording.items.begin(), recording.items.end(),
                                     [](const layout_probe::Item& item) { return item.id != 0 && item.label == "find"; });
      ASSERT_NE(chip, recording.items.end()) << "the rail draws no \"find\"";
      view.host.click(chip->rect.GetCenter().x, chip->rect.GetCenter().y, view.draw());
    }
    ASSERT_TRUE(view.console_view.find_open);
    view.frames(1);
    view.host.type_text("needle");
    view.frames(2);
    EXPECT_EQ(view.console.find_query, "needle");
  }
}

TEST(ConsoleView, SelectedTextFollowsTranscriptOrder) {
  Console console;
  for (const char* text : {"first body", "second body", "third body", "fourth"}) console.note("n", text);
  struct Case {
    Anchor a, b;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"local-1", 6}, {"local-1", 6}, ""},
      {{"local-1", 0}, {"local-1", 5}, "first"},
      {{"local-1", 6}, {"local-3", 5}, "body\nsecond body\nthird"},
      {{"local-3", 5}, {"local-1", 6}, "body\nsecond body\nthird"},
      {{"local-1", std::nullopt}, {"local-3", std::nullopt}, "first body\nsecond body"},
      {{"local-2", 100}, {"local-2", 3}, "ond body"},
      {{"gone", 1}, {"local-2", 3}, ""},
  };
  for (const auto& c : cases) {
    console.selection = std::pair{c.a, c.b};
    EXPECT_EQ(console.selected_text(), c.text) << c.a.id << " " << c.b.id;
  }
}

TEST(ConsoleView, DraggingSelectsRowsAndCtrlCCopiesExactlyThat) {
  // The movement seen in frames of its own, and a busy frame that gets the whole movement and
  // the release at once: both drags end where the button came up.
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "movement and release in one frame" : "movement in its own frames");
    View view;
    view.console.layout = ConsoleLayout::Console;
    for (const char* text : {"first body", "second body", "third body"}) view.console.note("n", text);
    view.frames(2);
    const auto& tops = view.console.tops();
    const float x = view.transcript_origin.x + 100;
    const float y0 = view.transcript_origin.y + tops[0] + 5;  // the header of row 0
    const float y2 = view.transcript_origin.y + tops[2] + 5;  // the header of row 2
    view.host.move_mouse(x, y0);
    view.frames(1);
    view.host.mouse_down(true);
    view.frames(1);
    view.host.move_mouse(x, y2);
    if (!busy) view.frames(2);
    view.host.mouse_down(false);
    view.frames(1);
    ASSERT_TRUE(view.console.selection.has_value());
    EXPECT_EQ(view.console.selected_text(), "first body\nsecond body");
    view.host.tap(gui::Key::C, view.draw(), gui::kCtrl);
    ASSERT_FALSE(view.host.shell().copied.empty());
    EXPECT_EQ(view.host.shell().copied.back(), "first body\nsecond body");
    // Escape while the transcript has focus clears the selection.
    view.host.tap(gui::Key::Escape, view.draw());
    EXPECT_FALSE(view.console.selection.has_value());
  }
}

TEST(ConsoleView, OnlyTheConsoleThatOwnsTheSelectionAnswersCtrlC) {
  gui::HeadlessHost host(1000, 600);
  Console left, right;
  structured_console::ConsoleView left_view, right_view;
  left.layout = right.layout = ConsoleLayout::Console;
  left.note("n", "left text");
  right.note("n", "right text");
  ImVec2 left_origin, right_origin;
  auto draw = [&] {
    ImGui::BeginChild("left", ImVec2(480, 500));
    left_origin = ImGui::GetCursorScreenPos();
    left_view.history_ui(host.context(), left, 400);
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("right", ImVec2(480, 500));
    right_origin = ImGui::GetCursorScreenPos();
    right_view.history_ui(host.context(), right, 400);
    ImGui::EndChild();
  };
  host.frame(draw);
  host.frame(draw);
  // A press on the left console's header starts its selection and makes it the copy owner.
  host.click(left_origin.x + 50, left_origin.y + 5, draw);
  ASSERT_TRUE(left.selection.has_value());
  left.selection = std::pair{Anchor{"local-1", 0}, Anchor{"local-1", 4}};
  right.selection = std::pair{Anchor{"local-2", 0}, Anchor{"local-2", 5}};
  // Ctrl+C with the pointer over the right console: only the owner copies.
  host.move_mouse(right_origin.x + 50, right_origin.y + 5);
  host.frame(draw);
  host.tap(gui::Key::C, draw, gui::kCtrl);
  ASSERT_EQ(host.shell().copied.size(), 1u);
  EXPECT_EQ(host.shell().copied.back(), "left");
}

TEST(ConsoleView, TheComposerKeepsCtrlCWhileItHasASelection) {
  View view;
  view.console.layout = ConsoleLayout::Console;
  view.console.note("n", "transcript text");
  view.frames(2);
  view.console.selection = std::pair{Anchor{"local-1", 0}, Anchor{"local-1", 10}};
  // Focus the composer, type and select all of it.
  const float field_y = view.transcript_origin.y + view.height + 20;
  view.host.click(100, field_y, view.draw());
  view.host.type_text("composer text");
  view.frames(1);
  view.host.tap(gui::Key::A, view.draw(), gui::kCtrl);
  view.host.move_mouse(view.transcript_origin.x + 50, view.transcript_origin.y + 5);
  view.frames(1);
  view.host.tap(gui::Key::C, view.draw(), gui::kCtrl);
  // The field's copy goes through the window's clipboard, as in the window; the transcript's not.
  EXPECT_EQ(view.host.shell().copied, std::vector<std::string>{"composer text"});
  EXPECT_STREQ(ImGui::GetClipboardText(), "composer text");
}

TEST(ConsoleView, AnEmptyTranscriptStillHasItsSmallestHeight) {
  View view;
  view.height = 10;
  view.console_view.jump_to_end = true;
  view.frames(2);
  EXPECT_FALSE(view.console_view.jump_to_end);
  EXPECT_TRUE(view.console.expanded.empty());
  view.console.capture_anchor();
  EXPECT_FALSE(view.console.scroll_anchor.has_value());
}

TEST(ConsoleView, ATrimmedNoticeShowsInEveryLayout) {
  for (ConsoleLayout layout : {ConsoleLayout::Console, ConsoleLayout::Chat, ConsoleLayout::Assistant}) {
    View view;
    view.console.layout = layout;
    view.console.trimmed = true;
    view.frames(1);
    ImDrawData* data = view.host.draw_data();
    ASSERT_GT(data->CmdListsCount, 0);
    // The notice's text is drawn in #A0A0AA above the transcript.
    bool found = false;
    for (int l = 0; l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        if (v.col == IM_COL32(0xA0, 0xA0, 0xAA, 0xFF) && v.pos.y >= view.transcript_origin.y &&
            v.pos.y < view.transcript_origin.y + 16) {
          found = true;
        }
      }
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace

}  // namespace console_view_test
