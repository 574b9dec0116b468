#pragma once
// The journal of automatic handoffs between agents: per task, the (revision, state, attempt) that
// reconciliation last saw, and one receipt per handoff that a task outcome started.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "collaboration_graph/collaboration_graph.hpp"
#include "manager_state/task_records.hpp"

namespace manager {

// Written capitalised, unlike the other enumerations of the manager state.
enum class HandoffState : std::uint8_t { Waiting, Delivered, Escalated, Cancelled };

inline constexpr std::size_t max_handoff_receipts = 4096;
inline constexpr std::size_t max_handoff_cursors = 1000;
inline constexpr std::size_t max_handoff_detail_bytes = 65536;
inline constexpr std::size_t max_handoff_rule_text_bytes = 4096;

struct HandoffReceipt {
  ManagedTaskId task_id;
  std::uint64_t revision = 0;
  std::optional<collaboration_graph::LinkRule> rule;  // none when several routes matched
  HandoffState state = HandoffState::Waiting;
  std::string detail;
  std::optional<ManagedTaskId> successor;
  bool operator==(const HandoffReceipt&) const = default;
};

// Revision, state and attempt of a task as reconciliation last saw them; a three-element array.
using HandoffCursor = std::tuple<std::uint64_t, ManagedTaskState, std::uint32_t>;

struct HandoffJournal {
  bool initialized = false;
  std::map<ManagedTaskId, HandoffCursor> cursors;
  std::vector<HandoffReceipt> receipts;  // oldest first
  bool operator==(const HandoffJournal&) const = default;

  // "Handoff journal capacity exceeded" or "Invalid or duplicate handoff receipt".
  base::Status validate() const;
};

inline auto json_enum(base::json::tag<HandoffState>) {
  return base::json::enumeration<HandoffState>({{HandoffState::Waiting, "Waiting"},
                                                {HandoffState::Delivered, "Delivered"},
                                                {HandoffState::Escalated, "Escalated"},
                                                {HandoffState::Cancelled, "Cancelled"}})
      .named("HandoffState");
}

}  // namespace manager

BASE_JSON_DECLARED_CODEC(manager::HandoffReceipt);
BASE_JSON_DECLARED_CODEC(manager::HandoffJournal);
