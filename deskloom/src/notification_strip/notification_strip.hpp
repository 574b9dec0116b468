#pragma once
// The notification strip's model: the cards that wait for the user in the current workspace, the
// notice log that remembers task events until they are dismissed, and the actions a click queues.
//
// Approval and permission cards are derived afresh every frame from the structured agents, so a
// request answered anywhere disappears in the next frame. Task notices come from comparing each
// managed task's state with the one seen in the previous frame; they live in the notice log. Every
// action is re-validated when it runs: a card drawn in this frame may name a request that has
// since been answered, replaced or abandoned, and such an answer is refused with a sentence.
//
// Nothing here draws; the drawing is in strip_view.cpp. All of it runs on the user-interface thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/ids.hpp"
#include "codex/conversation.hpp"
#include "manager_state/task_records.hpp"
#include "theme/palette.hpp"

namespace conversation_view {
class ChatAgent;
}

namespace notification_strip {

inline constexpr std::size_t notice_limit = 64;
inline constexpr std::size_t dismissed_limit = 256;
inline constexpr std::size_t collapsed_cards = 12;
inline constexpr std::size_t preview_chars = 96;
inline constexpr std::size_t notice_title_chars = 42;

// The structured agent whose request a card shows.
struct SourceAgent {
  base::AgentId agent;
  std::uint64_t generation = 0;
  base::WorkspaceId workspace;
  bool operator==(const SourceAgent&) const = default;
};

// The managed task of a task notice.
struct SourceTask {
  base::ManagedTaskId task;
  std::uint64_t revision = 0;
  bool operator==(const SourceTask&) const = default;
};

namespace card_kind {
// A Codex approval. `request` is the request's JSON-RPC identifier as compact JSON text (a string
// keeps its quotes); `binding` is what the conversation's approval binding gave when the card was
// built.
struct Approval {
  std::string request;
  std::string binding;
  std::vector<codex::ApprovalDecision> decisions;
  bool operator==(const Approval&) const = default;
};
// A permission request of an ACP or Claude Code conversation; options as (identifier, name).
struct Permission {
  std::string request;
  std::string binding;
  std::vector<std::pair<std::string, std::string>> options;
  bool operator==(const Permission&) const = default;
};
struct Notice {
  std::string key;
  bool operator==(const Notice&) const = default;
};
}  // namespace card_kind
using CardKind = std::variant<card_kind::Approval, card_kind::Permission, card_kind::Notice>;

struct NotificationCard {
  std::optional<SourceAgent> source_agent;
  std::optional<SourceTask> source_task;
  CardKind kind;
  // Identity of the card: deduplication, sorting and dismissal use it.
  std::string key;
  std::string title;
  std::string body;
  std::string_view icon;
  base::WorkspaceId workspace;
  theme::Color colour;
  bool operator==(const NotificationCard&) const = default;
};

// What the strip reads of one managed task each frame.
struct TaskStamp {
  std::string title;
  base::ManagedTaskId id;
  std::uint64_t revision = 0;
  manager::ManagedTaskState state = manager::ManagedTaskState::Todo;
  // The task has a result whose provenance is assignee-submitted.
  bool submitted_by_assignee = false;
  // The task has a last review, and it accepted the result.
  bool review_accepted = false;
};
TaskStamp task_stamp(const manager::ManagedTask& task);

enum class NoticeKind : std::uint8_t { Submitted = 0, Completed = 1, ChangesRequested = 2 };

struct TaskNotice {
  std::string key;
  std::string title;
  base::ManagedTaskId task;
  std::uint64_t revision = 0;
  bool review_accepted = false;
  NoticeKind kind = NoticeKind::Submitted;
  manager::ManagedTaskState state = manager::ManagedTaskState::Todo;
  bool operator==(const TaskNotice&) const = default;
};

// Task states seen in the previous frame, by task.
using TaskStateMemory = std::map<base::ManagedTaskId, manager::ManagedTaskState>;

// Task notices kept until dismissed: at most 64 cards, and at most 256 dismissed keys, each
// pushed out oldest first by sequence number.
class NoticeLog {
 public:
  struct Entry {
    std::uint64_t sequence = 0;
    NotificationCard card;
  };
  // Adds the card unless its key was dismissed; a card with the same key is replaced.
  void insert(NotificationCard card);
  // Forgets the card with that key and remembers the key as dismissed; a key with no card is
  // not remembered.
  void dismiss(const std::string& key);

