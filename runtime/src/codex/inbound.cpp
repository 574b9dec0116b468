// Everything Codex sends reaches the conversation here, once a frame and without blocking:
// notifications become events, Codex's own requests are admitted or refused, frames that could not
// be read are settled by what they were, and the deadlines close a stuck conversation.

#include <algorithm>
#include <chrono>

#include "base/json/access.hpp"
#include "base/text.hpp"
#include "codex/conversation.hpp"
#include "rpc_process/rpc_process.hpp"

namespace codex {

namespace json = boost::json;
using namespace base::json::access;
using provider_frames::FrameRole;

namespace {

// Counted from started_at_ until both chat_.ready and environment_ready_ hold; poll() compares
// with a strict greater-than.
constexpr auto init_deadline = std::chrono::seconds(20);
// Counted from the moment process_ gives as the start of a tracked load, and separate from
// init_deadline.
constexpr auto restore_deadline = std::chrono::seconds(120);

// The choice is made by presence: once startedAtMs is there, completedAtMs is not consulted, even
// if the first cannot be read as an unsigned number.
std::optional<std::uint64_t> provider_time(const json::value& params) {
  if (const json::value* started = member(params, "startedAtMs")) return unsigned_of(started);
  return unsigned_of(member(params, "completedAtMs"));
}

// A status inside the turn object wins over one at the top level. If the nested one exists but is
// not text, the top-level one is still not read and the status stays unset.
structured::TurnOutcome outcome_of(const json::value& params) {
  std::optional<std::string> status;
  if (const json::value* nested = at_pointer(params, "/turn/status")) status = text_of(nested);
  else status = text_member(params, "status");
  if (status == "completed") return structured::TurnOutcome::Completed;
  if (status == "interrupted" || status == "cancelled") return structured::TurnOutcome::Cancelled;
  if (status == "failed") return structured::TurnOutcome::Failed;
  if (status == "max_tokens" || status == "limit_reached") return structured::TurnOutcome::LimitReached;
  // Reached with no status or an unlisted word: an error carried by the turn then decides for
  // Failed, otherwise the outcome stays Unknown.
  return at_pointer(params, "/turn/error") ? structured::TurnOutcome::Failed : structured::TurnOutcome::Unknown;
}

// Walks back from the newest message and stops at the user's own, so an answer from an earlier
// turn is not taken for this one. You, Codex "a", Codex "b" gives "b"; Codex "a", You gives none.
std::optional<std::string> final_reply(const std::deque<Message>& messages) {
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (message->author == "Codex") return message->text;
    if (message->author == "You") return std::nullopt;
  }
  return std::nullopt;
}

// Returns a reference into params, or to a static null that outlives the call. The member readers
// find nothing in a null, so callers need no separate check for a missing item.
const json::value& item_of(const json::value& params) {
  static const json::value no_item;
  const json::value* item = member(params, "item");
  return item ? *item : no_item;
}

std::string_view approval_label(ApprovalKind kind) {
  switch (kind) {
    case ApprovalKind::Command: return "Run a command";
    case ApprovalKind::FileChange: return "Change files";
    case ApprovalKind::Questions: return "Answer provider questions";
    case ApprovalKind::ServerTool: return "Allow a tool server's request";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "Run a command";
}

}  // namespace

// Handles at most max_items_per_poll items a call, so a flood of frames cannot hold the caller;
// what remains waits for the next call. The checks after the loop run however the loop ended.
void Conversation::poll() {
  for (std::size_t handled = 0; handled < max_items_per_poll; ++handled) {
    // Checked before each receive, so a load that overruns is closed even while frames keep
    // arriving.
    if (auto since = process_->tracked_load_since(); since && clock_->now_mono() - *since > restore_deadline) {
      if (!process_->exited()) close(std::string(restore_timeout_text));
      break;
    }
    auto item = process_->try_recv();
    if (!item) {
      // An error other than Closed just ends this round. Closed ends the conversation only if the
      // process has not already exited.
      if (item.error() == base::TryRecvError::Closed && !process_->exited()) close("Provider protocol stream ended");
      break;
    }
    if (auto* frame = item->frame()) {
      handle_frame(std::move(frame->value));
    } else if (const auto* closed = item->closed()) {
      // This reason does not pass through handle_frame, which redacts whole frames, so it is
      // redacted here before it reaches the event.
      if (!process_->exited()) close(redact_text(closed->reason, secrets_));
      break;
    } else if (const auto* skipped = item->skipped()) {
      // A skipped frame does not end the loop: later frames are still read, and it counts towards
      // the limit like any other item.
      handle_lost_frame(skipped->summary, skipped->unparsable);
    }
  }

  // Stopping the transport ends whatever Codex started in its group, which would otherwise outlive it.
  if (!process_->exited() && process_->stop_if_child_ended()) {
    chat_.ready = false;
    chat_.busy = false;
    chat_.last_error = std::string(process_exited_text);
    // Nobody is left to take an answer.
    clear_approvals();
  }
  // Both flags are needed: a ready chat whose environment is not ready still runs into this
  // deadline.
  if (!(chat_.ready && environment_ready_) && !process_->exited() && clock_->now_mono() - started_at_ > init_deadline) {
    stop_with(std::string(init_timeout_text));
  }
}

// The event is pushed first, while current_turn() still gives the turn as it was before stop_with.
// The text is copied into the event and only then moved on.
void Conversation::close(std::string text) {
  push_event(structured::Closed{text}, current_turn());
  stop_with(std::move(text));
}

// Redaction comes before any dispatch, so handlers, chat state and events see only the redacted
// frame. A text method with an id is a request, without one a notification; a frame with no text
// method is a reply.
void Conversation::handle_frame(json::value frame) {
  redact_value(frame, secrets_);
  const json::value* method = member(frame, "method");
  if (method && method->is_string()) {
    static const json::value absent;
    std::string name(method->get_string());
    const json::value* params = member(frame, "params");
    // Any id counts, whatever its JSON type, because it is only handed back in the answer.
    if (const json::value* id = member(frame, "id")) handle_server_request(name, *id, params ? *params : absent);
    else handle_notification(name, params ? *params : absent);
    return;
  }
  // Replies are matched by unsigned number, as pending_ is keyed; a frame with neither a text
  // method nor such an id is dropped.
  if (unsigned_of(member(frame, "id"))) handle_reply(frame);
}

// True as long as pending_ holds a ThreadResume, so whoever settles the resume must erase its
// entry before live notifications produce events again.
bool Conversation::resume_in_flight() const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [](const auto& entry) { return std::holds_alternative<pending::ThreadResume>(entry.second); });
}

