// The poll of the ACP road: the handshake, answers to the conversation's own requests, lost
// frames, the end of the stream and the start-up time limit.

#include <cmath>

#include <fmt/format.h>

#include "acp/acp_road.hpp"
#include "acp/detail.hpp"
#include "base/text.hpp"

namespace acp::detail {

namespace json = boost::json;

namespace {

// `stop_reason` is read only when `stopReason` is absent, so a `stopReason` that is not text gives
// Unknown even beside a readable `stop_reason`. Words not listed here, such as "paused", also give
// Unknown and are not taken for success.
structured::TurnOutcome outcome_of(const json::value& result) {
  const auto* reason = member(result, "stopReason");
  if (!reason) reason = member(result, "stop_reason");
  if (!reason || !reason->is_string()) return structured::TurnOutcome::Unknown;
  std::string_view text(reason->get_string());
  if (text == "end_turn" || text == "completed") return structured::TurnOutcome::Completed;
  if (text == "cancelled") return structured::TurnOutcome::Cancelled;
  if (text == "error" || text == "failed" || text == "refusal") return structured::TurnOutcome::Failed;
  if (text == "max_tokens" || text == "limit_reached" || text == "max_turn_requests")
    return structured::TurnOutcome::LimitReached;
  return structured::TurnOutcome::Unknown;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// An entry that has an `id` is judged by it alone; `methodId` counts only when `id` is absent. So
// {"id": 5, "methodId": "cursor_login"} does not count as the login method.
bool names_cursor_login(const json::value& method) {
  if (const auto* id = member(method, "id")) return id->is_string() && id->get_string() == "cursor_login";
  auto method_id = text_member(method, "methodId");
  return method_id == "cursor_login";
}

// Boost.JSON holds a number as one of three kinds, so each has to be asked for. A number written
// as text is refused, and a null pointer is allowed so that callers can pass the result of
// `member` straight in.
std::optional<double> number_of(const json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_double()) return value->get_double();
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  return std::nullopt;
}

}  // namespace

// Sorts a frame by its shape. A text `method` with an `id` is a request that needs an answer;
// without an `id` it is a notification, and other names than the two session updates are dropped.
// A frame without a text `method` is taken as a response and matched by its number.
void AcpRoad::handle_frame(json::value frame) {
  const auto* method = member(frame, "method");
  if (provider_ == provider_code::kiro && method && method->is_string() && method->get_string() == kiro_metadata_method) {
    static const json::value absent;
    const auto* params = member(frame, "params");
    handle_kiro_metadata(params ? *params : absent);
    return;
  }
  if (method && method->is_string()) {
    if (member(frame, "id")) {
      handle_provider_request(frame);
      return;
    }
    std::string_view name(method->get_string());
    if (name == "session/update" || name == "session/notification") handle_session_update(frame);
    return;
  }
  const auto* id = member(frame, "id");
  auto number = unsigned_of(id);
  if (!number || id->is_double()) return;
  handle_response(*number, frame);
}

// Metadata is dropped unless it names the active session. Percentage and metering are read
// independently, so a bad value in one does not stop the other.
void AcpRoad::handle_kiro_metadata(const json::value& params) {
  auto session = text_member(params, "sessionId");
  if (!session || session != state_.session_id) return;
  if (auto percent = number_of(member(params, "contextUsagePercentage"));
      percent && std::isfinite(*percent) && *percent >= 0.0 && *percent <= 100.0) {
    // Taking a percentage clears the used and size figures, so that they cannot stand beside it
    // from an older report. A value out of range, such as 100.5, leaves all three as they were.
    state_.context_percent = *percent;
    state_.context_used.reset();
    state_.context_size.reset();
  }
  if (const auto* metering = member(params, "meteringUsage"); metering && metering->is_array()) {
    double sum = 0;
    bool any = false;
    for (const auto& entry : metering->get_array()) {
      // An entry in another unit, or with a missing, negative or non-finite value, is left out
      // without spoiling the rest: credits of 0.5 and 1.25 beside a bad entry give 1.75.
      if (text_member(entry, "unit") != "credit") continue;
      auto value = number_of(member(entry, "value"));
      if (!value || !std::isfinite(*value) || *value < 0) continue;
      sum += *value;
      any = true;
    }
    // The sum replaces the earlier figure and is not added to it. Without one usable entry the
    // earlier figure stays; a sum that overflows to infinity clears it.
    if (any) state_.metering = std::isfinite(sum) ? std::optional<double>(sum) : std::nullopt;
  }
}

void AcpRoad::handle_response(std::uint64_t id, const json::value& frame) {
  auto found = pending_.find(id);
  if (found == pending_.end()) return;
  // The entry leaves `pending_` before its handler runs, because handlers can send further
  // requests, as handle_initialize does for authenticate. It also means that a second response
  // with the same id finds nothing and is ignored.
  Pending entry = std::move(found->second);
  pending_.erase(found);
  sent_at_.erase(id);
  if (const auto* error = member(frame, "error")) {
    std::string message = text_member(*error, "message").value_or("Provider request failed");
    // Only a failed load shows the detail from `data`: its `message`, or `data` itself when that
    // is text. "Not found" with the detail "no such file" becomes "Not found: no such file".
    if (std::holds_alternative<pending::LoadSession>(entry)) {
      std::optional<std::string> detail = text_at(*error, "/data/message");
      if (!detail) detail = text_member(*error, "data");
      if (detail) message += ": " + std::string(base::text::first_chars(*detail, 2048));
    }
    // Redaction comes after the detail is appended, so it covers the provider's whole text before
    // any of it reaches the state.
    handle_error(std::move(entry), process_->redact(message));
    return;
  }
  static const json::value null_result;
  const auto* result = member(frame, "result");
  handle_result(std::move(entry), result ? *result : null_result);
}

void AcpRoad::handle_error(Pending entry, const std::string& message) {
  const std::size_t tag = entry.index();
  // The tag is the position of the alternative in the Pending variant, so adding or reordering
  // alternatives changes which failures reach `state_.error`.
  if (tag >= 2 && tag <= 7) state_.error = message;
  // For the active session the key is released whatever value it holds, and the failure is shown.
  // For a session left behind only a wait for exactly this value is dropped: a late failure for
  // mode "plan" leaves a newer wait for "ask" alone.
  const auto settle = [&](const std::string& session, const std::string& key, const std::string& value) {
    if (state_.session_id == session) {
      state_.pending_settings.erase(key);
      state_.setting_error = message;
    } else if (auto it = state_.pending_settings.find(key); it != state_.pending_settings.end() && it->second == value) {
      state_.pending_settings.erase(it);
    }
  };
  std::visit(
      [&](auto& request) {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, pending::KiroOptions> || std::is_same_v<T, pending::KiroExecute>) {
          if (state_.session_id == request.session) {
            state_.pending_settings.erase("effort");
            state_.setting_error = message;
            state_.effort_notice = "Effort command failed: " + message;
          }
        } else if constexpr (std::is_same_v<T, pending::NewSession>) {
          state_.busy = false;
        } else if constexpr (std::is_same_v<T, pending::LoadSession>) {
          state_.busy = false;
          state_.session_id.reset();
          state_.error = fmt::format(
              "Original session could not be loaded: {}. No new session or handoff was created.", message);
        } else if constexpr (std::is_same_v<T, pending::Prompt>) {
          // The ids come from the stored request, and the event goes out before `active_turn_` is
          // cleared. Text collected so far is thrown away with `reply_`.
          push_event(structured::TurnCompleted{request.source, structured::TurnOutcome::Failed, std::nullopt,
                                               std::nullopt, request.correlation},
                     request.turn);
          active_turn_.reset();
          reply_.clear();
          reply_overflowed_ = false;
          state_.busy = false;
        } else if constexpr (std::is_same_v<T, pending::GivenUpPrompt>) {
          reconcile_uncertain_turn();
        } else if constexpr (std::is_same_v<T, pending::SetMode>) {
          settle(request.session, "mode", request.mode);
        } else if constexpr (std::is_same_v<T, pending::SetModel>) {
          settle(request.session, "model", request.model);
        } else if constexpr (std::is_same_v<T, pending::SetConfigOption>) {
          settle(request.session, "config:" + request.option, request.value);
        }
      },
      entry);
}

