// Changing the model, the mode, configuration options and Kiro's effort. Each change is checked
// against what the provider advertised, sent once, and kept pending until the provider answers.

#include "acp/acp_road.hpp"
#include "acp/detail.hpp"

namespace acp::detail {

namespace json = boost::json;

// Sends the user's setting changes to the provider and marks them as waiting. Each method first
// refuses what cannot be changed now, then sends a request whose pending entry holds the session
// and the wanted value. Only after a successful send does it write pending_settings and clear the
// last setting_error, so a refusal or failed send leaves the state as it was.
base::Status AcpRoad::set_model(std::string_view model) {
  if (auto refused = check_choice("model", state_.models, model); !refused) return refused;
  const std::string session = *state_.session_id;
  if (auto sent = request("session/set_model", json::object{{"sessionId", session}, {"modelId", model}},
                          pending::SetModel{session, std::string(model)});
      !sent)
    return sent;
  // The confirmed effort and the kiro-effort option belong to the model being left, so they go as
  // soon as the change is sent, without waiting for the answer.
  state_.confirmed_effort.reset();
  state_.options_probed = false;
  std::erase_if(state_.config_options, [](const ConfigOption& option) { return option.id == "kiro-effort"; });
  state_.pending_settings["model"] = std::string(model);
  state_.setting_error.clear();
  return {};
}

base::Status AcpRoad::set_mode(std::string_view mode) {
  if (auto refused = check_choice("mode", state_.modes, mode); !refused) return refused;
  // Safe to dereference: check_choice() has already refused a conversation without a session.
  const std::string session = *state_.session_id;
  if (auto sent = request("session/set_mode", json::object{{"sessionId", session}, {"modeId", mode}},
                          pending::SetMode{session, std::string(mode)});
      !sent)
    return sent;
  state_.pending_settings["mode"] = std::string(mode);
  state_.setting_error.clear();
  return {};
}

base::Status AcpRoad::set_config_option(std::string_view option_id, std::string_view value) {
  // Kiro's effort goes by another request, so it branches off before the general checks. For other
  // providers the same id is an ordinary option.
  if (option_id == "kiro-effort" && provider_ == provider_code::kiro) return request_effort(std::string(value));
  if (!state_.session_id) return base::fail("No active session");
  if (state_.busy) return base::fail("Wait for the active turn to finish before changing provider settings");
  auto option = std::find_if(state_.config_options.begin(), state_.config_options.end(),
                             [&](const ConfigOption& candidate) { return candidate.id == option_id; });
  // The end test must stay first, because the second condition dereferences the iterator.
  if (option == state_.config_options.end() ||
      std::none_of(option->choices.begin(), option->choices.end(),
                   [&](const ConfigChoice& choice) { return choice.value == value; }))
    return base::fail("Configuration value is not advertised by this provider");
  // The prefix keeps option ids apart from the plain keys "model", "mode" and "effort": an option
  // called "model" waits under "config:model".
  const std::string key = "config:" + std::string(option_id);
  if (state_.pending_settings.contains(key))
    return base::fail("This setting is already awaiting provider acknowledgement");
  const std::string session = *state_.session_id;
  if (auto sent = request("session/set_config_option",
                          json::object{{"sessionId", session}, {"configId", option_id}, {"value", value}},
                          pending::SetConfigOption{session, std::string(option_id), std::string(value)});
      !sent)
    return sent;
  state_.pending_settings[key] = std::string(value);
  state_.setting_error.clear();
  return {};
}

base::Status AcpRoad::request_effort(std::optional<std::string> level) {
  if (provider_ != provider_code::kiro) return Road::request_effort(std::move(level));
  if (!state_.session_id) return base::fail("Wait for the provider session");
  // Stricter than the other setters: a pending change of whatever kind holds effort back, not just
  // one of its own.
  if (state_.busy || !state_.pending_settings.empty())
    return base::fail("Wait for the current turn or setting change before changing effort");
  const std::string session = *state_.session_id;
  // The level is not part of this request, which only asks for the options of the effort command.
  // It waits in the KiroOptions entry until the answer arrives.
  if (auto sent = request(kiro_options_method,
                          json::object{{"sessionId", session}, {"command", "effort"}, {"partial", ""}},
                          pending::KiroOptions{session, level});
      !sent)
    return sent;
  // Without a level the value is empty, but the key is still there, so a second call is refused in
  // the meantime.
  state_.pending_settings["effort"] = level.value_or("");
  state_.setting_error.clear();
  return {};
}

}  // namespace acp::detail
