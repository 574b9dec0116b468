// Claude Code's control protocol in both directions: starting a conversation on the Claude Code
// road, sending controls and settling their answers (or their absence past the answer limit),
// and the setting changes that travel as controls.

#include <fmt/format.h>

#include "acp/detail.hpp"
#include "acp_claude/claude.hpp"
#include "acp_claude/road.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"

namespace acp::claude {

namespace json = boost::json;
using namespace acp::detail;

namespace {

// Starts Claude Code and exchanges control requests with it. Road::start prepares the environment,
// configuration file and arguments, launches the process and sends the initialize request.
// send_control records each sent request by id in wire_.controls and wire_.control_sent;
// handle_control_response or expire_controls later takes it out and hands it to settle_control,
// which applies the outcome. Setting changes follow the same path: they are marked pending once
// sent and become current only when a successful answer arrives.
std::string unanswered_text() {
  return fmt::format("Claude Code did not answer within {} seconds", answer_limit.count());
}

}  // namespace

base::Result<std::unique_ptr<detail::Road>> start_with_env(const providers::Command& command,
                                                           const std::string& folder, EnvPairs env,
                                                           std::shared_ptr<const base::Clock> clock) {
  return Road::start(command, folder, std::move(env), std::move(clock));
}

// The steps depend on each other: the environment yields the server and plugin settings, these
// yield the configuration text, and the path of the written file goes into the arguments. The file
// must therefore exist before the process starts. A failed step returns its error, and the local
// owners release what was made so far.
base::Result<std::unique_ptr<detail::Road>> Road::start(const providers::Command& command, const std::string& folder,
                                                        EnvPairs env, std::shared_ptr<const base::Clock> clock) {
  EnvPairs environment = session_environment(folder, env);
  auto own_server = McpServer::from_env(environment);
  auto plugins = plugins::from_env(environment);
  auto identity = new_session_id();
  if (!identity) return base::fail(std::move(identity.error()));
  // Removed with this folder's owner: here on a failed start, else with the road.
  std::optional<base::fs::TempFolder> config_folder;
  if (auto text = plugins::claude_mcp_config(own_server, plugins)) {
    auto written = write_mcp_config(*text);
    if (!written) return base::fail(std::move(written.error()));
    config_folder = std::move(*written);
  }
  // The identity is a new one, so resume is false. When there is no configuration text, no folder
  // was made and no path is passed.
  auto args = protocol_args(*identity, false, config_folder ? std::optional(*config_folder / "mcp.json") : std::nullopt);
  auto process = RpcProcess::start(command, folder, environment, std::move(args), clock);
  if (!process) return base::fail(std::move(process.error()));
  std::unique_ptr<Road> road(new Road());
  road->process_ = std::make_unique<RpcProcess>(std::move(*process));
  // The clock is moved here, so later steps must read it through the road.
  road->clock_ = std::move(clock);
  road->started_ = road->clock_->now_mono();
  road->cwd_ = folder;
  road->mcp_server_ = std::move(own_server);
  road->plugins_ = std::move(plugins);
  road->provider_ = provider_code::claude;
  road->can_load_session_ = true;
  road->state_.modes = permission_modes();
  road->state_.current_mode = "default";
  road->wire_.program = command.program;
  road->wire_.program_args = command.args;
  // Must come before the next line, which moves the environment away.
  road->wire_.config_dir = config_dir(environment);
  road->wire_.environment = std::move(environment);
  road->wire_.session_id = std::move(*identity);
  road->wire_.mcp_config_folder = std::move(config_folder);
  // From here on the road owns the configuration folder and removes it when it goes.
  if (auto sent = road->send_control(json::object{{"subtype", "initialize"}}, claude::control::Initialize{}); !sent)
    return base::fail(std::move(sent.error()));
  return std::unique_ptr<detail::Road>(std::move(road));
}

Road::~Road() {
  // The process goes first: it may still be reading its MCP configuration, which goes with the
  // wire afterwards.
  process_.reset();
}

// The request is recorded only after the send succeeds, so a failed send leaves nothing to wait
// for or expire. Its number is used up all the same.
base::Status Road::send_control(json::value body, Control control) {
  if (!process_) return base::fail("Provider process has exited");
  std::string id = fmt::format("deskloom-{}", wire_.message_counter);
  // Ids run "deskloom-1", "deskloom-2" and so on. At the maximum the counter stays put and does
  // not wrap round to 0.
  if (wire_.message_counter != UINT64_MAX) ++wire_.message_counter;
  // A body that is not an object is sent as an empty one.
  if (!body.is_object()) body = json::object{};
  base::json::sort_keys(body);
  json::object frame{{"type", "control_request"}, {"request_id", id}, {"request", std::move(body)}};
  if (auto sent = process_->send(std::move(frame)); !sent) return sent;
  // Uses the id before the next line moves it into the other map. Both maps must hold the same
  // ids, since expiry starts from this one.
  wire_.control_sent[id] = clock_->now_mono();
  wire_.controls.emplace(std::move(id), std::move(control));
  return {};
}

// The body sits two levels down: the outer "response" carries the request id and subtype, and the
// inner one carries the answer itself.
json::value Road::response_frame(const std::string& request_id, json::value body) {
  base::json::sort_keys(body);
  return json::object{
      {"type", "control_response"},
      {"response", json::object{{"request_id", request_id}, {"response", std::move(body)}, {"subtype", "success"}}}};
}

base::Status Road::control_response(const std::string& request_id, json::value body) {
  if (!process_) return base::fail("Provider process has exited");
  return process_->send(response_frame(request_id, std::move(body)));
}

void Road::control_error(const std::string& request_id) {
  if (!process_) return;
  // A provider that cannot take the refusal has gone; its end is reported apart.
  base::ignore(process_->send(json::object{
      {"type", "control_response"},
      {"response", json::object{{"error", unsupported_control}, {"request_id", request_id}, {"subtype", "error"}}}}));
}

// An answer without an id, or with one that is not waiting, is ignored. This also covers an answer
// that comes after expire_controls has given up on its request.
void Road::handle_control_response(const json::value& response) {
  auto id = text_member(response, "request_id");
  if (!id) return;
  auto found = wire_.controls.find(*id);
  if (found == wire_.controls.end()) return;
  // The control leaves both maps before it is settled, because settling can send new controls and
  // so change those maps.
  Control control = std::move(found->second);
  wire_.controls.erase(found);
  wire_.control_sent.erase(*id);
  const bool failed = text_member(response, "subtype") == "error";
  // Provider error text goes through redact before it can reach the visible state.
  std::string error = process_->redact(text_member(response, "error").value_or("Provider control request failed"));
  // Stands in for a missing body. Being static, it outlives the reference passed on below.
  static const json::value absent;
  const auto* body_member = member(response, "response");
  settle_control(std::move(control), failed, error, body_member ? *body_member : absent);
}

// Works in two passes: overdue ids are gathered first, since settling a control can change the
// maps being walked. A control whose age equals answer_limit exactly is not yet overdue.
void Road::expire_controls(base::MonoTime now) {
  std::vector<std::string> overdue;
  for (const auto& [id, sent] : wire_.control_sent) {
    if (now - sent <= answer_limit) continue;
    // Until the handshake is done the start-up limit decides, and stops the conversation.
    auto control = wire_.controls.find(id);
    if (control != wire_.controls.end() && std::holds_alternative<claude::control::Initialize>(control->second) &&
        !state_.initialized)
      continue;
    overdue.push_back(id);
  }
  for (const auto& id : overdue) {
    wire_.control_sent.erase(id);
    // Settling an earlier id may have changed the map, so each id is looked up afresh.
    auto found = wire_.controls.find(id);
    if (found == wire_.controls.end()) continue;
    Control control = std::move(found->second);
    wire_.controls.erase(found);
    // A resumed Claude Code that never answers is replaced by a fresh start, as a refused resume is.
    if (std::holds_alternative<claude::control::Initialize>(control) && wire_.resume_pending) {
      state_.error = unanswered_text();
      resume_fallback(unanswered_text());
      continue;
    }
    if (std::holds_alternative<claude::control::Initialize>(control)) state_.error = unanswered_text();
    // Silence is settled as a failure with a null body, so a setting change that is never answered
    // also loses its pending mark.
    settle_control(std::move(control), true, unanswered_text(), json::value(nullptr));
  }
}

// The type of the control picks the branch at compile time. The mode, model and effort branches
// remove their pending entry first, whether or not the request failed, so a refusal does not block
// another try. The requested value becomes current only on success.
void Road::settle_control(Control control, bool failed, const std::string& error, const json::value& body) {
  std::visit(
      [&](auto& request) {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, claude::control::Initialize>) {
          // Remembered before the flag is cleared, because the steps after the handshake still
          // depend on it.
          const bool resumed = wire_.resume_pending;
          wire_.resume_pending = false;
          if (failed) state_.add_activity("Initialize not answered · " + error);
          else initialized(body);
          // Runs after a failed handshake too: the failure is noted as an activity, and the
          // conversation still becomes ready.
          state_.busy = false;
          if (resumed) {
            state_.session_established = true;
            state_.error.clear();
            restore_history();
          }
          // The ready event is queued only on the change to initialized, so a further handshake
          // while the flag is set does not repeat it.
          if (!state_.initialized) {
            state_.initialized = true;
            queue_ready();
          }
        } else if constexpr (std::is_same_v<T, claude::control::GetSettings>) {
          if (failed) return;
          auto level = text_member(body, "effortLevel");
          if (!level) return;
          for (auto& option : state_.config_options)
            if (option.id == "effort") {
              // The reported level is taken only if it is among the choices; otherwise the option
              // keeps its value.
              for (const auto& choice : option.choices)
                if (choice.value == *level) option.current = *level;
              break;
            }
        } else if constexpr (std::is_same_v<T, claude::control::Interrupt>) {
          if (failed) state_.error = error;
        } else if constexpr (std::is_same_v<T, claude::control::SetMode>) {
          state_.pending_settings.erase("mode");
          // The cast to void lets one statement store the error and leave the visitor, which
          // returns nothing.
          if (failed) return void(state_.setting_error = error);
          state_.current_mode = request.mode;
          state_.setting_error.clear();
          state_.add_activity("Mode · " + request.mode);
        } else if constexpr (std::is_same_v<T, claude::control::SetModel>) {
          state_.pending_settings.erase("model");
          if (failed) return void(state_.setting_error = error);
          state_.current_model = request.model;
          state_.setting_error.clear();
          // The effort choices depend on the model, so they are rebuilt after current_model has
          // changed.
          refresh_effort_option();
        } else if constexpr (std::is_same_v<T, claude::control::SetEffort>) {
          state_.pending_settings.erase("config:effort");
          if (failed) return void(state_.setting_error = error);
          for (auto& option : state_.config_options)
            if (option.id == "effort") {
              option.current = request.effort;
              break;
            }
          // The option shows the requested word, such as "auto", while confirmed_effort holds the
          // converted value.
          state_.confirmed_effort = confirmed_effort_value(request.effort);
          state_.setting_error.clear();
          state_.add_activity("Effort · " + request.effort);
        } else if constexpr (std::is_same_v<T, claude::control::ContextUsage>) {
          if (!failed) context_usage(body);
        } else if constexpr (std::is_same_v<T, claude::control::PlanUsage>) {
          if (!failed) plan_usage(body);
        } else if constexpr (std::is_same_v<T, claude::control::Acknowledge>) {
          if (failed) {
            // No pending entry is removed here, as this control carries only a label. A refusal
            // shows up both as the setting error and as an activity.
            state_.setting_error = fmt::format("{}: {}", request.label, error);
            state_.add_activity(fmt::format("{} · refused · {}", request.label, error));
          } else {
            state_.add_activity(request.label + " · acknowledged");
          }
        }
      },
      control);
}

