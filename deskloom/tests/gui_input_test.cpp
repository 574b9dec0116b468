// The hosts' input: one key translation for both hosts, input-method events, the copy request
// that belongs to one view, injected text, keys with modifiers and wheel, and opening links.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <cstdint>
#include <cstdio>

#include <SDL_keycode.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "clipboard_events/clipboard_events.hpp"
#include "base/fs/read_deadline.hpp"
#include "base/process/process.hpp"
#include "gui/clipboard_owner.hpp"
#include "gui/event_batch.hpp"
#include "gui/headless.hpp"
#include "gui/input_events.hpp"
#include "gui/key_presses.hpp"
#include "gui/key_repress.hpp"
#include "gui/press_times.hpp"
#include "gui/url_opener.hpp"
#include "wait_until.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace gui_input_test {

namespace {

using gui::EventKind;
using namespace std::chrono_literals;

TEST(GuiInputEvents, OneKeyTranslationMakesClipboardCommandsTheirOwnEvents) {
  struct Case {
    int key;
    std::uint16_t modifiers;
    std::vector<EventKind> kinds;
  };
  const std::vector<Case> cases = {
      {SDLK_c, gui::kCtrl, {EventKind::Copy, EventKind::Key}},
      {SDLK_c, gui::kCtrl | gui::kShift, {EventKind::Copy, EventKind::Key}},
      {SDLK_INSERT, gui::kCtrl, {EventKind::Copy}},
      {SDLK_x, gui::kCtrl, {EventKind::Cut, EventKind::Key}},
      {SDLK_v, gui::kCtrl, {EventKind::Paste, EventKind::Key}},
      {SDLK_INSERT, gui::kShift, {EventKind::Paste}},
      {SDLK_c, 0, {EventKind::Key}},
      {SDLK_c, gui::kAlt, {EventKind::Key}},
      {SDLK_RETURN, gui::kShift, {EventKind::Key}},
  };
  for (const auto& c : cases) {
    gui::InputEvents events;
    int clipboard_reads = 0;
    gui::record_key(events, c.key, c.modifiers, true, false, [&] {
      ++clipboard_reads;
      return gui::ClipboardText{"clip"};
    });
    std::vector<EventKind> kinds;
    for (const auto& e : events.all()) {
      kinds.push_back(e.kind);
      if (e.kind == EventKind::Paste) {
        EXPECT_EQ(e.text, "clip");
      }
      if (e.kind == EventKind::Key) {
        EXPECT_EQ(e.modifiers, c.modifiers);
      }
    }
    EXPECT_EQ(kinds, c.kinds) << c.key << " " << c.modifiers;
    // The clipboard is read for a paste only.
    EXPECT_EQ(clipboard_reads, c.kinds.front() == EventKind::Paste ? 1 : 0);
  }
  // A release is never a command.
  gui::InputEvents events;
  gui::record_key(events, SDLK_c, gui::kCtrl, false, false, {});
  ASSERT_EQ(events.all().size(), 1u);
  EXPECT_EQ(events.all().front().kind, EventKind::Key);
  EXPECT_FALSE(events.all().front().pressed);
}

TEST(GuiInputEvents, InputMethodEventsBracketACompositionAndTellACommitFromTyping) {
  gui::InputEvents events;
  gui::ImeTracker ime;
  ime.text(events, "a");  // plain typing: no input-method event
  ime.preedit(events, "に");
  ime.preedit(events, "にほ");
  ime.text(events, "日本");
  ime.preedit(events, "x");
  ime.preedit(events, "");  // cancelled composition
  ime.preedit(events, "");  // nothing open: nothing to end
  std::vector<std::pair<EventKind, std::string>> seen;
  for (const auto& e : events.all()) seen.emplace_back(e.kind, e.text);
  const std::vector<std::pair<EventKind, std::string>> expected = {
      {EventKind::Text, "a"},           {EventKind::ImeEnabled, ""},   {EventKind::ImePreedit, "に"},
      {EventKind::ImePreedit, "にほ"},  {EventKind::ImeCommit, "日本"}, {EventKind::Text, "日本"},
      {EventKind::ImeEnabled, ""},      {EventKind::ImePreedit, "x"},  {EventKind::ImeDisabled, ""},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(ime.composing());
}

// A focused multi-line field holding "hello"; `before` runs before the field in each frame.
struct FieldFixture {
  gui::HeadlessHost host{400, 300};
  std::string text = "hello";
  std::function<void()> before;
  void draw() {
    if (before) before();
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
    if (host.context().frame_number() <= 1) ImGui::SetKeyboardFocusHere();
    if (ImGui::InputTextMultiline("##field", buffer, sizeof buffer, ImVec2(300, 100))) text = buffer;
  }
  std::function<void()> drawer() {
    return [this] { draw(); };
  }
  // Focus asked for in the first frame is given in the next one.
  void focus() {
    for (int i = 0; i < 3; ++i) host.frame(drawer());
  }
};

TEST(GuiInputEvents, TakingTheCopyRequestKeepsATextFieldFromCopyingToo) {
  {
    FieldFixture f;
    f.focus();
    f.host.tap(gui::Key::A, f.drawer(), gui::kCtrl);
    f.host.tap(gui::Key::C, f.drawer(), gui::kCtrl);
    // The field copies its selection on the raw key.
    EXPECT_STREQ(ImGui::GetClipboardText(), "hello");
  }
  FieldFixture f;
  bool taken = false;
  std::vector<EventKind> left;
  f.before = [&] {
    taken = clipboard_events::take_copy_request(f.host.context().events().all()) || taken;
    for (const auto& e : f.host.context().events().all()) left.push_back(e.kind);
  };
  f.focus();
  f.host.tap(gui::Key::A, f.drawer(), gui::kCtrl);
  ImGui::SetClipboardText("");
  left.clear();
  f.host.tap(gui::Key::C, f.drawer(), gui::kCtrl);
  EXPECT_TRUE(taken);
  EXPECT_STREQ(ImGui::GetClipboardText(), "");
  // The command and the key went; the key's release stays.
  EXPECT_EQ(left, std::vector<EventKind>{EventKind::Key});
}

TEST(GuiHeadless, InjectedTextModifiedKeysAndTakenPressesReachTheFieldAsTheWindowWould) {
  FieldFixture f;
  f.focus();
  f.host.tap(gui::Key::End, f.drawer(), gui::kCtrl);
  f.host.type_text(" wörld");
  f.host.frame(f.drawer());
  EXPECT_EQ(f.text, "hello wörld");
  f.host.tap(gui::Key::Enter, f.drawer(), gui::kShift);
  EXPECT_EQ(f.text, "hello wörld\n");
  // An Enter taken before the field never reaches it, nor the events.
  bool taken = false;
  f.before = [&] {
    taken = gui::take_key_presses(f.host.context().events(), ImGuiKey_Enter, gui::no_modifiers) || taken;
    for (const auto& e : f.host.context().events().all())
      if (e.kind == EventKind::Key && e.key == SDLK_RETURN && e.pressed && e.modifiers == 0) {
        EXPECT_TRUE(e.consumed);
      }
  };
  f.host.tap(gui::Key::Enter, f.drawer());
  EXPECT_TRUE(taken);
  EXPECT_EQ(f.text, "hello wörld\n");
  // A modified Enter does not satisfy the rule and still reaches the field.
  taken = false;
  f.host.tap(gui::Key::Enter, f.drawer(), gui::kShift);
  EXPECT_FALSE(taken);
  EXPECT_EQ(f.text, "hello wörld\n\n");
  // Committed input-method text is typed; the events carry the composition.
  std::vector<EventKind> kinds;
  f.before = [&] {
    for (const auto& e : f.host.context().events().all()) kinds.push_back(e.kind);
  };
  f.host.ime_preedit("にほ");
  f.host.frame(f.drawer());
  f.host.ime_commit("日本");
  f.host.frame(f.drawer());
  EXPECT_EQ(f.text, "hello wörld\n\n日本");
  EXPECT_EQ(kinds, (std::vector<EventKind>{EventKind::ImeEnabled, EventKind::ImePreedit, EventKind::ImeCommit,
                                           EventKind::Text}));
}

TEST(GuiHeadless, WheelScrollsTheWindowUnderThePointerAndIsAnEvent) {
  gui::HeadlessHost host(400, 300);
  float scroll = 0;
  bool wheel_seen = false;
  auto draw = [&] {
    for (const auto& e : host.context().events().all())
      if (e.kind == EventKind::Wheel && e.wheel_y == -2) wheel_seen = true;
    ImGui::BeginChild("list", ImVec2(300, 200));
    for (int i = 0; i < 100; ++i) ImGui::Text("line %d", i);
    scroll = ImGui::GetScrollY();
    ImGui::EndChild();
  };
  host.move_mouse(50, 50);
  host.frame(draw);
  host.frame(draw);
  host.wheel(0, -2);
  host.frame(draw);
  host.frame(draw);
  EXPECT_TRUE(wheel_seen);
  EXPECT_GT(scroll, 0);
}

class StubOpener {
 public:
  StubOpener() {
    std::string pattern = (std::filesystem::temp_directory_path() / "url-opener-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    const auto script = folder_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << (folder_ / "args").string()
                          << ".tmp\"\nmv \"" << (folder_ / "args").string() << ".tmp\" \""
                          << (folder_ / "args").string() << "\"\n";
    ::chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (folder_.string() + ":" + old_path_).c_str(), 1);
  }
  ~StubOpener() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string wait_for_args() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(folder_ / "args");
      if (in) {
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }

 private:
  std::filesystem::path folder_;
  std::string old_path_;
};

// Two presses on the drag region make a double click by their own timestamps, whenever the
// busy window gets round to handling them; the timestamps wrap around.
TEST(GuiDragDoubleClick, PressTimestampsAndPlaceDecideAndAThirdPressStartsAfresh) {
  struct Press {
    std::uint32_t time_ms;
    float x, y;
    bool second;
  };
  const std::vector<std::vector<Press>> cases = {
      {{1000, 600, 20, false}, {1200, 600, 20, true}, {1400, 600, 20, false}},
      {{1000, 600, 20, false}, {1500, 603, 17, true}},
      {{1000, 600, 20, false}, {1501, 600, 20, false}, {1700, 600, 20, true}},
      {{1000, 600, 20, false}, {1100, 610, 20, false}},
      {{0xFFFFFF00u, 600, 20, false}, {0x50, 600, 20, true}},
      {{5000, 600, 20, false}, {4000, 600, 20, false}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    gui::DragDoubleClick clicks;
    for (std::size_t i = 0; i < cases[c].size(); ++i) {
      const Press& p = cases[c][i];
      EXPECT_EQ(clicks.second_press(p.time_ms, p.x, p.y), p.second) << "case " << c << ", press " << i;
    }
  }
}

SDL_Event motion(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  return e;
}
SDL_Event button(bool down, int x, int y, std::uint8_t which = SDL_BUTTON_LEFT) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.button = which;
  e.button.x = x;
  e.button.y = y;
  return e;
}
SDL_Event key(bool down, SDL_Scancode code) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.keysym.scancode = code;
  return e;
}

// A key as the window system sends it: its code, the key it stands for and the modifiers held.
SDL_Event key(bool down, SDL_Scancode code, SDL_Keycode sym, std::uint16_t mod = KMOD_NONE) {
  SDL_Event e = key(down, code);
  e.key.keysym.sym = sym;
  e.key.keysym.mod = mod;
  return e;
}

SDL_Event text(const char* typed) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::snprintf(e.text.text, sizeof e.text.text, "%s", typed);
  return e;
}

