// Real MCP peers against the executable's MCP server mode and the scripted bridge harness.

#include <gtest/gtest.h>

#include "bridge_harness_support.hpp"

namespace {

using namespace harness_support;
using base::json::Value;

std::string node_modules() { return std::string(build_paths::source_dir()) + "/tests/peers/node_modules"; }

TEST(McpPeers, TheOfficialSdkClientInitializesListsAndCalls) {
  if (!fs::exists(node_modules() + "/@modelcontextprotocol/sdk")) GTEST_SKIP() << "npm test peers are not installed";
  Harness harness(R"({"deskloom_plan":{"class":"applied","result":{"mcp":{"content":[{"type":"text","text":"plans: none"}]}}}})");
  auto result = run("/usr/bin/node",
                    {std::string(build_paths::source_dir()) + "/deskloom/tests/fixtures/mcp/sdk_client.mjs",
                     node_modules(), executable(), "deskloom_plan", R"({"operation":"list"})"},
                    harness.env);
  ASSERT_EQ(result.code, 0) << result.err;
  auto printed = base::json::parse(result.out);
  ASSERT_TRUE(printed.has_value()) << result.out;
  EXPECT_EQ(printed->at("server").at("name"), "morvane-deskloom");
  const auto& tools = printed->at("tools").as_array();
  ASSERT_EQ(tools.size(), 19u);
  EXPECT_EQ(tools[0], "deskloom_inspect");
  EXPECT_EQ(tools[18], "deskloom_read_image");
  EXPECT_EQ(printed->at("called").at("content").at(0).at("text"), "plans: none");
  EXPECT_EQ(harness.next_call().at("tool"), "deskloom_mcp_tools");
  auto call = harness.next_call();
  EXPECT_EQ(call.at("tool"), "deskloom_plan");
  EXPECT_EQ(call.at("arguments").at("operation"), "list");
}

}  // namespace
