// The composer in headless frames: Enter sends a copy of the text, Shift+Enter breaks the line,
// an input-method composition keeps Enter, recall walks the sent prompts, and the 64 KiB limit
// refuses without losing a byte.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>

#include <SDL_events.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <malloc.h>

#include "base/clock.hpp"

#include "console_test_support.hpp"
#include "gui/headless.hpp"

// The sanitizers' count of the bytes allocated and not yet freed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace console_composer_test {

namespace {

using namespace console_test;
using structured_console::ConsoleLayout;

struct Composer {
  gui::HeadlessHost host{800, 400};
  Console console;
  structured_console::ConsoleView view;
  std::vector<std::string> sent;
  bool can_send = true;
  bool queue = false;

  explicit Composer(ConsoleLayout layout = ConsoleLayout::Console) {
    console.layout = layout;
    frames(1);
    host.click(200, 20, draw());  // focus the field
  }
  std::function<void()> draw() {
    return [this] {
      if (auto text = view.input_ui(host.context(), console, can_send, queue)) sent.push_back(*text);
    };
  }
  void frames(int n = 1) {
    for (int i = 0; i < n; ++i) host.frame(draw());
  }
  void type(const std::string& text) {
    host.type_text(text);
    frames(1);
  }
  void enter(std::uint16_t modifiers = 0) { host.tap(gui::Key::Enter, draw(), modifiers); }
};

TEST(ConsoleComposer, EnterSendsACopyAndShiftEnterBreaksTheLine) {
  struct Case {
    std::string typed;
    bool can_send;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"", true, {}},
      {"  ", true, {}},
      {"hello", true, {"hello"}},
      {"  padded  ", true, {"  padded  "}},
      {"hello", false, {}},
  };
  for (const auto& c : cases) {
    Composer composer;
    composer.can_send = c.can_send;
    composer.type(c.typed);
    composer.enter();
    EXPECT_EQ(composer.sent, c.sent) << c.typed;
    // Sending never empties the composer and a refused Enter inserts nothing.
    EXPECT_EQ(composer.console.draft, c.typed) << c.typed;
  }
  Composer composer;
  composer.type("one");
  composer.enter(gui::kShift);
  composer.type("two");
  EXPECT_TRUE(composer.sent.empty());
  EXPECT_EQ(composer.console.draft, "one\ntwo");
  composer.enter();
  EXPECT_EQ(composer.sent, std::vector<std::string>{"one\ntwo"});
  // Line breaks only: nothing to send.
  Composer blank;
  blank.enter(gui::kShift);
  blank.enter();
  EXPECT_TRUE(blank.sent.empty());
  EXPECT_EQ(blank.console.draft, "\n");
}

// Keys and text as the window system sends what a typing tool (xdotool, a password manager's
// auto-type) types in one go: each character's key pressed and released, Shift around a capital.
struct Burst {
  std::vector<SDL_Event> events;
  int keys = 0;  // keys that type nothing

  static SDL_Event key(bool down, SDL_Scancode code, SDL_Keycode sym, std::uint16_t mod) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.keysym.scancode = code;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    return e;
  }
  void type(std::string_view typed) {
    for (const char c : typed) {
      const bool shift = std::isupper(static_cast<unsigned char>(c)) || std::strchr("~!@#$%^&*()_+{}|:\"<>?", c);
      const char base = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const SDL_Scancode code = std::isalpha(static_cast<unsigned char>(base))
                                    ? static_cast<SDL_Scancode>(SDL_SCANCODE_A + (base - 'a'))
                                    : static_cast<SDL_Scancode>(100 + (c - ' '));
      const std::uint16_t mod = shift ? KMOD_LSHIFT : KMOD_NONE;
      if (shift) events.push_back(key(true, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT));
      events.push_back(key(true, code, base, mod));
      SDL_Event text{};
      text.type = SDL_TEXTINPUT;
      text.text.text[0] = c;
      events.push_back(text);
      events.push_back(key(false, code, base, mod));
      if (shift) events.push_back(key(false, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_NONE));
    }
  }
  void press(SDL_Scancode code, SDL_Keycode sym) {
    events.push_back(key(true, code, sym, KMOD_NONE));
    events.push_back(key(false, code, sym, KMOD_NONE));
    ++keys;
  }
};

