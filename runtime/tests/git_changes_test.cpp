/*
 * Checks change inspection from the process level upward: running git under limits, parsing its
 * status records, building listings with previews, the JSON form and the cache. The lower tests
 * either point the process-wide runner at a small shell script or let the real git work on a
 * throwaway repository. The cache tests need neither: a gate stands in for the inspector and a
 * test clock for time, so the test itself decides when an answer arrives and when it turns stale.
 * Since the runner is shared by the whole process, a test that swaps it does so through a scope
 * object that puts the old one back.
 */
#include "git_changes/git_changes.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fs/temp_folder.hpp"
#include "base/json/codec.hpp"
#include "wait_until.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace git_changes_test {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using git_changes::File;
using git_changes::Listing;
using base::Result;

namespace {

base::fs::TempFolder temp(std::string_view name) {
  auto folder = base::fs::TempFolder::create(name);
  EXPECT_TRUE(folder.has_value());
  return std::move(*folder);
}

// Creates missing parent folders and replaces earlier content. Binary mode and the explicit size
// keep NUL bytes and line feeds as given, which the binary and size-limit cases depend on.
void write_file(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a setup command with the real git; the repository is the test's own fixture.
void sh(const stdfs::path& folder, const std::string& command) {
  // The folder stands between single quotes, so its path must not contain one. When the command
  // chains several with &&, the redirection applies to the last of them.
  const std::string line = "cd '" + folder.string() + "' && " + command + " >/dev/null 2>&1";
  // In a helper, ASSERT returns from the helper alone: the calling test records the failure and
  // goes on.
  ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

// Identity and signing are given on the command line so that commits work on a machine with no
// user configured or with signing switched on globally.
constexpr const char* git = "git -c user.name=t -c user.email=t@t -c commit.gpgsign=false";

// Stages deletions and new files too, so the whole tree becomes the baseline for later edits. With
// nothing to commit git fails, and sh reports that as a failed setup.
void commit_all(const stdfs::path& repo) {
  sh(repo, std::string(git) + " add -A && " + git + " commit -q -m c");
}

// The repository is a sub-folder, which leaves the temp folder itself free for scripts, markers
// and links that must not show up as changes.
stdfs::path init_repo(const base::fs::TempFolder& folder) {
  const auto repo = folder / "repo";
  stdfs::create_directories(repo);
  sh(repo, "git init -q");
  return repo;
}

// Restores the process-wide runner when a test that swapped it ends.
struct RunnerScope {
  // The current runner is saved in the initializer list, before the body installs the new one; the
  // other way round the replacement would be saved.
  explicit RunnerScope(git_changes::Runner runner) : saved(git_changes::runner()) { git_changes::use_runner(std::move(runner)); }
  ~RunnerScope() { git_changes::use_runner(saved); }
  git_changes::Runner saved;
};

// A scripted stand-in for git: a shell script written into the folder.
std::string fake_git(const base::fs::TempFolder& folder, const std::string& body) {
  // The name is fixed, so a second script in the same folder overwrites the first. The table tests
  // rely on this: each case writes its script and runs it before the next.
  const auto path = folder / "fake-git";
  // The #! line lets the file be started as a program once the execute bit is set below.
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

// Each script fixes an exit status, an amount of output and an error text. A failed exit takes
// precedence over too much output: the third case yields "boom" although its 5,000,000 bytes are
// far over the limit.
TEST(GitRunner, FailureTableAndPrecedence) {
  auto folder = temp("git-runner");
  struct Case {
    const char* what;
    std::string script;
    Result<std::string> expected;
  };
  // One é is two bytes in UTF-8, so this is 1000 characters in 2000 bytes. The script prints 1500
  // pairs, 3000 characters, and the cut has to count characters: cutting at 1000 bytes would leave
  // 500.
  const std::string thousand_e = repeat("é", 1000);
  // The first two cases pin the limit as inclusive: 1,048,576 bytes pass and 1,048,577 fail. The
  // killed script wrote nothing, so its error is the empty text.
  const Case cases[] = {
      {"exactly 1 MiB is returned", "head -c 1048576 /dev/zero", std::string(1048576, '\0')},
      {"one byte more is refused", "head -c 1048577 /dev/zero",
       base::fail("Git output exceeds 1 MiB; narrow the workspace folder to inspect it")},
      {"a failure hides an oversized output", "head -c 5000000 /dev/zero; echo boom >&2; exit 1",
       base::fail("boom\n")},
      {"a failure with nothing on standard error is the empty text", "exit 3", base::fail("")},
      {"a short standard error keeps its final line feed", "echo 'fatal: no' >&2; exit 128", base::fail("fatal: no\n")},
      {"standard error is cut to 1000 characters", "i=0; while [ $i -lt 1500 ]; do printf 'éé' >&2; i=$((i+1)); done; exit 1",
       base::fail(thousand_e)},
      {"invalid UTF-8 becomes U+FFFD", "printf 'bad \\377\\n' >&2; exit 128", base::fail("bad \xEF\xBF\xBD\n")},
      {"a signal is a failure", "kill -9 $$", base::fail("")},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so each case restores the runner before the next one saves it. Fields
    // not named here keep their defaults.
    RunnerScope scope({.program = fake_git(folder, c.script)});
    EXPECT_EQ(git_changes::run(folder.path().string(), {"status"}), c.expected) << c.what;
  }
}

// The script prints each argument followed by a bar, then the prompt variable, then its standard
// input. One argument holds spaces, both kinds of quote, a command substitution and a line feed,
// so a shell in between would change it.
TEST(GitRunner, PassesArgumentsUnchangedWithoutShellOrPrompt) {
  auto folder = temp("git-runner-args");
  // cat copies standard input until its end. Nothing is expected between PROMPT=0 and END, so git
  // must get an empty input and cannot wait for someone to type.
  RunnerScope scope({.program = fake_git(folder, "for a in \"$@\"; do printf '%s|' \"$a\"; done; "
                                                 "printf 'PROMPT=%s|' \"$GIT_TERMINAL_PROMPT\"; cat; printf 'END'")});
  auto out = git_changes::run(folder.path().string(), {"diff", "--", "a b 'c\" $(x)\n", "-rf"});
  ASSERT_TRUE(out) << out.error();
  // The first four items are put ahead of the caller's arguments by run itself.
  EXPECT_EQ(*out, "--no-optional-locks|--literal-pathspecs|-c|core.fsmonitor=false|diff|--|a b 'c\" $(x)\n|-rf|"
                  "PROMPT=0|END");
}

TEST(GitRunner, StartFailuresNameTheSystemError) {
  auto folder = temp("git-runner-start");
  // The working folder is what is missing here, and the text is the system's, not a complaint from
  // git.
  EXPECT_EQ(git_changes::run((folder / "missing").string(), {"status"}),
            base::fail("Cannot run Git: No such file or directory"));
  RunnerScope scope({.program = (folder / "no-git-here").string()});
  // With a missing program just the prefix is checked; the system's wording after it is left open.
  auto missing = git_changes::run(folder.path().string(), {"status"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Cannot run Git: ")) << missing.error();
}

TEST(GitRunner, TimeLimitEndsGitAndWhatItLeftBehind) {
  auto folder = temp("git-runner-time");
  struct Case {
    const char* what;
    std::string script;
    Result<std::string> expected;
  };
  // In the second case the shell exits normally while its background sleep still holds the pipe,
  // and the output counts as complete. In the third, setsid moves the sleep into another session,
  // out of reach of a signal to git's process group, so the call gives up although "done" was
  // printed. The 0.2 s pause gives setsid time to act before the shell exits.
  const Case cases[] = {
      {"git itself hangs after writing", "echo partial; sleep 30", base::fail("Git inspection timed out")},
      {"a helper in git's group holds the pipe", "sleep 30 & echo done", std::string("done\n")},
      {"a helper in its own session holds the pipe", "setsid sleep 5 & sleep 0.2; echo done",
       base::fail("Git inspection timed out")},
  };
  for (const auto& c : cases) {
    // The 0.2 s pause of the third script fits within the 400 ms limit, so that script itself ends
    // in time.
    RunnerScope scope({.program = fake_git(folder, c.script), .limit = 400ms, .grace = 300ms});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(git_changes::run(folder.path().string(), {"status"}), c.expected) << c.what;
    // Far above 400 ms plus 300 ms, yet no longer than the shortest sleep of 5 s: a call that
    // waits for a sleep to end by itself fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
  }
}

// A record is two status characters, a space and a path, ended by a NUL; a rename or copy is
// followed by its old path. The s suffix matters because a plain literal would stop at its first
// NUL.
TEST(GitStatusRecords, ParseTable) {
  using namespace std::string_literals;
  struct Case {
    std::string output;
    Result<std::vector<File>> expected;
  };
  // The copy case has an empty record before its source, which is skipped, so the old path is
  // still "orig". "M x" fails because x stands where the separating space belongs. Bytes that are
  // not UTF-8 give one error in the status characters and another in either path.
  const Case cases[] = {
      {"", std::vector<File>{}},
      {" M a.txt\0?? b c\0"s, std::vector<File>{{"a.txt", " M", {}}, {"b c", "??", {}}}},
      {"R  new.txt\0old.txt\0"s, std::vector<File>{{"new.txt", "R ", "old.txt"}}},
      {"C  copy\0\0orig\0"s, std::vector<File>{{"copy", "C ", "orig"}}},
      {"R  new.txt\0"s, base::fail("Missing rename source")},
      {"M x\0"s, base::fail("Invalid Git status record")},
      {"\xff\xfe a\0"s, base::fail("Invalid Git status")},
      {" M a\xff\0"s, base::fail("A Git filename is not UTF-8")},
      {"R  new\0old\xff\0"s, base::fail("A Git filename is not UTF-8")},
  };
  for (const auto& c : cases) EXPECT_EQ(git_changes::parse_status(c.output), c.expected) << c.output;
}

// One repository holds many kinds of change at once. It is inspected without a selection, then
// with one selected path after another, and last from a sub-folder.
TEST(GitListing, ChangedFilesWithScopeRenamesAndPreviews) {
  auto folder = temp("git-listing");
  const auto repo = init_repo(folder);
  write_file(repo / "keep.txt", "a\nb\nc\n");
  write_file(repo / "gone.txt", "x\n");
  write_file(repo / "old.txt", "rename me\n");
  write_file(repo / "src/app/main.rs", "fn main() {}\n");
  write_file(repo / "both.txt", "one\n");
  // The length is spelled out because the literal starts with a NUL. That byte is also what makes
  // git treat the file as binary.
  write_file(repo / "bin.dat", std::string("\0\1\2", 3));
  commit_all(repo);
  write_file(repo / "keep.txt", "a\nB\nc\n");
  stdfs::remove(repo / "gone.txt");
  sh(repo, "git mv old.txt new.txt");
  // "two" is staged and then overwritten with "three", so the index differs from the commit and
  // the working tree from the index: status MM, and a preview in two parts.
  write_file(repo / "both.txt", "two\n");
  sh(repo, "git add both.txt");
  write_file(repo / "both.txt", "three\n");
  write_file(repo / "with space\nand newline.txt", "hi\n");
  // No final line feed, to show that the preview adds none.
  write_file(repo / "notes.txt", "line one\nline two");
  write_file(repo / "src/app/new.rs", "x");
  write_file(repo / "bin.dat", std::string("\0\3", 2));
  write_file(repo / "nul.txt", std::string("a\0b", 3));
  // These two files lie one byte apart at the preview limit: 1,048,576 bytes are shown, 1,048,577
  // are refused.
  write_file(repo / "exact", std::string(1048576, 'a'));
  write_file(repo / "over", std::string(1048577, 'a'));
  write_file(repo / "outside-target.txt", "secret");
  // The link points to a regular file inside the workspace. It is listed like other untracked
  // names, but its preview is refused all the same.
  stdfs::create_symlink(repo / "keep.txt", repo / "link-in");

  auto listing = git_changes::inspect(repo.string(), std::nullopt);
  ASSERT_TRUE(listing) << listing.error();
  // The root comes back with links resolved, so the expected path is resolved too; the temp folder
  // may itself lie behind a link.
  EXPECT_EQ(listing->root, stdfs::canonical(repo).string());
  EXPECT_EQ(listing->scope, "");
  EXPECT_FALSE(listing->loading);
  auto find = [&](const std::string& path) -> const File* {
    for (const auto& file : listing->files) {
      if (file.path == path) return &file;
    }
    return nullptr;
  };
  // The first status column is the index and the second the working tree: the unstaged removal is
  // " D", the rename staged by git mv is "R ".
  const std::pair<std::string, std::string> expected[] = {
      {"keep.txt", " M"}, {"gone.txt", " D"}, {"new.txt", "R "}, {"both.txt", "MM"}, {"bin.dat", " M"},
      {"with space\nand newline.txt", "??"}, {"notes.txt", "??"}, {"src/app/new.rs", "??"}, {"link-in", "??"}};
  for (const auto& [path, status] : expected) {
    const File* file = find(path);
    // An assertion rather than an expectation, since the pointer is dereferenced next.
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(file->status, status) << path;
  }
  EXPECT_EQ(find("new.txt")->old_path, std::optional<std::string>("old.txt"));

  struct Selected {
    std::string path;
    Result<std::string> text;
  };
  // A selected path must equal a listed one exactly. A trailing slash or a leading ".." matches
  // nothing and gets the same answer as a file that is no longer changed.
  const Selected selections[] = {
      {"notes.txt", std::string("Untracked file · notes.txt\n\nline one\nline two")},
      {"with space\nand newline.txt", std::string("Untracked file · with space\nand newline.txt\n\nhi\n")},
      {"nul.txt", std::string("Binary file · text preview unavailable")},
      {"over", base::fail("File preview exceeds 1 MiB")},
      {"link-in", base::fail("Preview unavailable for symlinks or special files")},
      {"../outside", base::fail("File is no longer changed in this workspace")},
      {"keep.txt/", base::fail("File is no longer changed in this workspace")},
  };
  for (const auto& s : selections) {
    auto one = git_changes::inspect(repo.string(), s.path);
    // Folds both outcomes into one Result so that the table can hold texts and errors alike; a
    // listing without text shows up as "(none)".
    Result<std::string> text = one ? Result<std::string>(one->text.value_or("(none)")) : base::fail(one.error());
    EXPECT_EQ(text, s.text) << s.path;
    if (one) {
      // Selecting a file adds a text but leaves the file list as it was.
      EXPECT_EQ(one->files, listing->files);
    }
  }
  auto exact = git_changes::inspect(repo.string(), "exact");
  ASSERT_TRUE(exact) << exact.error();
  // The heading comes on top of the full 1,048,576 bytes, so the limit counts the file's content
  // and not the text returned.
  EXPECT_EQ(exact->text->size(), std::string("Untracked file · exact\n\n").size() + 1048576);

  auto both = git_changes::inspect(repo.string(), "both.txt");
  ASSERT_TRUE(both) << both.error();
  EXPECT_TRUE(both->text->starts_with("Staged changes\ndiff --git a/both.txt b/both.txt\n")) << *both->text;
  // The search includes the line feed before the heading, so the heading must start a line. Its
  // offset marks where the staged part ends.
  const auto working = both->text->find("\nWorking tree changes\ndiff --git");
  ASSERT_NE(working, std::string::npos) << *both->text;
  EXPECT_NE(both->text->find("-one\n+two\n"), std::string::npos);
  EXPECT_GT(both->text->find("-two\n+three\n"), working);

  auto renamed = git_changes::inspect(repo.string(), "new.txt");
  ASSERT_TRUE(renamed) << renamed.error();
  // Git prints these lines when the diff covers both names; limited to the new name, it would show
  // an added file.
  EXPECT_NE(renamed->text->find("rename from old.txt\nrename to new.txt"), std::string::npos) << *renamed->text;

  auto binary = git_changes::inspect(repo.string(), "bin.dat");
  ASSERT_TRUE(binary) << binary.error();
  EXPECT_NE(binary->text->find("Binary files a/bin.dat and b/bin.dat differ"), std::string::npos) << *binary->text;

  // The workspace is a sub-folder reached through a link: root and scope come from real paths.
  stdfs::create_symlink(repo / "src", folder / "via-link");
  // The scope is counted from the repository root, and so are the listed paths. main.rs is
  // committed and unchanged, which leaves new.rs as the one entry.
  auto scoped = git_changes::inspect((folder / "via-link/app").string(), std::nullopt);
  ASSERT_TRUE(scoped) << scoped.error();
  EXPECT_EQ(scoped->root, stdfs::canonical(repo).string());
  EXPECT_EQ(scoped->scope, "src/app");
  ASSERT_EQ(scoped->files.size(), 1u);
  EXPECT_EQ(scoped->files[0], (File{"src/app/new.rs", "??", {}}));
}

TEST(GitListing, RefusalsAndFailures) {
  auto folder = temp("git-listing-fail");
  const auto plain = folder / "plain";
  stdfs::create_directories(plain);
  // Git searches parent folders for a repository, so this needs a temp folder that does not lie
  // inside one.
  auto outside = git_changes::inspect(plain.string(), std::nullopt);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().starts_with("fatal: not a git repository")) << "Git's own complaint: " << outside.error();
  // Here the system's text comes without the "Cannot run Git" prefix, unlike the missing folder
  // passed straight to run.
  EXPECT_EQ(git_changes::inspect((folder / "missing").string(), std::nullopt),
            base::fail("No such file or directory"));

  const auto repo = init_repo(folder);
  write_file(repo / "a.txt", "a");
  commit_all(repo);
  // Linux file names are plain bytes, so this name can be created. One such name fails the whole
  // listing instead of being left out.
  write_file(repo / std::string("bad-\xff-name"), "x");
  EXPECT_EQ(git_changes::inspect(repo.string(), std::nullopt), base::fail("A Git filename is not UTF-8"));
  stdfs::remove(repo / std::string("bad-\xff-name"));

  // Swapped last, because the checks above need the real git.
  RunnerScope scope({.program = (folder / "no-git").string()});
  auto missing = git_changes::inspect(repo.string(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Cannot run Git: ")) << missing.error();
}

// The workspace is the folder ws inside a larger repository. Changes beside it exist for git but
// must be neither listed nor previewed.
TEST(GitListing, UntrackedPreviewStaysInsideTheWorkspace) {
  auto folder = temp("git-listing-escape");
  const auto repo = init_repo(folder);
  write_file(repo / "top.txt", "t");
  write_file(repo / "ws/a.txt", "a");
  commit_all(repo);
  write_file(repo / "secret.txt", "outside the workspace");
  write_file(repo / "ws/notes.txt", "inside");
  // The preview of an in-workspace name whose folder is a link to outside the workspace.
  stdfs::create_directories(repo / "elsewhere");
  write_file(repo / "elsewhere/leak.txt", "outside");
  // Git treats a link to a folder as a single entry and does not descend into it.
  stdfs::create_directory_symlink(repo / "elsewhere", repo / "ws/door");
  auto listing = git_changes::inspect((repo / "ws").string(), std::nullopt);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->scope, "ws");
  for (const auto& file : listing->files) EXPECT_TRUE(file.path.starts_with("ws/")) << file.path;
  // This path is a real change in the repository; it is refused because it lies outside the scope.
  EXPECT_EQ(git_changes::inspect((repo / "ws").string(), "secret.txt"),
            base::fail("File is no longer changed in this workspace"));
  auto inside = git_changes::inspect((repo / "ws").string(), "ws/notes.txt");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(*inside->text, "Untracked file · ws/notes.txt\n\ninside");
}

// Each configured command creates the marker file when it runs, so the marker's absence after
// inspect shows that none of them did.
TEST(GitListing, RepositoryConfigurationRunsNothing) {
  auto folder = temp("git-listing-config");
  const auto repo = init_repo(folder);
  const auto marker = folder / "ran";
  const std::string touch = "touch '" + marker.string() + "'";
  write_file(repo / ".gitattributes", "*.txt filter=evil\n");
  write_file(repo / "a.txt", "one\n");
  // Committed before the filter is configured: git add would otherwise run the clean command and
  // create the marker during setup.
  commit_all(repo);
  write_file(repo / "a.txt", "two\n");
  // The trailing echo takes the arguments that git appends; in the filters, cat passes the content
  // through.
  sh(repo, "git config core.fsmonitor \"" + touch + "; echo\"");
  sh(repo, "git config filter.evil.clean \"" + touch + "; cat\"");
  sh(repo, "git config filter.evil.smudge \"" + touch + "; cat\"");
  // For a required filter git reports an error when the command is missing or fails, so inspect
  // cannot get by with merely emptying the commands.
  sh(repo, "git config filter.evil.required true");
  sh(repo, "git config diff.external \"" + touch + "\"");
  // Make the index stat data stale so that status must look at the content.
  sh(repo, "touch -d '2001-01-01' a.txt");
  auto listing = git_changes::inspect(repo.string(), "a.txt");
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_TRUE(listing->text);
  EXPECT_NE(listing->text->find("-one\n+two\n"), std::string::npos) << *listing->text;
  EXPECT_FALSE(stdfs::exists(marker)) << "the repository's configuration ran a program";
  // The real git would run them: the fixture does what it claims.
  sh(repo, "git status --porcelain >/dev/null || true");
  EXPECT_TRUE(stdfs::exists(marker));
}

TEST(GitListing, ThousandsOfFilesAndTheOutputBound) {
  auto folder = temp("git-listing-bulk");
  const auto repo = init_repo(folder);
  const std::string long_name(90, 'n');
  // Spreads the files over 30 untracked folders of 100 each; number 31 becomes d1/31.txt.
  // Expecting 3000 entries shows that untracked folders are listed file by file, not as 30 folder
  // names.
  for (int i = 0; i < 3000; ++i) write_file(repo / ("d" + std::to_string(i % 30)) / (std::to_string(i) + ".txt"), "x");
  auto listing = git_changes::inspect(repo.string(), std::nullopt);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->files.size(), 3000u);
  // About 100 bytes a record: 11,000 records are more than 1 MiB of status output.
  for (int i = 0; i < 11000; ++i) write_file(repo / "bulk" / (long_name + std::to_string(i)), "");
  EXPECT_EQ(git_changes::inspect(repo.string(), std::nullopt),
            base::fail("Git output exceeds 1 MiB; narrow the workspace folder to inspect it"));
}

// Absent optional values are written as null but may be left out when reading, as the shorter text
// below does with old_path, error and text.
TEST(GitListing, JsonForm) {
  Listing listing;
  listing.root = "/r";
  listing.files = {{"a", " M", std::nullopt}, {"n", "R ", "o"}};
  listing.text = "t";
  auto json = base::json::to_compact(listing);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"root":"/r","scope":"","files":[{"path":"a","status":" M","old_path":null},)"
                   R"({"path":"n","status":"R ","old_path":"o"}],"error":null,"loading":false,"text":"t"})");
  EXPECT_EQ(base::json::read<Listing>(*json), listing);
  auto bare = base::json::read<Listing>(R"({"root":"","scope":"","files":[{"path":"p","status":"??"}],"loading":true})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(*bare, (Listing{"", "", {{"p", "??", {}}}, {}, true, {}}));
  // A repeated key is an error and does not overwrite the first value. A value of the wrong JSON
  // type is reported with the name of the expected struct.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"root":"","scope":"","files":[]})", "missing field `loading`"},
      {R"({"root":"","scope":"","files":[{"path":"p"}],"loading":true})", "missing field `status`"},
      {R"({"root":"","root":"","scope":"","files":[],"loading":true})", "duplicate field `root`"},
      {R"([1])", "expected struct Listing"},
      {R"({"root":"","scope":"","files":[1],"loading":true})", "expected struct File"},
  };
  for (const auto& [text, sentence] : refused) {
    auto read = base::json::read<Listing>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().find(sentence), std::string::npos) << read.error();
  }
}

namespace {

// An inspector that the test releases by hand, counting its calls.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  // Permits for inspections to finish. Each one that passes takes one, and unused permits stay for
  // later calls.
  int open = 0;
  int calls = 0;
  Result<Listing> answer = Listing{};

  // The returned function keeps a pointer to this gate, so the gate must outlive the cache; the
  // tests declare it first for that reason.
  git_changes::Inspector inspector() {
    return [this](const std::string& folder, const std::optional<std::string>&) -> Result<Listing> {
      std::unique_lock guard(lock);
      ++calls;
      // The call is counted and announced before it blocks, so wait_calls can see an inspection
      // that is still held.
      changed.notify_all();
      changed.wait(guard, [&] { return open > 0; });
      --open;
      if (!answer) return answer;
      // The requested folder goes into the root, so a test can tell which key an answer belongs
      // to. The selected path plays no part.
      Listing out = *answer;
      out.root = folder;
      return out;
    };
  }
  void release(int count = 1) {
    std::lock_guard guard(lock);
    open += count;
    changed.notify_all();
  }
  int count() {
    std::lock_guard guard(lock);
    return calls;
  }
  // Waits without a time limit, so ask for no more calls than the test has already caused.
  void wait_calls(int count) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return calls >= count; });
  }
};

