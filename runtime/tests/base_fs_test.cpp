/*
 * Exercises the file helpers on real temporary folders: atomic replacement, bounded reads, path
 * checks that refuse links, and file locks. Many failures are planned with a scoped fault object
 * that makes one named step fail with a chosen errno, after which the tests look at the file's
 * content, its mode and any leftover temporaries. The binary also plays a second part: started
 * with a certain environment variable, it saves in an endless loop during static initialisation
 * and never gets to the tests, until the crash test kills it.
 */
#include "base/fs/fault.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/file.hpp"
#include "base/fs/lock.hpp"
#include "base/fs/path_guard.hpp"
#include "base/process/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace base_fs_test {

namespace fs = base::fs;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string old_document = "{\n  \"old\": true\n}";
// The two documents differ in letter and in length, so a cut-off or mixed file equals neither of
// them.
const std::string loop_document_a(64 * 1024, 'a');
const std::string loop_document_b(96 * 1024, 'b');

// When the test binary is started with this variable it becomes a process that saves two
// documents in turn forever, for the crash-safety test to kill at random moments.
[[maybe_unused]] const bool save_loop_child = [] {
  // Initialisers in one source file run in order of definition, so the two documents above are
  // already built here. Moving this constant above them would make the loop use strings that do
  // not exist yet.
  const char* target = std::getenv("LOOMHALL_TEST_SAVE_LOOP");
  if (!target) return false;
  // Round 0 writes the b document, so the child's first save replaces the a document that the test
  // put in place.
  for (unsigned i = 0;; ++i) (void)fs::write_atomic(target, i % 2 ? loop_document_a : loop_document_b);
}();

struct TempDir {
  stdfs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string of our own.
    std::string pattern = (stdfs::temp_directory_path() / "loomhall-fs-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { stdfs::remove_all(path); }
};

// The bound is 16 MiB, far above any document here. A failed read makes value() throw, which fails
// the test.
std::string slurp(const stdfs::path& path) { return fs::read_bounded(path, 1 << 24).value(); }

// Writes in place instead of through write_atomic, so the setup does not lean on the function
// under test. The fchmod at the end makes the mode exact: open() filters it through the umask and
// ignores it for a file that already exists.
void put(const stdfs::path& path, std::string_view bytes, mode_t mode = 0644) {
  fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(fs::write_all(fd.get(), bytes));
  ::fchmod(fd.get(), mode);
}

std::vector<std::string> temporaries_in(const stdfs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(".tmp")) found.push_back(name);
  }
  return found;
}

mode_t mode_of(const stdfs::path& path) {
  // Zeroed first, so a failed stat gives mode 0, which matches none of the modes the tests expect.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type.
  return st.st_mode & 07777;
}

}  // namespace

