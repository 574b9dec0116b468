// Pastes of another program's clipboard in headless frames, from the press to the text in the place
// that asked: a plain field, the structured console's composer and find field, and a terminal whose
// program records every byte it receives. The owner answers at once (before the next frame, the
// paste key still held), late (after more typing, or once the keyboard went elsewhere), never, or
// refuses; the keyboard stays, moves to another field or terminal, or its place closes; one press
// or three. The text lands in the place that asked, where it was asked, each press once and in
// order, with every key typed around it; a place that lost the keyboard gets nothing and the
// status line says so.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "byte_recorder.hpp"
#include "console_test_support.hpp"
#include "gui/clipboard_reader.hpp"
#include "gui/headless.hpp"
#include "gui/paste_delivery.hpp"
#include "shell/terminal_routing.hpp"
#include "structured_console/view_support.hpp"
#include "terminal/terminal.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace paste_delivery_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace console_test;

// Records every byte its terminal receives.
const std::string kRecorder = deskloom_test::byte_recorder();

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Recorder {
  fs::path received;
  std::optional<terminal::Terminal> terminal;
  terminal_view::Selection selection;
  terminal_view::InputNotice notice;
  bool focus = true;

  Recorder(const fs::path& folder, const std::string& name) : received(folder / name) {
    auto started = terminal::Terminal::start("/usr/bin/python3", {"-c", kRecorder, received.string()}, folder);
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    terminal.emplace(std::move(*started));
    EXPECT_TRUE(wait_until([&] { return terminal->screen().find("READY") != std::string::npos; }));
  }
  std::string got() const { return slurp(received); }
};

enum class Place { plain, composer, find, terminal };
enum class Owner { at_once, late, never, refusing };
enum class Then { kept, other_field, other_terminal, closed };

// Two plain fields, a console's find field and composer, and two recording terminals; the shell
// routes the keys to the terminal that holds the keyboard before it draws the fields, and says a
// paste's outcome no place took in its status line.
struct Desk {
  gui::HeadlessHost host{900, 700};
  fs::path folder;
  Console console;
  structured_console::ConsoleView view;
  std::string plain, second;
  bool plain_shown = true;
  std::optional<Recorder> first_terminal, second_terminal;
  Recorder* holding = nullptr;  // the terminal that holds the keyboard
  std::vector<std::string> said;

  Desk() {
    char pattern[] = "/tmp/loomhall-paste-XXXXXX";
    folder = mkdtemp(pattern);
    frames(2);
  }
  ~Desk() {
    first_terminal.reset();
    second_terminal.reset();
    fs::remove_all(folder);
  }
  std::function<void()> draw() {
    return [this] {
      gui::Context& ui = host.context();
      if (holding && holding->terminal) {
        std::string refusal;
        shell::route_terminal_keys(ui, *holding->terminal, holding->selection, holding->notice, holding->focus, refusal);
        if (!refusal.empty()) said.push_back(refusal);
      }
      if (auto sentence = shell::unrouted_paste_sentence(ui.events().all())) said.push_back(*sentence);
      ImGui::SetCursorScreenPos(ImVec2(10, 10));
      ImGui::SetNextItemWidth(300);
      if (plain_shown) ImGui::InputText("##plain", &plain);
      ImGui::SetCursorScreenPos(ImVec2(10, 50));
      ImGui::SetNextItemWidth(300);
      ImGui::InputText("##second", &second);
      ImGui::SetCursorScreenPos(ImVec2(10, 100));
      ImGui::BeginChild("history", ImVec2(700, 200));
      view.history_ui(ui, console, 200);
      ImGui::EndChild();
      ImGui::SetCursorScreenPos(ImVec2(10, 320));
      ImGui::BeginChild("composer", ImVec2(700, 150));
      (void)view.input_ui(ui, console, true, false);
      ImGui::EndChild();
    };
  }
  void frames(int n = 1) {
    for (int i = 0; i < n; ++i) host.frame(draw());
  }
  Recorder& terminal(std::optional<Recorder>& slot, const char* name) {
    if (!slot) slot.emplace(folder, name);
    return *slot;
  }
  // Gives the keyboard to a place: a click into a field (away from every field for a terminal).
  void focus(Place place) {
    holding = nullptr;
    switch (place) {
      case Place::plain: host.click(100, 20, draw()); break;
      case Place::composer: host.click(200, 340, draw()); break;
      case Place::find:
        host.click(600, 20, draw());
        host.move_mouse(300, 250);
        host.key_code('f', true, gui::kCtrl);
        frames(1);
        host.key_code('f', false, 0);
        frames(2);
        break;
      case Place::terminal:
        host.click(600, 20, draw());
        holding = &terminal(first_terminal, "first");
        break;
    }
  }
  void type(const std::string& text) {
    host.type_text(text);
    frames(1);
  }
  // Ctrl+V pressed `times` with Ctrl held throughout; `between` runs after each press's frame, its
  // V still down.
  void press_paste(int times, const std::function<void()>& between) {
    for (int i = 0; i < times; ++i) {
      host.key(gui::Key::V, true, gui::kCtrl);
      frames(1);
      if (between) between();
      host.key(gui::Key::V, false, gui::kCtrl);
      frames(1);
    }
    host.key(gui::Key::V, false, 0);
    frames(1);
  }
  std::string text_of(Place place) {
    switch (place) {
      case Place::plain: return plain;
      case Place::composer: return console.draft;
      case Place::find: return console.find_query;
      case Place::terminal: return first_terminal ? first_terminal->got() : "";
    }
    return "";
  }
};

