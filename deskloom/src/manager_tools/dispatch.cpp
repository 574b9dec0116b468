/*
 * Serves the tool calls of structured agents, terminals and plugin processes, one coordinate()
 * step at a time. A step collects finished inspections, releases answers that were waiting for the
 * manager state to be saved, answers terminal and plugin calls, and then takes at most one call
 * from each structured agent, in turn and within a time budget. Calls on the manager path run at
 * once, but their results wait in held_bridge or held_native until nothing is unsaved. Inspections
 * run on a worker and join the same two lists when they finish.
 */
#include "manager_tools/dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "application_view/connections_part.hpp"
#include "base/text.hpp"
#include "base/worker.hpp"
#include "conversation_view/chat_agent.hpp"
#include "coordination/requests.hpp"
#include "image_tools/image_tools.hpp"
#include "manager_inbox/inbox.hpp"
#include "manager_runtime/managers.hpp"
#include "manager_tools/collaboration.hpp"
#include "manager_tools/worker_message.hpp"
#include "mcp_server/mcp_server.hpp"
#include "plans_view/plan_tool.hpp"
#include "plans_view/plans_ui.hpp"
#include "plugin_tools/plugins_part.hpp"
#include "storage/settings.hpp"

namespace manager_tools {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using conversation_view::ChatAgent;
using local_tools::OwnerReply;
using manager_tools::ToolCallRef;
using manager_tools::ToolResult;
using Provider = provider_catalog::Provider;


// These names lack the "deskloom_" prefix, so the prefix test in serve_structured_agent would take
// them for plugin tools; that is why it asks here as well.
bool application_tool(std::string_view tool) {
  return tool == "application_invoke" || tool == "application_actions" || tool == "application_observe" ||
         tool == "application_connections";
}

OwnerReply failed_reply(std::string text) {
  OwnerReply reply;
  reply.class_ = "failed";
  // The digest and the size are taken while the text is still whole; moving it into the body has
  // to come last.
  reply.digest = local_tools::digest(text);
  reply.total_bytes = text.size();
  reply.body = std::move(text);
  return reply;
}

// A direct answer over the bridge; a client that gave up cannot be told.
void answer(local_tools::Call& call, OwnerReply reply) { base::ignore(call.reply.send(std::move(reply))); }

bool agent_busy(const ChatAgent& agent) {
  // An effort that was chosen but not yet applied counts as busy, even for an agent without a
  // conversation. The inspection uses a different test, which looks at the queued prompt instead.
  if (!agent.effort.empty() && !agent.effort_applied) return true;
  return agent.conversation && agent.conversation->working();
}

// A structured agent's room is known by its identifier; an unknown one is outside the list.
Value room_name(const storage::Workspace& workspace, base::GroupId group) {
  // Room names and room identifiers are two lists joined by position. The loop ends at the shorter
  // one, so a room without an identifier is never matched.
  for (std::size_t k = 0; k < workspace.group_ids.size() && k < workspace.groups.size(); ++k) {
    if (workspace.group_ids[k] == group) return Value(workspace.groups[k]);
  }
  return nullptr;
}

// The configuration options an ACP or Claude Code conversation advertises, each with its choices
// and current value, so that a manager names only settings the provider offers; null for an agent
// without such a conversation.
Value provider_settings(const ChatAgent& agent) {
  const acp::Conversation* conversation = agent.acp();
  // Null and an empty list differ for the reader: null means there is no such conversation, an
  // empty list means there is one that offers no options.
  if (!conversation) return nullptr;
  Array options;
  for (const acp::ConfigOption& option : conversation->state().config_options) {
    Array choices;
    choices.reserve(option.choices.size());
    for (const acp::ConfigChoice& choice : option.choices)
      choices.emplace_back(Object{{"name", choice.name}, {"value", choice.value}});
    Object entry(4);
    entry.emplace("category", option.category);
    entry.emplace("choices", std::move(choices));
    entry.emplace("current", option.current);
    entry.emplace("id", option.id);
    options.emplace_back(std::move(entry));
  }
  return Value(std::move(options));
}

std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned type would turn into a huge
  // time; -5 becomes 0 instead.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

void ToolDispatch::arm_tool_bridge(ChatAgent& agent) {
  if (!agent.bridge) return;
  const std::function<void()> wake = host_->waker();
  if (!wake) return;
  // The hook goes in before the queue is looked at. In the other order, a call sent between the
  // look and the hook would wake nobody.
  agent.bridge->calls().set_on_send(wake);
  // A call that arrived before the bridge was armed woke nobody.
  if (agent.bridge->calls().size() > 0) wake();
}

// The index is used unchecked, so a caller must first make sure that the workspace still exists,
// as both callers here do. Structured agents come first in the list, followed by the entries the
// host supplies for its terminals.
Value ToolDispatch::workspace_snapshot_value(std::size_t workspace_index) const {
  const storage::Workspace& workspace = host_->settings().workspaces[workspace_index];
  Array agents_list;
  Array terminals = host_->terminal_entries(workspace_index);
  agents_list.reserve(host_->structured_agents().size() + terminals.size());
  for (const ChatAgent& agent : host_->structured_agents()) {
    if (agent.workspace != workspace_index) continue;
    Object entry(8);
    if (agent.activity) entry.emplace("activity", *agent.activity);
    else entry.emplace("activity", nullptr);
    entry.emplace("busy", agent_busy(agent));
    entry.emplace("kind", "structured");
    entry.emplace("name", agent.name);
    entry.emplace("provider", conversation_view::provider_label(agent.provider));
    entry.emplace("room", room_name(workspace, agent.group));
    entry.emplace("running", !agent.stopped);
    agents_list.emplace_back(std::move(entry));
  }
  for (Value& entry : terminals) agents_list.emplace_back(std::move(entry));
  Array plugin_list;
  for (const storage::WorkspacePlugin& plugin : workspace.plugins) {
    Object entry;
    entry.emplace("enabled", plugin.enabled);
    entry.emplace("name", plugin.server.name);
    entry.emplace("tab", plugin.panel);
    plugin_list.emplace_back(std::move(entry));
  }
  Array rooms;
  for (std::size_t k = 0; k < workspace.groups.size(); ++k) {
    Object entry;
    // A room beyond the end of the identifier list is still shown, with a null id, so the list of
    // rooms stays complete.
    if (k < workspace.group_ids.size()) entry.emplace("id", workspace.group_ids[k].value);
    else entry.emplace("id", nullptr);
    entry.emplace("name", workspace.groups[k]);
    rooms.emplace_back(std::move(entry));
  }
  Object place;
  place.emplace("directory", workspace.directory);
  place.emplace("id", workspace.id.value);
  place.emplace("name", workspace.name);
  Object snapshot;
  snapshot.emplace("agents", std::move(agents_list));
  snapshot.emplace("plugins", std::move(plugin_list));
  snapshot.emplace("rooms", std::move(rooms));
  snapshot.emplace("workspace", std::move(place));
  return Value(std::move(snapshot));
}

// Hands a result to the agent's Codex connection and returns true only when it was accepted.
// Without dynamic tools it returns false and tells the host nothing; a failed hand-over is
// reported to the host and, with stop_on_failure, also ends the conversation.
bool ToolDispatch::finish_codex_tool(ChatAgent& agent, const codex::ToolCall& call, const ToolResult& result,
                                 bool stop_on_failure) {
  conversation_view::DynamicTools* tools = agent.dynamic_tools();
  if (!tools) return false;
  if (auto finished = tools->finish(call, result); !finished) {
    host_->answer_refused(finished.error());
    if (stop_on_failure && agent.conversation) agent.conversation->stop();
    return false;
  }
  host_->answer_handed();
  return true;
}

namespace {

// Peer messages ride only on answers shorter than this.
constexpr std::size_t inbox_answer_limit = 65536;

// Measures the answer as it would be written: the compact JSON of a value, or the plain text of an
// error.
std::size_t result_bytes(const ToolResult& result) {
  return result ? manager_tools::compact(*result).size() : result.error().size();
}

std::string with_inbox_text(std::string_view text, const Object& content) {
  return fmt::format("{}\nIncoming peer messages: {}", text, manager_tools::compact(Value(content)));
}

}  // namespace

// Binds waiting peer messages to the held answers that can carry them, and returns true if at
// least one was bound. That tells release_held_answers to keep the answers back, because the
// binding itself has to be saved before anything is sent.
bool ToolDispatch::prepare_peer_inboxes() {
  if (!host_->managers().persistent() || !host_->managers().storage_error().empty()) return false;
  struct Candidate {
    manager::AgentId agent;
    std::string session;
    std::string call_id;
  };
  std::vector<Candidate> candidates;
  for (const manager_tools::PendingOwnerReply& held : held_bridge) {
    // An answer without a session has nothing to bind to, and a long one gets no messages added.
    // The limit itself is excluded: 65535 bytes qualify, 65536 do not.
    if (held.call.session.empty() || result_bytes(held.result) >= inbox_answer_limit) continue;
    candidates.push_back({held.call.agent, held.call.session, held.call.call_id});
  }
  for (const manager_tools::PendingNativeReply& held : held_native) {
    if (result_bytes(held.result) >= inbox_answer_limit) continue;
    // A held Codex answer stores no session, so it is read from the agent that still has the same
    // id and generation and is not stopped. A restarted agent has another generation and gets no
    // messages bound here.
    for (const ChatAgent& agent : host_->structured_agents()) {
      if (agent.id != held.agent || agent.generation != held.generation || agent.stopped) continue;
      if (auto session = agent.session_id()) candidates.push_back({held.agent, *session, held.call.call_id});
      break;
    }
  }
  bool bound = false;
  for (const Candidate& c : candidates) {
    // Asking the state first avoids an edit for calls that have nothing waiting.
    if (!manager_inbox::peer_inbox_ready(host_->managers().state(), c.agent, c.session, c.call_id)) continue;
    auto prepared = host_->managers().edit([&](manager::ManagerEngine& engine) {
      return engine.prepare_peer_inbox(c.agent, c.session, c.call_id);
    });
    // A refused preparation leaves the answer without peer messages.
    bound = bound || prepared.value_or(false);
  }
  return bound;
}

void ToolDispatch::peer_inbox_handoff(manager::AgentId agent, const std::string& session, const std::string& call_id,
                                  bool delivered) {
  // A refused hand-off leaves the batch to the end of the turn, which settles it as uncertain.
  base::ignore(host_->managers().edit([&](manager::ManagerEngine& engine) -> base::Status {
    engine.peer_inbox_handoff(agent, session, call_id, delivered);
    return base::ok();
  }));
}

namespace {

// The `deskloom_workspace` answers of the structured agents' step under way, one per workspace
// index asked for: the snapshot built once, with its reply line written once; later calls of the
// step get the same line (over the bridge) or the same value (to Codex). Emptied when a step
// begins and whenever a call of another tool is served, which may change what a snapshot shows;
// the storage stays from frame to frame, so an idle step allocates nothing.
struct StepWorkspaceAnswer {
  // A position in the workspace list, which is good enough as a key because the entries do not
  // outlive the step.
  std::size_t workspace;
  ToolResult value;
  OwnerReply reply;
};
// The list belongs to the thread and not to a ToolDispatch object, so coordinate() has to empty it
// before the first call of a step is served.
thread_local std::vector<StepWorkspaceAnswer> step_workspace_answers;

}  // namespace

void ToolDispatch::coordinate() {
  step_workspace_answers.clear();
  // Collected before the release below, so a finished inspection can be answered in this same step
  // when nothing is left to save.
  collect_inspections();
  release_held_answers();
  answer_terminal_calls();

  // The count is fixed before the loop. Agents that a launch appends during the step lie beyond it
  // and are reached in a later step.
  const std::size_t n = host_->structured_agents().size();
  if (n == 0) return;
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k < n; ++k) {
    // The first agent is served whatever the clock says, so each step makes progress. The clock
    // starts after the held answers and terminal calls, so their time does not count against the
    // budget.
    if (k > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >=
                     manager_tools::dispatch_budget_seconds) {
      // Some agents were not reached, so another frame is asked for soon; without it their calls
      // would wait until something else woke the application.
      host_->repaint_after(0.016);
      return;
    }
    // The list may have become shorter since the last step, which would leave the cursor past its
    // end.
    if (cursor >= n) cursor = 0;
    const std::size_t i = cursor;
    // The cursor moves on before the call is served, so the next step goes on with the following
    // agent. With three agents and the cursor at 2 the order is 2, 0, 1; if the time runs out
    // after agent 2, the next step begins at 0.
    cursor = i + 1 == n ? 0 : i + 1;
    serve_structured_agent(i);
  }
}

