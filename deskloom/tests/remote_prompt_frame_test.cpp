// A message a person sent from another device, recorded in the ledger and queued for a real Codex
// fixture agent, appears once in that agent's console under its "remote-" row after the frame that
// finds it on disk, clears the agent's attention mark, and goes out to the agent. A console that
// lacks the row when the message goes out gets it from the delivery, under the same row.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/fs/file.hpp"
#include "codex_fixture_agent.hpp"
#include "workspace_commands/workspace_commands.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace remote_prompt_frame_test {

namespace {

namespace wc = workspace_commands;

class RemotePromptFrame : public deskloom_test::CodexFixtureAgentTest {
 protected:
  // The phone's message to the agent, accepted into the ledger and queued for it: its row id.
  std::string send_from_phone(const conversation_view::ChatAgent& agent) {
    const std::uint64_t now_ms = agent_status::now_ms();
    const base::WorkspaceId workspace = app->settings().workspaces[agent.workspace].id;
    const wc::HumanContext phone{"account-7", "phone", "remote-w", "host-1", workspace, now_ms + 600'000};
    const wc::Command command{2, std::to_string(now_ms + 60'000) + "-0123456789abcdef", "remote-w", "host-1",
                              wc::Message{agent.id, agent.generation, "hello from my phone"}};
    const wc::LedgerKey key = *wc::LedgerKey::generate();
    auto accepted = app->managers.edit([&](manager::ManagerEngine& engine) {
      return wc::accept(engine.host_snapshot(), phone, command, now_ms, true, key);
    });
    EXPECT_TRUE(accepted) << accepted.error();
    EXPECT_TRUE(frames_until([&] { return !app->managers.has_unsaved(); }));
    auto dispatched = app->managers.edit([&](manager::ManagerEngine& engine) {
      return wc::dispatch_domain(engine, phone, command.id, now_ms, true, true);
    });
    EXPECT_TRUE(dispatched) << dispatched.error();
    if (dispatched) EXPECT_EQ(dispatched->outcome, wc::Outcome::Queued) << dispatched->detail;
    return "remote-" + phone.receipt_key(command.id);
  }

  bool fixture_got_message() const {
    auto logged = base::fs::read_bounded(log_path(), 1 << 24);
    return logged && logged->find("hello from my phone") != std::string::npos;
  }

  std::size_t rows_with_id(const conversation_view::ChatAgent& agent, std::string_view id) const {
    return std::count_if(agent.console.rows().begin(), agent.console.rows().end(),
                         [&](const auto& r) { return r.id == id; });
  }
};

TEST_F(RemotePromptFrame, AStoredMessageReceiptShowsItsRemoteRowInTheAgentsConsole) {
  conversation_view::ChatAgent& agent = start_codex_fixture_agent();
  // The agent waits for the person (its attention mark is set); their message answers that.
  agent.paused = true;
  const std::string row = send_from_phone(agent);
  ASSERT_TRUE(frames_until([&] { return agent.console.find_row(row).has_value(); })) << app->shell_state.status;
  const auto& shown = agent.console.rows()[*agent.console.find_row(row)];
  EXPECT_NE(shown.body.find("hello from my phone"), std::string::npos);
  EXPECT_FALSE(agent.paused) << "the message clears the agent's attention mark";
  ASSERT_TRUE(frames_until([&] { return fixture_got_message() && !app->managers.has_unsaved(); }));
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_EQ(rows_with_id(agent, row), 1u) << "shown once";
}

// The ledger's scan found the message before the console could show it (here the scan runs outside
// the frame): the send shows the prompt under the receipt's row, bound to the delivery, not under
// the delivery's own key, so that no later scan adds it a second time.
TEST_F(RemotePromptFrame, AMessageTheConsoleLacksIsShownUnderItsReceiptsRowWhenSent) {
  conversation_view::ChatAgent& agent = start_codex_fixture_agent();
  const std::string row = send_from_phone(agent);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (app->managers.ready_deliveries().empty() && std::chrono::steady_clock::now() < deadline) {
    app->managers.wait_for_saves(std::chrono::seconds(10));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    app->managers.tick(static_cast<std::uint64_t>(seconds.count()));
    (void)app->managers.remote_prompts();
  }
  ASSERT_EQ(app->managers.ready_deliveries().size(), 1u);
  const std::string key = fmt::format("delivery-{}", app->managers.ready_deliveries().front().id);
  ASSERT_FALSE(agent.console.find_row(row));
  frame();
  ASSERT_TRUE(agent.console.find_row(row)) << "rows: " << agent.console.rows().size();
  EXPECT_FALSE(agent.console.find_row(key)) << "no row under the delivery's own key";
  ASSERT_TRUE(frames_until([&] { return fixture_got_message() && !app->managers.has_unsaved(); }));
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_EQ(rows_with_id(agent, row), 1u) << "shown once";
  EXPECT_EQ(agent.console.rows()[*agent.console.find_row(row)].status, "sent");
}

}  // namespace

}  // namespace remote_prompt_frame_test
