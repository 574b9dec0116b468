#pragma once
// The desktop's host of the manager state. It owns the one manager engine with the live snapshot,
// the handle of the state writer, a copy of the last snapshot known to be on disk, and the queues
// through which the tick and the frame step pass work between the engine and the agents.
//
// Every change runs as one transaction (`edit`, `command`): refused up front while saving is
// impossible or a save is in flight; otherwise the snapshot is copied, changed, validated and
// measured against the size gate, and either kept (the state is dirty, the revision advances) or
// put back. The tick hands a dirty snapshot to the writer; what it marked for sending reaches the
// output queues only with the writer's acknowledgement that the mark is on disk.
//
// Everything here runs on the user-interface thread; the only other thread is the writer's.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_status/agent_status.hpp"
#include "base/clock.hpp"
#include "base/ids.hpp"
#include "collaboration_graph/collaboration_graph.hpp"
#include "manager/engine.hpp"
#include "manager_runtime/field_moves.hpp"
#include "manager_state/snapshot.hpp"
#include "manager_state/task_records.hpp"
#include "manager_store/store.hpp"
#include "plans_index/plans_index.hpp"
#include "plans_view/manager_host.hpp"
#include "structured/structured.hpp"

namespace manager_runtime {

inline constexpr std::string_view guard_refusal = "Wait for saving, or resolve the manager storage error";
inline constexpr std::string_view saving_disabled = "Manager saving disabled while workspace settings need repair";
inline constexpr std::string_view preserved_prefix = "Manager state preserved, not overwritten: ";
inline constexpr std::string_view unexpected_ack = "Unexpected manager persistence acknowledgement";
inline constexpr std::string_view event_capacity_reached = "Manager event capacity reached; automatic dispatch stopped";
inline constexpr std::uint64_t gauge_limit = 8388608;
inline constexpr std::size_t max_provider_events = 4096;

// The size of the manager state as far as known, for viewers.
struct SnapshotGauge {
  std::optional<std::uint64_t> bytes;
  bool pending = true;
  std::uint64_t limit = gauge_limit;
  bool operator==(const SnapshotGauge&) const = default;
};
// A person's message from another device, to be shown in its agent's console once.
struct RemotePrompt {
  std::string row_id;  // "remote-" and the command's receipt key
  base::WorkspaceId workspace;
  base::AgentId agent;
  std::uint64_t generation = 0;
  std::string text;
  std::optional<std::string> binding;  // what carries it: "delivery-N" or "event-N"
};

// {"bytes":…,"limit":8388608,"pending":…}
base::json::Value gauge_value(const SnapshotGauge& gauge);

// A line for an agent's console: the manager model's own closing words, or a host line.
struct ManagerNotice {
  enum class Kind { Reply, Note };
  Kind kind = Kind::Note;
  std::string text;
  bool operator==(const ManagerNotice&) const = default;
};

// An immutable copy of a manager snapshot with lookups by identifier, tagged with its revision.
struct ManagerProjection {
  manager::ManagerSnapshot snapshot;
  std::unordered_map<std::uint64_t, std::size_t> tasks_by_id;
  std::unordered_map<std::uint64_t, std::size_t> agents_by_id;
  std::uint64_t revision = 0;

  // A later duplicate identifier replaces an earlier one in the maps.
  static std::shared_ptr<const ManagerProjection> build(std::uint64_t revision, manager::ManagerSnapshot snapshot);
  const manager::ManagedTask* task(base::ManagedTaskId id) const;
  const manager::AgentRecord* agent(manager::AgentId id) const;
};

// What became of a send the conversation was asked for: the local turn it started, or its
// refusal and whether any byte of the request may have left for the provider.
struct SendFailure {
  std::string text;
  bool may_have_reached = true;
};

// The tasks of one workspace as the plan views see them, in the list's order.
std::vector<plans_view::TaskView> task_views(const manager::SharedList<manager::ManagedTask>& tasks,
                                             base::WorkspaceId workspace);

// The decision a control payload is bound to: the ("decision_id", "role_revision") of its last
// JSON line, when that line reads and carries both.
std::optional<std::pair<std::string, std::uint64_t>> control_binding(std::string_view payload);
// The payload's JSON line asks for answers through tool calls.
bool tool_call_mode(std::string_view payload);
// The whole text is one JSON decision document of the older form.
bool is_legacy_control_decision(std::string_view text);

// The text sent for a delivery: the collaboration context of the target in its workspace's graph
// (none without a graph), the header of a peer message, then the payload.
std::string delivery_prompt(const manager::ManagerSnapshot& snapshot, const manager::Delivery& delivery,
                            const collaboration_graph::Graph* graph);

// The console row of a prompt bound to `key` ("delivery-N" or "event-N"): the row of the
// workspace-command receipt that binds that key in the workspace, else the key itself.
std::string prompt_row(const manager::ManagerSnapshot& saved, base::WorkspaceId workspace, std::string_view key);

class Managers final : public plans_view::ManagerHost {
 public:
  // Loads the profile's manager state. `persistent`: the host may write its state (settings loaded
  // and no self-test); otherwise the state is shown read-only.
  static Managers load(bool persistent);
  // The same with the state file named (or the failure to locate it) and the engine's clock.
  static Managers load_from(base::Result<std::filesystem::path> path, bool persistent,
                            const base::Clock& clock = base::system_clock());