// Sends the answers whose effects are now stored. Bridge answers go back through their own sender,
// while Codex answers first need their agent to be found again by id and generation.
void ToolDispatch::release_held_answers() {
    if (held_bridge.empty() && held_native.empty()) return;
  // While a change is unsaved everything stays held, so that no agent is told of an effect that
  // could still be lost.
  if (host_->managers().has_unsaved()) return;
  // Binding waiting peer messages changes the state: the answers leave once that is saved.
  if (prepare_peer_inboxes()) return;
  // The error goes into the making of each answer below, and while there is one no peer messages
  // are attached.
  const std::string error = host_->managers().storage_error();
  // The list is moved out and then cleared, because a moved-from vector has no promised content.
  // The loop works on its own copy of the list.
  std::vector<manager_tools::PendingOwnerReply> bridge = std::move(held_bridge);
  held_bridge.clear();
  for (manager_tools::PendingOwnerReply& held : bridge) {
    OwnerReply reply = manager_tools::owner_reply(host_->managers().state(), error, held.call, held.result);
    std::optional<Object> content;
    if (error.empty())
      content = manager_inbox::peer_inbox_content(host_->managers().state(), held.call.agent, held.call.session, held.call.call_id);
    if (content && reply.class_ == "applied") {
      Value body;
      // The size is measured again because this is the finished reply and not the result measured
      // at binding. If it is missing or too long, a short note with the receipt takes its place,
      // so the peer messages still travel and the full result can be read separately.
      if (reply.result && manager_tools::compact(*reply.result).size() < inbox_answer_limit) {
        body = std::move(*reply.result);
      } else {
        Object unavailable;
        unavailable.emplace("body_unavailable_inline", true);
        unavailable.emplace("detail", "Read the original tool result with deskloom_result.");
        unavailable.emplace("receipt_id", reply.receipt);
        body = Value(std::move(unavailable));
      }
      reply.result = manager_tools::append_inbox(std::move(body), *content);
    } else if (content) {
      // A reply that is not "applied" carries text instead of a JSON result, so the messages are
      // added to that text.
      reply.body = with_inbox_text(reply.body.value_or(""), *content);
    }
    const bool delivered = held.reply.send(std::move(reply)).has_value();
    // The outcome is reported after the send, since only then is it known whether the messages
    // reached the agent.
    if (content) peer_inbox_handoff(held.call.agent, held.call.session, held.call.call_id, delivered);
  }
  std::vector<manager_tools::PendingNativeReply> native = std::move(held_native);
  held_native.clear();
  for (manager_tools::PendingNativeReply& held : native) {
    std::optional<std::string> session;
    ChatAgent* agent = nullptr;
    for (ChatAgent& candidate : host_->structured_agents()) {
      // Two things are sought among the agents with the same id and generation. The session is
      // taken even from a stopped one, so that the receipt can be looked up, but the answer goes
      // only to one that is running and has its tools.
      if (candidate.id != held.agent || candidate.generation != held.generation) continue;
      if (!session) session = candidate.session_id();
      if (!agent && !candidate.stopped && candidate.dynamic_tools()) agent = &candidate;
    }
    const ToolCallRef ref{held.call.call_id, held.call.tool, held.call.arguments};
    ToolResult result = manager_tools::native_after_durable_commit(host_->managers().state(), error, held.agent,
                                                                   session.value_or(""), ref, held.retired, held.result);
    std::optional<Object> content;
    if (error.empty() && session)
      content = manager_inbox::peer_inbox_content(host_->managers().state(), held.agent, *session, held.call.call_id);
    if (content) {
      result = result ? ToolResult(manager_tools::append_inbox(std::move(*result), *content))
                      : ToolResult(base::fail(with_inbox_text(result.error(), *content)));
    }
    // A stopped or restarted agent's answer is dropped; its receipt answers a retry.
    const bool delivered = agent && finish_codex_tool(*agent, held.call, result, false);
    // The session can be read here because content is filled only when there was one.
    if (content) peer_inbox_handoff(held.agent, *session, held.call.call_id, delivered);
  }
}

