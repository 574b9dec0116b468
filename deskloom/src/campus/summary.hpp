#pragma once
// The runtime facts of one agent shown on its hover card and published for viewer devices, and
// the shortening of labels on the campus.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"

namespace campus {

struct AgentSummary {
  std::string model;
  std::string provider;
  std::string effort;
  std::string room;
  std::vector<std::string> tasks;
  std::uint64_t additional_tasks = 0;
  std::optional<bool> allow_edits;
  std::optional<std::uint64_t> context_used;
  std::optional<std::uint64_t> context_size;
  std::optional<double> context_percent;
  base::json::Value limits;
  std::optional<double> credits;

  bool operator==(const AgentSummary&) const = default;
};

inline auto json_record(base::json::tag<AgentSummary>) {
  using base::json::field;
  using S = AgentSummary;
  return base::json::record<S>(field("model", &S::model).or_default(), field("provider", &S::provider).or_default(),
                               field("effort", &S::effort).or_default(), field("room", &S::room).or_default(),
                               field("tasks", &S::tasks).or_default(),
                               field("additional_tasks", &S::additional_tasks).or_default(),
                               field("allow_edits", &S::allow_edits), field("context_used", &S::context_used),
                               field("context_size", &S::context_size),
                               field("context_percent", &S::context_percent),
                               field("limits", &S::limits).or_default(), field("credits", &S::credits))
      .named("AgentSummary");
}

// The summary's JSON object; a figure that is not finite is written as null.
base::json::Value summary_value(const AgentSummary& summary);
// Reads a summary from JSON text: missing keys take the empty summary's values, unknown keys are
// skipped, a repeated key or a value of the wrong type is refused.
base::Result<AgentSummary> read_summary(std::string_view text);

// The text when it has at most `max` characters; else its first max − 1 characters and "…".
// Counts characters, never bytes; `max` below 1 counts as 1.
std::string truncate(std::string_view text, std::size_t max);
// The character budget of a label: the room it has over an estimated character width, floored,
// never below 3.
std::size_t budget(float width, float char_width);

}  // namespace campus
