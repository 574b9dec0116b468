// The native vault against a scripted Secret Service on a private bus, for what a real keyring
// will not do on demand: prompts, slow and malformed answers, oversized secrets, locked items.

#include "platform_credentials/platform_credentials_linux.hpp"
#include "platform_credentials/product_credential_store.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/hash.hpp"
#include "base/random_fault.hpp"
#include "secret_service_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace secret_service_fake_test {

namespace {

using namespace platform_credentials;
using namespace secret_service_test;
using platform_credentials_linux::SecretServiceStoreFactory;
using Error = CredentialVaultError;
using NativeVault = CredentialVault<NativeCredentialBackend>;
using Clock = std::chrono::steady_clock;


const CredentialKey key{CredentialKind::Device, "device-identity"};

// Uses the steady clock, so a change of the system time cannot disturb the limits checked below.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs the fake service on a bus of its own for each test. A test starts the fake with its script
// first, then claims a vault, and reads from the fake's output which methods were called.
class FakeServiceTest : public ::testing::Test {
 protected:
  FakeServiceTest() : bus_(PrivateBus::Kind::Bare), use_bus_(bus_), locks_(temp_folder("vault-locks")) {}

  // Starts the fake with its script and waits until it owns the service name.
  void start(std::vector<std::string> script = {}) {
    fake_ = bus_.start(helper_path("fake_secret_service"), std::move(script));
    // Bound to the output pipe of this particular fake, so it is made anew at each start. Calls
    // made to an earlier fake are not seen any more.
    calls_.emplace(fake_.stdout_pipe().get());
    ASSERT_TRUE(calls_->skip_to("ready"));
  }

  // Each claim gets a fresh backend, while the lock folder is shared by the whole test, so claims
  // of one scope meet at the same lock file.
  VaultResult<NativeVault> claim(std::string scope = "fake-test") {
    return NativeVault::claim(std::move(scope),
                              NativeCredentialBackend(std::make_unique<SecretServiceStoreFactory>(), locks_.path()));
  }

  NativeVault claimed(std::string scope = "fake-test") {
    auto vault = claim(std::move(scope));
    // Thrown because a function that returns a value cannot use ASSERT; googletest reports the
    // exception as a failure of the test.
    if (!vault) throw std::runtime_error(std::string("claim failed: ") + std::string(error_name(vault.error())));
    return std::move(*vault);
  }

  // Adds a rule to the running fake.
  void rule(const std::string& text) {
    // A rule reads member, action and number of calls, as in "SearchItems:delay=6000:1". Waiting
    // for "ok" makes sure it is in force before the test makes its next call.
    ASSERT_TRUE(base::fs::write_all(fake_.stdin_pipe().get(), "rule " + text + "\n"));
    ASSERT_TRUE(calls_->skip_to("ok"));
  }

  // The method calls the fake received so far.
  std::vector<std::string> calls() { return calls_->drain(); }
  // Takes the pending calls out as it looks, so a second question sees only what came in between.
  // A test that asks about several members keeps the result of calls() instead.
  bool called(const std::string& member) {
    for (const auto& line : calls())
      if (line == "call " + member) return true;
    return false;
  }

  // The order of these members matters: use_bus_ is built from bus_, and calls_ reads a pipe owned
  // by fake_. Destruction runs the other way, so the reader goes before the fake and the fake
  // before its bus.
  PrivateBus bus_;
  UseBus use_bus_;
  base::fs::TempFolder locks_;
  base::process::Child fake_;
  std::optional<LineReader> calls_;
};

TEST_F(FakeServiceTest, StoresReadsAndDeletesThroughAnEncryptedSession) {
  start();
  auto vault = claimed();
  // The read itself succeeds and holds no value: the outer result tells of errors, the inner
  // optional of a missing item.
  EXPECT_FALSE(*vault.read(key));
  // The second argument is the revision the caller expects to find, none for an item that must not
  // exist yet; the third is the revision to write.
  ASSERT_TRUE(vault.compare_exchange(key, std::nullopt, 1, bytes("first")));
  ASSERT_TRUE(vault.compare_exchange(key, 1, 2, bytes("second")));
  EXPECT_EQ(as_text((*vault.read(key))->secret), "second");
  EXPECT_TRUE(called("SetSecret")) << "the second write replaced the item in place";
  ASSERT_TRUE(vault.backend().delete_(vault.target(key)));
  EXPECT_FALSE(*vault.read(key));
  // Drops the Delete call of the first removal, which would otherwise be taken for one of the
  // second.
  calls();
  ASSERT_TRUE(vault.backend().delete_(vault.target(key)));
  EXPECT_FALSE(called("Delete")) << "no item: no removal is requested";
}

TEST_F(FakeServiceTest, TheHeldLockFileIsCloseOnExec) {
  start();
  auto vault = claimed("fake-cloexec");
  const auto lock = locks_.path() / "morvane-agent-deskloom-credential-locks" / "credential-v2-fake-cloexec.lock";
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    // A descriptor may be closed between the listing and this read. The error is ignored and the
    // empty path it gives matches nothing.
    if (std::filesystem::read_symlink(entry.path(), ignored) != lock) continue;
    found = true;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string line;
    while (std::getline(info, line))
      if (line.starts_with("flags:")) {
        // The kernel prints the flags in octal, hence base 8: "02100002" contains the
        // close-on-exec bit 02000000.
        EXPECT_NE(std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC, 0u) << line;
      }
  }
  // Without this the test would pass even when no descriptor of the lock file had been looked at.
  EXPECT_TRUE(found);
}

