// The application's side of plugins: the plugins part reaches the settings, the status line and
// the structured agents through the host below; the agent tool is routed from the calling agent's
// place, and the prompt buttons and the tab prompt are handed to structured agents.

#include <fmt/format.h>

#include "base/text.hpp"
#include "deskloom.hpp"
#include "image_tools/image_tools.hpp"
#include "mcp_server/mcp_server.hpp"
#include "plugin_panel_view/panel_images.hpp"

namespace deskloom {

namespace {

using base::json::Value;
using plugin_tools::Reply;

// The application as the plugins part sees it.
class ApplicationPluginHost final : public plugin_tools::PluginHost {
 public:
  explicit ApplicationPluginHost(Deskloom& app) : app_(app) {}

  const storage::Settings& settings() const override { return app_.settings(); }

  // Translates the plugins part's save rule into the application's policy. An unsaved rule wins
  // over everything else; without a refusal text the common policy applies; with one, the change
  // is refused while the settings are not loaded.
  base::Status commit(const std::function<base::Result<bool>(storage::Settings&)>& change,
                      plugin_tools::SaveRule rule) override {
    if (rule.unsaved) return app_.commit(change, Deskloom::SavePolicy{.unsaved = true});
    if (!rule.refusal) return app_.commit(change, Deskloom::saved_outside_self_test(rule.failed));
    return app_.commit(change, Deskloom::SavePolicy{.unloaded = Deskloom::SavePolicy::Unloaded::Refuse,
                                                    .unsaved_in_self_test = true,
                                                    .failed = rule.failed,
                                                    .refusal = *rule.refusal});
  }

  // The agent may have stopped or been started anew while the plugin worked. The result is then
  // dropped without a message, because nobody waits for that call any more.
  void finish_codex(const plugin_tools::CodexReply& reply, const base::Result<Value>& result) override {
    if (conversation_view::DynamicTools* tools = waiting_agent(reply)) {
      if (auto finished = tools->finish(reply.call, result); !finished) app_.shell_state.status = finished.error();
    }
  }

  void finish_codex_text(const plugin_tools::CodexReply& reply, const base::Result<std::string>& result) override {
    if (conversation_view::DynamicTools* tools = waiting_agent(reply)) {
      if (auto finished = tools->finish_text(reply.call, result); !finished) app_.shell_state.status = finished.error();
    }
  }

  void say(std::string line) override { app_.shell_state.status = std::move(line); }

  std::function<void()> waker() const override {
    if (!app_.context) return {};
    // The waker is copied into the callback, which therefore does not refer to this host; hosts
    // are built on the stack and are gone when the call that made them returns. Without a context
    // the function is empty, so a caller has to test it before calling.
    return [waker = app_.context->waker()] { waker.wake(); };
  }

  void repaint_after(double seconds) override {
    if (app_.context) app_.context->request_repaint_after(seconds);
  }

 private:
  // The dynamic tools of the running agent with the reply's identity and generation.
  conversation_view::DynamicTools* waiting_agent(const plugin_tools::CodexReply& reply) {
    // The id alone is not enough: the generation tells one run of an agent from the next, so a
    // late result from generation 3 cannot reach the same agent running as generation 4.
    for (conversation_view::ChatAgent& agent : app_.fleet.chat_agents) {
      if (agent.id != reply.agent || agent.generation != reply.generation || agent.stopped) continue;
      return agent.dynamic_tools();
    }
    return nullptr;
  }