  Managers();
  Managers(Managers&&) noexcept;
  Managers& operator=(Managers&&) noexcept;
  ~Managers() override;

  bool persistent() const { return store_.has_value(); }
  // Nothing unsaved: no save in flight and nothing changed since the last commit.
  bool has_unsaved() const { return saving_.has_value() || dirty_; }
  // A store is present, no save is in flight and no storage error stands.
  bool storage_healthy() const { return store_.has_value() && !saving_ && storage_error_.empty(); }

  // Takes over a manager state read elsewhere (its plan index included) as both the live and the
  // saved state. Nothing is written. A state that does not validate is held for reading only.
  void adopt(manager::ManagerSnapshot state);
  // The live state.
  const manager::ManagerSnapshot& state() const { return engine_ ? engine_->snapshot() : saved_; }
  // The last state known to be on disk.
  const manager::ManagerSnapshot& saved() const { return saved_; }
  manager::ManagerEngine* engine() { return engine_ ? &*engine_ : nullptr; }

  std::uint64_t revision() const { return revision_; }
  bool dirty() const { return dirty_; }
  bool saving() const { return saving_.has_value(); }
  const std::string& storage_error() const { return storage_error_; }
  // Holds the state for reading only, with the reason shown above the manager pages.
  void hold_read_only(std::string reason) { storage_error_ = std::move(reason); }
  const std::string& gate_refusal() const { return gate_refusal_; }
  // The revision of the last acknowledged save; 0 before the first.
  std::uint64_t durable_revision() const { return saved_size_ ? saved_size_->first : 0; }
  // How many of the writer's acknowledgements the ticks have taken, failed saves too.
  std::uint64_t acknowledgements() const { return acknowledgements_; }

  // Called on the writer's thread when it acknowledges a save.
  void set_waker(std::function<void()> wake);
  // Starts saving what changed now instead of at the next tick, when the tick would: no save in
  // flight, no storage error, no dispatch waiting for its frame. A viewer's command waits for
  // each of its steps to be on disk before the next.
  void save_now();

  // --- transactions ---

  // Runs `mutation(engine)` as one transaction; it returns a base::Result<T> or a base::Status.
  // Refused without running while the storage is not healthy.
  template <class Mutation>
  auto edit(Mutation&& mutation) -> decltype(mutation(std::declval<manager::ManagerEngine&>())) {
    using Out = decltype(mutation(std::declval<manager::ManagerEngine&>()));
    if (!storage_healthy() || !engine_) return base::fail(std::string(guard_refusal));
    manager::ManagerSnapshot before = engine_->snapshot();
    Out result = std::forward<Mutation>(mutation)(*engine_);
    if (!result) {
      refused(std::move(before), result.error());
      return result;
    }
    if (auto kept = settle_transaction(); !kept) {
      refused(std::move(before), kept.error());
      return base::fail(std::move(kept).error());
    }
    return result;
  }
  // One manager command as one transaction: the engine's message.
  base::Result<std::string> command(const manager::Actor& actor, manager::ManagerCommand command);
  // Puts the given snapshot back (it becomes the saved one too) unless a save is in flight.
  void rollback_uncommitted(manager::ManagerSnapshot snapshot);
  SnapshotGauge snapshot_gauge() const;
  // The cached projection, rebuilt when the revision moved.
  std::shared_ptr<const ManagerProjection> projection();

