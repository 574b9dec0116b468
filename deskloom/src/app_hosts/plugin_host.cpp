/*
 * Carries out for the plugin tools what needs the application: saving settings, returning tool
 * results to the agents that wait for them, sending prompts, and opening a plugin's tab. Results
 * find their agent by identity and generation, while prompts go to an agent chosen by name,
 * selection or position, or to one started for the purpose. Outcomes of answers, checks and saves
 * go to the shell state as refusals or successes.
 */
#include "app_hosts/plugin_host.hpp"

#include "deskloom.hpp"

namespace deskloom {

namespace {

// The dynamic tools of the running agent with the reply's identity and generation.
conversation_view::DynamicTools* waiting_agent(Deskloom& app, const plugin_tools::CodexReply& reply) {
  for (conversation_view::ChatAgent& agent : app.fleet.chat_agents) {
    // The generation must match as well as the id, so a result meant for an earlier run does not
    // reach the agent's present one.
    if (agent.id != reply.agent || agent.generation != reply.generation || agent.stopped) continue;
    return agent.dynamic_tools();
  }
  return nullptr;
}

// A tool call's answer handed to its agent, or why it could not be: a refusal of tool answers.
void answered(Deskloom& app, const base::Status& finished) {
  if (finished) app.shell_state.succeeded(shell::Refusable::answer_tool_call);
  else app.shell_state.refuse(shell::Refusable::answer_tool_call, finished.error());
}

}  // namespace

const storage::Settings& ApplicationPluginHost::settings() const { return app_.settings(); }

// Turns the plugin tools' save rule into one of three commit policies, tested in order. An unsaved
// rule wins over the rest, and its other fields are then ignored. Next, a rule without refusal
// text uses the policy for saving outside a self-test. A rule with refusal text gets the strict
// policy.
base::Status ApplicationPluginHost::commit(const std::function<base::Result<bool>(storage::Settings&)>& change,
                                           plugin_tools::SaveRule rule) {
  if (rule.unsaved) return app_.commit(change, Deskloom::SavePolicy{.unsaved = true});
  if (!rule.refusal) {
    Deskloom::SavePolicy policy = Deskloom::saved_outside_self_test(rule.failed);
    policy.awaited = rule.awaited;
    return app_.commit(change, policy);
  }
  // Here unloaded settings are to be refused with the rule's own text, and a self-test is marked
  // as not saving.
  return app_.commit(change, Deskloom::SavePolicy{.unloaded = Deskloom::SavePolicy::Unloaded::Refuse,
                                                  .unsaved_in_self_test = true,
                                                  .awaited = rule.awaited,
                                                  .failed = rule.failed,
                                                  .refusal = *rule.refusal});
}

// The reply's agent may have stopped or been replaced while the tool worked. The result is then
// dropped without a status message, since no agent is left waiting for it.
void ApplicationPluginHost::finish_codex(const plugin_tools::CodexReply& reply,
                                         const base::Result<base::json::Value>& result) {
  if (conversation_view::DynamicTools* tools = waiting_agent(app_, reply)) {
    answered(app_, tools->finish(reply.call, result));
  }
}

void ApplicationPluginHost::finish_codex_text(const plugin_tools::CodexReply& reply,
                                              const base::Result<std::string>& result) {
  if (conversation_view::DynamicTools* tools = waiting_agent(app_, reply)) {
    answered(app_, tools->finish_text(reply.call, result));
  }
}

void ApplicationPluginHost::say(std::string line) { app_.shell_state.status = std::move(line); }

void ApplicationPluginHost::refuse(Request request, std::string line) {
  app_.shell_state.refuse(request == Request::check ? shell::Refusable::check_plugin : shell::Refusable::save_plugin_tools,
                          std::move(line));
}

void ApplicationPluginHost::succeeded(Request request) {
  app_.shell_state.succeeded(request == Request::check ? shell::Refusable::check_plugin
                                                       : shell::Refusable::save_plugin_tools);
}

std::function<void()> ApplicationPluginHost::waker() const {
  if (!app_.context) return {};
  return [waker = app_.context->waker()] { waker.wake(); };
}

void ApplicationPluginHost::repaint_after(double seconds) {
  if (app_.context) app_.context->request_repaint_after(seconds);
}

// A given name is looked up only among running agents of the workspace, with no fallback to the
// selection; an empty name means the selected agent. Without a workspace neither route finds a
// target, so the call fails.
base::Status ApplicationPluginHost::prompt_agent(std::optional<std::size_t> workspace, std::string_view agent_name,
                                                 const std::string& prompt) {
  std::vector<conversation_view::ChatAgent>& agents = app_.fleet.chat_agents;
  const std::optional<std::size_t> selected = app_.shell_state.selected_chat;
  std::optional<std::size_t> target;
  if (!agent_name.empty()) {
    // Stops at the first match, so of two running agents with the same name in the workspace the
    // one earlier in the list gets the prompt.
    for (std::size_t k = 0; k < agents.size() && !target; ++k) {
      if (workspace && agents[k].workspace == *workspace && !agents[k].stopped && agents[k].name == agent_name)
        target = k;
    }
    if (!target) return base::failf("No running agent named \"{}\" in this workspace", agent_name);
  } else {
    // The selection is a position that may no longer fit the list, so its range is tested before
    // it is used as an index. An agent selected in another workspace does not count.
    if (selected && *selected < agents.size() && workspace && agents[*selected].workspace == *workspace &&
        !agents[*selected].stopped)
      target = selected;
    if (!target) return base::fail(std::string("Select an agent in this workspace, or give the button an agent name"));
  }
  return agents[*target].send_task(prompt);
}

// Hands the request to an existing agent, given by position, or to a new one of the given
// provider, and returns the name of the agent that took it.
base::Result<std::string> ApplicationPluginHost::hand_tab_request(
    const std::variant<std::size_t, structured::ProviderKind>& to, const std::string& request) {
  std::vector<conversation_view::ChatAgent>& agents = app_.fleet.chat_agents;
  if (const auto* provider = std::get_if<structured::ProviderKind>(&to)) {
    // A new agent is placed in the workspace and room now on show, with no particular account
    // asked for.
    auto started = app_.structured_agents.start_structured_at(*provider, app_.shell_state.selected_workspace,
                                            app_.shell_state.selected_room, std::nullopt);
    if (!started) return base::fail(started.error());
    // Starting returns an identifier and not a position, so the agent has to be looked up before
    // it can be indexed.
    auto index = app_.structured_agents.chat_index(*started);
    if (!index) return base::fail(std::string("The new agent is not listed"));
    // Left on the agent as a queued prompt, not sent: success here means queued, whereas an
    // existing agent's request goes through send_task at once and can fail.
    agents[*index].queued_prompt = request;
    return agents[*index].name;
  }
  const std::size_t agent = std::get<std::size_t>(to);
  if (agent >= agents.size()) return base::fail(std::string("That agent is gone"));
  // Tested before sending, so an agent that has no conversation yet gives this answer.
  if (!agents[agent].conversation) return base::fail(std::string("Agent is starting"));
  if (auto sent = agents[agent].send_task(request); !sent) return base::fail(sent.error());
  return agents[agent].name;
}

// When the workspace is already the selected one, its room and selections are kept; only the page
// changes and the steps after it run.
void ApplicationPluginHost::show_plugin_tab(std::size_t workspace, std::size_t entry) {
  shell::ShellState& shell = app_.shell_state;
  // Another workspace is shown as the sidebar shows it: at its first room, nothing selected.
  if (shell.selected_workspace != workspace) {
    shell.selected_workspace = workspace;
    shell.selected_room = 0;
    shell.selected_terminal.reset();
    shell.selected_chat.reset();
  }
  // Tab pages are numbered upward from page_plugin_tabs, so entry 0 is that page itself and entry
  // 2 is page_plugin_tabs + 2.
  shell.current_page = page_plugin_tabs + static_cast<unsigned>(entry);
  shell.settings_page_open = false;
  shell.terminal_captured = false;
  app_.applications.close_page();
}

}  // namespace deskloom