TEST(BaseFsAtomicWrite, ReplacesWithOwnerOnlyBitsAndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir.path / "workspaces.json";
  // Starts at 0644 so that 0600 afterwards shows the bits are not carried over from the replaced
  // file.
  put(target, old_document, 0644);
  ASSERT_TRUE(fs::write_atomic(target, "{}"));
  EXPECT_EQ(slurp(target), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_TRUE(temporaries_in(dir.path).empty());

  // Neither parent folder exists yet, so the save has to create both; an empty document is valid
  // content.
  auto nested = dir.path / "new" / "deeper" / "state.json";
  ASSERT_TRUE(fs::write_atomic(nested, ""));
  EXPECT_EQ(slurp(nested), "");
  EXPECT_TRUE(temporaries_in(nested.parent_path()).empty());
}

TEST(BaseFsAtomicWrite, AFailedStepBeforeTheRenameKeepsTheOldFileAndRemovesTheTemporary) {
  struct Case {
    fs::fault::Step step;
    int error;
    std::string sentence;
  };
  // The rows follow a save up to the rename. Only the rename row expects a prefix before the
  // system's text, which tells a failed replacement from a failed write.
  const Case cases[] = {
      {fs::fault::Step::CreateFolder, ENOSPC, "No space left on device"},
      {fs::fault::Step::CreateTemp, EACCES, "Permission denied"},
      {fs::fault::Step::Write, ENOSPC, "No space left on device"},
      {fs::fault::Step::Flush, EIO, "Input/output error"},
      {fs::fault::Step::Rename, EXDEV, "failed to persist temporary file: Invalid cross-device link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(fs::fault::step_name(c.step)));
    TempDir dir;
    auto target = dir.path / "workspaces.json";
    put(target, old_document, 0644);
    // Planned only after the old document is in place, and dropped at the end of each round, so no
    // plan reaches the next case.
    fs::fault::Scoped fault({.step = c.step, .error = c.error});
    auto saved = fs::write_atomic(target, "{\"new\":1}");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.sentence);
    EXPECT_EQ(slurp(target), old_document);
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_TRUE(temporaries_in(dir.path).empty());
  }
}

TEST(BaseFsAtomicWrite, AFolderFailureAfterTheRenameIsReportedWithTheNewFileInPlace) {
  // Both steps come after the new file has taken the name. An error from a save therefore does not
  // mean that the old content is still there.
  for (auto step : {fs::fault::Step::OpenFolder, fs::fault::Step::FlushFolder}) {
    SCOPED_TRACE(std::string(fs::fault::step_name(step)));
    TempDir dir;
    auto target = dir.path / "manager-state.json";
    put(target, old_document);
    fs::fault::Scoped fault({.step = step, .error = EIO});
    auto saved = fs::write_atomic(target, "new");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Input/output error");
    EXPECT_EQ(slurp(target), "new");
    EXPECT_TRUE(temporaries_in(dir.path).empty());
  }
}

TEST(BaseFsAtomicWrite, StructuralFaultsAndClashingTemporaryNames) {
  TempDir dir;
  // A folder where the file should be: the rename fails and nothing is left behind.
  auto occupied = dir.path / "occupied";
  stdfs::create_directory(occupied);
  auto saved = fs::write_atomic(occupied, "x");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with(fs::persist_failure_prefix)) << saved.error();
  EXPECT_TRUE(stdfs::is_directory(occupied));
  EXPECT_TRUE(temporaries_in(dir.path).empty());

  // A file where a parent folder should be.
  put(dir.path / "plain", "");
  auto blocked = fs::write_atomic(dir.path / "plain" / "child.json", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory");

  // Only the planned file fails, at every step, and only after the skipped calls.
  for (auto step : {fs::fault::Step::CreateFolder, fs::fault::Step::Write, fs::fault::Step::FlushFolder}) {
    // With skip = 1 the first save of "second" passes, the save of "first" does not match the
    // path, the next save of "second" fails, and the one after passes again. So the plan fires
    // once, and calls on other paths do not use it up.
    fs::fault::Scoped fault({.step = step, .error = EIO, .path_contains = "second", .skip = 1});
    EXPECT_TRUE(fs::write_atomic(dir.path / "second", "1"));
    EXPECT_TRUE(fs::write_atomic(dir.path / "first", "1"));
    EXPECT_FALSE(fs::write_atomic(dir.path / "second", "2"));
    EXPECT_TRUE(fs::write_atomic(dir.path / "second", "3"));
  }
}

// The folder-relative form writes into the folder it opened, even after a link to somewhere
// else took the folder's name, and fails its steps through the same seam.
TEST(BaseFsAtomicWrite, TheFolderRelativeFormStaysInTheOpenedFolder) {
  TempDir dir;
  TempDir elsewhere;
  auto folder = dir.path / "plans";
  stdfs::create_directory(folder);
  // The descriptor stays with the folder itself, not with its name. After the rename and the new
  // link, a save that went by path would land in the other folder.
  fs::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  stdfs::rename(folder, dir.path / "moved");
  stdfs::create_directory_symlink(elsewhere.path, folder);
  ASSERT_TRUE(fs::write_atomic_at(fd.get(), folder, "plan.md", "inside"));
  EXPECT_EQ(slurp(dir.path / "moved" / "plan.md"), "inside");
  EXPECT_EQ(mode_of(dir.path / "moved" / "plan.md"), 0600u);
  EXPECT_TRUE(stdfs::is_empty(elsewhere.path));

  // Both the match and the reported path use the name passed in, "plans", although the open folder
  // is now called "moved".
  fs::fault::Scoped fault({.step = fs::fault::Step::CreateTemp, .error = ENOSPC, .path_contains = "plans/plan.md"});
  auto refused = fs::write_atomic_at(fd.get(), folder, "plan.md", "again");
  ASSERT_FALSE(refused);
  // Compared only up to ".tmp", so the rest of the temporary's name is left open.
  EXPECT_TRUE(refused.error().starts_with("No space left on device at path \"" + (folder / ".tmp").string()))
      << refused.error();
  EXPECT_EQ(slurp(dir.path / "moved" / "plan.md"), "inside");
  EXPECT_TRUE(temporaries_in(dir.path / "moved").empty());
}

TEST(BaseFsAtomicWrite, AKilledSaverAlwaysLeavesTheOldOrTheNewDocument) {
  TempDir dir;
  auto target = dir.path / "doc.json";
  put(target, loop_document_a);
  std::mt19937 random(std::random_device{}());
  // Each round starts this test program again; LOOMHALL_SOAK=1 runs the long form.
  const char* soak = std::getenv("LOOMHALL_SOAK");
  // The null check comes first because a string_view must not be built from a null pointer. Any
  // value other than "1" gives the short form.
  const int rounds = soak && std::string_view(soak) == "1" ? 48 : 4;
  for (int round = 0; round < rounds; ++round) {
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    base::process::SpawnOptions options;
    // This Linux path names the running binary, so the child is the same program and the variable
    // set below sends it into the save loop.
    options.program = "/proc/self/exe";
    options.env.set = {{"LOOMHALL_TEST_SAVE_LOOP", target.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    options.stdout_mode = base::process::Stdio::Null;
    options.stderr_mode = base::process::Stdio::Null;
    auto child = base::process::spawn(options);
    ASSERT_TRUE(child) << child.error();
    // Wait until the child has replaced the file at least once, then kill it mid-loop.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      struct stat now {};
      // A replacement brings a new inode, but inode numbers can be reused, so the modification
      // time is compared as well.
      if (::stat(target.c_str(), &now) == 0 &&
          (now.st_ino != before.st_ino || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
           now.st_mtim.tv_sec != before.st_mtim.tv_sec)) {
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the saving child never saved";
      std::this_thread::sleep_for(1ms);
    }
    // A pause of up to 20 ms makes the kill land at a different point of a save in each round.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    child->kill_and_reap();
    // Death by SIGKILL shows that the child was still saving and had not ended by itself.
    ASSERT_EQ(child->status()->signal, SIGKILL);
    // The kill may fall between creating the temporary and the rename, so leftovers are not
    // checked; only the target must be whole. The next round starts from whichever document is
    // there now.
    std::string content = slurp(target);
    EXPECT_TRUE(content == loop_document_a || content == loop_document_b) << "size " << content.size();
  }
}

TEST(BaseFsRead, BoundedReadTellsMissingFromTooLarge) {
  TempDir dir;
  auto file = dir.path / "f";
  put(file, std::string(1024, 'x'));
  // The bound is inclusive: 1024 bytes pass a bound of 1024 and are too large for 1023.
  EXPECT_EQ(fs::read_bounded(file, 1024).value().size(), 1024u);
  auto large = fs::read_bounded(file, 1023);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind, fs::ReadFailureKind::TooLarge);
  auto missing = fs::read_bounded(dir.path / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, fs::ReadFailureKind::NotFound);
  EXPECT_EQ(missing.error().sentence, "No such file or directory");
  auto folder = fs::read_bounded(dir.path, 10);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().sentence, "Is a directory");
  EXPECT_EQ(fs::file_size(file), 1024u);
  // A missing file gives no size at all, which keeps it apart from an empty file of size 0.
  EXPECT_EQ(fs::file_size(dir.path / "missing"), std::nullopt);

  stdfs::create_symlink(file, dir.path / "link");
  EXPECT_TRUE(fs::read_bounded(dir.path / "link", 2048));
  // Links are followed by default; a caller that must not be led elsewhere has to ask for NoLinks.
  EXPECT_FALSE(fs::read_bounded(dir.path / "link", 2048, fs::Follow::NoLinks));
  fs::fault::Scoped fault({.step = fs::fault::Step::Read, .error = EIO});
  EXPECT_EQ(fs::read_bounded(file, 2048).error().sentence, "Input/output error");
}

TEST(BaseFsRead, AFileThatKeepsGrowingIsStillRefusedAtTheBound) {
  TempDir dir;
  auto file = dir.path / "growing";
  put(file, "");
  constexpr std::size_t bound = 64 * 1024;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    fs::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    std::string chunk(4096, 'g');
    while (!stop) (void)fs::write_all(fd.get(), chunk);
  });
  // Whatever the size was when the read began, no read ever returns more than the bound.
  for (int i = 0; i < 50 || fs::file_size(file).value_or(0) <= bound; ++i) {
    auto read = fs::read_bounded(file, bound);
    // Early reads may succeed while the file is still small, so a refusal is not required here.
    if (read) {
      EXPECT_LE(read->size(), bound);
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(fs::read_bounded(file, bound).error().kind, fs::ReadFailureKind::TooLarge);
  // Refused by file type, not by size: /dev/zero never ends, and a fifo without a writer would
  // block an ordinary open.
  EXPECT_EQ(fs::read_bounded("/dev/zero", 16).error().sentence, "Not a regular file");
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(fs::read_bounded(dir.path / "fifo", 16).error().sentence, "Not a regular file");  // no hang
}

TEST(BaseFsPathGuard, SymbolicLinksAndTraversalAreRefused) {
  TempDir dir;
  auto root = dir.path / "root";
  stdfs::create_directories(root / "real");
  stdfs::create_directory_symlink(root / "real", root / "link");
  put(root / "real" / "file", "content");

  // Parts that do not exist yet are accepted, so a path can be checked before its folders are
  // made.
  EXPECT_TRUE(fs::resolve_without_links(root / "real" / "not-yet" / "deeper"));
  auto linked = fs::resolve_without_links(root / "link" / "file");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().issue, fs::PathIssue::SymbolicLink);
  // The error names the link itself, not the full path that was asked for.
  EXPECT_EQ(linked.error().at, root / "link");
  EXPECT_EQ(fs::resolve_without_links("relative/path").error().issue, fs::PathIssue::NotAbsolute);
  // An absolute path that contains ".." is reported as NotAbsolute too.
  EXPECT_EQ(fs::resolve_without_links(root / ".." / "x").error().issue, fs::PathIssue::NotAbsolute);
  EXPECT_EQ(fs::resolve_without_links(root / "real" / "file" / "below").error().issue, fs::PathIssue::NotDirectory);

  EXPECT_TRUE(fs::check_beneath(root, root / "real" / "new"));
  EXPECT_TRUE(fs::check_beneath(root, root));
  // "rootless" begins with the same letters as "root", so the check has to compare whole path
  // components and not a string prefix.
  EXPECT_EQ(fs::check_beneath(root, dir.path / "rootless").error().issue, fs::PathIssue::Outside);
  EXPECT_EQ(fs::check_beneath(root, root / "link").error().issue, fs::PathIssue::SymbolicLink);
  EXPECT_TRUE(fs::is_symlink(root / "link"));

  fs::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fs::open_beneath(root_fd.get(), "real/file", O_RDONLY));
  EXPECT_FALSE(fs::open_beneath(root_fd.get(), "link/file", O_RDONLY));
  // This path would end up back inside the root, but climbing out with ".." is refused all the
  // same.
  EXPECT_FALSE(fs::open_beneath(root_fd.get(), "../root/real/file", O_RDONLY));
  EXPECT_FALSE(fs::open_beneath(root_fd.get(), "/etc/passwd", O_RDONLY));
  // Here the link is the last component, where the earlier case had it in the middle; both must be
  // refused.
  stdfs::create_symlink(root / "real" / "file", root / "file-link");
  EXPECT_FALSE(fs::open_beneath(root_fd.get(), "file-link", O_RDONLY));
  EXPECT_FALSE(fs::open_nofollow(root / "file-link", O_RDONLY));
  EXPECT_TRUE(fs::open_nofollow(root / "real" / "file", O_RDONLY));
}

