// What an approval offers, how answers to questions are checked, the viewer binding, and the
// model, effort and permission choices.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/hash.hpp"
#include "codex/conversation.hpp"
#include "codex_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace codex_choices_test {

namespace {

namespace json = boost::json;
using codex::Approval;
using codex::ApprovalDecision;
using D = ApprovalDecision;

// Uses the fixed request id 7 and takes the parameters as JSON text, so that a case shows only the
// fields that affect the offer. The text must be valid JSON, since json::parse throws otherwise.
Approval command_approval(const char* params) {
  return Approval{codex::ApprovalKind::Command, json::value(7), json::parse(params)};
}

// Same shape as command_approval, but for a request from a tool server, whose offers and answers
// follow other rules.
Approval server_request(const char* params) {
  return Approval{codex::ApprovalKind::ServerTool, json::value(7), json::parse(params)};
}

TEST(CodexChoices, ApprovalOffersFollowTheRequest) {
  struct Case {
    const char* name;
    Approval approval;
    std::vector<ApprovalDecision> offered;
  };
  // The command rule is offered only for a command approval with a non-empty array of strings and
  // no network context. A given availableDecisions narrows the offer, and one that is not an array
  // leaves nothing to choose. The vectors are compared in order, so the order of the decisions is
  // part of the contract.
  const std::vector<Case> cases = {
      {"rule proposed, no list", command_approval(R"({"proposedExecpolicyAmendment":["npm","test"]})"),
       {D::Accept, D::AcceptForSession, D::AcceptWithCommandRule, D::Decline, D::Cancel}},
      {"network request", command_approval(R"({"proposedExecpolicyAmendment":["npm"],"networkApprovalContext":{}})"),
       {D::Accept, D::AcceptForSession, D::Decline, D::Cancel}},
      {"empty rule", command_approval(R"({"proposedExecpolicyAmendment":[]})"),
       {D::Accept, D::AcceptForSession, D::Decline, D::Cancel}},
      {"rule with a number", command_approval(R"({"proposedExecpolicyAmendment":["a",1]})"),
       {D::Accept, D::AcceptForSession, D::Decline, D::Cancel}},
      {"limited list", command_approval(R"({"availableDecisions":["accept","decline"]})"), {D::Accept, D::Decline}},
      {"list not an array", command_approval(R"({"availableDecisions":"accept"})"), {}},
      {"file change", Approval{codex::ApprovalKind::FileChange, json::value(7), json::parse(R"({"proposedExecpolicyAmendment":["x"]})")},
       {D::Accept, D::AcceptForSession, D::Decline, D::Cancel}},
      {"questions", Approval{codex::ApprovalKind::Questions, json::value(7), json::parse(R"({"questions":[]})")}, {}},
      // A tool server's request is accepted only when there is nothing to fill in.
      {"server asks nothing", server_request(R"({"mode":"form","requestedSchema":{"type":"object","properties":{}}})"),
       {D::Accept, D::Decline, D::Cancel}},
      {"server asks nothing, no list", server_request(R"({"mode":"form","requestedSchema":{"type":"object"}})"),
       {D::Accept, D::Decline, D::Cancel}},
      {"server asks a field",
       server_request(R"({"mode":"form","requestedSchema":{"type":"object","properties":{"name":{"type":"string"}}}})"),
       {D::Decline, D::Cancel}},
      {"server requires a field", server_request(R"({"mode":"form","requestedSchema":{"type":"object","required":["n"]}})"),
       {D::Decline, D::Cancel}},
      {"server sends a link", server_request(R"({"mode":"url","url":"https://example.com","elicitationId":"e"})"),
       {D::Decline, D::Cancel}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.approval.decisions(), c.offered) << c.name;

  // Accepting with a rule sends an object, not a plain word, and it carries the proposed words
  // back unchanged.
  auto rule = command_approval(R"({"proposedExecpolicyAmendment":["npm","test"]})").decision_payload(D::AcceptWithCommandRule);
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(*rule, json::parse(R"({"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["npm","test"]}})"));
  // A rule is offered from a list only when Codex listed that exact object.
  auto listed = command_approval(
      R"({"proposedExecpolicyAmendment":["npm"],"availableDecisions":["accept",{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["npm"]}}]})");
  // The listed object holds the same ["npm"] as the proposal, so the rule is offered;
  // AcceptForSession is missing because the list does not name it.
  EXPECT_EQ(listed.decisions(), (std::vector<ApprovalDecision>{D::Accept, D::AcceptWithCommandRule}));
  // A tool server's request is answered with the elicitation's own result.
  EXPECT_EQ(server_request(R"({"mode":"form","requestedSchema":{"type":"object"}})").decision_payload(D::Accept),
            json::parse(R"({"action":"accept","content":{}})"));
  // A refusal carries the action alone, while the acceptance above also sends an empty content
  // object.
  EXPECT_EQ(server_request(R"({"mode":"url"})").decision_payload(D::Decline), json::parse(R"({"action":"decline"})"));
}

TEST(CodexChoices, QuestionAnswersAreChecked) {
  // The third question has the string "true" for multiSelect. Only the boolean counts, so it takes
  // a single answer, and the case that gives it "d" and "e" is refused.
  json::value params = json::parse(R"({"questions":[{"id":"one"},{"id":"many","multiSelect":true},{"id":"text","multiSelect":"true"}]})");
  struct Case {
    const char* answers;
    const char* refusal;  // nullptr: accepted
  };
  // Each refused case breaks one rule: two answers to a single choice, a blank answer, an empty
  // list, two answers to "text", and a question left out. The accepted case has an entry for an
  // unknown question, which is ignored.
  const Case cases[] = {
      {R"({"one":{"answers":["a"]},"many":{"answers":["b","c"]},"text":{"answers":["d"]},"extra":{}})", nullptr},
      {R"({"one":{"answers":["a","b"]},"many":{"answers":["b"]},"text":{"answers":["d"]}})", "Answer every question before sending"},
      {R"({"one":{"answers":["  "]},"many":{"answers":["b"]},"text":{"answers":["d"]}})", "Answer every question before sending"},
      {R"({"one":{"answers":["a"]},"many":{"answers":[]},"text":{"answers":["d"]}})", "Answer every question before sending"},
      {R"({"one":{"answers":["a"]},"many":{"answers":["b"]},"text":{"answers":["d","e"]}})", "Answer every question before sending"},
      {R"({"one":{"answers":["a"]},"many":{"answers":["b"]}})", "Answer every question before sending"},
  };
  for (const auto& c : cases) {
    auto checked = codex::validate_question_answers(params, json::parse(c.answers));
    if (c.refusal) EXPECT_EQ(checked.error(), c.refusal) << c.answers;
    else EXPECT_TRUE(checked.has_value()) << c.answers;
  }
  // With no questions there is nothing to check, so even a number passes as the answers. Questions
  // that are not an array are an error of their own, reported before any answer matters.
  EXPECT_TRUE(codex::validate_question_answers(json::parse(R"({"questions":[]})"), json::value(3)).has_value());
  EXPECT_EQ(codex::validate_question_answers(json::parse(R"({"questions":{}})"), json::object{}).error(), "Invalid questions");
}

TEST(CodexChoices, BindingNamesThreadTurnAndRequest) {
  codex_test::TempDir project;
  // The fixture is told never to initialize, so no thread exists and no approval is waiting. Those
  // parts of the binding are null and only the request id 7 is filled in.
  auto conversation =
      codex::Conversation::start(codex_test::fixture_command({"--never-initialize"}), project.str());
  ASSERT_TRUE(conversation.has_value()) << conversation.error();
  EXPECT_EQ(conversation->remote_approval_binding(json::value(7)), base::sha256_hex("[null,null,7,null]"));

  // The id is hashed as JSON, where the string "7" keeps its quotes, so the two ids cannot share a
  // binding.
  EXPECT_NE(conversation->remote_approval_binding(json::value("7")), conversation->remote_approval_binding(json::value(7)));

  // The keys are given as z, a but hashed as a, z. The binding therefore depends on the content of
  // the request and not on the order in which its keys arrived.
  const Approval change{codex::ApprovalKind::FileChange, json::value(7), json::parse(R"({"z":1,"a":2})")};
  EXPECT_EQ(codex::approval_binding("t", 4, json::value(7), &change),
            base::sha256_hex(R"(["t",4,7,["item/fileChange/requestApproval",{"a":2,"z":1}]])"));
}

TEST(CodexChoices, EffortsResolveAgainstWhatWasAdvertised) {
  // Each pair is a level and its description. The capital in "High" matters: a match ignores case
  // and outer blanks but returns the advertised spelling, so " high " gives "High".
  std::vector<std::pair<std::string, std::string>> advertised{{"low", "Quick"}, {"High", ""}};
  EXPECT_EQ(codex::resolve_effort(advertised, " high ").value(), "High");
  // A blank name and an unknown one get different messages, but both list the advertised levels
  // and say that nothing was changed.
  EXPECT_EQ(codex::resolve_effort(advertised, " \t").error(), "Name a level: low, High. The setting is unchanged.");
  EXPECT_EQ(codex::resolve_effort(advertised, "max").error(),
            "max is not an advertised reasoning effort. Codex offers low, High. The setting is unchanged.");
  EXPECT_EQ(codex::resolve_effort({}, "low").error(),
            "Codex has not advertised reasoning efforts for this model. The setting is unchanged.");

  struct Case {
    const char* line;
    bool command;
    std::optional<std::string> level;
  };
  // No level and a bad level are kept apart: "/effort" alone gives nullopt, while "a b" gives an
  // empty string because only one word is allowed. A line that is not the command also gives
  // nullopt, so is_command has to be read first.
  const Case cases[] = {
      {"/effort", true, std::nullopt}, {"  /effort  high ", true, "high"}, {"/effort a b", true, ""},
      {"/efforts high", false, std::nullopt}, {"effort high", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = codex::parse_effort_command(c.line);
    EXPECT_EQ(parsed.is_command, c.command) << c.line;
    EXPECT_EQ(parsed.level, c.level) << c.line;
  }

  // Faulty parts are dropped one by one instead of failing the whole catalogue. The description 5
  // becomes empty text, the unnamed effort is skipped, the empty default becomes nullopt, and the
  // entry without a model disappears.
  auto catalogue = codex::efforts_from_catalogue(json::parse(
      R"({"data":[{"model":"m","isDefault":true,"defaultReasoningEffort":"","supportedReasoningEfforts":[{"reasoningEffort":"low","description":5},{"reasoningEffort":""}]},{"displayName":"no model"}]})"));
  ASSERT_EQ(catalogue.size(), 1u);
  EXPECT_EQ(catalogue[0], (codex::ModelEfforts{"m", {{"low", ""}}, std::nullopt, true}));
}

TEST(CodexChoices, PermissionModesMapToCodexParameters) {
  struct Case {
    codex::Permissions mode;
    const char* name;
    const char* approval;
    const char* sandbox;
    const char* turn_policy;
  };
  // Workspace and Auto share the same sandbox and turn policy. They differ only in the approval
  // policy, "on-request" against "never".
  const Case cases[] = {
      {codex::Permissions::ReadOnly, "read_only", "on-request", "read-only", R"({"type":"readOnly"})"},
      {codex::Permissions::Workspace, "workspace", "on-request", "workspace-write", R"({"type":"workspaceWrite","networkAccess":false})"},
      {codex::Permissions::Auto, "auto", "never", "workspace-write", R"({"type":"workspaceWrite","networkAccess":false})"},
      {codex::Permissions::FullAccess, "full_access", "never", "danger-full-access", R"({"type":"dangerFullAccess"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex::permissions_from_json(json::value(c.name)).value(), c.mode);
    // Exactly the four strings: the object form is no spelling of a permission mode.
    EXPECT_EQ(codex::permissions_from_json(json::object{{c.name, nullptr}}).error(),
              "invalid type: map, expected enum Permissions");
    EXPECT_EQ(codex::thread_sandbox(c.mode), c.sandbox);
    // The placeholder "x" shows that apply_turn overwrites a policy that is already set, rather
    // than only filling in a missing one.
    json::object params{{"approvalPolicy", "x"}};
    codex::apply_turn(c.mode, params);
    EXPECT_EQ(params["approvalPolicy"], json::value(c.approval));
    EXPECT_EQ(params["sandboxPolicy"], json::parse(c.turn_policy));
  }
  // Names must match exactly: "readOnly" is the spelling used inside the sandbox policy, not the
  // mode name "read_only".
  EXPECT_FALSE(codex::permissions_from_json(json::value("readOnly")).has_value());
  EXPECT_FALSE(codex::permissions_from_json(json::object{{"auto", 1}}).has_value());
}

TEST(CodexChoices, ThreadSettingsPreferTopLevelTexts) {
  // Each setting is looked up separately. The model comes from the top level, trimmed, and the
  // effort from the nested thread because the top level has none.
  auto both = codex::thread_settings(json::parse(R"({"model":" m1 ","thread":{"model":"m2","reasoningEffort":"high"}})"));
  EXPECT_EQ(both.model, "m1");
  EXPECT_EQ(both.effort, "high");
  // The top-level model is present though blank, so it hides "m2" and the result is no model.
  auto blank = codex::thread_settings(json::parse(R"({"model":"  ","thread":{"model":"m2"}})"));
  EXPECT_FALSE(blank.model.has_value()) << "a blank top-level text does not fall through";
}

}  // namespace

}  // namespace codex_choices_test
