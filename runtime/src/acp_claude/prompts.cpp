// Sessions, prompts, steering and cancellation on the Claude Code road: the session is Claude
// Code's own from its start, prompts and steering messages are user messages on its wire, and a
// cancellation is an interrupt control.

#include "acp/detail.hpp"
#include "acp_claude/claude.hpp"
#include "acp_claude/road.hpp"
#include "base/text.hpp"

namespace acp::claude {

namespace json = boost::json;

namespace {

// The message form shared by prompts and steering. steer adds a uuid to it, which is what later
// frames use to name a queued message.
json::object user_message(std::string_view text) {
  return json::object{
      {"type", "user"},
      {"session_id", ""},
      {"message",
       json::object{{"role", "user"}, {"content", json::array{json::object{{"type", "text"}, {"text", text}}}}}},
      {"parent_tool_use_id", nullptr}};
}

}  // namespace

// Sends nothing: the running process already has a session, and this adopts its id. A conversation
// that already has an id is refused.
base::Status Road::new_session() {
  if (!state_.initialized || state_.busy || state_.session_id)
    return base::fail("Conversation is not ready for session creation");
  // The context figures stay: the process reported them for the conversation this session is.
  state_.session_id = wire_.session_id;
  fresh_session_ = true;
  return {};
}

base::Result<LocalTurnId> Road::send_prompt(std::string_view text, std::uint8_t source,
                                            std::optional<std::uint64_t> correlation) {
  if (auto refused = check_prompt(text); !refused) return base::fail(std::move(refused.error()));
  const LocalTurnId turn = structured::next_local_turn(next_turn_);
  fresh_session_ = false;
  if (!process_) return base::fail("Provider process has exited");
  // The message is sent before the turn is bound, so a failed send leaves no turn waiting for a
  // result and adds no message to the conversation.
  if (auto sent = process_->send(user_message(text)); !sent) return base::fail(std::move(sent.error()));
  bind_turn(ActiveTurn{correlation, turn, source});
  // Flags of an earlier turn must not reach this one: a leftover interrupt would make its result
  // Cancelled, and a leftover frame loss Unknown.
  wire_.interrupt_requested = false;
  wire_.frame_lost_at.reset();
  wire_.message_id.reset();
  wire_.streamed.clear();
  state_.add_message("You", std::string(text), std::nullopt);
  state_.error.clear();
  state_.setting_error.clear();
  state_.busy = true;
  state_.turn_tools.clear();
  // Finished tasks are dropped with a new prompt, while those still running stay listed because
  // they can outlast a turn.
  std::erase_if(state_.tasks, [](const ProviderTask& task) { return task.status != TaskStatus::Running; });
  state_.queued.clear();
  return turn;
}

// Adds a message to a running turn without binding a new one. It stays in the queue until a
// lifecycle or result frame accounts for it.
base::Result<std::optional<LocalTurnId>> Road::steer(std::string_view text) {
  if (!state_.busy) return base::fail("No turn is running; send it as a prompt");
  if (!state_.initialized || !state_.session_id || !state_.turn_block.empty())
    return base::fail("The conversation cannot take a message right now");
  if (text.size() > max_prompt_bytes || base::text::is_blank(text)) return base::fail("Enter a message up to 64 KiB");
  if (state_.queued.size() >= max_queued_messages)
    return base::fail("Too many messages are waiting; let Claude read them first");
  // on_command_lifecycle and on_result find the queued entry by this uuid, so the same value goes
  // into the message and the queue.
  std::string uuid = "deskloom-steer-" + std::to_string(wire_.message_counter);
  // The counter stops at its maximum and does not wrap to zero, where it would repeat the earliest
  // ids.
  if (wire_.message_counter != UINT64_MAX) ++wire_.message_counter;
  json::object message = user_message(text);
  message["uuid"] = uuid;
  if (!process_) return base::fail("Provider process has exited");
  // The message enters the queue only after it was sent, so no entry waits for a frame that cannot
  // come.
  if (auto sent = process_->send(std::move(message)); !sent) return base::fail(std::move(sent.error()));
  state_.queued.push_back(QueuedMessage{std::move(uuid), std::string(text), QueuedState::Queued});
  state_.add_message("You", std::string(text), std::nullopt);
  state_.add_activity("Message queued for the running turn");
  return current_turn();
}

// Asks for the stop but does not end the turn. The turn stays bound until the result arrives, and
// on_result then reads the flag set here.
base::Status Road::cancel() {
  if (!state_.session_id) return base::fail("No active session");
  // Set before the interrupt goes out, so the result that answers it is counted as Cancelled.
  wire_.interrupt_requested = true;
  deny_pending("The user stopped this turn in Deskloom");
  return send_control(json::object{{"subtype", "interrupt"}}, claude::control::Interrupt{});
}

}  // namespace acp::claude
