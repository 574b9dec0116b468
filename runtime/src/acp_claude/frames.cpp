// Claude Code's stream frames, one handler per frame type, and the turn bookkeeping of the
// inbound side: turns Claude Code starts itself, the reply, a lost frame and the end of a turn.

#include <fmt/format.h>

#include "acp/detail.hpp"
#include "acp_claude/claude.hpp"
#include "acp_claude/road.hpp"
#include "base/text.hpp"

namespace acp::claude {

namespace json = boost::json;
using namespace acp::detail;

namespace {

// Origin that provider_turn binds a turn with; it is changed to the user's origin when a queued
// message is what the turn continues.
constexpr std::uint8_t provider_started_turn = structured::origin::continued;

// Accepts 1 to 64 ASCII letters, digits and hyphens. on_init adopts a reported session id only
// after this check, so an id such as "a/b" or "a.b" is ignored and the id held before stays in
// place.
bool plain_claude_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// Turns a missing member into a JSON null, so a handler can pass it on without testing the
// pointer. The null is static, so the returned reference outlives the call.
const json::value& or_null(const json::value* value) {
  static const json::value null_value;
  return value ? *value : null_value;
}

// A frame of a subagent carries the tool use that started it.
bool from_subagent(const json::value& frame) {
  // A missing member and an explicit null both mean the main conversation; user_message sends that
  // null for the user's own messages.
  const auto* parent = member(frame, "parent_tool_use_id");
  return parent && !parent->is_null();
}

}  // namespace

// Takes the frame by value and keeps it alive for the one handler it is given to, which sees it by
// const reference. A handler must copy whatever it wants to keep.
void Road::handle_frame(json::value frame) {
  using Handler = void (Road::*)(const json::value&);
  // A new frame type needs a row here and a member function with this signature. The names are
  // distinct, so the order of the rows decides nothing.
  static constexpr std::pair<std::string_view, Handler> handlers[] = {
      {"control_response", &Road::on_control_response},
      {"control_request", &Road::on_control_request},
      {"control_cancel_request", &Road::on_control_cancel},
      {"user", &Road::on_user},
      {"system", &Road::on_system},
      {"assistant", &Road::on_assistant},
      {"stream_event", &Road::on_stream_event},
      {"result", &Road::on_result},
      {"rate_limit_event", &Road::on_rate_limit},
      {"command_lifecycle", &Road::on_command_lifecycle},
  };
  // A frame without a text type is dropped, and so is one whose type has no row; neither changes
  // any state.
  auto type = text_member(frame, "type");
  if (!type) return;
  for (const auto& [name, handler] : handlers)
    if (*type == name) return (this->*handler)(frame);
}

void Road::handle_skipped(const provider_frames::Inbound::Skipped&, const std::string&) {
  if (!active_turn_) return;
  // What the lost frame said is unknown, so the turn is stopped; it stays bound until Claude
  // Code's own result for it arrives, so that result cannot end the user's next turn instead.
  deny_pending("A frame was lost while this turn was running");
  // A second lost frame in the same turn keeps the first time, so it neither lengthens the wait
  // measured in after_drain nor sends another interrupt.
  if (wire_.frame_lost_at) return;
  wire_.frame_lost_at = clock_->now_mono();
  // Best effort: the turn waits for Claude Code's own result, bounded, either way.
  base::ignore(send_control(json::object{{"subtype", "interrupt"}}, claude::control::Interrupt{}));
}

// Runs the time limits: controls are expired first, then the wait for the result of a turn that
// lost a frame. Once the process has exited neither is looked at.
void Road::after_drain(base::MonoTime now) {
  if (process_exited()) return;
  expire_controls(now);
  // The turn ends as Unknown only when more than answer_limit has passed. finish_turn clears
  // frame_lost_at, so this fires once for a lost frame; a result that arrives earlier clears it
  // the same way.
  if (wire_.frame_lost_at && now - *wire_.frame_lost_at > answer_limit) finish_turn(structured::TurnOutcome::Unknown, std::nullopt);
}

// For callers that have no result text: the final reply is then only what take_reply returns.
void Road::end_turn(structured::TurnOutcome outcome) { finish_turn(outcome, std::nullopt); }

void Road::on_control_response(const json::value& frame) { handle_control_response(or_null(member(frame, "response"))); }

void Road::on_control_request(const json::value& frame) {
  auto id = text_member(frame, "request_id");
  // Without a request id there is nothing to address an answer to, so the frame is dropped.
  if (!id) return;
  const auto& request = or_null(member(frame, "request"));
  auto subtype = text_member(request, "subtype");
  if (subtype == "can_use_tool") {
    // A permission request can be the first sign of a turn Claude Code began itself. The turn is
    // bound and announced before the request is registered, so that the request belongs to a turn
    // that finish_turn can clear.
    provider_turn();
    turn_started();
    permission(*id, request);
    return;
  }
  // Every other subtype goes to control_error under its own id and leaves an activity line, with
  // "unknown" where the subtype is missing.
  control_error(*id);
  state_.add_activity("Unsupported provider request · " + subtype.value_or("unknown"));
}

void Road::on_control_cancel(const json::value& frame) {
  auto id = text_member(frame, "request_id");
  if (!id) return;
  // Permission ids are held as JSON values, so the text id is wrapped once for the comparisons
  // below, while permission_inputs is keyed by the plain text.
  const json::value key = json::string(*id);
  // An id that is not pending, for example one already settled, stops here, so no second
  // ApprovalResolved event goes out for it.
  if (std::none_of(state_.permissions.begin(), state_.permissions.end(),
                   [&](const Permission& permission) { return permission.id == key; }))
    return;
  std::erase_if(state_.permissions, [&](const Permission& permission) { return permission.id == key; });
  // The stored tool input goes together with its request; otherwise it would stay until the end of
  // the turn.
  wire_.permission_inputs.erase(*id);
  push_event(structured::ApprovalResolved{false, id_text(key)}, current_turn());
  state_.add_activity("Provider withdrew a permission request");
}

// Takes only tool results from the main conversation, and only from array content. The user's own
// text is not read here, because send_prompt and steer add it to the messages when they send it.
void Road::on_user(const json::value& frame) {
  if (from_subagent(frame)) return subagent_frame(frame);
  if (const auto* content = at_pointer(frame, "/message/content"); content && content->is_array())
    for (const auto& block : content->get_array())
      if (text_member(block, "type") == "tool_result") tool_result(block);
}

// Handles a complete message of the main conversation. The turn is bound first, then the message
// id and usage are taken, and the content blocks come last because their keys depend on both the
// turn and the id.
void Road::on_assistant(const json::value& frame) {
  if (from_subagent(frame)) return subagent_frame(frame);
  provider_turn();
  turn_started();
  const auto& message = or_null(member(frame, "message"));
  // Must precede text_block, which builds its key from this id. A frame without an id leaves the
  // one set by message_start in place.
  if (auto id = text_member(message, "id")) wire_.message_id = *id;
  if (const auto* usage = member(message, "usage")) {
    // Input, cache creation and cache read tokens together are the context in use: 200, 1,300 and
    // 8,500 give 10,000. The sum replaces the previous figure and is not added to it.
    std::uint64_t sum = 0;
    for (auto key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
      sum += unsigned_of(member(*usage, key)).value_or(0);
    // Missing or unreadable counts add zero, so a sum of zero may mean no report at all; the last
    // known figure is then kept.
    if (sum != 0) {
      state_.context_used = sum;
      push_event(structured::ContextUsage{sum, std::nullopt}, current_turn());
    }
  }
  if (auto error = text_member(frame, "error")) state_.add_activity("Provider reported · " + *error);
  if (const auto* content = member(message, "content"); content && content->is_array()) {
    // Counts the position of every block, not just text, because the stream numbers blocks that
    // way too. In a message made of a thinking block and then a text block, the text has index 1
    // in both places.
    std::uint64_t index = 0;
    for (const auto& block : content->get_array()) {
      auto block_type = text_member(block, "type");
      if (block_type == "text") {
        if (auto text = text_member(block, "text"); text && !text->empty()) text_block(index, *text);
      } else if (block_type == "tool_use") {
        tool_use(block);
      }
      ++index;
    }
  }
}

void Road::on_stream_event(const json::value& frame) {
  // Partial events of a subagent are dropped here, while its complete frames go to subagent_frame.
  if (from_subagent(frame)) return;
  provider_turn();
  turn_started();
  const auto& event = or_null(member(frame, "event"));
  auto event_type = text_member(event, "type");
  if (event_type == "content_block_delta" && text_at(event, "/delta/type") == "text_delta") {
    // A delta without a usable index is counted to block 0.
    auto index = unsigned_of(member(event, "index")).value_or(0);
    if (auto text = text_at(event, "/delta/text")) text_delta(index, *text);
  } else if (event_type == "message_start") {
    // Sets the id before the deltas of the message arrive, so they share a key with the complete
    // message later. If the event has no id, the old one is dropped and item_key falls back to
    // "assistant".
    wire_.message_id = text_at(event, "/message/id");
  }
}

// Ends the turn. A failed resume is sorted out first, then consumed messages leave the queue, and
// the outcome is derived from the wire flags before finish_turn clears them.
void Road::on_result(const json::value& frame) {
  const auto* is_error_member = member(frame, "is_error");
  // Only a boolean true counts as an error; a missing member or another JSON type does not.
  const bool is_error = is_error_member && is_error_member->is_bool() && is_error_member->get_bool();
  const std::string subtype = text_member(frame, "subtype").value_or("");
  // An error result while a resume is pending and no turn is bound is the answer to the resume
  // itself, so a fresh session is started and no turn is ended.
  if (is_error && !active_turn_ && wire_.resume_pending) {
    auto reason = text_member(frame, "result");
    // The text goes into an activity line or the error text, so it passes through redact first; a
    // blank reason is replaced by a general one.
    std::string text = reason && !base::text::is_blank(*reason) ? process_->redact(*reason)
                                                                 : std::string("the saved session was not found");
    resume_fallback(text);
    return;
  }
  // The result names the queued messages this turn consumed. Those that have started go as well.
  // With A started, B and C queued and only B listed, C stays, and provider_turn then binds the
  // next turn as the user's. Without the list the queue is left untouched.
  if (const auto* uuids = member(frame, "user_message_uuids"); uuids && uuids->is_array()) {
    std::erase_if(state_.queued, [&](const QueuedMessage& message) {
      if (message.state != QueuedState::Queued) return true;
      for (const auto& uuid : uuids->get_array())
        if (uuid.is_string() && uuid.get_string() == message.uuid) return true;
      return false;
    });
  }
  structured::TurnOutcome outcome = structured::TurnOutcome::Completed;
  // The order of the tests is the precedence. A lost frame outranks everything, since the turn's
  // content is incomplete. A requested interrupt comes before the error tests, so a stopped turn
  // that Claude Code reports with is_error true is Cancelled and not Failed.
  if (wire_.frame_lost_at) outcome = structured::TurnOutcome::Unknown;
  else if (wire_.interrupt_requested) outcome = structured::TurnOutcome::Cancelled;
  else if (subtype == "error_max_turns" || subtype == "error_max_budget_usd") outcome = structured::TurnOutcome::LimitReached;
  else if (is_error || subtype.starts_with("error")) outcome = structured::TurnOutcome::Failed;
  std::optional<std::string> result;
  if (auto text = text_member(frame, "result")) result = process_->redact(*text);
  // A cancelled turn leaves no error text, even when its result is flagged as an error. Other
  // errors show at most the first 2048 characters.
  if (is_error && outcome != structured::TurnOutcome::Cancelled && result && !base::text::is_blank(*result))
    state_.error = std::string(base::text::first_chars(*result, 2048));
  // The result can be the first frame seen for a turn, so the start is announced before the
  // completion event is pushed.
  turn_started();
  finish_turn(outcome, std::move(result));
}

void Road::on_rate_limit(const json::value& frame) { rate_limit(or_null(member(frame, "rate_limit_info"))); }

// Follows the messages steer has sent, found by the uuid steer gave them. An unknown uuid changes
// nothing, and neither does a state not listed below.
void Road::on_command_lifecycle(const json::value& frame) {
  auto uuid = text_member(frame, "command_uuid");
  auto progress = text_member(frame, "state");
  if (!uuid || !progress) return;
  auto found = std::find_if(state_.queued.begin(), state_.queued.end(),
                            [&](const QueuedMessage& message) { return message.uuid == *uuid; });
  if (found == state_.queued.end()) return;
  if (*progress == "started") {
    // A started message stays in the queue until a final state arrives here or a result with a
    // uuid list removes it.
    found->state = QueuedState::Started;
    state_.add_activity("Reading your message · " + bounded(found->text, 80));
  } else if (*progress == "completed" || *progress == "cancelled" || *progress == "failed") {
    state_.queued.erase(found);
  }
}

// Second dispatch, by subtype: the table holds the subtypes with a handler of their own. A subtype
// found neither there nor below is ignored.
void Road::on_system(const json::value& frame) {
  using Handler = void (Road::*)(const json::value&);
  static constexpr std::pair<std::string_view, Handler> handlers[] = {
      {"init", &Road::on_init},
      {"task_started", &Road::task_started},
      {"task_updated", &Road::task_updated},
      {"task_progress", &Road::task_progress},
      {"task_notification", &Road::task_notification},
      {"background_tasks_changed", &Road::background_tasks_changed},
  };
  auto subtype = text_member(frame, "subtype");
  if (!subtype) return;
  for (const auto& [name, handler] : handlers)
    if (*subtype == name) return (this->*handler)(frame);
  // The rest only leave an activity line.
  if (*subtype == "status") {
    if (auto status = text_member(frame, "status")) state_.add_activity("Status · " + *status);
  } else if (*subtype == "api_retry") {
    state_.add_activity(fmt::format("API retry {} · {}", unsigned_of(member(frame, "attempt")).value_or(0),
                                    text_member(frame, "error").value_or("retry")));
  } else if (*subtype == "turn_preempted") {
    state_.add_activity("Turn preempted by your message · " + text_member(frame, "reason").value_or("preempted"));
  } else if (*subtype == "compact_boundary") {
    state_.add_activity("Context compacted");
  } else if (*subtype == "permission_denied") {
    state_.add_activity("Denied by policy · " + text_member(frame, "tool_name").value_or("tool"));
  }
}

void Road::on_init(const json::value& frame) {
  if (auto id = text_member(frame, "session_id"); id && plain_claude_id(*id)) {
    // The wire id follows whatever the process reports, but state_.session_id is filled only when
    // empty, so an id already chosen, such as the one from load_session_at, is not replaced.
    wire_.session_id = *id;
    if (!state_.session_id) state_.session_id = *id;
  }
  if (auto model = text_member(frame, "model")) {
    // The process reports a full model name, which is mapped back to an offered choice. The effort
    // option is refreshed after that, once the current model is settled.
    state_.current_model = reported_model_choice(state_.models, state_.current_model, *model);
    refresh_effort_option();
  }
  if (auto mode = text_member(frame, "permissionMode")) state_.current_mode = *mode;
  if (const auto* servers = member(frame, "mcp_servers"); servers && servers->is_array())
    for (const auto& server : servers->get_array()) {
      auto status = text_member(server, "status");
      // Connected servers leave no line. A server without a status counts as not connected and is
      // shown with "?".
      if (status == "connected") continue;
      state_.add_activity(
          fmt::format("MCP server {} · {}", text_member(server, "name").value_or("?"), status.value_or("?")));
    }
  if (const auto* plugins = member(frame, "plugins"); plugins && plugins->is_array() && !plugins->get_array().empty()) {
    std::vector<std::string> names;
    // At most 8 names are listed, but the line gives the full count: 12 named plugins read as "12
    // loaded" followed by the first 8 names.
    for (const auto& plugin : plugins->get_array())
      if (auto name = text_member(plugin, "name"); name && names.size() < 8) names.push_back(*name);
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
    state_.add_activity(fmt::format("Plugins · {} loaded · {}", plugins->get_array().size(), joined));
  }
  if (const auto* errors = member(frame, "plugin_errors"); errors && errors->is_array()) {
    std::size_t shown = 0;
    for (const auto& error : errors->get_array()) {
      if (shown++ >= 8) break;
      state_.add_activity(fmt::format("Plugin error · {} · {}", text_member(error, "plugin").value_or("?"),
                                      text_member(error, "message").value_or("failed to load")));
    }
  }
  // Unlike the assistant handler, this one does not call provider_turn first, so an init frame by
  // itself binds no turn.
  turn_started();
}

// Names one text block so that its deltas and its complete text meet under one key. Block 1 of
// message "m7" in turn 3 is "claude:turn:3:m7:1". The index must stay last, because text_block
// cuts the key after its final colon.
std::string Road::item_key(std::uint64_t index) const {
  const std::string message = wire_.message_id.value_or("assistant");
  if (active_turn_) return fmt::format("claude:turn:{}:{}:{}", active_turn_->turn.value, message, index);
  return fmt::format("claude:unbound:{}:{}", message, index);
}

void Road::turn_started() { announce_turn_started(); }

// Binds a turn when Claude Code produces output that no prompt of ours asked for. Handlers call it
// before they use current_turn or item_key; with a turn already bound it does nothing.
void Road::provider_turn() {
  // No turn is bound before the session is initialised and has an id, while turns are blocked, or
  // while a resume is pending. The last matters because on_result recognises a failed resume by
  // the absence of a turn.
  if (active_turn_ || !state_.initialized || !state_.session_id || !state_.turn_block.empty() || wire_.resume_pending)
    return;
  const LocalTurnId turn = structured::next_local_turn(next_turn_);
  // There is no correlation value, since no caller is waiting for this turn.
  bind_turn(ActiveTurn{std::nullopt, turn, provider_started_turn});
  wire_.interrupt_requested = false;
  wire_.message_id.reset();
  wire_.streamed.clear();
  state_.busy = true;
  state_.error.clear();
  // A message still in the queue means the turn answers the user, so its origin is changed before
  // the turn is announced.
  if (!state_.queued.empty()) {
    active_turn_->source = structured::origin::user;
    state_.add_activity("Continuing with your queued message");
  } else {
    state_.add_activity("Continued on its own · background work");
  }
}

// The one place where a bound turn is closed. It settles permissions and takes the reply while the
// turn is still bound, pushes the completion event, then resets what belongs to the turn. The
// queue of steering messages is left alone, because those may start the next turn.
void Road::finish_turn(structured::TurnOutcome outcome, std::optional<std::string> result) {
  // Cleared even when no turn is bound, so an old loss cannot make a later turn end as Unknown.
  wire_.frame_lost_at.reset();
  if (!active_turn_) {
    state_.busy = false;
    return;
  }
  // What waited for the user in this turn is cleared while the turn is still bound.
  clear_permissions();
  // A copy, because active_turn_ is reset before the event that needs its source, correlation and
  // number is pushed.
  const ActiveTurn turn = *active_turn_;
  std::optional<std::string> final_reply = take_reply();
  // The result text is only a fallback for a turn in which no reply was collected; otherwise the
  // collected reply wins.
  if (!final_reply && result && !base::text::is_blank(*result)) final_reply = std::string(base::text::trim(*result));
  turn_started_ = false;
  active_turn_.reset();
  push_event(structured::TurnCompleted{turn.source, outcome, std::move(final_reply), std::nullopt, turn.correlation},
             turn.turn);
  state_.busy = false;
  state_.turn_tools.clear();
  wire_.interrupt_requested = false;
  wire_.message_id.reset();
  wire_.streamed.clear();
  wire_.permission_inputs.clear();
  request_usage();
}

void Road::text_delta(std::uint64_t index, const std::string& text) {
  if (text.empty()) return;
  collect_reply(text, true);
  std::string key = item_key(index);
  // The text so far is kept per key, so text_block can tell whether a complete text has already
  // been shown.
  wire_.streamed[key] += text;
  push_event(structured::MessageDelta{key, text}, current_turn());
  state_.add_message("Claude", text, std::move(key));
}

// The complete text of a block usually follows its deltas. Text already streamed must not enter
// the reply or the messages twice, so this first looks for it under its own key and then under the
// other keys of the same message.
void Road::text_block(std::uint64_t index, const std::string& text) {
  std::string key = item_key(index);
  bool streamed = wire_.streamed.contains(key);
  if (!streamed) {
    // The complete frame may count its blocks differently from the stream. Key
    // "claude:turn:3:m7:0" gives the prefix "claude:turn:3:m7:", and a streamed entry
    // "claude:turn:3:m7:1" with exactly the same text lends its key.
    const std::string prefix = key.substr(0, key.rfind(':') + 1);
    for (const auto& [candidate, so_far] : wire_.streamed)
      if (candidate.starts_with(prefix) && so_far == text) {
        key = candidate;
        streamed = true;
        break;
      }
  }
  if (!streamed) {
    // A complete text that was not streamed leaves the error text as it was when it overflows.
    collect_reply(text, false);
    state_.add_message("Claude", text, key);
  }
  // Sent for streamed text too, under the key its deltas used, so a listener gets the full text
  // for that key.
  push_event(structured::Message{key, text}, current_turn());
}

}  // namespace acp::claude
