// The ACP road against the real OpenCode ("opencode acp"), which answers the handshake, new
// sessions with configuration options and option changes without an account or network.

#include <gtest/gtest.h>

#include "acp_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace acp_opencode_test {

namespace {

using namespace acp_test;

// Runs the real program with its home and all four XDG directories inside a temporary home, passed
// through environment(), so that settings on the machine running the test play no part.
class AcpOpenCode : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without the
    // peers reports a skip rather than a failure. Member initialisers have already run here, so
    // `program` is set.
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "npm test peers are not installed (scripts/install-peers)";
    std::filesystem::create_directories(home.path() / ".config");
  }
  std::filesystem::path program = node_modules() / ".bin/opencode";
  TempDir home;
  TempDir project;
  Events events;

  acp::EnvPairs environment() const {
    return {{"HOME", home.str()},
            {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
            {"XDG_DATA_HOME", (home.path() / ".local/share").string()},
            {"XDG_CACHE_HOME", (home.path() / ".cache").string()},
            {"XDG_STATE_HOME", (home.path() / ".local/state").string()}};
  }
};

TEST_F(AcpOpenCode, SessionOptionsChangeAndAPromptCanBeCancelled) {
  auto conversation = open_session({program.string(), {}}, project.str(), acp::provider_code::opencode,
                                   environment(), events);
  const auto& state = conversation.state();
  ASSERT_TRUE(state.session_id) << state.error;
  EXPECT_TRUE(conversation.can_load_session());
  // Points into state.config_options, so it is used only until the change is sent.
  const acp::ConfigOption* mode = nullptr;
  for (const auto& option : state.config_options)
    if (option.id == "mode") mode = &option;
  ASSERT_NE(mode, nullptr);
  // Any value but the current one will do; the last such choice wins. With a single choice `other`
  // stays empty and the assertion below ends the test.
  std::string other;
  for (const auto& choice : mode->choices)
    if (choice.value != mode->current) other = choice.value;
  ASSERT_FALSE(other.empty());

  ASSERT_TRUE(conversation.set_config_option("mode", other));
  ASSERT_TRUE(poll_until(conversation, events, [&] { return state.pending_settings.empty(); }));
  EXPECT_TRUE(state.setting_error.empty()) << state.setting_error;
  // The option is looked up again, because handling the answer may refill the list and leave
  // `mode` dangling.
  for (const auto& option : state.config_options) {
    if (option.id == "mode") {
      EXPECT_EQ(option.current, other);
    }
  }

  ASSERT_TRUE(conversation.send_prompt("Say hello"));
  // Sent without a poll in between, so no reply to the prompt has been handled here yet. Which
  // outcome the turn gets is left open; only its end is required.
  ASSERT_TRUE(conversation.cancel());
  ASSERT_TRUE(poll_until(conversation, events, [&] { return events.last<structured::TurnCompleted>() != nullptr; }))
      << conversation.diagnostics();
  EXPECT_FALSE(state.busy);
  EXPECT_FALSE(conversation.active_turn());
  EXPECT_TRUE(conversation.send_prompt("Again"));
  EXPECT_TRUE(conversation.cancel());
}

}  // namespace

}  // namespace acp_opencode_test