void ToolDispatch::answer_terminal_calls() {
  host_->each_terminal_call([this](std::size_t workspace, local_tools::Call& call) { answer_workspace_call(workspace, call); });
  // Plugin processes call the application's tools from their own workspace.
  for (auto& [key, call] : host_->plugins().panels().poll_calls()) {
    // The key names the workspace by identifier, so its current position has to be searched for on
    // each call; the plugin may have outlived its workspace.
    std::optional<std::size_t> workspace;
    for (std::size_t k = 0; k < host_->settings().workspaces.size(); ++k) {
      if (host_->settings().workspaces[k].id.value == key.first) workspace = k;
    }
    if (workspace) answer_workspace_call(*workspace, call);
    else answer(call, failed_reply("The plugin's workspace no longer exists"));
  }
}

// Gathers what the manager tools need to know about the caller. If the agent's workspace index is
// out of range the workspace field keeps its default, and the session is empty as long as the
// agent has none.
manager_tools::Caller ToolDispatch::tool_caller(const ChatAgent& agent) const {
  manager_tools::Caller caller;
  caller.id = agent.id;
  if (agent.workspace < host_->settings().workspaces.size()) caller.workspace = host_->settings().workspaces[agent.workspace].id;
  caller.stopped = agent.stopped;
  caller.session = agent.session_id();
  caller.allow_edits = agent.allow_edits;
  return caller;
}