  const std::map<std::string, Entry>& cards() const { return cards_; }
  const std::map<std::string, std::uint64_t>& dismissed() const { return dismissed_; }

 private:
  std::map<std::string, Entry> cards_;
  std::map<std::string, std::uint64_t> dismissed_;
  std::uint64_t next_sequence_ = 0;
};

namespace strip_action {
struct Approve {
  std::string request;
  std::string binding;
  SourceAgent source;
  codex::ApprovalDecision decision = codex::ApprovalDecision::Accept;
  bool operator==(const Approve&) const = default;
};
struct AnswerPermission {
  std::string request;
  std::string binding;
  std::string option;
  SourceAgent source;
  bool operator==(const AnswerPermission&) const = default;
};
struct OpenConversation {
  SourceAgent source;
  bool operator==(const OpenConversation&) const = default;
};
struct OpenTask {
  SourceTask task;
  base::WorkspaceId workspace;
  bool operator==(const OpenTask&) const = default;
};
struct Dismiss {
  std::string key;
  bool operator==(const Dismiss&) const = default;
};
}  // namespace strip_action
using StripAction = std::variant<strip_action::Approve, strip_action::AnswerPermission,
                                 strip_action::OpenConversation, strip_action::OpenTask, strip_action::Dismiss>;

// The counts of the summary column.
struct Counts {
  std::size_t terminals = 0;
  std::size_t conversations = 0;
  std::size_t need_input = 0;
  std::size_t starting = 0;
  bool operator==(const Counts&) const = default;
};

// Approval and permission cards of the structured agents of one workspace (by index into the
// settings' workspaces, with its identifier), appended to `out` in agent and queue order.
void agent_cards(const std::vector<conversation_view::ChatAgent>& agents, std::size_t workspace_index,
                 base::WorkspaceId workspace, std::vector<NotificationCard>& out);

// Cards of `workspace` only, the first of each key kept, sorted by key in byte order.
std::vector<NotificationCard> filter_and_dedup(std::vector<NotificationCard> cards, base::WorkspaceId workspace);

std::vector<TaskNotice> derive_task_notices(const TaskStateMemory& memory, const std::vector<TaskStamp>& stamps);

NotificationCard notice_card(const TaskNotice& notice, base::WorkspaceId workspace);

// The answer to a permission card with one of its options; none unless the card is a permission
// card with a source agent.
std::optional<StripAction> permission_action(const NotificationCard& card, std::string_view option);

// The first of "command", "reason", "cwd", "grantRoot" that is a string: its first line, at most
// 96 characters. Empty when none is.
std::string preview(const boost::json::value& params);

// Cards that ask the user to answer (approvals and permissions).
std::size_t need_input(const std::vector<NotificationCard>& cards);

// Keeps the first twelve cards unless expanded; returns how many were cut.
std::size_t cut(std::vector<NotificationCard>& cards, bool expanded);

// The card key texts.
std::string approval_key(base::AgentId agent, std::uint64_t generation, std::string_view request);
std::string permission_key(base::AgentId agent, std::uint64_t generation, std::string_view request);

// The labels and hover texts of the approval decisions.
std::string_view decision_label(codex::ApprovalDecision decision);
std::string_view decision_hover(codex::ApprovalDecision decision);

// Refusals of the strip's actions.
namespace refusal {
inline constexpr std::string_view approval_workspace = "Approval is for a workspace that is no longer active";
inline constexpr std::string_view approval_source = "Approval source is no longer active";
inline constexpr std::string_view approval_pending = "Approval is no longer pending";
inline constexpr std::string_view approval_stale = "Approval is stale: the provider request changed";
inline constexpr std::string_view permission_workspace = "Permission is for a workspace that is no longer active";
inline constexpr std::string_view permission_source = "Permission source is no longer active";
inline constexpr std::string_view permission_pending = "Permission is no longer pending";
inline constexpr std::string_view permission_stale = "Permission is stale: the provider request changed";
inline constexpr std::string_view source_workspace = "Notification source is in a workspace that is no longer active";
inline constexpr std::string_view source_gone = "Notification source is no longer active";
inline constexpr std::string_view task_workspace = "Task is not in the active workspace";
inline constexpr std::string_view task_gone = "Task is no longer available";
}  // namespace refusal

}  // namespace notification_strip
