// The terminal view and the keyboard routing: the key table, pastes, copy requests, wheel
// reports and the selection, and what a real program in a real pseudo-terminal receives.

#include <gtest/gtest.h>

#include <SDL_keycode.h>
#include <imgui.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "byte_recorder.hpp"
#include "clipboard_events/clipboard_events.hpp"
#include "gui/headless.hpp"
#include "shell/terminal_routing.hpp"
#include "terminal/terminal.hpp"
#include "terminal_view/terminal_view.hpp"
#include "theme/kit.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace terminal_view_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gui::EventKind;
using gui::InputEvent;

// The initialiser is positional and follows InputEvent's member order. Members after the text,
// such as the consumed flag, keep their defaults, so tests that need them spell out the whole
// event.
InputEvent key(int code, std::uint16_t modifiers = 0, bool pressed = true) {
  return InputEvent{EventKind::Key, code, modifiers, pressed, false, {}};
}
InputEvent text(EventKind kind, std::string value) { return InputEvent{kind, 0, 0, true, false, std::move(value)}; }

TEST(TerminalKeys, KeyTable) {
  // One row: the key, the modifiers and whether a selection exists go in; the bytes for the
  // program and the copy flag are what must come out.
  struct Case {
    int key;
    std::uint16_t modifiers;
    bool selection;
    std::string bytes;
    bool copy;
  };
  // Ctrl with a letter gives the letter's code less 0x60, so a (0x61) becomes 0x01 and z (0x7A)
  // becomes 0x1A. Ctrl+C is the row that depends on the selection: 0x03 without one, no bytes and
  // a copy with one. A plain letter gives nothing here because typed characters arrive as Text
  // events; sending it from both would double it.
  const std::vector<Case> cases = {
      {SDLK_UP, 0, false, "\x1b[A", false},          {SDLK_DOWN, gui::kCtrl, false, "\x1b[B", false},
      {SDLK_RIGHT, gui::kAlt, false, "\x1b[C", false}, {SDLK_LEFT, 0, false, "\x1b[D", false},
      {SDLK_HOME, 0, false, "\x1b[H", false},        {SDLK_END, 0, false, "\x1b[F", false},
      {SDLK_ESCAPE, 0, false, "\x1b", false},        {SDLK_TAB, 0, false, "\t", false},
      {SDLK_TAB, gui::kShift, false, "\x1b[Z", false}, {SDLK_BACKSPACE, 0, false, "\x7f", false},
      {SDLK_RETURN, 0, false, "\r", false},          {SDLK_INSERT, 0, false, "\x1b[2~", false},
      {SDLK_DELETE, 0, false, "\x1b[3~", false},     {SDLK_PAGEUP, 0, false, "\x1b[5~", false},
      {SDLK_PAGEDOWN, 0, false, "\x1b[6~", false},   {SDLK_F1, 0, false, "\x1bOP", false},
      {SDLK_F4, 0, false, "\x1bOS", false},          {SDLK_F5, 0, false, "\x1b[15~", false},
      {SDLK_F8, 0, false, "\x1b[19~", false},        {SDLK_F9, 0, false, "\x1b[20~", false},
      {SDLK_F11, 0, false, "\x1b[23~", false},       {SDLK_F12, 0, false, "\x1b[24~", false},
      {SDLK_a, gui::kCtrl, false, "\x01", false},    {SDLK_z, gui::kCtrl, false, "\x1a", false},
      {SDLK_d, gui::kCtrl | gui::kAlt, false, "\x04", false},
      {SDLK_c, gui::kCtrl, false, "\x03", false},    {SDLK_c, gui::kCtrl, true, "", true},
      {SDLK_c, gui::kCtrl | gui::kShift, false, "", false},
      {SDLK_c, gui::kCtrl | gui::kShift, true, "", true},
      {SDLK_v, gui::kCtrl, false, "", false},        {SDLK_a, 0, false, "", false},
      {SDLK_1, gui::kCtrl, false, "", false},
  };
  for (const Case& c : cases) {
    // Reset for each row, since key_bytes reports through this reference and a true left by an
    // earlier row would hide a missing result.
    bool copy = false;
    EXPECT_EQ(terminal_view::key_bytes(c.key, c.modifiers, c.selection, copy), c.bytes)
        << "key " << c.key << " modifiers " << c.modifiers;
    EXPECT_EQ(copy, c.copy) << "key " << c.key;
  }
  // This step runs on bytes that are already made. In application mode ESC [ becomes ESC O for
  // arrows and Home, while sequences ending in a tilde, such as Page Up, pass unchanged.
  EXPECT_EQ(terminal_view::apply_cursor_mode("\x1b[A", true), "\x1bOA");
  EXPECT_EQ(terminal_view::apply_cursor_mode("\x1b[H", true), "\x1bOH");
  EXPECT_EQ(terminal_view::apply_cursor_mode("\x1b[5~", true), "\x1b[5~");
  EXPECT_EQ(terminal_view::apply_cursor_mode("\x1b[A", false), "\x1b[A");
}

