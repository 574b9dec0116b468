/*
 * Checks that a Kiro session carried from one account's home to another arrives whole or leaves
 * the destination as it was. The tests write a session into a sandboxed home, run the transfer and
 * compare complete file trees from before and after. Inode numbers tell an untouched file from one
 * replaced by equal bytes, and a search for staging folders shows whether a run cleaned up. The
 * last tests inject file system faults or run a live writer beside the transfer; the fault tests
 * depend on the order of installation, in which the log comes before the snapshot.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "accounts/accounts.hpp"
#include "acp/kiro_session_transfer.hpp"
#include "base/fs/fault.hpp"
#include "base/process/process.hpp"
#include "provider_tools_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace acp_kiro_session_transfer_test {

namespace {

using namespace provider_tools_test;
namespace kiro = acp::kiro_session;
using accounts::ProviderAccount;
using storage::StructuredProvider;

// The name is used for the snapshot, the log and the attachment folder, and must also match the
// `session_id` inside the snapshot. It holds only letters, digits and hyphens, which the identity
// check accepts.
const std::string id = "3f2a-Session-07";

// The values are joined in without escaping, so callers must pass text that needs none. The title
// serves to make two snapshots of the same session differ in their bytes.
std::string snapshot_text(const std::string& session, const std::string& title = "first") {
  return R"({"session_id":")" + session + R"(","title":")" + title + R"("})";
}

// Every file below a folder with its bytes, staging folders included, so that a comparison
// also shows leftovers.
std::map<std::string, std::string> tree(const fs::path& root) {
  // A missing folder gives an empty map, and empty folders leave no entry. An empty result
  // therefore proves that no file arrived, not that no folder was made.
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Named pipes are not regular files and are passed over, so reading cannot hang on the pipe
    // that one of the refusal cases creates.
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
  }
  return files;
}

// Only the top level of the store is searched. Names are returned instead of a count, so that the
// failed-restore test can look inside the folder it finds.
std::vector<std::string> staging_folders(const fs::path& store) {
  std::vector<std::string> names;
  if (!fs::exists(store)) return names;
  for (const auto& entry : fs::directory_iterator(store)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(".deskloom-resume-")) names.push_back(name);
  }
  return names;
}

// `lstat` reports on the path itself, so a link put in place of a file would show up as a
// different inode.
ino_t inode(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

// Two Kiro accounts with their own homes, as the accounts prepare them for a launch.
struct TwoAccounts {
  ToolsSandbox box;
  kiro::EnvPairs first_env = environment_of({false, 4, "Personal", StructuredProvider::Kiro});
  kiro::EnvPairs second_env = environment_of({false, 5, "Work", StructuredProvider::Kiro});
  fs::path first_home = *kiro::home(first_env);
  fs::path second_home = *kiro::home(second_env);
  fs::path source_store = first_home / "sessions/cli";
  fs::path store = second_home / "sessions/cli";
  fs::path source = source_store / (id + ".json");
  fs::path destination = store / (id + ".json");

  static kiro::EnvPairs environment_of(const ProviderAccount& account) {
    providers::Command command{"/usr/bin/kiro-cli", {}};
    auto pairs = accounts::prepare(account, command);
    // An `ASSERT` cannot be used in a function that returns a value. A failure is recorded here,
    // and the empty list lets the remaining members be built.
    EXPECT_TRUE(pairs) << pairs.error();
    return pairs ? *pairs : kiro::EnvPairs{};
  }

  // A session as Kiro leaves it: snapshot, log and a folder of attachments.
  void write_session(const fs::path& in_store, const std::string& log = "{\"n\":1}\n",
                     const std::string& title = "first") {
    write_file(in_store / (id + ".json"), snapshot_text(id, title));
    // An empty `log` means that no log file is written at all. A test that needs a log of zero
    // bytes has to create it separately.
    if (!log.empty()) write_file(in_store / (id + ".jsonl"), log);
    write_file(in_store / id / "notes.md", "# notes\n");
    // Two further folder levels make sure that the transfer walks into subfolders and does not
    // copy just the files at the top.
    write_file(in_store / id / "tools" / "run-1" / "output.txt", "ok\n");
  }

  // The destination is not named directly: it follows from the second account's environment, as it
  // does for a launch.
  base::Result<fs::path> transfer() { return kiro::prepare_for_env(id, source, second_env); }
};

TEST(KiroSessionHome, ChildEnvironmentThenProgramVariablesThenUserHome) {
  ScopedEnv env;
  env.set("KIRO_HOME", "/srv/own-kiro").set("HOME", "/home/ana");
  // The child's own list outranks the program's variables, and the first of two equal names wins,
  // so "/srv/account" is chosen over both "/srv/later" and "/srv/own-kiro".
  EXPECT_EQ(kiro::home({{"PATH", "/bin"}, {"KIRO_HOME", "/srv/account"}, {"KIRO_HOME", "/srv/later"}}),
            fs::path("/srv/account"));
  // An empty value counts as set and does not fall through to the program's variables. The result
  // is an empty path, which the check for absolute paths then turns away.
  EXPECT_EQ(kiro::home({{"KIRO_HOME", ""}}), fs::path(""));
  EXPECT_EQ(kiro::home({}), fs::path("/srv/own-kiro"));
  env.set("KIRO_HOME", std::nullopt);
  // `KIRO_HOME` is taken as it stands, while `HOME` gets ".kiro" appended.
  EXPECT_EQ(kiro::home({}), fs::path("/home/ana/.kiro"));
  env.set("HOME", std::nullopt);
  EXPECT_EQ(kiro::home({}), std::nullopt);
  EXPECT_EQ(kiro::prepare_for_env(id, "/srv/x.json", {}).error(),
            "Cannot locate the selected account's Kiro session store");
  // An empty home from the child's environment is not a usable store.
  EXPECT_EQ(kiro::prepare_for_env(id, "/srv/x.json", {{"KIRO_HOME", ""}}).error(),
            "Kiro session paths must be absolute");
}

TEST(KiroSessionTransfer, CopiesASessionIntoAnotherAccountsHome) {
  TwoAccounts t;
  t.write_session(t.source_store);
  // Taken before the transfer so that it serves two comparisons: the copy must equal it, and the
  // source must still equal it afterwards.
  auto source_before = tree(t.source_store);

  auto copied = t.transfer();
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, t.destination);
  EXPECT_EQ(tree(t.store), source_before);
  EXPECT_EQ(tree(t.source_store), source_before);
  EXPECT_TRUE(staging_folders(t.store).empty());

  // Again, named by its log this time: everything is already in place and nothing is replaced.
  auto snapshot_inode = inode(t.destination);
  auto attachment_inode = inode(t.store / id / "tools" / "run-1" / "output.txt");
  auto again = kiro::prepare_for_env(id, t.source_store / (id + ".jsonl"), t.second_env);
  ASSERT_TRUE(again) << again.error();
  // The path of the snapshot is returned whichever of the session's files was named as the source.
  EXPECT_EQ(*again, t.destination);
  EXPECT_EQ(inode(t.destination), snapshot_inode);
  EXPECT_EQ(inode(t.store / id / "tools" / "run-1" / "output.txt"), attachment_inode);
  EXPECT_TRUE(staging_folders(t.store).empty());
}

TEST(KiroSessionTransfer, ASessionAlreadyInTheHomeIsItsOwnDestination) {
  TwoAccounts t;
  t.write_session(t.source_store);
  auto before = tree(t.source_store);
  // With the first account's environment, source and destination are the same file. Its path comes
  // back and nothing in the store changes. Comparing with a successful result also fails the test
  // if an error is returned.
  EXPECT_EQ(kiro::prepare_for_env(id, t.source, t.first_env), base::Result<fs::path>(t.source));
  EXPECT_EQ(tree(t.source_store), before);

  // The snapshot is still checked first.
  write_file(t.source, snapshot_text("another-session"));
  EXPECT_EQ(kiro::prepare_for_env(id, t.source, t.first_env).error(),
            "Kiro snapshot belongs to a different session; nothing was imported");
}

TEST(KiroSessionTransfer, KeepsADestinationThatContinuesTheSession) {
  TwoAccounts t;
  t.write_session(t.source_store, "{\"n\":1}\n");
  // The destination log begins with the whole source log and adds a line, so the destination is
  // the newer copy. The differing title shows that unequal snapshots do not matter once the logs
  // settle which copy continues the other.
  t.write_session(t.store, "{\"n\":1}\n{\"n\":2}\n", "continued");
  auto kept = tree(t.store);
  EXPECT_EQ(t.transfer(), base::Result<fs::path>(t.destination));
  EXPECT_EQ(tree(t.store), kept);

  // A kept copy is still checked before it is handed to Kiro.
  struct Case {
    std::string snapshot;
    std::string failure;
  } cases[] = {
      {snapshot_text("another-session"), "Selected Kiro snapshot belongs to a different session; nothing was imported"},
      {"{\"session_id\":", "Invalid selected Kiro session snapshot: "},
  };
  for (const auto& c : cases) {
    // Only the snapshot is overwritten. The logs still say that the destination continues the
    // source, so the transfer again decides to keep it and reaches this check.
    write_file(t.destination, c.snapshot);
    auto result = t.transfer();
    ASSERT_FALSE(result) << c.failure;
    // Only the beginning is compared, because the message about invalid JSON goes on with further
    // detail.
    EXPECT_TRUE(result.error().starts_with(c.failure)) << result.error();
  }
}

TEST(KiroSessionTransfer, ReplacesWhatDiffersWhenTheSourceContinuesTheDestination) {
  TwoAccounts t;
  // The reverse of the previous test: the destination log is a proper beginning of the source log,
  // so replacing it loses no line.
  t.write_session(t.source_store, "{\"n\":1}\n{\"n\":2}\n", "longer");
  // The attachments cover three situations: run-2 exists only in the source and is added, notes.md
  // differs and is replaced, and run-1 is equal and must keep its inode.
  write_file(t.source_store / id / "tools" / "run-2" / "output.txt", "new run\n");
  t.write_session(t.store, "{\"n\":1}\n", "shorter");
  write_file(t.store / id / "notes.md", "# stale notes\n");
  auto unchanged_inode = inode(t.store / id / "tools" / "run-1" / "output.txt");

  ASSERT_EQ(t.transfer(), base::Result<fs::path>(t.destination));
  EXPECT_EQ(tree(t.store), tree(t.source_store));
  EXPECT_EQ(inode(t.store / id / "tools" / "run-1" / "output.txt"), unchanged_inode);
  EXPECT_TRUE(staging_folders(t.store).empty());
}

TEST(KiroSessionTransfer, RefusesToOverwriteADivergentCopy) {
  // The snapshots differ in every row, so the logs must decide, and none of them can. Equal or
  // absent logs do not show which copy is newer. An empty destination log is not accepted as the
  // beginning of the source log, and the last pair shares its first line but parts at the second.
  struct Case {
    const char* name;
    std::string source_log;
    std::string destination_log;
  } cases[] = {
      {"equal logs", "{\"n\":1}\n", "{\"n\":1}\n"},
      {"no logs", "", ""},
      {"empty destination log", "{\"n\":1}\n", "\n"},
      {"logs that part ways", "{\"n\":1}\n{\"n\":2}\n", "{\"n\":1}\n{\"n\":3}\n{\"n\":4}\n"},
  };
  for (const auto& c : cases) {
    TwoAccounts t;
    t.write_session(t.source_store, c.source_log, "source");
    t.write_session(t.store, c.destination_log, "destination");
    // A lone newline in the table marks a log that exists but is empty. It cannot be given as "",
    // which makes `write_session` leave the file out.
    if (c.destination_log == "\n") write_file(t.store / (id + ".jsonl"), "");
    // Both trees are recorded after the arrangement is complete, since a refusal has to preserve
    // both copies and not just the destination.
    auto source_before = tree(t.source_store);
    auto destination_before = tree(t.store);
    auto result = t.transfer();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), "The selected account already has a divergent copy of session " + id +
                                  ". Both copies were preserved; no session was overwritten.")
        << c.name;
    EXPECT_EQ(tree(t.source_store), source_before) << c.name;
    EXPECT_EQ(tree(t.store), destination_before) << c.name;
  }
}

TEST(KiroSessionTransfer, RefusesUnsafeOrForeignInputBeforeCopying) {
  // `arrange` spoils a session that was complete and valid, and `run` then performs the transfer.
  // The refusal can therefore be put down to the one thing the case changed.
  struct Case {
    const char* name;
    std::function<void(TwoAccounts&)> arrange;
    std::function<base::Result<fs::path>(TwoAccounts&)> run;
    std::string failure;  // a prefix of the failure
  };
  auto transfer = [](TwoAccounts& t) { return t.transfer(); };
  // The session name is copied into the returned function, because that function runs long after
  // this parameter is gone.
  auto with_id = [](std::string session) {
    return [session](TwoAccounts& t) { return kiro::prepare_for_env(session, t.source, t.second_env); };
  };
  auto nothing = [](TwoAccounts&) {};
  // The identity becomes part of file names in the stores, so separators, dots and spaces are
  // refused. With "../" in front, for example, the snapshot's path would resolve to the folder
  // above the store.
  std::vector<Case> cases = {
      {"empty id", nothing, with_id(""), "Invalid Kiro session identity"},
      {"id climbing out", nothing, with_id("../" + id), "Invalid Kiro session identity"},
      {"id with a separator", nothing, with_id("a/b"), "Invalid Kiro session identity"},
      {"id with a space", nothing, with_id("a b"), "Invalid Kiro session identity"},
      {"id with a dot", nothing, with_id("a.b"), "Invalid Kiro session identity"},
      {"relative source", nothing,
       [](TwoAccounts& t) { return kiro::prepare_for_env(id, "sessions/cli/" + id + ".json", t.second_env); },
       "Kiro session paths must be absolute"},
      {"relative home", nothing, [](TwoAccounts& t) { return kiro::prepare(id, t.source, "kiro-5"); },
       "Kiro session paths must be absolute"},
      {"missing snapshot", [](TwoAccounts& t) { fs::remove(t.source); }, transfer,
       "Cannot read Kiro session file "},
      {"snapshot of another session", [](TwoAccounts& t) { write_file(t.source, snapshot_text("other")); }, transfer,
       "Kiro snapshot belongs to a different session; nothing was imported"},
      {"snapshot with a numeric id", [](TwoAccounts& t) { write_file(t.source, R"({"session_id":7})"); }, transfer,
       "Kiro snapshot belongs to a different session; nothing was imported"},
      {"snapshot that is an array", [](TwoAccounts& t) { write_file(t.source, "[]"); }, transfer,
       "Kiro snapshot belongs to a different session; nothing was imported"},
      {"snapshot that is not JSON", [](TwoAccounts& t) { write_file(t.source, "{\"session_id\""); }, transfer,
       "Invalid Kiro session snapshot: "},
      {"snapshot that is a link",
       [](TwoAccounts& t) {
         // The link leads to a valid snapshot of the right session, so only its being a link can
         // cause the refusal.
         write_file(t.box.tmp / "elsewhere.json", snapshot_text(id));
         fs::remove(t.source);
         fs::create_symlink(t.box.tmp / "elsewhere.json", t.source);
       },
       transfer, "Kiro session import requires regular files, not links"},
      {"log that is a link",
       [](TwoAccounts& t) {
         // Following this link would carry a file from outside the session into the other
         // account's home.
         write_file(t.box.tmp / "secret", "private\n");
         fs::remove(t.source_store / (id + ".jsonl"));
         fs::create_symlink(t.box.tmp / "secret", t.source_store / (id + ".jsonl"));
       },
       transfer, "Kiro session import requires regular files, not links"},
      {"session folder that is a link",
       [](TwoAccounts& t) {
         // The real folder is moved away and linked back, so the attachments can still be reached
         // with the same contents and only the link is new.
         fs::rename(t.source_store / id, t.box.tmp / "attachments");
         fs::create_directory_symlink(t.box.tmp / "attachments", t.source_store / id);
       },
       transfer, "Kiro session artifacts cannot be links"},
      {"link inside the session folder",
       [](TwoAccounts& t) { fs::create_symlink("/etc/passwd", t.source_store / id / "tools" / "passwd"); }, transfer,
       "Kiro session artifacts cannot contain links"},
      {"named pipe inside the session folder",
       [](TwoAccounts& t) { ::mkfifo((t.source_store / id / "pipe").c_str(), 0600); }, transfer,
       "Unsupported Kiro session artifact"},
      {"destination store that is a link",
       [](TwoAccounts& t) {
         fs::create_directories(t.box.tmp / "outside");
         // The parent has to be made first, because creating a link does not create missing
         // folders above it.
         fs::create_directories(t.store.parent_path());
         fs::create_directory_symlink(t.box.tmp / "outside", t.store);
       },
       transfer, "Kiro session destination cannot contain links"},
      {"destination sessions folder that is a link",
       [](TwoAccounts& t) {
         // The link sits one level above the store, so examining the store's own path entry alone
         // would not find it: the folders leading there must be examined as well.
         fs::create_directories(t.box.tmp / "outside");
         fs::create_directory_symlink(t.box.tmp / "outside", t.second_home / "sessions");
       },
       transfer, "Kiro session destination cannot contain links"},
      {"destination session folder that is a link",
       [](TwoAccounts& t) {
         fs::create_directories(t.box.tmp / "outside");
         // Here the store itself is a real folder and only the session's folder inside it is a
         // link, which has to be found before attachments are written through it.
         fs::create_directories(t.store);
         fs::create_directory_symlink(t.box.tmp / "outside", t.store / id);
       },
       transfer, "Kiro session destination cannot contain links"},
  };
  for (const auto& c : cases) {
    TwoAccounts t;
    t.write_session(t.source_store);
    c.arrange(t);
    // Recorded after `arrange`, so that the case's own changes are not mistaken for changes made
    // by the transfer.
    auto source_before = tree(t.source_store);
    auto result = c.run(t);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.failure)) << c.name << ": " << result.error();
    EXPECT_TRUE(tree(t.store).empty()) << c.name;
    // Not even an empty folder is made where a link leads.
    EXPECT_TRUE(!fs::exists(t.box.tmp / "outside") || fs::is_empty(t.box.tmp / "outside")) << c.name;
    EXPECT_TRUE(staging_folders(t.store).empty()) << c.name;
    EXPECT_EQ(tree(t.source_store), source_before) << c.name;
  }
}

TEST(KiroSessionTransfer, SizeAndNestingLimits) {
  // A snapshot padded with white space to exactly 64 MiB is read; one byte more is refused.
  for (std::uint64_t size : {kiro::snapshot_limit, kiro::snapshot_limit + 1}) {
    TwoAccounts t;
    std::string snapshot = snapshot_text(id);
    // White space after a JSON value is allowed, so the padded snapshot stays valid and its size
    // is the only thing being tested. This session has no log and no attachments, which shows that
    // a snapshot alone can be transferred.
    snapshot.resize(size, ' ');
    write_file(t.source, snapshot);
    auto result = t.transfer();
    if (size == kiro::snapshot_limit) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(fs::file_size(t.destination), size);
    } else {
      EXPECT_EQ(result.error(), "Kiro session snapshot exceeds the import limit");
    }
  }

  // Sixteen levels below the session folder are collected; a seventeenth is refused.
  for (int levels : {16, 17}) {
    TwoAccounts t;
    t.write_session(t.source_store);
    fs::path deep = t.source_store / id;
    // The loop counts folders only: with 16 levels the file lies inside d16 and is still
    // collected, while one inside d17 makes the whole transfer fail.
    for (int level = 1; level <= levels; ++level) deep /= "d" + std::to_string(level);
    write_file(deep / "leaf.txt", "leaf\n");
    auto result = t.transfer();
    if (levels == 16) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(tree(t.store), tree(t.source_store));
    } else {
      EXPECT_EQ(result.error(), "Kiro session artifact limits exceeded");
      EXPECT_TRUE(tree(t.store).empty());
    }
  }

  // A sparse log that takes the whole import one byte past 2 GiB is refused before it is copied.
  TwoAccounts t;
  t.write_session(t.source_store);
  // The log is left out of the sum because its size is about to be replaced. Setting it to the
  // limit minus `others` plus 1 makes the total exactly one byte too large. The log alone stays
  // below the limit, so only a check of the running total can refuse it.
  auto others = fs::file_size(t.source) + fs::file_size(t.source_store / id / "notes.md") +
                fs::file_size(t.source_store / id / "tools" / "run-1" / "output.txt");
  fs::resize_file(t.source_store / (id + ".jsonl"), kiro::import_limit - others + 1);
  EXPECT_EQ(t.transfer().error(), "Kiro session exceeds the 2 GiB import limit");
  EXPECT_TRUE(tree(t.store).empty());
  EXPECT_TRUE(staging_folders(t.store).empty());
}

TEST(KiroSessionTransfer, ASessionThatKiroIsStillWritingIsNeverCopiedHalfWay) {
  TwoAccounts t;
  // The megabyte of spaces makes reading and copying the log take longer, which gives the writer
  // time to append in the middle of an attempt.
  t.write_session(t.source_store, std::string(1 << 20, ' ') + "\n");
  const fs::path source_log = t.source_store / (id + ".jsonl");
  // A real writer appending to the log the whole time, as a running Kiro does.
  base::process::SpawnOptions options;
  options.program = "/bin/sh";
  // The argument after the script becomes `$0` in the shell, so the log's path reaches it without
  // being quoted into the script text.
  options.args = {"-c", "while :; do echo '{\"n\":2}' >> \"$0\"; done", source_log.string()};
  options.stdout_mode = base::process::Stdio::Null;
  options.stderr_mode = base::process::Stdio::Null;
  auto writer = base::process::spawn(options);
  ASSERT_TRUE(writer) << writer.error();

  const std::string changed = "The original Kiro session changed during import";
  int refused = 0;
  // Whether an attempt collides with the writer is a matter of timing, so the loop runs until
  // three refusals have been seen. The deadline keeps it from running forever, and the count is
  // checked afterwards.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (refused < 3 && std::chrono::steady_clock::now() < deadline) {
    auto before = tree(t.store);
    auto result = t.transfer();
    if (result) {
      // A copy taken between two of the writer's lines is whole; the next try would then meet it as
      // a divergent copy, so it starts again from an empty destination.
      for (const auto& entry : fs::directory_iterator(t.store)) fs::remove_all(entry.path());
      // A successful attempt does not count as a refusal.
      continue;
    }
    // The change can be reported in two wordings, with or without the advice to retry, and either
    // is a proper refusal here.
    EXPECT_TRUE(result.error() == changed || result.error() == changed + ". Wait for it to finish and retry.")
        << result.error();
    // Nothing of a refused attempt reaches the destination.
    EXPECT_EQ(tree(t.store), before);
    ++refused;
  }
  EXPECT_EQ(refused, 3);
  // The writer must be gone before the last transfer. Otherwise the log could grow again between
  // the copy and the comparison of the two trees.
  writer->kill_and_reap();

  // Once Kiro has finished, the whole session comes over.
  ASSERT_EQ(t.transfer(), base::Result<fs::path>(t.destination));
  EXPECT_EQ(tree(t.store), tree(t.source_store));
  EXPECT_TRUE(staging_folders(t.store).empty());
}

TEST(KiroSessionCollect, CountsTheSnapshotAndLogTowardsTheArtifactLimit) {
  // With the snapshot and the log already listed, 9,998 folder files make exactly 10,000 artifacts.
  TempDir tmp;
  const fs::path folder = tmp / id;
  fs::create_directories(folder / "nested");
  // Even numbers go directly into the folder and odd ones into "nested". The subfolder itself
  // takes no place in the count: 9,998 files and the 2 entries already listed make 10,000.
  for (int n = 0; n < 9'998; ++n) write_file(folder / (n % 2 ? "nested" : ".") / ("f" + std::to_string(n)), "x");
  // `collect` adds to the list it is given, so each call needs a fresh one. Reusing the full list
  // would put the second call at the limit before it read a single file.
  auto listed = [&] {
    return std::vector<kiro::Artifact>{{tmp / (id + ".json"), id + ".json"}, {tmp / (id + ".jsonl"), id + ".jsonl"}};
  };
  auto list = listed();
  ASSERT_TRUE(kiro::collect(folder, id, list, 0));
  EXPECT_EQ(list.size(), kiro::max_artifacts);
  // The relative path keeps the session's folder in front, and a file in a subfolder is listed
  // exactly once.
  EXPECT_EQ(std::count_if(list.begin(), list.end(),
                          [&](const kiro::Artifact& a) { return a.relative == fs::path(id) / "nested" / "f1"; }),
            1);

  // One more file brings the total to 10,001, which is refused, so the limit itself is still
  // allowed.
  write_file(folder / "one-more", "x");
  list = listed();
  EXPECT_EQ(kiro::collect(folder, id, list, 0).error(), "Kiro session artifact limits exceeded");
}

TEST(KiroSessionTransfer, AFailedInstallationPutsTheOriginalsBack) {
  using base::fs::fault::Plan;
  using base::fs::fault::Step;
  // Both plans are limited to paths containing the destination snapshot's path, which the log's
  // path also contains; `skip` lets the log's turns pass so that the snapshot, installed last,
  // fails after the log was already replaced.
  struct Case {
    const char* name;
    Step step;
    int skip;
    std::string failure;
  } cases[] = {
      // Linking the staged snapshot into place fails (the log's link comes first).
      {"snapshot link fails", Step::Rename, 1,
       "Cannot import Kiro session: Input/output error. Original files were restored."},
      // The destination snapshot reads differently right before it would be replaced (examined
      // snapshot, examined log and the log's re-check come first).
      {"destination changed", Step::Read, 3,
       "Cannot import Kiro session: Destination session changed during import. Original files were restored."},
  };
  for (const auto& c : cases) {
    TwoAccounts t;
    t.write_session(t.source_store, "{\"n\":1}\n{\"n\":2}\n", "longer");
    t.write_session(t.store, "{\"n\":1}\n", "shorter");
    // This reads each file in the store, so it has to come before the fault is armed. Otherwise
    // these reads would use up the turns that `skip` sets aside for the transfer.
    auto before = tree(t.store);
    base::fs::fault::Scoped armed(Plan{c.step, 5, t.destination.string(), c.skip, 1});
    auto result = t.transfer();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.failure) << c.name;
    // The log had already been replaced when the fault struck, so equal trees show that it was put
    // back and not merely left alone.
    EXPECT_EQ(tree(t.store), before) << c.name;
    EXPECT_TRUE(staging_folders(t.store).empty()) << c.name;
  }
}

TEST(KiroSessionTransfer, AFailedFirstInstallationLeavesNoFoldersBehind) {
  using base::fs::fault::Plan;
  using base::fs::fault::Step;
  TwoAccounts t;
  t.write_session(t.source_store);
  // Makes sure that the folder is missing beforehand, so that its absence at the end proves the
  // transfer removed what it had created.
  ASSERT_FALSE(fs::exists(t.second_home / "sessions"));
  // The log and the folder's files are linked into place, then the snapshot's link fails (the
  // log's path contains the snapshot's, hence the one turn skipped).
  base::fs::fault::Scoped armed(Plan{Step::Rename, 5, t.destination.string(), 1, 1});
  auto result = t.transfer();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Cannot import Kiro session: Input/output error. Original files were restored.");
  EXPECT_FALSE(fs::exists(t.second_home / "sessions"));
}

TEST(KiroSessionTransfer, AFailedRestoreKeepsTheRecoveryFiles) {
  using base::fs::fault::Plan;
  using base::fs::fault::Step;
  TwoAccounts t;
  t.write_session(t.source_store, "{\"n\":1}\n{\"n\":2}\n", "longer");
  t.write_session(t.store, "{\"n\":1}\n", "shorter");
  const fs::path log = t.store / (id + ".jsonl");
  // The log is set aside first, as backup-0, and replaced. This plan then stops the snapshot from
  // being set aside as backup-1, which starts the restore while the original snapshot is still in
  // its place.
  base::fs::fault::Scoped armed(Plan{Step::Rename, 5, ".originals/backup-1", 0, 1});
  // The log's link succeeds; moving it back from its backup then fails.
  base::fs::fault::inject(Plan{Step::Rename, 5, log.string(), 1, 1});
  auto result = t.transfer();
  ASSERT_FALSE(result);
  auto kept = staging_folders(t.store);
  // Asserted before the first entry is used. Exactly one staging folder must remain, since it now
  // holds the only copy of the original log.
  ASSERT_EQ(kept.size(), 1u);
  const fs::path staging = t.store / kept[0];
  // The message names the staging folder, because the user needs its path to recover the log by
  // hand.
  EXPECT_EQ(result.error(), "Kiro import failed: Input/output error. Recovery files were preserved at " +
                                staging.string() + ". The source session is unchanged.");
  EXPECT_EQ(read_file(staging / ".originals" / "backup-0"), "{\"n\":1}\n");
  // The new log was withdrawn before the original could be moved back, so neither is in place. The
  // snapshot, which was never moved, still has its old title.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(read_file(t.destination), snapshot_text(id, "shorter"));
}

}  // namespace

}  // namespace acp_kiro_session_transfer_test