// A busy frame's batch: the events up to the first that must wait are handed over, the rest wait
// for the next frame.
TEST(GuiEventBatch, AClickAndAKeyTapKeepFramesOfTheirOwnUnlessATerminalReadsTheKeys) {
  struct Case {
    const char* what;
    std::vector<SDL_Event> events;
    std::size_t handed;  // how many are handed over before one must wait
    bool keys_whole = false;
    bool typing = false;  // a text field holds the keyboard
  };
  const SDL_Event a_down = key(true, SDL_SCANCODE_A, SDLK_a), a_up = key(false, SDL_SCANCODE_A, SDLK_a);
  const SDL_Event b_down = key(true, SDL_SCANCODE_B, SDLK_b), b_up = key(false, SDL_SCANCODE_B, SDLK_b);
  const SDL_Event shift_down = key(true, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT);
  const SDL_Event shift_up = key(false, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT);
  const SDL_Event ctrl_down = key(true, SDL_SCANCODE_LCTRL, SDLK_LCTRL, KMOD_LCTRL);
  const SDL_Event back_down = key(true, SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE);
  const SDL_Event back_up = key(false, SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE);
  const SDL_Event left_down = key(true, SDL_SCANCODE_LEFT, SDLK_LEFT);
  const std::vector<Case> cases = {
      {"a move and a press, then its release", {motion(5, 5), button(true, 5, 5), button(false, 5, 5)}, 2},
      {"a click, then a move elsewhere", {button(false, 5, 5), motion(90, 90)}, 1},
      {"a drag's moves and its release", {motion(5, 6), motion(5, 7), button(false, 5, 8), motion(5, 9)}, 3},
      {"a click, then typing", {button(true, 5, 5), key(true, SDL_SCANCODE_A), text("a")}, 1},
      {"a key tap", {key(true, SDL_SCANCODE_A), key(false, SDL_SCANCODE_A)}, 1},
      {"two keys, then the first released", {key(true, SDL_SCANCODE_A), key(true, SDL_SCANCODE_B), key(false, SDL_SCANCODE_A)}, 2},
      {"a key released that went down before, then a click", {key(false, SDL_SCANCODE_A), text("b"), button(true, 1, 1), key(true, SDL_SCANCODE_B)}, 3},
      {"a chord sent in one go", {key(true, SDL_SCANCODE_LCTRL), key(true, SDL_SCANCODE_A), key(false, SDL_SCANCODE_LCTRL), key(false, SDL_SCANCODE_A)}, 2},
      {"a modifier released alone", {key(false, SDL_SCANCODE_A), key(false, SDL_SCANCODE_LCTRL), key(true, SDL_SCANCODE_B)}, 3},
      // A captured terminal reads keys from the events: a burst of taps goes in one frame...
      {"a burst of taps for a terminal",
       {key(true, SDL_SCANCODE_A), text("a"), key(false, SDL_SCANCODE_A), key(true, SDL_SCANCODE_A), text("a"),
        key(false, SDL_SCANCODE_A), key(true, SDL_SCANCODE_B), text("b"), key(false, SDL_SCANCODE_B)},
       9, true},
      // ...while a click still keeps its frame.
      {"a click, then typing, for a terminal", {button(true, 5, 5), key(true, SDL_SCANCODE_A)}, 1, true},
      // Into a text field a typed burst goes in one frame, capitals and all...
      {"a burst typed into a field", {a_down, text("a"), a_up, b_down, text("b"), b_up, a_down, text("a"), a_up},
       9, false, true},
      {"the same burst outside a field", {a_down, text("a"), a_up, b_down, text("b"), b_up}, 2},
      {"a capital typed with Shift, then a letter",
       {shift_down, key(true, SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT), text("A"), key(false, SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT),
        shift_up, b_down, text("b"), b_up},
       8, false, true},
      // ...but a key that types nothing keeps its place: the field reads characters before keys.
      {"characters, then Backspace", {a_down, text("a"), a_up, back_down}, 3, false, true},
      {"Backspace's tap", {back_down, back_up, a_down}, 1, false, true},
      {"Backspace released, characters, then an arrow", {back_up, a_down, text("a"), a_up, left_down}, 4, false, true},
      {"an arrow, then a letter", {left_down, b_down, text("b")}, 1, false, true},
      {"an arrow, then a character without its key", {left_down, text("b")}, 1, false, true},
      {"characters, then Ctrl", {a_down, text("a"), a_up, ctrl_down}, 3, false, true},
      {"characters, then Shift", {a_down, text("a"), a_up, shift_down, b_down}, 5, false, true},
      {"a Shift tapped alone", {shift_down, shift_up}, 1, false, true},
      {"a chord in a field", {ctrl_down, key(true, SDL_SCANCODE_A, SDLK_a, KMOD_LCTRL), key(false, SDL_SCANCODE_LCTRL, SDLK_LCTRL)},
       2, false, true},
      {"a click, then typing, in a field", {button(true, 5, 5), a_down, text("a")}, 1, false, true},
      {"a terminal reads the keys whole", {a_down, text("a"), a_up, back_down, back_up, b_down}, 6, true, true},
      // A key pressed again after its release in the batch would look held throughout.
      {"Backspace released, then pressed again", {back_up, back_down}, 1, false, true},
      {"an arrow released, then pressed again outside a field",
       {key(false, SDL_SCANCODE_LEFT, SDLK_LEFT), left_down}, 1},
      {"a letter released, then typed again", {a_up, a_down, text("a"), a_up}, 4, false, true},
      {"a key released and pressed again for a terminal", {back_up, back_down}, 2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gui::EventBatch batch;
    std::size_t handed = 0;
    while (handed < c.events.size() && !batch.must_wait(c.events[handed], c.keys_whole, c.typing)) ++handed;
    EXPECT_EQ(handed, c.handed);
    // The next frame starts afresh with the event that waited.
    batch.next_frame();
    if (handed < c.events.size()) {
      EXPECT_FALSE(batch.must_wait(c.events[handed], c.keys_whole, c.typing));
    }
  }
}

// A burst as a typing tool sends it into a plain field: every key press is one press, in order.
TEST(GuiEventBatch, EveryKeyPressOfABurstIsOnePressInAField) {
  struct Case {
    const char* what;
    std::vector<SDL_Event> events;
    std::string text;
  };
  auto tap = [](SDL_Scancode code, SDL_Keycode sym, std::uint16_t mod = KMOD_NONE) {
    return std::vector<SDL_Event>{key(true, code, sym, mod), key(false, code, sym, mod)};
  };
  auto typed = [](std::string_view letters) {
    std::vector<SDL_Event> events;
    for (const char c : letters) {
      const auto code = static_cast<SDL_Scancode>(SDL_SCANCODE_A + (c - 'a'));
      const char one[2] = {c, 0};
      events.push_back(key(true, code, c));
      events.push_back(text(one));
      events.push_back(key(false, code, c));
    }
    return events;
  };
  auto join = [](std::initializer_list<std::vector<SDL_Event>> parts) {
    std::vector<SDL_Event> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const auto left = tap(SDL_SCANCODE_LEFT, SDLK_LEFT);
  const auto back = tap(SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE);
  const std::vector<SDL_Event> capital_x = {key(true, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT),
                                            key(true, SDL_SCANCODE_X, SDLK_x, KMOD_LSHIFT), text("X"),
                                            key(false, SDL_SCANCODE_X, SDLK_x, KMOD_LSHIFT),
                                            key(false, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT)};
  const std::vector<Case> cases = {
      {"a b c Left Left shift+x", join({typed("abc"), left, left, capital_x}), "aXbc"},
      {"a b c BackSpace BackSpace", join({typed("abc"), back, back}), "a"},
      {"a b c Left Left Delete", join({typed("abc"), left, left, tap(SDL_SCANCODE_DELETE, SDLK_DELETE)}), "ac"},
      {"typed, Left Left, typed", join({typed("ab"), left, left, typed("cd")}), "cdab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gui::HeadlessHost host(400, 200);
    std::string field;
    auto draw = [&] { ImGui::InputText("##field", &field); };
    host.frame(draw);
    host.click(40, 12, draw);
    ASSERT_NE(GImGui->ActiveId, 0u);
    host.deliver(c.events, draw);
    host.frame(draw);
    EXPECT_EQ(field, c.text);
  }
}

// What the window's event filter hands on from SDL's X11 driver, which takes a key's release for
// a held key's repeat when a press of the same key within a millisecond waits in its queue (a
// typing tool's `Left Left` or `Left shift+Left`): it drops the release and marks the press a
// repeat. The press is one of its own, its release ahead of it; a key held down repeats with
// presses alone and stays a repeat.
TEST(GuiKeyRepress, AKeyPressedAgainAtOnceIsAPressOfItsOwnAndAHeldKeyStillRepeats) {
  // A window-system event (a press or release of its key code, or another event), or an event the
  // driver made of it.
  struct Step {
    enum Kind { Press, Release, Other, Driver } kind;
    unsigned code = 0;
    SDL_Event made{};
  };
  constexpr unsigned kLeft = 113, kShift = 50, kB = 56;
  auto repeat = [](SDL_Event e) {
    e.key.repeat = 1;
    return e;
  };
  const SDL_Event left_down = key(true, SDL_SCANCODE_LEFT, SDLK_LEFT), left_up = key(false, SDL_SCANCODE_LEFT, SDLK_LEFT);
  const SDL_Event shift_down = key(true, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT);
  const SDL_Event shift_up = key(false, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT);
  const SDL_Event left_shifted = key(true, SDL_SCANCODE_LEFT, SDLK_LEFT, KMOD_LSHIFT);
  const SDL_Event left_up_shifted = key(false, SDL_SCANCODE_LEFT, SDLK_LEFT, KMOD_LSHIFT);
  const SDL_Event b_down = key(true, SDL_SCANCODE_B, SDLK_b);
  auto made = [](const SDL_Event& e) { return Step{Step::Driver, 0, e}; };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<SDL_Event> handed;
  };
  const std::vector<Case> cases = {
      {"Left Left sent at once",
       {{Step::Press, kLeft}, made(left_down), {Step::Release, kLeft}, {Step::Press, kLeft}, made(repeat(left_down)),
        {Step::Release, kLeft}, made(left_up)},
       {left_down, left_up, left_down, left_up}},
      {"Left shift+Left sent at once",
       {{Step::Press, kLeft}, made(left_down), {Step::Release, kLeft}, {Step::Press, kShift}, made(shift_down),
        {Step::Press, kLeft}, made(repeat(left_shifted)), {Step::Release, kLeft}, made(left_up_shifted),
        {Step::Release, kShift}, made(shift_up)},
       {left_down, shift_down, left_up, left_down, left_up, shift_up}},
      {"Left held, repeating",
       {{Step::Press, kLeft}, made(left_down), {Step::Press, kLeft}, made(repeat(left_down)), {Step::Press, kLeft},
        made(repeat(left_down)), {Step::Release, kLeft}, made(left_up)},
       {left_down, repeat(left_down), repeat(left_down), left_up}},
      {"Left pressed again after its release was handed on",
       {{Step::Press, kLeft}, made(left_down), {Step::Release, kLeft}, made(left_up), {Step::Other}, {Step::Press, kLeft},
        made(left_down)},
       {left_down, left_up, left_down}},
      {"Left tapped while B is held and repeating",
       {{Step::Press, kB}, made(b_down), {Step::Press, kLeft}, made(left_down), {Step::Release, kLeft}, made(left_up),
        {Step::Press, kB}, made(repeat(b_down))},
       {b_down, left_down, left_up, repeat(b_down)}},
  };
  auto same = [](const SDL_Event& a, const SDL_Event& b) {
    return a.type == b.type && a.key.keysym.scancode == b.key.keysym.scancode && a.key.repeat == b.key.repeat;
  };
  // The events the filter hands on: the driver's, with the release of each press of its own first.
  auto hand_on = [](std::vector<Step> steps) {
    gui::KeyRepress represses;
    std::vector<SDL_Event> handed;
    for (Step& step : steps) {
      switch (step.kind) {
        case Step::Press: represses.window_key(true, step.code); break;
        case Step::Release: represses.window_key(false, step.code); break;
        case Step::Other: represses.window_other(); break;
        case Step::Driver:
          if (represses.repressed(step.made)) {
            SDL_Event release = step.made;
            release.type = SDL_KEYUP;
            handed.push_back(release);
          }
          handed.push_back(step.made);
          break;
      }
    }
    return handed;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<SDL_Event> handed = hand_on(c.steps);
    EXPECT_EQ(handed.size(), c.handed.size());
    for (std::size_t i = 0; i < std::min(handed.size(), c.handed.size()); ++i)
      EXPECT_TRUE(same(handed[i], c.handed[i])) << "event " << i;
  }
  // A field given what the filter hands on: "abc" typed, then Left shift+Left at once, then X
  // over the selection.
  std::vector<SDL_Event> burst;
  for (const char c : std::string_view("abc")) {
    const auto code = static_cast<SDL_Scancode>(SDL_SCANCODE_A + (c - 'a'));
    const char one[2] = {c, 0};
    burst.insert(burst.end(), {key(true, code, c), text(one), key(false, code, c)});
  }
  const std::vector<SDL_Event> moves = hand_on(cases[1].steps);
  burst.insert(burst.end(), moves.begin(), moves.end());
  burst.insert(burst.end(), {key(true, SDL_SCANCODE_X, SDLK_x), text("X"), key(false, SDL_SCANCODE_X, SDLK_x)});
  gui::HeadlessHost host(400, 200);
  std::string field;
  auto draw = [&] { ImGui::InputText("##field", &field); };
  host.frame(draw);
  host.click(40, 12, draw);
  ASSERT_NE(GImGui->ActiveId, 0u);
  host.deliver(burst, draw);
  host.frame(draw);
  EXPECT_EQ(field, "aXc");
}

TEST(GuiPointerTrack, ButtonsFollowTheEventsHandedOverAndTheWindowSystemEndsALostPress) {
  gui::PointerTrack pointer;
  EXPECT_FALSE(pointer.position());
  pointer.apply(motion(10, 20));
  pointer.apply(button(true, 12, 22));
  ASSERT_TRUE(pointer.position());
  EXPECT_EQ((*pointer.position())[0], 12);
  EXPECT_TRUE(pointer.down(0));
  // The window system already counts the release that waits for the next frame: the press holds.
  pointer.settle(SDL_BUTTON(SDL_BUTTON_LEFT));
  EXPECT_TRUE(pointer.down(0));
  pointer.apply(button(false, 12, 22));
  EXPECT_FALSE(pointer.down(0));
  pointer.apply(button(true, 1, 1, SDL_BUTTON_RIGHT));
  pointer.apply(button(true, 1, 1, SDL_BUTTON_MIDDLE));
  EXPECT_TRUE(pointer.down(1));
  EXPECT_TRUE(pointer.down(2));
  // With nothing left to hand over, a release the window never got ends the press.
  pointer.settle(SDL_BUTTON(SDL_BUTTON_MIDDLE));
  EXPECT_FALSE(pointer.down(1));
  EXPECT_TRUE(pointer.down(2));
  // A press kept from the toolkit (the second press of a double click on the drag region) only
  // moves the pointer.
  pointer.apply(button(true, 40, 4), false);
  EXPECT_FALSE(pointer.down(0));
  EXPECT_EQ((*pointer.position())[0], 40);
  SDL_Event left{};
  left.type = SDL_WINDOWEVENT;
  left.window.event = SDL_WINDOWEVENT_LEAVE;
  pointer.apply(left);
  EXPECT_FALSE(pointer.position());
}

TEST(GuiUrlOpener, GivesTheAddressAsOneArgumentAndReapsTheOpener) {
  StubOpener stub;
  gui::UrlOpener opener;
  // Shell syntax stays inside the one argument.
  const std::string url = "https://example.com/a?b=1&c=$(touch x);d";
  ASSERT_TRUE(opener.open(url).has_value());
  EXPECT_EQ(stub.wait_for_args(), "1\n" + url + "\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (opener.running() > 0 && std::chrono::steady_clock::now() < deadline) {
    opener.reap();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(opener.running(), 0u);

  for (const std::string refused : {"file:///etc/passwd", "-h", "javascript:alert(1)", "https://a\nb"}) {
    auto opened = opener.open(refused);
    ASSERT_FALSE(opened.has_value()) << refused;
    EXPECT_EQ(opened.error(), "Only web addresses can be opened");
  }
}

}  // namespace

}  // namespace gui_input_test