// The service may answer a creation with a prompt that has to be completed first. The rows cover a
// prompt that succeeds, a malformed one, one that is dismissed and one that never finishes, each
// with its own error.
TEST_F(FakeServiceTest, CreationPrompts) {
  struct Case {
    const char* mode;
    std::optional<Error> error;
  };
  for (const Case& c : {Case{"path", std::nullopt}, Case{"text", Error::Corrupt}, Case{"dismiss", Error::Locked},
                        Case{"never", Error::Unavailable}}) {
    start({std::string("--create-prompt=") + c.mode});
    // Local to the round, so the scope is given up before the next round claims the same name.
    auto vault = claimed();
    // Started after the claim, so that only the write is measured.
    const auto started = Clock::now();
    auto written = vault.compare_exchange(key, std::nullopt, 1, bytes("prompted"));
    if (!c.error) {
      EXPECT_TRUE(written) << c.mode;
      EXPECT_EQ(as_text((*vault.read(key))->secret), "prompted");
    } else {
      ASSERT_FALSE(written) << c.mode;
      EXPECT_EQ(written.error(), *c.error) << c.mode;
    }
    if (std::string_view(c.mode) == "never") {
      EXPECT_GE(seconds_since(started), 7.9) << "waited out the step";
    }
    // Shows that the outcome came by way of the prompt and not from a failure ahead of it.
    EXPECT_TRUE(called("Prompt")) << c.mode;
    fake_.kill_and_reap();
  }
}

TEST_F(FakeServiceTest, DeletionPrompts) {
  for (const auto& [mode, removed] : {std::pair{"complete", true}, std::pair{"dismiss", false}}) {
    start({std::string("--delete-prompt=") + mode});
    auto vault = claimed();
    ASSERT_TRUE(vault.compare_exchange(key, std::nullopt, 1, bytes("v")));
    auto deleted = vault.backend().delete_(vault.target(key));
    EXPECT_EQ(deleted.has_value(), removed) << mode;
    if (!removed) {
      EXPECT_EQ(deleted.error(), Error::Locked);
    }
    // A dismissed prompt must leave the item readable; a completed one must leave none.
    EXPECT_EQ(vault.read(key)->has_value(), !removed) << mode;
    fake_.kill_and_reap();
  }
}

// The removal reads the item's lock state once more right before it asks for the removal: an item
// that locked after the first read (the second of the delete's two item reads) is kept.
TEST_F(FakeServiceTest, AnItemThatLocksBeforeItsRemovalIsKept) {
  // The round without the lock is the control: it shows that the same steps do remove the item and
  // that the Delete call is noticed.
  for (const bool locks : {false, true}) {
    start();
    auto vault = claimed();
    ASSERT_TRUE(vault.compare_exchange(key, std::nullopt, 1, bytes("v")));
    calls();
    // The collection's read, then the item's first read, after which the item reports Locked.
    if (locks) {
      // The rules apply one after the other: the first Get is answered as usual and only the
      // second one locks the item.
      rule("Get:answer:1");
      rule("Get:locks-item:1");
    }
    auto deleted = vault.backend().delete_(vault.target(key));
    EXPECT_EQ(deleted.has_value(), !locks);
    if (locks) {
      ASSERT_FALSE(deleted);
      EXPECT_EQ(deleted.error(), Error::Locked);
    }
    // With the lock no Delete may go out at all; a refusal by the service would not be enough.
    EXPECT_EQ(called("Delete"), !locks);
    fake_.kill_and_reap();
  }
}

TEST_F(FakeServiceTest, ASlowReplyFailsTheCallAtFiveSeconds) {
  start();
  auto vault = claimed();
  // The reply comes after 6 s, past the limit of 5 s for one call, and only this one search is
  // slowed.
  rule("SearchItems:delay=6000:1");
  const auto started = Clock::now();
  EXPECT_EQ(vault.read(key).error(), Error::Unavailable);
  EXPECT_GE(seconds_since(started), 4.9);
  // Ending before 6 s proves that the call gave up by itself and did not wait for the late reply.
  EXPECT_LT(seconds_since(started), 6.0);
  EXPECT_TRUE(vault.compare_exchange(key, std::nullopt, 1, bytes("v"))) << "the same store works on";
  EXPECT_EQ(as_text((*vault.read(key))->secret), "v");
}