// A burst that arrives at once goes into the field in a few frames, each character and key in its
// place: recall stashes the draft typed before Up, Backspace takes the character typed before it,
// the arrows move between characters, Enter sends what was typed before it and no more.
TEST(ConsoleComposer, ABurstTypedAtOnceLandsInFewFramesWithItsKeysInTheirPlaces) {
  Composer composer;
  composer.console.history = {"old"};
  Burst burst;
  burst.type("Draft");
  burst.press(SDL_SCANCODE_UP, SDLK_UP);  // recalls "old", the draft stashed
  burst.type("er");
  burst.press(SDL_SCANCODE_DOWN, SDLK_DOWN);  // back to the stashed draft
  burst.press(SDL_SCANCODE_LEFT, SDLK_LEFT);
  burst.press(SDL_SCANCODE_LEFT, SDLK_LEFT);
  burst.type("X");
  burst.press(SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE);
  burst.press(SDL_SCANCODE_END, SDLK_END);
  burst.type(" one!");
  burst.press(SDL_SCANCODE_RETURN, SDLK_RETURN);
  burst.type(" Two");
  const int frames = composer.host.deliver(burst.events, composer.draw());
  EXPECT_EQ(composer.sent, std::vector<std::string>{"Draft one!"});
  EXPECT_EQ(composer.console.draft, "Draft one! Two");
  // A key that types nothing takes at most a frame of its own and one for its release; the 17
  // characters ride along.
  EXPECT_LE(frames, 2 * burst.keys + 1);
}

// Bursts as typing tools send them, with the host recording each send at once (it empties the
// draft in the frame of the Enter): what is typed after the Enter stays, and a key pressed twice
// counts twice.
TEST(ConsoleComposer, WhatFollowsAnEnterInABurstStaysAndEveryKeyOfItCountsOnce) {
  struct Case {
    const char* what;
    std::function<void(Burst&)> keys;
    std::string draft;
    std::vector<std::string> sent;
  };
  const auto left = [](Burst& b) { b.press(SDL_SCANCODE_LEFT, SDLK_LEFT); };
  const std::vector<Case> cases = {
      {"sendA, Return, kept",
       [](Burst& b) {
         b.type("sendA");
         b.press(SDL_SCANCODE_RETURN, SDLK_RETURN);
         b.type("kept");
       },
       "kept", {"sendA"}},
      {"a b c Left Left shift+x",
       [&](Burst& b) {
         b.type("abc");
         left(b);
         left(b);
         b.type("X");
       },
       "aXbc", {}},
      {"a b c BackSpace BackSpace",
       [](Burst& b) {
         b.type("abc");
         b.press(SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE);
         b.press(SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE);
       },
       "a", {}},
      {"a b c Left Left Delete",
       [&](Burst& b) {
         b.type("abc");
         left(b);
         left(b);
         b.press(SDL_SCANCODE_DELETE, SDLK_DELETE);
       },
       "ac", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Composer composer;
    int sends = 0;
    auto draw = [&] {
      if (auto text = composer.view.input_ui(composer.host.context(), composer.console, true, false)) {
        composer.sent.push_back(*text);
        composer.console.queued_bound("event-" + std::to_string(++sends), *text);
      }
    };
    Burst burst;
    c.keys(burst);
    composer.host.deliver(burst.events, draw);
    for (int i = 0; i < 2; ++i) composer.host.frame(draw);
    EXPECT_EQ(composer.console.draft, c.draft);
    EXPECT_EQ(composer.sent, c.sent);
  }
}

TEST(ConsoleComposer, SixtyFourKibibytesAreSentOneByteMoreIsRefused) {
  for (std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    Composer composer;
    composer.console.draft = std::string(size - 1, 'a');
    composer.frames(1);
    composer.type("b");
    composer.enter();
    EXPECT_EQ(composer.console.draft.size(), size);
    EXPECT_EQ(composer.sent.size(), size == 65536 ? 1u : 0u) << size;
  }
}

TEST(ConsoleComposer, AnInputMethodCompositionKeepsEnterUntilItCommits) {
  Composer composer;
  composer.type("x");
  composer.host.ime_preedit("にほ");
  composer.frames(1);
  EXPECT_TRUE(composer.view.ime_active);
  composer.enter();
  EXPECT_TRUE(composer.sent.empty());
  composer.host.ime_commit("日本");
  composer.frames(1);
  EXPECT_FALSE(composer.view.ime_active);
  composer.enter();
  ASSERT_EQ(composer.sent.size(), 1u);
  EXPECT_EQ(composer.sent.back(), "x\n日本");
}

TEST(ConsoleComposer, RecallWalksTheSentPromptsAndRestoresTheDraft) {
  Composer composer;
  composer.console.history = {"A", "B"};
  composer.type("D");
  auto up = [&] { composer.host.tap(gui::Key::Up, composer.draw()); };
  auto down = [&] { composer.host.tap(gui::Key::Down, composer.draw()); };
  std::vector<std::string> seen;
  up();
  seen.push_back(composer.console.draft);
  up();
  seen.push_back(composer.console.draft);
  up();
  seen.push_back(composer.console.draft);
  down();
  seen.push_back(composer.console.draft);
  down();
  seen.push_back(composer.console.draft);
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "A", "A", "B", "D"}));
  EXPECT_FALSE(composer.console.history_cursor.has_value());
  // The field shows what recall put there: editing goes on from it.
  up();
  composer.type("!");
  EXPECT_EQ(composer.console.draft, "B!");
  composer.enter();
  EXPECT_EQ(composer.sent.back(), "B!");
}