// The order matters: the filter may swallow the notification entirely, then the chat state takes
// it in, and only then do the handlers run, so they read chat_ as it stands after this
// notification.
void Conversation::handle_notification(const std::string& method, const json::value& params) {
  if (!chat_.turn_block.empty() && uncertain_filter(method, params)) return;
  // A copy, because the next call can remove approvals and announce_dropped needs the list as it
  // was before.
  const std::deque<Approval> waiting = chat_.approvals;
  chat_.notification(method, params);
  // The chat state drops approvals that Codex resolved or whose turn ended; each is announced.
  if (waiting.size() != chat_.approvals.size()) announce_dropped(waiting);

  // While a resume is in flight the replayed history is not news.
  if (!resume_in_flight()) {
    using Handler = void (Conversation::*)(const json::value&);
    // A method absent from this table still reaches the chat state above; it just has no handler
    // producing events here.
    static constexpr std::pair<std::string_view, Handler> handlers[] = {
        {"error", &Conversation::on_error_notice},
        {"turn/started", &Conversation::on_turn_started},
        {"turn/completed", &Conversation::on_turn_completed},
        {"item/started", &Conversation::on_item_started},
        {"item/completed", &Conversation::on_item_completed},
        {"item/agentMessage/delta", &Conversation::on_message_delta},
        {"item/commandExecution/outputDelta", &Conversation::on_output_delta},
    };
    for (const auto& [name, handler] : handlers)
      if (method == name) (this->*handler)(params);
  }

  // Outside the resume check, so it also applies to replayed turns. Queued calls are dropped only
  // once the chat is no longer busy.
  if (method == "turn/completed" && !chat_.busy) tool_calls_.clear();
  if (method == "account/updated") request_account();
}

