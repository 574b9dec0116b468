/*
 * Converts provider kinds, turn outcomes and status words to or from text, numbers turns, and
 * holds a conversation's events between drains. An event built by `make_event` gets its session in
 * `EventQueue::push` and leaves through `drain`; `StructuredEvent::from` then reduces it to what
 * the manager host keeps. `is_protected` decides which queued events may be evicted when the queue
 * is full.
 */
#include "structured/structured.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace structured {

std::string_view provider_kind_json(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::Codex: return "codex";
    case ProviderKind::Kiro: return "kiro";
    case ProviderKind::Cursor: return "cursor";
    case ProviderKind::OpenCode: return "opencode";
    case ProviderKind::Claude: return "claude";
  }
  // Reached only by a value outside the enumeration, such as one cast from a larger number.
  return "codex";
}

std::string_view provider_kind_debug(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::Codex: return "Codex";
    case ProviderKind::Kiro: return "Kiro";
    case ProviderKind::Cursor: return "Cursor";
    case ProviderKind::OpenCode: return "OpenCode";
    case ProviderKind::Claude: return "Claude";
  }
  return "Codex";
}

base::Result<ProviderKind> provider_kind_from_json_text(std::string_view text) {
  // Searching through `provider_kind_json` keeps both directions on one set of names; the match is
  // exact, so "Codex" is refused.
  for (ProviderKind kind : all_provider_kinds) {
    if (provider_kind_json(kind) == text) return kind;
  }
  return base::failf("unknown variant `{}`, expected one of `codex`, `kiro`, `cursor`, `opencode`, `claude`", text);
}

base::Result<ProviderKind> provider_kind_from_json(const boost::json::value& value) {
  // This path reads the names listed in `json_enum`, not the switch above, so a new provider needs
  // both.
  return base::json::from_value<ProviderKind>(value);
}

boost::json::value provider_kind_to_json(ProviderKind kind) {
  return boost::json::value(boost::json::string_view(provider_kind_json(kind).data(), provider_kind_json(kind).size()));
}

std::string display(LocalTurnId turn) { return fmt::format("{}", turn.value); }

std::string debug_text(WorkspaceId workspace) { return fmt::format("WorkspaceId({})", workspace.value); }

LocalTurnId next_local_turn(std::uint64_t& counter) {
  const std::uint64_t value = counter == 0 ? 1 : counter;
  // A counter of 0 yields turn 1 and becomes 2. At the maximum it stays put, so later calls return
  // that same number again.
  counter = value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
  return LocalTurnId{value};
}

std::string_view turn_outcome_debug(TurnOutcome outcome) {
  switch (outcome) {
    case TurnOutcome::Completed: return "Completed";
    case TurnOutcome::Cancelled: return "Cancelled";
    case TurnOutcome::Failed: return "Failed";
    case TurnOutcome::LimitReached: return "LimitReached";
    case TurnOutcome::Unknown: return "Unknown";
  }
  return "Unknown";
}

ItemStatus item_status_from_word(std::string_view word) {
  if (word == "in_progress" || word == "running") return ItemStatus::Running;
  if (word == "completed") return ItemStatus::Completed;
  if (word == "failed") return ItemStatus::Failed;
  if (word == "cancelled") return ItemStatus::Cancelled;
  return ItemStatus::Pending;
}

void ItemDetail::merge(ItemDetail& detail, const ItemDetail& update) {
  // Presence counts, not value: an exit code of 0 or an empty command still replaces the old one.
  if (update.command) detail.command = update.command;
  if (update.cwd) detail.cwd = update.cwd;
  if (update.exit_code) detail.exit_code = update.exit_code;
  if (update.duration_ms) detail.duration_ms = update.duration_ms;
}

bool is_protected(const StructuredEventKind& kind) {
  return std::holds_alternative<TurnStarted>(kind) || std::holds_alternative<ApprovalRequested>(kind) ||
         std::holds_alternative<ApprovalResolved>(kind) || std::holds_alternative<TurnCompleted>(kind) ||
         std::holds_alternative<Closed>(kind);
}

StructuredEvent StructuredEvent::from(ProviderEvent&& event, AgentId agent, std::uint64_t generation) {
  // The provider time, item detail and provider turn id are left behind, and the source event's
  // session and kind are moved out.
  return StructuredEvent{event.turn, std::move(event.session), std::move(event.kind), agent, generation};
}

void EventQueue::push(ProviderEvent event, const std::optional<std::string>& session) {
  // At 2048 events one is erased before one is added, so the size stays at 2048 and the survivors
  // keep their order.
  if (events_.size() >= capacity) {
    auto droppable = std::find_if(events_.begin(), events_.end(),
                                  [](const ProviderEvent& queued) { return !is_protected(queued.kind); });
    // Every queued event is a turn, approval or close event: those outrank anything new.
    if (droppable == events_.end()) return;
    events_.erase(droppable);
  }
  // Replaces any session the event carried, even with none, so it records the session at queueing
  // time rather than at the drain.
  event.session = session;
  events_.push_back(std::move(event));
}

std::vector<ProviderEvent> EventQueue::drain() {
  std::vector<ProviderEvent> out;
  out.reserve(events_.size());
  for (auto& event : events_) out.push_back(std::move(event));
  // Moving the events out leaves their emptied shells in the deque, which still count towards its
  // size until cleared.
  events_.clear();
  return out;
}

ProviderEvent make_event(StructuredEventKind kind, std::optional<LocalTurnId> turn) {
  // The values follow the field order of ProviderEvent; session and provider turn id share a type,
  // so swapping those fields would still compile.
  return ProviderEvent{turn, std::nullopt, ItemDetail{}, std::nullopt, std::nullopt, std::move(kind)};
}

}  // namespace structured