  // --- the frame's traffic ---

  // Keeps turn-started, turn-completed and closed events for the next tick, at most 4096.
  void event(manager::AgentId agent, std::uint64_t generation, const structured::ProviderEvent& event);
  // Agents' observations, and the agent ids kept by saved conversations.
  void sync_with_retained(const std::vector<agent_status::AgentObservation>& observations,
                          const std::set<std::uint64_t>& retained);
  // The rooms of every workspace, in settings order.
  void sync_groups(const std::vector<manager::GroupRecord>& groups);
  // A person's message for an agent, queued as a user instruction; the correlation key that binds
  // its prompt row ("delivery-" and the delivery id), or the refusal.
  base::Result<std::string> queue_user_bound(manager::AgentId agent, std::string text);
  base::Status queue_user(manager::AgentId agent, std::string text);
  // Moves task outcomes along the workspaces' handoff routes, at most once a second.
  void handoffs(std::uint64_t now, std::span<const manager::WorkspaceGraph> graphs);
  // Launches whose worker started but could not be set up: each gets its error, is complete, and
  // its requesting manager is told. `setup_error` answers for a launched agent.
  void launch_setup_failures(const std::function<std::optional<std::string>(manager::AgentId)>& setup_error);

  // One step: acknowledgements, provider events, roles, dispatch gating, launch admission and the
  // commit. `now` is whole seconds since the Unix epoch.
  void tick(std::uint64_t now);
  // Puts the manager's role into needs-attention and tells it why. Does not settle.
  void attention(manager::AgentId manager_id, const std::string& message);

  // The outcome of a send that was attempted: the local turn it started, or a failure after which
  // the prompt may have reached the provider (the delivery becomes uncertain).
  void sent(std::uint64_t delivery_id, const base::Result<structured::LocalTurnId>& result);
  // A delivery that certainly never left: put back for a short retry when allowed (true), else
  // failed as never sent.
  bool not_sent(std::uint64_t delivery_id, const std::string& text, bool retryable, std::uint64_t now);
  // A worker the frame step started, or why it could not.
  void launched(std::uint64_t launch_id, const base::Result<manager::AgentId>& result);
  void launch_blocked(std::uint64_t launch_id, const std::string& reason);

  // Output queues, emptied by the frame step.
  std::deque<manager::Delivery>& ready_deliveries() { return ready_deliveries_; }
  std::deque<std::pair<std::uint64_t, manager::CommandEffect>>& ready_launches() { return ready_launches_; }
  std::deque<manager::AgentId>& interrupts() { return interrupts_; }
  std::deque<std::pair<manager::AgentId, ManagerNotice>>& notices() { return notices_; }
  const std::deque<structured::StructuredEvent>& provider_events() const { return provider_events_; }

  // The queued or completed messages of other devices in the saved ledger that no console has
  // shown yet, looked at again only when the durable revision moved. On the first pass after a
  // start only the prompts still waiting to go out are shown; the others are only remembered.
  std::vector<RemotePrompt> remote_prompts();

  // Waits at most `timeout` for the saves in flight (before exit, and in tests).
  void wait_for_saves(std::chrono::milliseconds timeout);

  // --- lookups for the lifecycle of agents, rooms and workspaces ---

  std::vector<std::uint64_t> workspace_managers(base::WorkspaceId workspace) const;
  bool is_workspace_manager(std::uint64_t agent, base::WorkspaceId workspace) const;
  // 2 for the workspace-wide role of its workspace, 1 for the role of its own room, 0 otherwise;
  // the first record naming the agent and the workspace that is either decides.
  int manager_role(std::uint64_t agent, base::WorkspaceId workspace, base::GroupId room) const;
  std::optional<std::uint64_t> agent_generation(std::uint64_t agent) const;
  // A delivery to the agent is dispatching, sent, accepted or cancelling.
  bool has_open_delivery(std::uint64_t agent) const;
  std::optional<std::string> room_blocker(base::WorkspaceId workspace, base::GroupId room) const;
  bool blocks_workspace(base::WorkspaceId workspace) const;
  const manager::SharedList<manager::ManagedTask>& tasks() const { return state().tasks; }
  const manager::ManagedTask* task(base::WorkspaceId workspace, base::ManagedTaskId id) const;

  // --- task fields moved to plan files and back ---

