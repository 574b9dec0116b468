// The remote workspace page's terminals, launch profiles, menu, rooms, workspace deletion, plugin
// tab, application connections and Git panel, in headless frames over the page's network
// interface; and against the real host where its answer matters: a real shell's terminal document
// rebuilt on the viewer, a line typed on the viewer reaching that shell, a room deletion confirmed
// after the workspace changed refused by the host's executor.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <SDL_keycode.h>

#include <sstream>

#include "base/json/access.hpp"
#include "base/json/codec.hpp"
#include "campus/drawn.hpp"
#include "deskloom_test_support.hpp"
#include "git_changes_view/git_changes_view.hpp"
#include "remote_host/revision_tokens.hpp"
#include "workspace_commands/unknown_receipt.hpp"
#include "remote_workspace_ui/git_panel.hpp"
#include "remote_workspace_ui/page.hpp"
#include "remote_workspace_ui/remote_connections.hpp"
#include "remote_workspace_ui/terminal_tab.hpp"
#include "remote_workspace_ui/workspace_menu.hpp"
#include "shell/remote_shell.hpp"
#include "terminal/screen.hpp"
#include "terminal_view/terminal_view.hpp"
#include "theme/palette.hpp"
#include "remote_page_test_support.hpp"
#include "screen_text.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace remote_workspace_tabs_test {

namespace {

namespace fs = std::filesystem;
namespace rw = remote_workspace_ui;
namespace wc = workspace_commands;
using namespace std::chrono_literals;
namespace surface = workspace_document::surface;
using base::json::Value;
using rw::RemoteTab;

using remote_page_test::find_text;
using remote_page_test::json;
using TabsNetwork = remote_page_test::ScriptedNetwork;

// A workspace document with two rooms, one terminal and one saved profile, trimmed to what the
// tabs read.
Value workspace_document(bool administration = true, std::string revision = "rev-1") {
  Value v = json(R"({"accounts":[],"campus":[[],[]],"history":[],"kept_agents":[],
      "providers":[{"name":"Codex","available":true,"executable":"/usr/bin/codex","args":["--yolo"]},
                   {"name":"Kiro","available":false,"executable":"kiro"},
                   {"name":"Plain","available":true,"executable":"/bin/sh"}],
      "terminals":[{"id":41,"name":"Builder","room":12},{"id":42,"room":11}],
      "terminal_profiles":[{"revision":"p-1","profile":{"id":5,"own_history":false,"account_id":null,"name":"Watcher","workspace":0,"group":1,
                             "executable":"/usr/bin/watch","args":["-n","1","date"],"startup":true}},
                           {"revision":"p-2","profile":{"id":6,"own_history":false,"account_id":null,"name":"Far","workspace":0,
                             "group":7,"executable":"/bin/true","args":[],"startup":false}},
                           {"revision":"p-3","profile":{"name":3}}],
      "workspace":{"id":5,"name":"Loom","directory":"/srv/loom","groups":["Build","Review"],"group_ids":[11,12],
                   "seats":[4,4]}})");
  v.as_object()["administration"] = administration;
  v.as_object()["revision"] = Value(revision);
  return v;
}

// A terminal document of a 4×20 screen with `text` on it.
Value terminal_document(std::string_view text, Value exited = nullptr, std::string_view activity = "idle") {
  Value v = json(R"({"size":[4,20],"id":41,"name":"Builder"})");
  base::json::Array bytes;
  for (unsigned char c : text) bytes.emplace_back(static_cast<std::uint64_t>(c));
  v.as_object()["screen"] = std::move(bytes);
  v.as_object()["exited"] = std::move(exited);
  v.as_object()["activity"] = Value(activity);
  return v;
}

class TabFrames : public ::testing::Test {
 protected:
  TabFrames() { network.put(surface::Workspace{}, workspace_document()); }

  // The Terminal tab is drawn in the inspector, as the shell puts it there; any other as the main tab.
  void draw(RemoteTab tab) { host.frame([&] { page(tab); }); }
  void page(RemoteTab tab) {
    const bool inspector = tab == RemoteTab::Terminal;
    if (!inspector) state().tab = tab;
    rw::page_inner(host.context(), pages, network, inspector, tab);
  }
  std::string screen() { return reader.read(); }
  bool shows(std::string_view text) { return find_text(screen(), text).has_value(); }
  // Draws, clicks the first text that starts with `label` and draws again; false when it is not on screen.
  bool click(RemoteTab tab, std::string_view label) {
    draw(tab);
    const auto at = find_text(screen(), label);
    if (!at) return false;
    host.click(at->x, at->y, [&] { page(tab); });
    draw(tab);
    return true;
  }
  rw::WorkspaceState& state() { return pages.state("ws-remote"); }
  rw::RemoteTerminal& replica(std::uint64_t terminal = 41) { return state().terminals[rw::agent_key("ws-remote", terminal)]; }
  // The terminal actions the page sent, in order.
  std::vector<wc::TerminalAction> terminal_actions() const {
    std::vector<wc::TerminalAction> out;
    for (const wc::Action& action : network.submitted) {
      if (const auto* t = std::get_if<wc::Terminal>(&action)) out.push_back(t->action);
    }
    return out;
  }

  gui::HeadlessHost host{1380, 900};
  screen_text::ScreenText reader;
  rw::Pages pages;
  TabsNetwork network;
};

// --- the replica ---

TEST(RemoteTerminalReplica, ADocumentOutsideItsBoundsIsRefusedWithItsSentenceAndChangesNothing) {
  rw::RemoteTerminal terminal;
  ASSERT_TRUE(terminal.apply(terminal_document("first", nullptr, "building")));
  EXPECT_EQ(terminal.rows, 4);
  EXPECT_EQ(terminal.cols, 20);
  const auto before = *terminal.snapshot();

  const std::string screen_bytes = R"("screen":[104,105])";
  std::string huge = R"({"size":[4,20],"screen":[)";
  for (std::size_t i = 0; i <= rw::RemoteTerminal::max_screen_bytes; ++i) huge += i ? ",32" : "32";
  huge += "]}";
  struct Case {
    std::string document;
    std::string_view sentence;
  };
  const Case cases[] = {
      {R"({"size":[0,80],)" + screen_bytes + "}", rw::invalid_dimensions},
      {R"({"size":[24,0],)" + screen_bytes + "}", rw::invalid_dimensions},
      {R"({"size":[101,80],)" + screen_bytes + "}", rw::invalid_dimensions},
      {R"({"size":[24,241],)" + screen_bytes + "}", rw::invalid_dimensions},
      {R"({"size":[24],)" + screen_bytes + "}", rw::invalid_dimensions},
      {R"({"size":[24,80,1],)" + screen_bytes + "}", rw::invalid_dimensions},
      {R"({"size":[24.5,80],)" + screen_bytes + "}", rw::invalid_dimensions},
      {R"({"size":"24x80",)" + screen_bytes + "}", rw::invalid_dimensions},
      {"{" + screen_bytes + "}", rw::invalid_dimensions},
      {R"({"size":[24,80],"screen":[104,256]})", rw::invalid_screen},
      {R"({"size":[24,80],"screen":[104,-1]})", rw::invalid_screen},
      {R"({"size":[24,80],"screen":"hi"})", rw::invalid_screen},
      {R"({"size":[24,80]})", rw::invalid_screen},
      {huge, rw::screen_too_large},
  };
  for (const Case& c : cases) {
    const auto applied = terminal.apply(json(c.document));
    ASSERT_FALSE(applied) << c.document.substr(0, 60);
    EXPECT_EQ(applied.error(), c.sentence) << c.document.substr(0, 60);
    EXPECT_EQ((*terminal.snapshot())->text(), before->text()) << "the previous screen stays";
    EXPECT_EQ(terminal.rows, 4);
    EXPECT_FALSE(terminal.exited());
    EXPECT_EQ(terminal.activity, std::pair(std::string("building"), std::string("building")));
  }
  // Exactly the limit is a screen.
  std::string at_limit = huge;
  at_limit.replace(at_limit.find("[32,"), 4, "[");
  EXPECT_TRUE(terminal.apply(json(at_limit)));
}

TEST(RemoteTerminalReplica, SizeExitAndActivityFollowTheDocumentsAsTheyCome) {
  rw::RemoteTerminal terminal;
  EXPECT_EQ(terminal.snapshot().error(), rw::waiting_for_screen);
  ASSERT_TRUE(terminal.apply(terminal_document("hello")));
  EXPECT_EQ((*terminal.snapshot())->text(), "hello");
  // A later size is the host's to show; the size row keeps proposing the first one.
  Value bigger = terminal_document("again");
  bigger.as_object()["size"] = json("[30,100]");
  ASSERT_TRUE(terminal.apply(bigger));
  EXPECT_EQ((*terminal.snapshot())->rows, 30);
  EXPECT_EQ(terminal.rows, 4);
  EXPECT_EQ(terminal.cols, 20);

  struct Exit {
    std::optional<Value> exited;
    bool ended;
    std::string text;
  };
  const Exit exits[] = {{Value(nullptr), false, "null"}, {std::nullopt, false, "null"}, {Value(0), true, "0"},
                        {Value("Killed by signal 9"), true, "Killed by signal 9"}};
  for (const Exit& e : exits) {
    Value doc = terminal_document("x");
    if (e.exited) doc.as_object()["exited"] = *e.exited;
    else doc.as_object().erase("exited");
    ASSERT_TRUE(terminal.apply(doc));
    EXPECT_EQ(terminal.exited(), e.ended) << e.text;
    EXPECT_EQ(terminal.exit_text(), e.text);
  }

  // The user's edit survives documents that still publish the old text; the host taking it settles
  // the editor; a third text from the host leaves an unsent edit alone.
  ASSERT_TRUE(terminal.apply(terminal_document("x", nullptr, "idle")));
  terminal.activity->second = "reviewing";
  ASSERT_TRUE(terminal.apply(terminal_document("x", nullptr, "idle")));
  EXPECT_EQ(terminal.activity, std::pair(std::string("idle"), std::string("reviewing")));
  ASSERT_TRUE(terminal.apply(terminal_document("x", nullptr, "reviewing")));
  EXPECT_EQ(terminal.activity, std::pair(std::string("reviewing"), std::string("reviewing")));
  terminal.activity->second = "mine";
  ASSERT_TRUE(terminal.apply(terminal_document("x", nullptr, "theirs")));
  EXPECT_EQ(terminal.activity, std::pair(std::string("reviewing"), std::string("mine")));
  ASSERT_TRUE(terminal.apply(terminal_document("x", nullptr, "reviewing")));
  EXPECT_EQ(terminal.activity->second, "mine") << "not edited back to the base";
}