// Release the gate first: a held inspection still counts as running, and the wait would use up its
// 30 s and then fail.
void settle(const git_changes::Cache& cache) {
  test_support::wait_until([&] { return cache.running() == 0; }, 30s, 1ms);
  ASSERT_EQ(cache.running(), 0u);
}

}  // namespace

TEST(GitCache, PlaceholderThenAnswerThenRefreshAfterFiveSeconds) {
  Gate gate;
  base::TestClock clock;
  git_changes::Cache cache(gate.inspector(), clock);
  // The first get starts an inspection and returns without waiting for it. The second finds the
  // key already being refreshed and starts none, so the count below is 1.
  EXPECT_EQ(*cache.get("/w", std::nullopt), git_change_types::placeholder());
  EXPECT_EQ(*cache.get("/w", std::nullopt), git_change_types::placeholder());
  gate.wait_calls(1);
  gate.release();
  settle(cache);
  EXPECT_EQ(gate.count(), 1);
  auto first = cache.get("/w", std::nullopt);
  EXPECT_EQ(first->root, "/w");
  EXPECT_FALSE(first->loading);

  clock.advance(5000ms);
  EXPECT_EQ(cache.get("/w", std::nullopt), first) << "5.000 s is still fresh; the same listing is shared";
  EXPECT_EQ(cache.running(), 0u);
  // Now 5.1 s have passed and the answer is stale. The old listing is still returned while a
  // refresh runs behind it.
  clock.advance(100ms);
  gate.answer = base::fail("Git inspection timed out");
  EXPECT_EQ(cache.get("/w", std::nullopt), first);
  EXPECT_EQ(cache.running(), 1u);
  gate.release();
  settle(cache);
  // The failure replaces the earlier listing completely.
  EXPECT_EQ(*cache.get("/w", std::nullopt), git_change_types::failure("Git inspection timed out"));

  // The same folder with a selected file is a key of its own.
  EXPECT_TRUE(cache.get("/w", "a.txt")->loading);
  EXPECT_EQ(cache.size(), 2u);
  gate.release();
  settle(cache);
}