TEST(ConsoleComposer, UpOnALaterLineMovesTheCursorAndAnEmptyHistoryRecallsNothing) {
  Composer composer;
  composer.console.history = {"old"};
  composer.type("first");
  composer.enter(gui::kShift);
  composer.type("second");
  composer.host.tap(gui::Key::Up, composer.draw());  // the field moves its cursor up a line
  EXPECT_EQ(composer.console.draft, "first\nsecond");
  // Once the cursor is on the first line, Up recalls.
  for (int i = 0; i < 3 && composer.console.draft != "old"; ++i) composer.host.tap(gui::Key::Up, composer.draw());
  EXPECT_EQ(composer.console.draft, "old");

  Composer empty;
  empty.type("text");
  empty.host.tap(gui::Key::Up, empty.draw());
  empty.type("!");
  EXPECT_EQ(empty.console.draft, "text!");  // the cursor did not move either
}

TEST(ConsoleComposer, ASendRecordedByTheHostEmptiesTheFieldBeingEdited) {
  Composer composer;
  composer.type("question");
  composer.enter();
  ASSERT_EQ(composer.sent.size(), 1u);
  composer.console.queued_bound("event-1", composer.sent.back());
  composer.frames(1);
  composer.type("next");
  EXPECT_EQ(composer.console.draft, "next");
  // A failed send puts the text back into an empty field.
  Composer failed;
  failed.type("lost");
  failed.enter();
  failed.console.queued_bound("event-1", "lost");
  failed.frames(1);
  failed.console.failed_bound("event-1", false);
  failed.frames(1);
  failed.type("!");
  EXPECT_EQ(failed.console.draft, "lost!");
}