gui::ClipboardAnswer answer_of(Owner owner) {
  gui::ClipboardAnswer answer;
  switch (owner) {
    case Owner::at_once:
    case Owner::late: answer.outcome = gui::PasteOutcome::text; answer.text = "XY"; break;
    case Owner::never: answer.outcome = gui::PasteOutcome::no_answer; break;
    case Owner::refusing: answer.outcome = gui::PasteOutcome::no_text_form; break;
  }
  return answer;
}

const char* name_of(Place place) {
  switch (place) {
    case Place::plain: return "a plain field";
    case Place::composer: return "the composer";
    case Place::find: return "the find field";
    case Place::terminal: return "a terminal";
  }
  return "";
}

TEST(PasteDelivery, EachPressGetsItsTextInThePlaceThatAskedWhereItAskedOrTheStatusLineSaysWhyNot) {
  const std::string no_answer = "The program that holds the clipboard did not answer within 5 seconds; nothing was pasted.";
  const std::string no_text = "The clipboard holds no text to paste.";
  const std::string not_put_in = gui::paste_not_put_in_sentence;
  struct Case {
    Place place;
    Owner owner;
    Then then = Then::kept;
    int presses = 1;
    std::string want;                  // the place's text after it all ("ab" typed before, "cd" after)
    std::string said;                  // the status line's last sentence, if any
    std::string elsewhere;             // what the place the keyboard went to holds
  };
  const std::vector<Case> cases = {
      // An owner that answers before the next frame, the paste key still held.
      {Place::plain, Owner::at_once, Then::kept, 1, "abXYcd"},
      {Place::composer, Owner::at_once, Then::kept, 1, "abXYcd"},
      {Place::find, Owner::at_once, Then::kept, 1, "abXYcd"},
      {Place::terminal, Owner::at_once, Then::kept, 1, "abXYcd"},
      {Place::composer, Owner::at_once, Then::kept, 3, "abXYXYXYcd"},
      {Place::terminal, Owner::at_once, Then::kept, 3, "abXYXYXYcd"},
      // One that answers once more was typed: the text goes where the paste was asked. A terminal's
      // program reads the keys as they come.
      {Place::plain, Owner::late, Then::kept, 1, "abXYcd"},
      {Place::composer, Owner::late, Then::kept, 1, "abXYcd"},
      {Place::find, Owner::late, Then::kept, 1, "abXYcd"},
      {Place::terminal, Owner::late, Then::kept, 1, "abcdXY"},
      {Place::composer, Owner::late, Then::kept, 3, "abXYXYXYcd"},
      {Place::terminal, Owner::late, Then::kept, 3, "abcdXYXYXY"},
      // The keyboard went elsewhere before the text came: typed nowhere, and said.
      {Place::composer, Owner::late, Then::other_field, 1, "ab", not_put_in, "cd"},
      {Place::terminal, Owner::late, Then::other_field, 1, "ab", not_put_in, "cd"},
      {Place::terminal, Owner::late, Then::other_terminal, 1, "ab", not_put_in, "cd"},
      {Place::plain, Owner::late, Then::other_terminal, 1, "ab", not_put_in, "cd"},
      {Place::plain, Owner::late, Then::closed, 1, "ab", not_put_in},
      {Place::terminal, Owner::late, Then::closed, 1, "", not_put_in},
      // No text came: said once, however many presses waited.
      {Place::composer, Owner::never, Then::kept, 2, "abcd", no_answer},
      {Place::terminal, Owner::never, Then::kept, 1, "abcd", no_answer},
      {Place::plain, Owner::refusing, Then::kept, 1, "abcd", no_text},
      {Place::terminal, Owner::refusing, Then::kept, 1, "abcd", no_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << name_of(c.place) << ", owner " << static_cast<int>(c.owner) << ", then "
                                    << static_cast<int>(c.then) << ", " << c.presses << " presses");
    Desk desk;
    desk.focus(c.place);
    desk.type("ab");
    desk.host.shell().clipboard_late = true;
    const gui::ClipboardAnswer answer = answer_of(c.owner);
    if (c.owner == Owner::at_once) {
      desk.press_paste(c.presses, [&] { desk.host.answer_paste(answer); });
    } else {
      desk.press_paste(c.presses, nullptr);
    }
    std::function<std::string()> elsewhere;
    switch (c.then) {
      case Then::kept: break;
      case Then::other_field:
        desk.focus(Place::plain);
        elsewhere = [&] { return desk.plain; };
        break;
      case Then::other_terminal:
        desk.host.click(600, 20, desk.draw());
        desk.holding = &desk.terminal(desk.second_terminal, "second");
        elsewhere = [&] { return desk.second_terminal->got(); };
        break;
      case Then::closed:
        if (c.place == Place::terminal) {
          desk.holding = nullptr;
          desk.first_terminal.reset();
        } else {
          desk.plain_shown = false;
        }
        desk.frames(2);
        break;
    }
    if (c.then != Then::closed) desk.type("cd");
    if (c.owner != Owner::at_once) {
      // Once more every frame's answer waits: the answer must not need a frame of its own.
      desk.host.answer_paste(answer);
    }
    desk.frames(3);
    // A terminal's program records what it is sent a moment later: all that is awaited, and a little
    // more that must not come.
    const bool in_terminal = c.place == Place::terminal && c.then != Then::closed;
    if (in_terminal) {
      EXPECT_TRUE(wait_until([&] { return desk.text_of(c.place).size() >= c.want.size(); }));
    }
    if (c.then == Then::other_terminal) {
      EXPECT_TRUE(wait_until([&] { return elsewhere().size() >= c.elsewhere.size(); }));
    }
    if (in_terminal || c.then == Then::other_terminal) std::this_thread::sleep_for(100ms);
    if (c.place != Place::terminal || c.then != Then::closed) {
      EXPECT_EQ(desk.text_of(c.place), c.want);
    }
    if (elsewhere) {
      EXPECT_EQ(elsewhere(), c.elsewhere);
    }
    if (c.said.empty()) {
      EXPECT_TRUE(desk.said.empty()) << desk.said.front();
    } else {
      ASSERT_FALSE(desk.said.empty());
      EXPECT_EQ(desk.said.back(), c.said);
      EXPECT_EQ(std::count(desk.said.begin(), desk.said.end(), c.said), 1);
    }
    // Nothing of it in the other plain field, whatever held the keyboard.
    if (c.then != Then::other_field) {
      EXPECT_EQ(desk.second, "");
    }
  }
}

