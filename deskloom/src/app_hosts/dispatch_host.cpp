/*
 * Connects the manager tools' dispatcher to the application. Host calls read or forward to the
 * fleet, settings, rooms and tool parts, while each calling agent's workspace gets its own
 * workplace object, through which agents are listed, stopped or interrupted, the collaboration
 * graph is saved and task fields are moved. Both classes hold a reference to the same application,
 * so a change made through one is seen by the other. Settings changes go through the application's
 * commit, not straight into the settings.
 */
#include "app_hosts/dispatch_host.hpp"

#include "deskloom.hpp"
#include "manager_tools/collaboration.hpp"
#include "manager_view/manager_view.hpp"

namespace deskloom {

namespace {

using base::json::Object;
using base::json::Value;
using conversation_view::ChatAgent;

std::string_view terminal_provider(Provider provider) {
  switch (provider) {
    case Provider::Codex: return "Codex";
    case Provider::Claude: return "Claude Code";
    case Provider::Kiro: return "Kiro CLI";
    case Provider::Cursor: return "Cursor";
    case Provider::OpenCode: return "OpenCode";
  }
  // Reached only for a value outside the enumerators handled above; the function still has to
  // return something then.
  return "";
}

// The room's name, or JSON null when the index is past the workspace's groups. With two groups,
// room 1 gives the second name and room 2 gives null.
Value room_name(const storage::Workspace& workspace, std::size_t room) {
  if (room >= workspace.groups.size()) return nullptr;
  return Value(workspace.groups[room]);
}

// The application as the manager tools see it from one calling structured agent.
class ApplicationWorkplace final : public manager_tools::Workplace {
 public:
  ApplicationWorkplace(Deskloom& app, std::size_t workspace) : app_(app), workspace_(workspace) {}

  // Both conditions are needed: settings that persist are still reported as not writable during a
  // self-test.
  bool settings_writable() const override { return app_.persistent() && !app_.in_self_test(); }

  // A snapshot of the workspace's agents that are not stopped. The generation is copied along with
  // the id so that control() can later tell whether an entry still means the same run of the
  // agent.
  std::vector<manager_tools::LiveAgent> live_agents() const override {
    std::vector<manager_tools::LiveAgent> live;
    for (const ChatAgent& agent : app_.fleet.chat_agents) {
      if (agent.workspace == workspace_ && !agent.stopped) live.push_back({agent.id, agent.generation, agent.name});
    }
    return live;
  }

  workspace_commands::ExternalResult present(const workspace_commands::AgentPresentation& action) override {
    return app_.present_agent(action);
  }

  // Finds the target again by id and generation, since the entry may have been taken earlier. An
  // entry with id 4 and generation 2 matches nothing once that agent is at generation 3, so the
  // call fails without touching the newer run.
  base::Result<std::string> control(const manager_tools::LiveAgent& target,
                                    manager_tools::AgentControlOperation operation) override {
    ChatAgent* agent = nullptr;
    for (ChatAgent& candidate : app_.fleet.chat_agents) {
      if (candidate.id == target.id && candidate.generation == target.generation && !candidate.stopped) agent = &candidate;
    }
    const bool stop = operation == manager_tools::AgentControlOperation::Stop;
    // A target that was not found and one that is no longer live get the same answer, worded for
    // the requested operation. This check also has to come before the uses of the agent pointer
    // below.
    if (!agent || !agent->live()) {
      return base::fail(stop ? "That agent has no live provider conversation to stop; no effect"
                             : "That agent has no live provider conversation to interrupt; no effect");
    }
    if (stop) {
      // The same marks as the stop control of the agent's conversation view.
      agent->retire();
      // Success says that the stop was requested, not that the provider session has already ended.
      return std::string("Provider session stop requested");
    }
    return agent->conversation->interrupt_turn();
  }

  const collaboration_graph::Graph& graph() const override { return workspace().collaboration; }

  // Replaces the workspace's whole graph in the settings that commit hands to the change. The
  // change captures the graph by reference and moves it out, so it has to run before this method
  // returns and can deliver the graph only once.
  base::Status save_graph(collaboration_graph::Graph graph) override {
    Deskloom::SavePolicy policy;
    // Sets the policy's answer for settings that are not loaded to a refusal, in place of the
    // default.
    policy.unloaded = Deskloom::SavePolicy::Unloaded::Refuse;
    return app_.commit(
        [&](storage::Settings& next) -> base::Result<bool> {
          next.workspaces[workspace_].collaboration = std::move(graph);
          return true;
        },
        policy);
  }

  std::string configuration_revision() const override {
    return manager_tools::workspace_configuration_revision(workspace());
  }

  // The presence of a plan title picks the direction: with one, the field moves from the task into
  // a plan of that title; without one, it is put back inline in the task. Both paths act in the
  // calling agent's name and pass on the revision the caller expected the task to have.
  base::Result<std::string> move_field(manager::AgentId actor, const manager_tools::FieldMove& move) override {
    manager_view::LocalTaskActions actions(app_.managers);
    const manager::Actor who = manager::Actor::of(actor);
    if (move.plan_title)
      return actions.move_task_field_to_plan(workspace().directory, who, move.task, move.expected_revision, move.field,
                                             *move.plan_title);
    return actions.reinline_task_field(workspace().directory, who, move.task, move.expected_revision, move.field);
  }

