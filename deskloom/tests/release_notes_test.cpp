// The release notes: which releases are unseen for a stored version, when "What's new" opens at
// start, and its window: "Show all releases", "Got it" and the close button record this version
// once, and a save that fails leaves the settings exactly as they were.

#include <imgui.h>
#include <imgui_internal.h>

#include "base/fs/fault.hpp"
#include "deskloom_test_support.hpp"
#include "release_notes/release_notes.hpp"
#include "screen_text.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace release_notes_test {

namespace {

namespace fault = base::fs::fault;
using deskloom_test::read_file;
using release_notes::Release;

// Keeps the order of the pointers it is given, so a comparison with a literal list checks
// newest-first order as well as membership.
std::vector<std::string> versions(const std::vector<const Release*>& releases) {
  std::vector<std::string> out;
  for (const Release* release : releases) out.emplace_back(release->version);
  return out;
}

using Versions = std::vector<std::string>;

// Pins the table by count, order and text. A release added to it, or a changed program_version,
// fails here until these expectations follow, and the literal versions in the tests below have to
// move with them.
TEST(ReleaseNotes, TheTableHoldsTwoReleasesNewestFirstAndTheNewestIsThisVersion) {
  const auto all = release_notes::all();
  // Asserted rather than expected, because the lines after it index all[0] and all[1]. The item
  // count is asserted for the same reason, ahead of back().
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].version, deskloom::program_version);
  EXPECT_EQ(all[0].date, "2026-10-16");
  ASSERT_EQ(all[0].items.size(), 37u);
  EXPECT_EQ(all[0].items.back(), "This What's new window: shown once after each update, and any time from the sidebar.");
  EXPECT_EQ(all[1].version, "0.1.3");
  EXPECT_EQ(all[1].date, "2026-09-29");
  EXPECT_EQ(std::vector<std::string_view>(all[1].items.begin(), all[1].items.end()),
            (std::vector<std::string_view>{"Inspector control layout and notification improvements.",
                                           "Dashboard connection fixes.", "Recovery for large Codex session resumes."}));
}

TEST(ReleaseNotes, UnseenReleasesAreTheOnesNewerThanTheSeenVersion) {
  struct Case {
    std::string seen;
    Versions unseen;
  };
  // Two rows show the ordering at work. "0.1.10" compared as text would sort before "0.1.3" and
  // leave both releases unseen, while by number 10 is above 4 and nothing is. "0.1.4-beta" is
  // below 0.1.4 but above 0.1.3, so one release remains.
  const Case cases[] = {
      {"", {"0.1.4", "0.1.3"}},                  // never confirmed
      {"not a version", {"0.1.4", "0.1.3"}},     // unreadable: everything
      {"0.1", {"0.1.4", "0.1.3"}},               // not three numbers
      {"0.1.2", {"0.1.4", "0.1.3"}},
      {"0.1.3", {"0.1.4"}},
      {"0.1.3+build.7", {"0.1.4"}},              // build metadata takes no part
      {" 0.1.4 ", {}},                           // white space around it
      {"\t0.1.4\n", {}},
      {"0.1.4", {}},
      {"0.1.4-beta", {"0.1.4"}},                 // a pre-release orders below its release
      {"0.1.10", {}},                            // numbers, not text
      {"0.2.0", {}},
  };
  // The quotes in the failure text make an empty version, or one with spaces, a tab or a line
  // break, visible.
  for (const Case& c : cases) EXPECT_EQ(versions(release_notes::unseen(c.seen)), c.unseen) << '"' << c.seen << '"';
}