TEST(GitCache, EvictsTheOldestIdleEntryAtCapacity) {
  Gate gate;
  base::TestClock clock;
  git_changes::Cache cache(gate.inspector(), clock);
  // Permits given in advance let the inspections of this test finish without blocking.
  gate.release(1000);
  for (int i = 0; i < 32; ++i) {
    (void)cache.get("/w" + std::to_string(i), std::nullopt);
    settle(cache);
    // Gives each entry an age of its own, with /w0 the oldest. All 32 steps take 320 ms, far below
    // the 5 s after which a get would refresh.
    clock.advance(10ms);
  }
  EXPECT_EQ(cache.size(), 32u);
  (void)cache.get("/w32", std::nullopt);
  settle(cache);
  EXPECT_EQ(cache.size(), 32u);
  // /w0 is gone, so this get adds it anew and pushes out the next oldest, /w1. /w32 is the
  // youngest answer and is still held.
  EXPECT_TRUE(cache.get("/w0", std::nullopt)->loading) << "the oldest answer made room";
  EXPECT_FALSE(cache.get("/w32", std::nullopt)->loading);
  settle(cache);
}

TEST(GitCache, AllRefreshingRefusesANewKey) {
  Gate gate;
  base::TestClock clock;
  git_changes::Cache cache(gate.inspector(), clock);
  // None of these is released, so all 32 entries are refreshing and none may be evicted.
  for (int i = 0; i < 32; ++i) (void)cache.get("/w" + std::to_string(i), std::nullopt);
  gate.wait_calls(32);
  // The caller gets a loading answer, but the key is not stored and no inspection starts: size and
  // call count stay at 32.
  EXPECT_TRUE(cache.get("/new", std::nullopt)->loading);
  EXPECT_EQ(cache.size(), 32u);
  EXPECT_EQ(gate.count(), 32);
  gate.release(1000);
  settle(cache);
  // The entries are idle now, so the same request takes the place of one of them and starts its
  // inspection.
  EXPECT_TRUE(cache.get("/new", std::nullopt)->loading);
  settle(cache);
  EXPECT_EQ(cache.get("/new", std::nullopt)->root, "/new");
}

}  // namespace git_changes_test