// Builds the context for one manager call. It is meant for immediate use: the graph pointer leads
// into the live settings, and the callbacks capture this object and the agent's index.
manager_tools::CallContext ToolDispatch::tool_context(std::size_t agent_index) {
  manager_tools::CallContext context_;
  context_.installed = [this](std::string_view provider) {
    // Only providers with a located command count. A name that matches none of the five gives
    // false, just like a provider that is not installed.
    for (const auto& [kind, command] : host_->located()) {
      if (!command) continue;
      const bool same = (kind == Provider::Codex && provider == "codex") ||
                        (kind == Provider::Claude && provider == "claude") ||
                        (kind == Provider::Kiro && provider == "kiro") ||
                        (kind == Provider::Cursor && provider == "cursor") ||
                        (kind == Provider::OpenCode && provider == "opencode");
      if (same) return true;
    }
    return false;
  };
  context_.now = unix_seconds;
  if (host_->structured_agents()[agent_index].workspace < host_->settings().workspaces.size()) {
    const storage::Workspace& workspace = host_->settings().workspaces[host_->structured_agents()[agent_index].workspace];
    context_.graph = &workspace.collaboration;
    context_.folder = workspace.directory;
  }
  // The callback looks the agent up by index when it runs instead of keeping a reference, because
  // a launch can append agents and move the list in memory.
  context_.plan = [this, agent_index](const Value& arguments) -> ToolResult {
    const ChatAgent& agent = host_->structured_agents()[agent_index];
    return plans_view::plan_tool_call(host_->settings().workspaces, agent.workspace, agent.allow_edits, arguments,
                                      host_->managers(), host_->plans());
  };
  return context_;
}

