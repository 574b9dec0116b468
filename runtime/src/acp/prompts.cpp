// Prompts, steering, cancellation and giving up a turn whose answer was lost.

#include "acp/conversation.hpp"
#include "acp/detail.hpp"
#include "acp_claude/claude.hpp"
#include "base/text.hpp"

namespace acp {

namespace json = boost::json;

base::Status Conversation::send_prompt(std::string_view text) {
  auto turn = send_prompt_correlated(text, structured::origin::user, std::nullopt);
  if (!turn) return base::fail(std::move(turn.error()));
  return {};
}

base::Result<LocalTurnId> Conversation::send_prompt_correlated(std::string_view text, std::uint8_t source,
                                                               std::optional<std::uint64_t> correlation) {
  if (!state_.initialized || state_.busy) return base::fail("Wait for the active turn to finish");
  if (!state_.turn_block.empty()) return base::fail(state_.turn_block);
  if (text.size() > max_prompt_bytes || base::text::is_blank(text)) return base::fail("Enter a prompt up to 64 KiB");
  if (!state_.session_id) return base::fail("Create the conversation first");
  const LocalTurnId turn = structured::next_local_turn(next_turn_);
  fresh_session_ = false;
  if (claude_) {
    json::object message{{"type", "user"},
                         {"session_id", ""},
                         {"message", json::object{{"role", "user"},
                                                  {"content", json::array{json::object{{"type", "text"}, {"text", text}}}}}},
                         {"parent_tool_use_id", nullptr}};
    if (auto sent = process_ ? process_->send(std::move(message)) : base::Status(base::fail("Provider process has exited"));
        !sent)
      return base::fail(std::move(sent.error()));
    active_turn_ = ActiveTurn{correlation, turn, source};
    turn_started_ = false;
    reply_overflowed_ = false;
    reply_.clear();
    claude_->interrupt_requested = false;
    claude_->message_id.reset();
    claude_->streamed.clear();
    state_.add_message("You", std::string(text), std::nullopt);
    state_.error.clear();
    state_.setting_error.clear();
    state_.busy = true;
    state_.turn_tools.clear();
    std::erase_if(state_.tasks, [](const ProviderTask& task) { return task.status != TaskStatus::Running; });
    state_.queued.clear();
    return turn;
  }
  json::object params{{"sessionId", *state_.session_id},
                      {"prompt", json::array{json::object{{"type", "text"}, {"text", text}}}}};
  if (auto sent = request("session/prompt", std::move(params), pending::Prompt{correlation, turn, source}); !sent)
    return base::fail(std::move(sent.error()));
  active_turn_ = ActiveTurn{correlation, turn, source};
  turn_started_ = false;
  reply_overflowed_ = false;
  reply_.clear();
  state_.add_message("You", std::string(text), std::nullopt);
  state_.error.clear();
  state_.setting_error.clear();
  state_.busy = true;
  state_.turn_tools.clear();
  return turn;
}

base::Result<std::optional<LocalTurnId>> Conversation::steer(std::string_view text) {
  if (!claude_) return base::fail("This provider cannot take a message during a turn; wait or interrupt");
  if (!state_.busy) return base::fail("No turn is running; send it as a prompt");
  if (!state_.initialized || !state_.session_id || !state_.turn_block.empty())
    return base::fail("The conversation cannot take a message right now");
  if (text.size() > max_prompt_bytes || base::text::is_blank(text)) return base::fail("Enter a message up to 64 KiB");
  if (state_.queued.size() >= max_queued_messages)
    return base::fail("Too many messages are waiting; let Claude read them first");
  std::string uuid = "deskloom-steer-" + std::to_string(claude_->message_counter);
  if (claude_->message_counter != UINT64_MAX) ++claude_->message_counter;
  json::object message{{"type", "user"},
                       {"session_id", ""},
                       {"message", json::object{{"role", "user"},
                                                {"content", json::array{json::object{{"type", "text"}, {"text", text}}}}}},
                       {"parent_tool_use_id", nullptr},
                       {"uuid", uuid}};
  if (!process_) return base::fail("Provider process has exited");
  if (auto sent = process_->send(std::move(message)); !sent) return base::fail(std::move(sent.error()));
  state_.queued.push_back(QueuedMessage{std::move(uuid), std::string(text), "queued"});
  state_.add_message("You", std::string(text), std::nullopt);
  state_.add_activity("Message queued for the running turn");
  return current_turn();
}

base::Status Conversation::cancel() {
  if (!state_.session_id) return base::fail("No active session");
  if (claude_) {
    claude_->interrupt_requested = true;
    claude_deny_pending("The user stopped this turn in Deskloom");
    return claude_control(json::object{{"subtype", "interrupt"}}, claude::control::Interrupt{});
  }
  if (!process_) return base::fail("Provider process has exited");
  json::object message{{"jsonrpc", "2.0"},
                       {"method", "session/cancel"},
                       {"params", json::object{{"sessionId", *state_.session_id}}}};
  if (auto sent = process_->send(std::move(message)); !sent) return sent;
  cancel_permissions();
  return {};
}

void Conversation::abandon_uncertain_turn(bool cancel) {
  cancel_permissions();
  std::vector<std::uint64_t> prompts;
  for (const auto& [id, entry] : pending_)
    if (std::holds_alternative<pending::Prompt>(entry)) prompts.push_back(id);
  for (auto id : prompts) {
    auto prompt = std::get<pending::Prompt>(pending_.at(id));
    pending_.erase(id);
    push_event(structured::TurnCompleted{prompt.source, structured::TurnOutcome::Unknown, std::nullopt, std::nullopt,
                                         prompt.correlation},
               prompt.turn);
    if (cancel) pending_.emplace(id, pending::GivenUpPrompt{});
  }
  if (cancel) {
    if (state_.session_id && process_)
      (void)process_->send(json::object{{"jsonrpc", "2.0"},
                                        {"method", "session/cancel"},
                                        {"params", json::object{{"sessionId", *state_.session_id}}}});
    state_.turn_block = std::string(turn_block_text);
  }
  active_turn_.reset();
  turn_started_ = false;
  reply_overflowed_ = false;
  reply_.clear();
  state_.busy = false;
  state_.turn_tools.clear();
}

void Conversation::reconcile_uncertain_turn() {
  if (state_.turn_block.empty()) return;
  state_.turn_block.clear();
  push_event(structured::Notice{"The provider answered the turn Deskloom had given up on; this conversation is "
                                "available again"},
             std::nullopt);
}

}  // namespace acp
