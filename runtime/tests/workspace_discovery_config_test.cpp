/*
 * Checks which optional settings give a workspace discovery configuration, which computer name it
 * carries, and which input gives none. A table drives installed_development with a fixed platform
 * and version. Direct calls to discovery_service then cover the arguments that the table holds
 * constant, and a last check fixes where the journal lies relative to the workspace list.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "workspace_discovery/config.hpp"

namespace discovery_config_test {

namespace wd = workspace_discovery;

TEST(WorkspaceDiscoveryConfig, TheVariablesChooseTheServiceOrTurnDiscoveryOff) {
  using V = std::optional<std::string>;
  struct Case {
    const char* name;
    V address;
    V ready;
    V computer;
    std::optional<std::string> expected_name;  // none: no configuration
  };
  const std::string ok = "https://127.0.0.1:8443/";
  // An address needs ready to be "1", and "true" is refused even with no address. The name limit
  // is inclusive: 160 bytes pass and 161 fail. Bytes that are not UTF-8 fall back to the default
  // name, whereas an empty name gives no configuration.
  const std::vector<Case> cases = {
      {"nothing set: the built-in service", {}, {}, {}, "This computer"},
      {"ready without override", {}, "1", "Desk", "Desk"},
      {"ready set to true", {}, "true", {}, std::nullopt},
      {"override without ready", ok, {}, {}, std::nullopt},
      {"override and ready", ok, "1", {}, "This computer"},
      {"override with a path", "https://127.0.0.1:8443/v1", "1", {}, std::nullopt},
      {"override with a query", "https://127.0.0.1:8443/?a=b", "1", {}, std::nullopt},
      {"override with a fragment", "https://127.0.0.1:8443/#x", "1", {}, std::nullopt},
      {"override with a user", "https://me@127.0.0.1:8443/", "1", {}, std::nullopt},
      {"plain http", "http://127.0.0.1:8443/", "1", {}, std::nullopt},
      {"name with a leading space", {}, {}, " Desk", std::nullopt},
      {"empty name", {}, {}, "", std::nullopt},
      {"name of 161 bytes", {}, {}, std::string(161, 'n'), std::nullopt},
      {"name of 160 bytes", {}, {}, std::string(160, 'n'), std::string(160, 'n')},
      {"name that is not UTF-8", {}, {}, std::string("\xff\xfe"), "This computer"},
  };
  for (const auto& c : cases) {
    auto config = wd::WorkspaceDiscoveryConfig::installed_development(c.address, c.ready, c.computer, "linux", "0.1.4");
    EXPECT_EQ(config ? std::optional<std::string>(config->computer_name) : std::nullopt, c.expected_name) << c.name;
  }
  // Each of these three calls spoils one argument of the accepted call below: an empty platform, a
  // 65-byte version and a final 0.
  EXPECT_FALSE(wd::WorkspaceDiscoveryConfig::discovery_service(ok, "Desk", "", "0.1.4", 1));
  EXPECT_FALSE(wd::WorkspaceDiscoveryConfig::discovery_service(ok, "Desk", "linux", std::string(65, 'v'), 1));
  EXPECT_FALSE(wd::WorkspaceDiscoveryConfig::discovery_service(ok, "Desk", "linux", "0.1.4", 0));
  auto config = wd::WorkspaceDiscoveryConfig::discovery_service(ok, "Desk", "linux", "0.1.4", 1);
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->service && config->identity_store_factory);
  // A configuration that was just built must not report a server time yet.
  EXPECT_FALSE(config->service->server_clock()->load());
  EXPECT_EQ(wd::journal_path_beside("/home/u/.config/loomhall/workspaces.json"),
            "/home/u/.config/loomhall/workspace-discovery.json");
}

}  // namespace discovery_config_test