void Road::initialized(const json::value& answer) {
  // Without a models array, the known models and effort levels stay and the current settings are
  // not asked for.
  if (const auto* models = member(answer, "models"); models && models->is_array()) {
    state_.models.clear();
    wire_.effort_levels.clear();
    for (const auto& entry : models->get_array()) {
      auto value = text_member(entry, "value");
      if (!value) continue;
      // At most 32 models are listed, but the effort levels of later ones are still stored below.
      if (state_.models.size() < 32) state_.models.emplace_back(*value, text_member(entry, "displayName").value_or(*value));
      if (const auto* levels = member(entry, "supportedEffortLevels"); levels && levels->is_array()) {
        std::vector<std::string> list;
        for (const auto& level : levels->get_array())
          if (level.is_string()) list.emplace_back(level.get_string());
        wire_.effort_levels[*value] = std::move(list);
      }
    }
    // Must come before the settings request, whose answer looks for the "effort" option and does
    // nothing if there is none.
    refresh_effort_option();
    if (auto sent = send_control(json::object{{"subtype", "get_settings"}}, claude::control::GetSettings{}); !sent)
      state_.add_activity("Effort level unknown · " + sent.error());
  }
  if (auto mode = text_member(answer, "current_permission_mode")) state_.current_mode = *mode;
  if (auto plan = text_at(answer, "/account/subscriptionType")) {
    auto trimmed = base::text::trim(*plan);
    if (!trimmed.empty()) state_.add_activity("Signed in · " + std::string(trimmed));
  }
  request_usage();
}

