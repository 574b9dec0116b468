// The program's own saves killed with SIGKILL at random moments leave temporary files beside their
// documents; the next save through the same path removes them, and keeps what is not its own.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "base/fs/fd.hpp"
#include "base/fs/file.hpp"
#include "base/process/process.hpp"
#include "dictation/model.hpp"
#include "dictation_support.hpp"
#include "storage/settings.hpp"
#include "storage_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace save_leftovers_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One of the program's save paths, saving one of two documents in turn.
struct SavePath {
  const char* name;
  std::function<base::Status(const fs::path& file, unsigned round)> save;
  // The saved file in a folder.
  std::function<fs::path(const fs::path& folder)> file;
};

const std::vector<SavePath>& save_paths() {
  static const std::vector<SavePath> paths{
      {"workspaces",
       [](const fs::path& file, unsigned round) {
         storage::Settings document = storage_test::small_document();
         if (round % 2 == 1) document.release_notes_seen = std::string(200000, 'x');
         return document.save_to(file);
       },
       [](const fs::path& folder) { return folder / "workspaces.json"; }},
      {"voice",
       [](const fs::path&, unsigned round) {
         dictation::Preferences preferences;
         if (round % 2 == 1) preferences.device = "hw:" + std::string(500, '1');
         return dictation::model::save_preferences(preferences);
       },
       [](const fs::path& folder) {
         ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
         return *dictation::model::root() / "settings.json";
       }},
  };
  return paths;
}

// Started again as a child with LOOMHALL_TEST_SAVE_SWEEP ("name|folder") set, this binary saves
// through that path until it is killed, before any test runs.
int save_loop_if_requested() {
  const char* request = std::getenv("LOOMHALL_TEST_SAVE_SWEEP");
  if (request == nullptr) return 0;
  const std::string_view text(request);
  const std::string name(text.substr(0, text.find('|')));
  const fs::path folder(std::string(text.substr(text.find('|') + 1)));
  for (const SavePath& path : save_paths()) {
    if (path.name != name) continue;
    const fs::path file = path.file(folder);
    for (unsigned round = 0;; ++round)
      if (!path.save(file, round)) std::_Exit(3);
  }
  std::_Exit(2);
}

const int save_loop_hook = save_loop_if_requested();

std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".tmp")) found.push_back(entry.path().filename().string());
  std::sort(found.begin(), found.end());
  return found;
}

ino_t inode(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(SaveLeftovers, TheNextSaveRemovesWhatKilledSavesLeft) {
  std::mt19937 random(std::random_device{}());
  // Kills go on until this many of them left a temporary file (most leave none); LOOMHALL_SOAK=1
  // runs the long form.
  const char* soak = std::getenv("LOOMHALL_SOAK");
  const std::size_t wanted = soak && std::string_view(soak) == "1" ? 20 : 3;
  for (const SavePath& path : save_paths()) {
    file_test::TempDir folder("save-leftovers");
    const std::optional<std::string> saved_data_home =
        std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
    const fs::path file = path.file(folder.path());
    std::size_t most_left = 0;
    std::size_t kills_that_left_one = 0;
    for (int round = 0; round < 400 && kills_that_left_one < wanted; ++round) {
      base::process::SpawnOptions options;
      options.program = "/proc/self/exe";
      options.args = {"--gtest_filter=-*"};
      options.env.set = {{"LOOMHALL_TEST_SAVE_SWEEP", std::string(path.name) + "|" + folder.path().string()},
                         {"ASAN_OPTIONS", "detect_leaks=0"}};
      options.stdout_mode = base::process::Stdio::Null;
      options.stderr_mode = base::process::Stdio::Null;
      const ino_t before = inode(file);
      auto child = base::process::spawn(options);
      ASSERT_TRUE(child) << child.error();
      // Killed only once it has replaced the file, so that it is killed while it saves.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (inode(file) == before) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << path.name << ": the saving child never saved";
        std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
      child->kill_and_reap();
      ASSERT_EQ(child->status()->signal, SIGKILL);
      const std::size_t left = temporaries(file.parent_path()).size();
      if (left > 0) ++kills_that_left_one;
      most_left = std::max(most_left, left);
    }
    EXPECT_GT(kills_that_left_one, 0u) << path.name << ": no kill landed inside a save";
    // Another program's temporary file of our naming, and a write still under way, stay.
    file_test::write_file(file.parent_path() / ".tmpOTHER1", "not one of ours");
    base::fs::UniqueFd running(
        ::open((file.parent_path() / ".tmpRUN123").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(running);
    ASSERT_EQ(::flock(running.get(), LOCK_EX), 0);

    const std::size_t before_save = temporaries(file.parent_path()).size() - 2;
    ASSERT_TRUE(path.save(file, 0));
    std::printf("%s: at most %zu temporary files after a kill, %zu before the next save\n", path.name, most_left,
                before_save);
    EXPECT_EQ(temporaries(file.parent_path()), (std::vector<std::string>{".tmpOTHER1", ".tmpRUN123"}))
        << path.name;
    if (saved_data_home) ::setenv("XDG_DATA_HOME", saved_data_home->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace

}  // namespace save_leftovers_test
