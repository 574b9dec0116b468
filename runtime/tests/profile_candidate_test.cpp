/*
 * Checks candidate profiles: creating, locking, reopening and refusing a root folder, selecting
 * one from command-line arguments, and keeping paths and child environments inside it. Tests that
 * need a selected profile start this binary again through start_profile_process, hand it a mode
 * and a root in two environment variables, and compare what it prints. In that second process the
 * initializer of child_hook does the work and ends the process ahead of gtest. The other tests
 * stay in the test process, where no profile may become selected, and give the root explicitly. A
 * root stays locked while its opened object lives, so tests drop that object before opening the
 * root again.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/process/process.hpp"
#include "file_test_support.hpp"
#include "manager_store/store.hpp"
#include "profile/child_environment.hpp"
#include "profile/profile.hpp"
#include "storage/settings.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace profile_candidate_test {

namespace {

namespace fs = std::filesystem;
using profile::CandidateProfile;

// ---------------------------------------------------------------------------------------------
// The same test binary doubles as the second process: started with LOOMHALL_PROFILE_CHILD set, it
// selects the candidate profile for its whole process, reports on standard output and exits
// before any test runs. Selecting a profile is once per process, so it is never done here.

std::string report_active() {
  // Needs a selected profile, because profile::active() is dereferenced below without a check. A
  // step that returns an error prints the error text in place of its value, so the failure shows
  // up in the parent's comparison instead of cutting the report short. The order of the lines
  // matters, since the parent compares the whole output.
  std::ostringstream out;
  auto dirs = profile::project_dirs();
  out << "config=" << (dirs ? dirs->config_dir.string() : "none") << "\n";
  out << "data=" << (dirs ? dirs->data_dir.string() : "none") << "\n";
  out << "local=" << (dirs ? dirs->data_local_dir.string() : "none") << "\n";
  out << "scratch=" << profile::initial_workspace().string() << "\n";
  out << "directory=" << storage::Settings::default_settings().workspaces[0].directory << "\n";
  auto path = storage::settings_path();
  out << "settings=" << (path ? path->string() : path.error()) << "\n";
  auto manager_state = manager_store::manager_state_path();
  out << "manager=" << (manager_state ? manager_state->string() : manager_state.error()) << "\n";
  auto saved = storage::Settings::default_settings().save();
  out << "saved=" << (saved ? "yes" : saved.error()) << "\n";
  // CODEX_HOME replaces one of the 21 default variables instead of adding to them, so the reported
  // size stays 21. The folder named here lies under data, as the path guard demands.
  auto env = profile::child_environment({{"CODEX_HOME", (profile::active()->root() / "data/acct").string()}});
  out << "env=" << (env ? std::to_string(env->size()) : env.error()) << "\n";
  auto outside = profile::validate_provider_path("/etc/passwd");
  out << "provider=" << (outside ? "accepted" : outside.error()) << "\n";
  // The second root is a valid sibling of the first, so the refusal comes from a profile being
  // selected already and not from the path.
  std::vector<std::string> again = {"deskloom", "--candidate-profile-root",
                                    (profile::active()->root().parent_path() / "second").string()};
  auto second = profile::initialize_from_args(again);
  out << "again=" << (second ? "accepted" : second.error()) << "\n";
  return out.str();
}

// Returns 0 without any effect unless both variables are set, which lets an ordinary test run go
// on to main. With both set it does not return: it selects the profile, writes its output and ends
// the process.
int run_child_if_requested() {
  const char* mode = std::getenv("LOOMHALL_PROFILE_CHILD");
  const char* root = std::getenv("LOOMHALL_PROFILE_ROOT");
  if (mode == nullptr || root == nullptr) return 0;
  // The root is the argument right after its option; the unrelated --smoke-check in front of it is
  // passed over.
  std::vector<std::string> args = {"deskloom", "--smoke-check", "--candidate-profile-root", root};
  auto opened = profile::initialize_from_args(args);
  std::string line = opened ? "opened\n" : opened.error() + "\n";
  if (opened && std::string(mode) == "report") line += report_active();
  std::fwrite(line.data(), 1, line.size(), stdout);
  // The _Exit below does not flush stdio buffers, so without this call the output could be lost.
  // In hold mode the flush also has to come before the blocking read, because the parent waits for
  // the line before it goes on.
  std::fflush(stdout);
  if (opened && std::string(mode) == "hold") {
    // Keeps the profile (and its lock) until the parent closes our standard input.
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
  }
  // Skips main, static destructors and exit handlers, so gtest does not start here. The lock goes
  // when the operating system closes the files of the process.
  std::_Exit(0);
}

// Looks unused but must stay: its initializer runs during static initialization, ahead of main,
// and that is what turns a started copy of the binary into the second process.
const int child_hook = run_child_if_requested();

class TempDir : public file_test::CanonicalTempDir {
 public:
  TempDir() : CanonicalTempDir("loomhall-profile") {}
};

// Joins a started process with the output collected from it so far. The text stays in output from
// one read_lines call to the next, so the line count given there is a total since the start, not a
// number of further lines.
struct ProfileProcess {
  base::process::Child child;
  std::string output;

  // Reads standard output until `lines` lines arrived or the child ended, with a generous limit.
  void read_lines(std::size_t lines) {
    // Reaching the deadline is not reported here; the caller notices it because its comparison
    // fails on the short output.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::count(output.begin(), output.end(), '\n') < static_cast<std::ptrdiff_t>(lines) &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd fd{child.stdout_pipe().get(), POLLIN, 0};
      // A poll lasts at most 200 ms, so the deadline is looked at again even while the child stays
      // silent. A timeout or a poll error just leads to another round.
      if (::poll(&fd, 1, 200) <= 0) continue;
      char buffer[4096];
      // One read may bring more lines than were asked for; the surplus is kept in output.
      ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
      // Zero means that the child closed its output, normally by ending. A read error stops the
      // loop too.
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
  }
};

// Starts this same binary as the second process and returns at once, without waiting for the
// profile to be opened. A caller that depends on the lock being held must first read the line that
// reports it.
ProfileProcess start_profile_process(const std::string& mode, const fs::path& root) {
  base::process::SpawnOptions options;
  // On Linux this link names the running executable, so the copy is the same build wherever the
  // binary lies.
  options.program = "/proc/self/exe";
  // Excludes all tests, so a copy that got as far as gtest would not run the suite again.
  options.args = {"--gtest_filter=-*"};
  options.env.set = {{"LOOMHALL_PROFILE_CHILD", mode}, {"LOOMHALL_PROFILE_ROOT", root.string()}};
  // Hold mode blocks on standard input, so the parent needs the writing end of a pipe that it can
  // close to end the child.
  options.stdin_mode = base::process::Stdio::Pipe;
  auto spawned = base::process::spawn(options);
  EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error());
  // A fatal gtest assertion cannot be used in a function that returns a value, so a failed spawn
  // is recorded above and an empty Child is handed back.
  ProfileProcess process{spawned ? std::move(*spawned) : base::process::Child(), {}};
  return process;
}

// Without a newline, find gives npos and the whole text comes back.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

using file_test::read_file;
using file_test::write_file;

// Opens a root only to learn the outcome. An opened profile is released again on return, yet a new
// root stays behind on disk. The bracketed text for success matches none of the expected messages,
// so an unexpected success fails the comparison.
std::string open_error(const fs::path& root) {
  auto opened = CandidateProfile::open(root);
  return opened ? std::string("(opened)") : opened.error();
}

// ---------------------------------------------------------------------------------------------

TEST(ProfileCandidate, NewRootGetsItsIdentityLockAndPrivateFolders) {
  TempDir dir;
  fs::path root = dir.path() / "candidate";
  std::string id;
  {
    // The added dot and empty component give "candidate/./", and the profile must still report the
    // plain path, which is also the one stored in profile.json.
    auto opened = CandidateProfile::open(root / "." / "");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->root(), root);
    id = opened->id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The identity file is compared byte for byte: version, id and root in this order, with no
    // spaces and no final newline. IdentityFileChecks edits the text by position and depends on
    // this form.
    EXPECT_EQ(read_file(root / "profile.json"),
              R"({"version":1,"id":")" + id + R"(","root":")" + root.string() + R"("})");
    // The local data directory is the same folder as the data directory; a candidate has no
    // separate one.
    EXPECT_EQ(opened->dirs(), (profile::ProfileDirs{root / "config", root / "data", root / "data"}));
    struct stat status {};
    ASSERT_EQ(::stat(root.c_str(), &status), 0);
    // The mask drops the file type bits, leaving the permissions. Owner-only means 0700 for
    // folders and 0600 for the identity file.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((root / "profile.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    for (const char* folder : {"config", "data", "scratch"}) {
      ASSERT_EQ(::stat((root / folder).c_str(), &status), 0) << folder;
      EXPECT_TRUE(S_ISDIR(status.st_mode));
      EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
    // The lock is held per open file: even this process cannot open the root twice.
    EXPECT_EQ(open_error(root), "Candidate profile is already open");
  }
  // The scope above has ended and released the lock. Opening the root again must read the stored
  // id back, not make a new one.
  auto reopened = CandidateProfile::open(root);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->id(), id);
}

TEST(ProfileCandidate, ASecondProcessIsRefusedWhileTheFirstHoldsTheLock) {
  TempDir dir;
  fs::path root = dir.path() / "shared";
  ProfileProcess holder = start_profile_process("hold", root);
  // The line is printed after the profile was opened, so once it has arrived the lock is held and
  // the second process cannot win a race for it.
  holder.read_lines(1);
  ASSERT_EQ(first_line(holder.output), "opened");

  ProfileProcess second = start_profile_process("open", root);
  second.read_lines(1);
  EXPECT_EQ(first_line(second.output), "Candidate profile is already open");
  ASSERT_TRUE(second.child.wait());

  // Closing the pipe makes the holder's read return 0, so it leaves its loop and exits.
  holder.child.stdin_pipe().reset();
  // The third process may start only after the holder has really ended, because the lock lasts as
  // long as that process does.
  auto ended = holder.child.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended && *ended);
  ProfileProcess third = start_profile_process("open", root);
  third.read_lines(1);
  EXPECT_EQ(first_line(third.output), "opened");
}

TEST(ProfileCandidate, TheActiveProfileRoutesEveryPathOfItsProcess) {
  TempDir dir;
  fs::path root = dir.path() / "active";
  ProfileProcess process = start_profile_process("report", root);
  // The report has 12 lines, "opened" and eleven keys. Asking for 13 therefore reads on to the end
  // of the stream, so stray extra output would be collected and break the comparison too.
  process.read_lines(13);
  ASSERT_TRUE(process.child.wait());
  const std::string expected = "opened\nconfig=" + (root / "config").string() + "\ndata=" +
                               (root / "data").string() + "\nlocal=" + (root / "data").string() + "\nscratch=" +
                               (root / "scratch").string() + "\ndirectory=" + (root / "scratch").string() +
                               "\nsettings=" + (root / "config/workspaces.json").string() +
                               "\nmanager=" + (root / "config/manager-state.json").string() +
                               "\nsaved=yes\nenv=21\nprovider=Provider path must stay inside the selected candidate "
                               "profile\nagain=Candidate profile was already selected\n";
  EXPECT_EQ(process.output, expected);
  // The report called save(), so the settings file must now be in the candidate's config folder.
  EXPECT_TRUE(fs::is_regular_file(root / "config/workspaces.json"));
  // Building the child environment also creates the default folders. The codex-0 folder is absent
  // because the report gave its own CODEX_HOME.
  EXPECT_TRUE(fs::is_directory(root / "data/provider-defaults/home/.local/state"));
  EXPECT_TRUE(fs::is_directory(root / "data/provider-defaults/npm/cache"));
  EXPECT_FALSE(fs::exists(root / "data/provider-defaults/codex-0"));
  // The second root was opened (and released) before the process noticed one was selected.
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "second/profile.json"));
}

// Each root is prepared so that one particular check refuses it. Some would fail a later check as
// well, so the expected messages also fix the order of the checks.
TEST(ProfileCandidate, OpenRefusalsInOrder) {
  TempDir dir;
  const fs::path base = dir.path();
  auto home = profile::detail::default_dirs();

  // The modes are set explicitly because those from create_directory depend on the umask. Both
  // folders are empty and have no identity: the private one gets as far as the "not a candidate
  // profile" check, while the one with 0750 is stopped earlier by the privacy check.
  fs::create_directory(base / "empty");
  ::chmod((base / "empty").c_str(), 0700);
  fs::create_directory(base / "loose");
  ::chmod((base / "loose").c_str(), 0750);

  // The opened profile is a temporary that ends with its statement, so its lock is free when the
  // table below opens the root again.
  ASSERT_TRUE(CandidateProfile::open(base / "extra"));
  write_file(base / "extra/notes.txt", "x");
  ASSERT_TRUE(CandidateProfile::open(base / "linked-config"));
  // A valid profile whose config folder is swapped for a symlink; below, the lock file is swapped
  // for a directory in the same way. The root itself stays in order, so the refusal is about the
  // entry.
  fs::remove(base / "linked-config/config");
  fs::create_directory_symlink(base, base / "linked-config/config");
  ASSERT_TRUE(CandidateProfile::open(base / "real"));
  fs::create_directory_symlink(base / "real", base / "link");
  ASSERT_TRUE(CandidateProfile::open(base / "lock-dir"));
  fs::remove(base / "lock-dir/owner.lock");
  fs::create_directory(base / "lock-dir/owner.lock");

  // The first three rows are refused from the text of the path alone. The bare slash is absolute
  // but names no private directory, and "missing/child" fails because only the last component may
  // be new.
  const std::vector<std::pair<fs::path, std::string>> rows = {
      {"relative/root", "Candidate profile root must be an absolute path without parent traversal"},
      {base / "a/../b", "Candidate profile root must be an absolute path without parent traversal"},
      {"-", "Candidate profile root must be an absolute path without parent traversal"},
      {"/", "Candidate profile needs a private directory"},
      {base / "missing/child", "Candidate profile parent must already exist"},
      {base / "empty", "Existing folder is not a candidate profile; choose a new directory"},
      {base / "loose", "Candidate profile directory must be private to the current user"},
      {base / "extra", "Unexpected file in candidate profile root"},
      {base / "linked-config", "Profile entries must be ordinary owned files/directories"},
      {base / "link", "Profile entries must be ordinary owned files/directories"},
      {base / "lock-dir", "Profile entries must be ordinary owned files/directories"},
  };
  for (const auto& [root, expected] : rows) {
    EXPECT_EQ(open_error(root), expected) << root;
  }
  // For a config directory such as H/.config/app, two levels up is H. This covers a root that
  // contains the default storage; the XDG case below covers a root inside it. The check is left
  // out when there are no default directories.
  if (home) {
    EXPECT_EQ(open_error(home->config_dir.parent_path().parent_path()),
              "Candidate profile must be separate from default profile storage");
  }
  // A root inside the normal data directory, which the XDG variable moves here for this check.
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied before setenv, because changing the variable may invalidate the pointer that getenv
  // returned. Afterwards saved serves only to tell whether the variable was set.
  std::string previous = saved != nullptr ? saved : "";
  // The parent of the refused root exists, so the missing-parent check cannot be what stops it.
  fs::create_directories(base / "xdg/agentdeskloom");
  ::setenv("XDG_DATA_HOME", (base / "xdg").c_str(), 1);
  EXPECT_EQ(open_error(base / "xdg/agentdeskloom/inside"),
            "Candidate profile must be separate from default profile storage");
  // The refusal has to come before anything is created in the normal storage.
  EXPECT_FALSE(fs::exists(base / "xdg/agentdeskloom/inside"));
  // The checks above are EXPECT and not ASSERT, so this restoration is reached even when they
  // fail. A variable that was unset is removed again rather than left empty.
  if (saved != nullptr) {
    ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

TEST(ProfileCandidate, IdentityFileChecks) {
  TempDir dir;
  // Makes a valid profile and releases it at once, so that each case can damage one thing in it
  // and open it again.
  auto prepared = [&](const std::string& name) {
    fs::path root = dir.path() / name;
    EXPECT_TRUE(CandidateProfile::open(root));
    return root;
  };
  auto identity_of = [](const fs::path& root) { return read_file(root / "profile.json"); };

  fs::path big = prepared("big");
  // Pads the file with spaces to 4097 bytes; an identity of 100 bytes would get 3997. Trailing
  // spaces leave the JSON valid, so its size is the reason for the refusal.
  write_file(big / "profile.json", identity_of(big) + std::string(4097 - identity_of(big).size(), ' '));
  EXPECT_EQ(open_error(big), "Invalid profile metadata");

  fs::path extra = prepared("extra");
  std::string text = identity_of(extra);
  // Cuts off the closing brace and adds a fourth field before closing the object again. An unknown
  // field counts as invalid metadata, not as something to ignore.
  write_file(extra / "profile.json", text.substr(0, text.size() - 1) + R"(,"more":1})");
  EXPECT_EQ(open_error(extra), "Invalid profile metadata");

  fs::path version = prepared("version");
  text = identity_of(version);
  // The first comma follows the version, so everything from the id onwards is kept and only the
  // number changes from 1 to 2.
  write_file(version / "profile.json", "{\"version\":2" + text.substr(text.find(',')));
  EXPECT_EQ(open_error(version), "Candidate profile identity/root mismatch");

  fs::path upper = prepared("upper");
  text = identity_of(upper);
  // The searched text is 6 characters long, so id_at is the first character of the id. The letter
  // A is a hexadecimal digit too, but ids must be in lower case.
  std::size_t id_at = text.find("\"id\":\"") + 6;
  for (std::size_t i = id_at; i < id_at + 32; ++i) text[i] = 'A';
  write_file(upper / "profile.json", text);
  EXPECT_EQ(open_error(upper), "Candidate profile identity/root mismatch");

  fs::path as_array = prepared("array");
  auto opened = CandidateProfile::open(as_array);
  ASSERT_TRUE(opened);
  std::string id = opened->id();
  // Overwriting the result destroys the opened profile and frees its lock; otherwise the next open
  // would report that it is already open. The id was copied before this.
  opened = base::fail("released");
  // The three fields are also accepted as an array, by position: version, id, root.
  write_file(as_array / "profile.json", R"([1,")" + id + R"(",")" + as_array.string() + R"("])");
  auto from_array = CandidateProfile::open(as_array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->id(), id);

  fs::path original = prepared("original");
  fs::path copy = dir.path() / "copy";
  // The copied identity still names the original path, so moving or copying a profile folder makes
  // it unusable. The chmod that follows keeps the privacy check from refusing the copy first.
  fs::copy(original, copy, fs::copy_options::recursive);
  ::chmod(copy.c_str(), 0700);
  EXPECT_EQ(open_error(copy), "Candidate profile identity/root mismatch");

  fs::path linked = prepared("linked-identity");
  // The content is still correct and reachable through the link; it is the link itself that is
  // refused.
  fs::rename(linked / "profile.json", dir.path() / "elsewhere.json");
  fs::create_symlink(dir.path() / "elsewhere.json", linked / "profile.json");
  EXPECT_EQ(open_error(linked), "Profile entries must be ordinary owned files/directories");
}

TEST(ProfileCandidate, CommandLineOption) {
  using Args = std::vector<std::string>;
  // An empty text means success without a profile. Anything that starts with "--candidate-profile"
  // but is not the exact option is unknown, including the form with an equals sign, while the
  // shorter "--candidate-profil" is ignored. A following argument that starts with two dashes is
  // no value, but a single dash is taken as one and fails as a path. In the row with two roots the
  // repetition is reported before the relative path.
  const std::vector<std::pair<Args, std::string>> rows = {
      {{"deskloom"}, ""},
      {{"deskloom", "--smoke-check"}, ""},
      {{"deskloom", "--candidate-profile-root=/tmp/x"}, "Unknown candidate profile option"},
      {{"deskloom", "--candidate-profile"}, "Unknown candidate profile option"},
      {{"deskloom", "--candidate-profiles"}, "Unknown candidate profile option"},
      {{"deskloom", "--candidate-profil"}, ""},
      {{"deskloom", "--candidate-profile-root"}, "Candidate profile root is missing"},
      {{"deskloom", "--candidate-profile-root", "--smoke-check"}, "Candidate profile root is missing"},
      {{"deskloom", "--candidate-profile-root", "-"},
       "Candidate profile root must be an absolute path without parent traversal"},
      {{"deskloom", "--candidate-profile-root", "relative", "--candidate-profile-root", "/x"},
       "Candidate profile specified more than once"},
      {{"deskloom", "--candidate-profile-root", "--candidate-profile-root"}, "Candidate profile root is missing"},
  };
  for (const auto& [args, expected] : rows) {
    auto result = profile::initialize_from_args(args);
    EXPECT_EQ(result ? std::string() : result.error(), expected) << args.back();
  }
  // No row may leave a profile selected, since the selection would last for the rest of the
  // process and change the tests that expect none.
  EXPECT_EQ(profile::active(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Path guards and the child environment against an explicit root (the process selects none).

TEST(ProfileGuards, ResolveWithoutLinksAndBeneath) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "data");
  write_file(root / "data/file", "x");
  fs::create_directory_symlink(root, root / "data/link");

  // Only "data" exists here. The missing tail is allowed, and the dot and doubled slashes are
  // dropped.
  auto resolved = profile::resolve_without_links(root / "data/a/./b//");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(*resolved, root / "data/a/b");

  // Parent traversal is refused even where it would lead back to the same folder. A symlink is
  // refused both as an ancestor and as the last component, whereas an ordinary file is refused
  // only as an ancestor.
  const std::vector<std::pair<fs::path, std::string>> refusals = {
      {"data/a", "Candidate path must be absolute without parent traversal"},
      {root / "data/../data", "Candidate path must be absolute without parent traversal"},
      {root / "data/link/x", "Candidate path contains a symlink"},
      {root / "data/link", "Candidate path contains a symlink"},
      {root / "data/file/x", "Candidate path ancestor is not a directory"},
  };
  for (const auto& [path, expected] : refusals) {
    auto result = profile::resolve_without_links(path);
    EXPECT_EQ(result ? std::string("(resolved)") : result.error(), expected) << path;
  }
  EXPECT_TRUE(profile::resolve_without_links(root / "data/file"));
  EXPECT_TRUE(profile::validate_beneath(root, root));
  // The text "dataset" begins with "data", so comparing plain string prefixes would accept it; the
  // comparison has to go by whole components.
  EXPECT_EQ(profile::validate_beneath(root / "data", root / "dataset").error(),
            "Candidate path is outside its selected root");

  EXPECT_EQ(profile::detail::validate_data_directory(&root, root / "data/file").error(),
            "Candidate home must be a directory");
  // A directory that does not exist yet passes validation; only an existing non-directory is
  // refused.
  EXPECT_TRUE(profile::detail::validate_data_directory(&root, root / "data/missing/deeper"));
  // The config folder lies inside the root, but data paths have to stay beneath its data folder.
  EXPECT_EQ(profile::detail::validate_data_path(&root, root / "config").error(),
            "Candidate path is outside its selected root");
  ASSERT_TRUE(profile::detail::create_data_directory(&root, root / "data/new/deeper"));
  EXPECT_TRUE(fs::is_directory(root / "data/new/deeper"));

  // Without a candidate profile every guard succeeds.
  EXPECT_TRUE(profile::detail::validate_data_path(nullptr, "relative/../x"));
  // These two take no root and go by the active profile, of which this process has none.
  EXPECT_TRUE(profile::validate_data_directory("/etc/passwd"));
  EXPECT_TRUE(profile::validate_provider_path("/etc"));
}

TEST(ProfileChildEnvironment, PassesThroughWithoutACandidateProfile) {
  // With a candidate profile both entries would be refused: the first as a shell override, the
  // second for its empty name. Without one they must come back untouched.
  profile::EnvPairs overrides = {{"BASH_ENV", "x"}, {"", "y"}};
  auto plan = profile::detail::child_environment_plan(nullptr, overrides);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->variables, overrides);
  EXPECT_TRUE(plan->folders.empty());
  auto same = profile::child_environment(overrides);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, overrides);
}

TEST(ProfileChildEnvironment, DefaultsPointIntoTheCandidateData) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "data");
  const fs::path d = root / "data/provider-defaults";
  auto plan = profile::detail::child_environment_plan(&root, {});
  ASSERT_TRUE(plan) << plan.error();
  const profile::EnvPairs expected = {
      {"HOME", (d / "home").string()},
      {"USERPROFILE", (d / "home").string()},
      {"APPDATA", (d / "home/AppData/Roaming").string()},
      {"LOCALAPPDATA", (d / "home/AppData/Local").string()},
      {"XDG_CONFIG_HOME", (d / "home/.config").string()},
      {"XDG_DATA_HOME", (d / "home/.local/share").string()},
      {"XDG_CACHE_HOME", (d / "home/.cache").string()},
      {"XDG_STATE_HOME", (d / "home/.local/state").string()},
      {"XDG_RUNTIME_DIR", (d / "runtime").string()},
      {"TEMP", (d / "tmp").string()},
      {"TMP", (d / "tmp").string()},
      {"TMPDIR", (d / "tmp").string()},
      {"CODEX_HOME", (d / "codex-0").string()},
      {"KIRO_HOME", (d / "kiro-0").string()},
      {"CURSOR_CONFIG_DIR", (d / "cursor-0").string()},
      {"CLAUDE_CONFIG_DIR", (d / "claude-0").string()},
      {"NPM_CONFIG_PREFIX", (d / "npm/prefix").string()},
      {"NPM_CONFIG_CACHE", (d / "npm/cache").string()},
      {"NPM_CONFIG_USERCONFIG", (d / "npm/user.npmrc").string()},
      {"NPM_CONFIG_GLOBALCONFIG", (d / "npm/global.npmrc").string()},
      {"MORVANE_ISOLATED_ACCOUNT", "1"},
  };
  EXPECT_EQ(plan->variables, expected);
  // The 21 variables less the two npm configuration files and the isolation flag, whose values are
  // not folders. Repeated folders stay in the list, such as the one for HOME and USERPROFILE or
  // the one for TEMP and TMPDIR.
  ASSERT_EQ(plan->folders.size(), 18u);
  EXPECT_EQ(plan->folders[0], plan->folders[1]);
  EXPECT_EQ(plan->folders[9], plan->folders[11]);

  auto created = profile::detail::child_environment(&root, {});
  ASSERT_TRUE(created) << created.error();
  for (const fs::path& folder : plan->folders) EXPECT_TRUE(fs::is_directory(folder)) << folder;

  // Puts a directory where the npm user configuration belongs, which the next plan must refuse.
  fs::create_directories(d / "npm/user.npmrc");
  EXPECT_EQ(profile::detail::child_environment_plan(&root, {}).error(),
            "Candidate npm configuration must be an ordinary file");
}

TEST(ProfileChildEnvironment, OverridesAreCheckedInOrder) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "data");
  const std::string inside = (root / "data/own-home").string();
  const std::string refused = "Shell/provider configuration overrides are not supported in candidate profiles";
  using Pairs = profile::EnvPairs;
  // The blocked shell and provider names are matched without regard to case, as "bash_env" and
  // "Env" show. The npm names are folded to upper case, so two spellings of one name collide,
  // while HOME and "home" remain two separate variables.
  const std::vector<std::pair<Pairs, std::string>> rows = {
      {{{"A=B", "1"}}, "Invalid candidate environment entry"},
      {{{"A", std::string("x\0y", 3)}}, "Invalid candidate environment entry"},
      {{{"", "1"}}, "Invalid candidate environment entry"},
      {{{"npm_config_cache", inside}, {"NPM_CONFIG_CACHE", inside}}, "Duplicate candidate environment key"},
      {{{"bash_env", "x"}}, refused},
      {{{"Env", "x"}}, refused},
      {{{"opencode_config_dir", "x"}}, refused},
      {{{"HOME", "/tmp"}}, "Candidate path is outside its selected root"},
      {{{"CODEX_HOME", "relative"}}, "Candidate path must be absolute without parent traversal"},
      {{{"NPM_CONFIG_USERCONFIG", "/etc/npmrc"}}, "Candidate path is outside its selected root"},
      {{{"HOME", inside}, {"home", "x"}, {"opencode_model", "m"}}, ""},
  };
  for (const auto& [overrides, expected] : rows) {
    auto plan = profile::detail::child_environment_plan(&root, overrides);
    EXPECT_EQ(plan ? std::string() : plan.error(), expected) << overrides[0].first;
  }

  auto plan = profile::detail::child_environment_plan(
      &root, {{"HOME", inside}, {"home", "x"}, {"npm_config_prefix", inside}, {"opencode_model", "m"},
              {"MORVANE_ISOLATED_ACCOUNT", "0"}});
  ASSERT_TRUE(plan) << plan.error();
  const auto& v = plan->variables;
  // Overrides come first, in the order given, and the missing defaults follow. Five overrides fill
  // positions 0 to 4, so position 5 holds the first default that was not overridden.
  EXPECT_EQ(v[0], (std::pair<std::string, std::string>{"HOME", inside}));
  EXPECT_EQ(v[1].first, "home");
  EXPECT_EQ(v[2].first, "NPM_CONFIG_PREFIX");
  EXPECT_EQ(v[3].first, "OPENCODE_MODEL");
  EXPECT_EQ(v[5].first, "USERPROFILE");  // the default HOME is not added again
  // The caller's value of "0" stands, and the default of "1" is not added beside it.
  EXPECT_EQ(std::count_if(v.begin(), v.end(), [](const auto& e) { return e.first == "MORVANE_ISOLATED_ACCOUNT"; }),
            1);
  EXPECT_EQ(std::find_if(v.begin(), v.end(), [](const auto& e) { return e.first == "MORVANE_ISOLATED_ACCOUNT"; })
                ->second,
            "0");
  EXPECT_EQ(plan->folders.size(), 16u);  // neither HOME nor the npm prefix is created
  // Folders are created for defaults only; a path supplied by the caller is checked but left for
  // the caller to make.
  auto created = profile::detail::child_environment(&root, {{"HOME", inside}});
  ASSERT_TRUE(created);
  EXPECT_FALSE(fs::exists(inside));
}

}  // namespace

}  // namespace profile_candidate_test