TEST(RemoteTerminalReplica, InputIsQueuedWithinItsBoundsAndScrollStaysWithinTheHostsReach) {
  rw::RemoteTerminal terminal;
  ASSERT_TRUE(terminal.apply(terminal_document("x")));
  EXPECT_EQ(terminal.write("a").error(), rw::input_unavailable) << "while editing is off";
  terminal.input_enabled = true;
  EXPECT_EQ(terminal.write(std::string(16385, 'a')).error(), rw::input_queue_full);
  EXPECT_TRUE(terminal.write(std::string(16384, 'a')));
  for (int i = 1; i < 16; ++i) ASSERT_TRUE(terminal.write("b"));
  EXPECT_EQ(terminal.write("c").error(), rw::input_queue_full);
  EXPECT_EQ(terminal.queued(), 16u);
  const auto taken = terminal.take_input();
  ASSERT_EQ(taken.size(), 16u);
  EXPECT_EQ(taken[0].bytes.size(), 16384u);
  EXPECT_EQ(taken[1].bytes, std::vector<std::uint8_t>{'b'});
  ASSERT_TRUE(terminal.apply(terminal_document("x", Value("Exited"))));
  EXPECT_EQ(terminal.write("a").error(), rw::input_unavailable) << "after the process ended";

  terminal.scroll(3);
  EXPECT_TRUE(terminal.scroll_changed);
  EXPECT_EQ((*terminal.snapshot())->scrollback, 3u) << "the view reads the offset back as the screen's position";
  terminal.scroll(6);
  terminal.scroll(10000);
  EXPECT_EQ(terminal.scroll_offset(), 500u);
  EXPECT_EQ((*terminal.snapshot())->scrollback, 500u);
}

// --- the terminal section ---

TEST_F(TabFrames, ALineStaysInTheFieldUntilTheHostConfirmsItsWrite) {
  network.put(surface::Terminal{41, 0}, terminal_document("$ "));
  state().selected_terminal = 41;
  draw(RemoteTab::Terminal);
  replica().line = "ls";
  ASSERT_TRUE(click(RemoteTab::Terminal, "Send line"));
  ASSERT_EQ(terminal_actions().size(), 1u);
  EXPECT_EQ(terminal_actions()[0], wc::TerminalAction(wc::TerminalInput{{'l', 's', 13}}));
  EXPECT_EQ(replica().pending_line, std::pair(std::string("c0001"), std::string("ls")));
  EXPECT_TRUE(shows(rw::line_waiting));
  EXPECT_TRUE(click(RemoteTab::Terminal, "Send line"));
  EXPECT_EQ(network.submitted.size(), 1u) << "one line at a time";

  // Queued is not yet written; Completed empties the field.
  network.receipt("c0001", wc::Outcome::Queued);
  draw(RemoteTab::Terminal);
  EXPECT_TRUE(replica().pending_line);
  network.receipt("c0001", wc::Outcome::Completed);
  draw(RemoteTab::Terminal);
  EXPECT_FALSE(replica().pending_line);
  EXPECT_EQ(replica().line, "");

  // A line changed meanwhile, and a refused line, both stay.
  replica().line = "pwd";
  ASSERT_TRUE(click(RemoteTab::Terminal, "Send line"));
  replica().line = "pwd -P";
  network.receipt("c0002", wc::Outcome::Completed);
  draw(RemoteTab::Terminal);
  EXPECT_EQ(replica().line, "pwd -P");
  ASSERT_TRUE(click(RemoteTab::Terminal, "Send line"));
  network.receipt("c0003", wc::Outcome::Refused);
  draw(RemoteTab::Terminal);
  EXPECT_FALSE(replica().pending_line);
  EXPECT_EQ(replica().line, "pwd -P");
  network.current.replies.erase("c0003");

  // Interrupt is the one byte whatever the field holds; a failed submit is the notice and nothing pends.
  ASSERT_TRUE(click(RemoteTab::Terminal, "Interrupt (Ctrl+C)"));
  EXPECT_EQ(terminal_actions().back(), wc::TerminalAction(wc::TerminalInput{{3}}));
  network.submit_failure = "Remote request queue full";
  ASSERT_TRUE(click(RemoteTab::Terminal, "Send line"));
  EXPECT_EQ(state().notice, "Remote request queue full");
  EXPECT_FALSE(replica().pending_line);
}

// The line field holds at most 8192 characters, cut between characters, never inside one.
TEST_F(TabFrames, TheLineIsCutAtItsLimitOfCharactersNotBytes) {
  network.put(surface::Terminal{41, 0}, terminal_document("$ "));
  state().selected_terminal = 41;
  draw(RemoteTab::Terminal);
  const std::string wide = std::string(8191, 'a') + "\u00e9";  // 8192 characters in 8193 bytes
  replica().line = wide;
  draw(RemoteTab::Terminal);
  EXPECT_EQ(replica().line, wide);
  replica().line = wide + "\u00e9z";
  draw(RemoteTab::Terminal);
  EXPECT_EQ(replica().line, wide);
}

TEST_F(TabFrames, TheSizeRowStopAndTheExitedControlsSendTheirActions) {
  state().selected_terminal = 41;
  // Before any document the proposal is still 0 × 0: it is sent at the least size.
  ASSERT_TRUE(click(RemoteTab::Terminal, "Resize host terminal"));
  EXPECT_TRUE(find_text(screen(), rw::waiting_for_screen) || state().notice == rw::waiting_for_screen);
  ASSERT_TRUE(click(RemoteTab::Terminal, "Stop terminal"));
  EXPECT_FALSE(click(RemoteTab::Terminal, "Restart terminal")) << "only for an ended terminal";
  network.put(surface::Terminal{41, 0}, terminal_document("done", Value(0)));
  draw(RemoteTab::Terminal);
  EXPECT_TRUE(shows("Exit: 0")) << screen();
  EXPECT_NE(state().notice, rw::waiting_for_screen) << "the wait is over once the screen came";
  ASSERT_TRUE(click(RemoteTab::Terminal, "Restart terminal"));
  ASSERT_TRUE(click(RemoteTab::Terminal, "Remove stopped terminal"));
  const std::vector<wc::TerminalAction> expected = {wc::TerminalResize{4, 20}, wc::TerminalStop{},
                                                    wc::TerminalRestart{}, wc::TerminalRemove{}};
  EXPECT_EQ(terminal_actions(), expected);

  // Without administration nothing of it sends.
  network.submitted.clear();
  network.put(surface::Workspace{}, workspace_document(false));
  for (const char* label : {"Restart terminal", "Stop terminal", "Resize host terminal", "Interrupt (Ctrl+C)"})
    click(RemoteTab::Terminal, label);
  EXPECT_TRUE(network.submitted.empty());
}

// A host screen of any size from one cell to 100 × 240 is shown as it came; the size row then
// starts from it, and a resize still asks for no less than 4 × 20.
TEST_F(TabFrames, AScreenOfAnySizeWithinTheBoundsIsShownAndResizedFromIt) {
  state().selected_terminal = 41;
  struct Case {
    std::uint16_t rows, cols;
    std::string bytes;
    std::string_view shown;  // a text the screen shows; empty: nothing to read
    wc::TerminalResize resize;
  };
  const Case cases[] = {
      {1, 1, "x", "x", {4, 20}},
      {3, 80, "three rows", "three rows", {4, 80}},
      {24, 19, "nineteen", "nineteen", {24, 20}},
      // A double-width line on one column: the cursor stays on the screen.
      {24, 1, "\x1b#6\x1b[5G\x1bH", {}, {24, 20}},
      {100, 240, "widest", "widest", {100, 240}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.rows, c.cols));
    // A replica takes its size row from its first document.
    state().terminals.clear();
    Value document = terminal_document("");
    document.as_object()["size"] = json(fmt::format("[{},{}]", c.rows, c.cols));
    base::json::Array bytes;
    for (unsigned char b : c.bytes) bytes.emplace_back(static_cast<std::uint64_t>(b));
    document.as_object()["screen"] = std::move(bytes);
    network.put(surface::Terminal{41, 0}, document);
    state().notice.clear();
    draw(RemoteTab::Terminal);
    draw(RemoteTab::Terminal);
    EXPECT_FALSE(shows(rw::invalid_dimensions)) << screen();
    EXPECT_NE(state().notice, rw::invalid_dimensions);
    ASSERT_TRUE(replica().snapshot());
    const terminal::Snapshot& shot = **replica().snapshot();
    EXPECT_EQ(shot.rows, c.rows);
    EXPECT_EQ(shot.columns, c.cols);
    EXPECT_LT(shot.cursor.row, shot.rows);
    EXPECT_LT(shot.cursor.column, shot.columns);
    if (!c.shown.empty()) EXPECT_NE(shot.text().find(c.shown), std::string::npos) << shot.text();
    network.submitted.clear();
    ASSERT_TRUE(click(RemoteTab::Terminal, "Resize host terminal"));
    EXPECT_EQ(terminal_actions(), std::vector<wc::TerminalAction>{c.resize});
  }
}

TEST_F(TabFrames, AScrollOfTheViewAsksForTheDocumentAtTheNewOffsetAtOnce) {
  network.put(surface::Terminal{41, 0}, terminal_document("live"));
  state().selected_terminal = 41;
  draw(RemoteTab::Terminal);
  ASSERT_TRUE(click(RemoteTab::Terminal, "Older output"));
  EXPECT_EQ(replica().scroll_offset(), 10u);
  EXPECT_GE(network.requests_of(R"({"surface":"terminal","agent":41,"scroll":10})"), 1u);
  EXPECT_EQ((*replica().snapshot())->text(), "live") << "the old screen stays until the new one arrives";
  network.put(surface::Terminal{41, 10}, terminal_document("older"));
  draw(RemoteTab::Terminal);
  EXPECT_EQ((*replica().snapshot())->text(), "older");
  // An unreadable document leaves the screen and says why, once per published value.
  network.put(surface::Terminal{41, 10}, json(R"({"size":[0,0],"screen":[]})"));
  draw(RemoteTab::Terminal);
  EXPECT_EQ(state().notice, rw::invalid_dimensions);
  EXPECT_EQ((*replica().snapshot())->text(), "older");
}