void AcpRoad::handle_result(Pending entry, const json::value& result) {
  // A success that comes back after a session switch may only release a wait for the same value.
  // It must not touch the current mode, model or options, which belong to another session by then.
  const auto earlier = [&](const std::string& key, const std::string& value) {
    if (auto it = state_.pending_settings.find(key); it != state_.pending_settings.end() && it->second == value)
      state_.pending_settings.erase(it);
  };
  std::visit(
      [&](auto& request) {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, pending::KiroOptions>) {
          if (state_.session_id == request.session) handle_kiro_options(request, result);
        } else if constexpr (std::is_same_v<T, pending::KiroExecute>) {
          if (state_.session_id == request.session) handle_kiro_execute(request, result);
        } else if constexpr (std::is_same_v<T, pending::Initialize>) {
          handle_initialize(result);
        } else if constexpr (std::is_same_v<T, pending::Authenticate>) {
          become_initialized();
        } else if constexpr (std::is_same_v<T, pending::NewSession>) {
          state_.context_used.reset();
          state_.context_percent.reset();
          state_.context_size.reset();
          state_.metering.reset();
          state_.session_id = text_member(result, "sessionId");
          if (!state_.session_id) state_.error = "Missing session ID in provider response";
          state_.busy = false;
          if (state_.session_id) fresh_session_ = true;
          state_.read_configuration(result);
        } else if constexpr (std::is_same_v<T, pending::LoadSession>) {
          state_.session_established = true;
          // An ACP agent replays the old conversation as session updates before it answers the
          // load, so tools and activities gathered until now belong to past turns.
          state_.turn_tools.clear();
          state_.activities.clear();
          state_.busy = false;
          state_.error.clear();
          state_.read_configuration(result);
        } else if constexpr (std::is_same_v<T, pending::Prompt>) {
          finish_prompt(request, result);
        } else if constexpr (std::is_same_v<T, pending::GivenUpPrompt>) {
          reconcile_uncertain_turn();
        } else if constexpr (std::is_same_v<T, pending::SetMode>) {
          if (state_.session_id != request.session) return earlier("mode", request.mode);
          state_.read_configuration(result);
          // What the answer says wins; the requested value is filled in only when the answer does
          // not name the current mode. An empty result after asking for "plan" therefore sets
          // "plan". Model and options below follow the same rule.
          if (!at_pointer(result, "/modes/currentModeId")) state_.current_mode = request.mode;
          state_.pending_settings.erase("mode");
          state_.setting_error.clear();
        } else if constexpr (std::is_same_v<T, pending::SetModel>) {
          if (state_.session_id != request.session) return earlier("model", request.model);
          state_.read_configuration(result);
          if (!at_pointer(result, "/models/currentModelId")) state_.current_model = request.model;
          state_.pending_settings.erase("model");
          state_.setting_error.clear();
        } else if constexpr (std::is_same_v<T, pending::SetConfigOption>) {
          if (state_.session_id != request.session) return earlier("config:" + request.option, request.value);
          state_.read_configuration(result);
          if (!member(result, "configOptions")) {
            for (auto& option : state_.config_options)
              if (option.id == request.option) {
                option.current = request.value;
                break;
              }
          }
          state_.pending_settings.erase("config:" + request.option);
          state_.setting_error.clear();
        }
      },
      entry);
}