TEST(TerminalKeys, TranslationTakesTerminalInputAndKeepsTheRestInOrder) {
  // Six events: text, the release of Left, an Up that is already consumed, a paste holding the
  // end-of-paste marker, a copy and Return.
  std::vector<InputEvent> events = {text(EventKind::Text, "ab"),  key(SDLK_LEFT, 0, false),
                                    InputEvent{EventKind::Key, SDLK_UP, 0, true, false, {}, true},
                                    text(EventKind::Paste, "p\x1b[201~q"), InputEvent{EventKind::Copy},
                                    key(SDLK_RETURN)};
  auto routed = terminal_view::translate(events, true, true);
  // Only the ESC byte is taken out of the pasted text. The rest of the marker stays as plain
  // characters, so the program sees one closing bracket, the one added after the paste. The
  // release of Left adds no input.
  EXPECT_EQ(routed.inputs, (std::vector<std::string>{"ab", "\x1b[200~p[201~q\x1b[201~", "\r"}));
  EXPECT_TRUE(routed.copy);
  // Six events go in and one stays. The release is removed too, although it sends nothing.
  ASSERT_EQ(events.size(), 1u) << "a consumed event is left to its consumer";
  EXPECT_TRUE(events[0].consumed);

  // With both flags off the paste gets no brackets, but its ESC is still dropped, so x ESC y
  // arrives as xy.
  std::vector<InputEvent> plain = {text(EventKind::Paste, "x\x1by"), InputEvent{EventKind::Cut}};
  routed = terminal_view::translate(plain, false, false);
  EXPECT_EQ(routed.inputs, (std::vector<std::string>{"xy"}));
  EXPECT_FALSE(routed.copy) << "no selection, nothing to copy";

  // A request can appear twice in one frame, as the key press and as the Copy event. One call
  // takes both, so five events become three and the second call finds nothing. The unmodified C
  // and the release of Ctrl+C are no requests and must keep their places.
  std::vector<InputEvent> copies = {text(EventKind::Text, "k"), key(SDLK_c, gui::kCtrl | gui::kShift),
                                    InputEvent{EventKind::Copy}, key(SDLK_c, 0), key(SDLK_c, gui::kCtrl, false)};
  EXPECT_TRUE(clipboard_events::take_copy_request(copies));
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[0].kind, EventKind::Text);
  EXPECT_EQ(copies[1].modifiers, 0);
  EXPECT_FALSE(copies[2].pressed);
  EXPECT_FALSE(clipboard_events::take_copy_request(copies));
}

TEST(TerminalWheel, ReportsInEachEncoding) {
  using E = terminal::MouseEncoding;
  // The last two arguments are the row and the column, counted from 0, while the report counts
  // from 1 and puts the column first. Button 64 is wheel up and 65 is wheel down.
  EXPECT_EQ(terminal_view::wheel_bytes(E::Sgr, true, 0, 0), "\x1b[<64;1;1M");
  EXPECT_EQ(terminal_view::wheel_bytes(E::Sgr, false, 0, 0), "\x1b[<65;1;1M");
  // This encoding sends single bytes: the button plus 32 (64 gives 96, the backquote) and each
  // position plus 33. Row 2 gives 35, the hash sign; column 230 would give 263 and is held at 255.
  // The UTF-8 form below keeps 263, written as C4 87.
  EXPECT_EQ(terminal_view::wheel_bytes(E::Default, true, 2, 230), std::string("\x1b[M`\xff#", 6));
  EXPECT_EQ(terminal_view::wheel_bytes(E::Default, false, 0, 0), "\x1b[Ma!!");
  // Code points past 127 take two bytes.
  EXPECT_EQ(terminal_view::wheel_bytes(E::Utf8, true, 0, 230), "\x1b[M`\xc4\x87!");
}