// A restarted host has no such terminal any more: its refusal stands where the last screen was,
// with nothing left to act on it, and the inspector still closes. Another refusal of the document
// (the terminal is still there) leaves the screen; the terminal coming back shows it again.
TEST_F(TabFrames, ATerminalTheHostNoLongerHasShowsTheRefusalInPlaceOfItsLastScreen) {
  const std::string key = rw::key_of(surface::Terminal{41, 0});
  network.put(surface::Terminal{41, 0}, terminal_document("last words"));
  state().selected_terminal = 41;
  draw(RemoteTab::Terminal);
  ASSERT_TRUE(shows("last words")) << screen();
  replica().line = "make";

  struct Refusal {
    std::string_view detail;
    bool screen_stays;
  };
  const Refusal refusals[] = {{"Terminal screen unavailable", true}, {rw::terminal_gone, false}};
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.detail);
    // As the viewer's network files a refused document: the value goes, the sentence stays.
    network.current.documents.erase(key);
    network.current.document_errors[key] = std::string(r.detail);
    draw(RemoteTab::Terminal);
    EXPECT_EQ(shows("last words"), r.screen_stays) << screen();
    EXPECT_EQ(shows("Send line"), r.screen_stays);
    EXPECT_EQ(shows("Resize host terminal"), r.screen_stays);
    EXPECT_TRUE(shows(r.detail));
  }
  std::istringstream lines(screen());
  int runs = 0;
  for (std::string line; std::getline(lines, line);) runs += line.starts_with(rw::terminal_gone);
  EXPECT_EQ(runs, 1) << "in place of the screen, and not again among the status lines:\n" << screen();
  EXPECT_TRUE(network.submitted.empty());
  EXPECT_EQ(replica().line, "make") << "the typed line is kept";

  // The shell's inspector still closes over it.
  state().inspector = RemoteTab::Terminal;
  auto view = [&] { rw::workspace_view(host.context(), pages, network, "ws-remote"); };
  host.frame(view);
  EXPECT_TRUE(find_text(screen(), rw::terminal_gone)) << screen();
  host.click(1380 - 11, 11, view);
  EXPECT_FALSE(state().inspector);

  network.current.document_errors.erase(key);
  network.put(surface::Terminal{41, 0}, terminal_document("back again"));
  draw(RemoteTab::Terminal);
  EXPECT_TRUE(shows("back again")) << screen();
  EXPECT_FALSE(shows(rw::terminal_gone));
}

// A host that started again has other terminals: once the view holds no document of the new host
// for the terminal, its last screen and the controls read from it go, and the page waits for the
// new host's answer (its screen, or its refusal in place). The line being typed stays.
TEST_F(TabFrames, AfterTheHostStartsAgainTheOldHostsScreenIsNotShownAsLive) {
  const std::string key = rw::key_of(surface::Terminal{41, 0});
  network.current.host_incarnation = "host-1";
  network.put(surface::Terminal{41, 0}, terminal_document("last words", nullptr, "building"));
  state().selected_terminal = 41;
  draw(RemoteTab::Terminal);
  ASSERT_TRUE(shows("last words")) << screen();
  ASSERT_TRUE(shows("Save activity"));
  replica().line = "echo once";

  // Reconnecting to the same host keeps the last view.
  network.current.status = "Reconnecting\u2026 Last synchronized view";
  draw(RemoteTab::Terminal);
  EXPECT_TRUE(shows("last words")) << screen();

  // The new host's session empties the view's documents.
  network.current.status = "Connected directly";
  network.current.host_incarnation = "host-2";
  network.current.documents.erase(key);
  draw(RemoteTab::Terminal);
  draw(RemoteTab::Terminal);
  EXPECT_FALSE(shows("last words")) << screen();
  EXPECT_FALSE(shows("Save activity")) << "the old host's activity is gone with its screen";
  EXPECT_TRUE(shows(rw::waiting_for_screen)) << screen();
  EXPECT_EQ(replica().line, "echo once");
  EXPECT_TRUE(network.submitted.empty());

  // Its refusal stands in place of the screen, and the wait is over.
  network.current.document_errors[key] = std::string(rw::terminal_gone);
  draw(RemoteTab::Terminal);
  draw(RemoteTab::Terminal);
  EXPECT_TRUE(shows(rw::terminal_gone)) << screen();
  EXPECT_FALSE(shows(rw::waiting_for_screen)) << screen();

  // A terminal of that number on the new host shows its own screen.
  network.current.document_errors.erase(key);
  network.put(surface::Terminal{41, 0}, terminal_document("fresh start"));
  draw(RemoteTab::Terminal);
  EXPECT_TRUE(shows("fresh start")) << screen();
  EXPECT_EQ(replica().incarnation, "host-2");
}

// A host screen wider and taller than the panel: the replica keeps every row and column, the
// panel scrolls over them, and a row the host wrapped goes on in the next row. The replica takes
// no keyboard (typed text goes through the line field), so it offers no capture.
TEST_F(TabFrames, AWideHostScreenScrollsInsideThePanelAndOffersNoKeyboardCapture) {
  // The window's look, with its floating scroll bars.
  theme::apply(host.context().imgui());
  terminal::Screen host_screen(30, 200, 0);
  host_screen.feed("\x1b[1;1H" + std::string(196, 'a') + "END0");
  host_screen.feed("\x1b[2;1H" + std::string(200, 'b') + "bbTAIL");
  host_screen.feed("\x1b[30;195HBOTTOM");
  Value document = json(R"({"size":[30,200],"id":41,"name":"Builder","exited":null,"activity":""})");
  base::json::Array bytes;
  for (unsigned char c : host_screen.snapshot().formatted()) bytes.emplace_back(static_cast<std::uint64_t>(c));
  document.as_object()["screen"] = std::move(bytes);
  network.put(surface::Terminal{41, 0}, document);
  state().selected_terminal = 41;
  auto narrow = [&] {
    ImGui::BeginChild("narrow-inspector", ImVec2(520, 640));
    page(RemoteTab::Terminal);
    ImGui::EndChild();
  };
  auto find_window = [](std::string_view part) -> ImGuiWindow* {
    for (ImGuiWindow* window : GImGui->Windows) {
      if (window->Active && std::string_view(window->Name).find(part) != std::string_view::npos) return window;
    }
    return nullptr;
  };
  for (int i = 0; i < 2; ++i) host.frame(narrow);
  ASSERT_EQ((*replica().snapshot())->columns, 200u);
  std::string shown = screen();
  EXPECT_NE(shown.find("bbTAIL"), std::string::npos) << "the wrapped row goes on:\n" << shown;
  EXPECT_EQ(shown.find("END0"), std::string::npos) << "the end of the first row is beyond the panel";
  EXPECT_TRUE(find_text(shown, "Older output"));
  EXPECT_FALSE(find_text(shown, "Capture keyboard")) << shown;

  ImGuiWindow* viewport = find_window("terminal-viewport");
  ASSERT_TRUE(viewport);
  EXPECT_GE(viewport->ContentSize.x, 200 * terminal_view::cell_width) << "every column is within reach";
  EXPECT_TRUE(find_text(shown, terminal_view::sideways_hint)) << "the panel says how to reach them:\n" << shown;

  // Shift with the wheel over the screen goes across the columns to the row's end, and a sideways
  // wheel comes back; neither moves the host's scroll-back.
  const ImVec2 middle = viewport->InnerRect.GetCenter();
  host.move_mouse(middle.x, middle.y);
  host.key_code(SDLK_LSHIFT, true, gui::kShift);
  int steps = 0;
  for (; steps < 60 && viewport->Scroll.x < viewport->ScrollMax.x - 0.5f; ++steps) {
    host.wheel(0, -1);
    host.frame(narrow);
  }
  host.key_code(SDLK_LSHIFT, false);
  host.frame(narrow);
  EXPECT_NEAR(viewport->Scroll.x, viewport->ScrollMax.x, 0.5f) << "after " << steps << " steps";
  EXPECT_NE(screen().find("END0"), std::string::npos) << screen();
  // The bar at the screen's right edge, pressed at its foot, brings the last row in.
  host.click(viewport->InnerRect.Max.x - 2, viewport->InnerRect.Max.y - 2, narrow);
  host.frame(narrow);
  EXPECT_NE(screen().find("BOTTOM"), std::string::npos) << "the last row is within reach too:\n" << screen();
  host.move_mouse(middle.x, middle.y);
  for (int i = 0; i < 60 && viewport->Scroll.x > 0; ++i) {
    host.wheel(1, 0);
    host.frame(narrow);
  }
  EXPECT_EQ(viewport->Scroll.x, 0.0f);
  EXPECT_EQ(replica().scroll_offset(), 0u) << "the host's scroll-back stays where it was";
  EXPECT_FALSE(replica().scroll_changed);

  // A click on the screen selects without taking the keyboard.
  const ImVec2 inside = viewport->InnerRect.GetCenter();
  host.click(inside.x, inside.y, narrow);
  EXPECT_FALSE(replica().focused);
  EXPECT_FALSE(find_text(screen(), "Keyboard captured"));
}

// The terminal section's rows of buttons wrap in a narrow inspector rather than run past its edge.
TEST_F(TabFrames, TheTerminalsButtonsStayWholeInANarrowPanel) {
  network.put(surface::Terminal{41, 0}, terminal_document("ready"));
  state().selected_terminal = 41;
  for (const float width : {380.0f, 460.0f, 520.0f}) {
    auto narrow = [&] {
      ImGui::BeginChild("narrow-inspector", ImVec2(width, 640));
      page(RemoteTab::Terminal);
      ImGui::EndChild();
    };
    for (int i = 0; i < 2; ++i) host.frame(narrow);
    const ImGuiWindow* panel = nullptr;
    for (ImGuiWindow* window : GImGui->Windows) {
      const std::string_view name = window->Name;
      const std::size_t at = name.find("narrow-inspector");
      // The child itself, not the windows inside it.
      if (window->Active && at != std::string_view::npos && name.find('/', at) == std::string_view::npos)
        panel = window;
    }
    ASSERT_TRUE(panel);
    const std::string shown = screen();
    for (const char* label : {"Resize host terminal", "Stop terminal", "Send line", "Interrupt (Ctrl+C)"}) {
      const auto box = screen_text::box_of(shown, label);
      ASSERT_TRUE(box) << label << " is not whole on screen at " << width << ":\n" << shown;
      EXPECT_LE(box->x1, panel->Pos.x + panel->Size.x) << label << " at " << width;
    }
  }
}

TEST_F(TabFrames, ARenameDraftFollowsTheHostOnlyOnceItShowsWhatTheUserChose) {
  state().selected_terminal = 42;
  draw(RemoteTab::Terminal);
  EXPECT_EQ(state().terminal_metadata.at(42).name, "Terminal") << "a row without a name";
  state().selected_terminal = 41;
  ASSERT_TRUE(click(RemoteTab::Terminal, "Terminal name and room"));
  rw::TerminalMetadataDraft& draft = state().terminal_metadata.at(41);
  draft.name = "Release";
  ASSERT_TRUE(click(RemoteTab::Terminal, "Save terminal name and room"));
  EXPECT_EQ(terminal_actions().back(), wc::TerminalAction(wc::TerminalMetadata{"Builder", "Release", 12, 12}));

  // The host renames as asked: no warning, and the draft's target moves on.
  Value renamed = workspace_document();
  renamed.at("terminals").at(0).as_object()["name"] = "Release";
  network.put(surface::Workspace{}, renamed);
  draw(RemoteTab::Terminal);
  EXPECT_FALSE(shows(rw::metadata_changed));
  EXPECT_EQ(draft.expected_name, "Release");
  // Someone else renames it: the warning, and the reload takes the new name.
  renamed.at("terminals").at(0).as_object()["name"] = "Nightly";
  network.put(surface::Workspace{}, renamed);
  draw(RemoteTab::Terminal);
  EXPECT_TRUE(shows(rw::metadata_changed)) << screen();
  ASSERT_TRUE(click(RemoteTab::Terminal, "Reload terminal metadata"));
  EXPECT_EQ(draft.name, "Nightly");
  EXPECT_EQ(draft.expected_name, "Nightly");
}

