// Settings saves on the writer thread, as the program makes them: a change returns at once and its
// save lands later, in order; a failed save puts the settings back (or keeps a bookkeeping change)
// and says so in a later frame; the last change of a run is on disk once the window is gone.

#include "base/fs/fault.hpp"
#include "deskloom_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace settings_saves_test {

namespace {

using deskloom_test::read_file;
namespace fault = base::fs::fault;

class SettingsSaves : public deskloom_test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    await_saves = false;
  }

  std::string snapshot() const {
    auto bytes = app->settings().to_compact();
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
  }

  base::Status rename_workspace(const std::string& name) {
    return app->commit(
        [&](storage::Settings& next) -> base::Result<bool> {
          next.workspaces[0].name = name;
          return true;
        },
        deskloom::Deskloom::saved_when_loaded("Could not rename workspace: "));
  }

  std::string name_on_disk() {
    auto reread = storage::Settings::load_with_migration_from(settings_path);
    EXPECT_TRUE(reread.has_value()) << reread.error();
    return reread ? reread->settings.workspaces[0].name : "";
  }
};

TEST_F(SettingsSaves, ManyQuickChangesLandInOrderAndTheLastIsOnDiskAtExit) {
  write_settings(two_workspaces());
  open();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(rename_workspace("Name " + std::to_string(round) + "-" + std::to_string(i)));
    }
    if (round == 0) {
      // The frame collects the outcomes; the file holds the newest change, never an older one.
      ASSERT_TRUE(frames_until([&] { return app->saves_pending() == 0; }));
      EXPECT_EQ(name_on_disk(), "Name 0-199");
      EXPECT_TRUE(app->shell_state.status.empty()) << app->shell_state.status;
    }
  }
  // The program ends right after the last change: the window's teardown writes it.
  close_app();
  EXPECT_EQ(name_on_disk(), "Name 1-199");
}

TEST_F(SettingsSaves, AFailedSavePutsTheChangeAndThoseOnTopOfItBackAndSaysSoInALaterFrame) {
  write_settings(two_workspaces());
  open();
  const std::string before = snapshot();
  const std::string on_disk = read_file(settings_path);
  {
    // One write fails: the change written, or the two written as one, whichever the writer took.
    fault::Scoped failing({.step = fault::Step::Write, .path_contains = "workspaces.json"});
    ASSERT_TRUE(rename_workspace("Failed")) << "the change returns before its save";
    ASSERT_TRUE(rename_workspace("On top"));
    EXPECT_EQ(app->settings().workspaces[0].name, "On top");
    ASSERT_TRUE(frames_until([&] { return !app->shell_state.status.empty(); }));
    // Whatever the writer took after the failure was dropped, not written over the failure.
    app->settle_saves();
  }
  EXPECT_TRUE(app->shell_state.status.starts_with("Could not rename workspace: ")) << app->shell_state.status;
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(read_file(settings_path), on_disk);

  // The next change is saved again.
  app->shell_state.status.clear();
  ASSERT_TRUE(rename_workspace("Saved"));
  ASSERT_TRUE(frames_until([&] { return app->saves_pending() == 0; }));
  EXPECT_TRUE(app->shell_state.status.empty()) << app->shell_state.status;
  EXPECT_EQ(name_on_disk(), "Saved");
}

TEST_F(SettingsSaves, AFailedBookkeepingSaveKeepsTheChangeForTheNextSave) {
  write_settings(two_workspaces());
  open();
  {
    fault::Scoped failing({.step = fault::Step::Write, .path_contains = "workspaces.json", .times = -1});
    app->record([](storage::Settings& next) {
      next.workspaces[1].name = "Kept";
      return true;
    });
    ASSERT_TRUE(frames_until([&] { return !app->shell_state.status.empty(); }));
  }
  EXPECT_TRUE(app->shell_state.status.starts_with("Could not save workspace: ")) << app->shell_state.status;
  EXPECT_EQ(app->settings().workspaces[1].name, "Kept");
  ASSERT_TRUE(rename_workspace("Next"));
  app->settle_saves();
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ(reread->settings.workspaces[0].name, "Next");
  EXPECT_EQ(reread->settings.workspaces[1].name, "Kept");
}

}  // namespace

}  // namespace settings_saves_test