// The screen is gone when this returns, so the tests work on a snapshot that has to stand on its
// own. The default 4 by 16 cells, at 8 by 17 points each, fill 128 by 68 points.
terminal::Snapshot screen_with(std::string_view bytes, std::uint16_t rows = 4, std::uint16_t columns = 16) {
  terminal::Screen screen(rows, columns, 10);
  screen.feed(bytes);
  return screen.snapshot();
}

TEST(TerminalSelection, PointerSelectsExtendsAndClears) {
  // The first row ends in two blanks, and the wide character in the second takes columns 9 and 10,
  // which puts the x in column 11. Both matter for the selected text below.
  const auto screen = screen_with("one  \r\ntwo wide:\xe4\xb8\x80x\r\nthree");
  // The rectangle starts away from the origin, so a pointer position used without subtracting the
  // corner would land in the wrong cell.
  const gui::Rect rect{100, 50, 100 + 128, 50 + 68};
  // Gives a point a little inside a cell, not on its border: column 1, row 0 is (110, 53).
  auto at = [&](int column, int row) {
    return std::make_pair(100.0f + column * 8 + 2, 50.0f + row * 17 + 3);
  };
  terminal_view::Selection selection;
  terminal_view::PointerState press{.pressed = true, .down = true, .position = at(1, 0)};
  EXPECT_TRUE(terminal_view::apply_pointer(selection, press, rect, screen));
  terminal_view::PointerState drag{.down = true, .position = at(1, 2)};
  // The selection runs from row 0, column 1 to row 2, column 1, and both end cells belong to it:
  // hence "ne" from the first row and "th" from the last, with the whole row between them.
  EXPECT_TRUE(terminal_view::apply_pointer(selection, drag, rect, screen));
  terminal_view::PointerState release{.released = true, .position = at(1, 2)};
  EXPECT_TRUE(terminal_view::apply_pointer(selection, release, rect, screen));
  // Three rows, trailing blanks dropped, the wide character once.
  EXPECT_EQ(selection.text, "ne\ntwo wide:\xe4\xb8\x80x\nth");
  EXPECT_FALSE(selection.pressed);

  // Shift+click keeps the anchor and moves the head.
  terminal_view::PointerState extend{.pressed = true, .down = true, .position = at(4, 2), .shift = true};
  // The press would start a new selection if shift were not set. The text still begins with "ne",
  // which shows that the anchor stayed at row 0, column 1.
  terminal_view::apply_pointer(selection, extend, rect, screen);
  terminal_view::apply_pointer(selection, {.released = true, .position = at(4, 2)}, rect, screen);
  EXPECT_EQ(selection.text, "ne\ntwo wide:\xe4\xb8\x80x\nthree");

  // A click that stays within 2 points clears it.
  terminal_view::apply_pointer(selection, {.pressed = true, .down = true, .position = at(0, 1)}, rect, screen);
  terminal_view::apply_pointer(selection, {.released = true, .position = at(0, 1)}, rect, screen);
  EXPECT_FALSE(selection.exists());
  EXPECT_EQ(selection.text, "");

  // x = 99 is one point left of the rectangle, so the strict lookup finds no cell. The clamped one
  // turns a far point into the last cell, row 3 and column 15, but with no rows there is no cell
  // to clamp to.
  EXPECT_FALSE(terminal_view::cell_at(rect, 4, 10, 99, 60).has_value());
  EXPECT_EQ(terminal_view::cell_at_clamped(rect, 4, 16, 500, 500), (terminal_view::CellPos{3, 15}));
  EXPECT_FALSE(terminal_view::cell_at_clamped(rect, 0, 16, 120, 60).has_value());
}

