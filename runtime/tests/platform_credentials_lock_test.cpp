// The owner lock file of native scopes. Tests run as root, so every unsafe place is made
// structurally: modes, owners and links that the checks must refuse whoever runs them.

#include "platform_credentials/platform_credentials_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/fs/fault.hpp"
#include "secret_service_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace platform_credentials_lock_test {

namespace {

using namespace platform_credentials;
using platform_credentials_linux::SecretServiceStoreFactory;
using Error = CredentialVaultError;
using NativeVault = CredentialVault<NativeCredentialBackend>;
namespace stdfs = std::filesystem;

// Sets an environment variable (or removes it) for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied into a std::string before the change, because the pointer from getenv
  // may not outlive a setenv of the same name. A null value removes the variable, while "" leaves
  // it set but empty; the runtime directory test needs both.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (previous_)
      ::setenv(name_, previous_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was not set before, so the destructor removes it again instead of
  // leaving an empty one behind.
  std::optional<std::string> previous_;
};

class OwnerLockTest : public ::testing::Test {
 protected:
  OwnerLockTest() : root_(secret_service_test::temp_folder("vault-lock")) {
    runtime_ = root_.path() / "runtime";
    // The mode that create_directory gives depends on the umask, so the chmod after it fixes
    // exactly 0700, the mode the lock checks accept.
    stdfs::create_directory(runtime_);
    ::chmod(runtime_.c_str(), 0700);
  }

  // A native claim whose Secret Service is never reachable: every refusal here comes before the
  // connection, and a lock that was taken ends in connect's Unavailable.
  VaultResult<NativeVault> claim(std::optional<stdfs::path> lock_root, std::string scope = "lock-test") {
    // Without a lock root the backend takes its place from XDG_RUNTIME_DIR; with one, the tests
    // point it straight at their own folder.
    return NativeVault::claim(std::move(scope),
                              NativeCredentialBackend(std::make_unique<SecretServiceStoreFactory>(), std::move(lock_root)));
  }
  stdfs::path folder() const { return runtime_ / "morvane-agent-deskloom-credential-locks"; }
  stdfs::path lock_file(const std::string& scope = "lock-test") const {
    return folder() / ("credential-v2-" + scope + ".lock");
  }

  // The scope is free in this process, and nobody holds its lock file.
  void expect_free(const std::string& scope = "lock-test") {
    // The claimed vault is a temporary that dies with this statement, so the check itself leaves
    // the scope free. A session backend is used because it needs no lock file.
    EXPECT_TRUE(CredentialVault<SessionCredentialBackend>::claim(scope, SessionCredentialBackend()));
    // A claim refused before it reached the lock file leaves no file to test.
    if (!stdfs::exists(lock_file(scope))) return;
    auto lock = base::fs::FileLock::open(lock_file(scope));
    if (!lock) return;  // a link or a folder in its place
    // The dereference reaches the answer inside the result: true means that this descriptor got
    // the lock, so nobody else has it.
    EXPECT_TRUE(*lock->try_lock());
    lock->unlock();
  }

  base::fs::TempFolder root_;
  stdfs::path runtime_;
  // No socket exists at this path, so a claim that passes the lock checks still fails at the
  // connection. That gives Unavailable a meaning of its own here: the lock was taken.
  ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/loomhall-no-bus"};
};

TEST_F(OwnerLockTest, TheRuntimeDirectoryMustBeSetAndAbsolute) {
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // deduce.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/runtime"}) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", value);
    auto refused = claim(std::nullopt);
    ASSERT_FALSE(refused) << (value ? value : "(unset)");
    EXPECT_EQ(refused.error(), Error::OwnerLockUnavailable) << (value ? value : "(unset)");
    expect_free();
  }
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_.c_str());
  EXPECT_EQ(claim(std::nullopt).error(), Error::Unavailable) << "the lock was taken; only the bus was missing";
  EXPECT_TRUE(stdfs::exists(lock_file()));
}