void Road::queue_ready() {
  using structured::Capability;
  structured::Ready ready;
  // Only the first capability varies, with the presence of the MCP server. The values are matched
  // by position.
  ready.capabilities = {mcp_server_ ? Capability::Yes : Capability::No,
                        Capability::Yes,
                        Capability::Yes,
                        Capability::Yes,
                        Capability::Yes,
                        Capability::Yes};
  push_event(ready, std::nullopt);
}

// Keeps the chosen level if the current model offers it, else falls back to "auto": with "high"
// chosen and only "auto" and "low" offered, the option becomes "auto". The first call finds no
// effort option and adds one.
void Road::refresh_effort_option() {
  auto choices = wire_.effort_choices(state_.current_model);
  for (auto& option : state_.config_options)
    if (option.id == "effort") {
      // The check must read the choices before they are moved into the option.
      bool offered = std::any_of(choices.begin(), choices.end(),
                                 [&](const ConfigChoice& choice) { return choice.value == option.current; });
      if (!offered) option.current = "auto";
      option.choices = std::move(choices);
      return;
    }
  state_.config_options.push_back(ConfigOption{"effort", "Effort", "thought_level", "auto", std::move(choices)});
}

// The model must be one of those listed. current_model does not change here but in settle_control,
// once the answer arrives. A failed send returns before anything is marked pending.
base::Status Road::set_model(std::string_view model) {
  if (auto refused = check_choice("model", state_.models, model); !refused) return refused;
  if (auto sent = send_control(json::object{{"subtype", "set_model"}, {"model", model}}, claude::control::SetModel{std::string(model)});
      !sent)
    return sent;
  state_.pending_settings["model"] = std::string(model);
  state_.setting_error.clear();
  return {};
}

