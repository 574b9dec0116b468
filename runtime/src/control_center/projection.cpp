// One projection attempt over an inspection document, and the attempts, revision and change
// report of `build`.

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <functional>
#include <fmt/format.h>
#include <map>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/hash.hpp"
#include "control_center/control_center.hpp"
#include "control_center/reading.hpp"

namespace control_center {

using namespace detail;

namespace {

// ---------------------------------------------------------------------------------------------
// Fixed texts

constexpr std::string_view communications_detail =
    "Message-kind Delivery records use one transport authority. Structured sender/correlation/reply and exact "
    "acknowledgement evidence are shown when recorded. Accepted/provider_turn_started means a provider turn "
    "started, never comprehension. handled remains unknown without an explicit acknowledgement.";

constexpr std::string_view triggers_detail =
    "Owned changes are persisted as coalesced PendingManagerEvent records. Automatically paused managers may wake "
    "once; explicit user pause, active-turn fencing, and configured run/rate/daily budgets retain the event rather "
    "than creating another turn. Queued/Sent/Accepted/Finished transport alone does not wake because Accepted is "
    "only provider-turn start evidence. A process crash before the state transition and trigger event are durably "
    "saved can leave only recovery/transport evidence; no exactly-once wake guarantee is claimed.";

constexpr std::string_view change_detail =
    "This legacy slice always returns the complete bounded projection; no absence is inferred from a delta.";

constexpr std::string_view omitted_by_limits = "deterministic category limit or response budget";

struct LegacyKind {
  std::string_view kind;
  std::string_view text;
};

LegacyKind legacy_kind(bool active, bool busy, bool has_nonterminal_delivery) {
  if (!active && !busy)
    return {"inactive_legacy",
            "Legacy active=false cannot distinguish user-stopped, session-lost, or restart recovery."};
  if (!active)
    return {"unknown_inconsistent_legacy",
            "Legacy active=false and busy=true conflict; current data cannot distinguish a lost session from stale "
            "provider state."};
  if (busy)
    return {"busy_legacy",
            "Legacy busy=true does not identify work unless a task or delivery below provides attribution."};
  if (has_nonterminal_delivery)
    return {"queued_legacy", "A nonterminal delivery exists; legacy data has no canonical queue/status revision."};
  return {"ready_legacy", "Legacy active=true,busy=false; no last-seen or canonical lifecycle status is available."};
}

// ---------------------------------------------------------------------------------------------
// Shared small objects

Object records_follow_up() {
  Array records(storage());
  records.reserve(4);
  for (std::string_view section : {"tasks", "agents", "deliveries", "events"}) records.emplace_back(selector(section));
  Object out(storage());
  out.emplace("records", std::move(records));
  return out;
}

Object plan_tool_hint() {
  Object hint(storage());
  hint.emplace("operation", "list");
  hint.emplace("tool", "deskloom_plan");
  return hint;
}

Object exchange_selector(Value correlation_id) {
  Object out(storage());
  out.emplace("correlation_id", std::move(correlation_id));
  out.emplace("offset", 0);
  out.emplace("section", "deliveries");
  return out;
}

Array text_array(std::initializer_list<std::string_view> texts) {
  Array out(storage());
  out.reserve(texts.size());
  for (std::string_view text : texts) out.emplace_back(text_value(text));
  return out;
}

// The common keys of an action-required item.
Object action_item(std::string_view kind, std::string_view subject_type, Value subject_id, Value subject_revision,
                   std::string_view severity, std::string_view reason, std::string_view action, Object follow_up) {
  Object item(storage());
  item.reserve(14);
  item.emplace("action", text_value(action));
  item.emplace("action_required_at_ms", nullptr);
  item.emplace("age_ms", nullptr);
  item.emplace("follow_up", std::move(follow_up));
  item.emplace("kind", text_value(kind));
  item.emplace("reason", text_value(reason));
  item.emplace("severity", text_value(severity));
  item.emplace("subject_id", std::move(subject_id));
  item.emplace("subject_revision", std::move(subject_revision));
  item.emplace("subject_type", text_value(subject_type));
  return item;
}

// Record indices in ascending id, equal ids in document order.
std::vector<std::size_t> ascending_ids(const Array& records, const std::vector<std::size_t>& indices) {
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
  keyed.reserve(indices.size());
  for (std::size_t index : indices) keyed.emplace_back(id_of(records[index]), index);
  std::ranges::stable_sort(keyed, {}, &std::pair<std::uint64_t, std::size_t>::first);
  std::vector<std::size_t> out;
  out.reserve(keyed.size());
  for (const auto& entry : keyed) out.push_back(entry.second);
  return out;
}

std::vector<std::size_t> all_indices(const Array& records) {
  std::vector<std::size_t> out(records.size());
  std::iota(out.begin(), out.end(), std::size_t{0});
  return out;
}

// The object with its top-level keys in ascending byte order (its members are already sorted).
Object sorted_top_level(Object object) {
  std::vector<Object::value_type*> members;
  members.reserve(object.size());
  for (auto& member : object) members.push_back(&member);
  std::ranges::sort(members, [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  Object out(object.storage());
  out.reserve(members.size());
  for (auto* member : members) out.emplace(member->key(), std::move(member->value()));
  return out;
}

bool keys_in_order(const Object& object) {
  return std::ranges::is_sorted(object, std::less<>(),
                                [](const Object::value_type& member) { return std::string_view(member.key()); });
}

// Puts every object's keys in ascending byte order. Most objects are built in that order already
// and are only checked; the others (and copies of document values) are reordered in place.
void order_keys(Value& value) {
  if (auto* array = value.if_array()) {
    for (Value& element : *array) order_keys(element);
  } else if (auto* object = value.if_object()) {
    if (!keys_in_order(*object)) *object = sorted_top_level(std::move(*object));
    for (auto& member : *object) order_keys(member.value());
  }
}

// The length of the compact text of `value`; 0 when the writer refuses it (the attempt that
// holds it then fails as it is written).
std::size_t compact_size(const Value& value) {
  auto text = base::json::to_compact(value);
  return text ? text->size() : 0;
}

// ---------------------------------------------------------------------------------------------
// The projection of one document: the passes over its records run once, and each attempt builds
// the root object for its limits from what they found.

class Projection {
 public:
  explicit Projection(const Value& document)
      : document_(document),
        agents_(array_field(document, "agents")),
        tasks_(array_field(document, "tasks")),
        journals_(array_field(document, "task_step_journals")),
        deliveries_(array_field(document, "deliveries")),
        events_(array_field(document, "events")) {
    delivery_forms_.resize(deliveries_.size());
    task_forms_.resize(tasks_.size());
    delivery_form_sizes_.resize(deliveries_.size());
    task_form_sizes_.resize(tasks_.size());
    index_records();
    agent_pass();
    task_pass();
    delivery_pass();
    event_pass();
    order_items(needs_me_);
    order_items(blocked_);
    order_messages();
    std::ranges::stable_sort(cancelled_, {}, &std::pair<std::uint64_t, const Value*>::first);
    progress_order_ = ascending_ids(tasks_, all_indices(tasks_));
    task_states_ = state_counts(tasks_);
    delivery_states_ = state_counts(deliveries_);
  }

  Projection(const Projection&) = delete;
  Projection& operator=(const Projection&) = delete;

  // The root object of one attempt.
  Object attempt(const ProjectionLimits& limits) {
    limits_ = &limits;
    Array agent_entries = agent_entries_for_attempt();
    Object source_errors = source_errors_list();
    Object legacy_limitations = legacy_limitations_list();
    Object workload = workload_object();
    Object communications = communications_object();
    Object triggers = triggers_object();

    Object root(storage());
    root.reserve(16);
    root.emplace("view", "control_center");
    root.emplace("workspace", copy(document_, "workspace"));
    root.emplace("workspace_configuration_revision", copy(document_, "workspace_configuration_revision"));
    root.emplace("collaboration", collaboration_object());
    root.emplace("scope_quality", "workspace_legacy");
    root.emplace("status_quality", status_quality());
    root.emplace("ordering", ordering_object());
    const std::uint64_t agent_total = agent_entries.size();
    root.emplace("agents", counted(std::move(agent_entries), agent_total, agent_total, selector("agents")));
    root.emplace("workload", std::move(workload));
    const std::uint64_t blocked_total = blocked_.size();
    root.emplace("blocked", counted(take_items(blocked_, limits.blocked_limit), blocked_total, limits.blocked_limit,
                                    selector("tasks")));
    const std::uint64_t needs_me_total = needs_me_.size();
    root.emplace("needs_me", counted(take_items(needs_me_, limits.needs_me_limit), needs_me_total,
                                     limits.needs_me_limit, records_follow_up()));
    root.emplace("communications", std::move(communications));
    root.emplace("triggers", std::move(triggers));
    root.emplace("source_errors", std::move(source_errors));
    root.emplace("legacy_limitations", std::move(legacy_limitations));
    root.emplace("omitted", omitted_object(blocked_total, needs_me_total));
    return root;
  }

 private:
  struct Item {
    ActionKey key;
    std::function<Object()> make;  // built during an attempt
  };

  // What an attempt adds to an agent's entry.
  struct AgentWork {
    const Value* agent;
    std::vector<std::size_t> active_tasks;  // ascending id
    std::vector<std::size_t> deliveries;    // nonterminal, ascending id
  };

  // ----- indices

  void index_records() {
    for (std::size_t i = 0; i < agents_.size(); ++i) agent_by_id_.emplace(id_of(agents_[i]), i);
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
      const Value& task = tasks_[i];
      task_by_id_.emplace(id_of(task), i);
      if (const auto assignee = unsigned_field(task, "assignee_id")) tasks_by_assignee_[*assignee].push_back(i);
    }
    for (const Value& journal : journals_) {
      const auto task = unsigned_field(journal, "task_id");
      const auto attempt = unsigned_field(journal, "attempt");
      if (task && attempt) journals_by_task_[*task].emplace_back(*attempt, &journal);
    }
    for (std::size_t i = 0; i < deliveries_.size(); ++i) {
      const Value& delivery = deliveries_[i];
      const auto target = unsigned_field(delivery, "target_agent_id");
      const auto state = text_field(delivery, "state");
      if (target && state && nonterminal_delivery(*state)) nonterminal_by_target_[*target].push_back(i);
    }
  }

  // The compact form of a task, built once for all attempts; the title (its last key) is added
  // for the attempts that show names.
  Value task_form(std::size_t index, bool include_names) const {
    auto& form = task_forms_[index];
    const Value& task = tasks_[index];
    if (!form) {
      Value built(detail::task_compact(task, journal_for(task), false));
      order_keys(built);
      form = std::move(built);
    }
    Value out = *form;
    if (include_names)
      out.get_object().emplace("title", text_value(text_prefix(text_field(task, "title").value_or(""), name_bytes)));
    return out;
  }

  // The compact form of a delivery, built once for all attempts.
  const Value& delivery_form(std::size_t index) const {
    auto& form = delivery_forms_[index];
    if (!form) {
      Value built(delivery_compact(deliveries_[index]));
      order_keys(built);
      form = std::move(built);
    }
    return *form;
  }

  // The first journal of the task's current attempt (see detail::journal_of).
  const Value* journal_for(const Value& task) const {
    const auto id = unsigned_field(task, "id");
    const auto attempt = unsigned_field(task, "attempt");
    if (!id || !attempt) return nullptr;
    const auto found = journals_by_task_.find(*id);
    if (found == journals_by_task_.end()) return nullptr;
    for (const auto& [journal_attempt, journal] : found->second)
      if (journal_attempt == *attempt) return journal;
    return nullptr;
  }

  const std::vector<std::size_t>& indices_of(const std::unordered_map<std::uint64_t, std::vector<std::size_t>>& map,
                                             std::uint64_t id) const {
    static const std::vector<std::size_t> none;
    const auto found = map.find(id);
    return found == map.end() ? none : found->second;
  }

  // ----- agents

  void agent_pass() {
    agent_entries_.reserve(agents_.size());
    agent_work_.reserve(agents_.size());
    for (std::size_t index : ascending_ids(agents_, all_indices(agents_))) agent_entry(agents_[index]);
  }

 public:
  // A size that the compact text of an attempt with these limits is sure to reach: the agents'
  // entries without the keys an attempt adds, and the forms of the tasks and deliveries their
  // lists show (without titles). Each of these texts appears whole and apart from the others in
  // the attempt's text, so an attempt whose floor is over the budget need not be built.
  std::size_t agents_text_floor(const ProjectionLimits& limits) const {
    const std::size_t nested = limits.nested_limit;
    if (agent_entry_sizes_.empty()) {
      agent_entry_sizes_.reserve(agent_entries_.size());
      for (const Value& entry : agent_entries_) agent_entry_sizes_.push_back(compact_size(entry));
    }
    std::size_t floor = 0;
    for (std::size_t a = 0; a < agent_entries_.size(); ++a) {
      floor += agent_entry_sizes_[a];
      const AgentWork& work = agent_work_[a];
      for (std::size_t k = 0; k < work.active_tasks.size() && k < nested; ++k) {
        auto& size = task_form_sizes_[work.active_tasks[k]];
        if (!size) size = compact_size(task_form(work.active_tasks[k], false));
        floor += *size;
      }
      for (std::size_t k = 0; k < work.deliveries.size() && k < nested; ++k) {
        auto& size = delivery_form_sizes_[work.deliveries[k]];
        if (!size) size = compact_size(delivery_form(work.deliveries[k]));
        floor += *size;
      }
    }
    return floor;
  }

 private:
  // The agents' entries with the lists and names that depend on the attempt's limits.
  Array agent_entries_for_attempt() const {
    const std::size_t nested = limits_->nested_limit;
    Array entries(storage());
    entries.reserve(agent_entries_.size());
    for (std::size_t a = 0; a < agent_entries_.size(); ++a) {
      const AgentWork& work = agent_work_[a];
      // The keys of this attempt, in byte order, merged into the ordered keys of the entry.
      std::vector<std::pair<std::string_view, Value>> added;
      Array assignments(storage());
      for (std::size_t k = 0; k < work.active_tasks.size() && k < nested; ++k) {
        assignments.emplace_back(task_form(work.active_tasks[k], limits_->include_names));
      }
      added.emplace_back("active_assignments",
                         counted(std::move(assignments), work.active_tasks.size(), nested, selector("tasks")));
      if (limits_->include_names)
        added.emplace_back(
            "name", text_value(text_prefix(text_field(*work.agent, "display_name").value_or(""), name_bytes)));
      Array pending(storage());
      for (std::size_t k = 0; k < work.deliveries.size() && k < nested; ++k)
        pending.emplace_back(delivery_form(work.deliveries[k]));
      added.emplace_back("nonterminal_deliveries",
                         counted(std::move(pending), work.deliveries.size(), nested, selector("deliveries")));

      const Object& base = agent_entries_[a].get_object();
      Object entry(storage());
      entry.reserve(base.size() + added.size());
      auto next = added.begin();
      for (const auto& member : base) {
        for (; next != added.end() && next->first < std::string_view(member.key()); ++next)
          entry.emplace(next->first, std::move(next->second));
        entry.emplace(member.key(), member.value());
      }
      for (; next != added.end(); ++next) entry.emplace(next->first, std::move(next->second));
      entries.emplace_back(std::move(entry));
    }
    return entries;
  }

  void agent_entry(const Value& agent) {
    const std::uint64_t id = id_of(agent);
    const bool active = is_true(agent, "active");
    const bool busy = is_true(agent, "busy");
    if (active) ++active_compatibility_count_;

    const auto tasks = ascending_ids(tasks_, indices_of(tasks_by_assignee_, id));
    std::vector<std::size_t> active_tasks;
    for (std::size_t index : tasks) {
      const auto state = text_field(tasks_[index], "state");
      if (state == "running" || state == "queued" || state == "cancelling") active_tasks.push_back(index);
    }
    const auto deliveries = ascending_ids(deliveries_, indices_of(nonterminal_by_target_, id));
    const bool attributed = !active_tasks.empty() || !deliveries.empty();
    if (!attributed) ++agents_without_attributed_work_;

    const Value* status_value = field(agent, "status");
    const Value& status = status_value ? *status_value : null_;
    const auto status_revision = unsigned_field(status, "status_revision");
    const bool canonical = status.is_object() && status_revision && *status_revision > 0;

    Object entry(storage());
    entry.reserve(24);
    entry.emplace("id", id);
    entry.emplace("group_id", copy(agent, "group_id"));
    entry.emplace("provider", copy(agent, "provider"));
    entry.emplace("generation", copy(agent, "generation"));
    entry.emplace("legacy_active", active);
    entry.emplace("legacy_busy", busy);
    entry.emplace("recorded_session", present(agent, "session_id"));

    std::string_view phase;
    bool has_current_work = false;
    if (canonical) {
      const auto quality = text_field(status, "quality");
      phase = text_field(status, "phase").value_or("stopped");
      if (quality == "canonical") ++canonical_count_;
      else ++legacy_count_;
      has_current_work = present(status, "current_work");
      entry.emplace("status_quality", text_value(quality.value_or("legacy")));
      entry.emplace("phase", text_value(phase));
      entry.emplace("phase_detail",
                    text_value(text_field(status, "reason").value_or("Canonical status has no additional reason.")));
      entry.emplace("current_work", has_current_work ? copy(status, "current_work") : Value());
      for (std::string_view key : {"interrupted_work", "next_work", "last_seen_at_ms", "changed_at_ms",
                                   "status_revision"})
        entry.emplace(key, copy(status, key));
      entry.emplace("queued_count", present(status, "queued_count")
                                        ? copy(status, "queued_count")
                                        : Value(static_cast<std::uint64_t>(deliveries.size())));
      entry.emplace("dispatch_paused", present(status, "dispatch_paused") ? copy(status, "dispatch_paused")
                                                                          : Value(false));
      entry.emplace("attributed_work_quality", "canonical_status");
    } else {
      const LegacyKind legacy = legacy_kind(active, busy, !deliveries.empty());
      phase = legacy.kind;
      ++legacy_count_;
      entry.emplace("status_quality", "legacy");
      entry.emplace("phase", text_value(legacy.kind));
      entry.emplace("phase_detail", text_value(legacy.text));
      for (std::string_view key : {"current_work", "interrupted_work", "next_work", "last_seen_at_ms",
                                   "changed_at_ms", "status_revision"})
        entry.emplace(key, nullptr);
      entry.emplace("queued_count", static_cast<std::uint64_t>(deliveries.size()));
      entry.emplace("dispatch_paused", false);
      entry.emplace("attributed_work_quality", attributed ? "legacy_task_or_delivery" : "none_found_legacy");
    }
    ++by_phase_[std::string(phase)];

    if (busy && !attributed && !has_current_work) {
      add(needs_me_, "high", "busy_without_attributed_work", id, 0, [id] {
        return action_item(
            "busy_without_attributed_work", "agent", Value(id), nullptr, "high",
            "The legacy record says busy, but no running/queued task or nonterminal delivery identifies the work.",
            "Inspect the agent and its provider session; do not assume useful work or automatically reassign.",
            selector("agents", id));
      });
    }

    bool alert = false;
    if (busy && !attributed) alert = true;
    else if (!active_tasks.empty()) alert = !active;
    else alert = !active && busy;
    entry.emplace("alert", alert);

    entry.emplace("all_assigned_task_count", static_cast<std::uint64_t>(tasks.size()));
    entry.emplace("follow_up", selector("agents", id));
    Value ordered(std::move(entry));
    order_keys(ordered);
    agent_entries_.emplace_back(std::move(ordered));
    agent_work_.push_back({&agent, std::move(active_tasks), std::move(deliveries)});
  }

  std::string_view status_quality() const {
    if (canonical_count_ == 0) return "legacy";
    return legacy_count_ == 0 ? "canonical" : "canonical_with_legacy_records";
  }

  // ----- tasks

  struct Dependency {
    std::uint64_t id;
    std::string_view state;
  };

  std::string_view dependency_state(std::uint64_t id) const {
    const auto found = task_by_id_.find(id);
    if (found == task_by_id_.end()) return "missing";
    return text_field(tasks_[found->second], "state").value_or("missing");
  }

  static bool requires_decision(std::string_view state) {
    return state == "failed" || state == "cancelled" || state == "uncertain" || state == "missing";
  }

  void task_pass() {
    for (std::size_t index = 0; index < tasks_.size(); ++index) task_items(tasks_[index]);
  }

  void task_items(const Value& task) {
    const std::uint64_t id = id_of(task);
    const auto state = text_field(task, "state");
    const auto assignee = unsigned_field(task, "assignee_id");

    // Cancelled entry and ownership.
    if (state == "cancelled") cancelled_.emplace_back(id, &task);
    if (assignee) {
      ++assigned_task_count_;
      if (!agent_by_id_.contains(*assignee)) ++missing_assignee_record_count_;
    }

    // Dependencies.
    std::vector<Dependency> not_done;
    bool decision = false;
    for (const Value& element : array_field(task, "dependencies")) {
      const auto dependency = base::json::unsigned_of(&element);
      if (!dependency) continue;
      const std::string_view dependency_state_text = dependency_state(*dependency);
      if (dependency_state_text == "done") continue;
      not_done.push_back({*dependency, dependency_state_text});
      decision = decision || requires_decision(dependency_state_text);
    }

    // Items with fixed texts; only the items that are shown are built.
    const Value* record = &task;
    const auto fixed = [this, record, id](std::string_view kind, std::string_view severity, std::string_view reason,
                                          std::string_view action, std::optional<std::uint64_t> secondary = {}) {
      add(needs_me_, severity, kind, id, secondary.value_or(0), [=] {
        Object item = task_item(*record, id, kind, severity, reason, action);
        if (secondary) item.emplace("secondary_id", *secondary);
        return item;
      });
    };

    if (state == "blocked" || state == "failed" || state == "uncertain" || !not_done.empty()) {
      const std::string_view severity = decision || state == "uncertain" ? "critical"
                                        : state == "failed"              ? "high"
                                                                         : "medium";
      add(blocked_, severity, "task_blocker", id, 0,
          [this, record, id, state, severity, decision, not_done = std::move(not_done)] {
            return blocker_item(*record, id, state, not_done, decision, severity);
          });
    }

    if (state == "awaiting_review") {
      add(needs_me_, "high", "review_required", id, 0, [record, id] {
        Value provenance = task_result_provenance(*record);
        const bool attested = provenance.is_object() && provenance.get_object().at("attested_submission").as_bool();
        Object review =
            attested ? task_item(*record, id, "review_required", "high",
                                 "An assignee-submitted result awaits review; authorship is attested but claims and "
                                 "evidence remain unverified.",
                                 "Inspect the submitted result and accept or request changes.")
                     : task_item(*record, id, "review_required", "high",
                                 "Non-submitted session narration or a legacy result of unknown origin awaits review; "
                                 "do not treat it as an assignee submission.",
                                 "Inspect the preserved narration and provenance, then explicitly decide whether to "
                                 "accept it or request a new attested attempt.");
        review.emplace("assigned_reviewer_id", copy(*record, "reviewer_id"));
        review.emplace("result_provenance", std::move(provenance));
        return review;
      });
    } else if (state == "changes_requested") {
      fixed("changes_requested", "medium",
            "Review requested changes; the task requires an explicit next assignment or lifecycle decision.",
            "Inspect the task and preserved review feedback before reassigning.");
    }

    if (state == "uncertain")
      fixed("uncertain_task", "critical",
            "The task may have produced side effects, and legacy data cannot resolve the outcome.",
            "Reconcile the task and delivery before any retry.");

    if (assignee && (state == "queued" || state == "running" || state == "blocked" || state == "cancelling" ||
                     state == "changes_requested")) {
      const auto found = agent_by_id_.find(*assignee);
      if (found == agent_by_id_.end()) {
        fixed("missing_assignee_record", "critical",
              "Task names an assignee that is absent from this workspace's legacy agent records.",
              "Inspect and reconcile the task assignment; do not assume the worker session exists.", assignee);
      } else if (!is_true(agents_[found->second], "active")) {
        fixed("inactive_assignee", "high",
              "The task is nonterminal but its assignee has legacy active=false; stopped versus session-lost is "
              "unknown.",
              "Inspect the task, agent, and deliveries before deciding whether to cancel or reassign.", assignee);
      }
    }

    if (decision)
      fixed("dependency_requires_decision", "critical",
            "At least one dependency is cancelled, failed, uncertain, or missing.",
            "Resolve the dependency chain explicitly; do not treat cancellation or failure as completion.");
  }

  static Object task_item(const Value& task, std::uint64_t id, std::string_view kind, std::string_view severity,
                          std::string_view reason, std::string_view action) {
    return action_item(kind, "task", Value(id), copy(task, "revision"), severity, reason, action,
                       selector("tasks", id));
  }

  Object blocker_item(const Value& task, std::uint64_t id, std::optional<std::string_view> state,
                      const std::vector<Dependency>& not_done, bool decision, std::string_view severity) const {
    std::string reason;
    if (!not_done.empty()) {
      reason = "Dependencies are not done: ";
      for (std::size_t k = 0; k < not_done.size(); ++k) {
        if (k > 0) reason += ", ";
        reason += fmt::format("{} ({})", not_done[k].id, not_done[k].state);
        if (reason.size() > reason_bytes) break;  // the rest would be cut anyway
      }
    } else if (state == "blocked") {
      reason = "Task is marked blocked, but legacy data stores no structured blocker rationale.";
    } else if (state == "failed") {
      reason = "Task is marked failed, but legacy data stores no structured failure rationale.";
    } else {
      reason = "Task outcome is uncertain; possible effects must be reconciled before retry.";
    }
    const std::string_view action =
        decision ? "Resolve or replace the failed, cancelled, uncertain, or missing dependency before dispatch."
        : state == "uncertain"
            ? "Reconcile possible side effects before retry, cancellation, or reassignment."
            : "Inspect the exact task record and decide whether to unblock, revise, retry, or cancel.";
    Object blocker = task_item(task, id, "task_blocker", severity, text_prefix(reason, reason_bytes), action);
    blocker.emplace("state", text_value(state.value_or("unknown_legacy")));
    blocker.emplace("owner_agent_id", copy(task, "assignee_id"));
    Array dependencies(storage());
    for (std::size_t k = 0; k < not_done.size() && k < limits_->nested_limit; ++k) {
      Object dependency(storage());
      dependency.emplace("follow_up", selector("tasks", not_done[k].id));
      dependency.emplace("id", not_done[k].id);
      dependency.emplace("state", text_value(not_done[k].state));
      dependencies.emplace_back(std::move(dependency));
    }
    blocker.emplace("blocking_dependencies",
                    counted(std::move(dependencies), not_done.size(), limits_->nested_limit, selector("tasks", id)));
    if (limits_->include_names)
      blocker.emplace("title", text_value(text_prefix(text_field(task, "title").value_or(""), name_bytes)));
    return blocker;
  }

  static Object cancelled_entry(const Value& task, std::uint64_t id) {
    const Value* cancellation = field(task, "cancellation");
    const bool recorded = cancellation && cancellation->is_object();
    Object entry(storage());
    entry.reserve(10);
    for (std::string_view key : {"actor", "completed_at", "delivery_id", "prior_state", "reason", "recorded_at"})
      entry.emplace(key, recorded ? copy(*cancellation, key) : Value());
    entry.emplace("detail", recorded ? "Required cancellation rationale is durable on the task record."
                                     : "Legacy cancellation: rationale unavailable; no reason is fabricated.");
    entry.emplace("follow_up", selector("tasks", id));
    entry.emplace("id", id);
    entry.emplace("quality", recorded ? "recorded" : "legacy_missing_rationale");
    return entry;
  }

  // ----- deliveries and messages

  void delivery_pass() {
    for (std::size_t index = 0; index < deliveries_.size(); ++index) {
      const Value& delivery = deliveries_[index];
      const auto state = text_field(delivery, "state");
      if (text_field(delivery, "kind") == "message") {
        ++message_count_;
        if (state && nonterminal_delivery(*state)) ++pending_messages_;
        if (state == "failed" || state == "uncertain") ++failed_or_uncertain_messages_;
        const int rank = state == "uncertain" ? 0 : state == "failed" ? 1 : 2;
        messages_.push_back({rank, id_of(delivery), index});
      }
      if (state != "failed" && state != "uncertain") continue;
      const std::uint64_t id = id_of(delivery);
      const bool failed = state == "failed";
      const std::string_view kind = failed ? "failed_delivery" : "uncertain_delivery";
      const std::string_view severity = failed ? "high" : "critical";
      add(needs_me_, severity, kind, id, 0, [record = &delivery, id, failed, kind, severity] {
        const auto last_error = text_field(*record, "last_error");
        const std::string reason =
            last_error ? std::string(text_prefix(*last_error, reason_bytes))
                       : fmt::format("Delivery is {}; no structured error was retained.", failed ? "failed" : "uncertain");
        return action_item(kind, "delivery", Value(id), nullptr, severity, reason,
                           "Inspect the delivery and related task before retrying or resolving it.",
                           selector("deliveries", id));
      });
    }
  }

  // Message order: uncertain, failed, then the rest, each in ascending id; then the exchanges.
  void order_messages() {
    std::ranges::stable_sort(messages_, [](const Message& a, const Message& b) {
      return std::tie(a.rank, a.id) < std::tie(b.rank, b.id);
    });
    for (const Message& message : messages_) {
      if (const auto identity = text_field(deliveries_[message.index], "correlation_id")) {
        exchanges_[*identity].push_back(message.index);
        ++correlated_messages_;
      }
    }
  }

  Object communications_object() const {
    const std::size_t shown = limits_->communication_limit;
    const std::size_t nested = limits_->nested_limit;
    const std::uint64_t correlated = correlated_messages_;

    Array summaries(storage());
    for (const auto& [identity, members] : exchanges_) {
      if (summaries.size() >= shown) break;
      std::uint64_t replies = 0;
      Array forms(storage());
      for (std::size_t index : members) {
        if (present(deliveries_[index], "reply_to_delivery_id")) ++replies;
        if (forms.size() < nested) forms.emplace_back(delivery_form(index));
      }
      Object summary(storage());
      summary.reserve(7);
      summary.emplace("correlation_id", text_value(identity));
      summary.emplace("follow_up", exchange_selector(text_value(identity)));
      summary.emplace("handled_count", nullptr);
      summary.emplace("handling_quality", "unknown_without_explicit_handled_acknowledgement");
      summary.emplace("message_count", static_cast<std::uint64_t>(members.size()));
      summary.emplace("messages",
                      counted(std::move(forms), members.size(), nested, exchange_selector(text_value(identity))));
      summary.emplace("reply_observed_count", replies);
      summaries.emplace_back(std::move(summary));
    }
    Array records(storage());
    for (std::size_t k = 0; k < messages_.size() && k < shown; ++k)
      records.emplace_back(delivery_form(messages_[k].index));

    Object communications(storage());
    communications.reserve(10);
    communications.emplace("correlated_count", correlated);
    communications.emplace("correlated_or_handled_count", correlated);
    communications.emplace("detail", text_value(communications_detail));
    communications.emplace("exchanges", counted(std::move(summaries), exchanges_.size(), shown,
                                                exchange_selector("<exchange correlation_id>")));
    communications.emplace("failed_or_uncertain_count", failed_or_uncertain_messages_);
    communications.emplace("handled_count", nullptr);
    communications.emplace("legacy_record_count", message_count_ - correlated);
    communications.emplace("pending_count", pending_messages_);
    communications.emplace("quality", correlated < message_count_ ? "structured_with_legacy_records"
                                                                  : "structured_correlation_and_transport");
    communications.emplace("records", counted(std::move(records), message_count_, shown, selector("deliveries")));
    return communications;
  }

  // ----- pending manager events

  void event_pass() {
    for (const Value& event : events_) {
      const bool has_trigger = present(event, "trigger_kind");
      const bool wake_blocked = present(event, "wake_blocked_reason");
      if (has_trigger) ++recorded_triggers_;
      if (has_trigger && wake_blocked) ++wake_blocked_triggers_;
      if (is_true(event, "acknowledged")) continue;

      const std::uint64_t id = id_of(event);
      const Value* subject = field(event, "subject_id");
      const std::string_view kind = text_field(event, "trigger_kind").value_or("pending_manager_event");
      const std::uint64_t subject_key = subject ? base::json::unsigned_of(subject).value_or(0) : id;
      add(needs_me_, "high", kind, subject_key, 0, [record = &event, id, kind, has_trigger, wake_blocked] {
        const Value& event = *record;
        const Value* subject = field(event, "subject_id");
        const auto reason = text_field(event, "wake_blocked_reason")
                                .or_else([&] { return text_field(event, "summary"); })
                                .value_or("Pending manager event has no summary.");
        Object entry = action_item(
            kind, has_trigger ? "trigger_subject" : "event", subject ? *subject : Value(id),
            copy(event, "subject_revision"), "high", text_prefix(reason, reason_bytes),
            wake_blocked ? "Resolve the recorded wake gate, then resume the manager; the event remains pending."
                         : "Inspect and handle the pending manager event.",
            selector("events", id));
        entry["action_required_at_ms"] = copy(event, "last_triggered_at_ms");
        entry.emplace("delivery_id", copy(event, "delivery_id"));
        entry.emplace("occurrence_count",
                      present(event, "occurrence_count") ? copy(event, "occurrence_count") : Value(0));
        return entry;
      });
    }
  }

  Object triggers_object() const {
    Object triggers(storage());
    triggers.reserve(6);
    triggers.emplace("deliberate_non_triggers",
                     text_array({"delivery_queued", "delivery_sent", "delivery_accepted", "delivery_finished",
                                 "plain_audit_or_scheduled_event"}));
    triggers.emplace("detail", text_value(triggers_detail));
    triggers.emplace("quality", "canonical_scoped_pending_events");
    triggers.emplace("recorded_count", recorded_triggers_);
    triggers.emplace("wake_blocked_count", wake_blocked_triggers_);
    triggers.emplace("wake_events", text_array({"message_received", "worker_report", "task_state_changed",
                                                "delivery_failed_or_uncertain"}));
    return triggers;
  }

  // ----- plans, limitations, workload

  Object source_errors_list() const {
    Array entries(storage());
    if (const auto error = text_field(object_field(document_, "plans"), "error")) {
      Object entry(storage());
      entry.emplace("affected_fields", counted(text_array({"plan status and drift"}), 1, 8, plan_tool_hint()));
      entry.emplace("error", text_value(text_prefix(*error, reason_bytes)));
      entry.emplace("follow_up", plan_tool_hint());
      entry.emplace("quality", "unknown_not_empty");
      entry.emplace("source", "plans_metadata");
      entries.emplace_back(std::move(entry));
    }
    const std::uint64_t total = entries.size();
    return counted(std::move(entries), total, limits_->nested_limit, plan_tool_hint());
  }

  Object legacy_limitations_list() const {
    Array entries(storage());
    const auto limitation = [&](std::string_view field_name, std::string_view quality, std::string_view detail) {
      Object entry(storage());
      entry.emplace("detail", text_value(detail));
      entry.emplace("field", text_value(field_name));
      entry.emplace("quality", text_value(quality));
      return entry;
    };
    if (legacy_count_ > 0) {
      Object entry = limitation("legacy agent lifecycle records", "legacy",
                                "These records have not received a canonical observation; stopped versus "
                                "session-lost intent and last-seen time remain unknown.");
      entry.emplace("count", legacy_count_);
      entries.emplace_back(std::move(entry));
    }
    entries.emplace_back(limitation(
        "blocker rationale", "partial",
        "Dependency states are exact, but Blocked/Failed tasks have no structured rationale in the legacy task record."));
    entries.emplace_back(limitation(
        "communications handling", "unknown",
        "Structured correlation, sender, reply linkage, transport state, provider-turn start, and exact runtime "
        "context inclusion are available for new message records. Handling/comprehension remains unavailable unless "
        "a future explicit handled acknowledgement is recorded; reply linkage alone is not handling."));
    const std::uint64_t total = entries.size();
    Object follow_up(storage());
    follow_up.emplace("view", "control_center");
    return counted(std::move(entries), total, limits_->nested_limit, std::move(follow_up));
  }

  Object workload_object() const {
    const std::size_t nested = limits_->nested_limit;

    // Task progress entries, ascending id; only the shown ones are built.
    Array progress(storage());
    for (std::size_t k = 0; k < progress_order_.size() && k < nested; ++k) {
      const Value& task = tasks_[progress_order_[k]];
      const auto id = unsigned_field(task, "id");
      Object entry(storage());
      entry.emplace("attempt", copy(task, "attempt"));
      entry.emplace("follow_up", selector("tasks", id));
      entry.emplace("id", id.value_or(0));
      entry.emplace("step_progress", detail::step_progress(task, journal_for(task)));
      progress.emplace_back(std::move(entry));
    }
    Object tasks(storage());
    tasks.emplace("by_state", task_states_);
    tasks.emplace("progress", counted(std::move(progress), tasks_.size(), nested, selector("tasks")));
    tasks.emplace("total_count", static_cast<std::uint64_t>(tasks_.size()));

    Object deliveries(storage());
    deliveries.emplace("by_state", delivery_states_);
    deliveries.emplace("total_count", static_cast<std::uint64_t>(deliveries_.size()));

    Object by_phase(storage());
    for (const auto& [phase, count] : by_phase_) by_phase.emplace(phase, count);
    Object agents(storage());
    agents.emplace("active_compatibility_count", active_compatibility_count_);
    agents.emplace("by_phase", std::move(by_phase));
    agents.emplace("canonical_count", canonical_count_);
    agents.emplace("legacy_count", legacy_count_);
    agents.emplace("total_count", static_cast<std::uint64_t>(agents_.size()));

    Object ownership(storage());
    ownership.emplace("agents_without_attributed_work_count", agents_without_attributed_work_);
    ownership.emplace("assigned_task_count", assigned_task_count_);
    ownership.emplace("missing_assignee_record_count", missing_assignee_record_count_);

    Array cancelled(storage());
    for (std::size_t k = 0; k < cancelled_.size() && k < nested; ++k)
      cancelled.emplace_back(cancelled_entry(*cancelled_[k].second, cancelled_[k].first));

    Object workload(storage());
    workload.emplace("agents", std::move(agents));
    workload.emplace("cancelled_tasks", counted(std::move(cancelled), cancelled_.size(), nested, selector("tasks")));
    workload.emplace("deliveries", std::move(deliveries));
    workload.emplace("ownership", std::move(ownership));
    workload.emplace("tasks", std::move(tasks));
    return workload;
  }

  Object collaboration_object() const {
    const Value& collaboration = object_field(document_, "collaboration");
    const Value* specialties = field(collaboration, "specialties");
    Object out(storage());
    out.emplace("follow_up", selector("collaboration"));
    out.emplace("link_count", static_cast<std::uint64_t>(array_field(collaboration, "links").size()));
    out.emplace("rule_count", static_cast<std::uint64_t>(array_field(collaboration, "rules").size()));
    out.emplace("specialty_agent_count",
                static_cast<std::uint64_t>(specialties && specialties->is_object() ? specialties->get_object().size()
                                                                                    : 0));
    return out;
  }

  static Object ordering_object() {
    Object ordering(storage());
    ordering.emplace("action_required_timestamp_quality", "unavailable_legacy");
    ordering.emplace("detail",
                     "Legacy records carry no action-required timestamps, so stable kind/ID ordering is used after "
                     "severity.");
    ordering.emplace("keys", text_array({"severity", "kind", "subject_id", "secondary_id"}));
    return ordering;
  }

  Object omitted_object(std::uint64_t blocked_total, std::uint64_t needs_me_total) const {
    const auto over = [](std::uint64_t total, std::uint64_t limit) { return total - std::min(total, limit); };
    const std::uint64_t blocked = over(blocked_total, limits_->blocked_limit);
    const std::uint64_t needs_me = over(needs_me_total, limits_->needs_me_limit);
    const std::uint64_t communication = over(message_count_, limits_->communication_limit);
    Object omitted(storage());
    omitted.emplace("blocked_count", blocked);
    omitted.emplace("communication_count", communication);
    omitted.emplace("continuation", records_follow_up());
    omitted.emplace("needs_me_count", needs_me);
    omitted.emplace("reason", blocked + needs_me + communication > 0 ? omitted_by_limits : "none");
    return omitted;
  }

  // ----- items

  // An item whose sort key is known at once and whose object is built only when it is shown. The
  // key is the one `action_key` reads from the built object.
  static void add(std::vector<Item>& list, std::string_view severity, std::string_view kind, std::uint64_t subject,
                  std::uint64_t secondary, std::function<Object()> make) {
    list.push_back({ActionKey{severity_rank(severity), kind, subject, secondary}, std::move(make)});
  }

  // Sorted by severity, kind, subject and secondary id; equal keys keep the gathering order.
  static void order_items(std::vector<Item>& items) { std::ranges::stable_sort(items, {}, &Item::key); }

  static Array take_items(const std::vector<Item>& items, std::size_t limit) {
    Array out(storage());
    out.reserve(std::min(items.size(), limit));
    for (std::size_t k = 0; k < items.size() && k < limit; ++k) out.emplace_back(items[k].make());
    return out;
  }

  struct Message {
    int rank;
    std::uint64_t id;
    std::size_t index;
  };

  const Value& document_;
  const ProjectionLimits* limits_ = nullptr;  // of the attempt being built
  const Array& agents_;
  const Array& tasks_;
  const Array& journals_;
  const Array& deliveries_;
  const Array& events_;
  const Value null_;

  std::unordered_map<std::uint64_t, std::size_t> agent_by_id_;  // first record of each id
  std::unordered_map<std::uint64_t, std::size_t> task_by_id_;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> tasks_by_assignee_;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> nonterminal_by_target_;
  // Task id → (attempt, journal) in document order.
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint64_t, const Value*>>> journals_by_task_;
  mutable std::vector<std::optional<Value>> delivery_forms_;  // by delivery index, built when first shown
  mutable std::vector<std::optional<Value>> task_forms_;      // by task index, without the title
  // The lengths of the compact texts of the forms and agent entries, measured when first needed.
  mutable std::vector<std::optional<std::size_t>> delivery_form_sizes_;
  mutable std::vector<std::optional<std::size_t>> task_form_sizes_;
  mutable std::vector<std::size_t> agent_entry_sizes_;

  Array agent_entries_ = Array(storage());  // without the keys that depend on the limits
  std::vector<AgentWork> agent_work_;
  std::map<std::string, std::uint64_t> by_phase_;
  std::uint64_t canonical_count_ = 0;
  std::uint64_t legacy_count_ = 0;
  std::uint64_t active_compatibility_count_ = 0;
  std::uint64_t agents_without_attributed_work_ = 0;
  std::uint64_t assigned_task_count_ = 0;
  std::uint64_t missing_assignee_record_count_ = 0;
  std::vector<std::pair<std::uint64_t, const Value*>> cancelled_;  // id, task; ascending id
  std::vector<std::size_t> progress_order_;                         // task indices, ascending id
  Object task_states_ = Object(storage());
  Object delivery_states_ = Object(storage());
  std::vector<Message> messages_;                                   // in message order
  std::map<std::string_view, std::vector<std::size_t>> exchanges_;  // identity → deliveries, message order
  std::uint64_t correlated_messages_ = 0;
  std::uint64_t message_count_ = 0;
  std::uint64_t pending_messages_ = 0;
  std::uint64_t failed_or_uncertain_messages_ = 0;
  std::uint64_t recorded_triggers_ = 0;
  std::uint64_t wake_blocked_triggers_ = 0;
  std::vector<Item> needs_me_;
  std::vector<Item> blocked_;
};

// Writes `value` as compact text through the base's writer, giving up as soon as the text is
// longer than `limit` bytes (checked between the members and elements of the outer levels).
// Returns false when it gave up.
bool write_within(base::json::TextWriter& writer, const std::string& out, const Value& value, std::size_t limit,
                  int levels) {
  if (levels == 0 || !value.is_structured()) {
    writer.value(value);
    return out.size() <= limit;
  }
  if (const auto* array = value.if_array()) {
    writer.begin_array();
    for (const Value& element : *array)
      if (!write_within(writer, out, element, limit, levels - 1)) return false;
    writer.end_array();
  } else {
    writer.begin_object();
    for (const auto& member : value.get_object()) {
      writer.key(member.key());
      if (!write_within(writer, out, member.value(), limit, levels - 1)) return false;
    }
    writer.end_object();
  }
  return out.size() <= limit;
}

// The compact text of an attempt, or none when it is longer than the budget.
base::Result<std::optional<std::string>> text_within_budget(const Value& root) {
  std::string out;
  out.reserve(response_budget + 1024);
  base::json::TextWriter writer(out, false);
  const bool fits = write_within(writer, out, root, response_budget, 4);
  if (!writer.ok()) return std::unexpected(writer.error());
  if (!fits) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

std::size_t decimal_digits(std::uint64_t n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// The agent list is the one list that the limit sets never cut, so a workspace with many agents
// can be over the budget even with the last set. Rather than answering nothing, the last attempt
// then shows the first agents (in ascending id) that fit, as a cut counted list: "truncated" true,
// the total of all agents and the "agents" selector to page through the rest; "omitted" names the
// budget as its reason. Returns the text of the cut attempt, or none when even no agent at all
// would fit (the attempt is left as it was).
std::optional<std::string> cut_agents_to_budget(Object& root, std::size_t size) {
  Object& agents = root.at("agents").as_object();
  Array& items = agents.at("items").as_array();
  Value& reason = root.at("omitted").as_object().at("reason");
  const std::size_t total = items.size();
  if (total == 0) return std::nullopt;

  // Each cut entry takes its text and a comma; the counts and flags change by a few bytes.
  std::vector<std::size_t> entry_sizes;
  entry_sizes.reserve(total);
  for (const Value& entry : items) entry_sizes.push_back(base::json::compact_text(entry).size());
  const bool reason_was_none = reason.as_string() == "none";
  const std::size_t fixed_growth = (reason_was_none ? omitted_by_limits.size() - 4 : 0);
  std::size_t shown = total;
  std::size_t estimate = size + fixed_growth - 1;  // "truncated":false becomes true
  while (shown > 0 && estimate > response_budget) {
    --shown;
    estimate -= entry_sizes[shown] + (shown > 0 ? 1 : 0);
    estimate -= decimal_digits(shown + 1) - decimal_digits(shown);
  }

  items.resize(shown);
  agents["truncated"] = true;
  reason = omitted_by_limits;
  for (;;) {
    agents["shown_count"] = static_cast<std::uint64_t>(shown);
    std::string text = base::json::compact_text(Value(root));
    if (text.size() <= response_budget) return text;
    if (shown == 0) break;
    --shown;
    items.pop_back();
  }
  return std::nullopt;
}

// What one build of a workspace at the limits of the manager state takes, in one block.
constexpr std::size_t arena_initial_bytes = 4 << 20;

Object ordered_attempt(Projection& projection, const ProjectionLimits& limits) {
  Object root = projection.attempt(limits);
  if (!keys_in_order(root)) root = sorted_top_level(std::move(root));
  // The agent entries are assembled from ordered parts; every other section is checked.
  for (auto& member : root)
    if (std::string_view(member.key()) != "agents") order_keys(member.value());
  return root;
}

}  // namespace

Object build_with_limits(const Value& document, const ProjectionLimits& limits) {
  boost::json::monotonic_resource arena(arena_initial_bytes);
  StorageScope scope(&arena);
  Projection projection(document);
  return Object(ordered_attempt(projection, limits), boost::json::storage_ptr());
}

base::Result<Object> build(const Value& document, std::optional<std::string_view> previous_revision,
                           const base::Clock& clock) {
  // Attempts over the budget are written only until they pass it, except the last, whose size
  // the failure names.
  boost::json::monotonic_resource arena(arena_initial_bytes);
  StorageScope scope(&arena);
  Projection projection(document);
  Value root(storage());
  std::string text;
  for (std::size_t set = 0; set < limit_sets.size(); ++set) {
    if (set + 1 < limit_sets.size() && projection.agents_text_floor(limit_sets[set]) > response_budget) continue;
    root = ordered_attempt(projection, limit_sets[set]);
    if (set + 1 < limit_sets.size()) {
      auto written = text_within_budget(root);
      if (!written) return std::unexpected(written.error());
      if (!*written) continue;
      text = std::move(**written);
      break;
    }
    auto written = base::json::to_compact(root);
    if (!written) return std::unexpected(written.error());
    text = std::move(*written);
    if (text.size() > response_budget) {
      const std::size_t last_size = text.size();
      auto cut = cut_agents_to_budget(root.get_object(), last_size);
      if (!cut)
        return std::unexpected(fmt::format(
            "Control-center projection exceeds its {} byte internal response budget ({} bytes)", response_budget,
            last_size));
      text = std::move(*cut);
    }
  }

  const std::string revision = base::fnv1a64_hex(text);
  Object changed_since(storage());
  if (previous_revision) {
    const bool changed = *previous_revision != revision;
    changed_since.emplace("changed", changed);
    changed_since.emplace("delta_supported", false);
    changed_since.emplace("detail", text_value(change_detail));
    changed_since.emplace("requested_revision", text_value(*previous_revision));
    changed_since.emplace("reset_required", changed);
  } else {
    changed_since.emplace("changed", nullptr);
    changed_since.emplace("delta_supported", false);
    changed_since.emplace("requested_revision", nullptr);
    changed_since.emplace("reset_required", false);
  }
  // The result leaves the arena: one copy in the default memory.
  Object object(root.get_object(), boost::json::storage_ptr());
  object.emplace("revision", revision);
  object.emplace("changed_since", Object(changed_since, boost::json::storage_ptr()));
  object.emplace("generated_at_ms", clock.now_ms());
  return sorted_top_level(std::move(object));
}

}  // namespace control_center
