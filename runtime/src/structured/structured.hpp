#pragma once
// The provider-neutral vocabulary that every agent conversation reports in, whatever tool it
// drives: provider kinds, identifiers, provider events and the bounded queue that holds them
// between two drains of the user-interface thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "base/result.hpp"

namespace structured {

using base::AgentId;
using base::GroupId;
using base::LocalTurnId;
using base::ManagedTaskId;
using base::WorkspaceId;

// The five providers, in declaration order (which differs from the catalogue's order).
enum class ProviderKind : std::uint8_t { Codex = 0, Kiro = 1, Cursor = 2, OpenCode = 3, Claude = 4 };

inline constexpr std::array<ProviderKind, 5> all_provider_kinds = {
    ProviderKind::Codex, ProviderKind::Kiro, ProviderKind::Cursor, ProviderKind::OpenCode, ProviderKind::Claude};

// "codex", "kiro", "cursor", "opencode", "claude".
std::string_view provider_kind_json(ProviderKind kind);
// "Codex", "Kiro", "Cursor", "OpenCode", "Claude".
std::string_view provider_kind_debug(ProviderKind kind);
// Exactly the five lower-case names; anything else is refused with the unknown-variant sentence.
base::Result<ProviderKind> provider_kind_from_json_text(std::string_view text);
base::Result<ProviderKind> provider_kind_from_json(const boost::json::value& value);
boost::json::value provider_kind_to_json(ProviderKind kind);

// Lets records hold a ProviderKind through the declarative codec.
inline auto json_enum(base::json::tag<ProviderKind>) {
  return base::json::enumeration<ProviderKind>({{ProviderKind::Codex, "codex"},
                                                {ProviderKind::Kiro, "kiro"},
                                                {ProviderKind::Cursor, "cursor"},
                                                {ProviderKind::OpenCode, "opencode"},
                                                {ProviderKind::Claude, "claude"}});
}

// The decimal number.
std::string display(LocalTurnId turn);
// "WorkspaceId(" + number + ")".
std::string debug_text(WorkspaceId workspace);

// Numbers a new local turn from a conversation's counter: the counter's value, or 1 when it is 0;
// the counter becomes that value plus 1, saturating, so 0 is never used.
LocalTurnId next_local_turn(std::uint64_t& counter);

enum class TurnOutcome : std::uint8_t { Completed = 0, Cancelled = 1, Failed = 2, LimitReached = 3, Unknown = 4 };
std::string_view turn_outcome_debug(TurnOutcome outcome);

enum class Capability : std::uint8_t { No = 0, Yes = 1, Unknown = 2 };

enum class ItemStatus : std::uint8_t { Pending = 0, Running = 1, Completed = 2, Failed = 3, Cancelled = 4 };
// "in_progress"/"running" → Running, "completed", "failed", "cancelled"; anything else Pending.
ItemStatus item_status_from_word(std::string_view word);

// Command detail of one provider item; every field optional and independent.
struct ItemDetail {
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<std::int64_t> exit_code;
  std::optional<std::uint64_t> duration_ms;

