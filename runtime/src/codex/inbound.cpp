// Everything Codex sends reaches the conversation here, once a frame and without blocking:
// notifications become events, Codex's own requests are admitted or refused, frames that could not
// be read are settled by what they were, and the deadlines close a stuck conversation.

#include <algorithm>
#include <chrono>

#include "base/text.hpp"
#include "codex/conversation.hpp"
#include "codex/json_access.hpp"
#include "rpc_process/rpc_process.hpp"

namespace codex {

namespace json = boost::json;
using namespace detail;
using provider_frames::FrameRole;

namespace {

constexpr auto init_deadline = std::chrono::seconds(20);
constexpr auto restore_deadline = std::chrono::seconds(120);

std::optional<std::uint64_t> provider_time(const json::value& params) {
  if (const json::value* started = member(params, "startedAtMs")) return unsigned_of(started);
  return unsigned_of(member(params, "completedAtMs"));
}

structured::TurnOutcome outcome_of(const json::value& params) {
  std::optional<std::string> status;
  if (const json::value* nested = at_pointer(params, "/turn/status")) status = text_of(nested);
  else status = text_member(params, "status");
  if (status == "completed") return structured::TurnOutcome::Completed;
  if (status == "interrupted" || status == "cancelled") return structured::TurnOutcome::Cancelled;
  if (status == "failed") return structured::TurnOutcome::Failed;
  if (status == "max_tokens" || status == "limit_reached") return structured::TurnOutcome::LimitReached;
  return at_pointer(params, "/turn/error") ? structured::TurnOutcome::Failed : structured::TurnOutcome::Unknown;
}

std::optional<std::string> final_reply(const std::deque<Message>& messages) {
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (message->author == "Codex") return message->text;
    if (message->author == "You") return std::nullopt;
  }
  return std::nullopt;
}

bool is_turn_end(std::string_view method) {
  return method == "turn/completed" || method == "turn/aborted" || method == "turn/failed";
}

}  // namespace

void Conversation::poll() {
  for (std::size_t handled = 0; handled < max_items_per_poll; ++handled) {
    std::uint64_t tracked = process_->resume_request ? process_->resume_request->load() : 0;
    if (tracked != 0 && process_->resume_sent_at &&
        clock_->now_mono() - *process_->resume_sent_at > restore_deadline) {
      if (!process_->exited) close(std::string(restore_timeout_text));
      break;
    }
    auto item = process_->inbound.try_recv();
    if (!item) {
      if (item.error() == base::TryRecvError::Closed && !process_->exited) close("Provider protocol stream ended");
      break;
    }
    if (auto* frame = item->frame()) {
      handle_frame(std::move(frame->value));
    } else if (const auto* closed = item->closed()) {
      if (!process_->exited) close(redact_text(closed->reason, secrets));
      break;
    } else if (const auto* skipped = item->skipped()) {
      handle_lost_frame(skipped->summary, skipped->unparsable);
    }
  }

  if (!process_->exited && process_->child_has_exited()) {
    // Whatever Codex started in its group would otherwise outlive it.
    process_->child.kill_group();
    process_->exited = true;
    chat.ready = false;
    chat.busy = false;
    chat.last_error = std::string(process_exited_text);
  }
  if (!(chat.ready && environment_ready) && !process_->exited && clock_->now_mono() - started_at > init_deadline) {
    stop_with(std::string(init_timeout_text));
  }
}

void Conversation::close(std::string text) {
  push_event(structured::Closed{text}, current_turn());
  stop_with(std::move(text));
}

void Conversation::handle_frame(json::value frame) {
  redact_value(frame, secrets);
  const json::value* method = member(frame, "method");
  if (method && method->is_string()) {
    static const json::value absent;
    std::string name(method->get_string());
    const json::value* params = member(frame, "params");
    if (const json::value* id = member(frame, "id")) handle_server_request(name, *id, params ? *params : absent);
    else handle_notification(name, params ? *params : absent);
    return;
  }
  if (unsigned_of(member(frame, "id"))) handle_reply(frame);
}

