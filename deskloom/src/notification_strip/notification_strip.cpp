/*
 * Turns the state of agents and managed tasks into notification cards, and cards into the texts
 * and answers the strip shows. Approval and permission cards are built straight from the agents'
 * pending decisions, while task cards take a longer path: a stamp per task is compared with the
 * remembered state, a change becomes a notice, and the notice becomes a card that the log can
 * hold. The key text made for a card carries its identity through deduplication, sorting and
 * dismissal, so its format must stay stable for as long as the log remembers it. Filtering should
 * run before cutting, because the cut keeps whatever comes first.
 */
#include "notification_strip/notification_strip.hpp"

#include <algorithm>
#include <unordered_set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json/access.hpp"
#include "base/text.hpp"
#include "conversation_view/chat_agent.hpp"

namespace notification_strip {

namespace json = boost::json;

namespace {

constexpr theme::Color waiting_colour = theme::rgb(0xFFB20A);

// Questions and Permission break out of the switch to share the general phrase after it, as would
// a value outside the enumerators.
std::string_view request_phrase(conversation_view::DecisionKind kind) {
  switch (kind) {
    case conversation_view::DecisionKind::FileChange: return "Change files";
    case conversation_view::DecisionKind::Command: return "Run a command";
    case conversation_view::DecisionKind::Questions:
    case conversation_view::DecisionKind::Permission: break;
  }
  return "Answer the agent";
}

}  // namespace

// The prefix keeps an approval and a permission with the same agent, generation and request apart.
// The generation is part of the key, so request 15 in generation 2 ends in ":2:15" and does not
// collide with request 15 in generation 3.
std::string approval_key(base::AgentId agent, std::uint64_t generation, std::string_view request) {
  return fmt::format("approval:{}:{}:{}", agent.value, generation, request);
}

std::string permission_key(base::AgentId agent, std::uint64_t generation, std::string_view request) {
  return fmt::format("permission:{}:{}:{}", agent.value, generation, request);
}

TaskStamp task_stamp(const manager::ManagedTask& task) {
  return TaskStamp{
      .title = task.title,
      .id = task.id,
      .revision = task.revision,
      .state = task.state,
      .submitted_by_assignee =
          task.result && std::holds_alternative<manager::AssigneeSubmitted>(task.result->provenance),
      .review_accepted = task.last_review && task.last_review->accepted,
  };
}

void NoticeLog::insert(NotificationCard card) {
  if (dismissed_.contains(card.key)) return;
  // Copied before the card is moved into its entry, since the map needs the key as well.
  std::string key = card.key;
  // A replacement also takes a fresh sequence number, so a card inserted again counts as the
  // newest when the log overflows.
  cards_.insert_or_assign(std::move(key), Entry{next_sequence_++, std::move(card)});
  while (cards_.size() > notice_limit) {
    // The map is ordered by key, not by age, so the lowest sequence has to be searched for. The
    // 65th card pushes out one.
    auto oldest = std::min_element(cards_.begin(), cards_.end(), [](const auto& a, const auto& b) {
      return a.second.sequence < b.second.sequence;
    });
    cards_.erase(oldest);
  }
}

void NoticeLog::dismiss(const std::string& key) {
  auto found = cards_.find(key);
  if (found == cards_.end()) return;
  // Stores the sequence the card got on insertion, so dismissed keys age by when their card was
  // added, not by when it was dismissed. This must come before the erase, which invalidates
  // `found`. Once a key is pushed out of this map, insert accepts it again.
  dismissed_.insert_or_assign(key, found->second.sequence);
  cards_.erase(found);
  while (dismissed_.size() > dismissed_limit) {
    auto oldest = std::min_element(dismissed_.begin(), dismissed_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    dismissed_.erase(oldest);
  }
}

void agent_cards(const std::vector<conversation_view::ChatAgent>& agents, std::size_t workspace_index,
                 base::WorkspaceId workspace, std::vector<NotificationCard>& out) {
  for (const conversation_view::ChatAgent& agent : agents) {
    // Agents refer to their workspace by index, whereas the cards carry its identifier; the caller
    // must pass a matching pair.
    if (agent.stopped || agent.workspace != workspace_index) continue;
    const SourceAgent source{agent.id, agent.generation, workspace};
    if (!agent.conversation) continue;
    for (conversation_view::Decision& decision : agent.conversation->decisions()) {
      if (decision.approval()) {
        // The binding and the answers are moved out of the decision, but the request is copied
        // because the key is formed from it further down. Initialisers run in order, so nothing
        // below may read a moved field.
        NotificationCard card{
            .source_agent = source,
            .source_task = std::nullopt,
            .kind = card_kind::Approval{decision.request, std::move(decision.binding), std::move(decision.decisions)},
            .key = approval_key(agent.id, agent.generation, decision.request),
            .title = fmt::format("{} · {}", agent.name, request_phrase(decision.kind)),
            .body = decision.params ? preview(*decision.params) : std::string(),
            .icon = "!",
            .workspace = workspace,
            .colour = waiting_colour,
        };
        out.push_back(std::move(card));
        continue;
      }
      NotificationCard card{
          .source_agent = source,
          .source_task = std::nullopt,
          .kind = card_kind::Permission{decision.request, std::move(decision.binding), std::move(decision.options)},
          .key = permission_key(agent.id, agent.generation, decision.request),
          .title = fmt::format("{} · {}", agent.name, decision.title),
          .body = decision.has_details ? "Open the conversation to answer" : "",
          .icon = "!",
          .workspace = workspace,
          .colour = waiting_colour,
      };
      out.push_back(std::move(card));
    }
  }
}

std::vector<NotificationCard> filter_and_dedup(std::vector<NotificationCard> cards, base::WorkspaceId workspace) {
  std::vector<NotificationCard> kept;
  // Reserved up front, so the kept cards never move and the views of their keys stay valid.
  kept.reserve(cards.size());
  std::unordered_set<std::string_view> keys;
  for (NotificationCard& card : cards) {
    if (card.workspace != workspace || keys.contains(card.key)) continue;
    kept.push_back(std::move(card));
    // The view must point at the kept card's key; `card.key` has just been moved from.
    keys.insert(kept.back().key);
  }
  // Sorting moves the strings and so ends the validity of the views in `keys`, which is not read
  // again. Order is by text, not number: generation 10 sorts before generation 9.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const NotificationCard& a, const NotificationCard& b) { return a.key < b.key; });
  return kept;
}

std::vector<TaskNotice> derive_task_notices(const TaskStateMemory& memory, const std::vector<TaskStamp>& stamps) {
  using manager::ManagedTaskState;
  std::vector<TaskNotice> notices;
  for (const TaskStamp& stamp : stamps) {
    auto seen = memory.find(stamp.id);
    // A task seen for the first time gives no notice, whatever its state, so tasks already done at
    // the start stay quiet. The memory is only read here; the caller has to update it after this
    // call, or the same change is reported again.
    if (seen == memory.end()) continue;
    const ManagedTaskState old = seen->second;
    auto notice = [&](NoticeKind kind, std::string key) {
      notices.push_back(TaskNotice{std::move(key), stamp.title, stamp.id, stamp.revision, stamp.review_accepted,
                                   kind, stamp.state});
    };
    if (stamp.state == ManagedTaskState::AwaitingReview && old != ManagedTaskState::AwaitingReview &&
        stamp.submitted_by_assignee) {
      notice(NoticeKind::Submitted, fmt::format("task:{}:submitted:{}", stamp.id.value, stamp.revision));
    }
    if (stamp.state == old) continue;
    if (stamp.state == ManagedTaskState::ChangesRequested) {
      // The revision in the key lets a second round of changes raise its own notice even if the
      // first was dismissed.
      notice(NoticeKind::ChangesRequested, fmt::format("task:{}:{}:{}", stamp.id.value, "changes", stamp.revision));
    } else if (stamp.state == ManagedTaskState::Done) {
      notice(NoticeKind::Completed, fmt::format("task:{}:{}:{}", stamp.id.value, "accepted", stamp.revision));
    }
  }
  return notices;
}

NotificationCard notice_card(const TaskNotice& notice, base::WorkspaceId workspace) {
  // A notice has a source task and no source agent, which makes a click on the card open the task.
  // Icon, body and colour are left empty for the switch to fill by kind.
  NotificationCard card{
      .source_agent = std::nullopt,
      .source_task = SourceTask{notice.task, notice.revision},
      .kind = card_kind::Notice{notice.key},
      .key = notice.key,
      .title = std::string(base::text::first_chars(notice.title, notice_title_chars)),
      .body = {},
      .icon = {},
      .workspace = workspace,
      .colour = {},
  };
  switch (notice.kind) {
    case NoticeKind::Submitted:
      card.icon = "◔";
      card.colour = theme::rgb(0x00EDFF);
      card.body = "Implementation submitted";
      break;
    case NoticeKind::Completed:
      card.icon = "✔";
      card.colour = theme::rgb(0x00F5A0);
      // Done can be reached without an accepting review, so the text mentions a review only when
      // the stamp recorded one.
      card.body = notice.review_accepted ? "Review completed — accepted" : "Task completed";
      break;
    case NoticeKind::ChangesRequested:
      card.icon = "↩";
      card.colour = theme::rgb(0x2D7AFF);
      card.body = "Review completed — changes requested";
      break;
  }
  return card;
}

std::optional<StripAction> permission_action(const NotificationCard& card, std::string_view option) {
  const auto* permission = std::get_if<card_kind::Permission>(&card.kind);
  if (!permission || !card.source_agent) return std::nullopt;
  return strip_action::AnswerPermission{permission->request, permission->binding, std::string(option),
                                        *card.source_agent};
}

std::string preview(const json::value& params) {
  const json::object* object = params.if_object();
  if (!object) return {};
  for (std::string_view name : {"command", "reason", "cwd", "grantRoot"}) {
    const json::value* value = object->if_contains(name);
    // A value of another type does not end the search: with "command" an array and "reason" the
    // string "List\nfiles", the result is "List".
    if (!value || !value->is_string()) continue;
    std::string_view text(value->get_string());
    // Without a line break `find` gives npos and the whole text is kept. A string that starts with
    // a line break gives an empty preview, and later names are not tried.
    text = text.substr(0, text.find('\n'));
    return std::string(base::text::first_chars(text, preview_chars));
  }
  return {};
}

std::size_t need_input(const std::vector<NotificationCard>& cards) {
  return static_cast<std::size_t>(std::count_if(cards.begin(), cards.end(), [](const NotificationCard& card) {
    return !std::holds_alternative<card_kind::Notice>(card.kind);
  }));
}

std::size_t cut(std::vector<NotificationCard>& cards, bool expanded) {
  // With 15 cards collapsed, 12 stay and 3 is returned; exactly 12 returns 0. Expanded also
  // returns 0, so the view needs the expanded flag as well to keep offering its toggle.
  if (expanded || cards.size() <= collapsed_cards) return 0;
  const std::size_t hidden = cards.size() - collapsed_cards;
  cards.resize(collapsed_cards);
  return hidden;
}

// The strip's buttons build their widget identifiers from these labels, so each decision needs a
// distinct one.
std::string_view decision_label(codex::ApprovalDecision decision) {
  switch (decision) {
    case codex::ApprovalDecision::Accept: return "Approve once";
    case codex::ApprovalDecision::AcceptForSession: return "Approve for session";
    case codex::ApprovalDecision::AcceptWithCommandRule: return "Always approve matching commands";
    case codex::ApprovalDecision::Decline: return "Decline";
    case codex::ApprovalDecision::Cancel: return "Cancel turn";
  }
  return "Approve once";
}

std::string_view decision_hover(codex::ApprovalDecision decision) {
  switch (decision) {
    case codex::ApprovalDecision::Accept: return "Approve only this request.";
    case codex::ApprovalDecision::AcceptForSession:
      return "Remember this approval for matching requests in this Codex session.";
    case codex::ApprovalDecision::AcceptWithCommandRule:
      return "Save the displayed command prefix rule for future matching commands.";
    case codex::ApprovalDecision::Decline: return "Deny this request and let the agent continue.";
    case codex::ApprovalDecision::Cancel: return "Deny this request and interrupt the turn.";
  }
  // An empty text makes the button show no tooltip.
  return "";
}

}  // namespace notification_strip
