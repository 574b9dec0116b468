// The whole-state check of the manager snapshot: twenty steps in a fixed order, the first failure
// wins. It runs after every change (often several times per decision), so every step is one pass
// with hashed look-ups over the bounded collections.

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "manager_state/snapshot.hpp"
#include "manager_state/counters.hpp"

namespace manager {

namespace {


// Judges a manager snapshot without changing it and answers with ok or the sentence of the first
// rule it breaks. validate and validate_against both enter validate_steps, the first without an
// earlier snapshot and the second with one whose shared parts need no new look. validate_steps
// calls the check functions, which walk one collection or compare several, and these lean on small
// predicates that judge a single record and leave the wording to their caller. Order matters: the
// identifiers of tasks and deliveries are proved unique before the later steps look records up by
// them.
const std::string record_limits = "Manager snapshot exceeds record limits";
const std::string task_limits = "Managed task exceeds field or reference limits";
const std::string task_history = "Managed task lifecycle history exceeds bounded invariants";
const std::string journal_bounds = "Task step journal exceeds bounded invariants";
const std::string receipt_capacity = "Receipt or diagnostic capacity exceeded";
const std::string namespace_identity = "Receipt namespace identity is invalid or duplicated";
const std::string delivery_limits = "Delivery exceeds identity or payload limits";

// The standard library has no hash for pairs, so sets keyed by two values need this one. The first
// hash is shifted into the second before they are joined, so swapping the two halves normally
// gives another result. A collision only costs time, because the set still compares the pairs
// themselves.
struct PairHash {
  template <class A, class B>
  std::size_t operator()(const std::pair<A, B>& p) const {
    const std::size_t a = std::hash<A>{}(p.first);
    return a ^ (std::hash<B>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

using ActorName = std::pair<std::uint64_t, std::string_view>;
using ActorNameSet = std::unordered_set<ActorName, PairHash>;

// The limit counts bytes and is inclusive. The size is compared first, so an oversized text is
// refused without being scanned for blanks.
bool non_blank_within(std::string_view text, std::size_t limit) {
  return text.size() <= limit && !base::text::is_blank(text);
}

// Exactly 16 hexadecimal digits in either case; an empty text fails on its length.
bool is_digest(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Identifiers non-zero and unique. Lists kept in the order of creation have them ascending, which
// proves both without building a set.
template <class List, class Id>
base::Status unique_ids(const List& list, Id id_of, std::string_view kind) {
  // Starting from 0 makes a zero identifier fail the first comparison, so no separate test is
  // needed here. The IDs 3, 7, 9 pass in this loop alone.
  std::uint64_t previous = 0;
  bool ascending = true;
  for (const auto& item : list) {
    const std::uint64_t id = id_of(item);
    // Leaving the loop is not yet a failure, since it may only mean another order. With 3, 9, 7
    // the loop stops at 7 and the set below accepts the list; with 3, 7, 7 it stops at the second
    // 7 and the set refuses it.
    if (id <= previous) {
      ascending = false;
      break;
    }
    previous = id;
  }
  if (ascending) return base::ok();
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(list.size());
  // This pass starts again from the first item, because the loop above recorded nothing that the
  // set could use.
  for (const auto& item : list) {
    const std::uint64_t id = id_of(item);
    if (id == 0 || !seen.insert(id).second)
      return base::fail(fmt::format("Manager snapshot has invalid or duplicate {} IDs", kind));
  }
  return base::ok();
}

base::Status check_record_limits(const ManagerSnapshot& s) {
  // Only active agents count toward the agent limit, so this is a count over the records and not
  // the size of the list.
  const std::size_t live =
      std::count_if(s.agents.begin(), s.agents.end(), [](const AgentRecord& agent) { return agent.is_active(); });
  // The limits are inclusive: a collection holding exactly its maximum passes. The receipt
  // collections and the step journals have their own capacity tests in check_receipts and
  // check_journals.
  if (s.tasks.size() > max_tasks || s.outcomes.size() > max_outcomes || s.deliveries.size() > max_deliveries ||
      s.pending_events.size() > max_pending_events || s.audit.size() > max_audit_records ||
      s.managers.size() > max_managers || live > max_live_agents || s.templates.size() > max_templates ||
      s.launches.size() > max_launches || s.peer_hops->size() > max_peer_hops_entries)
    return base::fail(record_limits);
  return base::ok();
}

base::Status check_managers(const ManagerSnapshot& s) {
  // Three separate sets keep three separate rules: one role per agent whatever its scope, one role
  // per workspace, and one per group within a workspace. A workspace role and a group role in the
  // same workspace therefore do not collide.
  std::unordered_set<std::uint64_t> holders;
  std::unordered_set<std::uint64_t> workspaces;
  std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, PairHash> rooms;
  for (const ManagerRecord& role : s.managers) {
    if (auto policy = role.policy.validate(); !policy) return policy;
    // The insertion both tests and records: its second member is false when the agent already
    // holds a role met earlier in the list.
    if (role.agent_id.is_none() || !holders.insert(role.agent_id.value).second)
      return base::fail("An agent may hold at most one manager role");
    if (const auto* workspace = std::get_if<WorkspaceScope>(&role.scope)) {
      if (workspace->workspace_id.is_none() || !workspaces.insert(workspace->workspace_id.value).second)
        return base::fail("Workspace has duplicate or invalid manager roles");
    } else {
      // std::get throws when the variant holds something else, so a further kind of scope would
      // need its own branch before this one.
      const auto& room = std::get<GroupScope>(role.scope);
      // The key joins workspace and group, so the same group number in two workspaces counts as
      // two groups.
      if (room.workspace_id.is_none() || room.group_id.is_none() ||
          !rooms.emplace(room.workspace_id.value, room.group_id.value).second)
        return base::fail("Group has duplicate or invalid manager roles");
    }
  }
  return base::ok();
}

// A text lives in exactly one place. With a reference the inline text must be empty, and even a
// single space is refused; without one the inline text must hold something other than blanks.
bool text_form_valid(const std::string& inline_text, const std::optional<PlanFieldReference>& ref) {
  return ref ? inline_text.empty() : !base::text::is_blank(inline_text);
}

// The sizes of both texts are tested apart from their form, because text_form_valid sets no upper
// bound. Evidence is counted only when the task has a result.
bool task_fields_valid(const ManagedTask& task) {
  return !task.workspace_id.is_none() && !task.group_id.is_none() && non_blank_within(task.title, max_task_title) &&
         task.description.size() <= max_task_text && task.acceptance_criteria.size() <= max_task_text &&
         text_form_valid(task.description, task.description_ref) &&
         text_form_valid(task.acceptance_criteria, task.acceptance_criteria_ref) &&
         task.dependencies.size() <= max_task_dependencies &&
         (!task.result || task.result->evidence.size() <= max_task_evidence);
}

bool provenance_valid(const ManagedTask& task) {
  if (!task.result) return true;
  // The attempt that produced a result must be one the task has reached: with task.attempt at 3,
  // attempts 1 to 3 pass and 0 or 4 fail. A task still at attempt 0 can hold no result of the two
  // kinds tested below.
  const auto attempt_ok = [&](std::uint32_t attempt) { return attempt >= 1 && attempt <= task.attempt; };
  if (const auto* submitted = std::get_if<AssigneeSubmitted>(&task.result->provenance))
    return !submitted->agent_id.is_none() && attempt_ok(submitted->attempt);
  if (const auto* harvested = std::get_if<SessionHarvested>(&task.result->provenance))
    return !harvested->agent_id.is_none() && harvested->delivery_id != 0 && attempt_ok(harvested->attempt);
  // Any other kind of provenance carries no condition here.
  return true;
}

bool cancellation_valid(const CancellationRecord& record) {
  return non_blank_within(record.actor, 200) && non_blank_within(record.reason, 16384);
}

bool amendment_valid(const TaskAmendmentRecord& record, std::uint64_t task_revision) {
  // The successor stops at the maximum, since adding one there would wrap to 0. Normally a prior
  // revision of 4 demands a new revision of 5, and the task itself must then be at revision 5 or
  // later.
  const std::uint64_t next = record.prior_revision == max_u64 ? max_u64 : record.prior_revision + 1;
  // At least one of the two texts must be marked as changed, yet all four digests must be well
  // formed, including the pair for a text that stayed the same.
  return non_blank_within(record.actor, 200) && non_blank_within(record.reason, 2000) &&
         (record.description_changed || record.acceptance_criteria_changed) && record.prior_revision != 0 &&
         record.new_revision == next && record.new_revision <= task_revision &&
         is_digest(record.prior_description_digest) && is_digest(record.new_description_digest) &&
         is_digest(record.prior_acceptance_criteria_digest) && is_digest(record.new_acceptance_criteria_digest);
}

bool history_valid(const ManagedTask& task) {
  // The current cancellation shares one limit with the earlier ones, so a task whose earlier list
  // is already full cannot also be cancelled now.
  const std::size_t cancellations = task.prior_cancellations.size() + (task.cancellation ? 1 : 0);
  if (cancellations > max_task_cancellations) return false;
  if (task.cancellation && !cancellation_valid(*task.cancellation)) return false;
  if (!std::all_of(task.prior_cancellations.begin(), task.prior_cancellations.end(), cancellation_valid)) return false;
  if (task.amendment_history.size() > max_task_amendments) return false;
  return std::all_of(task.amendment_history.begin(), task.amendment_history.end(),
                     [&](const TaskAmendmentRecord& record) { return amendment_valid(record, task.revision); });
}

// Each task is judged alone, so a task record still shared with `known` (a snapshot that passed)
// at the same place passes again and is skipped.
base::Status check_tasks(const ManagerSnapshot& s, const ManagerSnapshot* known) {
  for (std::size_t i = 0; i < s.tasks.size(); ++i) {
    // This shortcut holds only while every test below reads nothing but the task itself. A rule
    // that compares a task with other records belongs in another step, or a change elsewhere would
    // go unnoticed here.
    if (known && s.tasks.shares_element_with(known->tasks, i)) continue;
    const ManagedTask& task = s.tasks[i];
    // The links keep the sentence of their own validator, and it wins over the field, provenance
    // and history sentences for the same task.
    if (auto links = plans_index::validate_task_links(task.plan_links); !links) return links;
    if (!task_fields_valid(task)) return base::fail(task_limits);
    if (!provenance_valid(task)) return base::fail("Managed task result provenance is invalid");
    if (!history_valid(task)) return base::fail(task_history);
  }
  return base::ok();
}

// The first record of each identifier, found by halving when the identifiers ascend (the order
// records are created in) and through a map built once otherwise.
template <class T, class Id>
class IdLookup {
 public:
  IdLookup(const SharedList<T>& list, Id id_of) : list_(list), id_of_(id_of) {
    // The order must be strict, so two equal neighbours send the lookup to the map. An empty list
    // or a single record counts as ascending.
    for (std::size_t i = 1; i < list.size() && ascending_; ++i) ascending_ = id_of(list[i - 1]) < id_of(list[i]);
    if (ascending_) return;
    by_id_.reserve(list.size());
    // emplace leaves an existing entry alone, which is what keeps the first record of a repeated
    // identifier. The map points into the list, so the list must stay unchanged while the lookup
    // is in use.
    for (const T& item : list) by_id_.emplace(id_of(item), &item);
  }
  const T* find(std::uint64_t id) const {
    if (!ascending_) {
      auto found = by_id_.find(id);
      return found == by_id_.end() ? nullptr : found->second;
    }
    // The search yields the first record whose identifier is not below the one wanted, which need
    // not be a match. Among 2, 5, 9 a search for 6 lands on 9, and the comparison that follows
    // turns this into null.
    auto at = std::lower_bound(list_.begin(), list_.end(), id,
                               [&](const T& item, std::uint64_t value) { return id_of_(item) < value; });
    return at != list_.end() && id_of_(*at) == id ? &*at : nullptr;
  }

 private:
  // Held by reference, so the list must outlive the lookup.
  const SharedList<T>& list_;
  Id id_of_;
  bool ascending_ = true;
  std::unordered_map<std::uint64_t, const T*> by_id_;
};

constexpr auto task_id_of = [](const ManagedTask& task) { return task.id.value; };
constexpr auto delivery_id_of = [](const Delivery& delivery) { return delivery.id; };

base::Status check_journals(const ManagerSnapshot& s) {
  const SharedList<TaskStepJournal>& journals = s.task_step_journals;
  // Two journals per task on average is the ceiling for the whole list: three tasks allow six.
  // With no tasks at all, any journal fails here and not as one with a missing task.
  if (journals.size() > 2 * s.tasks.size()) return base::fail("Task step journal capacity exceeded");
  if (journals.empty()) return base::ok();
  const IdLookup tasks(s.tasks, task_id_of);
  // Per journal, how many journals of its task come before it, and whether one of them has its
  // attempt: two sorts that keep the list order within equal keys.
  const std::size_t n = journals.size();
  // The sorts move positions and not journals, so results can be stored under each journal's place
  // in the list.
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  const auto task_of = [&](std::uint32_t i) { return journals[i].task_id.value; };
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return task_of(a) < task_of(b); });
  // For journals of tasks 7, 3, 7, 7 the sorted positions are 1, 0, 2, 3 and the counts in list
  // order become 0, 0, 1, 2. The last journal, with two of its task before it, is the one refused
  // below.
  std::vector<std::uint32_t> earlier_of_task(n, 0);
  for (std::size_t k = 1; k < n; ++k)
    if (task_of(order[k]) == task_of(order[k - 1])) earlier_of_task[order[k]] = earlier_of_task[order[k - 1]] + 1;
  // Sorting by attempt within each task puts equal attempts side by side. As the sort is stable,
  // the mark falls on the later journal in the list: attempts 1, 2, 1 of one task mark the third.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::pair(task_of(a), journals[a].attempt) < std::pair(task_of(b), journals[b].attempt);
  });
  std::vector<bool> repeated_attempt(n, false);
  for (std::size_t k = 1; k < n; ++k)
    if (task_of(order[k]) == task_of(order[k - 1]) && journals[order[k]].attempt == journals[order[k - 1]].attempt)
      repeated_attempt[order[k]] = true;