// --- launch profiles ---

TEST(RemoteLaunch, ArgumentsMustBeAJsonArrayOfTexts) {
  struct Case {
    std::string_view text;
    std::optional<std::vector<std::string>> args;
  };
  const Case cases[] = {
      {R"(["-n", "1"])", std::vector<std::string>{"-n", "1"}},
      {"[]", std::vector<std::string>{}},
      {"", std::nullopt},
      {"watch", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {R"(["a", 1])", std::nullopt},
      {R"(["a"] x)", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto read = rw::launch_arguments(c.text);
    ASSERT_EQ(read.has_value(), c.args.has_value()) << c.text;
    if (read) EXPECT_EQ(*read, *c.args) << c.text;
    else EXPECT_TRUE(read.error().starts_with("Arguments must be a JSON array of strings: ")) << read.error();
  }
}

TEST_F(TabFrames, ASavedProfileFillsTheLaunchFormAndTheFormLaunchesWithTheRevisionOfThePress) {
  ASSERT_TRUE(click(RemoteTab::Terminal, "Saved agents"));
  EXPECT_TRUE(shows("Watcher"));
  EXPECT_TRUE(shows("Far"));
  ASSERT_TRUE(click(RemoteTab::Terminal, "Launch terminal"));
  EXPECT_FALSE(click(RemoteTab::Terminal, "Launch on host") && !network.submitted.empty()) << "no room chosen yet";

  ASSERT_TRUE(click(RemoteTab::Terminal, "Far"));
  EXPECT_EQ(state().terminal_draft.group, 0u) << "its room position is past the room list";
  ASSERT_TRUE(click(RemoteTab::Terminal, "Watcher"));
  const rw::TerminalDraft& draft = state().terminal_draft;
  EXPECT_EQ(draft.name, "Watcher");
  EXPECT_EQ(draft.executable, "/usr/bin/watch");
  EXPECT_EQ(draft.args, R"(["-n","1","date"])");
  EXPECT_EQ(draft.group, 12u);
  EXPECT_TRUE(draft.save);

  network.put(surface::Workspace{}, workspace_document(true, "rev-7"));
  ASSERT_TRUE(click(RemoteTab::Terminal, "Launch on host"));
  ASSERT_TRUE(click(RemoteTab::Terminal, "Launch on host"));
  const wc::Action launch = wc::StartTerminal{12, "Watcher", "/usr/bin/watch", {"-n", "1", "date"}, true, "rev-7"};
  EXPECT_EQ(network.submitted, (std::vector<wc::Action>{launch, launch})) << "the draft stays for the next launch";

  // A provider without arguments writes null, which then does not launch.
  ASSERT_TRUE(click(RemoteTab::Terminal, "Plain"));
  EXPECT_EQ(draft.executable, "/bin/sh");
  EXPECT_EQ(draft.args, "null");
  ASSERT_TRUE(click(RemoteTab::Terminal, "Launch on host"));
  EXPECT_TRUE(state().notice.starts_with("Arguments must be a JSON array of strings: ")) << state().notice;
  EXPECT_EQ(network.submitted.size(), 2u);
  ASSERT_TRUE(click(RemoteTab::Terminal, "Kiro"));
  EXPECT_EQ(draft.executable, "/bin/sh") << "an unavailable provider cannot be chosen";
  ASSERT_TRUE(click(RemoteTab::Terminal, "Codex"));
  EXPECT_EQ(draft.args, R"(["--yolo"])");
  EXPECT_EQ(draft.name, "Watcher") << "name and room stay";
}

TEST_F(TabFrames, SavedProfilesAreForgottenWithTheirRevisionAndOnlyWhileEditing) {
  ASSERT_TRUE(click(RemoteTab::Terminal, "Saved agents"));
  network.put(surface::Workspace{}, workspace_document(false));
  ASSERT_TRUE(click(RemoteTab::Terminal, "\u00d7"));
  EXPECT_TRUE(network.submitted.empty());
  network.put(surface::Workspace{}, workspace_document(true));
  ASSERT_TRUE(click(RemoteTab::Terminal, "\u00d7"));
  ASSERT_EQ(network.submitted.size(), 1u);
  EXPECT_EQ(network.submitted[0], wc::Action(wc::ForgetTerminalProfile{"Watcher", "p-1"}));
}

// --- menu, rooms and deletion ---

TEST_F(TabFrames, TheMenusTerminalsEntryOpensTheInspectorBesideTheMainTab) {
  state().refresh_main = 1.0;
  bool chosen = false;
  auto menu = [&] {
    ImGui::OpenPopup("remote-menu");
    if (ImGui::BeginPopup("remote-menu")) {
      chosen = rw::menu_entries(state().tab, state().refresh_main) || chosen;
      ImGui::EndPopup();
    }
  };
  // A new popup sizes itself unseen in its first frame.
  host.frame(menu);
  host.frame(menu);
  const std::string shown = screen();
  std::vector<std::string> order;
  for (const char* entry : {"Conversations", "Terminals", "Application connections", "Workspace settings"}) {
    ASSERT_TRUE(find_text(shown, entry)) << entry << "\n" << shown;
    order.push_back(entry);
  }
  EXPECT_LT(find_text(shown, "Conversations")->y, find_text(shown, "Terminals")->y);
  EXPECT_LT(find_text(shown, "Application connections")->y, find_text(shown, "Workspace settings")->y);
  const ImVec2 at = *find_text(shown, "Terminals");
  host.click(at.x, at.y, menu);
  EXPECT_TRUE(chosen);
  EXPECT_EQ(state().tab, RemoteTab::Terminal);
  EXPECT_FALSE(state().refresh_main);
  rw::route_tabs(state());
  EXPECT_EQ(state().inspector, RemoteTab::Terminal);
  EXPECT_EQ(state().tab, RemoteTab::Team);
}

TEST_F(TabFrames, ARoomDeletionIsSentOnceWithTheRevisionOfTheGestureAndKeepRoomSendsNothing) {
  state().pending_room_delete = std::pair(std::uint64_t{12}, std::string("rev-1"));
  network.put(surface::Workspace{}, workspace_document(true, "rev-2"));
  draw(RemoteTab::Team);
  EXPECT_TRUE(shows(rw::delete_room_question)) << screen();
  ASSERT_TRUE(click(RemoteTab::Team, "Confirm delete room"));
  EXPECT_FALSE(state().pending_room_delete);
  EXPECT_FALSE(shows(rw::delete_room_question));
  ASSERT_EQ(network.submitted.size(), 1u);
  EXPECT_EQ(network.submitted[0], wc::Action(wc::Room{"rev-1", wc::RoomDelete{12}}));

  state().pending_room_delete = std::pair(std::uint64_t{11}, std::string("rev-2"));
  ASSERT_TRUE(click(RemoteTab::Team, "Keep room"));
  EXPECT_FALSE(state().pending_room_delete);
  EXPECT_EQ(network.submitted.size(), 1u);

  // The field keeps its text after a creation; the host checks the name.
  state().room_name = "Ops";
  ASSERT_TRUE(click(RemoteTab::Team, "Create room"));
  EXPECT_EQ(network.submitted.back(), wc::Action(wc::Room{"rev-2", wc::RoomCreate{"Ops"}}));
  EXPECT_EQ(state().room_name, "Ops");
}

TEST_F(TabFrames, WithoutAdministrationTheWorkspaceWideControlsSendNothing) {
  network.put(surface::Workspace{}, workspace_document(false));
  state().pending_room_delete = std::pair(std::uint64_t{12}, std::string("rev-1"));
  state().room_name = "Ops";
  ASSERT_TRUE(click(RemoteTab::Team, "Create room"));
  ASSERT_TRUE(click(RemoteTab::Team, "Confirm delete room"));
  EXPECT_TRUE(state().pending_room_delete) << "the confirmation waits";
  ASSERT_TRUE(click(RemoteTab::Settings, "Delete workspace")) << screen();
  EXPECT_TRUE(shows(rw::delete_workspace_warning.substr(0, 40))) << screen();
  ASSERT_TRUE(click(RemoteTab::Settings, "Confirm delete workspace on host"));
  EXPECT_TRUE(network.submitted.empty());

  network.put(surface::Workspace{}, workspace_document(true, "rev-4"));
  ASSERT_TRUE(click(RemoteTab::Settings, "Confirm delete workspace on host"));
  ASSERT_EQ(network.submitted.size(), 1u);
  EXPECT_EQ(network.submitted[0], wc::Action(wc::DeleteWorkspace{"rev-4"}));
}

// --- the plugin tab ---

Value plugin_document(std::uint64_t revision, std::string_view initial) {
  Value v = json(R"({"name":"Tickets","busy":false,"error":"","plugin":3,
      "view":{"title":"Tickets","blocks":[
        {"type":"form","id":"search","fields":[{"name":"query","label":"Query","value":""}],"submit":"Search"},
        {"type":"terminal","id":"logs","command":"tail","args":["-f","log"],"height":120,"terminal_id":77}]}})");
  v.as_object()["revision"] = revision;
  v.at("view").at("blocks").at(0).at("fields").at(0).as_object()["value"] = Value(initial);
  return v;
}

TEST_F(TabFrames, PluginValuesAreReseededOnlyByANewRevisionAndWhollyAfterAnAction) {
  EXPECT_TRUE(click(RemoteTab::Plugin, rw::no_plugin_chosen)) << "without a plugin chosen";
  state().selected_plugin = 3;
  network.put(surface::Plugin{3}, plugin_document(1, "open"));
  draw(RemoteTab::Plugin);
  ASSERT_EQ(state().plugin_values["search"]["query"], "open") << base::json::to_compact(state().plugin_values).value();
  state().plugin_values["search"]["query"] = "typed";
  network.put(surface::Plugin{3}, plugin_document(1, "open"));
  draw(RemoteTab::Plugin);
  EXPECT_EQ(state().plugin_values["search"]["query"], "typed") << "same revision: the user's text stays";
  network.put(surface::Plugin{3}, plugin_document(2, "open"));
  draw(RemoteTab::Plugin);
  EXPECT_EQ(state().plugin_values["search"]["query"], "typed") << "a new revision keeps what the user edited";

  ASSERT_TRUE(click(RemoteTab::Plugin, "Search"));
  ASSERT_EQ(network.submitted.size(), 1u);
  const auto* sent = std::get_if<wc::PluginPanel>(&network.submitted[0]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->plugin, 3u);
  EXPECT_TRUE(state().reseed_plugin_values);
  network.put(surface::Plugin{3}, plugin_document(3, "closed"));
  draw(RemoteTab::Plugin);
  EXPECT_EQ(state().plugin_values["search"]["query"], "closed") << "after an action every value is the view's";
  EXPECT_FALSE(state().reseed_plugin_values);

  // The panel's terminal opens in the inspector; the plugin stays in the main area.
  state().tab = RemoteTab::Plugin;
  ASSERT_TRUE(click(RemoteTab::Plugin, "Open host terminal"));
  EXPECT_EQ(state().selected_terminal, 77u);
  EXPECT_EQ(state().inspector, RemoteTab::Terminal);
  EXPECT_EQ(state().tab, RemoteTab::Plugin);

  network.put(surface::Workspace{}, workspace_document(false));
  draw(RemoteTab::Plugin);
  EXPECT_TRUE(shows(rw::plugin_needs_administration)) << screen();
}

// The viewer's plugin tab draws with the desktop's renderer: a web page tab is its name, "Refresh"
// and where the page lives; a view without blocks and a file the host did not put in place say so;
// a prompt button's press goes to the host as the prompt request the host hands to an agent.
TEST_F(TabFrames, APluginTabShowsPagesEmptyViewsAndFilesAndSendsPromptsToTheHost) {
  struct Case {
    std::string_view name;
    std::string_view view;
    std::vector<std::string_view> shows;
    std::vector<std::string_view> absent;
  };
  const Case cases[] = {
      {"web page tab", R"({"title":"Docs","url":"https://example.com/docs","blocks":[]})",
       {"Docs", "Refresh", "This tab is a page, shown in a browser surface on the host.", "Address:", "https://example.com/docs"},
       {"The plugin returned an empty view."}},
      {"empty view", R"({"title":"Tickets","blocks":[]})", {"The plugin returned an empty view."}, {"Address:"}},
      {"file block", R"({"title":"Tickets","blocks":[{"type":"file","path":"README.md"}]})",
       {"File · README.md · shown on the host"}, {"The plugin returned an empty view."}},
  };
  state().selected_plugin = 3;
  std::uint64_t revision = 0;
  for (const Case& c : cases) {
    Value document = json(R"({"name":"Tickets","busy":false,"error":"","plugin":3})");
    document.as_object()["view"] = json(c.view);
    document.as_object()["revision"] = ++revision;
    network.put(surface::Plugin{3}, document);
    draw(RemoteTab::Plugin);
    const std::string drawn = screen();
    for (std::string_view text : c.shows) EXPECT_NE(drawn.find(text), std::string::npos) << c.name << ": " << text << "\n" << drawn;
    for (std::string_view text : c.absent) EXPECT_EQ(drawn.find(text), std::string::npos) << c.name << ": " << text << "\n" << drawn;
  }

  Value document = json(R"({"name":"Tickets","busy":false,"error":"","plugin":3,"view":{"title":"Tickets","blocks":[
      {"type":"button","prompt":"Summarise the tickets","agent":"Ada","action":"summarised"}]}})");
  document.as_object()["revision"] = ++revision;
  network.put(surface::Plugin{3}, document);
  ASSERT_TRUE(click(RemoteTab::Plugin, "Ask agent")) << screen();
  ASSERT_EQ(network.submitted.size(), 1u);
  const auto* sent = std::get_if<wc::PluginPanel>(&network.submitted[0]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->plugin, 3u);
  EXPECT_EQ(sent->action, "verlith:prompt");
  base::json::Object form;
  for (const auto& [key, value] : sent->form) form[key] = value;
  EXPECT_EQ(base::json::to_compact(Value(form)).value_or(""),
            R"({"agent":"Ada","prompt":"Summarise the tickets","then":"summarised"})");
}