// Settles the protocol version, then what the provider can load, then login. become_initialized
// runs at once or, for a Cursor login, when authenticate has succeeded.
void AcpRoad::handle_initialize(const json::value& result) {
  const auto* version = member(result, "protocolVersion");
  bool version_one = version && ((version->is_int64() && version->get_int64() == 1) ||
                                 (version->is_uint64() && version->get_uint64() == 1));
  if (!version_one) {
    state_.error = "Provider did not negotiate ACP protocol version 1";
    stop();
    return;
  }
  const auto* load = at_pointer(result, "/agentCapabilities/loadSession");
  can_load_session_ = load && load->is_bool() && load->get_bool();
  if (provider_ == provider_code::cursor) {
    const auto* methods = member(result, "authMethods");
    bool wants_login = false;
    if (methods && methods->is_array())
      for (const auto& method : methods->get_array())
        if (names_cursor_login(method)) wants_login = true;
    if (wants_login) {
      if (auto sent = request("authenticate", json::object{{"methodId", "cursor_login"}}, pending::Authenticate{});
          !sent)
        state_.error = sent.error();
      return;
    }
  }
  become_initialized();
}

void AcpRoad::become_initialized() {
  state_.initialized = true;
  using structured::Capability;
  structured::Ready ready;
  // The values are given by position, so their order matters. The fifth reads `can_load_session_`,
  // which handle_initialize has to set before this runs.
  ready.capabilities = {mcp_server_ ? Capability::Yes : Capability::No,
                        Capability::Yes,
                        Capability::Unknown,
                        Capability::Yes,
                        can_load_session_ ? Capability::Yes : Capability::No,
                        Capability::Unknown};
  push_event(ready, std::nullopt);
}

void AcpRoad::finish_prompt(const pending::Prompt& prompt, const json::value& result) {
  // What waited for the user in this turn is cleared while the turn is still bound.
  clear_permissions();
  push_event(structured::TurnCompleted{prompt.source, outcome_of(result), take_reply(), std::nullopt,
                                       prompt.correlation},
             prompt.turn);
  active_turn_.reset();
  turn_started_ = false;
  state_.busy = false;
  state_.turn_tools.clear();
}

// The caller supplies the outcome and the ids come from `active_turn_`. Without an active turn
// nothing happens, so a second call cannot send a second TurnCompleted.
void AcpRoad::end_turn(structured::TurnOutcome outcome) {
  if (!active_turn_) return;
  const ActiveTurn turn = *active_turn_;
  push_event(structured::TurnCompleted{turn.source, outcome, take_reply(), std::nullopt, turn.correlation}, turn.turn);
  active_turn_.reset();
  turn_started_ = false;
  state_.busy = false;
  state_.turn_tools.clear();
}

