/*
 * Gives outcomes their wire words and bounds the texts of the application runtime: messages are
 * cut to fit, while validated texts are refused.
 */
#include "application_connections/outcome.hpp"

#include "base/text.hpp"

namespace application_connections {

std::string_view outcome_word(OutcomeClass outcome) { return base::json::enum_text(outcome); }

std::string bounded_message(std::string_view text) {
  return std::string(base::text::cut_to_bytes(text, max_message_bytes));
}

RuntimeResult<void> validate_bounded_text(std::string_view label, std::string_view text, std::size_t max_bytes) {
  // Length is counted in bytes, and a text of exactly `max_bytes` passes.
  if (text.size() > max_bytes || base::text::is_blank(text) || text.find('\0') != std::string_view::npos)
    return std::unexpected(ApplicationRuntimeError::refused(fmt::format("Invalid bounded {}", label)));
  return {};
}

}  // namespace application_connections
