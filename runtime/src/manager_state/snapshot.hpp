#pragma once
// The whole durable state of every manager of a profile: the document "manager-state.json" with
// its 25 keys (and a 26th, left out while empty), and, in memory only, the plan index of all workspaces.
//
// Copies are cheap and behave as values: every list is a SharedList and every other large member
// a Shared, so a copy costs one pointer per member and shares the records that neither side
// changes afterwards (see shared.hpp). The host copies the snapshot before each change, the
// engine inside each command, and the store and inspection workers receive copies of their own.
//
// Reading never validates and never applies bounds; `validate` does, after every change.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "manager_state/engine_records.hpp"
#include "manager_state/handoff_records.hpp"
#include "manager_state/inbox_records.hpp"
#include "manager_state/journal_records.hpp"
#include "manager_state/role_records.hpp"
#include "manager_state/shared.hpp"
#include "manager_state/task_records.hpp"
#include "plans_index/plans_index.hpp"
#include "manager_state/remote_command.hpp"

namespace manager {

inline constexpr std::uint32_t current_version = 2;

// Record limits of the validation.
inline constexpr std::size_t max_tasks = 1000;
inline constexpr std::size_t max_managers = 192;
inline constexpr std::size_t max_deliveries = 4096;
inline constexpr std::size_t max_outcomes = 2000;
inline constexpr std::size_t max_pending_events = 2000;
inline constexpr std::size_t max_audit_records = 2000;
inline constexpr std::size_t max_templates = 256;
inline constexpr std::size_t max_launches = 256;
inline constexpr std::size_t max_peer_hops_entries = 1000;
inline constexpr std::size_t max_live_agents = 64;
inline constexpr std::size_t max_receipts = 256;
inline constexpr std::size_t max_receipt_tombstones = 4096;
inline constexpr std::size_t max_receipt_namespaces = 4096;
inline constexpr std::size_t max_payload_diagnostics = 256;
inline constexpr std::size_t max_remote_commands = 4096;
inline constexpr std::size_t max_pending_deliveries_per_workspace = 256;
inline constexpr std::size_t max_task_text = 65536;
inline constexpr std::size_t max_task_title = 200;
inline constexpr std::size_t max_task_dependencies = 128;
inline constexpr std::size_t max_task_evidence = 128;
inline constexpr std::size_t max_task_cancellations = 64;
inline constexpr std::size_t max_task_amendments = 64;
inline constexpr std::size_t max_steps_per_journal = 16;
inline constexpr std::size_t max_step_label = 120;
inline constexpr std::size_t max_delivery_payload = 65536;
// The largest pretty text of the document that a change may produce.
inline constexpr std::size_t max_candidate_bytes = 8323072;

// Bounds of the receipt journal and the delivery history.
inline constexpr std::size_t max_receipt_body_bytes = 2097152;
inline constexpr std::size_t max_settled_payload_bytes = 524288;
// Every payload that the history compaction replaced begins with this text.
inline constexpr std::string_view evicted_payload_prefix = "[delivery payload evicted;";

class RecoveryEngine;

// The result of looking a tool call up, borrowed from the snapshot: the stored receipt, else its
// tombstone, else neither.
struct ReceiptLookup {
  const ToolReceipt* receipt = nullptr;
  const ReceiptTombstone* tombstone = nullptr;
  bool found() const { return receipt || tombstone; }
};

// Hop counts of peer-message chains, keyed by the compact JSON text [workspace, "chain"].
using PeerHops = std::map<std::string, std::uint8_t>;

struct ManagerSnapshot {
  SharedList<PeerInboxBatch> peer_inboxes;
  Shared<HandoffJournal> handoffs;
  bool capacity_defaults_applied = false;
  bool daily_defaults_applied = false;
  // The ledger of workspace-command receipts, in arrival order.
  SharedList<workspace_commands::Receipt> remote_commands;
  SharedList<GroupRecord> groups;
  std::uint32_t version = 0;
  std::uint64_t next_id = 0;
  std::uint64_t next_audit_sequence = 0;
  SharedList<ManagerRecord> managers;
  SharedList<AgentRecord> agents;
  SharedList<WorkerTemplate> templates;
  SharedList<ManagedTask> tasks;
  SharedList<TaskStepJournal> task_step_journals;
  SharedList<Delivery> deliveries;
  SharedList<CommandOutcome> outcomes;            // a queue, oldest first
  SharedList<PendingManagerEvent> pending_events;  // a queue, oldest first
  SharedList<AuditRecord> audit;                   // a queue, oldest first
  SharedList<QuarantinedReference> quarantined;
  SharedList<LaunchIntent> launches;
  Shared<PeerHops> peer_hops;
  SharedList<ToolReceipt> receipts;                     // a queue, oldest first
  SharedList<ReceiptTombstone> receipt_tombstones;      // a queue, oldest first
  SharedList<ReceiptNamespace> receipt_namespaces;
  SharedList<PayloadDiagnostic> payload_diagnostics;    // a queue, oldest first
  // What retention removed from the ledger of workspace commands, per device.
  workspace_commands::RetiredIdentities remote_command_horizons;

  // Not part of the document: loaded from and saved to "plans-index.json" by the store. A
  // snapshot read from bytes holds the empty index.
  Shared<plans_index::PlanIndex> plans_index;

  bool operator==(const ManagerSnapshot&) const = default;

  // The state of a profile without a state file: version 2, both counters at 1, both policy
  // upgrade flags set, everything else empty.
  static ManagerSnapshot new_document();