TEST(ReleaseNotes, AReleaseWhoseVersionDoesNotReadIsUnseenOnlyWhenTheSeenTextDoesNotReadEither) {
  constexpr std::string_view none[] = {"x"};
  // "1.x" cannot be ordered, so it is listed when the seen text cannot be read either, and dropped
  // once "0.1.0" gives something to compare with. " 0.9.0 " is compared without its spaces, so a
  // seen "0.9.0" covers it, yet it is listed with the spaces it has in the table.
  const Release table[] = {{"1.0.0", "2026-01-03", none}, {"1.x", "2026-01-02", none}, {" 0.9.0 ", "2026-01-01", none}};
  EXPECT_EQ(versions(release_notes::unseen_in(table, "")), (Versions{"1.0.0", "1.x", " 0.9.0 "}));
  EXPECT_EQ(versions(release_notes::unseen_in(table, "0.1.0")), (Versions{"1.0.0", " 0.9.0 "}));
  EXPECT_EQ(versions(release_notes::unseen_in(table, "0.9.0")), (Versions{"1.0.0"}));
}

TEST(ReleaseNotes, TheWindowOpensAtStartOnlyForASavingRunThatIsNoSelfTest) {
  struct Case {
    std::string name, seen;
    bool saving, self_test, opens;
    std::string title;
  };
  // An empty version and "soon" both leave two releases unseen, and the title then names no
  // version; with 0.1.3 seen, one is left and the title carries its number. The last two rows
  // would open like the first if saving and self_test did not stop them.
  const Case cases[] = {
      {"none seen", "", true, false, true, "What's new in Verlith"},
      {"not a version", "soon", true, false, true, "What's new in Verlith"},
      {"one unseen", "0.1.3", true, false, true, "What's new in Verlith 0.1.4"},
      {"all seen, with spaces", " 0.1.4 ", true, false, false, ""},
      {"newer seen", "0.2.0", true, false, false, ""},
      {"settings not saved", "", false, false, false, ""},
      {"self-test", "", true, true, false, ""},
  };
  for (const Case& c : cases) {
    // A fresh object for each case, so that a window opened by one row cannot count for the next.
    release_notes::Notes notes;
    notes.open_at_start(c.seen, c.saving, c.self_test);
    EXPECT_EQ(notes.shown(), c.opens) << c.name;
    // Holds even where both releases are unseen: the list is then complete, but it was not asked
    // for as "all".
    EXPECT_FALSE(notes.showing_all()) << c.name;
    if (c.opens) EXPECT_EQ(notes.title(c.seen), c.title) << c.name;
  }
  release_notes::Notes all;
  all.open_all();
  EXPECT_EQ(all.title("0.1.3"), "What's new in Verlith") << "every release listed: no version in the title";
  // With 0.2.0 seen nothing is unseen, so both versions can come only from open_all().
  EXPECT_EQ(versions(all.listed("0.2.0")), (Versions{"0.1.4", "0.1.3"}));
}

class ReleaseNotesFrames : public deskloom_test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Set after the base set-up, so nothing done there can put it back, and before a test opens
    // the application.
    keep_release_notes = true;
  }

  // The seen version goes into the settings file before open(), because the application decides at
  // its start whether to show the notes. Setting it afterwards would come too late.
  deskloom::Deskloom& open_seen(const std::string& seen, std::vector<std::string> args = {"deskloom"}) {
    storage::Settings settings = two_workspaces();
    settings.release_notes_seen = seen;
    write_settings(settings);
    auto& opened = open(std::move(args));
    settle();
    return opened;
  }

  // A window fits its size in the frames after it appears; clicks go where it then stays.
  void settle() {
    for (int i = 0; i < 3; ++i) frame();
  }

  std::string title() {
    ImGui::SetCurrentContext(host->context().imgui());
    const std::string screen = reader.read();
    // The longer title is tried first. The shorter one is its beginning, so on a screen with
    // "What's new in Verlith 0.1.4" it would match too and hide the version. An empty result means
    // that neither is shown.
    for (const char* candidate : {"What's new in Verlith 0.1.4", "What's new in Verlith"}) {
      if (screen_text::shows(screen, candidate)) return candidate;
    }
    return "";
  }

  screen_text::ScreenText reader;

  // Gives null for a text with no recorded rectangle. The rectangle is one static object that the
  // next successful call overwrites, so use it before asking for another.
  const gui::Rect* drawn(const std::string& text) {
    auto found = app->release_notes.drawn.find(text);
    if (found == app->release_notes.drawn.end()) return nullptr;
    static gui::Rect rect;
    rect = {found->second[0], found->second[1], found->second[2], found->second[3]};
    return &rect;
  }

  ImGuiWindow* notes_window() {
    ImGui::SetCurrentContext(host->context().imgui());
    // ImGui takes a window's identity from the part after "###", so this finds the window under
    // either title. It also remembers windows that are no longer drawn, hence the test of Active.
    // The lookup reads the current context, which therefore has to be set first.
    ImGuiWindow* window = ImGui::FindWindowByName("###release-notes");
    return window && window->Active ? window : nullptr;
  }

  void click_button(const std::string& text) {
    const gui::Rect* rect = drawn(text);
    // ASSERT_TRUE returns from this helper alone: the calling test runs on after a missing button,
    // and its own checks then report what did not happen.
    ASSERT_TRUE(rect) << text << " was not drawn";
    click(*rect);
    frame();
  }

  void click_sidebar_row() {
    const gui::Rect* row = app->shell_state.shell_layout.control("What's new");
    ASSERT_TRUE(row) << "no \"What's new\" row in the sidebar";
    click(*row);
    // The click opens a window, which needs its frames to reach its final size before a test
    // clicks inside it.
    settle();
  }

  // Turns the settings in memory into one text, so a test can compare them whole and not just the
  // seen version.
  std::string snapshot() const { return app->settings().to_compact().value_or(""); }
};

