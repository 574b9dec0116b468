#pragma once
// The control centre: one bounded, revisioned overview of a workspace built from its inspection
// document (agents, tasks, step journals, deliveries, pending manager events, plan metadata and a
// summary of the collaboration graph), as the manager inspect tool returns it.
//
//   auto projection = control_center::build(document, since_revision);   // Result<Object>
//   auto text = base::json::to_compact(*projection);
//
// Pure: no state between calls, no files, no threads; the clock is read once for the generation
// time. Every object of the result is keyed in ascending byte order, so its compact text (and the
// revision taken over it) depends only on the content.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"

namespace control_center {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// The largest compact text of one attempt's root object (240 KiB).
inline constexpr std::size_t response_budget = 245760;
// Agent names and task titles; reasons, summaries and error texts in items.
inline constexpr std::size_t name_bytes = 120;
inline constexpr std::size_t reason_bytes = 160;

// The limits of one projection attempt.
struct ProjectionLimits {
  bool include_names = true;
  std::size_t nested_limit = 8;
  std::size_t blocked_limit = 128;
  std::size_t needs_me_limit = 128;
  std::size_t communication_limit = 32;
  bool operator==(const ProjectionLimits&) const = default;
};

// The attempts of `build`, tried in this order until one fits the budget.
inline constexpr std::array<ProjectionLimits, 4> limit_sets = {{
    {true, 8, 128, 128, 32},
    {false, 8, 128, 128, 32},
    {false, 4, 64, 64, 16},
    {false, 0, 32, 32, 8},
}};

// The projection of `document`: the root object of the first attempt whose compact text fits
// the budget, with "revision", "generated_at_ms" (from `clock`) and "changed_since" added. When
// even the last attempt is over the budget, its agent list (which the limit sets never cut) shows
// the first agents that fit, "truncated" and with its total; fails when not even that fits.
base::Result<Object> build(const Value& document, std::optional<std::string_view> previous_revision,
                           const base::Clock& clock = base::system_clock());

// One attempt: the root object with its sixteen keys. Never fails; whatever the document holds,
// missing lists read as empty and fields of the wrong type take their defaults.
Object build_with_limits(const Value& document, const ProjectionLimits& limits);

// A bounded list: the first `limit` items, the counts, and where to read the rest.
Object counted(Array items, std::uint64_t total, std::size_t limit, Object follow_up);
// {"section": section, "id": id (only when given), "offset": 0}.
Object selector(std::string_view section, std::optional<std::uint64_t> id = std::nullopt);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view text_prefix(std::string_view text, std::size_t max_bytes);
// True for the delivery states that are not yet settled.
bool nonterminal_delivery(std::string_view state);

// Short forms of records (see the sections of the projection).
Object task_compact(const Value& task, const Array& journals, bool include_names);
// The step counts of the task's current attempt, or null without a journal for it.
Value task_step_progress(const Value& task, const Array& journals);
// Where the task's result came from, or null without a result.
Value task_result_provenance(const Value& task);
Object delivery_compact(const Value& delivery);
// The number of records per "state" text ("unknown_legacy" for a missing or non-text state).
Object state_counts(const Array& records);

// The sort key of an action-required item: severity rank, kind, subject id, secondary id.
struct ActionKey {
  int severity_rank = 3;
  std::string_view kind;
  std::uint64_t subject_id = 0;
  std::uint64_t secondary_id = 0;
  auto operator<=>(const ActionKey&) const = default;
};
ActionKey action_key(const Object& item);

}  // namespace control_center