// Takes at most one call and routes it by tool name. Image, tool list, plugin, application and
// workspace calls leave early; what remains goes to the coordination tools for an unmanaged Codex
// agent, or else to the manager path. The order of the branches matters, since each one relies on
// the earlier ones having returned.
void ToolDispatch::serve_structured_agent(std::size_t index) {
  ChatAgent& agent = host_->structured_agents()[index];
  // A managed agent's call is not even taken while the manager state is not persistent, changed,
  // being saved or in error. It stays in its queue and is served in a later step.
  if (agent.managed && (!host_->managers().persistent() || host_->managers().saving() || !host_->managers().storage_error().empty() ||
                        host_->managers().dirty()))
    return;
  std::optional<local_tools::Call> bridge_call;
  if (agent.bridge) {
    if (auto taken = agent.bridge->calls().try_recv()) bridge_call = std::move(*taken);
  }
  std::optional<codex::ToolCall> codex_call;
  // The bridge goes first, and a Codex call is taken only when the bridge had none. From here on
  // exactly one of the two is set, which the code below relies on when it tests bridge_call alone.
  if (!bridge_call) {
    conversation_view::DynamicTools* tools = agent.dynamic_tools();
    if (!tools) return;
    codex_call = tools->take_call();
    if (!codex_call) return;
  }
  // These are views into the call that was taken, not copies. A branch that moves the call's parts
  // away must not read them afterwards.
  const std::string_view tool = bridge_call ? std::string_view(bridge_call->tool) : std::string_view(codex_call->tool);
  const Value& arguments = bridge_call ? bridge_call->arguments : codex_call->arguments;
  const std::string_view call_id = bridge_call ? std::string_view(bridge_call->request_id) : std::string_view(codex_call->call_id);
  if (tool != "deskloom_workspace") step_workspace_answers.clear();

  // Calls answered at once.
  if (bridge_call) {
    // The reply sender is handed over with the job, so the image code sends the answer itself.
    // Only bridge calls are handled here; the same name from Codex goes on to the branches below.
    if (tool == "deskloom_read_image") {
      if (agent.stopped) answer(*bridge_call, image_tools::reply(base::fail("Agent session is stopped")));
      else if (agent.workspace >= host_->settings().workspaces.size())
        answer(*bridge_call, image_tools::reply(base::fail("Tool caller workspace no longer exists")));
      else
        image_tools::dispatch(host_->workers(), host_->settings().workspaces[agent.workspace].directory, std::move(bridge_call->arguments),
                              std::move(bridge_call->reply));
      return;
    }
    if (tool == "deskloom_mcp_tools") {
      // A process that outlived its agent, or anything that read its token, starts nothing.
      if (agent.stopped) {
        answer(*bridge_call, failed_reply("Agent session is stopped"));
        return;
      }
      host_->plugins().start_shared(host_->settings(), agent.workspace);
      answer(*bridge_call, mcp_server::tool_list_reply(plugin_tools::PluginsPart::tool_definitions(host_->settings(), agent.workspace)));
      return;
    }
  }
  // Plugin calls: `deskloom_plugin` and the workspace's exposed plugin tools, answered now or by
  // a later frame.
  if (tool == "deskloom_plugin") {
    // The answer may be given in a later frame, so the Codex form carries the agent's id and
    // generation instead of an index or a reference, either of which could be out of date by then.
    plugin_tools::Reply reply = bridge_call ? plugin_tools::Reply(plugin_tools::BridgeReply{std::move(bridge_call->reply)})
                                            : plugin_tools::Reply(plugin_tools::CodexReply{*codex_call, agent.id, agent.generation});
    if (agent.stopped) host_->plugins().deliver_reply(std::move(reply), base::fail(std::string("Agent session is stopped")));
    else host_->plugins().tool_in_workspace(agent.workspace, arguments, std::move(reply));
    return;
  }
  if (!tool.starts_with("deskloom_") && !application_tool(tool) && !agent.stopped) {
    plugin_tools::Reply reply = bridge_call ? plugin_tools::Reply(plugin_tools::BridgeReply{std::move(bridge_call->reply)})
                                            : plugin_tools::Reply(plugin_tools::CodexReply{*codex_call, agent.id, agent.generation});
    // True means that a shared plugin took the call together with its reply. On false the call is
    // still open and goes on to the branches below.
    if (host_->plugins().shared_call(agent.workspace, tool, arguments, reply)) return;
    // The sender was moved into the reply for the attempt and has to come back, or the later
    // branches could not answer. The Codex call was copied, so it needs no such step.
    if (bridge_call) bridge_call->reply = std::move(std::get<plugin_tools::BridgeReply>(reply).sender);
  }
  const bool in_workspace = agent.workspace < host_->settings().workspaces.size();
  if (application_tool(tool)) {
    // Accepted calls are answered by ticket in a later frame; a refusal is answered now.
    auto ticket = host_->applications().submit_call(application_view::application_caller(host_->settings(), host_->structured_agents(), index), std::string(call_id), std::string(tool), arguments);
    // The ticket ties the later result to its way back: the bridge sender itself, or for Codex a
    // route made of the agent's id, its generation and the call.
    if (ticket) {
      if (bridge_call) host_->applications().hold(*ticket, std::move(bridge_call->reply));
      else host_->applications().hold(*ticket, application_view::NativeApplicationRoute{agent.id, agent.generation, *codex_call});
    } else if (bridge_call) {
      answer(*bridge_call, local_tools::application_reply(std::unexpected(
                               application_connections::ApplicationRuntimeError::refused(ticket.error()))));
    } else {
      finish_codex_tool(host_->structured_agents()[index], *codex_call, ToolResult(base::fail(ticket.error())), false);
    }
    return;
  }
  if (tool == "deskloom_workspace") {
    if (agent.stopped || !in_workspace) {
      const std::string refusal =
          agent.stopped ? "Agent session is stopped" : "Application tool caller workspace no longer exists";
      if (bridge_call) answer(*bridge_call, failed_reply(refusal));
      else finish_codex_tool(agent, *codex_call, ToolResult(base::fail(refusal)), false);
      return;
    }
    auto shared_at = std::find_if(step_workspace_answers.begin(), step_workspace_answers.end(),
                                  [&](const StepWorkspaceAnswer& kept) { return kept.workspace == agent.workspace; });
    // Only the first request for a workspace in a step builds the snapshot. If three agents of one
    // workspace ask in a row, it is built once and the other two are served from the kept entry.
    if (shared_at == step_workspace_answers.end()) {
      OwnerReply reply = local_tools::prewritten_applied(workspace_snapshot_value(agent.workspace));
      // The value is moved out before the field is reset; the other order would lose it for the
      // Codex agents.
      ToolResult value(std::move(*reply.result));
      reply.result.reset();  // the line holds it
      shared_at = step_workspace_answers.insert(step_workspace_answers.end(),
                                                {agent.workspace, std::move(value), std::move(reply)});
    }
    // Each bridge caller gets a copy of the line, so the kept reply stays usable for the next one.
    if (bridge_call) answer(*bridge_call, local_tools::line_copy(shared_at->reply));
    else finish_codex_tool(agent, *codex_call, shared_at->value, false);
    return;
  }

  // Coordination-only Codex agents.
  if (codex_call && !agent.managed) {
    // A launch appends agents: the caller is found again by its place before it is answered.
    const ToolResult result = agent.coordination && !agent.stopped
                                  ? coordination_tool(index, *codex_call)
                                  : ToolResult(base::fail("Coordination is not enabled for this agent"));
    // This is the one place that stops the conversation when the answer cannot be handed over.
    finish_codex_tool(host_->structured_agents()[index], *codex_call, result, true);
    return;
  }

  // The manager path: run now, answer once saved.
  const manager_tools::Caller caller = tool_caller(agent);
  const ToolCallRef ref{call_id, tool, arguments};
  bool required = manager_tools::receipt_required(ref);
  bool retired = false;
  // Whether the session's receipt namespace was retired is noted before the tool runs, and it
  // travels with the held answer. Without a session, or for a call that needs no receipt, it stays
  // false.
  if (required && caller.session) {
    if (auto name = host_->managers().state().receipt_namespace_for_session(caller.id, *caller.session))
      retired = host_->managers().state().namespace_retired(caller.id, *name);
  }
  ToolResult result = Value();
  if (tool == "deskloom_inspect") {
    // When this returns nothing, the inspection has taken over the call and its reply. When it
    // returns a refusal both are untouched, so the refusal can be held and answered like any other
    // result.
    auto refused = begin_inspection(index, bridge_call, codex_call);
    if (!refused) return;  // answered when a later frame collects it
    result = base::fail(std::move(*refused));
    // A refused inspection has changed nothing, so its answer asks for no receipt.
    required = false;
    retired = false;
  } else {
    // The context keeps only a raw pointer to the workplace, so the owner is declared before it
    // and outlives the call.
    std::unique_ptr<Workplace> place;
    manager_tools::CallContext call_context = tool_context(index);
    if (in_workspace) call_context.place = (place = host_->workplace(agent.workspace)).get();
    result = manager_tools::manager_tool_call(host_->managers(), caller, ref, call_context);
    // A failure gets a record as well, made from the same call reference and the error text.
    if (!result) manager_tools::record_failed_tool_receipt(host_->managers(), caller, ref, result.error());
  }
  if (bridge_call) {
    // The digest is taken now, while the views in ref still point into the call.
    manager_tools::HeldCall held{caller.id, caller.session.value_or(""), std::string(call_id),
                                 manager_tools::canonical_digest(ref), required, retired};
    held_bridge.push_back({std::move(bridge_call->reply), std::move(held), std::move(result)});
  } else {
    held_native.push_back({agent.id, agent.generation, std::move(*codex_call), retired, std::move(result)});
  }
}