void Conversation::on_error_notice(const json::value& params) {
  push_event(structured::Notice{text_at(params, "/error/message").value_or("Provider reported an error")},
             current_turn());
}

// Announces a turn at most once: a repeated notice finds the flag set, and one without an active
// turn is ignored. on_turn_completed clears the flag for the next turn.
void Conversation::on_turn_started(const json::value& params) {
  if (!active_turn_ || turn_started_sent_) return;
  turn_started_sent_ = true;
  push_event(structured::TurnStarted{active_turn_->origin, text_at(params, "/turn/id"), active_turn_->correlation},
             current_turn());
}

void Conversation::on_turn_completed(const json::value& params) {
  if (!active_turn_) return;
  structured::TurnCompleted completed{active_turn_->origin, outcome_of(params), final_reply(chat_.messages),
                                      text_at(params, "/turn/id"), active_turn_->correlation};
  // Pushed before active_turn_ is reset, since the event takes its origin and correlation from it.
  // A second completion then finds no active turn and does nothing.
  push_event(std::move(completed), current_turn());
  active_turn_.reset();
  turn_started_sent_ = false;
}

void Conversation::on_item_started(const json::value& params) {
  const json::value& item = item_of(params);
  auto id = text_member(item, "id");
  if (!id) return;
  push_chronology(structured::ItemStarted{*id, item_activity(item), text_member(item, "type").value_or("item")},
                  current_turn(), text_member(params, "turnId"), provider_time(params), item_detail(item));
}

void Conversation::on_item_completed(const json::value& params) {
  const json::value& item = item_of(params);
  auto id = text_member(item, "id");
  if (!id) return;
  auto provider_turn = text_member(params, "turnId");
  // An agent message ends as a Message event, not as ItemCompleted, and one without text pushes
  // nothing.
  if (text_member(item, "type") == "agentMessage") {
    if (auto text = text_member(item, "text"))
      push_chronology(structured::Message{*id, std::move(*text)}, current_turn(), provider_turn, provider_time(params),
                      {});
    return;
  }
  auto status_word = text_member(item, "status");
  // Only these two words are told apart; a missing status counts as Completed.
  auto status = status_word == "failed"      ? structured::ItemStatus::Failed
                : status_word == "cancelled" ? structured::ItemStatus::Cancelled
                                             : structured::ItemStatus::Completed;
  std::optional<std::string> output;
  // The item's own output wins by presence: if it is there but not text, aggregatedOutput is not
  // used instead.
  if (const json::value* own = member(item, "output")) output = text_of(own);
  else output = text_member(item, "aggregatedOutput");
  push_chronology(structured::ItemCompleted{status, std::move(output), *id, item_activity(item)}, current_turn(),
                  provider_turn, provider_time(params), item_detail(item));
}

void Conversation::on_message_delta(const json::value& params) {
  auto item_id = text_member(params, "itemId");
  auto delta = text_member(params, "delta");
  // Both members are required, but an empty delta is still a delta and is passed on.
  if (!item_id || !delta) return;
  push_chronology(structured::MessageDelta{std::move(*item_id), std::move(*delta)}, current_turn(),
                  text_member(params, "turnId"), provider_time(params), {});
}

void Conversation::on_output_delta(const json::value& params) {
  auto item_id = text_member(params, "itemId");
  auto delta = text_member(params, "delta");
  if (!item_id || !delta) return;
  push_chronology(structured::CommandOutputDelta{std::move(*item_id), std::move(*delta)}, current_turn(),
                  text_member(params, "turnId"), provider_time(params), {});
}