void Conversation::handle_notification(const std::string& method, const json::value& params) {
  if (!chat.turn_block.empty() && uncertain_filter(method, params)) return;
  chat.notification(method, params);
  bool resume_in_flight = std::any_of(pending.begin(), pending.end(),
                                      [](const auto& entry) { return entry.second == "thread/resume"; });

  if (!resume_in_flight) {
    auto provider_turn = text_member(params, "turnId");
    const json::value* item = member(params, "item");
    json::value no_item;
    const json::value& item_value = item ? *item : no_item;
    if (method == "error") {
      push_event(structured::Notice{text_at(params, "/error/message").value_or("Provider reported an error")},
                 current_turn());
    } else if (method == "turn/started") {
      if (active_turn && !turn_started_sent) {
        turn_started_sent = true;
        push_event(structured::TurnStarted{active_turn->origin, text_at(params, "/turn/id"), active_turn->correlation},
                   current_turn());
      }
    } else if (method == "turn/completed") {
      if (active_turn) {
        structured::TurnCompleted completed{active_turn->origin, outcome_of(params), final_reply(chat.messages),
                                            text_at(params, "/turn/id"), active_turn->correlation};
        push_event(std::move(completed), current_turn());
        active_turn.reset();
        turn_started_sent = false;
      }
    } else if (method == "item/started") {
      if (auto id = text_member(item_value, "id")) {
        push_chronology(structured::ItemStarted{*id, item_activity(item_value),
                                                text_member(item_value, "type").value_or("item")},
                        current_turn(), provider_turn, provider_time(params), item_detail(item_value));
      }
    } else if (method == "item/completed") {
      if (auto id = text_member(item_value, "id")) {
        if (text_member(item_value, "type") == "agentMessage") {
          if (auto text = text_member(item_value, "text"))
            push_chronology(structured::Message{*id, std::move(*text)}, current_turn(), provider_turn,
                            provider_time(params), {});
        } else {
          auto status_word = text_member(item_value, "status");
          auto status = status_word == "failed"      ? structured::ItemStatus::Failed
                        : status_word == "cancelled" ? structured::ItemStatus::Cancelled
                                                     : structured::ItemStatus::Completed;
          std::optional<std::string> output;
          if (const json::value* own = member(item_value, "output")) output = text_of(own);
          else output = text_member(item_value, "aggregatedOutput");
          push_chronology(structured::ItemCompleted{status, std::move(output), *id, item_activity(item_value)},
                          current_turn(), provider_turn, provider_time(params), item_detail(item_value));
        }
      }
    } else if (method == "item/agentMessage/delta" || method == "item/commandExecution/outputDelta") {
      auto item_id = text_member(params, "itemId");
      auto delta = text_member(params, "delta");
      if (item_id && delta) {
        structured::StructuredEventKind kind;
        if (method == "item/agentMessage/delta") kind = structured::MessageDelta{std::move(*item_id), std::move(*delta)};
        else kind = structured::CommandOutputDelta{std::move(*item_id), std::move(*delta)};
        push_chronology(std::move(kind), current_turn(), provider_turn, provider_time(params), {});
      }
    }
  }

  if (method == "turn/completed" && !chat.busy) tool_calls.clear();
  if (method == "account/updated") {
    (void)request("account/read", json::object{{"refreshToken", false}});
    (void)request("account/rateLimits/read", json::object{});
  }
}

void Conversation::handle_server_request(const std::string& method, const json::value& id, const json::value& params) {
  auto thread = text_member(params, "threadId");
  auto turn = text_member(params, "turnId");
  if (!chat.thread_id || !chat.turn_id || thread != chat.thread_id || turn != chat.turn_id) {
    refuse(id, -32602, refusal_not_active);
    return;
  }
  std::string_view label;
  if (method == "item/commandExecution/requestApproval") label = "Run a command";
  else if (method == "item/fileChange/requestApproval") label = "Change files";
  else if (method == "item/tool/requestUserInput") label = "Answer provider questions";
  else if (method == "item/tool/call") {
    admit_tool_call(id, params);
    return;
  } else {
    refuse(id, -32601, refusal_unsupported);
    return;
  }
  if (chat.approvals.size() >= max_waiting_approvals) {
    refuse(id, -32601, refusal_unsupported);
    return;
  }
  push_event(structured::ApprovalRequested{compact(id), std::string(label)}, current_turn());
  chat.approvals.push_back(Approval{method, id, params});
}

void Conversation::handle_lost_frame(const provider_frames::FrameSummary& summary, bool unparsable) {
  std::string description = redact_text(summary.describe(unparsable), secrets);
  push_event(structured::Notice{description}, current_turn());
  chat.last_error = description;
  FrameRole role = summary.role();
  switch (role.kind) {
    case FrameRole::Kind::Request:
      if (role.id.kind == provider_frames::FrameId::Kind::Number) {
        (void)send_raw(json::object{{"error", json::object{{"code", -32700}, {"message", description}}},
                                    {"id", role.id.number},
                                    {"jsonrpc", "2.0"}});
      } else if (role.id.kind == provider_frames::FrameId::Kind::Text) {
        (void)send_raw(json::object{{"error", json::object{{"code", -32700}, {"message", description}}},
                                    {"id", role.id.text},
                                    {"jsonrpc", "2.0"}});
      } else {
        abandon_uncertain_turn(true);
      }
      return;
    case FrameRole::Kind::Notification:
      if (!role.method) abandon_uncertain_turn(true);
      else if (role.method->starts_with("turn/")) abandon_uncertain_turn(!is_turn_end(*role.method));
      return;
    case FrameRole::Kind::Response: {
      std::uint64_t id = role.response_id;
      auto entry = pending.find(id);
      if (!unparsable && summary.has_result && !summary.has_error && entry != pending.end() &&
          entry->second == "thread/resume") {
        pending.erase(entry);
        handle_oversized_resume(description);
        return;
      }
      if (entry == pending.end()) return;
      if (entry->second == "turn/start" || entry->second == "turn/steer" || entry->second == "turn/interrupt") {
        pending.erase(entry);
        turn_starts.erase(id);
        abandon_uncertain_turn(true);
        return;
      }
      handle_frame(json::object{{"error", json::object{{"code", -32700}, {"message", description}}},
                                {"id", id},
                                {"jsonrpc", "2.0"}});
      return;
    }
    case FrameRole::Kind::Unknown: abandon_uncertain_turn(true); return;
  }
}

}  // namespace codex