// --- application connections ---

// A connections document in the host's own form: "crm" allows agents 7 and 8 but denies 8, "erp"
// allows everyone and has no registration revision.
Value connections_document(std::uint64_t workspace = 5) {
  using application_desktop::ConnectionConfig;
  using application_desktop::ConnectionView;
  ConnectionView crm;
  crm.config = ConnectionConfig::make(workspace, "crm", "CRM", "k");
  crm.config.allow_all_workspace_agents = false;
  crm.config.allowed_agents = {7, 8};
  crm.config.denied_agents = {8};
  crm.phase = application_desktop::ConnectionPhase::Connected;
  crm.active_sessions = 1;
  ConnectionView erp;
  erp.config = ConnectionConfig::make(workspace, "erp", "ERP", "k");
  application_desktop::StatusEvent event{"crm", "paired", application_desktop::OutcomeClass::Completed, workspace};
  Value v = json(R"({"artifact_error":null,"startup_error":null,"pending":0,"revisions":{"crm":"reg-1","erp":null}})");
  v.as_object()["connections"] = base::json::Array{base::json::to_value(crm), base::json::to_value(erp)};
  v.as_object()["events"] = base::json::Array{base::json::to_value(event)};
  return v;
}

TEST(RemoteConnectionOwner, OperationsBecomeActionsQuotingTheRegistrationRevisionOrAreRefused) {
  using application_desktop::OwnerAction;
  using K = OwnerAction::Kind;
  const Value document = connections_document();
  std::vector<wc::Action> actions;
  rw::RemoteConnections owner(document, actions, 5, true);

  const auto views = owner.connection_views(5, 8);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_FALSE(views[0].eligible) << "allowed and denied: not eligible";
  EXPECT_TRUE(views[1].eligible) << "all agents and nobody denied";
  EXPECT_TRUE(owner.connection_views(5, 7)[0].eligible);
  EXPECT_TRUE(owner.connection_views(6, 7).empty());
  ASSERT_EQ(owner.status_events(5).size(), 1u);
  EXPECT_TRUE(owner.status_events(6).empty());

  EXPECT_TRUE(owner.submit_owner(5, OwnerAction::on(K::Deny, "crm", 7)));
  EXPECT_EQ(owner.submit_owner(5, OwnerAction::on(K::Forget, "erp")).error(), rw::registration_revision_unavailable);
  EXPECT_EQ(owner.submit_owner(5, OwnerAction::on(K::Forget, "nowhere")).error(),
            rw::registration_revision_unavailable);
  EXPECT_EQ(owner.submit_owner(6, OwnerAction::on(K::Forget, "crm")).error(), rw::connection_workspace_changed);
  auto config = application_desktop::ConnectionConfig::make(5, "books", "Books", "k");
  EXPECT_TRUE(owner.add_connection(config));
  config.workspace_id = 6;
  EXPECT_EQ(owner.add_connection(config).error(), rw::connection_workspace_changed);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0], wc::Action(wc::Connection{"crm", "reg-1", wc::ConnectionDeny{7}}));
  const auto* registered = std::get_if<wc::RegisterConnection>(&actions[1]);
  ASSERT_TRUE(registered);
  EXPECT_EQ(base::json::text_member(registered->config.value, "connectionId"), "books");

  // Each owner action maps onto its connection action.
  const std::pair<K, wc::ConnectionAction> mapped[] = {
      {K::Reconnect, wc::ConnectionReconnect{}},   {K::Disconnect, wc::ConnectionDisconnect{}},
      {K::Forget, wc::ConnectionForget{}},         {K::CloseSession, wc::ConnectionCloseSession{9}},
      {K::Deny, wc::ConnectionDeny{9}},            {K::Remove, wc::ConnectionRemove{9}},
      {K::Regrant, wc::ConnectionRegrant{9}}};
  for (const auto& [kind, action] : mapped) EXPECT_EQ(rw::connection_action(OwnerAction::on(kind, "crm", 9)), action);

  // Editing off refuses everything and appends nothing; the lists are still shown.
  std::vector<wc::Action> none;
  rw::RemoteConnections viewing(document, none, 5, false);
  EXPECT_EQ(viewing.submit_owner(5, OwnerAction::on(K::Reconnect, "crm")).error(), rw::connections_unavailable);
  EXPECT_EQ(viewing.add_connection(application_desktop::ConnectionConfig::make(5, "x", "X", "k")).error(),
            rw::connections_unavailable);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(viewing.connection_views(5, 7).size(), 2u);

  // Malformed lists show nothing rather than an error.
  const Value broken = json(R"({"connections":[{"phase":1}],"events":{"x":1}})");
  rw::RemoteConnections odd(broken, none, 5, true);
  EXPECT_TRUE(odd.connection_views(5, 7).empty());
  EXPECT_TRUE(odd.status_events(5).empty());
  EXPECT_EQ(odd.submit_owner(5, OwnerAction::on(K::Reconnect, "crm")).error(), rw::registration_revision_unavailable);
}

class ConnectionsTab : public TabFrames {
 protected:
  ConnectionsTab() {
    network.put(surface::Connections{}, connections_document());
    network.put(surface::Manager{}, json(R"({"agents":[{"id":7,"display_name":"Ada","active":true},
                                                       {"id":8,"display_name":"Bo","active":false}]})"));
  }
  application_view::PairDraft& draft() { return state().connections_ui.drafts["crm"]; }
};

TEST_F(ConnectionsTab, PairingSendsTheEndpointTrimmedAndTheTokenLeavesTheFormWhateverTheOutcome) {
  ASSERT_TRUE(click(RemoteTab::Connections, "Pair this workspace with a Host"));
  draft().endpoint = "  wss://crm.example/pair  ";
  draft().connection_token = base::SecretText("tok-123");
  draft().expiry = "   ";
  ASSERT_TRUE(click(RemoteTab::Connections, "Pair and connect"));
  ASSERT_EQ(network.submitted.size(), 1u);
  EXPECT_EQ(network.submitted[0],
            wc::Action(wc::Connection{"crm", "reg-1", wc::ConnectionPair{"wss://crm.example/pair", "tok-123", std::nullopt}}));
  EXPECT_TRUE(draft().connection_token.str().empty());
  EXPECT_EQ(draft().endpoint, "  wss://crm.example/pair  ") << "the endpoint and expiry stay";

  // A refusal still takes the token; it is then nowhere on the viewer.
  network.submitted.clear();
  network.put(surface::Workspace{}, workspace_document(false));
  draft().connection_token = base::SecretText("tok-456");
  ASSERT_TRUE(click(RemoteTab::Connections, "Pair and connect"));
  EXPECT_TRUE(network.submitted.empty());
  EXPECT_TRUE(draft().connection_token.str().empty());
  EXPECT_TRUE(shows(rw::connections_unavailable)) << screen();
}

