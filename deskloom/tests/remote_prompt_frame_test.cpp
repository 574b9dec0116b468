// A message a person sent from another device, recorded in the ledger and queued for a real Codex
// fixture agent, appears once in that agent's console under its "remote-" row after the frame that
// finds it on disk, clears the agent's attention mark, and goes out to the agent.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/fs/file.hpp"
#include "deskloom_test_support.hpp"
#include "workspace_commands/workspace_commands.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace remote_prompt_frame_test {

namespace {

namespace wc = workspace_commands;

class RemotePromptFrame : public deskloom_test::AppTest {
 protected:
  std::filesystem::path log_path() const { return root / "fixture.log"; }
};

TEST_F(RemotePromptFrame, AStoredMessageReceiptShowsItsRemoteRowInTheAgentsConsole) {
  write_settings(two_workspaces());
  auto& app = open();
  drop_discovery();
  app.discovery.providers = {{deskloom::Provider::Codex,
                    providers::Command{"/usr/bin/python3",
                                       {deskloom_test::source("runtime/tests/fixture_app_server.py"), "--log",
                                        log_path().string()}}}};
  auto started = app.structured_agents.start_structured_at(structured::ProviderKind::Codex, 0, 0, std::nullopt);
  ASSERT_TRUE(started.has_value()) << started.error();
  conversation_view::ChatAgent& agent = app.fleet.chat_agents.back();
  ASSERT_TRUE(frames_until([&] {
    const manager::AgentRecord* record = app.managers.state().find_agent(agent.id);
    return agent.codex() && agent.codex()->chat().thread_id && record && record->session_id &&
           !app.managers.has_unsaved();
  })) << app.shell_state.status << " " << agent.error;

  const std::uint64_t now_ms = agent_status::now_ms();
  const base::WorkspaceId workspace = app.settings().workspaces[agent.workspace].id;
  const wc::HumanContext phone{"account-7", "phone", "remote-w", "host-1", workspace, now_ms + 600'000};
  const wc::Command command{2, std::to_string(now_ms + 60'000) + "-0123456789abcdef", "remote-w", "host-1",
                            wc::Message{agent.id, agent.generation, "hello from my phone"}};
  const wc::LedgerKey key = *wc::LedgerKey::generate();
  auto accepted = app.managers.edit([&](manager::ManagerEngine& engine) {
    return wc::accept(engine.host_snapshot(), phone, command, now_ms, true, key);
  });
  ASSERT_TRUE(accepted) << accepted.error();
  ASSERT_TRUE(frames_until([&] { return !app.managers.has_unsaved(); }));
  // The agent waits for the person (its attention mark is set); their message answers that.
  agent.paused = true;
  auto dispatched = app.managers.edit([&](manager::ManagerEngine& engine) {
    return wc::dispatch_domain(engine, phone, command.id, now_ms, true, true);
  });
  ASSERT_TRUE(dispatched) << dispatched.error();
  ASSERT_EQ(dispatched->outcome, wc::Outcome::Queued) << dispatched->detail;

  const std::string row = "remote-" + phone.receipt_key(command.id);
  ASSERT_TRUE(frames_until([&] { return agent.console.find_row(row).has_value(); })) << app.shell_state.status;
  const auto& shown = agent.console.rows()[*agent.console.find_row(row)];
  EXPECT_NE(shown.body.find("hello from my phone"), std::string::npos);
  EXPECT_FALSE(agent.paused) << "the message clears the agent's attention mark";
  const auto count_rows = [&] {
    return std::count_if(agent.console.rows().begin(), agent.console.rows().end(),
                         [&](const auto& r) { return r.id == row; });
  };
  ASSERT_TRUE(frames_until([&] {
    auto logged = base::fs::read_bounded(log_path(), 1 << 24);
    return logged && logged->find("hello from my phone") != std::string::npos && !app.managers.has_unsaved();
  }));
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_EQ(count_rows(), 1) << "shown once";
}

}  // namespace

}  // namespace remote_prompt_frame_test
