/*
 * Moves work between the manager state in managers_ and the live agents in fleet_.chat_agents.
 * Each pass of step first reports what exists now: rooms, agent observations, provider events and
 * messages typed to managed agents. It then lets the manager advance through handoffs and tick,
 * and finally works off notices, remote prompts, deliveries, interrupts and worker launches.
 * Outcomes of deliveries and launches go back to managers_, which keeps the record of them.
 * Between full passes, serve only advances a manager whose saving is still under way.
 */
#include "manager_host/host.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "acp/conversation.hpp"
#include "base/text.hpp"
#include "codex/conversation.hpp"

namespace manager_host {

namespace {

using conversation_view::ChatAgent;
using manager::DeliveryKind;

// A clock set before 1970 gives 0; the plain cast would turn a negative count into a huge time.
std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The rule of a busy agent: an effort waiting to be applied, or a turn or prompt under way.
bool agent_busy(const ChatAgent& agent) {
  // An effort not yet applied holds back deliveries even when no turn is running. An agent with
  // neither a pending effort nor a conversation counts as free.
  if (!agent.effort.empty() && !agent.effort_applied) return true;
  return agent.conversation && agent.conversation->working();
}

// The label heads the note in the agent's console, and an empty one means no note; the origin
// travels with the prompt to the conversation.
struct Kind {
  std::string_view label;
  std::uint8_t origin;
};

Kind kind_of(DeliveryKind kind) {
  switch (kind) {
    case DeliveryKind::UserInstruction: return {"", structured::origin::user};
    case DeliveryKind::Assignment: return {"assignment", structured::origin::task_assignment};
    case DeliveryKind::Message: return {"delivery", structured::origin::delivered_message};
    case DeliveryKind::Control: return {"manager", structured::origin::manager_control};
    case DeliveryKind::Review: return {"review", structured::origin::review_request};
  }
  // Reached only by a value outside the listed kinds, which is then treated as a user instruction.
  return {"", structured::origin::user};
}

constexpr std::string_view instruction_prefix = "User instruction: ";
// This limit is applied to deliveries for every provider, not to Codex alone.
constexpr std::size_t codex_prompt_limit = codex::max_prompt_bytes;

}  // namespace

// Does nothing unless a save is outstanding. A repaint is requested only when tick raised or
// otherwise changed the acknowledgement count; deliveries and launches that became ready are taken
// up by step.
void Host::serve(gui::Context& context) {
  if (!managers_.saving()) return;
  const std::uint64_t taken = managers_.acknowledgements();
  managers_.tick(unix_seconds());
  if (managers_.acknowledgements() != taken) context.request_repaint();
}

// The status is written only on a failure, so it keeps its earlier text when all goes well and
// shows the last failure when several occur.
void Host::step(gui::Context& context, std::string& status) {
  // The waker is held by value, so the stored callback does not refer to this call's context.
  managers_.set_waker([waker = context.waker()] { waker.serve(); });
  managers_.launch_setup_failures([&](manager::AgentId id) -> std::optional<std::string> {
    for (const ChatAgent& agent : fleet_.chat_agents) {
      if (agent.id == id) return agent.launch_setup_error();
    }
    return std::nullopt;
  });
  // Rooms of every workspace, in settings order.
  std::vector<manager::GroupRecord> groups;
  for (const storage::Workspace& workspace : store_.settings().workspaces) {
    // Names and IDs are parallel lists, and the loop stops at the shorter: three names with two
    // IDs give two records.
    for (std::size_t k = 0; k < workspace.groups.size() && k < workspace.group_ids.size(); ++k) {
      groups.push_back(manager::GroupRecord{workspace.group_ids[k], workspace.id, workspace.groups[k]});
    }
  }
  managers_.sync_groups(groups);

  // A running manager carries on by itself: its attention mark is cleared.
  for (ChatAgent& agent : fleet_.chat_agents) {
    if (!agent.paused) continue;
    const std::optional<std::size_t> role = managers_.state().role_index(agent.id);
    if (role && managers_.state().managers[*role].state == manager::ManagerRunState::Running) agent.paused = false;
  }

  // Observations of the agents that have an identity.
  const std::uint64_t now_ms = agent_status::now_ms();
  std::vector<agent_status::AgentObservation> observations;
  for (const ChatAgent& agent : fleet_.chat_agents) {
    // An ID of 0 means the agent has no identity yet. The range test also protects the workspace
    // lookup further down.
    if (agent.id.value == 0 || agent.workspace >= store_.settings().workspaces.size()) continue;
    agent_status::AgentObservation& o = observations.emplace_back();
    o.display_name = agent.name;
    o.session_id = agent.session_id();
    // The live session ID is preferred; the saved one serves as long as the conversation has none
    // to give.
    if (!o.session_id) o.session_id = agent.saved_session;
    o.agent_id = agent.id;
    o.workspace_id = store_.settings().workspaces[agent.workspace].id;
    o.group_id = agent.group;
    o.generation = agent.generation;
    o.observed_at_ms = now_ms;
    o.stopped = agent.stopped;
    o.busy = agent_busy(agent);
    o.dispatch_paused = agent.paused;
    // Codex always serves this program's tools in its protocol; another provider has them once its
    // conversation finished the handshake with the tool server, which its ready event reports.
    const acp::Conversation* acp = agent.acp();
    if (agent.provider == structured::ProviderKind::Codex || (acp && acp->state().initialized && acp->mcp_server()))
      o.native_tools = true;
    o.provider = agent.provider;
  }
  std::set<std::uint64_t> retained;
  for (const storage::ConversationProfile& kept : store_.settings().conversations) retained.insert(kept.agent_id.value);
  managers_.sync_with_retained(observations, retained);

  // The agents' events into their consoles and the host; messages to managed agents as manager work.
  for (ChatAgent& agent : fleet_.chat_agents) {
    const manager::ManagerSnapshot& state = managers_.state();
    // Worked out anew on every pass, so a value set elsewhere, as launch_worker does, lasts only
    // until here. Being the assignee of a task is enough, whatever the task's state.
    agent.managed = state.role_index(agent.id).has_value() ||
                    std::any_of(state.tasks.begin(), state.tasks.end(), [&](const manager::ManagedTask& task) {
                      return task.assignee_id == agent.id;
                    });
    std::vector<structured::ProviderEvent> events;
    if (agent.conversation) {
      // The start is abandoned before draining, so events the conversation still holds are
      // nevertheless shown and reported.
      if (agent.stopped) agent.conversation->abandon_start();
      events = agent.conversation->drain_events();
    }
    // The console learns the generation, name and provider before it receives this pass's events.
    agent.console.bind_generation(agent.generation);
    agent.console.set_name(agent.name);
    agent.console.set_provider(conversation_view::provider_label(agent.provider));
    // The history is restored once per flag and ahead of the new events, so older messages come
    // before those arriving now.
    if (!agent.history_offered && agent.conversation && agent.conversation->history_loaded(agent)) {
      agent.history_offered = true;
      agent.console.restore_history(agent.messages());
    }
    for (const structured::ProviderEvent& event : events) {
      agent.console.event(event);
      // Events of an agent without an identity reach its console only. The generation goes along
      // so that the manager can tell one process of an agent from another.
      if (agent.id.value != 0) managers_.event(agent.id, agent.generation, event);
    }
    // While a provider streams into a conversation shown, the next frame comes at once; one not
    // shown changes nothing on screen but its desk's working lights, whose frames come soon.
    if (!events.empty()) {
      if (agent.shown->load()) context.request_repaint();
      else context.request_repaint_after(gui::Waker::soon_seconds);
    }
    // A managed agent's message becomes manager work while storage is healthy; in other cases it
    // goes to send_outgoing below.
    if (agent.managed && agent.outgoing_message && managers_.storage_healthy()) {
      std::string text = std::move(*agent.outgoing_message);
      // The message is taken out before queueing, so a refusal shows it as failed and does not
      // submit it again on the next pass.
      agent.outgoing_message.reset();
      auto key = managers_.queue_user_bound(agent.id, text);
      if (!key) {
        agent.console.failed(text);
        status = key.error();
      } else {
        agent.paused = false;
        // The key ties this console row to the queued work, so that its later outcome can be shown
        // on the same row.
        agent.console.queued_bound(*key, text);
      }
      continue;
    }
    structured_.send_outgoing(agent);
  }

  const std::uint64_t now = unix_seconds();
  std::vector<manager::WorkspaceGraph> graphs;
  for (const storage::Workspace& workspace : store_.settings().workspaces) {
    // The graph is passed as a pointer into the settings, so the workspaces must stay unchanged
    // until handoffs returns.
    graphs.push_back(manager::WorkspaceGraph{workspace.id, &workspace.collaboration});
  }
  // Handoffs come before tick, so tick already works on the state they leave.
  managers_.handoffs(now, graphs);
  managers_.tick(now);

  // Notices for the agents' consoles.
  for (auto& [id, notice] : managers_.notices()) {
    for (ChatAgent& agent : fleet_.chat_agents) {
      if (agent.id != id) continue;
      if (notice.kind == manager_runtime::ManagerNotice::Kind::Reply) agent.console.manager_reply(notice.text);
      else agent.console.note("manager", notice.text);
      break;
    }
  }
  // The whole list is cleared, so a notice for an agent no longer in the fleet is dropped.
  managers_.notices().clear();
  if (!managers_.storage_error().empty()) {
    for (ChatAgent& agent : fleet_.chat_agents) agent.console.storage_failed();
  }

  // Remote prompts are shown first, so send_deliveries finds the rows bound here and does not add
  // them a second time.
  show_remote_prompts();
  send_deliveries(now);

  // Interrupts of turns whose delivery is being cancelled.
  for (manager::AgentId id : managers_.interrupts()) {
    for (ChatAgent& agent : fleet_.chat_agents) {
      if (agent.id != id || agent.stopped) continue;
      // An agent without a conversation takes the same path as a failed interrupt, giving
      // "Cancellation pending: Provider not connected".
      auto stopped = agent.conversation ? agent.conversation->interrupt_turn()
                                        : base::Result<std::string>(base::fail("Provider not connected"));
      if (!stopped) status = "Cancellation pending: " + stopped.error();
      break;
    }
  }
  // Requests are cleared whether or not the interrupt succeeded; a failure leaves only its text in
  // the status.
  managers_.interrupts().clear();

  // Worker launches reserved by the host and on disk.
  while (!managers_.ready_launches().empty()) {
    auto [launch, effect] = std::move(managers_.ready_launches().front());
    // The entry leaves the queue before the launch is tried, and launched receives the new agent
    // ID or the refusal, so each entry is tried once.
    managers_.ready_launches().pop_front();
    managers_.launched(launch, launch_worker(launch, effect));
  }
  // While a save is under way another frame is asked for in a quarter of a second, even if nothing
  // else on screen changes.
  if (managers_.saving()) context.request_repaint_after(0.25);
}

// A prompt is shown only where agent, generation and workspace all match, so a restarted agent
// does not receive a row meant for its earlier process. The list is not emptied here.
void Host::show_remote_prompts() {
  for (const manager_runtime::RemotePrompt& prompt : managers_.remote_prompts()) {
    for (ChatAgent& agent : fleet_.chat_agents) {
      if (agent.id != prompt.agent || agent.generation != prompt.generation ||
          agent.workspace >= store_.settings().workspaces.size() || store_.settings().workspaces[agent.workspace].id != prompt.workspace)
        continue;
      agent.paused = false;
      // The key is bound only when the console answers true for the row, so the binding always
      // follows a row it accepted.
      if (agent.console.remote_queued(prompt.row_id, prompt.text) && prompt.binding)
        agent.console.bind_prompt(*prompt.binding, prompt.row_id);
      break;
    }
  }
}

// Template, workspace, room, capacity, name and provider are all checked before anything starts,
// so a refusal from these checks leaves no process and no agent behind.
base::Result<manager::AgentId> Host::launch_worker(std::uint64_t launch_id, const manager::CommandEffect& effect) {
  const auto* worker = std::get_if<manager::LaunchWorker>(&effect);
  if (!worker) return base::fail("Not a launch intent");
  const manager::ManagerSnapshot& state = managers_.state();
  std::string effort;
  std::optional<std::string> instruction;
  // Effort and first instruction are kept in the launch intent, not in the effect. If no intent
  // has this ID, the worker starts with neither.
  for (const manager::LaunchIntent& launch : state.launches) {
    if (launch.id != launch_id) continue;
    effort = launch.reasoning_effort;
    instruction = launch.initial_prompt;
  }
  const manager::WorkerTemplate* found = nullptr;
  for (const manager::WorkerTemplate& t : state.templates) {
    if (t.id == worker->template_id) found = &t;
  }
  if (!found) return base::fail("Launch template removed");
  // A copy, so the steps below do not depend on a pointer into the manager's state staying valid
  // while an agent is started.
  const manager::WorkerTemplate chosen = *found;
  std::optional<std::size_t> workspace;
  for (std::size_t i = 0; i < store_.settings().workspaces.size(); ++i) {
    if (store_.settings().workspaces[i].id == chosen.workspace_id) workspace = i;
  }
  if (!workspace) return base::fail("Launch workspace removed");
  const auto& rooms = store_.settings().workspaces[*workspace].group_ids;
  const auto room = std::find(rooms.begin(), rooms.end(), chosen.group_id);
  if (room == rooms.end()) return base::fail("Launch room removed");
  // Reaching the limit already refuses, since this launch would add one more process.
  if (terminals_.running_processes() >= deskloom::running_process_limit) return base::fail("Global agent capacity reached");
  for (const ChatAgent& agent : fleet_.chat_agents) {
    // Names must differ only within one workspace; the same name in another workspace is accepted.
    if (agent.workspace == *workspace && agent.name == worker->display_name) {
      return base::fail("Agent display name already exists");
    }
  }
  const deskloom::Provider tool = provider_catalog::from_kind(chosen.provider);
  const bool located = std::any_of(discovery_.providers.begin(), discovery_.providers.end(),
                                   [&](const auto& entry) { return entry.first == tool && entry.second; });
  if (!located) return base::fail("Install or locate the template provider first");
  // The chosen account is taken only where it is one of the template's provider and serves the
  // workspace's folder; else the worker starts as any new agent without one.
  auto started = structured_.start_structured_at(chosen.provider, *workspace, static_cast<std::size_t>(room - rooms.begin()),
                                                 new_agent_account_);
  if (!started) return base::fail(started.error());
  // Relies on start_structured_at adding the new agent at the end of the list.
  ChatAgent& agent = fleet_.chat_agents.back();
  // A start can be reported as successful and still leave a stopped agent; it is removed so that
  // the failed launch does not stay in the fleet.
  if (agent.stopped) {
    fleet_.chat_agents.pop_back();
    return base::fail("Provider process could not start");
  }
  agent.name = worker->display_name;
  agent.allow_edits = chosen.allow_edits;
  agent.pending_model = chosen.model;
  agent.managed = true;
  agent.effort = effort;
  // With a non-empty effort this makes agent_busy true, so the first delivery waits until the
  // effort is applied; an empty effort holds nothing back.
  agent.effort_applied = false;
  // The instruction delivered as its first message; its desk shows it while it has no task.
  agent.initial_instruction = std::move(instruction);
  return manager::AgentId(*started);
}

// Every delivery taken from the queue ends in exactly one report, either not_sent or sent. A new
// early exit has to keep this, or the manager never learns the outcome.
void Host::send_deliveries(std::uint64_t now) {
  while (!managers_.ready_deliveries().empty()) {
    manager::Delivery delivery = std::move(managers_.ready_deliveries().front());
    managers_.ready_deliveries().pop_front();
    const std::string key = fmt::format("delivery-{}", delivery.id);
    // Lists the console rows whose fate follows this delivery. User instruction 7 has the one row
    // "delivery-7"; a control delivery has one for each instruction it carries, so event 12 with
    // "User instruction: run tests" gives "event-12" and "run tests". Other kinds have none.
    std::vector<std::pair<std::string, std::string>> rows;
    if (delivery.kind == DeliveryKind::UserInstruction) {
      rows.emplace_back(key, delivery.payload);
    } else if (delivery.kind == DeliveryKind::Control) {
      for (const manager::PendingManagerEvent& event : managers_.saved().pending_events) {
        if (event.control_delivery_id == delivery.id && event.summary.starts_with(instruction_prefix)) {
          rows.emplace_back(fmt::format("event-{}", event.id), event.summary.substr(instruction_prefix.size()));
        }
      }
    }
    ChatAgent* target = nullptr;
    for (ChatAgent& agent : fleet_.chat_agents) {
      if (agent.id == delivery.target_agent_id) {
        // The generation must match as well, so work prepared for an earlier process is not given
        // to its successor.
        if (agent.generation == delivery.process_generation && !agent.stopped) target = &agent;
        break;
      }
    }
    if (!target) {
      managers_.not_sent(delivery.id, "Delivery target no longer active", false, now);
      continue;
    }
    // A prompt the console lacks is shown from the delivery, under the row a person's receipt
    // gave it when one binds its key.
    for (const auto& [row_key, text] : rows) {
      if (target->console.bound_prompt(row_key)) continue;
      const std::string row = manager_runtime::prompt_row(managers_.saved(), delivery.workspace_id, row_key);
      if (target->console.remote_queued(row, text)) target->console.bind_prompt(row_key, row);
    }
    // Rows are marked failed only when the delivery was not requeued; otherwise they go on
    // waiting. The false tells the console that sending was not attempted, unlike the true used
    // after a failed send.
    const auto unsent = [&](const std::string& text, bool retryable) {
      const bool requeued = managers_.not_sent(delivery.id, text, retryable, now);
      if (requeued) return;
      for (const auto& row : rows) target->console.failed_bound(row.first, false);
    };
    // The only refusal marked retryable, because a busy agent becomes free by itself.
    if (agent_busy(*target)) {
      unsent("Target became busy before dispatch; request was not sent", true);
      continue;
    }
    if (!target->conversation) {
      unsent("Provider not connected", false);
      continue;
    }
    const Kind kind = kind_of(delivery.kind);
    // An agent whose workspace index is out of range gets a null graph instead of a lookup past
    // the end.
    const collaboration_graph::Graph* graph = target->workspace < store_.settings().workspaces.size()
                                                  ? &store_.settings().workspaces[target->workspace].collaboration
                                                  : nullptr;
    const std::string prompt = manager_runtime::delivery_prompt(managers_.state(), delivery, graph);
    // The conversation's own refusals come before any byte is written: not sent, certainly.
    if (!target->conversation->idle()) {
      unsent("Wait for the active turn to finish", false);
      continue;
    }
    // The size tested is that of the finished prompt, not of the payload, so a payload just under
    // the limit can still be refused once delivery_prompt has added to it.
    if (prompt.size() > codex_prompt_limit || base::text::is_blank(prompt)) {
      unsent("Enter a prompt up to 64 KiB", false);
      continue;
    }
    // A control delivery shows a fixed sentence in place of its payload. A user instruction has an
    // empty label and gets no note, since it already has its own row.
    if (delivery.kind == DeliveryKind::Control) target->console.note(kind.label, "Working on the workspace request.");
    else if (!kind.label.empty()) target->console.note(kind.label, delivery.payload);
    // The delivery ID goes along with the prompt so that the turn can be matched to this delivery.
    auto turn = target->conversation->send_correlated(prompt, kind.origin, delivery.id);
    if (delivery.kind == DeliveryKind::UserInstruction) {
      if (turn) {
        target->error.clear();
        target->console.sent_bound(key, delivery.id);
      } else {
        target->console.failed_bound(key, true);
      }
    } else if (delivery.kind == DeliveryKind::Control) {
      // Success is recorded once for the whole control delivery, while a failure has to be marked
      // on each instruction row it carried.
      if (turn) target->console.control_sent_bound(delivery.payload, true, delivery.id);
      else for (const auto& row : rows) target->console.failed_bound(row.first, true);
    }
    // Called for success and failure alike; turn itself holds which of the two it was.
    managers_.sent(delivery.id, turn);
  }
}

}  // namespace manager_host