TEST_F(ConnectionsTab, TheAccessRowActsForTheChosenAgentAndAStaleRevisionIsTheHostsToRefuse) {
  ASSERT_TRUE(click(RemoteTab::Connections, "Deny access"));
  ASSERT_EQ(network.submitted.size(), 1u);
  EXPECT_EQ(network.submitted[0], wc::Action(wc::Connection{"crm", "reg-1", wc::ConnectionDeny{7}}));
  // The host changed the registration meanwhile: the viewer quotes what it read and shows the refusal.
  network.current.replies["c0001"] = wc::CommandReceipt{"c0001", wc::Outcome::Refused,
                                                    "Connection registration changed; refresh before acting"};
  draw(RemoteTab::Connections);
  EXPECT_TRUE(shows("Application connection: Refused: Connection registration changed; refresh before acting"))
      << screen();
  // Without the workspace's identifier nothing is drawn.
  Value nameless = workspace_document();
  nameless.at("workspace").as_object().erase("id");
  network.put(surface::Workspace{}, nameless);
  draw(RemoteTab::Connections);
  EXPECT_FALSE(shows("Application connections"));
}

// --- the Git panel ---

// The centre of the first text run on screen that holds `part` anywhere (a file row's run starts
// with its status letters).
std::optional<ImVec2> run_holding(const std::string& shown, std::string_view part) {
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    const std::string text = line.substr(0, line.find('\t'));
    if (text.find(part) != std::string::npos) return find_text(line, text);
  }
  return std::nullopt;
}

// The centre of the first text run that holds `part` and starts between `left` and `right`.
std::optional<ImVec2> run_holding_within(const std::string& shown, std::string_view part, float left, float right) {
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    const std::optional<ImVec2> at = run_holding(line, part);
    if (at && screen_text::box_of(line, line.substr(0, line.find('\t')))->x0 >= left &&
        screen_text::box_of(line, line.substr(0, line.find('\t')))->x0 < right)
      return at;
  }
  return std::nullopt;
}

// The two places of the Git panel side by side, as the window has them: the sidebar's column on
// the left and the inspector's Conversation tab on the right.
class GitPlaces : public TabFrames {
 protected:
  static constexpr float column = 300;
  void both() {
    ImGui::BeginChild("##sidebar", ImVec2(column, 0), false, ImGuiWindowFlags_NoBackground);
    shell::remote_sidebar(host.context(), network.current, pages, network);
    ImGui::EndChild();
    ImGui::SameLine(0, 0);
    ImGui::BeginChild("##inspector", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
    rw::page_inner(host.context(), pages, network, true, RemoteTab::Conversation);
    ImGui::EndChild();
  }
  void frame() { host.frame([&] { both(); }); }
  // Clicks the first run holding `part` in the sidebar's column or in the inspector.
  bool click_in(bool sidebar, std::string_view part) {
    frame();
    const float edge = column;
    const auto at = sidebar ? run_holding_within(screen(), part, 0, edge) : run_holding_within(screen(), part, edge, 1e9f);
    if (!at) return false;
    host.click(at->x, at->y, [&] { both(); });
    frame();
    return true;
  }
  const std::string changes = R"({"surface":"git_changes"})";
};

// The Conversation tab opens with its switch on "History"; "File changes" shows the host's Git
// changes in the tab, apart from the sidebar's own switch, and "History" brings the conversation
// back. Only a panel on screen asks for the Git documents.
TEST_F(GitPlaces, TheConversationTabsSwitchShowsTheHostsFileChangesInTheTab) {
  state().selected_agent = 7;
  frame();
  frame();
  EXPECT_TRUE(run_holding_within(screen(), "File changes", column, 1e9f)) << screen();
  EXPECT_TRUE(run_holding_within(screen(), "Conversation history", column, 1e9f)) << "History is the first";
  EXPECT_EQ(network.requests_of(changes), 0u);

  ASSERT_TRUE(click_in(false, "File changes"));
  EXPECT_EQ(network.requests_of(changes), 1u);
  EXPECT_TRUE(run_holding_within(screen(), "Reading Git changes", column, 1e9f)) << screen();
  EXPECT_FALSE(find_text(screen(), "Conversation history")) << screen();
  network.put(surface::GitChanges{},
              json(R"({"root":"/srv/loom","scope":"","loading":false,"files":[{"path":"src/main.cpp","status":"M"}]})"));
  frame();
  EXPECT_TRUE(run_holding_within(screen(), "main.cpp", column, 1e9f)) << screen();
  EXPECT_FALSE(run_holding_within(screen(), "main.cpp", 0, column)) << "the sidebar stays on its history";
  EXPECT_TRUE(run_holding_within(screen(), "Provider sessions opened on the host", 0, column)) << screen();

  ASSERT_TRUE(click_in(false, "History"));
  EXPECT_TRUE(find_text(screen(), "Conversation history")) << screen();
  host.advance_time(6);
  frame();
  EXPECT_EQ(network.requests_of(changes), 1u) << "no panel on screen, no Git traffic";
}

// With both places on "File changes", drawn in the same frames, each document is asked for once
// every 5 s between them; a refused request is asked again in the next frame; a chosen file's diff
// has its own interval, shared by both places.
TEST_F(GitPlaces, BothPlacesDrawnInOneFrameAskForEachGitDocumentOnceEveryFiveSeconds) {
  for (const rw::GitPlace place : {rw::GitPlace::Sidebar, rw::GitPlace::Page})
    host.context().memory().put<bool>(git_changes_view::switch_identity(rw::git_place_key(place, "ws-remote")), true);
  host.advance_time(1.0);
  frame();
  EXPECT_EQ(network.requests_of(changes), 1u) << "the page and the sidebar share one request";
  EXPECT_TRUE(run_holding_within(screen(), "Reading Git changes", 0, column)) << screen();
  EXPECT_TRUE(run_holding_within(screen(), "Reading Git changes", column, 1e9f)) << screen();
  for (double step : {4.75, 0.25}) {
    host.advance_time(step);
    frame();
  }
  EXPECT_EQ(network.requests_of(changes), 1u) << "at 4.75 s and at exactly 5 s nothing more";
  host.advance_time(0.25);
  frame();
  EXPECT_EQ(network.requests_of(changes), 2u);

  // A refused request is asked again in the next frame; the interval starts at the accepted one.
  host.advance_time(5.5);
  network.request_failure = "Remote request queue full";
  frame();
  network.request_failure.reset();
  host.advance_time(0.5);
  frame();
  EXPECT_EQ(network.requests_of(changes), 3u);
  host.advance_time(4.75);
  frame();
  EXPECT_EQ(network.requests_of(changes), 3u);

  // A listing without "root" is unreadable and shows the loading state; a readable one its files.
  network.put(surface::GitChanges{}, json(R"({"scope":"","files":[],"loading":false})"));
  frame();
  EXPECT_TRUE(run_holding_within(screen(), "Reading Git changes", column, 1e9f)) << screen();
  network.put(surface::GitChanges{},
              json(R"({"root":"/srv/loom","scope":"","loading":false,"files":[{"path":"src/main.cpp","status":"M"}]})"));
  // A file chosen in one place asks for its diff; the same file chosen in the other (its diff
  // window would lie over the first one's row) asks nothing more.
  const std::string diff = R"({"surface":"git_diff","path":"src/main.cpp"})";
  ASSERT_TRUE(click_in(false, "main.cpp")) << screen();
  EXPECT_EQ(network.requests_of(diff), 1u);
  host.context().memory().put<std::string>(
      git_changes_view::panel_identity(rw::git_place_key(rw::GitPlace::Sidebar, "ws-remote")), "src/main.cpp");
  frame();
  EXPECT_EQ(network.requests_of(diff), 1u) << "one diff request for both places";
  host.advance_time(5.25);
  frame();
  EXPECT_EQ(network.requests_of(diff), 2u);
}

// The chosen file's diff opens in a window over the page, which only its close button closes.
TEST_F(TabFrames, TheWideDiffWindowStaysOpenUnderEscape) {
  network.put(surface::GitChanges{},
              json(R"({"root":"/srv/loom","scope":"","loading":false,"files":[{"path":"notes.md","status":"M"}]})"));
  network.put(surface::GitDiff{"notes.md"},
              json(R"({"root":"/srv/loom","scope":"","loading":false,"files":[],
                       "text":"@@ -1 +1,2 @@\n first line\n+second line from the host\n"})"));
  auto panel = [&] { rw::git_panel(host.context(), network.current, network, rw::GitPlace::Sidebar); };
  const ImGuiID selection = git_changes_view::panel_identity("remote:ws-remote");
  auto open_diff = [&] {
    host.frame(panel);
    const auto row = run_holding(screen(), "notes.md");
    ASSERT_TRUE(row) << screen();
    host.click(row->x, row->y, panel);
    host.frame(panel);
    ASSERT_TRUE(run_holding(screen(), "second line from the host")) << screen();
  };
  // The window is open until its close button is pressed: Escape, in the window right after the
  // choice or in the page, leaves it and the chosen file.
  ASSERT_NO_FATAL_FAILURE(open_diff());
  host.tap(gui::Key::Escape, panel);
  host.frame(panel);
  EXPECT_TRUE(run_holding(screen(), "second line from the host")) << screen();
  EXPECT_NE(host.context().memory().find<std::string>(selection), nullptr);
  host.click(1370, 890, panel);
  host.tap(gui::Key::Escape, panel);
  host.frame(panel);
  EXPECT_TRUE(run_holding(screen(), "second line from the host")) << screen();
  EXPECT_NE(host.context().memory().find<std::string>(selection), nullptr);
}

// --- against the real host ---

class RemoteTabsOnARealHost : public deskloom_test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    write_settings(two_workspaces());
    open();
  }
  base::WorkspaceId loom() { return app->settings().workspaces[0].id; }
  Value document(workspace_document::Surface s) {
    auto value = app->remote_document_value(loom(), workspace_document::Document{std::move(s)});
    EXPECT_TRUE(value.has_value()) << value.error();
    return value ? *value : Value();
  }
  // The host's documents as the viewer's network holds them, administration on.
  void publish(TabsNetwork& network, std::uint64_t terminal) {
    Value workspace = document(surface::Workspace{});
    workspace.as_object()["administration"] = true;
    network.put(surface::Workspace{}, workspace);
    network.put(surface::Terminal{terminal, 0}, document(surface::Terminal{terminal, 0}));
  }
  bool screen_shows(const terminal::Terminal& terminal, std::string_view text) {
    return frames_until([&] { return terminal.screen().find(text) != std::string::npos; }, 10s);
  }
};