TEST_F(FakeServiceTest, AStepLongerThanEightSecondsIsAbandonedAndTheStoreWorksOn) {
  start();
  auto vault = claimed();
  // Written before the rule is set, so the delays fall on the read alone.
  ASSERT_TRUE(vault.compare_exchange(key, std::nullopt, 1, bytes("kept")));
  // Three answers of 3 s each: the third call is cut short by the step's deadline.
  rule("*:delay=3000:3");
  const auto started = Clock::now();
  EXPECT_EQ(vault.read(key).error(), Error::Unavailable);
  // Two answers take 6 s and the third would be complete at 9 s, so an end between 7.9 and 9 s can
  // only be the step's limit of 8 s. No single answer reaches the 5 s limit of a call.
  EXPECT_GE(seconds_since(started), 7.9);
  EXPECT_LT(seconds_since(started), 9.0);
  // The late answers arrive during the next step and are ignored.
  auto stored = vault.read(key);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(as_text((*stored)->secret), "kept");
}

TEST_F(FakeServiceTest, MalformedAnswersAreCorruptAndTheConnectionStaysUsable) {
  start();
  auto vault = claimed();
  ASSERT_TRUE(vault.compare_exchange(key, std::nullopt, 1, bytes("v")));
  // The backend is called directly with this name, which lets each row pick the operation in which
  // the answer is spoiled.
  const std::string target = vault.target(key);
  struct Case {
    const char* member;
    const char* operation;
  };
  // One member appears in several operations because each operation reads its answer on its own
  // path.
  for (const Case& c : {Case{"ReadAlias", "load"}, Case{"Get", "load"}, Case{"SearchItems", "load"},
                        Case{"GetSecret", "load"}, Case{"ReadAlias", "store"}, Case{"SearchItems", "store"},
                        Case{"ReadAlias", "delete"}, Case{"Get", "delete"}, Case{"Delete", "delete"}}) {
    rule(std::string(c.member) + ":wrong-signature:1");
    const std::string_view operation = c.operation;
    // Stays empty when the operation succeeds, so a malformed answer that was accepted fails the
    // comparison below.
    std::optional<Error> error;
    if (operation == "load") {
      if (auto loaded = vault.backend().load(target); !loaded) error = loaded.error();
    } else if (auto done = operation == "store" ? vault.backend().store(target, bytes("x"))
                                                : vault.backend().delete_(target);
               !done) {
      error = done.error();
    }
    EXPECT_EQ(error, Error::Corrupt) << c.member << " in " << c.operation;
    // Reading "v" again shows two things: the connection still works, and neither the "x" of a
    // failed store nor a failed removal has changed the item.
    auto stored = vault.read(key);
    ASSERT_TRUE(stored && *stored) << "usable and unchanged after " << c.member << " in " << c.operation;
    EXPECT_EQ(as_text((*stored)->secret), "v");
  }
  // CreateItem is asked for only when there is no item, so the existing one has to go first.
  ASSERT_TRUE(vault.backend().delete_(target));
  rule("CreateItem:wrong-signature:1");
  EXPECT_EQ(vault.compare_exchange(key, std::nullopt, 1, bytes("v")).error(), Error::Corrupt);
}

TEST_F(FakeServiceTest, MalformedAnswersWhileConnectingAreUnavailable) {
  start({"--rule=OpenSession:wrong-signature:1", "--rule=ReadAlias:wrong-signature:1", "--rule=Get:wrong-signature:1"});
  // Each rule spoils one answer and each failing claim uses up one rule, so three attempts fail
  // and the fourth goes through. It takes the same scope, which a failed claim must therefore have
  // released.
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(claim().error(), Error::Unavailable) << attempt;
  EXPECT_TRUE(claim()) << "the scope was left free";
}