base::Status Road::set_mode(std::string_view mode) {
  if (auto refused = check_choice("mode", state_.modes, mode); !refused) return refused;
  if (auto sent = send_control(json::object{{"subtype", "set_permission_mode"}, {"mode", mode}},
                          claude::control::SetMode{std::string(mode)});
      !sent)
    return sent;
  // settle_control erases this same key, so the two must stay equal.
  state_.pending_settings["mode"] = std::string(mode);
  state_.setting_error.clear();
  return {};
}

// The checks run before anything is sent: the option must be "effort", a session must exist, no
// turn may be running, the level must be offered and no other effort change may be waiting.
base::Status Road::set_config_option(std::string_view option_id, std::string_view level) {
  if (option_id != "effort")
    return base::fail("Claude Code exposes model, permission mode and effort here, not other configuration options");
  if (!state_.session_id) return base::fail("No active session");
  if (state_.busy) return base::fail("Wait for the active turn to finish before changing effort");
  auto option = std::find_if(state_.config_options.begin(), state_.config_options.end(),
                             [](const ConfigOption& candidate) { return candidate.id == "effort"; });
  if (option == state_.config_options.end() ||
      std::none_of(option->choices.begin(), option->choices.end(),
                   [&](const ConfigChoice& choice) { return choice.value == level; }))
    return base::fail("Effort level is not advertised for the active model");
  if (state_.pending_settings.contains("config:effort"))
    return base::fail("An effort change is already awaiting provider acknowledgement");
  // "auto" travels as null and any other level as its own word. The control below keeps the
  // original word, so that the option can show "auto" once the change is confirmed.
  json::value effort = level == "auto" ? json::value(nullptr) : json::value(level);
  if (auto sent = send_control(json::object{{"subtype", "apply_flag_settings"},
                                       {"settings", json::object{{"effortLevel", std::move(effort)}}}},
                          claude::control::SetEffort{std::string(level)});
      !sent)
    return sent;
  // Blocks a second effort change until settle_control erases this key, on an answer or on expiry.
  state_.pending_settings["config:effort"] = std::string(level);
  state_.setting_error.clear();
  return {};
}

}  // namespace acp::claude