// The thread and turn are checked before the method is looked at, so a request for another turn
// gets -32602 even if its method is unknown. Only a request for the active turn can reach -32601.
void Conversation::handle_server_request(const std::string& method, const json::value& id, const json::value& params) {
  auto thread = text_member(params, "threadId");
  auto turn = text_member(params, "turnId");
  // A tool server's request may come without its turn: Codex correlates it when it can.
  const json::value* turn_given = member(params, "turnId");
  // Only a missing or null turnId is excused. A tool server's request that names a different turn
  // is refused like any other, and an active turn is needed in either case.
  const bool turn_optional = method == approval_method(ApprovalKind::ServerTool) && (!turn_given || turn_given->is_null());
  if (!chat_.thread_id || !chat_.turn_id || thread != chat_.thread_id || (!turn_optional && turn != chat_.turn_id)) {
    refuse(id, -32602, refusal_not_active);
    return;
  }
  if (method == "item/tool/call") return admit_tool_call(id, params);
  for (auto kind : {ApprovalKind::Command, ApprovalKind::FileChange, ApprovalKind::Questions, ApprovalKind::ServerTool})
    if (method == approval_method(kind)) return admit_approval(kind, id, params);
  refuse(id, -32601, refusal_unsupported);
}

void Conversation::admit_approval(ApprovalKind kind, const json::value& id, const json::value& params) {
  // When the list is full the request is refused at once and never announced, so each approval
  // announced here is also stored.
  if (chat_.approvals.size() >= max_waiting_approvals) {
    refuse(id, -32601, refusal_unsupported);
    return;
  }
  push_event(structured::ApprovalRequested{compact_text(id), std::string(approval_label(kind))}, current_turn());
  chat_.approvals.push_back(Approval{kind, id, params});
}

// The notice and last_error are set for every lost frame; what follows depends on how much of the
// frame's role could be told. -32700 is the JSON-RPC code for a parse error.
void Conversation::handle_lost_frame(const provider_frames::FrameSummary& summary, bool unparsable) {
  std::string description = redact_text(summary.describe(unparsable), secrets_);
  push_event(structured::Notice{description}, current_turn());
  chat_.last_error = description;
  FrameRole role = summary.role();
  switch (role.kind) {
    // The id goes back in the type it came in, since a number and a text of the same digits are
    // different ids. With no usable id there is nobody to answer, so the turn is treated as
    // uncertain.
    case FrameRole::Kind::Request:
      // Best effort: a provider that cannot take the refusal has gone; its end is reported apart.
      if (role.id.kind == provider_frames::FrameId::Kind::Number) {
        base::ignore(send_raw(json::object{{"error", json::object{{"code", -32700}, {"message", description}}},
                                           {"id", role.id.number},
                                           {"jsonrpc", "2.0"}}));
      } else if (role.id.kind == provider_frames::FrameId::Kind::Text) {
        base::ignore(send_raw(json::object{{"error", json::object{{"code", -32700}, {"message", description}}},
                                           {"id", role.id.text},
                                           {"jsonrpc", "2.0"}}));
      } else {
        abandon_uncertain_turn(true);
      }
      return;
    case FrameRole::Kind::Notification:
      // A notification with no readable method might have been the turn's end. With a known method
      // only turn/ ones matter: a lost item/ notification costs no more than the notice.
      if (!role.method) abandon_uncertain_turn(true);
      else if (role.method->starts_with("turn/")) abandon_uncertain_turn(!is_turn_end(*role.method));
      return;
    case FrameRole::Kind::Response: {
      std::uint64_t id = role.response_id;
      auto entry = pending_.find(id);
      if (entry == pending_.end()) return;
      // The frame was readable in outline and carried a result, so the resume itself succeeded.
      // Erasing the entry first also makes resume_in_flight() stop counting it.
      if (!unparsable && summary.has_result && !summary.has_error &&
          std::holds_alternative<pending::ThreadResume>(entry->second)) {
        pending_.erase(entry);
        handle_oversized_resume(description);
        return;
      }
      // Whether the turn request took effect cannot be told from a lost reply, so it is not
      // reported as a plain failure.
      if (is_turn_request(entry->second)) {
        pending_.erase(entry);
        abandon_uncertain_turn(true);
        return;
      }
      // Any other request is settled by a made-up error reply sent through the normal path. Its
      // entry is left in pending_ here, so that handle_reply can still find the request by its id.
      handle_frame(json::object{{"error", json::object{{"code", -32700}, {"message", description}}},
                                {"id", id},
                                {"jsonrpc", "2.0"}});
      return;
    }
    case FrameRole::Kind::Unknown: abandon_uncertain_turn(true); return;
  }
}

}  // namespace codex