TEST_F(ReleaseNotesFrames, TheStartOpensItOnlyWhenSomethingIsUnseenAndNeverInASelfTest) {
  struct Case {
    std::string seen;
    std::vector<std::string> args;
    bool opens;
    std::string title;
  };
  // The last row differs from the first in its argument alone, so the self-test flag is what keeps
  // the window closed there.
  const Case cases[] = {
      {"", {"deskloom"}, true, "What's new in Verlith"},
      {"0.1.3", {"deskloom"}, true, "What's new in Verlith 0.1.4"},
      {" 0.1.4 ", {"deskloom"}, false, ""},
      {"0.1.5", {"deskloom"}, false, ""},
      {"", {"deskloom", "--provider-library-smoke"}, false, ""},
  };
  for (const Case& c : cases) {
    // Each row needs a new start, since that is when the seen version is looked at.
    close_app();
    open_seen(c.seen, c.args);
    EXPECT_EQ(app->release_notes.shown(), c.opens) << '"' << c.seen << '"';
    // The state, the ImGui window and the text on the screen are checked apart: shown() could be
    // true with nothing drawn.
    ImGuiWindow* window = notes_window();
    EXPECT_EQ(window != nullptr, c.opens) << '"' << c.seen << '"';
    EXPECT_EQ(title(), c.title) << '"' << c.seen << '"';
  }
}

TEST_F(ReleaseNotesFrames, UnloadedSettingsNeverOpenIt) {
  // A file that is not JSON yields no seen version, which by itself would count as everything
  // unseen. The notes must stay closed all the same.
  deskloom_test::write_file(settings_path, "{ not json");
  open();
  frame();
  EXPECT_FALSE(app->release_notes.shown());
}