// Starts an inspection on a worker and returns nothing on success, or the reason for a refusal.
// The checks come first and the call is moved only after the worker has started, so each refusal
// leaves it whole for the caller to answer.
std::optional<std::string> ToolDispatch::begin_inspection(std::size_t index, std::optional<local_tools::Call>& bridge_call,
                                                      std::optional<codex::ToolCall>& codex_call) {
  if (inspections.size() >= manager_tools::max_pending_inspections)
    return "Two workspace inspections are already running; retry shortly";
  const ChatAgent& agent = host_->structured_agents()[index];
  if (agent.stopped) return "Agent session is stopped";
  const std::optional<std::string> session = agent.session_id();
  if (!session) return "Agent session is not ready";
  const manager::ManagerSnapshot& snapshot = host_->managers().state();
  if (!snapshot.receipt_namespace_for_session(agent.id, *session))
    return "Durable receipt namespace is initializing; retry after manager state is saved";
  if (agent.workspace >= host_->settings().workspaces.size()) return "This agent has no manager role";
  const storage::Workspace& workspace = host_->settings().workspaces[agent.workspace];
  const manager::ManagerRecord* role = nullptr;
  for (const manager::ManagerRecord& record : snapshot.managers) {
    // Both kinds of scope name a workspace, so the manager of a single room is found here just as
    // the manager of the whole workspace is.
    const manager::WorkspaceId scope = std::visit([](const auto& s) { return s.workspace_id; }, record.scope);
    if (record.agent_id == agent.id && scope == workspace.id) {
      // The pointer leads into the live manager state. Nothing between here and its last use below
      // edits that state, and this has to stay so.
      role = &record;
      break;
    }
  }
  if (!role) return "This agent has no manager role";
  if (role->state == manager::ManagerRunState::NeedsAttention)
    return "Manager needs attention; a human must resume it from the deskloom before it can act";
  if (role->state != manager::ManagerRunState::Running) return "Manager is paused; resume it before performing actions";

  manager_tools::InspectionInput input;
  for (const ChatAgent& other : host_->structured_agents()) {
    if (other.workspace != agent.workspace) continue;
    const bool busy = other.queued_prompt.has_value() || (other.conversation && other.conversation->working());
    bool queued = false;
    // An agent counts as queued while it has a delivery that is not yet in one of the four end
    // states: finished, failed, cancelled or uncertain.
    for (const manager::Delivery& delivery : snapshot.deliveries) {
      if (delivery.target_agent_id == other.id && delivery.state != manager::DeliveryState::Finished &&
          delivery.state != manager::DeliveryState::Failed && delivery.state != manager::DeliveryState::Cancelled &&
          delivery.state != manager::DeliveryState::Uncertain) {
        queued = true;
        break;
      }
    }
    Object entry;
    entry.emplace("agent", other.name);
    entry.emplace("busy", busy);
    entry.emplace("dispatchPaused", other.paused);
    // The first condition that holds decides: stopped, busy, paused, queued, ready. A paused agent
    // with a waiting delivery is therefore shown as "paused", while the separate fields still tell
    // the rest.
    entry.emplace("phase", other.stopped ? "stopped" : busy ? "busy" : other.paused ? "paused" : queued ? "queued" : "ready");
    entry.emplace("provider", conversation_view::provider_label(other.provider));
    entry.emplace("providerSettings", provider_settings(other));
    entry.emplace("stopped", other.stopped);
    input.capabilities.emplace_back(std::move(entry));
  }
  // All that the worker is to report on is put into its input here, so it does not have to reach
  // into the host's lists while later frames change them.
  input.snapshot = snapshot;
  input.workspace = workspace.id;
  input.agent = agent.id;
  input.workspace_name = workspace.name;
  input.folder = workspace.directory;
  input.tasks = host_->managers().tasks(workspace.id);
  input.extra.emplace("collaboration", base::json::to_value(workspace.collaboration));
  input.extra.emplace("workspace_configuration_revision", manager_tools::workspace_configuration_revision(workspace));
  // Copied and not moved, because the call must still be complete if the worker cannot be started.
  input.arguments = bridge_call ? bridge_call->arguments : codex_call->arguments;
  std::function<void()> wake = host_->waker();
  auto started = manager_tools::spawn_inspection(host_->workers(), std::move(input), std::move(wake));
  if (!started) return started.error();
  manager_tools::PendingInspection pending;
  // The scope, session, generation and workspace are kept as they are now. collect_inspections
  // compares them with the state at the end, so a caller whose role or session changed meanwhile
  // does not get the result.
  pending.scope = role->scope;
  pending.result = std::move(*started);
  if (bridge_call) {
    pending.reply = std::move(bridge_call->reply);
    pending.request_id = bridge_call->request_id;
    pending.arguments = std::move(bridge_call->arguments);
  } else {
    pending.codex_call = std::move(*codex_call);
  }
  pending.session = *session;
  pending.agent = agent.id;
  pending.generation = agent.generation;
  pending.workspace = workspace.id;
  inspections.push_back(std::move(pending));
  return std::nullopt;
}