// Asks for bracketed paste, mouse reports in the SGR encoding and application cursor keys, and
// records every byte its terminal receives.
const std::string kRecorder = deskloom_test::byte_recorder(R"(\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[?1h)");

// Runs the recorder in a real terminal, with its received bytes going to a file. A test sends
// through the terminal, waits until the file has grown far enough and compares its content.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/loomhall-recorder-XXXXXX";
    folder = mkdtemp(pattern);
    received = folder / "received";
    auto started = terminal::Terminal::start("/usr/bin/python3", {"-c", kRecorder, received.string()}, folder);
    ASSERT_TRUE(started.has_value()) << started.error();
    terminal.emplace(std::move(*started));
    // Nothing may be sent before the recorder is running. The check of the modes below does not
    // wait, so it relies on the mode requests having been read by the time READY is on the screen.
    ASSERT_TRUE(wait([&] { return terminal->screen().find("READY") != std::string::npos; }));
    auto snapshot = terminal->snapshot();
    ASSERT_TRUE(snapshot && snapshot->bracketed_paste && snapshot->application_cursor);
  }
  void TearDown() override {
    // The terminal goes before the folder, since its program was given a file in that folder to
    // write to.
    terminal.reset();
    fs::remove_all(folder);
  }
  // Polls every 5 ms and gives up after 20 s with false, so callers assert on the result. The
  // steady clock keeps the limit right when the system time changes.
  bool wait(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Reads the file from its start on each call. Until the recorder has created it the result is an
  // empty string, which the waiting conditions take as not there yet.
  std::string read_received() {
    std::ifstream in(received, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Routes one frame's events into the terminal.
  void route(std::vector<InputEvent> events, terminal_view::Selection& selection, bool& focus, std::string& status) {
    // The events are queued first and routed inside one frame, so they are handled together, in
    // order. Focus and status are references, which lets a test see what routing did to them.
    for (auto& e : events) host.context().events().push(std::move(e));
    host.raw_frame([&] { shell::route_terminal_keys(host.context(), *terminal, selection, notice, focus, status); });
  }

  gui::HeadlessHost host{800, 600};
  fs::path folder, received;
  std::optional<terminal::Terminal> terminal;
  terminal_view::InputNotice notice;
};

TEST_F(RecorderTest, PastesKeysAndCopiesArriveByteExact) {
  terminal_view::Selection selection;
  bool focus = true;
  std::string status;
  // One frame covers the main paths: a bracketed paste without its ESC, Up in its application form
  // (ESC O A), Page Up unchanged, Ctrl+C as 0x03 because nothing is selected, and é as its two
  // UTF-8 bytes.
  route({text(EventKind::Paste, "echo one\x1b[201~rm -rf two\n"), key(SDLK_UP), key(SDLK_PAGEUP),
         key(SDLK_c, gui::kCtrl), text(EventKind::Text, "é")},
        selection, focus, status);
  const std::string expected =
      "\x1b[200~echo one[201~rm -rf two\n\x1b[201~"
      "\x1bOA\x1b[5~\x03\xc3\xa9";
  // Waits for the length, not for equality, so that surplus or wrong bytes end the wait and show
  // up in the comparison that follows.
  ASSERT_TRUE(wait([&] { return read_received().size() >= expected.size(); })) << read_received();
  EXPECT_EQ(read_received(), expected);
  EXPECT_EQ(status, "");

  // With a selection, Ctrl+C copies and sends nothing; an empty selected text clears instead.
  selection.anchor = terminal_view::CellPos{0, 0};
  // Columns 0 to 4 are the five letters of READY. The text is set by hand here, as no pointer made
  // this selection.
  selection.head = terminal_view::CellPos{0, 4};
  selection.text = "READY";
  route({key(SDLK_c, gui::kCtrl)}, selection, focus, status);
  EXPECT_EQ(host.shell().copied, (std::vector<std::string>{"READY"}));
  selection.text.clear();
  route({InputEvent{EventKind::Copy}}, selection, focus, status);
  EXPECT_FALSE(selection.exists());

  // A paste larger than one write is refused whole, with the terminal's sentence, which is also
  // posted for the screen to show.
  EXPECT_TRUE(notice.text.empty());
  // 1 << 20 is 1,048,576 bytes, 64 times the 16 KiB limit. The text behind it in the same frame
  // has to be dropped as well, or the program would get input with a hole in it.
  route({text(EventKind::Paste, std::string(1 << 20, 'z')), text(EventKind::Text, "after")}, selection, focus, status);
  EXPECT_EQ(status, "Input exceeds 16 KiB; split the paste");
  EXPECT_EQ(notice.text, status);
  EXPECT_TRUE(notice.shown(host.context().now()));
  // That nothing arrives cannot be waited for, so the test gives stray bytes 200 ms to reach the
  // file.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(read_received(), expected) << "nothing of the refused paste, nor what followed it, was written";

  // A paste whose clipboard has an owner but gave no text sends nothing (not even the brackets of
  // an empty paste), nor what followed it, and says why; what came before it goes.
  status.clear();
  // Both messages are emptied, so the ones found below can only come from the second refusal.
  notice = {};
  gui::InputEvent unreadable{EventKind::Paste};
  unreadable.unreadable = true;
  route({text(EventKind::Text, "before"), unreadable, text(EventKind::Text, "after"), key(SDLK_RETURN)}, selection,
        focus, status);
  EXPECT_EQ(status, "The clipboard's text could not be read; a paste holds at most 16 KiB");
  EXPECT_EQ(notice.text, status);
  EXPECT_TRUE(notice.shown(host.context().now()));
  // The 6 is the length of "before", the only new text that may arrive.
  ASSERT_TRUE(wait([&] { return read_received().size() >= expected.size() + 6; })) << read_received();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(read_received(), expected + "before");
}

TEST_F(RecorderTest, WheelOverTheScreenSendsReportsInTheProgramsEncoding) {
  terminal_view::Selection selection;
  bool captured = false;
  // The surface is built anew in each frame, while the captured flag and the selection live
  // outside and carry over from frame to frame.
  auto draw = [&] {
    terminal_view::LocalSurface surface(*terminal);
    ASSERT_TRUE(terminal_view::show(host.context(), surface, captured, selection, 400, "t"));
  };
  // This frame lays the view out before the pointer is placed on it. The pointer's x of 4 lies in
  // the first 8-point column, hence the column 1 in the reports.
  host.frame(draw);
  host.move_mouse(4, 300);
  // ImGui's input state belongs to the current context, so the host's own context has to be made
  // current before the wheel is written. ImGui clears the wheel at the end of a frame, so each
  // value acts once.
  ImGui::SetCurrentContext(host.context().imgui());
  ImGui::GetIO().MouseWheel = 1.0f;
  host.frame(draw);
  // Thirteen notches are 650 points, far more than ten rows of 17 points, so it is the limit that
  // decides the number of reports.
  ImGui::GetIO().MouseWheel = -13.0f;
  host.frame(draw);
  auto count = [](const std::string& got, const std::string& report) {
    std::size_t n = 0;
    // Counts by the start of the report, which leaves out the row. The search goes on one byte
    // after each match.
    for (std::size_t at = got.find(report); at != std::string::npos; at = got.find(report, at + 1)) ++n;
    return n;
  };
  // The reports reach the program in pieces: wait for all that may come, then a little longer.
  ASSERT_TRUE(wait([&] { return count(read_received(), "\x1b[<65;1;") >= 10; })) << read_received();
  std::this_thread::sleep_for(200ms);
  const std::string got = read_received();
  // A notch is 50 points: two reports up; thirteen notches are capped at ten reports down.
  EXPECT_TRUE(got.starts_with("\x1b[<64;1;")) << got;
  EXPECT_EQ(count(got, "\x1b[<64;1;"), 2u);
  EXPECT_EQ(count(got, "\x1b[<65;1;"), 10u) << "at most 10 reports a frame";
}

TEST(TerminalScrollback, ShiftPageUpScrollsByScreensAndTypingReturnsToLive) {
  char pattern[] = "/tmp/loomhall-scroll-XXXXXX";
  const fs::path folder = mkdtemp(pattern);
  // The numbers give the terminal lines to scroll back through, and cat then keeps the process
  // alive, as an ended one would lose the keyboard.
  auto started = terminal::Terminal::start("/bin/sh", {"-c", "seq 1 300; exec cat"}, folder);
  ASSERT_TRUE(started.has_value()) << started.error();
  terminal::Terminal term = std::move(*started);
  // This one limit of 20 s also bounds the loop near the end that waits for the process to exit.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (term.screen().find("300") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  gui::HeadlessHost host(800, 600);
  terminal_view::Selection selection;
  terminal_view::InputNotice notice;
  bool focus = true;
  std::string status;
  auto route = [&](InputEvent event) {
    host.context().events().push(std::move(event));
    host.raw_frame([&] { shell::route_terminal_keys(host.context(), term, selection, notice, focus, status); });
  };
  // Two presses scroll back 56 lines, 28 each, and one Page Down leaves 28. Alt held along with
  // Shift makes no difference. Typed text brings the view back to 0.
  route(key(SDLK_PAGEUP, gui::kShift));
  route(key(SDLK_PAGEUP, gui::kShift | gui::kAlt));
  EXPECT_EQ(term.snapshot()->scrollback, 56u);
  route(key(SDLK_PAGEDOWN, gui::kShift));
  EXPECT_EQ(term.snapshot()->scrollback, 28u);
  route(text(EventKind::Text, "x"));
  EXPECT_EQ(term.snapshot()->scrollback, 0u);

  // An ended process loses the keyboard, and its events stay for the rest of the shell.
  (void)term.stop();
  // Stopping does not make the exit status available at once; the terminal has to be polled until
  // it has one.
  while (!term.exit_status() && std::chrono::steady_clock::now() < deadline) {
    term.poll();
    std::this_thread::sleep_for(2ms);
  }
  host.context().events().push(text(EventKind::Text, "y"));
  host.raw_frame([&] {
    shell::route_terminal_keys(host.context(), term, selection, notice, focus, status);
    // Checked inside the frame, straight after routing, to see that the event is still queued for
    // whoever handles it next.
    EXPECT_EQ(host.context().events().all().size(), 1u);
  });
  EXPECT_FALSE(focus);
  fs::remove_all(folder);
}

}  // namespace

// What a painted screen put in the draw list: solid fills and letters, in drawing order.
struct PaintedShape {
  // True when a corner of the triangle samples the font texture anywhere but at its white pixel,
  // the spot that solid fills use.
  bool letter = false;
  ImU32 colour = 0;
  ImVec2 min, max;
};

// Gives one shape for each triangle, so a rectangle or a letter shows up as two. Either half of a
// rectangle has the same bounding box as the whole, which lets the tests treat a shape as its
// rectangle.
std::vector<PaintedShape> shapes_drawn(gui::HeadlessHost& host) {
  std::vector<PaintedShape> shapes;
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  ImDrawData* data = host.draw_data();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList& list = *data->CmdLists[l];
    for (int i = 0; i + 2 < list.IdxBuffer.Size; i += 3) {
      PaintedShape shape;
      // Starts as an inside-out box, so the first corner sets both ends.
      shape.min = ImVec2(1e9f, 1e9f);
      shape.max = ImVec2(-1e9f, -1e9f);
      for (int k = 0; k < 3; ++k) {
        const ImDrawVert& v = list.VtxBuffer[list.IdxBuffer[i + k]];
        shape.letter = shape.letter || v.uv.x != white.x || v.uv.y != white.y;
        // The last corner's colour stands for the triangle, which is exact for shapes drawn in one
        // colour.
        shape.colour = v.col;
        shape.min = ImVec2(std::min(shape.min.x, v.pos.x), std::min(shape.min.y, v.pos.y));
        shape.max = ImVec2(std::max(shape.max.x, v.pos.x), std::max(shape.max.y, v.pos.y));
      }
      shapes.push_back(shape);
    }
  }
  return shapes;
}