TEST_F(OwnerLockTest, UnsafePlacesAreRefused) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing and receive
    // their paths as arguments.
    void (*make)(const stdfs::path& runtime, const stdfs::path& folder, const stdfs::path& file);
  };
  const Case cases[] = {
      {"runtime directory 0755", [](auto& runtime, auto&, auto&) { ::chmod(runtime.c_str(), 0755); }},
      {"runtime directory of another owner", [](auto& runtime, auto&, auto&) { (void)::chown(runtime.c_str(), 4321, 4321); }},
      {"runtime directory is a link",
       [](auto& runtime, auto&, auto&) {
         // The real directory keeps its owner and its 0700 behind the link, so the link itself is
         // the one thing left to refuse.
         stdfs::rename(runtime, runtime.string() + "-real");
         stdfs::create_directory_symlink(runtime.string() + "-real", runtime);
       }},
      {"runtime directory is a file",
       [](auto& runtime, auto&, auto&) {
         stdfs::remove(runtime);
         std::ofstream(runtime) << "x";
       }},
      {"lock folder 0750",
       [](auto&, auto& folder, auto&) {
         stdfs::create_directory(folder);
         ::chmod(folder.c_str(), 0750);
       }},
      {"lock folder of another owner",
       [](auto&, auto& folder, auto&) {
         ::mkdir(folder.c_str(), 0700);
         (void)::chown(folder.c_str(), 4321, 4321);
       }},
      {"lock folder is a link",
       [](auto& runtime, auto& folder, auto&) {
         // The folder behind the link has the right owner and mode, which leaves the link as the
         // only cause for refusal.
         stdfs::create_directory(runtime / "elsewhere");
         ::chmod((runtime / "elsewhere").c_str(), 0700);
         stdfs::create_directory_symlink(runtime / "elsewhere", folder);
       }},
      {"lock folder is a file", [](auto&, auto& folder, auto&) { std::ofstream(folder) << "x"; }},
      {"lock file 0644",
       [](auto&, auto& folder, auto& file) {
         ::mkdir(folder.c_str(), 0700);
         std::ofstream(file) << "";
         ::chmod(file.c_str(), 0644);
       }},
      {"lock file of another owner",
       [](auto&, auto& folder, auto& file) {
         ::mkdir(folder.c_str(), 0700);
         // The mode is set to the accepted 0600 first, so that the foreign owner alone is wrong.
         std::ofstream(file) << "";
         ::chmod(file.c_str(), 0600);
         (void)::chown(file.c_str(), 4321, 4321);
       }},
      {"lock file is a link",
       [](auto&, auto& folder, auto& file) {
         ::mkdir(folder.c_str(), 0700);
         // The target is an ordinary 0600 file in the proper folder; following the link would find
         // nothing to object to.
         std::ofstream(folder / "target") << "";
         ::chmod((folder / "target").c_str(), 0600);
         stdfs::create_symlink(folder / "target", file);
       }},
      {"lock file is a folder",
       [](auto&, auto& folder, auto& file) {
         ::mkdir(folder.c_str(), 0700);
         ::mkdir(file.c_str(), 0700);
       }},
  };
  for (const Case& c : cases) {
    // Every case spoils its runtime directory, so each one gets a new root instead of the
    // fixture's.
    auto root = secret_service_test::temp_folder("vault-lock-case");
    const stdfs::path runtime = root.path() / "runtime";
    ::mkdir(runtime.c_str(), 0700);
    const stdfs::path folder = runtime / "morvane-agent-deskloom-credential-locks";
    // These names must match the ones the claim derives for scope "lock-test". Otherwise the
    // spoiled file would not be looked at, and the claim would end in Unavailable.
    c.make(runtime, folder, folder / "credential-v2-lock-test.lock");
    auto refused = claim(runtime);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), Error::OwnerLockUnavailable) << c.name;
    // A refused native claim must also give the scope back in this process, or this second claim
    // would fail.
    EXPECT_TRUE(CredentialVault<SessionCredentialBackend>::claim("lock-test", SessionCredentialBackend())) << c.name;
  }
}

TEST_F(OwnerLockTest, TheLockFileIsPrivateUnwrittenAndNeverRemoved) {
  {
    // A lock held through this process's own descriptor stands for another holder.
    ::mkdir(folder().c_str(), 0700);
    // Nothing has made the lock file yet, so this open creates it.
    auto other = base::fs::FileLock::open(lock_file());
    ASSERT_TRUE(other);
    // flock locks belong to the open file description: a second open of the same file conflicts.
    ASSERT_TRUE(*other->try_lock());
    // The conflict comes from the file and not from the process's own set of scopes: the session
    // claim on the next line gets the same scope.
    EXPECT_EQ(claim(runtime_).error(), Error::AlreadyOwned);
    EXPECT_TRUE(CredentialVault<SessionCredentialBackend>::claim("lock-test", SessionCredentialBackend()));
  }
  // The other descriptor went with the block above, so this claim takes the lock in the file left
  // behind and gets as far as the missing bus.
  auto refused = claim(runtime_);
  EXPECT_EQ(refused.error(), Error::Unavailable);
  struct stat info {};
  // lstat does not follow links, so the mode read is that of the entry itself.
  ASSERT_EQ(::lstat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(lock_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 0) << "never written";
  expect_free();
}

TEST_F(OwnerLockTest, ALockCallThatFailsOtherwiseIsRefused) {
  {
    // Only lock steps on paths containing "lock-test" fail, and only while this object lives. EIO
    // says nothing about another holder, so it must not be reported as AlreadyOwned.
    base::fs::fault::Scoped failing({.step = base::fs::fault::Step::Lock, .error = EIO, .path_contains = "lock-test"});
    EXPECT_EQ(claim(runtime_).error(), Error::OwnerLockUnavailable);
  }
  {
    // EWOULDBLOCK is how flock reports a lock held elsewhere, hence the different error from the
    // same step.
    base::fs::fault::Scoped busy({.step = base::fs::fault::Step::Lock, .error = EWOULDBLOCK, .path_contains = "lock-test"});
    EXPECT_EQ(claim(runtime_).error(), Error::AlreadyOwned);
  }
  expect_free();
}

}  // namespace

}  // namespace platform_credentials_lock_test
