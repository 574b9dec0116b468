#pragma once
// An application in a private profile with one Codex agent of the application-server fixture,
// started in the first workspace's first room and waited on until its thread, its manager record
// and its session are saved.

#include <gtest/gtest.h>

#include <filesystem>

#include "deskloom_test_support.hpp"

namespace deskloom_test {

class CodexFixtureAgentTest : public AppTest {
 protected:
  // What the fixture received, line by line.
  std::filesystem::path log_path() const { return root / "fixture.log"; }

  conversation_view::ChatAgent& start_codex_fixture_agent() {
    write_settings(two_workspaces());
    auto& app = open();
    drop_discovery();
    app.discovery.providers = {
        {deskloom::Provider::Codex,
         providers::Command{"/usr/bin/python3",
                            {source("runtime/tests/fixture_app_server.py"), "--log", log_path().string()}}}};
    auto started = app.structured_agents.start_structured_at(structured::ProviderKind::Codex, 0, 0, std::nullopt);
    EXPECT_TRUE(started.has_value()) << started.error();
    conversation_view::ChatAgent& agent = app.fleet.chat_agents.back();
    EXPECT_TRUE(frames_until([&] {
      const manager::AgentRecord* record = app.managers.state().find_agent(agent.id);
      return agent.codex() && agent.codex()->chat().thread_id && record && record->session_id &&
             !app.managers.has_unsaved();
    })) << app.shell_state.status << " " << agent.error << " " << app.managers.storage_error();
    return agent;
  }
};

}  // namespace deskloom_test