// One answer serves two uses. The levels first rebuild the "kiro-effort" option; then an entry
// without an effort just reports them, while one with an effort goes on to set it, and the
// "effort" wait stays until that second request is answered or cannot be sent.
void AcpRoad::handle_kiro_options(const pending::KiroOptions& entry, const json::value& result) {
  std::vector<std::string> levels;
  if (const auto* options = member(result, "options"); options && options->is_array())
    for (const auto& option : options->get_array())
      if (auto value = text_member(option, "value")) levels.push_back(*value);
  std::erase_if(state_.config_options, [](const ConfigOption& option) { return option.id == "kiro-effort"; });
  if (!levels.empty()) {
    ConfigOption option{"kiro-effort", "Effort", "thought_level", state_.confirmed_effort.value_or(""), {}};
    for (const auto& level : levels) option.choices.push_back(ConfigChoice{level, level, ""});
    state_.config_options.push_back(std::move(option));
  }
  const std::string listed = join(levels, ", ");
  if (!entry.effort) {
    state_.pending_settings.erase("effort");
    state_.effort_notice = fmt::format("Available effort levels: {}. Use /effort <level>.", listed);
    return;
  }
  // Checked here so that no command goes out for a level the provider did not list: "max" against
  // low and high gives "Effort max is unavailable for the active model. Available: low, high".
  if (std::find(levels.begin(), levels.end(), *entry.effort) == levels.end()) {
    state_.pending_settings.erase("effort");
    state_.setting_error = fmt::format("Effort {} is unavailable for the active model. Available: {}", *entry.effort, listed);
    state_.effort_notice = state_.setting_error;
    return;
  }
  json::object params{{"sessionId", entry.session},
                      {"command", json::object{{"command", "effort"}, {"args", json::object{{"value", *entry.effort}}}}}};
  if (auto sent = request(kiro_execute_method, std::move(params), pending::KiroExecute{entry.session, *entry.effort});
      !sent) {
    state_.pending_settings.erase("effort");
    state_.setting_error = sent.error();
  }
}

void AcpRoad::handle_kiro_execute(const pending::KiroExecute& entry, const json::value& result) {
  state_.pending_settings.erase("effort");
  const auto* success = member(result, "success");
  // Only a literal true counts. Anything else, a missing field included, is a failure that leaves
  // `confirmed_effort` and the option's current value as they were.
  if (success && success->is_bool() && success->get_bool()) {
    state_.setting_error.clear();
    state_.confirmed_effort = entry.effort;
    for (auto& option : state_.config_options)
      if (option.id == "kiro-effort") option.current = entry.effort;
    state_.error.clear();
    state_.effort_notice = fmt::format("Effort set to {}.", entry.effort);
    return;
  }
  state_.setting_error = text_member(result, "message").value_or("Provider did not confirm effort change");
  state_.effort_notice = state_.setting_error;
}

// Works from the summary of a skipped frame. A request still gets a reply if its id is known, and
// a loss that may concern the running turn goes to abandon_uncertain_turn.
void AcpRoad::handle_skipped(const provider_frames::Inbound::Skipped& skipped, const std::string& description) {
  using Kind = provider_frames::FrameRole::Kind;
  const auto role = skipped.summary.role();
  switch (role.kind) {
    case Kind::Request: {
      json::value id;
      if (role.id.kind == provider_frames::FrameId::Kind::Number) id = role.id.number;
      else if (role.id.kind == provider_frames::FrameId::Kind::Text) id = json::string(role.id.text);
      else {
        abandon_uncertain_turn(true);
        return;
      }
      // A permission request is answered with its regular "cancelled" outcome, so nothing is
      // granted that was not read; other requests get a JSON-RPC error.
      if (role.method == "session/request_permission")
        send_reply(id, json::object{{"outcome", json::object{{"outcome", "cancelled"}}}});
      else send_error(id, -32700, description);
      return;
    }
    case Kind::Notification:
      if (!role.method) abandon_uncertain_turn(true);
      return;
    case Kind::Response: {
      auto found = pending_.find(role.response_id);
      if (found == pending_.end()) return;
      // How the turn ended is not known here. A made-up error would report it as Failed through
      // handle_error, so the turn is treated as uncertain instead.
      if (std::holds_alternative<pending::Prompt>(found->second)) {
        abandon_uncertain_turn(false);
        return;
      }
      // Other requests get an error response built here, so that handle_response removes the entry
      // and settles its state as for a real failure. It looks the id up itself, which is why
      // `found` is not erased first.
      handle_response(role.response_id,
                      json::object{{"jsonrpc", "2.0"},
                                   {"id", role.response_id},
                                   {"error", json::object{{"code", -32700}, {"message", description}}}});
      return;
    }
    case Kind::Unknown: abandon_uncertain_turn(true); return;
  }
}

}  // namespace acp::detail