TEST_F(RemoteTabsOnARealHost, ALineTypedOnTheViewerReachesARealShellAndItsScreenIsRebuiltAsTheHostShowsIt) {
  ASSERT_NO_FATAL_FAILURE(launch_and_wait("Shell", "/bin/sh", {"-i"}));
  const terminal::Terminal& shell = app->fleet.agents.back().terminal;
  ASSERT_TRUE(frames_until([&] { return !shell.screen().empty(); }, 10s)) << "no prompt";
  TabsNetwork network;
  rw::Pages pages;
  publish(network, shell.id());
  pages.state("ws-remote").selected_terminal = shell.id();
  auto draw = [&] { host->frame([&] { rw::page_inner(host->context(), pages, network, true, RemoteTab::Terminal); }); };
  draw();
  rw::RemoteTerminal& replica = pages.state("ws-remote").terminals[rw::agent_key("ws-remote", shell.id())];
  ASSERT_TRUE(replica.has_screen()) << pages.state("ws-remote").notice;
  EXPECT_EQ((*replica.snapshot())->text(), shell.snapshot()->text());

  // The viewer's line goes through the host's executor into the pty.
  replica.line = "echo $((6*7))";
  draw();
  screen_text::ScreenText reader;
  const auto send = find_text(reader.read(), "Send line");
  ASSERT_TRUE(send);
  host->click(send->x, send->y, [&] { rw::page_inner(host->context(), pages, network, true, RemoteTab::Terminal); });
  ASSERT_EQ(network.submitted.size(), 1u);
  const wc::ExternalResult ran = app->execute_remote_effect(loom(), network.submitted[0]);
  ASSERT_TRUE(std::holds_alternative<std::string>(ran));
  // The answer and the prompt after it: the screen then stands still.
  ASSERT_TRUE(frames_until([&] { return shell.snapshot()->text().find("\n42\n") != std::string::npos; }, 10s));
  network.receipt("c0001", wc::Outcome::Completed);
  publish(network, shell.id());
  draw();
  EXPECT_EQ(replica.line, "");
  EXPECT_NE((*replica.snapshot())->text().find("\n42"), std::string::npos) << (*replica.snapshot())->text();
  EXPECT_EQ((*replica.snapshot())->text(), shell.snapshot()->text());
}

TEST_F(RemoteTabsOnARealHost, ARoomDeletionConfirmedAfterTheWorkspaceChangedIsRefusedByTheHost) {
  TabsNetwork network;
  rw::Pages pages;
  Value before = document(surface::Workspace{});
  before.as_object()["administration"] = true;
  const std::uint64_t room = app->settings().workspaces[0].group_ids[2].value;
  const std::string asked_at = base::json::text_member(before, "revision").value_or("");
  ASSERT_FALSE(asked_at.empty());
  pages.state("ws-remote").pending_room_delete = std::pair(room, asked_at);

  // Someone renames another room on the host before the user confirms.
  const wc::ExternalResult renamed = app->execute_remote_effect(
      loom(), wc::Room{asked_at, wc::RoomRename{app->settings().workspaces[0].group_ids[0].value, "Renamed"}});
  ASSERT_TRUE(std::holds_alternative<std::string>(renamed));
  Value after = document(surface::Workspace{});
  after.as_object()["administration"] = true;
  network.put(surface::Workspace{}, after);
  host->frame([&] { rw::page_inner(host->context(), pages, network, false, RemoteTab::Team); });
  screen_text::ScreenText reader;
  const auto confirm = find_text(reader.read(), "Confirm delete room");
  ASSERT_TRUE(confirm) << reader.read();
  host->click(confirm->x, confirm->y, [&] { rw::page_inner(host->context(), pages, network, false, RemoteTab::Team); });
  ASSERT_EQ(network.submitted.size(), 1u);
  EXPECT_EQ(network.submitted[0], wc::Action(wc::Room{asked_at, wc::RoomDelete{room}}));

  const std::size_t rooms = app->settings().workspaces[0].groups.size();
  const wc::ExternalResult refused = app->execute_remote_effect(loom(), network.submitted[0]);
  const auto* failure = std::get_if<wc::EffectFailure>(&refused);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, wc::EffectFailure::Kind::Refused);
  EXPECT_EQ(failure->sentence, "Workspace configuration changed; refresh before changing rooms");
  EXPECT_EQ(app->settings().workspaces[0].groups.size(), rooms) << "the room is still there";
}

// What the host's executor changes on its floor is on the viewer's floor in the next frame drawn
// with the host's new document: a new, a renamed and a removed room, and a desk moved to another
// room; the zoom the user chose stays. The host's own floor shows the new room too.
TEST_F(RemoteTabsOnARealHost, TheFloorFollowsTheHostsRoomsAndDesksFromTheNextFrame) {
  ASSERT_NO_FATAL_FAILURE(launch_and_wait("Builder", "/bin/cat", {}));
  const std::uint64_t terminal = app->fleet.agents.back().terminal.id();
  TabsNetwork network;
  rw::Pages pages;
  publish(network, terminal);
  auto page = [&] { rw::page_inner(host->context(), pages, network, false, RemoteTab::Team); };
  host->frame(page);
  host->frame(page);
  const std::size_t floor = rw::floor_number("ws-remote");
  auto drawn = [&]() -> const campus::Drawn& { return *campus::drawn(host->context(), floor); };
  auto camera = [&] { return *host->context().memory().find<campus::CampusCamera>(campus::memory_id("campus-camera", floor)); };
  auto room_id = [&](std::size_t room) { return app->settings().workspaces[0].group_ids.at(room).value; };
  auto revision = [&] { return base::json::text_member(document(surface::Workspace{}), "revision").value_or(""); };
  auto on_host = [&](wc::Action action) {
    const wc::ExternalResult done = app->execute_remote_effect(loom(), action);
    ASSERT_TRUE(std::holds_alternative<std::string>(done)) << std::get<wc::EffectFailure>(done).sentence;
  };
  ASSERT_EQ(drawn().rooms.size(), 3u);
  ASSERT_NE(campus::drawn(host->context(), 0), nullptr) << "the host's window has drawn its floor";
  EXPECT_EQ(campus::drawn(host->context(), 0)->rooms.size(), 3u);

  const struct {
    const char* change;
    std::function<void()> make;
    std::vector<std::string> shown, gone;
  } changes[] = {
      {"a new room", [&] { on_host(wc::Room{revision(), wc::RoomCreate{"Ops"}}); }, {"BUILD", "RESEARCH", "OPS"}, {}},
      {"a renamed room", [&] { on_host(wc::Room{revision(), wc::RoomRename{room_id(3), "Night"}}); }, {"NIGHT"}, {"OPS"}},
      {"a desk moved to another room",
       [&] { on_host(wc::Terminal{terminal, wc::TerminalMetadata{"Builder", "Builder", room_id(0), room_id(3)}}); },
       {"NIGHT", "Builder"}, {}},
      {"a removed room", [&] { on_host(wc::Room{revision(), wc::RoomDelete{room_id(1)}}); }, {"BUILD", "NIGHT"}, {"REVIEW"}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    ASSERT_NO_FATAL_FAILURE(c.make());
    publish(network, terminal);
    host->frame(page);
    const std::string shown = screen_text::ScreenText().read();
    for (const std::string& text : c.shown) EXPECT_TRUE(find_text(shown, text)) << text << " is not drawn:\n" << shown;
    for (const std::string& text : c.gone) EXPECT_FALSE(find_text(shown, text)) << text << " is still drawn";
    const std::size_t rooms = app->settings().workspaces[0].groups.size();
    ASSERT_EQ(drawn().rooms.size(), rooms) << "every room of the host is in sight";
    for (const campus::DrawnRoom& room : drawn().rooms)
      EXPECT_TRUE(drawn().area.Contains(room.rect)) << "room " << room.index << " lies outside the floor";
  }
  // The desk stands in the room it was moved to, the fourth of the host's rooms before the removal.
  const auto desk = std::find_if(drawn().desks.begin(), drawn().desks.end(), [](const auto& d) { return d.key == 0; });
  ASSERT_NE(desk, drawn().desks.end());
  EXPECT_TRUE(drawn().rooms.at(2).rect.Contains(desk->rect)) << "the desk is drawn in the room it moved to";

  // The user zooms in; a room the host adds afterwards leaves that zoom as it was.
  host->move_mouse(drawn().area.GetCenter().x, drawn().area.GetCenter().y);
  host->wheel(0, 3);
  host->frame(page);
  host->move_mouse(-10, -10);
  host->frame(page);
  const campus::CampusCamera zoomed = camera();
  ASSERT_GT(zoomed.zoom, 1.0f);
  ASSERT_NO_FATAL_FAILURE(on_host(wc::Room{revision(), wc::RoomCreate{"Late"}}));
  publish(network, terminal);
  host->frame(page);
  EXPECT_EQ(camera().zoom, zoomed.zoom);
  EXPECT_EQ(camera().rooms, 4u);

  // The host's own floor, drawn by the host's window, shows the rooms it now has.
  frame();
  frame();
  const campus::Drawn* local = campus::drawn(host->context(), 0);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->rooms.size(), 4u);
  EXPECT_TRUE(find_text(screen_text::ScreenText().read(), "LATE")) << screen_text::ScreenText().read();
}

