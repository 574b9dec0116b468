/*
 * Builds provider events for console tests and reads rows back for comparison. Turn helpers fill a
 * payload and pass it to event(), which adds the optional turn id; the with_ helpers then each set
 * one more field on the result. The readers take a const Console, so checking rows leaves it
 * unchanged.
 */
#pragma once
// Building provider events for console tests, and reading a console's rows compactly.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "structured/structured.hpp"
#include "structured_console/console.hpp"
#include "structured_console/console_view.hpp"

namespace console_test {

using structured::ProviderEvent;
using structured_console::Console;
using structured_console::Row;
using structured_console::RowKey;

// A turn of 0 is still a turn: only nullopt leaves the event without a LocalTurnId.
inline ProviderEvent event(structured::StructuredEventKind kind, std::optional<std::uint64_t> turn = std::nullopt) {
  return structured::make_event(std::move(kind),
                                turn ? std::optional<structured::LocalTurnId>(structured::LocalTurnId(*turn))
                                     : std::nullopt);
}

// Takes the event by value and returns it, so calls nest, as in
// with_time(with_provider_turn(event(kind), "p"), 5).
inline ProviderEvent with_provider_turn(ProviderEvent e, std::string provider_turn) {
  e.provider_turn = std::move(provider_turn);
  return e;
}

inline ProviderEvent with_time(ProviderEvent e, std::uint64_t at_ms) {
  e.provider_time_ms = at_ms;
  return e;
}

inline ProviderEvent with_detail(ProviderEvent e, structured::ItemDetail detail) {
  e.detail = std::move(detail);
  return e;
}

inline ProviderEvent turn_started(std::optional<std::uint64_t> turn, std::uint8_t origin = 0,
                                  std::optional<std::uint64_t> correlation = std::nullopt) {
  return event(structured::TurnStarted{origin, std::nullopt, correlation}, turn);
}

inline ProviderEvent turn_completed(std::optional<std::uint64_t> turn,
                                    structured::TurnOutcome outcome = structured::TurnOutcome::Completed,
                                    std::uint8_t origin = 0) {
  return event(structured::TurnCompleted{origin, outcome, std::nullopt, std::nullopt, std::nullopt}, turn);
}

// An unknown id yields a shared default Row instead of a failure, so assert find_row first where
// the row's presence matters.
inline const Row& row_by_id(const Console& console, const std::string& id) {
  static const Row missing;
  auto index = console.find_row(id);
  return index ? console.rows()[*index] : missing;
}

inline std::vector<std::string> ids(const Console& console) {
  std::vector<std::string> out;
  for (const auto& row : console.rows()) out.push_back(row.id);
  return out;
}

// Rows without output still add an empty string, keeping indices in step with ids().
inline std::vector<std::string> outputs(const Console& console) {
  std::vector<std::string> out;
  for (const auto& row : console.rows()) out.push_back(row.output);
  return out;
}

}  // namespace console_test
