// Prompts, cancellation and giving up a turn whose answer was lost, on the Agent Client Protocol
// road.

#include "acp/acp_road.hpp"
#include "acp/detail.hpp"
#include "base/text.hpp"

namespace acp::detail {

namespace json = boost::json;

// The request goes out before the conversation state changes, so a failed send leaves no "You"
// message and no busy flag behind; only fresh_session_ is already cleared by then.
base::Result<LocalTurnId> AcpRoad::send_prompt(std::string_view text, std::uint8_t source,
                                               std::optional<std::uint64_t> correlation) {
  if (auto refused = check_prompt(text); !refused) return base::fail(std::move(refused.error()));
  const LocalTurnId turn = structured::next_local_turn(next_turn_);
  fresh_session_ = false;
  json::object params{{"sessionId", *state_.session_id},
                      {"prompt", json::array{json::object{{"type", "text"}, {"text", text}}}}};
  if (auto sent = request("session/prompt", std::move(params), pending::Prompt{correlation, turn, source}); !sent)
    return base::fail(std::move(sent.error()));
  // The pending entry and the active turn carry the same three values, which lets
  // abandon_uncertain_turn() report the end of the turn from the pending entry alone.
  bind_turn(ActiveTurn{correlation, turn, source});
  state_.add_message("You", std::string(text), std::nullopt);
  state_.error.clear();
  state_.setting_error.clear();
  state_.busy = true;
  state_.turn_tools.clear();
  return turn;
}

// The message has no id, so in JSON-RPC it is a notification and gets no reply. The pending prompt
// and the busy flag are left as they are here.
base::Status AcpRoad::cancel() {
  if (!state_.session_id) return base::fail("No active session");
  if (!process_) return base::fail("Provider process has exited");
  json::object message{{"jsonrpc", "2.0"},
                       {"method", "session/cancel"},
                       {"params", json::object{{"sessionId", *state_.session_id}}}};
  // On a failed send the queued permissions stay open and can still be answered.
  if (auto sent = process_->send(std::move(message)); !sent) return sent;
  cancel_permissions();
  return {};
}

void AcpRoad::abandon_uncertain_turn(bool cancel) {
  cancel_permissions();
  // Ids are gathered first because the loop below erases from and inserts into pending_, which
  // must not happen while iterating over it.
  std::vector<std::uint64_t> prompts;
  for (const auto& [id, entry] : pending_)
    if (std::holds_alternative<pending::Prompt>(entry)) prompts.push_back(id);
  for (auto id : prompts) {
    auto prompt = std::get<pending::Prompt>(pending_.at(id));
    pending_.erase(id);
    push_event(structured::TurnCompleted{prompt.source, structured::TurnOutcome::Unknown, std::nullopt, std::nullopt,
                                         prompt.correlation},
               prompt.turn);
    // With cancel, prompt 7 stays in pending_ under id 7 as GivenUpPrompt and keeps its sent_at_
    // entry; without it, both are gone.
    if (cancel) pending_.emplace(id, pending::GivenUpPrompt{});
    else sent_at_.erase(id);
  }
  if (cancel) {
    // Best effort: the prompt is given up here whether or not the provider hears of it.
    if (state_.session_id && process_)
      base::ignore(process_->send(json::object{{"jsonrpc", "2.0"},
                                               {"method", "session/cancel"},
                                               {"params", json::object{{"sessionId", *state_.session_id}}}}));
    // While this text is set, handle_provider_request() answers new permission requests as
    // cancelled without queueing them.
    state_.turn_block = std::string(turn_block_text);
  }
  active_turn_.reset();
  turn_started_ = false;
  reply_overflowed_ = false;
  reply_.clear();
  state_.busy = false;
  state_.turn_tools.clear();
}

void AcpRoad::reconcile_uncertain_turn() {
  // An empty block means nothing was given up, so repeated calls give one notice.
  if (state_.turn_block.empty()) return;
  state_.turn_block.clear();
  push_event(structured::Notice{"The provider answered the turn Deskloom had given up on; this conversation is "
                                "available again"},
             std::nullopt);
}

}  // namespace acp::detail
