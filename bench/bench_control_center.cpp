// The control-centre projection runs on the inspection worker for every "control_center" inspect
// call. Goal: `build` within 50 ms for a workspace at the limits of the manager state (1000 tasks,
// 4096 deliveries with about 1000 messages in about 200 exchanges, 2000 pending events, about 260
// agents) and for a document that needs all four limit sets.

#include <benchmark/benchmark.h>

#include <string>

#include "base/hash.hpp"
#include "base/json/access.hpp"
#include "control_center/control_center.hpp"

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// Base time in milliseconds for the `_ms` fields. The cancellation times further down are on a
// scale a thousand times smaller: 1'700'000'400 is t0 / 1000 + 400.
constexpr std::uint64_t t0 = 1'700'000'000'000ULL;

// The Value keeps its own copy of the characters, so callers may pass a temporary built with
// std::to_string.
Value text(const std::string& s) { return Value(boost::json::string_view(s)); }

// Agent `a` gets task a % 1000 + 1 and delivery `a`. Agent 5, for example, works on task 6 through
// delivery 5, and that delivery names task 6 as well.
Object work_ref(std::uint64_t task, std::uint64_t delivery) {
  Object work;
  work["kind"] = "task_attempt";
  work["task_id"] = task;
  work["attempt"] = 1;
  work["delivery_id"] = delivery;
  work["provider_turn_id"] = text("turn-" + std::to_string(delivery));
  work["label"] = text("Task " + std::to_string(task));
  work["started_at_ms"] = t0;
  work["progress"] = Object{{"knowledge", "worker_reported"}, {"last_reported_step", "Step 2"},
                            {"reported_at_ms", t0 + 500}, {"detail", "Worker reported step 2"}};
  return work;
}

