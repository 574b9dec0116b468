// The executable's two client modes against the scripted bridge harness: the shell tool client
// run the way agents are told to run it, and the MCP server mode over real pipes.

#include <gtest/gtest.h>

#include "bridge_harness_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace client_modes_test {

namespace {

using namespace harness_support;
using base::json::Value;

// Text that does not parse records a failure naming the text, and the test then goes on with a
// default Value. The helper reads both expected literals and the server's own replies, so a broken
// reply shows up here first.
Value json(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

TEST(ShellToolClient, TheBridgeNotesCommandsRunInBash) {
  Harness harness;
  // Bash is part of what is tested: it makes the pipe and expands the variable holding the
  // executable's path, while the single quotes keep the JSON intact. The "-" in the arguments'
  // place makes the client read them from standard input.
  auto message = run("/bin/bash",
                     {"-c", R"(printf '%s' '{"agent":"Reviewer","text":"your message"}' | "$MORVANE_DESKLOOM_EXE" --deskloom-tool deskloom_message - report-1)"},
                     harness.env);
  EXPECT_EQ(message.code, 0) << message.err;
  // Compared byte for byte, so member order, the absence of spaces and the two closing newlines
  // are all fixed here. The result is the call itself, which the harness echoes for a tool it has
  // no script for.
  EXPECT_EQ(message.out,
            "{\"result\":{\"arguments\":{\"agent\":\"Reviewer\",\"text\":\"your message\"},\"request_id\":\"report-1\","
            "\"tool\":\"deskloom_message\"},\"success\":true}\n\n");
  // This is the call as the bridge received it, compared as a parsed value, so spacing does not
  // matter here.
  EXPECT_EQ(harness.next_call(), json(R"({"arguments":{"agent":"Reviewer","text":"your message"},"request_id":"report-1","tool":"deskloom_message"})"));

  auto report = run(
      "/bin/bash",
      {"-c",
       R"(printf '%s' '{"operation":"submit","task_id":7,"attempt":2,"expected_task_revision":3,"summary":"your summary","evidence":[{"label":"test or artifact","reference":"path or command"}]}' | "$MORVANE_DESKLOOM_EXE" --deskloom-tool deskloom_report - report-7-2-1)"},
      harness.env);
  EXPECT_EQ(report.code, 0) << report.err;
  auto call = harness.next_call();
  EXPECT_EQ(call.at("tool"), "deskloom_report");
  EXPECT_EQ(call.at("request_id"), "report-7-2-1");
  EXPECT_EQ(call.at("arguments").at("evidence").at(0).at("reference"), "path or command");
}

TEST(ShellToolClient, FailuresGoToStandardErrorWithStatusOne) {
  // The script maps a tool name to its reply, so "refusing" is turned down while the tool "t" used
  // below is echoed.
  Harness harness(R"({"refusing":{"class":"failed","body":"Not yours to call"}})");
  const std::string usage = "Usage: --deskloom-tool TOOL JSON_ARGUMENTS REQUEST_ID (reuse request ID on retries)\n";
  // An empty err does not mean silence: it marks a row whose message comes from the JSON reader
  // and is checked only for its position text.
  struct Row {
    std::vector<std::string> args;
    std::string input;
    bool with_bridge;
    std::string err;
  };
  // Exactly three arguments must follow the flag, so two or four give the usage line. The 70000
  // spaces are reported as 65537, one past the limit, not as their full length.
  const Row rows[] = {
      {{"t", "{}"}, "", true, usage},
      {{"t", "{}", "id", "extra"}, "", true, usage},
      {{"t", "-", "id"}, "{}", false, "Launch this agent from Deskloom to use app tools\n"},
      {{"t", "-", "id"}, std::string(70000, ' '), true,
       "refused, no effect: bridge_arguments gate limit=65536 actual=65537\n"},
      {{"t", "-", "id"}, "\"\xff\"", true, "stream did not contain valid UTF-8\n"},
      {{"t", "\xEF\xBB\xBF{}", "id"}, "", true, ""},  // an inline mark is not removed: the reader refuses it
      {{"t", "-", "id"}, "", true, ""},               // empty input: the reader's text for the end of input
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = {"--deskloom-tool"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto result = run(executable(), args, row.with_bridge ? harness.env : base::process::EnvPairs{}, row.input);
    // Only the first 20 bytes are printed, which keeps the 70000 spaces out of a failure message.
    EXPECT_EQ(result.code, 1) << row.input.substr(0, 20);
    EXPECT_TRUE(result.out.empty());
    if (!row.err.empty()) {
      EXPECT_EQ(result.err, row.err);
    } else {
      EXPECT_NE(result.err.find(" at line 1 column"), std::string::npos) << result.err;
    }
  }
  // Byte-order marks before piped arguments are removed.
  auto marked = run(executable(), {"--deskloom-tool", "t", "-", "bom"}, harness.env, "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}");
  EXPECT_EQ(marked.code, 0) << marked.err;
  // Calls come out in the order they arrived, so finding this one first also shows that no row of
  // the table above reached the bridge.
  EXPECT_EQ(harness.next_call().at("arguments"), json(R"({"a":1})"));
  // Exactly 65536 bytes of piped arguments are sent.
  std::string fits = "\"" + std::string(65534, 'x') + "\"";
  // The two quotes bring 65534 letters to 65536 bytes, which the arguments gate lets through. The
  // request built around them is larger still, so the call ends at the envelope gate instead, and
  // the gate's name in the message tells the two apart.
  auto large = run(executable(), {"--deskloom-tool", "t", "-", "big"}, harness.env, fits);
  EXPECT_EQ(large.code, 1);
  EXPECT_NE(large.err.find("bridge_request_envelope gate"), std::string::npos) << large.err;
  // A refused call is still a reply: printed, status 0; an empty id reaches the bridge.
  auto refused = run(executable(), {"--deskloom-tool", "refusing", "{}", "r-1"}, harness.env);
  // Status 0 says only that a reply came; a caller has to read "success" in the output to learn
  // whether the tool did its work.
  EXPECT_EQ(refused.code, 0);
  EXPECT_EQ(refused.out, "{\"error\":\"Not yours to call\",\"success\":false}\n\n");
  auto empty_id = run(executable(), {"--deskloom-tool", "t", "{}", ""}, harness.env);
  EXPECT_EQ(empty_id.code, 0);
  // An empty string still counts as the third argument, so this is the bridge's refusal and not
  // the usage line.
  EXPECT_EQ(empty_id.out, "{\"error\":\"Provide a stable request ID up to 128 bytes\",\"success\":false}\n\n");
  // A bridge that does not listen.
  auto listener = base::net::Listener::bind_loopback();
  // The endpoint is copied first because the next assignment destroys the listener, leaving a port
  // on which nobody accepts.
  const std::string closed_endpoint = listener->endpoint();
  listener = base::fail("closed");
  auto refused_connect = run(executable(), {"--deskloom-tool", "t", "{}", "x"},
                             {{"MORVANE_DESKLOOM_ENDPOINT", closed_endpoint}, {"MORVANE_DESKLOOM_TOKEN", "t"}});
  EXPECT_EQ(refused_connect.code, 1);
  EXPECT_EQ(refused_connect.err, base::fs::os_error_text(ECONNREFUSED) + "\n");
}

// Runs the MCP server over the given input lines to the end of its input; its reply lines.
std::vector<Value> mcp_session(Harness& harness, const std::string& input) {
  // The whole input is written up front, so replies are matched to frames by order and id, not by
  // turn.
  auto result = run(executable(), {"--mcp-server"}, harness.env, input);
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<Value> replies;
  std::string_view rest(result.out);
  // A last line without a newline is taken too: for "{}\n{}" the first pass removes 3 characters,
  // the second finds no newline and removes the remaining 2. A blank line in the output would go
  // to the parser as empty text.
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    replies.push_back(json(rest.substr(0, newline)));
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
  }
  return replies;
}

TEST(McpServerMode, AnswersItsMethodsAndRefusesBadFramesInOrder) {
  Harness harness(R"({"refusing":{"class":"failed","body":"Not yours"}})");
  // The padding alone is 65536 bytes, so the members around it push this otherwise valid ping over
  // the bound.
  const std::string over = "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\",\"pad\":\"" + std::string(65536, 'p') + "\"}";
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":7}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"\"}}\n"
      "   \r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"never_called\"}}\n"
      "[{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}]\n"
      "42\n" +
      over + "\n" + std::string(300000, 'z') + "\n" +
      "{not json\n"
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"resources/list\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/call\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"tools/call\",\"params\":{\"name\":\"deskloom_mcp_tools\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"refusing\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"b\":[1,{\"a\":2}],\"a\":null}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"a\":null,\"b\":[1,{\"a\":2}]}}}\n";
  auto replies = mcp_session(harness, input);
  // Sixteen lines go in and four get no reply: the blank one, the call without an id, the array
  // and the bare 42. The count must hold before the indexing below.
  ASSERT_EQ(replies.size(), 12u);
  // A requested version that is not a string, here 7, is answered with the server's own; the empty
  // string of the second frame is a string and comes back as it was sent.
  EXPECT_EQ(replies[0].at("result").at("protocolVersion"), "2025-11-25");
  EXPECT_EQ(replies[0].at("result").at("serverInfo"), json(R"({"name":"morvane-deskloom","version":"0.1.4"})"));
  EXPECT_EQ(replies[0].at("result").at("capabilities"), json(R"({"tools":{"listChanged":false}})"));
  // An id that is present but null still gets an answer, unlike a missing id.
  EXPECT_EQ(replies[1].at("id"), Value(nullptr));
  EXPECT_EQ(replies[1].at("result").at("protocolVersion"), "");
  EXPECT_EQ(replies[2], json(R"({"id":"p","jsonrpc":"2.0","result":{}})"));
  // Size is judged before content: the valid ping loses its id 9 and gets null, and the 300000
  // letters are called too long, not invalid JSON.
  const std::string exceeds = R"({"error":{"code":-32600,"message":"Frame exceeds the Deskloom bridge request bound"},"id":null,"jsonrpc":"2.0"})";
  EXPECT_EQ(replies[3], json(exceeds));
  EXPECT_EQ(replies[4], json(exceeds));
  EXPECT_EQ(replies[5], json(R"({"error":{"code":-32700,"message":"Frame is not valid JSON"},"id":null,"jsonrpc":"2.0"})"));
  EXPECT_EQ(replies[6], json(R"({"error":{"code":-32601,"message":"This server implements initialize, tools/list and tools/call"},"id":4,"jsonrpc":"2.0"})"));
  EXPECT_EQ(replies[7], json(R"({"error":{"code":-32602,"message":"tools/call requires a tool name"},"id":5,"jsonrpc":"2.0"})"));
  // Tool failures are ordinary results with isError set, whereas the protocol errors above use the
  // error member.
  EXPECT_EQ(replies[8].at("result"), json(R"({"content":[{"text":"That name is not a Deskloom tool.","type":"text"}],"isError":true})"));
  // The bridge's reply is carried whole as a string, hence the second level of escaping.
  EXPECT_EQ(replies[9].at("result"), json(R"({"content":[{"text":"{\"error\":\"Not yours\",\"success\":false}","type":"text"}],"isError":true})"));
  EXPECT_EQ(replies[10].at("result").at("isError"), Value(false));
  EXPECT_EQ(replies[11].at("result").at("isError"), Value(false));

  // Only the calls with an id reached the bridge; the identical two carried one request id.
  auto refusing = harness.next_call();
  // Being first in the queue, this call shows that the frame without an id, the one without a name
  // and the rejected tool name were not passed on.
  EXPECT_EQ(refusing.at("tool"), "refusing");
  // A call that leaves out its arguments reaches the bridge with an empty object.
  EXPECT_EQ(refusing.at("arguments"), json("{}"));
  auto first = harness.next_call();
  auto second = harness.next_call();
  EXPECT_EQ(first.at("tool"), "echo");
  // The two frames differ in their ids, 8 and 10, and in the order of "a" and "b", so neither may
  // influence the request id.
  EXPECT_EQ(first.at("request_id"), second.at("request_id"));
  EXPECT_EQ(std::string(first.at("request_id").as_string()).size(), 20u);
}

TEST(McpServerMode, ListsTheCatalogueItsBridgeAnswers) {
  Harness structured;
  auto replies = mcp_session(structured, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");
  ASSERT_EQ(replies.size(), 1u);
  const auto& tools = replies[0].at("result").at("tools").as_array();
  // The catalogue's size and order are fixed here: adding or moving a tool means changing this
  // count and the indexes 3 and 18.
  ASSERT_EQ(tools.size(), 19u);
  EXPECT_EQ(tools[3].at("name"), "deskloom_report");
  EXPECT_EQ(tools[3].at("inputSchema").at("required"), json(R"(["operation"])"));
  EXPECT_EQ(tools[18].at("name"), "deskloom_read_image");
  // Any further member on a tool, beyond name, inputSchema and one other, fails this.
  for (const auto& tool : tools) EXPECT_EQ(tool.as_object().size(), 3u);
  // The list is fetched by a call to the bridge under this constant request id.
  EXPECT_EQ(structured.next_call().at("request_id"), "mcp-tools-list");

  // With the second argument true, the same request yields three tools in place of nineteen.
  Harness terminal("{}", true);
  auto short_list = mcp_session(terminal, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");
  std::vector<std::string> names;
  for (const auto& tool : short_list[0].at("result").at("tools").as_array()) names.emplace_back(tool.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"deskloom_workspace", "deskloom_plugin", "deskloom_read_image"}));

  // A bridge that is gone: tools/list is an internal error, tools/call a tool error result.
  base::process::EnvPairs gone = {{"MORVANE_DESKLOOM_ENDPOINT", "127.0.0.1:1"}, {"MORVANE_DESKLOOM_TOKEN", "t"}};
  // Run directly because mcp_session takes its environment from a live harness. Both frames are
  // sent to show that the server still answers the second after failing the first.
  auto result = run(executable(), {"--mcp-server"}, gone,
                    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n"
                    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"x\"}}\n");
  EXPECT_NE(result.out.find("\"code\":-32603"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\"isError\":true"), std::string::npos) << result.out;
  // With no endpoint or token in the environment the server ends with status 1 and the same
  // sentence as the tool client, not with the status 0 that mcp_session expects at the end of
  // input.
  auto no_credential = run(executable(), {"--mcp-server"}, {}, "");
  EXPECT_EQ(no_credential.code, 1);
  EXPECT_EQ(no_credential.err, "Launch this agent from Deskloom to use app tools\n");
}

}  // namespace

}  // namespace client_modes_test