// The activity saved for a terminal from the viewer's inspector is the line of its desk and of its
// hover card on the viewer's floor and on the host's, each from the next frame it draws. Without
// one, the viewer's desk says that the host has none and the host's shows the terminal's status.
TEST_F(RemoteTabsOnARealHost, ASavedActivityIsTheTerminalsDeskLineOnBothFloorsFromTheNextFrame) {
  ASSERT_NO_FATAL_FAILURE(launch_and_wait("Builder", "/bin/cat", {}));
  const std::uint64_t terminal = app->fleet.agents.back().terminal.id();
  TabsNetwork network;
  rw::Pages pages;
  rw::WorkspaceState& state = pages.state("ws-remote");
  state.inspector = RemoteTab::Terminal;
  state.selected_terminal = terminal;
  publish(network, terminal);
  // The floor in the main area and the terminal in the inspector beside it.
  constexpr float split = 760;
  auto page = [&] {
    ImGui::BeginChild("##main-area", ImVec2(split, 0), false, ImGuiWindowFlags_NoBackground);
    rw::page_inner(host->context(), pages, network, false, RemoteTab::Team);
    ImGui::EndChild();
    ImGui::SameLine(0, 0);
    ImGui::BeginChild("##inspector-area", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
    rw::page_inner(host->context(), pages, network, true, RemoteTab::Terminal);
    ImGui::EndChild();
  };
  const std::size_t viewer_floor = rw::floor_number("ws-remote");
  host->frame(page);
  host->frame(page);
  frame();
  frame();
  auto desk_of = [&](std::size_t floor) -> ImRect {
    const campus::Drawn* drawn = campus::drawn(host->context(), floor);
    if (!drawn) return ImRect();
    for (const campus::DrawnDesk& desk : drawn->desks)
      if (desk.key == 0) return desk.rect;
    return ImRect();
  };
  ASSERT_GT(desk_of(viewer_floor).GetWidth(), 0) << "the viewer's floor shows the terminal's desk";
  ASSERT_GT(desk_of(0).GetWidth(), 0) << "the host's floor shows the terminal's desk";
  // What the terminal's desk card on `floor` says in the first frame `draw` makes, and its hover
  // card once the pointer rests on the desk: the toolkit finds the window under the pointer from
  // the frame before (here maybe the other floor's) and sizes a card in the frame it first appears.
  struct Said {
    std::vector<std::string> desk, hover;
  };
  auto said = [&](std::size_t floor, const std::function<void()>& draw) {
    host->move_mouse(desk_of(floor).GetCenter().x, desk_of(floor).GetCenter().y);
    Said out;
    auto card_texts = [&] {
      for (const campus::DrawnDesk& desk : campus::drawn(host->context(), floor)->desks)
        if (desk.key == 0) return screen_text::texts_inside(screen_text::ScreenText().read(), desk.card);
      return std::vector<std::string>();
    };
    draw();
    out.desk = card_texts();
    draw();
    draw();
    const ImGuiWindow* card = ImGui::FindWindowByName("##Tooltip_00");
    if (card && card->Active) out.hover = screen_text::texts_inside(screen_text::ScreenText().read(), card->Rect());
    return out;
  };
  auto has = [](const std::vector<std::string>& texts, std::string_view text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  // A desk's card shows `line` whole, or its beginning and an ellipsis where the desk is small.
  auto reads = [](const std::vector<std::string>& texts, std::string_view line) {
    return std::any_of(texts.begin(), texts.end(), [&](std::string_view text) {
      if (text == line) return true;
      if (!text.ends_with("…")) return false;
      text.remove_suffix(std::string_view("…").size());
      while (text.ends_with(' ')) text.remove_suffix(1);
      return text.size() >= 4 && line.starts_with(text);
    });
  };

  for (const std::string activity : {"Fixing tests", ""}) {
    SCOPED_TRACE("activity \"" + activity + "\"");
    // The user edits the activity and saves it beside the floor; the host's executor takes it.
    rw::RemoteTerminal& replica = state.terminals[rw::agent_key("ws-remote", terminal)];
    ASSERT_TRUE(replica.activity);
    replica.activity->second = activity;
    host->frame(page);
    const auto save = find_text(screen_text::ScreenText().read(), "Save activity");
    ASSERT_TRUE(save);
    host->click(save->x, save->y, page);
    ASSERT_FALSE(network.submitted.empty());
    const auto* sent = std::get_if<wc::Terminal>(&network.submitted.back());
    ASSERT_TRUE(sent && std::holds_alternative<wc::TerminalActivity>(sent->action));
    const wc::ExternalResult saved = app->execute_remote_effect(loom(), network.submitted.back());
    ASSERT_TRUE(std::holds_alternative<std::string>(saved)) << std::get<wc::EffectFailure>(saved).sentence;
    EXPECT_EQ(app->fleet.agents.back().activity, activity);
    publish(network, terminal);

    const Said viewer = said(viewer_floor, [&] { host->frame(page); });
    const Said own = said(0, [&] { frame(); });
    const std::string viewer_line = activity.empty() ? "Terminal running · activity unavailable" : activity;
    EXPECT_TRUE(reads(viewer.desk, viewer_line)) << testing::PrintToString(viewer.desk);
    EXPECT_TRUE(has(viewer.hover, viewer_line)) << testing::PrintToString(viewer.hover);
    // The host's own desk shows the terminal's status caption without one, which its hover card
    // always shows above the activity.
    const std::string own_line = activity.empty() ? "Terminal running" : activity;
    EXPECT_TRUE(reads(own.desk, own_line)) << testing::PrintToString(own.desk);
    EXPECT_TRUE(std::any_of(own.hover.begin(), own.hover.end(),
                            [](const std::string& text) { return text.starts_with("Terminal running"); }))
        << testing::PrintToString(own.hover);
    EXPECT_EQ(has(own.hover, "Fixing tests"), !activity.empty()) << testing::PrintToString(own.hover);
  }
}

// The Terminal tab over a real shell's documents, the Connections tab and the navigation menu in a
// real window. The pictures are kept in the folder that LOOMHALL_REMOTE_SHOTS names.
class RemoteTabsWindow : public RemoteTabsOnARealHost {};

TEST_F(RemoteTabsWindow, TheTerminalConnectionsAndMenuInARealWindow) {
  if (!window_test::have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  // A small listing of our own: the machine's "/" can be long enough to push the test lines off the screen.
  const fs::path listing = root / "listing";
  for (const char* folder : {"bin", "src", "usr"}) fs::create_directories(listing / folder);
  std::ofstream(listing / "build.sh") << "#!/bin/sh\n";
  fs::permissions(listing / "build.sh", fs::perms::owner_all);
  std::ofstream(listing / "notes.txt") << "notes\n";
  // The shell waits for a line before it prints, so that its output is written at the size the
  // viewer asks for: wider than the inspector, which then scrolls over it.
  ASSERT_NO_FATAL_FAILURE(launch_and_wait("Build shell", "/bin/sh",
                  {"-c", "read go; printf '\\033[1;32mloom\\033[0m:\\033[1;34m~/project\\033[0m$ make test\\n'; "
                         "printf 'compiling \\033[33mparser.cpp\\033[0m\\n'; printf 'linking \\033[33mloomd\\033[0m\\n'; "
                         "printf '\\033[32m[  PASSED  ]\\033[0m 42 tests.\\n'; printf '\\033[31m[  FAILED  ]\\033[0m 1 test: "
                         "ParserTest.Unicode\\n'; printf 'parser_test.cpp:88: expected \"naive cafe\" but the tokenizer returned \"naive caf\" '; "
                         "printf '(the last byte fell off the buffer bound)\\n'; ls -l --color=always '" +
                         listing.string() + "'; exec cat"}));
  terminal::Terminal& shell = app->fleet.agents.back().terminal;
  const wc::ExternalResult resized =
      app->execute_remote_effect(loom(), wc::Terminal{shell.id(), wc::TerminalResize{30, 120}});
  ASSERT_TRUE(std::holds_alternative<std::string>(resized));
  ASSERT_TRUE(shell.write("\r"));
  ASSERT_TRUE(screen_shows(shell, "usr"));
  ASSERT_EQ(shell.size(), std::make_pair(std::uint16_t{30}, std::uint16_t{120}));
  ASSERT_NE(shell.screen().find("FAILED"), std::string::npos) << shell.screen();
  Value workspace = document(surface::Workspace{});
  workspace.as_object()["administration"] = true;
  Value view = json(R"({"status":"Connected directly"})");
  view.as_object()["selected_terminal"] = shell.id();
  Value& documents = view.as_object()["documents"] = base::json::Object();
  documents.as_object()[rw::key_of(surface::Workspace{})] = workspace;
  documents.as_object()[rw::key_of(surface::Terminal{shell.id(), 0})] = document(surface::Terminal{shell.id(), 0});
  documents.as_object()[rw::key_of(surface::Connections{})] = connections_document(loom().value);
  documents.as_object()[rw::key_of(surface::Manager{})] =
      json(R"({"agents":[{"id":7,"display_name":"Ada","active":true}]})");

  // The Git documents of a changed notes file, for the sidebar's panel.
  documents.as_object()[rw::key_of(surface::GitChanges{})] =
      json(R"({"root":"/srv/loom","scope":"","loading":false,"files":[{"path":"notes.md","status":"M"}]})");
  documents.as_object()[rw::key_of(surface::GitDiff{"notes.md"})] =
      json(R"({"root":"/srv/loom","scope":"","loading":false,"files":[],
               "text":"@@ -1 +1,2 @@\n first line\n+second line from the host\n"})");

  const char* keep = std::getenv("LOOMHALL_REMOTE_SHOTS");
  const fs::path out = keep ? fs::path(keep) : root / "shots";
  fs::create_directories(out);
  std::ofstream(out / "tabs.json") << base::json::compact_text(view);
  // A terminal the host no longer has, and a task the host refused: each in a view of its own, so
  // their refusals stand under those pictures only.
  const std::uint64_t gone = 999999;
  Value gone_view = view;
  gone_view.as_object()["gone_terminal"] = gone;
  gone_view.as_object()["document_errors"] = base::json::Object();
  gone_view.at("document_errors").as_object()[rw::key_of(surface::Terminal{gone, 0})] =
      Value(rw::terminal_gone);
  std::ofstream(out / "tabs-gone.json") << base::json::compact_text(gone_view);
  Value task_view = view;
  task_view.as_object()["task_title"] = "Write the release notes";
  task_view.as_object()["receipts"] = json(
      R"([{"id":"c0001","outcome":"refused","detail":"Manager command contains an empty or oversized field"}])");
  std::ofstream(out / "tabs-task.json") << base::json::compact_text(task_view);
  // A line sent from the terminal beside the floor to a host that started again and holds no
  // receipt of it, and an earlier command's receipt that the page did not send.
  Value refused_view = view;
  refused_view.as_object()["line"] = "echo once >> once";
  refused_view.as_object()["refusals"] = base::json::Array();
  base::json::Object refusal;
  refusal["id"] = "c0001";
  refusal["detail"] = Value(wc::no_retained_receipt);
  refused_view.at("refusals").as_array().emplace_back(std::move(refusal));
  refused_view.as_object()["receipts"] = json(
      R"([{"id":"c0000","outcome":"completed","detail":"Host room created"}])");
  std::ofstream(out / "tabs-refused.json") << base::json::compact_text(refused_view);
  for (const std::string mode : {"terminal", "connections", "menu", "gone", "task", "diff", "changes", "refused"}) {
    const fs::path input = mode == "gone"      ? out / "tabs-gone.json"
                           : mode == "task"    ? out / "tabs-task.json"
                           : mode == "refused" ? out / "tabs-refused.json"
                                               : out / "tabs.json";
    const window_test::XvfbRun run =
        window_test::run({std::string(build_paths::binary_dir()) + "/remote_workspace_window", input.string(), mode,
                          out.string()},
                         {}, std::chrono::seconds(120));
    ASSERT_EQ(run.code, 0) << mode << ": the window did not close by itself";
    auto shot = window_test::picture(out / (mode + ".png"));
    ASSERT_TRUE(shot) << mode;
  }
  // The diff window still stands over the page after Escape: only its close button closes it.
  auto open = window_test::picture(out / "diff-open.png");
  auto closed = window_test::picture(out / "diff.png");
  ASSERT_TRUE(open && closed);
  int changed = 0;
  for (float y = 100; y < 600; y += 4) {
    for (float x = 400; x < 1200; x += 4) {
      const auto a = window_test::pixel(*open, x, y);
      const auto b = window_test::pixel(*closed, x, y);
      changed += a.r != b.r || a.g != b.g || a.b != b.b;
    }
  }
  EXPECT_LT(changed, 1000) << "the diff window went with Escape";
  // The shell's green "PASSED" stands on the terminal's dark ground in the inspector.
  auto shot = window_test::picture(out / "terminal.png");
  int green = 0;
  for (float y = 100; y < 900; y += 2) {
    for (float x = 800; x < 1440; x += 2) {
      const auto p = window_test::pixel(*shot, x, y);
      green += p.g > 150 && p.r < 120 && p.b < 150;
    }
  }
  EXPECT_GT(green, 10) << "no green text in the remote terminal";
}

}  // namespace

}  // namespace remote_workspace_tabs_test