TEST(BaseFsLock, ExclusiveTryLockIsHeldUntilDroppedAndSeenByOtherProcesses) {
  TempDir dir;
  auto path = dir.path / "owner.lock";
  auto first = fs::FileLock::open(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->try_lock().value());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(fs::read_bounded(path, 10));  // opened without truncating

  // A second open in the same process is shut out as well, so the lock belongs to the opened file
  // and not to the process.
  auto second = fs::FileLock::open(path);
  ASSERT_TRUE(second);
  // A lock held elsewhere is a normal false, not an error. The planned ENOLCK below shows the
  // other case, where the lock call itself fails.
  EXPECT_FALSE(second->try_lock().value());
  EXPECT_FALSE(second->lock_for(20ms).value());

  // Another process sees the lock too (flock -n fails with status 1 while it is held).
  base::process::SpawnOptions probe;
  probe.program = "flock";
  probe.args = {"-n", path.string(), "true"};
  auto held = base::process::spawn(probe);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->wait()->code, 1);

  { auto gone = std::move(*first); }
  EXPECT_TRUE(second->try_lock().value());
  // Released before the probe runs again, or flock would still find it held and exit with 1
  // instead of 0.
  second->unlock();
  auto free = base::process::spawn(probe);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->wait()->code, 0);

  fs::fault::Scoped fault({.step = fs::fault::Step::Lock, .error = ENOLCK});
  EXPECT_EQ(second->try_lock().error(), "No locks available");

  stdfs::create_symlink(path, dir.path / "lock-link");
  EXPECT_FALSE(fs::FileLock::open(dir.path / "lock-link"));
}

}  // namespace base_fs_test
