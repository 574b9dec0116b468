/*
 * Converts agent summaries to and from JSON, and shortens labels to a character count, which can
 * be estimated from the available width.
 */
#include "campus/summary.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"

namespace campus {

base::json::Value summary_value(const AgentSummary& summary) {
  AgentSummary writable = summary;
  // JSON has no NaN or infinity, so such figures are cleared, on the copy only.
  for (std::optional<double>* figure : {&writable.context_percent, &writable.credits}) {
    if (*figure && !std::isfinite(**figure)) figure->reset();
  }
  return base::json::to_value(writable);
}

base::Result<AgentSummary> read_summary(std::string_view text) { return base::json::read<AgentSummary>(text); }

std::string truncate(std::string_view text, std::size_t max) {
  max = std::max<std::size_t>(max, 1);
  if (base::text::char_count(text) <= max) return std::string(text);
  std::string out(base::text::first_chars(text, max - 1));
  out += "…";
  return out;
}

std::size_t budget(float width, float char_width) {
  // The negated test also catches a NaN width.
  if (!(char_width > 0) || !std::isfinite(width)) return 3;
  const float chars = std::floor(width / char_width);
  if (!(chars > 3)) return 3;
  // The cap keeps the cast in range.
  return static_cast<std::size_t>(std::min(chars, 100000.0f));
}

}  // namespace campus
