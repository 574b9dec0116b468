// The MCP server's pure parts: canonical text, request ids and the tool list answers.

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "coordination/tools.hpp"
#include "mcp_server/mcp_server.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace mcp_server_test {

namespace {

using base::json::Value;

// Text that fails to parse becomes a default Value rather than an error, so a typo in a literal
// shows only in the expectations that use it.
Value json(std::string_view text) { return base::json::parse(text).value_or(Value()); }

TEST(McpServer, CanonicalTextSortsKeysAndWritesThemBare) {
  // Keys are sorted at each level of nesting and lose their quotes, while array order stays as
  // given.
  EXPECT_EQ(mcp_server::canonical_json(json(R"({"b":[1,{"a":2}],"a":null})")), "{a:null,b:[1,{a:2}]}");
  EXPECT_EQ(mcp_server::canonical_json(json(R"(["x\"y",1.5,true])")), R"(["x\"y",1.5,true])");
}

TEST(McpServer, RequestIdsAreStableExceptForLiveApplicationReads) {
  // The 20 characters are "mcp-" and 16 more.
  const auto base_id = mcp_server::call_request_id("deskloom_plan", json(R"({"operation":"list","name":"a"})"));
  EXPECT_EQ(base_id.size(), 20u);
  EXPECT_TRUE(base_id.starts_with("mcp-"));
  // Key order must not change the id, but a different argument value or tool name must.
  EXPECT_EQ(base_id, mcp_server::call_request_id("deskloom_plan", json(R"({"name":"a","operation":"list"})")));
  EXPECT_NE(base_id, mcp_server::call_request_id("deskloom_plan", json(R"({"name":"b","operation":"list"})")));
  EXPECT_NE(base_id, mcp_server::call_request_id("deskloom_inspect", json(R"({"name":"a","operation":"list"})")));

  const Value args = json(R"({"connection_id":"c"})");
  // Two identical live reads share the 20-character stable part and differ after it: 20 + 2 for
  // "-r" + 16 more gives 38.
  const auto a = mcp_server::call_request_id("application_observe", args);
  const auto b = mcp_server::call_request_id("application_observe", args);
  EXPECT_EQ(a.size(), 38u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, 20), b.substr(0, 20));
  EXPECT_EQ(a.substr(20, 2), "-r");
  // A null idempotency key counts as none, so the id gets the per-call suffix; a real key or an
  // expected revision keeps the 20-character stable form.
  EXPECT_EQ(mcp_server::call_request_id("application_invoke", json(R"({"idempotency_key":null})")).size(), 38u);
  EXPECT_EQ(mcp_server::call_request_id("application_invoke", json(R"({"idempotency_key":"k"})")).size(), 20u);
  EXPECT_EQ(mcp_server::call_request_id("application_invoke", json(R"({"expected_revision":3})")).size(), 20u);
}

TEST(McpServer, ToolListRepliesCarryTheCatalogueAndThePluginTools) {
  const Value plugin = json(R"({"name":"notes_add","description":"d","inputSchema":{"type":"object"}})");
  auto whole = mcp_server::tool_list_reply({plugin});
  EXPECT_EQ(whole.class_, "applied");
  const auto& tools = whole.result->at("tools").as_array();
  // 19 catalogue tools come first, in catalogue order, then the one plugin tool at index 19. The
  // assertion stops the test before the indexing below could run past a shorter list.
  ASSERT_EQ(tools.size(), 20u);
  auto catalogue = coordination::tools_for();
  for (std::size_t i = 0; i < catalogue.size(); ++i) EXPECT_EQ(tools[i], catalogue[i]);
  EXPECT_EQ(tools[18].at("name"), "deskloom_read_image");
  EXPECT_EQ(tools[19], plugin);
  // The byte count covers the compact result alone, not the reply around it.
  EXPECT_EQ(whole.total_bytes, base::json::to_compact(*whole.result)->size());
  auto terminal = mcp_server::terminal_tool_list_reply({});
  EXPECT_EQ(terminal.result->at("tools").as_array().size(), 3u);
}

TEST(McpServer, MessagesWithoutIdAreNeverAnswered) {
  const local_tools::Credential nowhere{"127.0.0.1:1", "t"};
  EXPECT_FALSE(mcp_server::handle(json(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x"}})"), nowhere));
  // The id inside a batch array does not count: the array itself has none, so it gets no answer.
  EXPECT_FALSE(mcp_server::handle(json(R"([{"id":1,"method":"ping"}])"), nowhere));
  EXPECT_FALSE(mcp_server::handle_line(" \t ", nowhere));
  auto ping = mcp_server::handle(json(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), nowhere);
  // The comparison is on text, so key order matters too.
  EXPECT_EQ(base::json::to_compact(*ping).value(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

}  // namespace

}  // namespace mcp_server_test