  // The counter rule of "next_id" and "next_audit_sequence": hands out the counter's value (1 when
  // it holds 0), after which the counter holds that value plus one, staying at the largest 64-bit
  // value once there.
  std::uint64_t take_next_id();
  std::uint64_t take_audit_sequence();

  // 64-bit FNV-1a of the bytes as 16 lower-case hexadecimal digits; the one digest of the
  // manager state ("" gives cbf29ce484222325).
  static std::string fnv64(std::string_view bytes);

  // The whole-state check: nothing, or the first broken invariant as one sentence.
  base::Status validate() const;
  // The same answer for less work: the steps whose inputs are still shared with `known_valid`, a
  // snapshot that passed `validate`, are skipped (they would pass again).
  base::Status validate_against(const ManagerSnapshot& known_valid) const;
  // A task's parent names another existing task ("Managed task has an invalid parent"), every
  // dependency exists ("Managed task references a missing dependency") and no task reaches itself
  // through dependencies ("Managed task dependency cycle detected"); the first failing task in
  // stored order decides. Linear in the tasks and their dependencies.
  static base::Status validate_dependency_graph(const SharedList<ManagedTask>& tasks);

  // Whether the agent's provider offers the application's tools natively: always for Codex, for
  // the others only when the agent's status says so; false for an unknown agent.
  bool agent_offers_native_tools(AgentId agent) const;

  // --- The tool-receipt journal (receipts.cpp) ---
  // One namespace per (agent, provider session); a receipt lives in its caller's namespace. The
  // newest 256 receipts are kept, their bodies within 2 MiB; older ones leave a tombstone, and once
  // 4096 tombstones exist the namespace of every receipt that falls out is retired for good.

  // The first namespace of the agent whose session digest is fnv64(session), retired or not.
  std::optional<std::string> receipt_namespace_for_session(AgentId actor, std::string_view session) const;
  // That namespace, or a new one named "ns-" and 16 hexadecimal digits of a number from "next_id";
  // "Receipt namespace capacity reached" at 4096 namespaces, changing nothing.
  base::Result<std::string> ensure_receipt_namespace(AgentId actor, std::string_view session);
  // The namespace exists for the agent, or there is room for one more.
  bool receipt_namespace_admissible(AgentId actor, std::string_view name) const;
  bool namespace_retired(AgentId actor, std::string_view name) const;
  // Registers the namespace when unknown (at capacity the receipt is dropped unseen), drops the body
  // when the bodies would exceed 2 MiB, appends, and retires the oldest receipts beyond 256.
  void store_receipt(ToolReceipt receipt);
  // The oldest receipt of the call, else its oldest tombstone.
  ReceiptLookup receipt(AgentId actor, std::string_view name, std::string_view call_id) const;

  // --- Audit trail and bounded history (history.cpp) ---
  // The audit operation (named apart from the "audit" list it appends to): appends one record
  // numbered from "next_audit_sequence" and keeps the newest 2000.
  void record_audit(std::string actor, std::string action, std::string detail);
  // Settled payloads share 512 KiB, newest first (older ones are replaced by the eviction text);
  // then the oldest finished, failed or cancelled deliveries that no peer inbox names are removed
  // while more than 4096 exist.
  void compact_delivery_history();
  // Archives the completed work of one workspace: its done, failed and cancelled tasks that nothing
  // refers to, their step journals, its settled deliveries, and finished launch records.
  void clear_completed(WorkspaceId workspace);

  // --- Restart recovery (recover.cpp) ---
  // Settles every record that was in flight when the last run ended, carries a version 1 document
  // to version 2, applies the one-time policy upgrades and compacts the history. Never fails: the
  // refusals of the engine operations it calls are ignored. The first form uses the engine
  // operations that are available without a running engine.
  static ManagerSnapshot recover(ManagerSnapshot snapshot);
  static ManagerSnapshot recover(ManagerSnapshot snapshot, RecoveryEngine& engine);

  // The place of the first record with that identifier (for a role: the agent's first manager
  // record); none without one.
  std::optional<std::size_t> task_index(ManagedTaskId id) const;
  std::optional<std::size_t> agent_index(AgentId id) const;
  std::optional<std::size_t> role_index(AgentId agent) const;
  std::optional<std::size_t> delivery_index(std::uint64_t id) const;
  // The first record with that identifier, or null.
  const ManagedTask* find_task(ManagedTaskId id) const;
  const AgentRecord* find_agent(AgentId id) const;

  // The first journal of the task and attempt.
  const TaskStepJournal* task_step_journal(ManagedTaskId task, std::uint32_t attempt) const;
  // The progress of the journal of the task's current attempt; none without the task or journal.
  std::optional<TaskStepProgress> task_step_progress(ManagedTaskId task) const;
};

// The one reading path of the whole document: one JSON object (or the array of its 25 values),
// with white space only around it. The failure is the reader's sentence with " at line L
// column C"; nothing partial is kept. A name repeated inside "peer_hops" keeps its later value;
// everywhere else a repeated key is refused.
base::Result<ManagerSnapshot> read_snapshot(std::string_view bytes);

// Written with the record codec: base::json::to_pretty(snapshot) is the store's form (two-space
// indentation), base::json::to_compact(snapshot) the compact one, base::json::to_sorted_value the
// value form with keys in ascending byte order.

namespace detail {
// The dependency check as a walk from every task, at quadratic cost: the reference that the
// linear check is tested against.
base::Status validate_dependency_graph_by_walk(const SharedList<ManagedTask>& tasks);
}  // namespace detail

}  // namespace manager

BASE_JSON_DECLARED_CODEC(manager::ManagerSnapshot);