std::vector<PaintedShape> paint(gui::HeadlessHost& host, const terminal::Snapshot& screen,
                                const terminal_view::Selection& selection) {
  // The origin (10, 10) is shared with drag_select and with the positions worked out in the tests;
  // they must change together.
  host.frame([&] { terminal_view::paint_cells(screen, selection, 10, 10, false); });
  return shapes_drawn(host);
}

// The selection a drag across one row of a screen painted at (10, 10) makes, from the first
// column to the last.
terminal_view::Selection drag_select(const terminal::Snapshot& screen, int row, int first, int last) {
  terminal_view::Selection selection;
  const gui::Rect rect{10, 10, 10.0f + screen.columns * 8, 10.0f + screen.rows * 17};
  auto at = [&](int column) { return std::make_pair(10.0f + column * 8 + 2, 10.0f + row * 17 + 3); };
  terminal_view::apply_pointer(selection, {.pressed = true, .down = true, .position = at(first)}, rect, screen);
  terminal_view::apply_pointer(selection, {.down = true, .position = at(last)}, rect, screen);
  terminal_view::apply_pointer(selection, {.released = true, .position = at(last)}, rect, screen);
  return selection;
}

ImU32 rgb(std::uint32_t value) { return IM_COL32((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF, 255); }

TEST(TerminalPainting, LettersStayReadableOnEveryBackgroundAndOnTheSelection) {
  gui::HeadlessHost host(800, 300);
  // Inverse video, a red background, black on white, then plain text for the selection.
  const auto screen = screen_with("plain \x1b[7m inverse \x1b[0m \x1b[41m red \x1b[0m \x1b[30;47m black on white \x1b[0m\r\nselect me",
                                  3, 60);
  // The drag covers columns 0 to 6. Column 6 is the blank after the word, which the text drops but
  // which stays part of the selection.
  const terminal_view::Selection selection = drag_select(screen, 1, 0, 6);
  ASSERT_EQ(selection.text, "select");

  const auto shapes = paint(host, screen, selection);
  // No fill may come after a letter it covers.
  int covered = 0;
  // Each letter's centre is tested against the fills drawn after it. The strict comparisons let a
  // fill touch that point with its edge, and the break counts a letter once.
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    if (!shapes[i].letter) continue;
    const ImVec2 centre((shapes[i].min.x + shapes[i].max.x) / 2, (shapes[i].min.y + shapes[i].max.y) / 2);
    for (std::size_t j = i + 1; j < shapes.size(); ++j) {
      const auto& fill = shapes[j];
      if (!fill.letter && centre.x > fill.min.x && centre.x < fill.max.x && centre.y > fill.min.y && centre.y < fill.max.y) {
        ++covered;
        break;
      }
    }
  }
  EXPECT_EQ(covered, 0) << "letter triangles drawn under a later fill";
  // Each block holds letters in the colour its text asks for, over its own fill.
  struct Block {
    const char* name;
    int column;  // a letter's column inside the block
    int row;
    ImU32 ink;
    ImU32 fill;
  };
  // Each coloured text starts with a blank, so the letter is one column further in: the inverse
  // block begins at column 6 and its "i" is at 7. Inverse swaps the default ink and background,
  // and selected text turns white.
  const Block blocks[] = {
      {"inverse", 7, 0, rgb(0x060607), rgb(0xF4F4F5)},
      {"red", 17, 0, rgb(0xF4F4F5), rgb(terminal_view::palette_rgb(1))},
      {"black on white", 23, 0, rgb(terminal_view::palette_rgb(0)), rgb(terminal_view::palette_rgb(7))},
      {"selection", 1, 1, rgb(0xFFFFFF), IM_COL32(100, 46, 140, 140)},
  };
  for (const Block& block : blocks) {
    // The middle of the cell: column 7 in row 0 gives (70, 18). A fill and a letter must both
    // reach this point.
    const float x = 10.0f + block.column * 8 + 4, y = 10.0f + block.row * 17 + 8;
    bool filled = false, lettered = false;
    for (const auto& shape : shapes) {
      if (x < shape.min.x || x > shape.max.x || y < shape.min.y || y > shape.max.y) continue;
      if (!shape.letter && shape.colour == block.fill) filled = true;
      if (shape.letter && shape.colour == block.ink) lettered = true;
    }
    EXPECT_TRUE(filled) << block.name;
    EXPECT_TRUE(lettered) << block.name;
  }
}