  // Walking in list order, with the marks already worked out, lets the earliest faulty journal
  // choose the sentence.
  for (std::size_t i = 0; i < n; ++i) {
    const TaskStepJournal& journal = journals[i];
    const ManagedTask* task = tasks.find(journal.task_id.value);
    if (!task) return base::fail("Task step journal refers to a missing task");
    const bool labels_ok = std::all_of(journal.steps.begin(), journal.steps.end(), [](const TaskStep& step) {
      return non_blank_within(step.label, max_step_label);
    });
    // A journal may speak only of an attempt its task has reached, must hold at least one step,
    // and must not have claims_verified set.
    if (earlier_of_task[i] >= 2 || journal.attempt == 0 || repeated_attempt[i] || journal.attempt > task->attempt ||
        journal.reported_by.is_none() || journal.declared_task_revision == 0 || journal.steps.empty() ||
        journal.steps.size() > max_steps_per_journal || journal.claims_verified || !labels_ok)
      return base::fail(journal_bounds);
  }
  return base::ok();
}

base::Status check_receipts(const ManagerSnapshot& s) {
  if (s.receipts.size() > max_receipts || s.receipt_tombstones.size() > max_receipt_tombstones ||
      s.receipt_namespaces.size() > max_receipt_namespaces || s.payload_diagnostics.size() > max_payload_diagnostics)
    return base::fail(receipt_capacity);
  // The sets hold views of strings owned by the snapshot, not copies, so the snapshot must stay
  // untouched until the function returns.
  ActorNameSet names;
  ActorNameSet sessions;
  names.reserve(s.receipt_namespaces.size());
  for (const ReceiptNamespace& space : s.receipt_namespaces) {
    // Names are unique per actor, so two actors may use the same one.
    if (space.namespace_.empty() || space.actor_id.is_none() ||
        !names.emplace(space.actor_id.value, space.namespace_).second)
      return base::fail(namespace_identity);
    // An empty session digest means no claim on a session, so one actor may have several
    // namespaces without it. Digests that are present may not repeat for the same actor.
    if (!space.provider_session_digest.empty() &&
        !sessions.emplace(space.actor_id.value, space.provider_session_digest).second)
      return base::fail(namespace_identity);
  }
  // Namespaces are all collected before this look-up is used, so the order of records within the
  // lists does not matter. The actor is part of the key: a receipt cannot rest on another actor's
  // namespace.
  const auto known = [&](AgentId actor, const std::string& space) { return names.contains({actor.value, space}); };
  for (const ToolReceipt& receipt : s.receipts)
    if (!known(receipt.actor_id, receipt.namespace_)) return base::fail("Receipt refers to an unknown durable namespace");
  for (const ReceiptTombstone& tombstone : s.receipt_tombstones)
    if (!known(tombstone.actor_id, tombstone.namespace_))
      return base::fail("Receipt refers to an unknown durable namespace");
  return base::ok();
}

bool correlation_id_valid(const std::optional<std::string>& id) {
  if (!id) return true;
  // The cast is needed where char is signed: the byte 0xC3 would read as -61 there and pass as
  // smaller than 0x80.
  return !id->empty() && id->size() <= 128 &&
         std::all_of(id->begin(), id->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

base::Status check_deliveries(const ManagerSnapshot& s) {
  const IdLookup by_id(s.deliveries, delivery_id_of);
  for (const Delivery& delivery : s.deliveries) {
    // A delivery may lack a sender, but a sender that is present must be a real identifier. A hop
    // of 8 still passes and 9 does not.
    if (delivery.workspace_id.is_none() || delivery.target_agent_id.is_none() ||
        delivery.payload.size() > max_delivery_payload || delivery.correlation_hop > 8 ||
        !correlation_id_valid(delivery.correlation_id) ||
        (delivery.sender_agent_id && delivery.sender_agent_id->is_none()))
      return base::fail(delivery_limits);
    // The rest of the loop concerns replies only.
    if (!delivery.reply_to_delivery_id) continue;
    const Delivery* answered = by_id.find(*delivery.reply_to_delivery_id);
    if (!answered) return base::fail("Message reply refers to a missing Delivery");
    const Delivery& original = *answered;
    // Both ends must be messages of one workspace. Two absent correlation identifiers compare
    // equal, so a reply to a message without one must have none either.
    if (delivery.kind != DeliveryKind::Message || original.kind != DeliveryKind::Message ||
        delivery.workspace_id != original.workspace_id || delivery.correlation_id != original.correlation_id)
      return base::fail("Message reply correlation is inconsistent");
  }
  return base::ok();
}

base::Status check_pending_events(const ManagerSnapshot& s) {
  for (const PendingManagerEvent& event : s.pending_events) {
    if (event.summary.size() > 65536 || event.occurrence_count > 1000000 ||
        (event.wake_blocked_reason && event.wake_blocked_reason->size() > 2000))
      return base::fail("Manager trigger event exceeds bounded fields");
  }
  return base::ok();
}

base::Status check_workspace_queues(const ManagerSnapshot& s) {
  // Counting first and comparing afterwards keeps this to one pass over the deliveries and one
  // over the agents.
  std::unordered_map<std::uint64_t, std::size_t> pending;
  for (const Delivery& delivery : s.deliveries)
    if (is_pending(delivery.state)) ++pending[delivery.workspace_id.value];
  for (const AgentRecord& agent : s.agents) {
    // A workspace is judged through the agents that belong to it, which is why this step depends
    // on the agents as well as the deliveries. find is used so that asking about a workspace
    // without pending deliveries adds no entry.
    auto count = pending.find(agent.workspace_id.value);
    if (count != pending.end() && count->second > max_pending_deliveries_per_workspace)
      return base::fail("Workspace delivery queue exceeds 256 pending records");
  }
  return base::ok();
}

// The steps in their fixed order. With `known`, a snapshot that passed every step, a step whose
// inputs are still shared with it is skipped: it is a function of those inputs alone and passed on
// them, so skipping it cannot change which step fails first.
base::Status validate_steps(const ManagerSnapshot& s, const ManagerSnapshot* known) {
  // Without an earlier snapshot both helpers answer false before touching the pointer, so every
  // step runs.
  const auto same = [&](auto member) { return known && (s.*member).shares_storage_with(known->*member); };
  const auto same_value = [&](auto member) { return known && (s.*member).shares_with(known->*member); };
  // A step may be skipped only when all the collections it reads are shared. A step that starts to
  // read another collection must have it added to its condition, or a change there would be
  // missed.
  if (!(same(&ManagerSnapshot::peer_inboxes) && same(&ManagerSnapshot::deliveries)))
    if (auto inboxes = validate_peer_inboxes(s.peer_inboxes, s.deliveries); !inboxes) return inboxes;
  if (!same(&ManagerSnapshot::remote_commands))
    if (auto ledger = workspace_commands::validate_ledger(s.remote_commands, known ? &known->remote_commands : nullptr);
        !ledger)
      return ledger;
  // Written out because the list sits one level inside the member, where the helper taking a
  // pointer to a member of the snapshot cannot reach.
  if (!(known && s.remote_command_horizons.devices.shares_storage_with(known->remote_command_horizons.devices)))
    if (auto retired = workspace_commands::validate_retired(s.remote_command_horizons); !retired) return retired;
  if (!same_value(&ManagerSnapshot::handoffs))
    if (auto journal = s.handoffs->validate(); !journal) return journal;
  // Both ends of the counter's range are refused. This test and the record limits after it run
  // every time, whether or not an earlier snapshot is given.
  if ((s.version != 1 && s.version != 2) || s.next_id == 0 || s.next_id == max_u64)
    return base::fail("Unsupported manager snapshot version or ID counter");
  if (auto limits = check_record_limits(s); !limits) return limits;
  if (!same(&ManagerSnapshot::agents))
    if (auto ids = unique_ids(s.agents, [](const AgentRecord& a) { return a.id.value; }, "agent"); !ids) return ids;
  if (!same(&ManagerSnapshot::tasks))
    if (auto ids = unique_ids(s.tasks, [](const ManagedTask& t) { return t.id.value; }, "task"); !ids) return ids;
  if (!same(&ManagerSnapshot::launches)) {
    // All launch identifiers are tested before any prompt, so a duplicate wins over an overlong
    // prompt earlier in the list.
    if (auto ids = unique_ids(s.launches, [](const LaunchIntent& l) { return l.id; }, "launch"); !ids) return ids;
    for (const LaunchIntent& launch : s.launches)
      if (launch.initial_prompt && launch.initial_prompt->size() > max_task_text)
        return base::fail("Launch prompt exceeds the text limit");
  }
  if (!same(&ManagerSnapshot::deliveries))
    if (auto ids = unique_ids(s.deliveries, [](const Delivery& d) { return d.id; }, "delivery"); !ids) return ids;
  if (!same(&ManagerSnapshot::templates))
    if (auto ids = unique_ids(s.templates, [](const WorkerTemplate& t) { return t.id; }, "template"); !ids) return ids;
  if (!same(&ManagerSnapshot::managers))
    if (auto roles = check_managers(s); !roles) return roles;
  // Agents are visited a second time on purpose: joining this with the identifier test above would
  // let a bad status win over faults in tasks, launches, deliveries, templates or managers.
  if (!same(&ManagerSnapshot::agents))
    for (const AgentRecord& agent : s.agents)
      if (auto status = agent.status.validate(); !status) return status;
  if (!same_value(&ManagerSnapshot::plans_index))
    if (auto index = s.plans_index->validate(); !index) return index;
  // The earlier snapshot is passed on, so when the list has changed only the tasks not shared with
  // it are examined again.
  if (!same(&ManagerSnapshot::tasks))
    if (auto checked = check_tasks(s, known); !checked) return checked;
  // Tasks count as an input because removing a task can invalidate a journal that did not change
  // itself.
  if (!(same(&ManagerSnapshot::task_step_journals) && same(&ManagerSnapshot::tasks)))
    if (auto checked = check_journals(s); !checked) return checked;
  if (!(same(&ManagerSnapshot::receipts) && same(&ManagerSnapshot::receipt_tombstones) &&
        same(&ManagerSnapshot::receipt_namespaces) &&
        same(&ManagerSnapshot::payload_diagnostics)))
    if (auto checked = check_receipts(s); !checked) return checked;
  if (!same(&ManagerSnapshot::deliveries))
    if (auto checked = check_deliveries(s); !checked) return checked;
  if (!same(&ManagerSnapshot::pending_events))
    if (auto checked = check_pending_events(s); !checked) return checked;
  if (!(same(&ManagerSnapshot::deliveries) && same(&ManagerSnapshot::agents)))
    if (auto checked = check_workspace_queues(s); !checked) return checked;
  // The last step may return its result directly; a step added after it would need this turned
  // into a test like the others.
  if (!same(&ManagerSnapshot::tasks)) return ManagerSnapshot::validate_dependency_graph(s.tasks);
  return base::ok();
}

}  // namespace

base::Status ManagerSnapshot::validate() const { return validate_steps(*this, nullptr); }

// The argument must have passed every step itself, which is not tested here: a fault in a part
// shared with it would be skipped and reported as ok.
base::Status ManagerSnapshot::validate_against(const ManagerSnapshot& known_valid) const {
  return validate_steps(*this, &known_valid);
}

// An unknown agent offers none. One provider kind counts as offering them whatever its status
// says; for the others the status must say so, and a missing value counts as no.
bool ManagerSnapshot::agent_offers_native_tools(AgentId agent) const {
  auto found = std::find_if(agents.begin(), agents.end(), [&](const AgentRecord& a) { return a.id == agent; });
  if (found == agents.end()) return false;
  return found->provider == ProviderKind::Codex || found->status.native_tools.value_or(false);
}

}  // namespace manager