TEST_F(ReleaseNotesFrames, GotItRecordsThisVersionOnceAndTheSidebarRowReopensEveryRelease) {
  open_seen("0.1.3");
  ASSERT_TRUE(notes_window());
  EXPECT_EQ(versions(app->release_notes.listed(app->settings().release_notes_seen)), (Versions{"0.1.4"}));
  click_button("Got it");
  EXPECT_FALSE(app->release_notes.shown());
  EXPECT_FALSE(notes_window());
  EXPECT_EQ(app->settings().release_notes_seen, "0.1.4");
  // Read back from disk, since the value in memory would look the same if the save had never
  // reached the file.
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ(reread->settings.release_notes_seen, "0.1.4");
  EXPECT_TRUE(app->shell_state.status.empty()) << app->shell_state.status;

  // "What's new" lists every release; dismissing it again writes nothing: a write would fail here.
  click_sidebar_row();
  ASSERT_TRUE(app->release_notes.shown());
  EXPECT_TRUE(app->release_notes.showing_all());
  ASSERT_TRUE(notes_window());
  // Drops the rectangles recorded while the shorter list was open with its "Show all releases"
  // button, so the check below speaks of the frames drawn from here on.
  app->release_notes.drawn.clear();
  settle();
  EXPECT_EQ(title(), "What's new in Verlith");
  EXPECT_FALSE(drawn("Show all releases")) << "no \"Show all releases\" while every release is listed";
  const std::string file_before = read_file(settings_path);
  {
    // An equal file would not prove that nothing was written, as a save of the same content leaves
    // the same bytes. With this fault a save attempt would fail and leave its message in the
    // status, so the empty status is the proof.
    fault::Scoped failing({.step = fault::Step::CreateTemp, .path_contains = "workspaces.json", .times = -1});
    click_button("Got it");
  }
  EXPECT_FALSE(app->release_notes.shown());
  EXPECT_TRUE(app->shell_state.status.empty()) << app->shell_state.status;
  EXPECT_EQ(read_file(settings_path), file_before);
}

TEST_F(ReleaseNotesFrames, ShowAllReleasesKeepsTheWindowOpenWithEveryRelease) {
  open_seen("0.1.3");
  click_button("Show all releases");
  EXPECT_TRUE(app->release_notes.shown());
  EXPECT_TRUE(app->release_notes.showing_all());
  ASSERT_TRUE(notes_window());
  // The window opened with 0.1.4 in its title; once every release is listed, the version leaves
  // it.
  EXPECT_EQ(title(), "What's new in Verlith");
  EXPECT_EQ(app->settings().release_notes_seen, "0.1.3") << "showing more is not a confirmation";
}

TEST_F(ReleaseNotesFrames, TheCloseButtonDismissesItAsGotItDoes) {
  open_seen("");
  ImGuiWindow* window = notes_window();
  ASSERT_TRUE(window);
  const ImRect title = window->TitleBarRect();
  const float size = ImGui::GetCurrentContext()->FontSize;
  // The close button is found by geometry: in from the right edge of the title bar by the frame
  // padding and half the font size. With an edge at 400, a padding of 4 and a font size of 16, x
  // is 388, and the click goes to the rectangle from 386 to 390.
  const float x = title.Max.x - ImGui::GetStyle().FramePadding.x - size * 0.5f;
  click(gui::Rect{x - 2, title.GetCenter().y - 2, x + 2, title.GetCenter().y + 2});
  frame();
  EXPECT_FALSE(app->release_notes.shown());
  EXPECT_EQ(app->settings().release_notes_seen, "0.1.4");
}

TEST_F(ReleaseNotesFrames, AFailedSaveKeepsTheSeenVersionAndTheSettingsByteIdentical) {
  open_seen("0.1.3");
  // Both copies are taken after the start has settled, so a change made by opening the application
  // is not blamed on the failed save.
  const std::string memory_before = snapshot();
  const std::string file_before = read_file(settings_path);
  {
    fault::Scoped failing({.step = fault::Step::Write, .path_contains = "workspaces.json", .times = -1});
    click_button("Got it");
  }
  // The window closes although the save failed; the status line is what tells the person about it.
  EXPECT_FALSE(app->release_notes.shown());
  EXPECT_EQ(app->settings().release_notes_seen, "0.1.3");
  EXPECT_EQ(snapshot(), memory_before);
  EXPECT_EQ(read_file(settings_path), file_before);
  EXPECT_TRUE(app->shell_state.status.starts_with("Could not save workspace: ")) << app->shell_state.status;

  // The next start shows the notes again, since they were never recorded.
  close_app();
  // Opened without writing the settings again, so the start reads the file just as the failed save
  // left it.
  open();
  settle();
  EXPECT_TRUE(app->release_notes.shown());
}

}  // namespace

}  // namespace release_notes_test