TEST_F(FakeServiceTest, SecretSizesAndInitialisationVectors) {
  struct Case {
    std::vector<std::string> script;
    std::optional<std::size_t> size;  // none: Corrupt
  };
  // 131072 bytes is the largest secret that loads, and one byte more is Corrupt. A secret of no
  // bytes loads as an empty value, not as a missing item.
  for (const Case& c : {Case{{"--secret-size=131072"}, 131072}, Case{{"--secret-size=131073"}, std::nullopt},
                        Case{{"--secret-size=0"}, 0}, Case{{"--iv-size=15"}, std::nullopt}}) {
    start(c.script);
    auto vault = claimed();
    ASSERT_TRUE(vault.compare_exchange(key, std::nullopt, 1, bytes("v")));
    // Read through the backend, which returns the bytes as they are; the vault's own read further
    // down also checks what they contain.
    auto loaded = vault.backend().load(vault.target(key));
    if (c.size) {
      ASSERT_TRUE(loaded && *loaded) << c.script[0];
      EXPECT_EQ((*loaded)->size(), *c.size);
      EXPECT_EQ(vault.read(key).error(), Error::Corrupt) << "the vault judges the value: " << c.script[0];
    } else {
      ASSERT_FALSE(loaded) << c.script[0];
      EXPECT_EQ(loaded.error(), Error::Corrupt) << c.script[0];
    }
    EXPECT_TRUE(vault.backend().delete_(vault.target(key))) << "usable after " << c.script[0];
    fake_.kill_and_reap();
  }
}

TEST_F(FakeServiceTest, NoDefaultCollectionOrALockedOneFailsTheClaim) {
  start({"--no-default-alias"});
  // The claim itself looks up the default collection, so the failure shows here and not at the
  // first read.
  EXPECT_EQ(claim().error(), Error::Unavailable);
  fake_.kill_and_reap();
  start({"--locked-collection"});
  EXPECT_EQ(claim().error(), Error::Locked);
  EXPECT_FALSE(called("Unlock")) << "nothing is ever unlocked";
}

TEST_F(FakeServiceTest, ALockedItemInAnUnlockedCollection) {
  start({"--locked-item"});
  auto vault = claimed();
  ASSERT_TRUE(vault.compare_exchange(key, std::nullopt, 1, bytes("v"))) << "creating asks no item";
  EXPECT_EQ(vault.read(key).error(), Error::Locked);
  EXPECT_EQ(vault.backend().store(vault.target(key), bytes("w")).error(), Error::Locked);
  EXPECT_EQ(vault.backend().delete_(vault.target(key)).error(), Error::Locked);
  // Kept in a variable because three members are counted from it; asking called() three times
  // would find the list empty after the first.
  const auto seen = calls();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "call SetSecret"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "call Delete"), 0);
  // The secret is not even requested: the lock state of the item is checked first.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "call GetSecret"), 0);
}

TEST_F(FakeServiceTest, AFailingRandomSourceSendsNoSecret) {
  start();
  auto vault = claimed();
  // The fault is set after the claim and cleared right after the write, so it hits nothing but the
  // write.
  base::random_fault::inject(-1);
  auto written = vault.compare_exchange(key, std::nullopt, 1, bytes("v"));
  base::random_fault::clear();
  EXPECT_EQ(written.error(), Error::Unavailable);
  // The write has to fail before a request leaves, rather than go on with bytes that are not
  // random.
  EXPECT_FALSE(called("CreateItem"));
}

// Nothing of the vault holds a lock across a D-Bus call: while one native claim waits on a slow
// service, another scope is claimed natively and a session store does its work.
TEST_F(FakeServiceTest, OtherScopesAndStoresProceedWhileAClaimWaits) {
  start({"--rule=OpenSession:delay=3000:1"});
  // Tells the main thread whether the slow claim is over. `slow` itself is written by the other
  // thread and may be read only after the join.
  std::atomic<bool> slow_done{false};
  std::optional<VaultResult<NativeVault>> slow;
  std::thread waiting([&] {
    slow.emplace(claim("fake-slow"));
    slow_done = true;
  });
  // The delay applies to a single OpenSession call. Waiting until the fake has received it makes
  // sure that the slow claim gets the delay and not the quick one.
  ASSERT_TRUE(calls_->skip_to("call OpenSession"));
  auto quick = claim("fake-quick");
  EXPECT_TRUE(quick);
  auto session = CredentialVault<SessionCredentialBackend>::claim("fake-session", SessionCredentialBackend());
  ASSERT_TRUE(session);
  PlatformProductCredentialStore<SessionCredentialBackend> store(std::move(*session));
  const product_login::ProductSessionLocator locator{"i", "c", "e"};
  EXPECT_TRUE(store.commit(locator, product_login::CommitMode::Create, 0,
                           {"subject-1", "n", "access-1", "refresh-1", {"s"}, 1, 1}));
  EXPECT_TRUE(*store.load_active(locator));
  // The work above has to fit into the 3 s of the delay. Had one of the steps waited for the slow
  // claim, the flag would be set by now.
  EXPECT_FALSE(slow_done.load()) << "all of this finished while the slow claim still waited";
  waiting.join();
  // The delayed claim must still succeed: 3 s is within the 5 s allowed for a call.
  ASSERT_TRUE(slow && *slow);
}

}  // namespace

}  // namespace secret_service_fake_test
