// The shared forms of the projection: counted lists, selectors, text cutting, and the short forms
// of tasks and deliveries with the evidence they can and cannot prove.

#include <algorithm>
#include <map>

#include "base/text.hpp"
#include "control_center/control_center.hpp"
#include "control_center/reading.hpp"

namespace control_center {

using namespace detail;

namespace {
thread_local boost::json::storage_ptr arena_storage;
}  // namespace

const boost::json::storage_ptr& detail::storage() { return arena_storage; }

detail::StorageScope::StorageScope(boost::json::storage_ptr arena)
    : previous_(std::exchange(arena_storage, std::move(arena))) {}

detail::StorageScope::~StorageScope() { arena_storage = std::move(previous_); }

Object counted(Array items, std::uint64_t total, std::size_t limit, Object follow_up) {
  if (items.size() > limit) items.resize(limit);
  const std::uint64_t shown = items.size();
  Object list(storage());
  list.reserve(5);
  list.emplace("follow_up", std::move(follow_up));
  list.emplace("items", std::move(items));
  list.emplace("shown_count", shown);
  list.emplace("total_count", total);
  list.emplace("truncated", shown < total);
  return list;
}

Object selector(std::string_view section, std::optional<std::uint64_t> id) {
  Object out(storage());
  out.reserve(3);
  if (id) out.emplace("id", *id);
  out.emplace("offset", 0);
  out.emplace("section", text_value(section));
  return out;
}

std::string_view text_prefix(std::string_view text, std::size_t max_bytes) {
  return base::text::cut_to_bytes(text, max_bytes);
}

bool nonterminal_delivery(std::string_view state) {
  return state == "queued" || state == "dispatching" || state == "sent" || state == "accepted" ||
         state == "cancelling";
}

const Value* detail::journal_of(const Value& task, const Array& journals) {
  const auto id = unsigned_field(task, "id");
  const auto attempt = unsigned_field(task, "attempt");
  if (!id || !attempt) return nullptr;
  const auto journal = std::ranges::find_if(journals, [&](const Value& j) {
    return unsigned_field(j, "task_id") == id && unsigned_field(j, "attempt") == attempt;
  });
  return journal == journals.end() ? nullptr : &*journal;
}

Value task_step_progress(const Value& task, const Array& journals) {
  return detail::step_progress(task, detail::journal_of(task, journals));
}

Value detail::step_progress(const Value& task, const Value* journal) {
  const auto attempt = unsigned_field(task, "attempt");
  if (!journal || !attempt) return nullptr;
  const Array& steps = array_field(*journal, "steps");
  std::uint64_t done = 0, in_progress = 0, failed = 0, skipped = 0;
  for (const Value& step : steps) {
    const auto state = text_field(step, "state");
    if (!state) continue;
    if (*state == "done") ++done;
    else if (*state == "in_progress") ++in_progress;
    else if (*state == "failed") ++failed;
    else if (*state == "skipped") ++skipped;
  }
  Object progress(storage());
  progress.reserve(8);
  progress.emplace("attempt", *attempt);
  progress.emplace("claims_verified", false);
  progress.emplace("done", done);
  progress.emplace("failed", failed);
  progress.emplace("in_progress", in_progress);
  progress.emplace("quality", "worker_reported_unverified");
  progress.emplace("skipped", skipped);
  progress.emplace("total", static_cast<std::uint64_t>(steps.size()));
  return progress;
}

Value task_result_provenance(const Value& task) {
  const Value* result = field(task, "result");
  if (!result || !result->is_object()) return nullptr;
  const auto kind = text_field(object_field(*result, "provenance"), "kind").value_or("legacy_unknown");
  std::string_view label = "legacy result with unknown origin";
  std::string_view detail = "Submission origin is unavailable, so this result is not presented as attested.";
  if (kind == "assignee_submitted") {
    label = "assignee-submitted result";
    detail =
        "The assignee invoked the fenced submit path; authorship is attested, while claims and evidence remain "
        "unverified.";
  } else if (kind == "session_harvested") {
    label = "session-harvested narration";
    detail =
        "Deskloom preserved final session narration; this is not an assignee submission and did not pass the "
        "submit gate.";
  }
  Object provenance(storage());
  provenance.reserve(5);
  provenance.emplace("attested_submission", kind == "assignee_submitted");
  provenance.emplace("claims_verified", copy(*result, "claims_verified"));
  provenance.emplace("detail", text_value(detail));
  provenance.emplace("kind", text_value(kind));
  provenance.emplace("label", text_value(label));
  return provenance;
}

Object task_compact(const Value& task, const Array& journals, bool include_names) {
  return detail::task_compact(task, detail::journal_of(task, journals), include_names);
}

Object detail::task_compact(const Value& task, const Value* journal, bool include_names) {
  const std::uint64_t id = id_of(task);
  Object form(storage());
  form.reserve(12);
  form.emplace("amendment_count", static_cast<std::uint64_t>(array_field(task, "amendment_history").size()));
  form.emplace("assignee_id", copy(task, "assignee_id"));
  form.emplace("attempt", copy(task, "attempt"));
  form.emplace("cancellation", copy(task, "cancellation"));
  form.emplace("follow_up", selector("tasks", id));
  form.emplace("id", id);
  form.emplace("result_provenance", task_result_provenance(task));
  form.emplace("reviewer_id", copy(task, "reviewer_id"));
  form.emplace("revision", copy(task, "revision"));
  form.emplace("state", copy(task, "state"));
  form.emplace("step_progress", step_progress(task, journal));
  if (include_names) form.emplace("title", text_value(text_prefix(text_field(task, "title").value_or(""), name_bytes)));
  return form;
}

namespace {

// What the records prove about the provider request and turn of a delivery in `state`.
std::pair<Value, Value> transport_evidence(const Value& delivery, std::string_view state) {
  const bool request = present(delivery, "request_id");
  Value sent = nullptr;
  Value started = nullptr;
  if (state == "queued" || state == "dispatching") {
    sent = false;
    started = false;
  } else if (state == "sent") {
    sent = true;
    started = false;
  } else if (state == "accepted") {
    sent = true;
    started = true;
  } else if (state == "finished") {
    sent = true;
  } else if (state == "failed" || state == "cancelled") {
    sent = request;
  }
  if (present(delivery, "provider_turn_id")) started = true;
  return {std::move(sent), std::move(started)};
}

}  // namespace

Object delivery_compact(const Value& delivery) {
  const std::uint64_t id = id_of(delivery);
  const std::string_view state = state_or_legacy(delivery);
  auto [sent, started] = transport_evidence(delivery, state);

  Object acknowledgement(storage());
  acknowledgement.reserve(8);
  acknowledgement.emplace("context_included", present(delivery, "context_included_at_ms") ? Value(true) : Value());
  acknowledgement.emplace(
      "detail",
      "Accepted/provider_turn_started proves only that a provider turn started against this Delivery; it never "
      "proves comprehension or handling.");
  acknowledgement.emplace("durable", true);
  acknowledgement.emplace("failed", state == "failed");
  acknowledgement.emplace("handled", nullptr);
  acknowledgement.emplace("provider_request_sent", std::move(sent));
  acknowledgement.emplace("provider_turn_started", std::move(started));
  acknowledgement.emplace("uncertain", state == "uncertain");

  Object form(storage());
  form.reserve(14);
  form.emplace("acknowledgement", std::move(acknowledgement));
  form.emplace("correlation_hop", copy(delivery, "correlation_hop"));
  form.emplace("correlation_id", copy(delivery, "correlation_id"));
  form.emplace("follow_up", selector("deliveries", id));
  form.emplace("id", id);
  form.emplace("kind", copy(delivery, "kind"));
  const auto last_error = text_field(delivery, "last_error");
  form.emplace("last_error", last_error ? text_value(text_prefix(*last_error, reason_bytes)) : Value());
  form.emplace("reply_to_delivery_id", copy(delivery, "reply_to_delivery_id"));
  form.emplace("retry_of", copy(delivery, "retry_of"));
  form.emplace("sender_agent_id", copy(delivery, "sender_agent_id"));
  form.emplace("state", copy(delivery, "state"));
  form.emplace("target_agent_id", copy(delivery, "target_agent_id"));
  form.emplace("task_attempt", copy(delivery, "task_attempt"));
  form.emplace("task_id", copy(delivery, "task_id"));
  return form;
}

Object state_counts(const Array& records) {
  std::map<std::string_view, std::uint64_t> counts;
  for (const Value& record : records) ++counts[state_or_legacy(record)];
  Object out(storage());
  out.reserve(counts.size());
  for (const auto& [state, count] : counts) out.emplace(boost::json::string_view(state.data(), state.size()), count);
  return out;
}

ActionKey action_key(const Object& item) {
  ActionKey key;
  const auto text = [&](std::string_view name) -> std::optional<std::string_view> {
    const auto found = item.find(name);
    if (found == item.end() || !found->value().is_string()) return std::nullopt;
    const auto& s = found->value().get_string();
    return std::string_view(s.data(), s.size());
  };
  const auto number = [&](std::string_view name) -> std::uint64_t {
    const auto found = item.find(name);
    return found == item.end() ? 0 : base::json::unsigned_of(&found->value()).value_or(0);
  };
  key.severity_rank = severity_rank(text("severity"));
  key.kind = text("kind").value_or("");
  key.subject_id = number("subject_id");
  key.secondary_id = number("secondary_id");
  return key;
}

}  // namespace control_center