// The text goes in as the field's own paste does: over the selection, one step to undo, and no
// line break into a field of one line; this program's own clipboard, read at once, the same way.
TEST(PasteDelivery, ALateTextReplacesTheSelectionAsOneStepToUndoAndKeepsToTheFieldsLines) {
  gui::ClipboardAnswer answer;
  answer.outcome = gui::PasteOutcome::text;
  answer.text = "three\nfour";
  for (const bool late : {true, false}) {
    SCOPED_TRACE(late ? "another program's clipboard" : "this program's");
    Desk desk;
    desk.focus(Place::plain);
    desk.type("one two");
    desk.host.key(gui::Key::A, true, gui::kCtrl);  // all selected
    desk.frames(1);
    desk.host.key(gui::Key::A, false, gui::kCtrl);
    desk.frames(1);
    desk.host.shell().clipboard_late = late;
    desk.host.shell().clipboard = answer.text;
    desk.press_paste(1, nullptr);
    if (late) desk.host.answer_paste(answer);
    desk.frames(2);
    EXPECT_EQ(desk.plain, "threefour");
    desk.host.key(gui::Key::Z, true, gui::kCtrl);
    desk.frames(1);
    desk.host.key(gui::Key::Z, false, gui::kCtrl);
    desk.frames(1);
    EXPECT_EQ(desk.plain, "one two");
  }

  // Into the composer its lines stay.
  Desk composer;
  composer.focus(Place::composer);
  composer.host.shell().clipboard_late = true;
  composer.press_paste(1, nullptr);
  composer.host.answer_paste(answer);
  composer.frames(2);
  EXPECT_EQ(composer.console.draft, "three\nfour");
}

}  // namespace

}  // namespace paste_delivery_test