// The bytes the process has allocated and not freed (the sanitizers keep their own count).
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A large paste, from another program or from this one, leaves no room behind once its text is gone
// (deleted, or typed over and sent): neither in the field's edit state nor in the draft or its copies.
TEST(ConsoleComposer, ALargePasteGivesItsRoomBackOnceItsTextIsGone) {
  enum class From { another_program, this_program };
  enum class Gone { deleted, sent };
  struct Case {
    From from;
    Gone gone;
  };
  const std::vector<Case> cases = {
      {From::another_program, Gone::deleted},
      {From::this_program, Gone::deleted},
      {From::another_program, Gone::sent},
  };
  constexpr std::size_t kPasted = std::size_t{8} << 20;
  constexpr std::size_t kLeft = std::size_t{1} << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << static_cast<int>(c.from) << ", " << static_cast<int>(c.gone));
    Composer composer;
    composer.type("draft ");
    const std::size_t before = allocated_bytes();
    {
      std::string text;
      for (std::size_t i = 0; text.size() < kPasted; ++i) text += "line " + std::to_string(i) + " of the pasted log\n";
      if (c.from == From::this_program) {
        composer.host.shell().clipboard = text;
        composer.host.tap(gui::Key::V, composer.draw(), gui::kCtrl);
        std::string().swap(composer.host.shell().clipboard);
      } else {
        composer.host.shell().clipboard_late = true;
        composer.host.tap(gui::Key::V, composer.draw(), gui::kCtrl);
        composer.host.answer_paste(gui::ClipboardAnswer{gui::PasteOutcome::text, text, {}});
        composer.frames(1);
      }
      ASSERT_EQ(composer.console.draft, "draft " + text);
    }
    composer.host.tap(gui::Key::A, composer.draw(), gui::kCtrl);
    if (c.gone == Gone::deleted) {
      composer.host.tap(gui::Key::Delete, composer.draw());
    } else {
      composer.type("ok");
      composer.enter();
      ASSERT_EQ(composer.sent, std::vector<std::string>{"ok"});
      composer.console.queued_bound("event-1", "ok");
    }
    composer.frames(2);
    EXPECT_EQ(composer.console.draft, "");
    ImGui::SetCurrentContext(composer.host.context().imgui());
    const ImGuiInputTextState& field = GImGui->InputTextState;
    EXPECT_LT(composer.console.draft.capacity(), kLeft);
    EXPECT_LT(static_cast<std::size_t>(field.TextW.Capacity) * sizeof(ImWchar), kLeft);
    EXPECT_LT(static_cast<std::size_t>(field.TextA.Capacity), kLeft);
    EXPECT_LT(static_cast<std::size_t>(field.InitialTextA.Capacity), kLeft);
    const std::size_t after = allocated_bytes();
    EXPECT_LT(after, before + kLeft) << (after - before) / 1024 << " KiB left";
    // The field takes typing on as before.
    composer.type("next");
    EXPECT_EQ(composer.console.draft, "next");
  }
}

TEST(ConsoleComposer, TheActivityLineShowsTheRunningTurnInTheAssistantLayout) {
  base::TestClock clock;
  gui::HeadlessHost host(800, 400);
  Console console(clock);
  structured_console::ConsoleView view;
  console.layout = ConsoleLayout::Assistant;
  float height = 0;
  auto draw = [&] {
    const float top = ImGui::GetCursorPosY();
    view.input_ui(host.context(), console, true, true);
    height = ImGui::GetCursorPosY() - top;
  };
  // No turn and no summary: no status row, the field starts at once.
  host.frame(draw);
  const float bare = height;
  EXPECT_FALSE(host.context().repaint().deadline().has_value());
  console.event(turn_started(1));
  host.frame(draw);
  EXPECT_GT(height, bare);
  // The seconds advance without input.
  ASSERT_TRUE(host.context().repaint().deadline().has_value());
  EXPECT_NEAR(*host.context().repaint().deadline() - host.context().now(), 0.5, 1e-6);
  console.event(turn_completed(1));
  host.frame(draw);
  EXPECT_GT(height, bare);  // the summary of the last turn
  EXPECT_EQ(console.last_turn_summary, "Worked for 0s");
}

}  // namespace

}  // namespace console_composer_test