void ToolDispatch::collect_inspections() {
  auto& pending = inspections;
  for (std::size_t i = 0; i < pending.size();) {
    manager_tools::PendingInspection& p = pending[i];
    auto received = p.result.try_recv();
    // Empty means that the worker is still busy, so the entry stays for a later step. Other errors
    // mean that no result will come, and they are answered as a failure.
    if (!received && received.error() == base::TryRecvError::Empty) {
      ++i;
      continue;
    }
    ToolResult result = received ? std::move(*received) : ToolResult(base::fail("Workspace inspection worker stopped"));
    // The caller must still be the same live session holding the same running role.
    const ChatAgent* caller = nullptr;
    for (const ChatAgent& agent : host_->structured_agents()) {
      // An agent that has no session compares unequal to the stored one, so it fails this test
      // too.
      if (agent.id == p.agent && agent.generation == p.generation && !agent.stopped && agent.session_id() == p.session &&
          agent.workspace < host_->settings().workspaces.size() && host_->settings().workspaces[agent.workspace].id == p.workspace) {
        caller = &agent;
        break;
      }
    }
    bool authority = false;
    if (caller) {
      for (const manager::ManagerRecord& record : host_->managers().state().managers) {
        // The scope must equal the one the inspection began with. A manager moved from the
        // workspace to a single room in the meantime does not receive the wider view.
        if (record.agent_id == p.agent && record.scope == p.scope && record.state == manager::ManagerRunState::Running)
          authority = true;
      }
    }
    // This replaces even a successful result, so nothing that was inspected leaves without the
    // authority to see it.
    if (!authority) result = base::fail("Inspection caller session or manager authority changed");
    // A bridge call is answered even when the caller is gone, since its sender is still waiting. A
    // Codex call is dropped in that case, because there is no live agent to hand it to.
    if (p.reply) {
      const ToolCallRef ref{p.request_id, "deskloom_inspect", p.arguments};
      manager_tools::HeldCall held{p.agent, p.session, p.request_id, manager_tools::canonical_digest(ref), false, false};
      held_bridge.push_back({std::move(*p.reply), std::move(held), std::move(result)});
    } else if (caller && p.codex_call) {
      held_native.push_back({p.agent, p.generation, std::move(*p.codex_call), false, std::move(result)});
    }
    // Erasing moves the next entry to this position, so i is not advanced; p refers to another
    // entry or to none from here on.
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// The tools of agents that opted in to coordination without being managed. Results go straight
// back to the caller and do not wait in the held lists.
ToolResult ToolDispatch::coordination_tool(std::size_t index, const codex::ToolCall& call) {
  ChatAgent& caller = host_->structured_agents()[index];
  if (caller.workspace >= host_->settings().workspaces.size()) return base::fail("Tool caller workspace no longer exists");
  const storage::Workspace& workspace = host_->settings().workspaces[caller.workspace];
  if (call.tool == "deskloom_inspect") {
    // The arguments must be an empty object; null is refused just like an object with keys.
    if (!call.arguments.is_object() || !call.arguments.get_object().empty()) return base::fail("Inspect takes no arguments");
    Array listed;
    for (const ChatAgent& agent : host_->structured_agents()) {
      // Agents that have not opted in are left out, so they can be neither seen nor picked as a
      // recipient from this list.
      if (agent.workspace != caller.workspace || !agent.coordination) continue;
      Object entry;
      entry.emplace("busy", agent_busy(agent));
      entry.emplace("group", room_name(workspace, agent.group));
      if (auto reply = agent.latest_reply()) entry.emplace("latestReply", *reply);
      else entry.emplace("latestReply", nullptr);
      entry.emplace("name", agent.name);
      entry.emplace("stopped", agent.stopped);
      listed.emplace_back(std::move(entry));
    }
    Array groups;
    for (const std::string& group : workspace.groups) groups.emplace_back(group);
    Object answer_;
    answer_.emplace("agents", std::move(listed));
    answer_.emplace("groups", std::move(groups));
    answer_.emplace("plans", plans_view::plans_summary(host_->settings().workspaces, caller.workspace, host_->managers()));
    answer_.emplace("workspace", workspace.name);
    return Value(std::move(answer_));
  }
  if (call.tool == "deskloom_plan") {
    return plans_view::plan_tool_call(host_->settings().workspaces, caller.workspace, caller.allow_edits, call.arguments,
                                      host_->managers(), host_->plans());
  }
  if (call.tool == "deskloom_message") {
    auto message = coordination::Message::read(call.arguments);
    if (!message) return base::fail(message.error());
    // The size is counted in bytes, not characters: 16384 bytes pass and 16385 are refused. Text
    // in a script with several bytes per letter reaches the limit sooner.
    if (base::text::is_blank(message->text) || message->text.size() > 16384)
      return base::fail("Message must be nonempty and at most 16 KiB");
    ChatAgent* recipient = nullptr;
    for (ChatAgent& agent : host_->structured_agents()) {
      if (agent.coordination && !agent.stopped && agent.workspace == caller.workspace && agent.name == message->agent) {
        recipient = &agent;
        break;
      }
    }
    if (!recipient) return base::fail("Opted-in recipient not found in this workspace");
    if (recipient == &caller) return base::fail("An agent cannot message itself");
    // A managed agent gets its messages through the manager's queue, so this direct way in is
    // closed for it.
    if (recipient->managed) return base::fail("Use the manager queue for managed recipients");
    conversation_view::DynamicTools* tools = recipient->dynamic_tools();
    if (!tools) return base::fail("Recipient is still starting");
    if (auto received = tools->receive_peer(caller.name, message->text); !received) return base::fail(received.error());
    recipient->set_activity(fmt::format("Peer request from {}", caller.name));
    Object answer_;
    // The message has only been handed to the recipient's connection. The answer says so, to keep
    // the sender from reading "queued" as done.
    answer_.emplace("completion", "not yet observed");
    answer_.emplace("recipient", recipient->name);
    answer_.emplace("status", "queued");
    return Value(std::move(answer_));
  }
  if (call.tool == "deskloom_launch") return direct_launch(index, call);
  return base::fail("Unknown Deskloom tool");
}

// Starts up to the requested number of agents in the caller's workspace. The room, the provider,
// the names and the model are all checked before the first agent is started.
ToolResult ToolDispatch::direct_launch(std::size_t index, const codex::ToolCall& call) {
  if (host_->installing()) return base::fail("Provider installation is in progress");
  auto launch = coordination::Launch::read(call.arguments);
  if (!launch) return base::fail(launch.error());
  if (auto valid = launch->validate(); !valid) return base::fail(valid.error());
  if (launch->room_manager) return base::fail("Only workspace managers can create room managers");
  if (!launch->reasoning_effort.empty()) return base::fail("Effort-configured launches require the manager launch path");
  // Terminals, the requested agents and all structured agents that are not stopped count together.
  // With 3 terminals, 5 requested and 25 running the sum is 33, which is over the limit of 32
  // named in the message; with 24 running it is 32 and passes.
  std::uint64_t active = host_->terminal_activity() + launch->count;
  for (const ChatAgent& agent : host_->structured_agents()) active += agent.stopped ? 0 : 1;
  if (active > max_active_agents) return base::fail("Requested launch exceeds the 32 active-agent limit");
  const std::size_t workspace = host_->structured_agents()[index].workspace;
  const storage::Workspace& place = host_->settings().workspaces[workspace];
  const auto room_at = std::find(place.groups.begin(), place.groups.end(), launch->group);
  if (room_at == place.groups.end()) return base::fail("Room does not exist in this workspace");
  const std::size_t room = static_cast<std::size_t>(room_at - place.groups.begin());
  if (auto slots = host_->ensure_launch_slots(workspace, room, launch->count); !slots) return base::fail(slots.error());
  // Claude Code starts on its own road, as the manager launch path starts it.
  const structured::ProviderKind kind = launch->provider == "opencode" ? structured::ProviderKind::OpenCode
                                        : launch->provider == "cursor" ? structured::ProviderKind::Cursor
                                        : launch->provider == "kiro"   ? structured::ProviderKind::Kiro
                                        : launch->provider == "claude" ? structured::ProviderKind::Claude
                                                                       : structured::ProviderKind::Codex;
  const Provider tool = provider_catalog::from_kind(kind);
  const bool located = std::any_of(host_->located().begin(), host_->located().end(),
                                   [&](const auto& entry) { return entry.first == tool && entry.second.has_value(); });
  if (!located) return base::fail("Requested provider not installed");
  std::vector<std::string> names;
  // A single agent keeps the plain name, several get a number from 1. "Ada" with a count of 3
  // becomes "Ada 1", "Ada 2" and "Ada 3".
  for (std::uint64_t i = 1; i <= launch->count; ++i)
    names.push_back(launch->count == 1 ? launch->name : fmt::format("{} {}", launch->name, i));
  for (const ChatAgent& agent : host_->structured_agents()) {
    // Stopped agents keep their names reserved as well, since this test does not look at whether
    // an agent runs.
    if (agent.workspace == workspace && std::find(names.begin(), names.end(), agent.name) != names.end())
      return base::fail("An agent with that name already exists");
  }
  if (!launch->model.empty()) {
    const ChatAgent& caller = host_->structured_agents()[index];
    // The model is looked up among those that the caller's own conversation offers. A caller
    // without a conversation has an empty list, so any named model is refused and only the default
    // can be used.
    const auto models = caller.conversation ? caller.conversation->offered_models()
                                            : std::vector<std::pair<std::string, std::string>>{};
    const bool offered =
        std::any_of(models.begin(), models.end(), [&](const auto& model) { return model.first == launch->model; });
    if (!offered)
      return base::fail("Model is not in the provider catalogue; inspect the model picker or use an empty default");
  }
  // The name, edit permission and account are copied out before the loop, because each start
  // appends to the agent list and may move the caller's record.
  const std::string caller_name = host_->structured_agents()[index].name;
  const bool allow_edits = host_->structured_agents()[index].allow_edits;
  const std::optional<std::uint64_t> account = host_->structured_agents()[index].account;
  Array started;
  for (const std::string& name : names) {
    auto id = host_->start_structured(kind, workspace, room, account);
    if (!id) return base::fail(id.error());
    // The agent just started is the last in the list. The reference is good only until the next
    // start, so it is taken afresh in each round.
    ChatAgent& agent = host_->structured_agents().back();
    agent.name = name;
    agent.coordination = true;
    // The new agent gets the caller's own edit permission, so a caller that may not edit cannot
    // gain that right by delegating.
    agent.allow_edits = allow_edits;
    agent.initial_instruction = fmt::format("Task delegated by {} (agent-provided task):\n{}", caller_name, launch->task);
    agent.queued_prompt = agent.initial_instruction;
    agent.set_activity(launch->task);
    agent.pending_model = launch->model;
    agent.open_session = true;
    started.emplace_back(name);
  }
  Object answer_;
  answer_.emplace("agents", std::move(started));
  answer_.emplace("completion", "not yet observed");
  answer_.emplace("status", "starting");
  return Value(std::move(answer_));
}

// Serves terminals and plugin processes, which have no agent record and therefore no manager or
// coordination tools. Each branch either sends an answer or passes the sender on to the code that
// will.
void ToolDispatch::answer_workspace_call(std::size_t workspace, local_tools::Call& call) {
  // Inside this method the name stands for this lambda and not for the function above. It sends
  // through call.reply, so it can be used only while the sender is still there.
  auto answer = [&](const base::Result<base::json::Value>& result) { base::ignore(call.reply.send(plugin_tools::owner_reply(result))); };
  if (call.tool == "deskloom_mcp_tools") {
    host_->plugins().start_shared(host_->settings(), workspace);
    base::ignore(call.reply.send(mcp_server::terminal_tool_list_reply(plugin_tools::PluginsPart::tool_definitions(host_->settings(), workspace))));
    return;
  }
  if (call.tool == "deskloom_workspace") {
    // Built anew for each call; the snapshots kept for a step serve the structured agents only.
    if (workspace < host_->settings().workspaces.size()) answer(workspace_snapshot_value(workspace));
    else answer(base::fail(std::string("Tool caller workspace no longer exists")));
    return;
  }
  if (call.tool == "deskloom_plugin") {
    host_->plugins().tool_in_workspace(workspace, call.arguments, plugin_tools::BridgeReply{std::move(call.reply)});
    return;
  }
  if (call.tool == "deskloom_read_image") {
    if (workspace < host_->settings().workspaces.size())
      image_tools::dispatch(host_->workers(), host_->settings().workspaces[workspace].directory, std::move(call.arguments), std::move(call.reply));
    else answer(base::fail(std::string("Tool caller workspace no longer exists")));
    return;
  }
  plugin_tools::Reply reply = plugin_tools::BridgeReply{std::move(call.reply)};
  if (host_->plugins().shared_call(workspace, call.tool, call.arguments, reply)) return;
  // No plugin took the call, so the sender is put back before the refusal below is sent through
  // it.
  call.reply = std::move(std::get<plugin_tools::BridgeReply>(reply).sender);
  answer(base::fail(fmt::format(
      "{} is available to structured agents only; a terminal session or plugin has deskloom_plugin, deskloom_workspace "
      "and deskloom_read_image",
      call.tool)));
}

}  // namespace manager_tools
