// The real `codex app-server` takes the whole native tool catalogue as the dynamic tools of a
// thread, and a scripted model's call of `deskloom_report` arrives with its arguments.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "codex/conversation.hpp"
#include "codex_test_support.hpp"
#include "coordination/tools.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace codex_catalogue_test {

namespace {

namespace json = boost::json;
using codex::Conversation;
using codex_test::Events;
using codex_test::ModelServer;
using codex_test::poll_until;
using codex_test::TempDir;

TEST(CodexCatalogue, TheRealCodexTakesTheCatalogueAndCallsTheReportTool) {
  auto program = codex_test::real_codex_program();
  if (!program) GTEST_SKIP() << "tests/peers/node_modules is absent; run scripts/install-peers";
  TempDir home, project, logs;
  std::filesystem::create_directories(home / "codex-home");
  std::filesystem::create_directories(project.path());
  ModelServer model(logs / "requests.jsonl");
  providers::Command command{*program, model.codex_arguments()};
  auto started = Conversation::start_with_env(command, project.str(), {{"CODEX_HOME", (home / "codex-home").string()}});
  ASSERT_TRUE(started.has_value()) << started.error();
  Conversation conversation = std::move(*started);
  const auto catalogue = coordination::tools();
  for (const auto& tool : catalogue) conversation.offer_tool(tool);

  Events events;
  ASSERT_TRUE(poll_until(conversation, events, [&] { return conversation.chat().ready && !conversation.chat().models.empty(); }))
      << conversation.chat().last_error << "\n" << conversation.diagnostics();
  ASSERT_TRUE(conversation.create_thread("", true).has_value());
  ASSERT_TRUE(poll_until(conversation, events, [&] { return conversation.chat().thread_id.has_value(); }))
      << conversation.chat().last_error << "\n" << conversation.diagnostics();

  const std::string arguments = R"({"operation":"update_step","step_index":0,"state":"done"})";
  auto sent = conversation.send_turn("call-tool deskloom_report call-9 " + arguments);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  int served = 0;
  bool done = poll_until(conversation, events, [&] {
    while (auto taken = conversation.take_tool_call()) {
      codex::ToolCall call = std::move(*taken);
      ++served;
      EXPECT_EQ(call.tool, "deskloom_report");
      EXPECT_EQ(call.call_id, "call-9");
      EXPECT_EQ(call.arguments, json::parse(arguments));
      EXPECT_TRUE(conversation.finish_tool(call, json::value(json::object{{"recorded", true}})).has_value());
    }
    return !events.of<structured::TurnCompleted>().empty();
  });
  ASSERT_TRUE(done) << conversation.chat().last_error << "\n" << conversation.diagnostics();
  EXPECT_EQ(served, 1);
  // Codex sent the model every tool of the catalogue.
  const std::string requests = codex_test::read_file(logs / "requests.jsonl");
  for (const auto& tool : catalogue) {
    const std::string name(tool.at("name").as_string());
    EXPECT_NE(requests.find("\"" + name + "\""), std::string::npos) << name;
  }
}

}  // namespace

}  // namespace codex_catalogue_test