  // Takes every field the update has; keeps the ones it lacks.
  static void merge(ItemDetail& detail, const ItemDetail& update);
  bool empty() const { return !command && !cwd && !exit_code && !duration_ms; }
  bool operator==(const ItemDetail&) const = default;
};

// What started a turn (carried unchanged from the request to its TurnStarted and TurnCompleted).
namespace origin {
inline constexpr std::uint8_t user = 0;
inline constexpr std::uint8_t manager_control = 1;
inline constexpr std::uint8_t task_assignment = 2;
inline constexpr std::uint8_t delivered_message = 3;
inline constexpr std::uint8_t review_request = 4;
inline constexpr std::uint8_t continued = 5;
}  // namespace origin

// The variants of StructuredEventKind; the variant's index is its number.
struct Ready {
  // Positions 1 to 6: tools, -, -, -, resume, -.
  std::array<Capability, 6> capabilities{};
  bool operator==(const Ready&) const = default;
};
struct TurnStarted {
  std::uint8_t origin = 0;
  std::optional<std::string> provider_turn;
  std::optional<std::uint64_t> correlation;
  bool operator==(const TurnStarted&) const = default;
};
struct MessageDelta {
  std::string item;
  std::string text;
  bool operator==(const MessageDelta&) const = default;
};
struct Message {
  std::string item;
  std::string text;
  bool operator==(const Message&) const = default;
};
struct ItemStarted {
  std::string item;
  std::string title;
  std::string item_type;
  bool operator==(const ItemStarted&) const = default;
};
struct ItemUpdated {
  ItemStatus status = ItemStatus::Pending;
  std::optional<std::string> title;
  std::optional<std::string> output;
  std::string item;
  bool operator==(const ItemUpdated&) const = default;
};
struct ItemCompleted {
  ItemStatus status = ItemStatus::Completed;
  std::optional<std::string> output;
  std::string item;
  std::string title;
  bool operator==(const ItemCompleted&) const = default;
};
struct CommandOutputDelta {
  std::string item;
  std::string text;
  bool operator==(const CommandOutputDelta&) const = default;
};
struct ApprovalRequested {
  std::string request;  // the provider's request id as JSON text
  std::string label;
  bool operator==(const ApprovalRequested&) const = default;
};
struct ApprovalResolved {
  bool approved = false;
  std::string request;
  bool operator==(const ApprovalResolved&) const = default;
};
struct ContextUsage {
  std::optional<std::uint64_t> used;
  std::optional<std::uint64_t> size;
  bool operator==(const ContextUsage&) const = default;
};
struct TurnCompleted {
  std::uint8_t origin = 0;
  TurnOutcome outcome = TurnOutcome::Completed;
  std::optional<std::string> reply;
  std::optional<std::string> provider_turn;
  std::optional<std::uint64_t> correlation;
  bool operator==(const TurnCompleted&) const = default;
};
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};
struct Closed {
  std::string reason;
  bool operator==(const Closed&) const = default;
};

using StructuredEventKind = std::variant<Ready, TurnStarted, MessageDelta, Message, ItemStarted, ItemUpdated,
                                         ItemCompleted, CommandOutputDelta, ApprovalRequested, ApprovalResolved,
                                         ContextUsage, TurnCompleted, Notice, Closed>;

// The kind's number (its position in the list above).
inline std::size_t kind_number(const StructuredEventKind& kind) { return kind.index(); }
// Turn-started, approval requested and resolved, turn-completed and closed events survive a full
// queue; every other kind gives way.
bool is_protected(const StructuredEventKind& kind);

struct ProviderEvent {
  std::optional<LocalTurnId> turn;
  std::optional<std::uint64_t> provider_time_ms;
  ItemDetail detail;
  std::optional<std::string> session;  // filled by the queue
  std::optional<std::string> provider_turn;
  StructuredEventKind kind;
};

// The manager host's copy of an event, made after the console has seen it.
struct StructuredEvent {
  std::optional<LocalTurnId> turn;
  std::optional<std::string> session;
  StructuredEventKind kind;
  AgentId agent;
  std::uint64_t generation = 0;

  static StructuredEvent from(ProviderEvent&& event, AgentId agent, std::uint64_t generation);
};

// The first-in-first-out queue each conversation keeps between two drains. A full queue never
// grows: the oldest droppable event gives way, and when every queued event is protected the new
// one is dropped. Touched only by the conversation's owning thread.
class EventQueue {
 public:
  static constexpr std::size_t capacity = 2048;

  // Queues `event` with `session` (the conversation's current session id) filled in.
  void push(ProviderEvent event, const std::optional<std::string>& session);
  // Every queued event, oldest first; the queue is left empty.
  std::vector<ProviderEvent> drain();

  std::size_t size() const { return events_.size(); }
  bool empty() const { return events_.empty(); }
  const std::deque<ProviderEvent>& events() const { return events_; }

 private:
  std::deque<ProviderEvent> events_;
};

// An event with no provider time, no detail and no provider turn id, as `push_event` queues it.
ProviderEvent make_event(StructuredEventKind kind, std::optional<LocalTurnId> turn);

}  // namespace structured
