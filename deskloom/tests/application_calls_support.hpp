#pragma once
// The application on two workspaces whose first one has an application connection "crm" paired
// with the scripted application host, for the tests of agents' application tool calls.

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "../../runtime/tests/application_host_support.hpp"
#include "application_desktop/applications.hpp"
#include "base/fs/temp_folder.hpp"
#include "deskloom_test_support.hpp"

namespace application_calls_test {

using namespace std::chrono_literals;

class ConnectedAppTest : public deskloom_test::AppTest {
 protected:
  // The application on two workspaces, with the first one's "crm" paired with the scripted host.
  application_desktop::Applications& connected() {
    host_.emplace(folder_.path(), application_host_test::host_script);
    std::filesystem::create_directories(folder_.path() / "host");
    std::ofstream(folder_.path() / "host" / "agent-host.json") << host_->discovery_file();
    write_settings(two_workspaces());
    auto& app = open();
    drop_discovery();
    application_desktop::Applications* owner = app.applications.owner();
    EXPECT_TRUE(owner);
    if (!owner) throw std::runtime_error("no connections owner");
    EXPECT_FALSE(owner->artifact_error()) << *owner->artifact_error();
    const std::uint64_t workspace = app.settings().workspaces[0].id.value;
    application_desktop::ConnectionConfig record =
        application_desktop::ConnectionConfig::make(workspace, "crm", "Scripted CRM", "deskloom-test");
    record.requested_capabilities = {"read", "write"};
    record.discovery_path = (folder_.path() / "host" / "agent-host.json").string();
    EXPECT_TRUE(owner->add_connection(record));
    using application_view::OwnerAction;
    OwnerAction pair = OwnerAction::on(OwnerAction::Kind::Pair, "crm");
    pair.pairing = application_connections::PairingDescriptor{host_->endpoint(), base::SecretText("pairing-token-7f3a"),
                                                              std::nullopt};
    EXPECT_TRUE(owner->submit_owner(workspace, std::move(pair)));
    auto connected = [&] {
      for (const auto& view : owner->connection_views(workspace, 1))
        if (view.phase == application_connections::ConnectionPhase::Connected) return true;
      return false;
    };
    EXPECT_TRUE(frames_until(connected, 30s));
    return *owner;
  }
  // The first message of `agent` that holds `needle`; empty when none does.
  static std::string message_with(const conversation_view::ChatAgent& agent, std::string_view needle) {
    for (const auto& [author, text] : agent.messages())
      if (text.find(needle) != std::string::npos) return text;
    return {};
  }

  base::fs::TempFolder folder_ = base::fs::TempFolder::create("/tmp/appconn-calls").value();
  std::optional<application_host_test::ScriptedHost> host_;
};

}  // namespace application_calls_test