// A workspace at the limits: `agents` agents (a third legacy), 1000 tasks in every state with
// dependencies, results and step journals, 4096 deliveries of which about 1000 are messages in
// about 200 exchanges, and 2000 pending events.
Value limits_document(std::uint64_t agent_count) {
  // Indexed by t % 12, so the order sets the mix: "done" fills three of the twelve slots and comes
  // to 250 of the 1000 tasks. A changed length needs the modulus changed too.
  static const char* const task_states[] = {"queued", "running", "awaiting_review", "changes_requested", "done",
                                            "blocked", "failed", "uncertain", "cancelled", "cancelling", "done",
                                            "done"};
  // Indexed by d % 10. Messages have a d divisible by 4, so they reach only the even slots:
  // finished, failed or cancelled. The accepted, uncertain and queued deliveries are all
  // assignments.
  static const char* const delivery_states[] = {"finished", "finished", "finished", "accepted", "failed",
                                                "finished", "cancelled", "uncertain", "finished", "queued"};
  static const char* const trigger_kinds[] = {"message_received", "worker_report", "task_state_changed",
                                              "delivery_failed"};
  Array agents, tasks, journals, deliveries, events;
  for (std::uint64_t a = 0; a < agent_count; ++a) {
    Object agent;
    // Agent ids run from 1000 without gaps. Tasks, deliveries and events compute their agent
    // references from the same base, so it must change in all of them together.
    agent["id"] = 1000 + a;
    agent["workspace_id"] = 10;
    agent["group_id"] = 100 + a % 8;
    agent["display_name"] = text("Agent " + std::to_string(a) + " of the release train");
    agent["provider"] = "codex";
    agent["generation"] = 1;
    agent["active"] = a % 7 != 0;
    agent["busy"] = a % 5 == 0;
    agent["session_id"] = text("session-" + std::to_string(a));
    // Every third agent, starting with the first, gets no "status" key at all, rather than a null
    // one.
    if (a % 3 != 0) {
      Object status;
      status["phase"] = a % 5 == 0 ? "busy" : "ready";
      status["quality"] = "canonical";
      status["current_work"] = a % 5 == 0 ? Value(work_ref(a % 1000 + 1, a)) : Value();
      status["interrupted_work"] = nullptr;
      status["queued_count"] = 0;
      status["next_work"] = nullptr;
      status["dispatch_paused"] = false;
      status["last_seen_at_ms"] = t0 + a;
      status["changed_at_ms"] = t0 + a;
      status["status_revision"] = 1 + a;
      status["reason"] = "Observed";
      agent["status"] = std::move(status);
    }
    agents.emplace_back(std::move(agent));
  }
  for (std::uint64_t t = 1; t <= 1000; ++t) {
    Object task;
    const char* state = task_states[t % 12];
    task["id"] = t;
    task["workspace_id"] = 10;
    task["title"] = text("Task " + std::to_string(t) + ": carry the release train through its checks");
    task["description"] = "Do the work";
    task["state"] = state;
    // The modulus is ten larger than the agent count, so some assignees are not in the document:
    // with 260 agents, task 260 names agent 1260 while the last one is 1259. The reviewer below
    // always exists, which needs an agent_count above zero.
    task["assignee_id"] = 1000 + t % (agent_count + 10);
    task["reviewer_id"] = 1000 + (t + 1) % agent_count;
    Array dependencies;
    // Up to five directly preceding tasks. Dependencies point only to lower ids, so they form no
    // cycle, and d < t keeps id 0 out: task 5 gets 4, 3, 2 and 1.
    for (std::uint64_t d = 1; d <= t % 6 && d < t; ++d) dependencies.emplace_back(t - d);
    task["dependencies"] = std::move(dependencies);
    task["attempt"] = 1 + t % 2;
    task["revision"] = 3 + t;
    // The string_view makes this compare characters; comparing the bare pointers with a literal
    // would compare addresses.
    if (std::string_view(state) == "awaiting_review" || std::string_view(state) == "done")
      task["result"] = Object{{"summary", "Implemented"}, {"claims_verified", false},
                              {"provenance", Object{{"kind", t % 2 ? "assignee_submitted" : "session_harvested"}}}};
    else
      task["result"] = nullptr;
    task["cancellation"] = std::string_view(state) == "cancelled"
                               ? Value(Object{{"actor", "User"}, {"reason", "No longer needed"},
                                              {"recorded_at", 1'700'000'400}, {"prior_state", "running"},
                                              {"delivery_id", t}, {"completed_at", 1'700'000'460}})
                               : Value();
    task["amendment_history"] = Array{};
    tasks.emplace_back(std::move(task));
    Array steps;
    for (int s = 0; s < 6; ++s)
      steps.emplace_back(Object{{"label", "Step"}, {"state", s < 3 ? "done" : "in_progress"}, {"changed_at_ms", t0}});
    // The attempt repeats the expression used for the task, so that each journal belongs to its
    // task's current attempt.
    journals.emplace_back(Object{{"task_id", t}, {"attempt", 1 + t % 2}, {"steps", std::move(steps)}});
  }
  for (std::uint64_t d = 1; d <= 4096; ++d) {
    Object delivery;
    // Every fourth delivery is a message, 1024 of the 4096. The fields below branch on this:
    // messages carry a sender and a correlation id, assignments a task id.
    const bool message = d % 4 == 0;
    delivery["id"] = d;
    delivery["workspace_id"] = 10;
    delivery["target_agent_id"] = 1000 + d % agent_count;
    delivery["kind"] = message ? "message" : "assignment";
    delivery["state"] = delivery_states[d % 10];
    delivery["payload"] = "Please look at the failing tests.";
    // One agent past the target, wrapping at the end, so with two or more agents nobody writes to
    // itself.
    delivery["sender_agent_id"] = message ? Value(1000 + (d + 1) % agent_count) : Value();
    delivery["correlation_id"] = message ? text("exchange-" + std::to_string(d % 200)) : Value();
    delivery["correlation_hop"] = d % 8;
    // 800 is a multiple of both 4 and 200, so the delivery answered is itself a message of the
    // same exchange: 1004 replies to 204, both in "exchange-4". The bound d > 800 keeps the
    // subtraction above zero.
    delivery["reply_to_delivery_id"] = message && d > 800 ? Value(d - 800) : Value();
    delivery["task_id"] = message ? Value() : Value(d % 1000 + 1);
    delivery["task_attempt"] = 1;
    delivery["retry_of"] = nullptr;
    delivery["request_id"] = text("request-" + std::to_string(d));
    delivery["provider_turn_id"] = d % 3 ? Value() : text("turn-" + std::to_string(d));
    delivery["context_included_at_ms"] = d % 2 ? Value(t0 + d) : Value();
    delivery["last_error"] = std::string_view(delivery_states[d % 10]) == "failed" ? Value("Provider refused the turn")
                                                                                    : Value();
    deliveries.emplace_back(std::move(delivery));
  }
  for (std::uint64_t e = 1; e <= 2000; ++e) {
    Object event;
    event["id"] = 10'000 + e;
    event["manager_id"] = 1000;
    event["summary"] = text("Worker report for task " + std::to_string(e % 1000 + 1));
    event["acknowledged"] = e % 3 == 0;
    event["trigger_kind"] = trigger_kinds[e % 4];
    // The same task number as in the summary text.
    event["subject_id"] = e % 1000 + 1;
    event["subject_revision"] = e;
    event["occurrence_count"] = 1 + e % 4;
    event["last_triggered_at_ms"] = t0 + e;
    event["wake_blocked_reason"] = e % 5 == 0 ? Value("Explicit user pause blocks automatic wake") : Value();
    event["delivery_id"] = e % 2 ? Value(e) : Value();
    events.emplace_back(std::move(event));
  }
  Object document;
  document["workspace"] = Object{{"id", 10}, {"name", "release-train"}};
  document["workspace_configuration_revision"] = 42;
  document["agents"] = std::move(agents);
  document["tasks"] = std::move(tasks);
  document["task_step_journals"] = std::move(journals);
  document["deliveries"] = std::move(deliveries);
  document["events"] = std::move(events);
  document["plans"] = Object{{"plans", Array{}}};
  document["collaboration"] = Object{{"specialties", Object{}}, {"links", Array{}}, {"rules", Array{}}};
  return document;
}

// Which limit set `build` accepted, by comparing its revision with each attempt's.
std::string accepted_set(const Value& document, const Object& projection) {
  const auto* revision = projection.if_contains("revision");
  for (std::size_t set = 0; set < control_center::limit_sets.size(); ++set) {
    // The projection does not tell which limits were used, so each set is built again in order and
    // its compact text hashed until the hash equals the revision. This is costly and belongs
    // outside the timed loop.
    const Value attempt(control_center::build_with_limits(document, control_center::limit_sets[set]));
    const std::string attempt_text = base::json::compact_text(attempt);
    if (revision && base::fnv1a64_hex(attempt_text) == revision->as_string())
      return "set " + std::to_string(set + 1) + ", " + std::to_string(attempt_text.size() / 1000) + " KB";
  }
  // The last set with the agent list cut to the budget.
  const auto& agents = projection.at("agents").as_object();
  // Reached when no set's hash matches, or when the projection has no revision. The number is
  // fixed here and assumes four limit sets.
  return "set 4, " + std::to_string(agents.at("shown_count").to_number<std::uint64_t>()) + " of " +
         std::to_string(agents.at("total_count").to_number<std::uint64_t>()) + " agents";
}

// Times `build` alone; the label is worked out after the loop.
void run_build(benchmark::State& state, const Value& document) {
  std::string label = "over budget";
  for (auto _ : state) {
    auto projection = control_center::build(document, std::string_view("0123456789abcdef"));
    if (!projection) {
      // Keeps the last error, which becomes the label if the build after the loop fails too.
      label = projection.error();
    }
    benchmark::DoNotOptimize(projection);
  }
  // The loop's projections end with their iterations, so one more is built, untimed, for
  // `accepted_set` to identify.
  auto projection = control_center::build(document, std::nullopt);
  state.SetLabel(projection ? accepted_set(document, *projection) : label);
}

void BM_BuildAtTheLimits(benchmark::State& state) {
  // Static, so the document is generated once even when the library calls this function repeatedly
  // to settle the iteration count.
  static const Value document = limits_document(260);
  run_build(state, document);
}

// Fewer agents with long queues and blocked work: the first three sets are over the budget.
void BM_BuildNeedingAllFourAttempts(benchmark::State& state) {
  static const Value document = [] {
    Value d = limits_document(120);
    Array& deliveries = d.as_object()["deliveries"].as_array();
    for (Value& delivery : deliveries) {
      Object& o = delivery.as_object();
      // Leaves the messages as they are and queues the other 3072 deliveries. With 120 agents
      // these fall on the 90 whose index is not a multiple of 4, about 34 each.
      if (o["id"].to_number<std::uint64_t>() % 4 != 0) o["state"] = "queued";
    }
    // Only the state changes; results and cancellations stay as generated for the earlier state.
    for (Value& task : d.as_object()["tasks"].as_array()) task.as_object()["state"] = "running";
    return d;
  }();
  run_build(state, document);
}

void BM_OneAttempt(benchmark::State& state) {
  static const Value document = limits_document(260);
  const auto& limits = control_center::limit_sets[static_cast<std::size_t>(state.range(0))];
  std::size_t size = 0;
  for (auto _ : state) {
    const Value attempt(control_center::build_with_limits(document, limits));
    // Serialising is part of the measured time here. The size is kept outside the loop for the
    // label.
    size = base::json::compact_text(attempt).size();
    benchmark::DoNotOptimize(size);
  }
  state.SetLabel("set " + std::to_string(state.range(0) + 1) + ", " + std::to_string(size / 1000) + " KB");
}

}  // namespace

BENCHMARK(BM_BuildAtTheLimits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildNeedingAllFourAttempts)->Unit(benchmark::kMillisecond);
// DenseRange includes both ends, so the arguments 0 to 3 index the limit sets and appear as "set
// 1" to "set 4". The upper end must stay below the size of `limit_sets`.
BENCHMARK(BM_OneAttempt)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
