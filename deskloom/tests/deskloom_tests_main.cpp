// The test program's own start. Agents that tests start are handed this program as the one that
// serves their tools (it is the running executable), so it answers the two client modes as the
// application does; the durability test starts it as a host that is killed; anything else runs
// the tests.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "killed_host_mode.hpp"
#include "mcp_server/mcp_server.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (auto client = mcp_server::run_client_mode(args)) return *client;
  if (auto killed = remote_commands_test::run_killed_host_mode(args)) return *killed;
  if (auto killed = remote_host_test::run_killed_loop_mode(args)) return *killed;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