  Deskloom& app_;
};

}  // namespace

// --- each frame ---

void Deskloom::step_plugins() {
  // The host only borrows the application and lives as long as this call, as in the other entries
  // below, so the plugins part must not keep a pointer to it.
  ApplicationPluginHost host(*this);
  plugins.step_processes(host, shell_state.selected_workspace);
  // Pictures of tabs no longer shown give their textures back after a while.
  if (context) plugin_panel_view::window_images(*context).trim(context->now());
}

void Deskloom::step_plugin_jobs() {
  ApplicationPluginHost host(*this);
  plugins.step_jobs(host);
}

// --- the agent tool ---

void Deskloom::plugin_tool(std::size_t agent, const Value& arguments, Reply reply) {
  // Turns the calling agent into its workspace and goes on from there. Both refusals still deliver
  // the reply, so the caller gets an error instead of waiting, and they return at once because the
  // reply has been moved away.
  ApplicationPluginHost host(*this);
  if (agent >= fleet.chat_agents.size()) {
    plugins.deliver_reply(host, std::move(reply), base::fail(std::string("The calling agent no longer exists")));
    return;
  }
  if (fleet.chat_agents[agent].stopped) {
    plugins.deliver_reply(host, std::move(reply), base::fail(std::string("Agent session is stopped")));
    return;
  }
  plugin_tool_in_workspace(fleet.chat_agents[agent].workspace, arguments, std::move(reply));
}

// The shared way in for structured agents, through plugin_tool, and for terminal callers, through
// answer_workspace_call. It does not check the workspace index itself but passes it on.
void Deskloom::plugin_tool_in_workspace(std::size_t workspace, const Value& arguments, Reply reply) {
  ApplicationPluginHost host(*this);
  plugins.tool_in_workspace(host, workspace, arguments, std::move(reply));
}

// The reply is passed by reference because it may come back unused: on false the call was not
// taken, and the caller still has to answer with it.
bool Deskloom::shared_plugin_call(std::size_t workspace, std::string_view tool, const Value& arguments, Reply& reply) {
  ApplicationPluginHost host(*this);
  return plugins.shared_call(host, workspace, tool, arguments, reply);
}

void Deskloom::start_shared_plugins(std::size_t workspace) { plugins.start_shared(settings(), workspace); }

std::vector<Value> Deskloom::plugin_tool_definitions(std::size_t workspace) const {
  return plugin_tools::PluginsPart::tool_definitions(settings(), workspace);
}

void Deskloom::prepare_plugin_launch(profile::EnvPairs& env, std::size_t workspace) {
  plugins.prepare_launch(settings(), env, workspace);
}

void Deskloom::prune_plugin_panels() { plugins.prune(settings()); }

base::Result<std::string> Deskloom::sync_tab_manifests(std::size_t workspace) {
  ApplicationPluginHost host(*this);
  return plugins.sync_tab_manifests(host, workspace);
}

// Goes through the workspaces one by one and gathers the results, so a bad tab file in one
// workspace does not keep the others from being read. In a self-test the changes are made but not
// saved.
void Deskloom::sync_tab_manifests_at_start(bool self_test) {
  ApplicationPluginHost host(*this);
  const plugin_tools::SaveRule rule{.failed = "Could not save the workspace plugins: ", .unsaved = self_test};
  std::vector<std::string> failures, changed;
  for (std::size_t w = 0; w < settings().workspaces.size(); ++w) {
    auto synced = plugins.sync_tab_manifests(host, w, plugin_tools::SyncCause::StartUp, rule);
    const std::string& name = settings().workspaces[w].name;
    if (!synced) failures.push_back(fmt::format("{}: tab files: {}", name, synced.error()));
    else if (synced->switched_off > 0) changed.push_back(fmt::format("{} ({})", name, synced->switched_off));
  }
  std::string line;
  if (!changed.empty()) {
    line = "Plugins from tab files are new or changed in ";
    // With two plugins switched off in A and one in B, the list reads "A (2), B (1)": the
    // separator is left out before the first entry only.
    for (std::size_t k = 0; k < changed.size(); ++k) line += (k ? ", " : "") + changed[k];
    line += "; they stay switched off until you enable them on the Plugins page";
  }
  // Failures follow the notice in the same line, parted by "; ", since the status line holds a
  // single text and a second assignment would hide the first.
  for (const std::string& failure : failures) line += (line.empty() ? "" : "; ") + failure;
  // With nothing to report, whatever the status line already says is kept.
  if (!line.empty()) shell_state.status = std::move(line);
}

// --- prompt buttons and the tab prompt ---

base::Result<plugin_panel::Request> Deskloom::plugin_prompt_request(std::uint64_t workspace_id,
                                                                    const plugin_panel::Request& request) {
  // Other actions pass through untouched, so the caller can treat the result as the request to run
  // next. For a prompt button the result is instead the follow-up named by "then", or an empty
  // action when there is none.
  if (request.action != "verlith:prompt") return request;
  // A missing key and a value that is not a string both read as empty text, so a malformed form
  // ends in the ordinary refusals below.
  auto text = [&](std::string_view key) -> std::string {
    auto found = request.form.find(std::string(key));
    if (found == request.form.end() || !found->second.is_string()) return {};
    return std::string(found->second.get_string());
  };
  const std::string prompt(base::text::trim(text("prompt")));
  const std::string agent_name(base::text::trim(text("agent")));
  auto then = request.form.find("then");
  if (prompt.empty()) return base::fail(std::string("The button has no prompt to send"));
  std::optional<std::size_t> workspace;
  // The button carries a workspace id while agents refer to their workspace by position, so the id
  // is translated first. An unknown id leaves the position empty, and no agent can match.
  for (std::size_t k = 0; k < settings().workspaces.size(); ++k) {
    if (settings().workspaces[k].id.value == workspace_id) workspace = k;
  }
  std::optional<std::size_t> target;
  if (!agent_name.empty()) {
    // The search ends at the first match, so of two running agents with the same name in this
    // workspace the earlier one in the list gets the prompt.
    for (std::size_t k = 0; k < fleet.chat_agents.size() && !target; ++k) {
      if (workspace && fleet.chat_agents[k].workspace == *workspace && !fleet.chat_agents[k].stopped && fleet.chat_agents[k].name == agent_name)
        target = k;
    }
    if (!target) return base::failf("No running agent named \"{}\" in this workspace", agent_name);
  } else {
    // Without a name the selected agent is used, provided it runs in the button's own workspace. A
    // selection in another workspace is not followed, so the prompt does not land in the wrong
    // place.
    if (shell_state.selected_chat && *shell_state.selected_chat < fleet.chat_agents.size() && workspace &&
        fleet.chat_agents[*shell_state.selected_chat].workspace == *workspace &&
        !fleet.chat_agents[*shell_state.selected_chat].stopped)
      target = shell_state.selected_chat;
    if (!target) return base::fail(std::string("Select an agent in this workspace, or give the button an agent name"));
  }
  // The follow-up is built after the prompt was accepted; when sending fails, the "then" action
  // does not run.
  if (auto sent = fleet.chat_agents[*target].send_task(prompt); !sent) return base::fail(sent.error());
  plugin_panel::Request follow;
  if (then != request.form.end() && then->second.is_string() && !then->second.get_string().empty())
    follow.action = std::string(then->second.get_string());
  return follow;
}

// Sends the user's wish with the instructions for building a tab, either to a newly started agent
// or to an existing one, as the prompt's choice says. Every failure is written to the prompt and
// returns before the prompt is closed, so the user's text is kept for another try.
void Deskloom::send_tab_request(const std::string& text) {
  static constexpr std::string_view instruction =
      "You are building a custom tab for this Verlith workspace. A tab is a workspace plugin: either an MCP server over "
      "stdio (any language; a single Python file is typical) that implements an `verlith_panel` tool returning the tab's "
      "view, or just a web address. Views are JSON: {\"title\", \"blocks\": [...], \"refresh_every\": seconds} with blocks "
      "heading, text, markdown, status, table (rows may carry an action), button (action, or prompt+agent to message an "
      "agent), form, card, columns, divider, image (path in the workspace), meter, badges, chart (line/bar/scatter), canvas "
      "(shapes), terminal (a command run in a pseudo-terminal inside the tab) and file (a workspace file rendered by type). "
      "A view may instead carry \"html\" (a self-contained page; window.verlith.action(name, form) and "
      "window.verlith.call(tool, args) reach your tools) or \"url\". Deskloom calls verlith_panel with {} on open and "
      "{\"action\", \"form\"} on presses; return the whole view each time. Send the notification "
      "notifications/verlith/refresh to refresh the tab yourself.\n\n"
      "Steps: (1) create the folder .verlith/tabs/<name>/ in the workspace; put the plugin there, for example tab.py; (2) "
      "write .verlith/tabs/<name>/tab.json like {\"name\": \"<name>\", \"description\": \"...\", \"command\": \"python\", "
      "\"args\": [\"tab.py\"]} (or {\"name\": \"<name>\", \"url\": \"http://...\"} for a page); relative args resolve inside "
      "that folder; (3) call deskloom_plugin with {\"operation\": \"scan\"} so the tab is registered from the file, then "
      "{\"operation\": \"check\", \"name\": \"<name>\"} and fix anything it reports; (4) try it with deskloom_plugin call / "
      "page_text, and tell the user what the tab does and where its files are. Use deskloom_workspace when the tab needs to "
      "know about this workspace's agents. Use `python` as the command on Windows and `python3` elsewhere, or whichever "
      "interpreter the workspace already uses.\n\nThe user's request:\n";
  // The user's text has to come last, because the instruction ends with the heading that
  // introduces it.
  const std::string request = std::string(instruction) + text;
  plugin_tools::PluginsPart::TabPrompt& prompt = plugins.tab_prompt();
  std::string name;
  if (const auto* provider = std::get_if<structured::ProviderKind>(&prompt.choice)) {
    auto started =
        start_structured_at(*provider, shell_state.selected_workspace, shell_state.selected_room, std::nullopt);
    if (!started) {
      prompt.error = started.error();
      return;
    }
    // Starting returns an identity and not a position, so the new entry is looked up before it is
    // used.
    auto index = chat_index(*started);
    if (!index) {
      prompt.error = "The new agent is not listed";
      return;
    }
    // A new agent may not have its conversation yet, so the request is queued on it instead of
    // being sent with send_task as for an existing agent below.
    fleet.chat_agents[*index].queued_prompt = request;
    name = fleet.chat_agents[*index].name;
  } else if (const auto* agent = std::get_if<std::size_t>(&prompt.choice)) {
    if (*agent >= fleet.chat_agents.size()) {
      prompt.error = "That agent is gone";
      return;
    }
    // A chosen agent that is still starting is refused here rather than given a queued prompt, and
    // the user can send again once it is ready.
    if (!fleet.chat_agents[*agent].conversation) {
      prompt.error = "Agent is starting";
      return;
    }
    if (auto sent = fleet.chat_agents[*agent].send_task(request); !sent) {
      prompt.error = sent.error();
      return;
    }
    name = fleet.chat_agents[*agent].name;
  } else {
    // No choice was made: the prompt stays open and unchanged.
    return;
  }
  // Reached only once the request was queued or sent, so clearing the text here loses nothing.
  prompt.open = false;
  prompt.text.clear();
  shell_state.status = fmt::format("Tab request sent to {}. The tab appears in the strip when the agent registers it.", name);
}

// --- calls from terminal agents and plugin processes ---

void Deskloom::answer_workspace_call(std::size_t workspace, local_tools::Call& call) {
  // Captures the call by reference and sends through call.reply, so it must not be used after that
  // reply has been moved away, unless it was put back first.
  auto answer = [&](const base::Result<Value>& result) { base::ignore(call.reply.send(plugin_tools::owner_reply(result))); };
  if (call.tool == "deskloom_mcp_tools") {
    // The shared plugins are started before the list is built, since the definitions offered to
    // the caller include tools of the workspace's plugins.
    start_shared_plugins(workspace);
    base::ignore(call.reply.send(mcp_server::terminal_tool_list_reply(plugin_tool_definitions(workspace))));
    return;
  }
  if (call.tool == "deskloom_workspace") {
    // The workspace may have been removed since the caller was started, so its index is checked
    // before it is used; the image tool does the same.
    if (workspace < settings().workspaces.size()) answer(workspace_snapshot_value(workspace));
    else answer(base::fail(std::string("Tool caller workspace no longer exists")));
    return;
  }
  if (call.tool == "deskloom_plugin") {
    plugin_tool_in_workspace(workspace, call.arguments, plugin_tools::BridgeReply{std::move(call.reply)});
    return;
  }
  if (call.tool == "deskloom_read_image") {
    if (workspace < settings().workspaces.size())
      image_tools::dispatch(workers, settings().workspaces[workspace].directory, std::move(call.arguments), std::move(call.reply));
    else answer(base::fail(std::string("Tool caller workspace no longer exists")));
    return;
  }
  // An unknown name may still be a tool of a shared plugin. The sender is wrapped for that
  // attempt; if no plugin takes the call, it is unwrapped and put back into the call, because the
  // refusal below answers through it. The unwrapping relies on the reply still holding a
  // BridgeReply.
  Reply reply = plugin_tools::BridgeReply{std::move(call.reply)};
  if (shared_plugin_call(workspace, call.tool, call.arguments, reply)) return;
  call.reply = std::move(std::get<plugin_tools::BridgeReply>(reply).sender);
  answer(base::fail(fmt::format(
      "{} is available to structured agents only; a terminal session or plugin has deskloom_plugin, deskloom_workspace "
      "and deskloom_read_image",
      call.tool)));
}

}  // namespace deskloom