  // Writes the field into a new plan file named after the title, then records the reference in
  // the task. Answers the success sentence; a file written whose reference could not be recorded
  // is answered "uncertain, …" and stays for the start-up recovery.
  base::Result<std::string> move_task_field_to_plan(const std::string& folder, const manager::Actor& actor,
                                                    base::ManagedTaskId task, std::uint64_t expected_revision,
                                                    manager::TaskField field, std::string_view title);
  // Puts a moved field's text back into the task after checking the plan against its journal;
  // the plan file stays.
  base::Result<std::string> reinline_task_field(const std::string& folder, const manager::Actor& actor,
                                                base::ManagedTaskId task, std::uint64_t expected_revision,
                                                manager::TaskField field);
  // Replaces the orphan list with the plan files of these workspaces that carry a journal line
  // and that no task refers to.
  void detect_field_move_orphans(const std::vector<std::pair<base::WorkspaceId, std::string>>& workspaces);
  base::Status relink_field_move_orphan(const std::string& folder, const manager::Actor& actor,
                                        const FieldMoveOrphan& orphan);
  base::Status remove_field_move_orphan(const std::string& folder, base::WorkspaceId workspace,
                                        const FieldMoveOrphan& orphan);
  const std::vector<FieldMoveOrphan>& field_move_orphans() const { return orphans_; }

  // --- what the plans page reads and asks ---
  const plans_index::PlanIndex& plan_index() const override { return *state().plans_index; }
  std::vector<plans_view::TaskView> tasks(base::WorkspaceId workspace) const override;
  bool edit_ready() const override { return storage_healthy() && engine_.has_value(); }
  base::Status edit(const IndexChange& change) override;
  base::Result<std::string> command(const plans_index::PlanStatusCommand& command) override;

 private:
  // Steps 4 to 7 of a kept transaction: compact, validate, gate, count. The refusal otherwise.
  base::Status settle_transaction();
  void refused(manager::ManagerSnapshot before, const std::string& sentence);
  // Compact the history, advance the revision, mark dirty.
  void settle();
  void advance();
  void take_acknowledgements();
  void apply_provider_events();
  void finish_control(const structured::StructuredEvent& event);
  void follow_up_launches();
  void walk_roles(std::uint64_t now);
  void gate_dispatch(std::uint64_t now);
  void admit_launches();
  void commit();
  void open_control_turn(manager::AgentId manager_id, std::uint64_t now);
 public:
  // The text of the control delivery of a turn just opened, or the refusal.
  base::Result<std::string> control_payload(manager::AgentId manager_id, const manager::ControlTurn& turn) const;

 private:
  // The responsible managers of an agent (or a launch) at that place.
  std::vector<manager::AgentId> responsible(manager::WorkspaceId workspace, manager::GroupId group,
                                            std::optional<manager::AgentId> agent) const;

  std::optional<manager::ManagerEngine> engine_;
  manager::ManagerSnapshot saved_;
  // The copy handed to the writer by the commit in flight; it becomes `saved_` when acknowledged.
  manager::ManagerSnapshot committed_;
  std::optional<manager_store::ManagerStore> store_;
  std::optional<std::uint64_t> saving_;
  std::uint64_t saving_revision_ = 0;
  bool dirty_ = false;
  std::uint64_t revision_ = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> candidate_size_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> saved_size_;
  std::string gate_refusal_;
  std::string storage_error_;
  std::deque<structured::StructuredEvent> provider_events_;
  std::deque<manager::Delivery> ready_deliveries_;
  std::deque<std::pair<std::uint64_t, manager::CommandEffect>> ready_launches_;
  std::deque<manager::AgentId> interrupts_;
  std::deque<std::pair<manager::AgentId, ManagerNotice>> notices_;
  std::set<std::uint64_t> observed_agents_;
  std::uint64_t handoff_stamp_ = 0;
  std::shared_ptr<const ManagerProjection> projection_;
  // The durable revision of the last pass over remote prompts, and the rows it saw.
  std::optional<std::uint64_t> remote_scan_mark_;
  std::set<std::string> remote_rows_;
  // Acknowledgements collected while waiting for saves, handled by the next tick.
  std::vector<manager_store::StoreAck> pending_acks_;
  std::uint64_t acknowledgements_ = 0;
  std::vector<FieldMoveOrphan> orphans_;
};

}  // namespace manager_runtime