 private:
  // Looked up afresh on each call, so a commit that replaces the settings leaves no stale
  // reference behind. The index is not checked here and must be valid.
  const storage::Workspace& workspace() const { return app_.settings().workspaces[workspace_]; }

  Deskloom& app_;
  // A position in the settings' workspace list, not a lasting identity: the object is meaningful
  // only while that position still holds the same workspace.
  std::size_t workspace_;
};

}  // namespace

const storage::Settings& ApplicationDispatchHost::settings() const { return app_.settings(); }

std::vector<ChatAgent>& ApplicationDispatchHost::structured_agents() { return app_.fleet.chat_agents; }

// One JSON object for each terminal agent of the workspace, ended ones included, with running
// telling them apart. The workspace index must be valid, because it is used before any agent is
// looked at. A terminal without a known provider gets a null provider, not a missing key.
base::json::Array ApplicationDispatchHost::terminal_entries(std::size_t workspace_index) const {
  const storage::Workspace& workspace = app_.settings().workspaces[workspace_index];
  base::json::Array entries;
  for (const Agent& agent : app_.fleet.agents) {
    if (agent.workspace != workspace_index) continue;
    Object entry(8);
    entry.emplace("activity", agent.activity);
    entry.emplace("kind", "terminal");
    entry.emplace("name", agent.name);
    if (agent.provider) entry.emplace("provider", terminal_provider(*agent.provider));
    else entry.emplace("provider", nullptr);
    entry.emplace("room", room_name(workspace, agent.room));
    entry.emplace("running", agent.running());
    entry.emplace("terminal_id", agent.terminal.id());
    entries.emplace_back(std::move(entry));
  }
  return entries;
}

// Empties each bridge's queue before going on to the next terminal, without waiting for further
// calls. The callback runs inside the loop over the fleet's agents, so it must not add or remove
// terminals, and it must be done with the call, or have moved it out, when it returns.
void ApplicationDispatchHost::each_terminal_call(
    const std::function<void(std::size_t workspace, local_tools::Call& call)>& answer) {
  for (Agent& agent : app_.fleet.agents) {
    // Terminals without a bridge have no call queue to read.
    if (!agent.bridge) continue;
    while (auto taken = agent.bridge->calls().try_recv()) answer(agent.workspace, *taken);
  }
}

// Counts launches still in flight together with running terminals. Two pending launches and three
// terminals, one of them ended, give 2 + 2 = 4.
std::uint64_t ApplicationDispatchHost::terminal_activity() const {
  std::uint64_t active = app_.fleet.pending_launches.size();
  for (const Agent& agent : app_.fleet.agents) active += agent.running() ? 1 : 0;
  return active;
}

manager_runtime::Managers& ApplicationDispatchHost::managers() { return app_.managers; }

plugin_tools::PluginsPart& ApplicationDispatchHost::plugins() { return app_.plugins; }

application_view::ConnectionsPart& ApplicationDispatchHost::applications() { return app_.applications; }

plans_view::PlansUi& ApplicationDispatchHost::plans() { return app_.plans_ui; }

base::WorkerGroup& ApplicationDispatchHost::workers() { return app_.workers; }

const ApplicationDispatchHost::Located& ApplicationDispatchHost::located() const { return app_.discovery.providers; }

bool ApplicationDispatchHost::installing() const { return app_.installer.provider.has_value(); }

base::Result<std::uint64_t> ApplicationDispatchHost::start_structured(structured::ProviderKind provider,
                                                                      std::size_t workspace, std::size_t room,
                                                                      std::optional<std::uint64_t> account) {
  return app_.structured_agents.start_structured_at(provider, workspace, room, account);
}

base::Status ApplicationDispatchHost::ensure_launch_slots(std::size_t workspace, std::size_t room,
                                                          std::uint64_t extra) {
  return app_.rooms.ensure_launch_slots(workspace, room, extra);
}

// The caller owns the returned workplace, which borrows the application and stays tied to this
// workspace index.
std::unique_ptr<manager_tools::Workplace> ApplicationDispatchHost::workplace(std::size_t workspace) {
  return std::make_unique<ApplicationWorkplace>(app_, workspace);
}

// Shares its refusal kind with answer_handed(), so a later answer that is handed over reports
// success for the very kind refused here.
void ApplicationDispatchHost::answer_refused(std::string line) {
  app_.shell_state.refuse(shell::Refusable::answer_tool_call, std::move(line));
}

void ApplicationDispatchHost::answer_handed() { app_.shell_state.succeeded(shell::Refusable::answer_tool_call); }

// Empty when there is no window context, so callers must test the function before calling it.
// Otherwise the callable holds its own copy of the waker and refers neither to this host nor to
// the context.
std::function<void()> ApplicationDispatchHost::waker() const {
  if (!app_.context) return {};
  return [waker = app_.context->waker()] { waker.wake(); };
}

void ApplicationDispatchHost::repaint_after(double seconds) {
  if (app_.context) app_.context->request_repaint_after(seconds);
}

}  // namespace deskloom
