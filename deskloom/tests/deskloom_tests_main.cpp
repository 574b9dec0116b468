// The test program's own start. Agents that tests start are handed this program as the one that
// serves their tools (it is the running executable), so it answers the two client modes as the
// application does; anything else runs the tests.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_server/mcp_server.hpp"

int main(int argc, char** argv) {
  if (auto client = mcp_server::run_client_mode(std::vector<std::string>(argv, argv + argc))) return *client;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
