// The receipt ledger's digest key in a real gnome-keyring on a private session bus: a stored ledger
// confirms no guess of the input it withholds, and repeats still match their receipts after the
// host starts again and reads the key back.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fs/file.hpp"
#include "manager_engine_support.hpp"
#include "manager_store/store.hpp"
#include "platform_credentials/platform_credentials_linux.hpp"
#include "secret_service_test_support.hpp"
#include "workspace_commands/ledger_key.hpp"
#include "workspace_commands/workspace_commands.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_command_ledger_key_test {

namespace {

using namespace secret_service_test;
namespace wc = workspace_commands;
namespace pc = platform_credentials;
using NativeVault = pc::CredentialVault<pc::NativeCredentialBackend>;

constexpr std::uint64_t now_ms = 1'700'000'000'000;

wc::HumanContext phone() { return {"account-7", "phone", "remote-w", "host-1", base::WorkspaceId(1), now_ms + 600'000}; }

wc::Command command(const std::string& action_line, const std::string& suffix) {
  auto action = wc::read_action(action_line);
  if (!action) throw std::runtime_error(action.error() + ": " + action_line);
  return wc::Command{2, std::to_string(now_ms + 60'000) + "-" + suffix, "remote-w", "host-1", *action};
}

std::string id(std::size_t i) { return "k" + std::to_string(i); }

// The JSON array of the bytes of a text, as terminal input carries them.
std::string byte_array(std::string_view text) {
  std::string out = "[";
  for (unsigned char c : text) out += (out.size() > 1 ? "," : "") + std::to_string(c);
  return out + "]";
}

class LedgerKeyTest : public ::testing::Test {
 protected:
  LedgerKeyTest() : bus_(PrivateBus::Kind::Keyring), use_bus_(bus_), locks_(temp_folder("ledger-key-locks")) {}

  // The key as a host that starts now reads it, through a claim of the profile's scope of its own.
  wc::LedgerKey host_key() {
    auto vault = NativeVault::claim(wc::ledger_key_scope(),
                                    pc::NativeCredentialBackend(
                                        std::make_unique<pc::platform_credentials_linux::SecretServiceStoreFactory>(),
                                        locks_.path()));
    if (!vault) throw std::runtime_error(std::string(pc::error_name(vault.error())));
    auto key = wc::load_ledger_key(*vault);
    if (!key) throw std::runtime_error(std::string(pc::error_name(key.error())));
    return std::move(*key);
  }

  PrivateBus bus_;
  UseBus use_bus_;
  base::fs::TempFolder locks_;
  base::fs::TempFolder state_ = temp_folder("ledger-key-state");
};

TEST_F(LedgerKeyTest, AStoredLedgerConfirmsNoGuessOfWithheldInputAndRepeatsStillMatchAfterARestart) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> action;  // the action line with a given secret
    std::string secret;
    std::vector<std::string> guesses;  // the secret among them
  };
  const auto numbers = [](int from, int to, int width) {
    std::vector<std::string> out;
    for (int n = from; n <= to; ++n) {
      std::string text = std::to_string(n);
      out.push_back(std::string(static_cast<std::size_t>(width) - text.size(), '0') + text);
    }
    return out;
  };
  const std::vector<Case> cases = {
      {"a typed line",
       [](const std::string& s) {
         return R"({"operation":"terminal","terminal":1,"action":{"action":"input","bytes":)" + byte_array(s + "\r") +
                "}}";
       },
       "hunter2",
       {"password", "123456", "letmein", "qwerty", "admin", "hunter2"}},
      {"a pairing token",
       [](const std::string& s) {
         return R"({"operation":"connection","connection":"c","expected_revision":"","action":{"action":"pair","endpoint":"e","token":")" +
                s + R"(","expires":"soon"}})";
       },
       "482913",
       numbers(482000, 482999, 6)},
      {"a plugin form",
       [](const std::string& s) { return R"({"operation":"plugin_panel","plugin":1,"form":{"pin":")" + s + R"("}})"; },
       "4321",
       numbers(4300, 4399, 4)},
      {"an approval choice",
       [](const std::string& s) {
         return R"({"operation":"approval","agent":200,"generation":1,"request":"q","binding":"b","choice":")" + s +
                R"("})";
       },
       "accept-always",
       {"accept", "decline", "cancel", "accept-always"}},
  };
  const std::filesystem::path path = state_.path() / "manager-state.json";
  manager::ManagerSnapshot s = engine_support::small_state();
  std::vector<wc::Receipt> first;
  {
    const wc::LedgerKey key = host_key();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto receipt = wc::accept(s, phone(), command(cases[i].action(cases[i].secret), id(i)), now_ms, true, key);
      ASSERT_TRUE(receipt) << cases[i].name << ": " << receipt.error();
      first.push_back(*receipt);
    }
    ASSERT_TRUE(manager_store::write_snapshot(path, s));
  }
  const std::string file = *base::fs::read_bounded(path, 1 << 24);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::size_t confirmed = 0;
    for (const std::string& guess : c.guesses) {
      const std::string guessed = *wc::digest(command(c.action(guess), id(i)));
      if (file.find(guessed) != std::string::npos) ++confirmed;
    }
    EXPECT_EQ(confirmed, 0u) << "of " << c.guesses.size() << " guesses";
  }

  // A host that starts again reads the same key from the vault and its ledger from the file.
  const wc::LedgerKey key = host_key();
  auto loaded = manager_store::load(path);
  ASSERT_TRUE(loaded) << loaded.error();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto repeat = wc::accept(*loaded, phone(), command(c.action(c.secret), id(i)), now_ms + 1, true, key);
    ASSERT_TRUE(repeat) << repeat.error();
    EXPECT_EQ(*repeat, first[i]);
    auto changed = wc::accept(*loaded, phone(), command(c.action(c.guesses.front()), id(i)), now_ms + 1,
                              true, key);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "Command ID already binds a different payload");
  }
  EXPECT_EQ(loaded->remote_commands.size(), cases.size());
  const std::string target =
      pc::target(wc::ledger_key_scope(), {pc::CredentialKind::Device, std::string(wc::ledger_key_record)});
  const CommandResult search = bus_.run("secret-tool", {"search", "--all", "target", target});
  const std::string listed = search.out + search.err;
  EXPECT_NE(listed.find("label = "), std::string::npos) << "the key is an item of the keyring";
  EXPECT_EQ(listed.find("label = "), listed.rfind("label = ")) << "one item";
}

}  // namespace

}  // namespace workspace_command_ledger_key_test