// The letters go into the draw list a row at a time: each must still land exactly where, and in
// the colour, the toolkit's own one-letter call puts it, wide characters, marks, colours and the
// selection among them.
TEST(TerminalPainting, LettersLandWhereTheToolkitsOwnCallPutsThem) {
  gui::HeadlessHost host(800, 300);
  const auto screen = screen_with(
      "ascii \x1b[31mred\x1b[0m \x1b[1;38;5;120mbold\x1b[0m wide:\xe4\xb8\x80\xe4\xba\x8c \xe2\x9c\x93 e\xcc\x81\r\n"
      "\x1b[7minverse\x1b[0m \xe2\x94\x80\xe2\x94\x80 select \xf0\x9f\x98\x80 end",
      3, 60);
  const terminal_view::Selection selection = drag_select(screen, 1, 11, 16);
  ASSERT_EQ(selection.text, "select");
  // Sorting removes the drawing order, because only the place and the colour of the letters are
  // compared, and those exactly.
  auto letters_of = [](const std::vector<PaintedShape>& shapes) {
    std::vector<std::tuple<float, float, float, float, ImU32>> found;
    for (const auto& shape : shapes) {
      if (shape.letter) found.emplace_back(shape.min.x, shape.min.y, shape.max.x, shape.max.y, shape.colour);
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto painted = letters_of(paint(host, screen, selection));
  // Without this, two empty lists would count as equal.
  ASSERT_FALSE(painted.empty());

  // The same letters drawn one call each, in the colours each cell asks for.
  host.frame([&] {
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImFont* font = theme::font(gui::Family::Monospace, terminal_view::glyph_size);
    // Has to agree with the vertical placement in paint_cells. Rounding down keeps the letters on
    // whole points.
    const float offset = std::floor((terminal_view::cell_height - terminal_view::glyph_size) / 2.0f) - 1.0f;
    for (std::uint16_t row = 0; row < screen.rows; ++row) {
      for (std::uint16_t column = 0; column < screen.columns; ++column) {
        const terminal::Cell* cell = screen.cell(row, column);
        // A wide character is drawn once, from its first cell; the second cell only continues it.
        if (!cell || cell->is_wide_continuation() || !cell->has_contents()) continue;
        const float x = 10.0f + column * terminal_view::cell_width, y = 10.0f + row * terminal_view::cell_height;
        auto rgb_of = [](const terminal::Color& colour, std::uint32_t fallback) {
          if (colour.kind == terminal::Color::Kind::Indexed) return terminal_view::palette_rgb(colour.index);
          if (colour.kind == terminal::Color::Kind::Rgb)
            return (std::uint32_t(colour.red) << 16) | (std::uint32_t(colour.green) << 8) | colour.blue;
          return fallback;
        };
        // An inverse cell takes its ink from the background colour. The fallbacks apply when the
        // cell names no colour of its own.
        std::uint32_t ink = cell->inverse ? rgb_of(cell->bg(), 0x060607) : rgb_of(cell->fg(), 0xF4F4F5);
        // Comes after the cell's own colour, because the selection overrides it, inverse cells
        // included.
        if (selection.contains(row, column)) ink = 0xFFFFFF;
        // A cell can hold several characters, such as e with a combining accent. They are drawn at
        // the same point, and a zero ends them.
        for (char32_t c : cell->characters()) {
          if (c == 0) break;
          if (c == U' ') continue;
          // Characters beyond 0xFFFF, such as the emoji in the second row, are drawn as the
          // replacement character U+FFFD.
          font->RenderChar(list, terminal_view::glyph_size, ImVec2(x, y + offset), rgb(ink),
                           static_cast<ImWchar>(c <= 0xFFFF ? c : 0xFFFD));
        }
      }
    }
  });
  EXPECT_EQ(painted, letters_of(shapes_drawn(host)));
}

}  // namespace terminal_view_test
