// The native vault against a real gnome-keyring on a private session bus, cross-checked with
// independent clients (secret-tool, gdbus), and against buses without a usable Secret Service.

#include "platform_credentials/platform_credentials_linux.hpp"
#include "platform_credentials/product_credential_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <cstdio>
#include <regex>

#include "base/hash.hpp"
#include "base/random_fault.hpp"
#include "secret_service_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace secret_service_keyring_test {

namespace {

using namespace platform_credentials;
using namespace secret_service_test;
using platform_credentials_linux::SecretServiceStoreFactory;
using Error = CredentialVaultError;
using NativeVault = CredentialVault<NativeCredentialBackend>;


const CredentialKey device_key{CredentialKind::Device, "device-identity"};
const std::string device_value("device\0key\xff", 11);

class KeyringTest : public ::testing::Test {
 protected:
  KeyringTest() : bus_(PrivateBus::Kind::Keyring), use_bus_(bus_), locks_(temp_folder("vault-locks")) {}

  VaultResult<NativeVault> claim(std::string scope = "keyring-test") {
    return NativeVault::claim(std::move(scope), backend());
  }
  NativeCredentialBackend backend() {
    return NativeCredentialBackend(std::make_unique<SecretServiceStoreFactory>(), locks_.path());
  }

  // secret-tool's view of the items whose attributes include these pairs (it writes the
  // attributes of each item on its standard error).
  std::string search(const std::vector<std::string>& attributes) {
    std::vector<std::string> args = {"search", "--all"};
    args.insert(args.end(), attributes.begin(), attributes.end());
    auto listed = bus_.run("secret-tool", args);
    return listed.out + listed.err;
  }
  std::string lookup(const std::string& target) { return bus_.run("secret-tool", {"lookup", "target", target}).out; }
  void secret_tool_store(const std::string& label, std::vector<std::string> attributes, const std::string& secret) {
    std::vector<std::string> args = {"store", "--label=" + label};
    args.insert(args.end(), attributes.begin(), attributes.end());
    ASSERT_EQ(bus_.run("secret-tool", args, secret).code, 0);
  }
  std::vector<std::string> our_attributes(const std::string& target) {
    return {"application", "Morvane.Deskloom", "schema", std::string(platform_credentials_linux::schema_attribute),
            "target", target};
  }
  static int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // Locks the default collection through gdbus, as the user's desktop would.
  void lock_default_collection() {
    auto alias = bus_.run("gdbus", {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                    "/org/freedesktop/secrets", "--method",
                                    "org.freedesktop.Secret.Service.ReadAlias", "default"});
    std::smatch found;
    ASSERT_TRUE(std::regex_search(alias.out, found, std::regex("'(/[^']+)'"))) << alias.out;
    auto locked = bus_.run("gdbus", {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                     "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                                     "['" + found[1].str() + "']"});
    ASSERT_EQ(locked.code, 0) << locked.out;
  }

  PrivateBus bus_;
  UseBus use_bus_;
  base::fs::TempFolder locks_;
};

TEST_F(KeyringTest, ANewItemCarriesTheLabelTheThreeAttributesAndTheExactValue) {
  std::string target;
  {
    auto vault = claim();
    ASSERT_TRUE(vault) << error_name(vault.error());
    target = vault->target(device_key);
    EXPECT_FALSE(*vault->read(device_key));
    ASSERT_TRUE(vault->compare_exchange(device_key, std::nullopt, 7, bytes(device_value)));
  }
  const std::string listed = search({"target", target});
  EXPECT_EQ(count(listed, "label = Morvane Deskloom protected credential\n"), 1) << listed;
  EXPECT_NE(listed.find("attribute.application = Morvane.Deskloom\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("attribute.schema = " + std::string(platform_credentials_linux::schema_attribute) + "\n"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find("attribute.target = " + target + "\n"), std::string::npos) << listed;
  EXPECT_EQ(count(search({"application", "Morvane.Deskloom"}), "label = "), 1) << "exactly one item";
  EXPECT_EQ(lookup(target), std::string("MVCR\x01\0\0\0\0\0\0\0\x07", 13) + device_value);

  // Read back by a later claim over a connection and a session of its own.
  auto again = claim();
  ASSERT_TRUE(again);
  auto stored = *again->read(device_key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 7u);
  EXPECT_EQ(as_text(stored->secret), device_value);
}

TEST_F(KeyringTest, ReplacementKeepsTheItemItsLabelAndAnotherProgramsAttribute) {
  auto vault = claim();
  ASSERT_TRUE(vault);
  const std::string target = vault->target(device_key);
  auto attributes = our_attributes(target);
  attributes.insert(attributes.end(), {"extra", "kept"});
  secret_tool_store("Another label", attributes, R"({"revision":3,"secret":[111,108,100]})");

  EXPECT_EQ(vault->compare_exchange(device_key, 2, 4, bytes("new")).error(), Error::Conflict);
  ASSERT_TRUE(vault->compare_exchange(device_key, 3, 4, bytes("new")));
  ASSERT_TRUE(vault->compare_exchange(device_key, 4, 5, bytes("newer")));

  const std::string listed = search({"target", target});
  EXPECT_EQ(count(listed, "label = "), 1) << listed;
  EXPECT_NE(listed.find("label = Another label\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("attribute.extra = kept\n"), std::string::npos) << listed;
  EXPECT_EQ(lookup(target), std::string("MVCR\x01\0\0\0\0\0\0\0\x05", 13) + "newer");
}

TEST_F(KeyringTest, TwoMatchingItemsAreCorruptAndBothStay) {
  auto vault = claim();
  ASSERT_TRUE(vault);
  const std::string target = vault->target(device_key);
  for (const char* copy : {"1", "2"}) {
    auto attributes = our_attributes(target);
    attributes.insert(attributes.end(), {"copy", copy});
    secret_tool_store(std::string("copy ") + copy, attributes, R"({"revision":3,"secret":[1]})");
  }
  EXPECT_EQ(vault->read(device_key).error(), Error::Corrupt);
  EXPECT_EQ(vault->load_observed(device_key).error(), Error::Corrupt);
  EXPECT_EQ(vault->compare_exchange(device_key, 3, 4, bytes("x")).error(), Error::Corrupt);
  EXPECT_EQ(vault->backend().delete_(target).error(), Error::Corrupt);
  const std::string listed = search({"target", target});
  EXPECT_EQ(count(listed, "label = copy "), 2) << listed;
  EXPECT_EQ(count(listed, "secret = {\"revision\":3,\"secret\":[1]}"), 2) << listed;
}

TEST_F(KeyringTest, ALockedCollectionIsLockedAndNeverUnlocked) {
  auto vault = claim();
  ASSERT_TRUE(vault);
  ASSERT_TRUE(vault->compare_exchange(device_key, std::nullopt, 1, bytes("v")));
  lock_default_collection();
  EXPECT_EQ(vault->read(device_key).error(), Error::Locked);
  EXPECT_EQ(vault->compare_exchange(device_key, 1, 2, bytes("w")).error(), Error::Locked);
  EXPECT_EQ(vault->backend().delete_(vault->target(device_key)).error(), Error::Locked);

  // A new claim fails at connect, and the scope and its lock file are free again.
  auto refused = claim("keyring-locked");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::Locked);
  auto lock = base::fs::FileLock::open(locks_.path() / "morvane-agent-deskloom-credential-locks" /
                                       "credential-v2-keyring-locked.lock");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(*lock->try_lock());
  lock->unlock();
  EXPECT_TRUE(CredentialVault<SessionCredentialBackend>::claim("keyring-locked", SessionCredentialBackend()));
}

TEST_F(KeyringTest, DeleteRemovesTheItemAndSucceedsWhenThereIsNone) {
  auto vault = claim();
  ASSERT_TRUE(vault);
  const std::string target = vault->target(device_key);
  EXPECT_TRUE(vault->backend().delete_(target));
  ASSERT_TRUE(vault->compare_exchange(device_key, std::nullopt, 1, bytes("v")));
  EXPECT_TRUE(vault->backend().delete_(target));
  EXPECT_EQ(search({"target", target}), "");
  EXPECT_FALSE(*vault->read(device_key));
}

TEST_F(KeyringTest, AFailingRandomSourceEndsTheWriteBeforeAnythingIsSent) {
  auto vault = claim();
  ASSERT_TRUE(vault);
  base::random_fault::inject(-1);
  auto written = vault->compare_exchange(device_key, std::nullopt, 1, bytes("v"));
  auto connected = claim("keyring-no-random");
  base::random_fault::clear();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), Error::Unavailable);
  EXPECT_EQ(search({"application", "Morvane.Deskloom"}), "") << "nothing was created";
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), Error::Unavailable);
  EXPECT_TRUE(vault->compare_exchange(device_key, std::nullopt, 1, bytes("v"))) << "the connection stays usable";
}

TEST_F(KeyringTest, AProductCommitIsReadBackByANewProcess) {
  const product_login::ProductSessionLocator locator{"https://id.example", "desk", "prod"};
  const product_login::StoredProductCredential credential{
      "subject-1234", "Ada", "access-token-1", "refresh-token-1", {"identity.basic"}, 1'900'000'000, 3};
  {
    // The default lock folder under the bus's runtime directory, which the peer uses too.
    auto vault = NativeVault::claim("product-login", NativeCredentialBackend(std::make_unique<SecretServiceStoreFactory>(),
                                                                            bus_.home() / "run"));
    ASSERT_TRUE(vault) << error_name(vault.error());
    PlatformProductCredentialStore<NativeCredentialBackend> store(std::move(*vault));
    EXPECT_EQ(store.support(), (product_login::StoreSupport{.persistent = true, .session_only = false}));
    ASSERT_TRUE(store.commit(locator, product_login::CommitMode::Create, 0, credential));
  }
  auto peer = bus_.start(helper_path("vault_peer"), {"load-product", locator.issuer, locator.client_id, locator.environment});
  LineReader lines(peer.stdout_pipe().get());
  EXPECT_EQ(lines.next(), "credential subject-1234 3 " + base::sha256_hex("access-token-1"));
}

TEST_F(KeyringTest, ASecondProcessHoldingTheScopeMakesTheClaimAlreadyOwned) {
  auto peer = bus_.start(helper_path("vault_peer"), {"hold", "keyring-shared", locks_.path().string()});
  LineReader lines(peer.stdout_pipe().get());
  ASSERT_EQ(lines.next(), "claimed");
  auto refused = claim("keyring-shared");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::AlreadyOwned);
  EXPECT_TRUE(claim("keyring-other")) << "another scope does not interfere";
  EXPECT_TRUE(CredentialVault<SessionCredentialBackend>::claim("keyring-shared", SessionCredentialBackend()))
      << "the refused claim left the scope free in this process";

  peer.stdin_pipe().reset();
  ASSERT_TRUE(peer.wait_for(30s).value_or(std::nullopt));
  EXPECT_TRUE(claim("keyring-shared")) << "the peer's exit released the lock";
}

// Every claim opens its own session with a fresh key agreement; a shared secret with a leading
// zero byte that is not padded back to 128 bytes derives another key than the keyring's, about
// one session in 256, and then the value read back differs or cannot be decrypted.
TEST_F(KeyringTest, InteroperatesOverAThousandSessions) {
  using Clock = std::chrono::steady_clock;
  Clock::duration claiming{};
  Clock::duration writing{};
  const auto started = Clock::now();
  constexpr int sessions = 1000;
  // The keyring itself was seen once, at load 10 beside a build, to answer its collection locked
  // after 599 sessions. That says nothing of the key agreement, so the sessions go on once with a
  // new unlocked keyring, whose item starts again from no value.
  std::optional<PrivateBus> second_bus;
  std::optional<UseBus> use_second_bus;
  std::optional<std::uint64_t> version;
  for (int i = 0; i < sessions; ++i) {
    const auto before_claim = Clock::now();
    // A keyring that takes longer than the call limit on a loaded machine answers Unavailable; that
    // says nothing of the key agreement under test, so such a session is opened again, a few times.
    auto vault = [&] {
      for (int again = 0;; ++again) {
        auto opened = claim("keyring-interop");
        if (opened || opened.error() != Error::Unavailable || again == 3) return opened;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }();
    claiming += Clock::now() - before_claim;
    if (!vault && vault.error() == Error::Locked && !second_bus) {
      std::printf("session %d: the keyring locked its collection; going on with a new keyring\n", i);
      second_bus.emplace(PrivateBus::Kind::Keyring);
      use_second_bus.emplace(*second_bus);
      version.reset();
      --i;
      continue;
    }
    ASSERT_TRUE(vault) << "session " << i << ": " << error_name(vault.error());
    const std::string payload = "payload " + std::to_string(i);
    const auto before_write = Clock::now();
    auto written = vault->compare_exchange(device_key, version, i, bytes(payload));
    writing += Clock::now() - before_write;
    ASSERT_TRUE(written) << "session " << i << ": " << error_name(written.error());
    version = i;
    auto stored = vault->read(device_key);
    ASSERT_TRUE(stored && *stored) << "session " << i;
    ASSERT_EQ(as_text((*stored)->secret), payload) << "session " << i;
  }
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("interop: %d sessions in %.0f ms; claim %.2f ms, compare-and-exchange %.2f ms on average\n", sessions,
              ms(Clock::now() - started), ms(claiming) / sessions, ms(writing) / sessions);
}

// Buses on which the Secret Service cannot be used: the claim fails with connect's value and
// leaves the scope free and its lock file unlocked.
void expect_claim_fails_cleanly(const PrivateBus& bus, const std::filesystem::path& locks) {
  UseBus use(bus);
  auto claim = [&] {
    return NativeVault::claim("no-service", NativeCredentialBackend(std::make_unique<SecretServiceStoreFactory>(), locks));
  };
  auto refused = claim();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::Unavailable);
  auto lock = base::fs::FileLock::open(locks / "morvane-agent-deskloom-credential-locks" / "credential-v2-no-service.lock");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(*lock->try_lock());
  lock->unlock();
  EXPECT_EQ(claim().error(), Error::Unavailable) << "not AlreadyOwned: the scope is free";
}

TEST(SecretServiceUnavailable, ABusWhoseKeyringHasNoDefaultCollection) {
  PrivateBus bus(PrivateBus::Kind::Activatable);
  base::fs::TempFolder locks = temp_folder("vault-locks");
  expect_claim_fails_cleanly(bus, locks.path());
}

TEST(SecretServiceUnavailable, ABusWithNoServiceAtAll) {
  PrivateBus bus(PrivateBus::Kind::Bare);
  base::fs::TempFolder locks = temp_folder("vault-locks");
  expect_claim_fails_cleanly(bus, locks.path());
}

}  // namespace

}  // namespace secret_service_keyring_test
