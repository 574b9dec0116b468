// Claude Code's stream frames and the turn bookkeeping of its inbound side.

#include <fmt/format.h>

#include "acp/conversation.hpp"
#include "acp/detail.hpp"
#include "acp_claude/claude.hpp"
#include "base/text.hpp"

namespace acp {

namespace json = boost::json;
using namespace detail;

namespace {

constexpr std::uint8_t provider_started_turn = structured::origin::continued;

bool plain_claude_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

const json::value& or_null(const json::value* value) {
  static const json::value null_value;
  return value ? *value : null_value;
}

}  // namespace

std::string Conversation::claude_item_key(std::uint64_t index) const {
  const std::string message = claude_->message_id.value_or("assistant");
  if (active_turn_) return fmt::format("claude:turn:{}:{}:{}", active_turn_->turn.value, message, index);
  return fmt::format("claude:unbound:{}:{}", message, index);
}

void Conversation::claude_turn_started() {
  if (!active_turn_ || turn_started_) return;
  turn_started_ = true;
  push_event(structured::TurnStarted{active_turn_->source, std::nullopt, active_turn_->correlation}, active_turn_->turn);
}

void Conversation::claude_provider_turn() {
  if (active_turn_ || !state_.initialized || !state_.session_id || !state_.turn_block.empty() ||
      claude_->resume_pending)
    return;
  const LocalTurnId turn = structured::next_local_turn(next_turn_);
  active_turn_ = ActiveTurn{std::nullopt, turn, provider_started_turn};
  turn_started_ = false;
  reply_overflowed_ = false;
  reply_.clear();
  claude_->interrupt_requested = false;
  claude_->message_id.reset();
  claude_->streamed.clear();
  state_.busy = true;
  state_.error.clear();
  if (!state_.queued.empty()) {
    active_turn_->source = structured::origin::user;
    state_.add_activity("Continuing with your queued message");
  } else {
    state_.add_activity("Continued on its own · background work");
  }
}

void Conversation::claude_finish_turn(structured::TurnOutcome outcome, std::optional<std::string> result) {
  if (!active_turn_) {
    state_.busy = false;
    return;
  }
  const ActiveTurn turn = *active_turn_;
  active_turn_.reset();
  std::string taken = std::move(reply_);
  reply_.clear();
  std::optional<std::string> final_reply;
  if (reply_overflowed_) final_reply = std::string(reply_overflow_final);
  else if (!taken.empty()) final_reply = std::move(taken);
  else if (result && !base::text::is_blank(*result)) final_reply = std::string(base::text::trim(*result));
  turn_started_ = false;
  reply_overflowed_ = false;
  push_event(structured::TurnCompleted{turn.source, outcome, std::move(final_reply), std::nullopt, turn.correlation},
             turn.turn);
  state_.busy = false;
  state_.turn_tools.clear();
  state_.permissions.clear();
  claude_->interrupt_requested = false;
  claude_->message_id.reset();
  claude_->streamed.clear();
  claude_->permission_inputs.clear();
  claude_request_usage();
}

void Conversation::claude_text_delta(std::uint64_t index, const std::string& text) {
  if (text.empty()) return;
  if (active_turn_ && !reply_overflowed_) {
    if (reply_.size() + text.size() > max_reply_bytes) {
      reply_overflowed_ = true;
      reply_.clear();
      state_.error = std::string(reply_overflow_error);
    } else {
      reply_ += text;
    }
  }
  std::string key = claude_item_key(index);
  claude_->streamed[key] += text;
  push_event(structured::MessageDelta{key, text}, current_turn());
  state_.add_message("Claude", text, std::move(key));
}

void Conversation::claude_text_block(std::uint64_t index, const std::string& text) {
  std::string key = claude_item_key(index);
  bool streamed = claude_->streamed.contains(key);
  if (!streamed) {
    const std::string prefix = key.substr(0, key.rfind(':') + 1);
    for (const auto& [candidate, so_far] : claude_->streamed)
      if (candidate.starts_with(prefix) && so_far == text) {
        key = candidate;
        streamed = true;
        break;
      }
  }
  if (!streamed) {
    if (active_turn_ && !reply_overflowed_) {
      if (reply_.size() + text.size() > max_reply_bytes) {
        reply_overflowed_ = true;
        reply_.clear();
      } else {
        reply_ += text;
      }
    }
    state_.add_message("Claude", text, key);
  }
  push_event(structured::Message{key, text}, current_turn());
}

void Conversation::handle_claude_frame(json::value frame) {
  auto type = text_member(frame, "type");
  if (!type) return;
  if (*type == "control_response") {
    handle_control_response(or_null(member(frame, "response")));
  } else if (*type == "control_request") {
    auto id = text_member(frame, "request_id");
    if (!id) return;
    const auto& request = or_null(member(frame, "request"));
    auto subtype = text_member(request, "subtype");
    if (subtype == "can_use_tool") {
      claude_provider_turn();
      claude_turn_started();
      claude_permission(*id, request);
      return;
    }
    claude_control_error(*id);
    state_.add_activity("Unsupported provider request · " + subtype.value_or("unknown"));
  } else if (*type == "control_cancel_request") {
    auto id = text_member(frame, "request_id");
    if (!id) return;
    const json::value key = json::string(*id);
    if (std::none_of(state_.permissions.begin(), state_.permissions.end(),
                     [&](const Permission& permission) { return permission.id == key; }))
      return;
    std::erase_if(state_.permissions, [&](const Permission& permission) { return permission.id == key; });
    claude_->permission_inputs.erase(*id);
    push_event(structured::ApprovalResolved{false, id_text(key)}, current_turn());
    state_.add_activity("Provider withdrew a permission request");
  } else if (*type == "user") {
    if (const auto* parent = member(frame, "parent_tool_use_id"); parent && !parent->is_null())
      return claude_subagent_frame(frame);
    if (const auto* content = at_pointer(frame, "/message/content"); content && content->is_array())
      for (const auto& block : content->get_array())
        if (text_member(block, "type") == "tool_result") claude_tool_result(block);
  } else if (*type == "system") {
    handle_claude_system(frame);
  } else if (*type == "assistant") {
    if (const auto* parent = member(frame, "parent_tool_use_id"); parent && !parent->is_null())
      return claude_subagent_frame(frame);
    claude_provider_turn();
    claude_turn_started();
    const auto& message = or_null(member(frame, "message"));
    if (auto id = text_member(message, "id")) claude_->message_id = *id;
    if (const auto* usage = member(message, "usage")) {
      std::uint64_t sum = 0;
      for (auto key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
        sum += unsigned_of(member(*usage, key)).value_or(0);
      if (sum != 0) {
        state_.context_used = sum;
        push_event(structured::ContextUsage{sum, std::nullopt}, current_turn());
      }
    }
    if (auto error = text_member(frame, "error")) state_.add_activity("Provider reported · " + *error);
    if (const auto* content = member(message, "content"); content && content->is_array()) {
      std::uint64_t index = 0;
      for (const auto& block : content->get_array()) {
        auto block_type = text_member(block, "type");
        if (block_type == "text") {
          if (auto text = text_member(block, "text"); text && !text->empty()) claude_text_block(index, *text);
        } else if (block_type == "tool_use") {
          claude_tool_use(block);
        }
        ++index;
      }
    }
  } else if (*type == "stream_event") {
    if (const auto* parent = member(frame, "parent_tool_use_id"); parent && !parent->is_null()) return;
    claude_provider_turn();
    claude_turn_started();
    const auto& event = or_null(member(frame, "event"));
    auto event_type = text_member(event, "type");
    if (event_type == "content_block_delta" && text_at(event, "/delta/type") == "text_delta") {
      auto index = unsigned_of(member(event, "index")).value_or(0);
      if (auto text = text_at(event, "/delta/text")) claude_text_delta(index, *text);
    } else if (event_type == "message_start") {
      claude_->message_id = text_at(event, "/message/id");
    }
  } else if (*type == "result") {
    const auto* is_error_member = member(frame, "is_error");
    const bool is_error = is_error_member && is_error_member->is_bool() && is_error_member->get_bool();
    const std::string subtype = text_member(frame, "subtype").value_or("");
    if (is_error && !active_turn_ && claude_->resume_pending) {
      auto reason = text_member(frame, "result");
      std::string text = reason && !base::text::is_blank(*reason) ? process_->redact(*reason)
                                                                   : std::string("the saved session was not found");
      claude_resume_fallback(text);
      return;
    }
    if (const auto* uuids = member(frame, "user_message_uuids"); uuids && uuids->is_array()) {
      std::erase_if(state_.queued, [&](const QueuedMessage& message) {
        if (message.state != "queued") return true;
        for (const auto& uuid : uuids->get_array())
          if (uuid.is_string() && uuid.get_string() == message.uuid) return true;
        return false;
      });
    }
    structured::TurnOutcome outcome = structured::TurnOutcome::Completed;
    if (claude_->interrupt_requested) outcome = structured::TurnOutcome::Cancelled;
    else if (subtype == "error_max_turns" || subtype == "error_max_budget_usd") outcome = structured::TurnOutcome::LimitReached;
    else if (is_error || subtype.starts_with("error")) outcome = structured::TurnOutcome::Failed;
    std::optional<std::string> result;
    if (auto text = text_member(frame, "result")) result = process_->redact(*text);
    if (is_error && outcome != structured::TurnOutcome::Cancelled && result && !base::text::is_blank(*result))
      state_.error = std::string(base::text::first_chars(*result, 2048));
    claude_turn_started();
    claude_finish_turn(outcome, std::move(result));
  } else if (*type == "rate_limit_event") {
    claude_rate_limit(or_null(member(frame, "rate_limit_info")));
  } else if (*type == "command_lifecycle") {
    auto uuid = text_member(frame, "command_uuid");
    auto progress = text_member(frame, "state");
    if (!uuid || !progress) return;
    auto found = std::find_if(state_.queued.begin(), state_.queued.end(),
                              [&](const QueuedMessage& message) { return message.uuid == *uuid; });
    if (found == state_.queued.end()) return;
    if (*progress == "started") {
      found->state = "started";
      state_.add_activity("Reading your message · " + claude::bounded(found->text, 80));
    } else if (*progress == "completed" || *progress == "cancelled" || *progress == "failed") {
      state_.queued.erase(found);
    }
  }
}

void Conversation::handle_claude_system(const json::value& frame) {
  auto subtype = text_member(frame, "subtype");
  if (!subtype) return;
  if (*subtype == "init") {
    if (auto id = text_member(frame, "session_id"); id && plain_claude_id(*id)) {
      claude_->session_id = *id;
      if (!state_.session_id) state_.session_id = *id;
    }
    if (auto model = text_member(frame, "model")) {
      state_.current_model = claude::reported_model_choice(state_.models, state_.current_model, *model);
      claude_refresh_effort_option();
    }
    if (auto mode = text_member(frame, "permissionMode")) state_.current_mode = *mode;
    if (const auto* servers = member(frame, "mcp_servers"); servers && servers->is_array())
      for (const auto& server : servers->get_array()) {
        auto status = text_member(server, "status");
        if (status == "connected") continue;
        state_.add_activity(
            fmt::format("MCP server {} · {}", text_member(server, "name").value_or("?"), status.value_or("?")));
      }
    if (const auto* plugins = member(frame, "plugins"); plugins && plugins->is_array() && !plugins->get_array().empty()) {
      std::vector<std::string> names;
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
    claude_turn_started();
  } else if (*subtype == "task_started") {
    claude_task_started(frame);
  } else if (*subtype == "task_updated") {
    claude_task_updated(frame);
  } else if (*subtype == "task_progress") {
    claude_task_progress(frame);
  } else if (*subtype == "task_notification") {
    claude_task_notification(frame);
  } else if (*subtype == "background_tasks_changed") {
    claude_background_tasks_changed(frame);
  } else if (*subtype == "status") {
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

}  // namespace acp
