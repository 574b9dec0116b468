// Provider session actions: session setup, settings, interrupts and stops, background tasks and
// decisions on pending approvals, permissions and questions. Nothing here saves settings. A
// request handed to the provider that then fails is uncertain: the provider may have acted on it.
// A decision lands only on the request whose SHA-256 binding the deciding person saw.

#include <algorithm>

#include "base/json/access.hpp"
#include "base/text.hpp"
#include "remote_host/executor_shared.hpp"

namespace remote_host::detail {

namespace {

// Turns requests about a provider session into calls on the addressed agent's conversation, which
// is either a codex or an ACP one. Handlers find the agent by identifier and generation, so a
// request meant for an earlier incarnation is refused; session setup and settings compare the
// provider document revision before that. What the conversation currently offers or has pending is
// then checked where it matters, and the request is sent. Where sent_or_uncertain reports the
// outcome, success means that the request went out, not that it took effect.
constexpr std::string_view not_ready = "Provider is not ready";
constexpr std::string_view decision_sent = "Decision sent for the still-pending provider request";

// Joins several lambdas into one object by inheriting from them and merging their call operators,
// so std::visit can pick one by argument type. Deducing the template arguments from the braces
// needs C++20 or later.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

conversation_view::ProviderSessionAction session_setup(const wc::ProviderSessionAction& action) {
  namespace sa = conversation_view::session_action;
  // The lambdas spell out their return type because std::visit needs the same one from each, and
  // the bare sa types differ. There is no catch-all, so a new alternative in the variant fails to
  // compile until it is mapped here.
  return std::visit(
      Overloaded{
          [](const wc::SessionAcpCreate&) -> conversation_view::ProviderSessionAction { return sa::AcpCreate{}; },
          [](const wc::SessionAcpRetry&) -> conversation_view::ProviderSessionAction { return sa::AcpRetry{}; },
          [](const wc::SessionRetryResume&) -> conversation_view::ProviderSessionAction { return sa::RetryResume{}; },
          [](const wc::SessionCreate& c) -> conversation_view::ProviderSessionAction {
            return sa::Create{c.model, c.allow_edits, c.coordination};
          },
          [](const wc::SessionDisableCoordination&) -> conversation_view::ProviderSessionAction {
            return sa::DisableCoordination{};
          },
      },
      action);
}

// The answers of a question request: one JSON value checked against the questions before anything
// is sent. The parser's own message is not passed on.
base::Result<base::json::Value> parsed_answers(const base::json::Value& questions, std::string_view choice) {
  auto answers = base::json::parse(choice);
  if (!answers) return base::fail("Invalid answers");
  // Unlike the parse error, the validator's message does go back to the caller. ACP questions pass
  // through this same codex check, so their details must have the shape it expects.
  if (auto valid = codex::validate_question_answers(questions, *answers); !valid) return base::fail(valid.error());
  return std::move(*answers);
}

// Meant as the last step, once the checks that can refuse are done: every failure handed in is
// reported as uncertain.
ExternalResult sent_or_uncertain(const base::Status& sent, std::string_view success) {
  if (!sent) return uncertain(sent.error());
  return std::string(success);
}

ExternalResult codex_decision(codex::Conversation& codex, const wc::Approval& action) {
  const auto& pending = codex.chat().approvals;
  // Id and binding must both match. A request that is still pending under the same id but with a
  // different binding is treated as gone.
  const auto found = std::find_if(pending.begin(), pending.end(), [&](const codex::Approval& request) {
    return base::json::compact_text(request.id) == action.request &&
           codex.remote_approval_binding(request.id) == action.binding;
  });
  if (found == pending.end()) return refused("Approval is no longer pending for this turn");
  // Copies: sending may change the list the request lives in.
  const codex::Approval request = *found;
  if (request.kind == codex::ApprovalKind::Questions) {
    auto answers = parsed_answers(request.params, action.choice);
    if (!answers) return refused(answers.error());
    return sent_or_uncertain(codex.answer_questions(request.id, std::move(*answers)), decision_sent);
  }
  // Exact words are required because the next line turns everything other than "accept" into a
  // decline; without this test "Accept" or an empty choice would be sent as one.
  if (action.choice != "accept" && action.choice != "decline") return refused("Unsupported approval choice");
  return sent_or_uncertain(codex.approve(request.id, action.choice == "accept"), decision_sent);
}

ExternalResult acp_decision(acp::Conversation& acp, const wc::Approval& action) {
  constexpr std::string_view gone = "Permission is no longer pending for this turn";
  const auto& pending = acp.state().permissions;
  const auto found = std::find_if(pending.begin(), pending.end(), [&](const acp::Permission& request) {
    return base::json::compact_text(request.id) == action.request &&
           acp.remote_approval_binding(request.id) == action.binding;
  });
  if (found == pending.end()) return refused(gone);
  const acp::Permission request = *found;
  // A permission with details can be answered in two ways. A choice whose first character after
  // trimming is a brace, such as {"q":"yes"}, is parsed as answers; one such as "allow" is taken
  // as an option id. Without details a brace has no special meaning.
  if (request.details && base::text::trim_start(action.choice).starts_with("{")) {
    auto answers = parsed_answers(*request.details, action.choice);
    if (!answers) return refused(answers.error());
    return sent_or_uncertain(acp.answer_questions(request.id, std::move(*answers)), decision_sent);
  }
  const bool offered = std::any_of(request.options.begin(), request.options.end(),
                                   [&](const acp::PermissionOption& option) { return option.option_id == action.choice; });
  if (!offered) return refused("Permission option is not advertised");
  return sent_or_uncertain(acp.respond_permission(request.id, action.choice), decision_sent);
}

// The setting is offered by the session and not already waiting for its acknowledgement.
bool advertised(const acp::State& state, std::string_view setting, std::string_view value) {
  // Pending entries are looked up by the full setting name, prefix included. While "model" waits,
  // a second "model" change is turned away, but "mode" can still go out.
  if (state.pending_settings.contains(std::string(setting))) return false;
  const auto listed = [&](const std::vector<std::pair<std::string, std::string>>& offered) {
    return std::any_of(offered.begin(), offered.end(), [&](const auto& entry) { return entry.first == value; });
  };
  if (setting == "mode") return listed(state.modes);
  if (setting == "model") return listed(state.models);
  if (!setting.starts_with("config:")) return false;
  // 7 is the length of "config:", so "config:theme" looks for option "theme". The value must be
  // among that same option's choices; one offered by another option does not count.
  const std::string_view option = setting.substr(7);
  return std::any_of(state.config_options.begin(), state.config_options.end(), [&](const acp::ConfigOption& o) {
    return o.id == option && std::any_of(o.choices.begin(), o.choices.end(),
                                         [&](const acp::ConfigChoice& choice) { return choice.value == value; });
  });
}

ExternalResult acp_setting(acp::Conversation& acp, const wc::ProviderSetting& action) {
  const acp::State& state = acp.state();
  if (!state.session_id || state.busy) return refused("Provider session is unavailable or busy");
  if (!advertised(state, action.setting, action.value))
    return refused("Provider setting is not advertised or is awaiting acknowledgement");
  base::Status sent;
  if (action.setting == "mode") {
    sent = acp.set_mode(action.value);
  } else if (action.setting == "model") {
    sent = acp.set_model(action.value);
  } else {
    // The name starts with "config:" here, since advertised lets nothing else through besides mode
    // and model; on a name shorter than 7 characters substr would throw.
    sent = acp.set_config_option(std::string_view(action.setting).substr(7), action.value);
  }
  return sent_or_uncertain(sent,
                           "Provider setting request sent; inspect pending settings and acknowledgement for its outcome");
}

// Codex settings go through the agent, not the conversation, and a failure is refused rather than
// uncertain, in contrast to acp_setting.
ExternalResult codex_setting(ChatAgent& agent, const wc::ProviderSetting& action) {
  if (action.setting == "model") {
    if (auto set = agent.set_session_model(action.value); !set) return refused(set.error());
    return std::string("Model selected for the next turn; conversation retained");
  }
  if (action.setting == "effort") {
    auto set = agent.set_session_effort(action.value);
    if (!set) return refused(set.error());
    return "Host session reasoning effort set to " + *set;
  }
  if (action.setting == "permissions") {
    if (auto set = agent.set_session_permissions(action.value); !set) return refused(set.error());
    return std::string("Permissions selected for the next turn; pending approvals unchanged");
  }
  return refused("Setting is not supported by this active provider session");
}

}  // namespace

ExternalResult provider_session(Call& call, const wc::ProviderSession& action) {
  if (auto stale = check_provider_revision(call, action.agent, action.expected_revision,
                                           "Provider session changed; refresh before acting"))
    return *stale;
  // True lets a stopped agent be addressed, unlike in the other handlers here, so setup can reach
  // a session that agent_control has stopped.
  ChatAgent* agent = addressed_agent(call, action.agent, action.generation, true);
  if (!agent) return refused("Agent incarnation changed");
  auto applied = agent->apply_session_action(session_setup(action.action));
  if (!applied) {
    // The agent already tells the two failures apart and its verdict is kept; reporting uncertain
    // as refused would invite repeating an action that may have happened.
    const bool unsure = applied.error().kind == conversation_view::EffectFailure::Kind::Uncertain;
    return unsure ? uncertain(applied.error().text) : refused(applied.error().text);
  }
  return std::string("Host applied the provider session action; observe readiness before sending work");
}

ExternalResult provider_setting(Call& call, const wc::ProviderSetting& action) {
  if (auto stale = check_provider_revision(call, action.agent, action.expected_revision,
                                           "Provider configuration changed; refresh before changing it"))
    return *stale;
  ChatAgent* agent = addressed_agent(call, action.agent, action.generation, false);
  if (!agent) return refused("Provider incarnation changed");
  if (acp::Conversation* acp = agent->acp()) return acp_setting(*acp, action);
  if (agent->codex()) return codex_setting(*agent, action);
  return refused(not_ready);
}

// No document revision is compared here; identifier and generation tie the request to the session.
ExternalResult agent_control(Call& call, const wc::AgentControl& action) {
  ChatAgent* agent = addressed_agent(call, action.agent, action.generation, false);
  if (!agent) return refused("Agent incarnation is no longer active");
  codex::Conversation* codex = agent->codex();
  acp::Conversation* acp = agent->acp();
  if (!codex && !acp) return refused(not_ready);
  if (action.interrupt) {
    // One of the pointers is set after the check above, so a null codex means acp can be used. An
    // interrupt leaves the stopped flag alone.
    return sent_or_uncertain(codex ? codex->interrupt() : acp->cancel(),
                             "Provider interrupt request sent; completion is observed separately");
  }
  if (codex) {
    codex->stop();
  } else {
    acp->stop();
  }
  // Later lookups that pass false for stopped agents miss this one, so settings, task control and
  // approvals are refused while provider_session can still address it.
  agent->stopped = true;
  return std::string("Host stopped this provider session; prior external effects are not undone");
}

ExternalResult task_control(Call& call, const wc::TaskControl& action) {
  ChatAgent* agent = addressed_agent(call, action.agent, action.generation, false);
  if (!agent) return refused("Agent incarnation is no longer active");
  acp::Conversation* acp = agent->acp();
  if (!acp) return refused("This provider does not expose its tasks");
  // A stop sends the task id as it came, without looking it up; the lookup below serves background
  // requests.
  if (!action.background)
    return sent_or_uncertain(acp->stop_task(action.task), "Stop request sent; the task reports its own end");
  // Stays empty when the request names no task. A named task is translated: id "t1" with
  // tool_use_id "u9" sends "u9".
  std::optional<std::string> tool_use;
  if (!action.task.empty()) {
    const auto& tasks = acp->state().tasks;
    const auto found = std::find_if(tasks.begin(), tasks.end(),
                                    [&](const acp::ProviderTask& task) { return task.id == action.task; });
    // A listed task without a tool_use_id leaves nothing to send, so it gets the same refusal as a
    // missing one.
    if (found == tasks.end() || !found->tool_use_id) return refused("Task is no longer listed");
    tool_use = found->tool_use_id;
  }
  return sent_or_uncertain(acp->background_task(tool_use), "Background request sent; the provider reports the move itself");
}

// Picks the decision path by conversation kind, because the two kinds read choice differently.
// Whether the request is still pending is tested in those functions, against the conversation's
// current list.
ExternalResult approval(Call& call, const wc::Approval& action) {
  ChatAgent* agent = addressed_agent(call, action.agent, action.generation, false);
  if (!agent) return refused("Agent incarnation changed");
  if (codex::Conversation* codex = agent->codex()) return codex_decision(*codex, action);
  if (acp::Conversation* acp = agent->acp()) return acp_decision(*acp, action);
  return refused(not_ready);
}

}  // namespace remote_host::detail
