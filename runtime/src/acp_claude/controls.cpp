// Claude Code's control protocol in both directions, the start of a Claude Code conversation and
// the frames of its stream that this build handles.

#include <fmt/format.h>

#include "acp/conversation.hpp"
#include "acp/detail.hpp"
#include "acp_claude/claude.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"

namespace acp {

namespace json = boost::json;
using namespace detail;

base::Result<Conversation> Conversation::start_claude(const providers::Command& command, const std::string& folder,
                                                      EnvPairs env, std::shared_ptr<const base::Clock> clock) {
  EnvPairs environment = claude::session_environment(folder, env);
  auto own_server = McpServer::from_env(environment);
  auto plugins = plugins_from_env(environment);
  auto identity = claude::new_session_id();
  if (!identity) return base::fail(std::move(identity.error()));
  std::optional<std::filesystem::path> config_folder;
  if (auto text = claude::mcp_config_text(own_server, plugins)) {
    auto written = claude::write_mcp_config(*text);
    if (!written) return base::fail(std::move(written.error()));
    config_folder = std::move(*written);
  }
  const auto remove_config = [&] {
    std::error_code ignored;
    if (config_folder) std::filesystem::remove_all(*config_folder, ignored);
  };
  auto args = claude::protocol_args(*identity, false,
                                    config_folder ? std::optional(*config_folder / "mcp.json") : std::nullopt);
  auto process = RpcProcess::start(command, folder, environment, std::move(args), clock);
  if (!process) {
    remove_config();
    return base::fail(std::move(process.error()));
  }
  Conversation conversation;
  conversation.process_ = std::make_unique<RpcProcess>(std::move(*process));
  conversation.clock_ = clock ? std::move(clock) : std::shared_ptr<const base::Clock>(std::make_shared<base::SystemClock>());
  conversation.started_ = conversation.clock_->now_mono();
  conversation.cwd_ = folder;
  conversation.mcp_server_ = std::move(own_server);
  conversation.plugins_ = std::move(plugins);
  conversation.provider_ = provider_code::claude;
  conversation.can_load_session_ = true;
  conversation.state_.modes = claude::permission_modes();
  conversation.state_.current_mode = "default";
  auto wire = std::make_unique<claude::Wire>();
  wire->program = command.program;
  wire->program_args = command.args;
  wire->config_dir = claude::config_dir(environment);
  wire->environment = std::move(environment);
  wire->session_id = std::move(*identity);
  wire->mcp_config_folder = std::move(config_folder);
  conversation.claude_ = std::move(wire);
  if (auto sent = conversation.claude_control(json::object{{"subtype", "initialize"}}, claude::control::Initialize{});
      !sent)
    return base::fail(std::move(sent.error()));
  return conversation;
}

base::Status Conversation::claude_control(json::value body, claude::Control control) {
  if (!claude_ || !process_) return base::fail("Provider process has exited");
  std::string id = fmt::format("deskloom-{}", claude_->message_counter);
  if (claude_->message_counter != UINT64_MAX) ++claude_->message_counter;
  if (!body.is_object()) body = json::object{};
  base::json::sort_keys(body);
  json::object frame{{"type", "control_request"}, {"request_id", id}, {"request", std::move(body)}};
  if (auto sent = process_->send(std::move(frame)); !sent) return sent;
  claude_->controls.emplace(std::move(id), std::move(control));
  return {};
}

void Conversation::claude_control_response(const std::string& request_id, json::value body) {
  if (!process_) return;
  base::json::sort_keys(body);
  (void)process_->send(json::object{
      {"type", "control_response"},
      {"response", json::object{{"request_id", request_id}, {"response", std::move(body)}, {"subtype", "success"}}}});
}

void Conversation::claude_control_error(const std::string& request_id) {
  if (!process_) return;
  (void)process_->send(json::object{
      {"type", "control_response"},
      {"response", json::object{{"error", claude::unsupported_control}, {"request_id", request_id}, {"subtype", "error"}}}});
}

void Conversation::handle_control_response(const json::value& response) {
  auto id = text_member(response, "request_id");
  if (!id) return;
  auto found = claude_->controls.find(*id);
  if (found == claude_->controls.end()) return;
  claude::Control control = std::move(found->second);
  claude_->controls.erase(found);
  const bool failed = text_member(response, "subtype") == "error";
  std::string error = process_->redact(text_member(response, "error").value_or("Provider control request failed"));
  static const json::value absent;
  const auto* body_member = member(response, "response");
  const json::value& body = body_member ? *body_member : absent;
  std::visit(
      [&](auto& request) {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, claude::control::Initialize>) {
          const bool resumed = claude_->resume_pending;
          claude_->resume_pending = false;
          if (failed) state_.add_activity("Initialize not answered · " + error);
          else claude_initialized(body);
          state_.busy = false;
          if (resumed) {
            state_.session_established = true;
            state_.error.clear();
            claude_restore_history();
          }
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
              for (const auto& choice : option.choices)
                if (choice.value == *level) option.current = *level;
              break;
            }
        } else if constexpr (std::is_same_v<T, claude::control::Interrupt>) {
          if (failed) state_.error = error;
        } else if constexpr (std::is_same_v<T, claude::control::SetMode>) {
          state_.pending_settings.erase("mode");
          if (failed) return void(state_.setting_error = error);
          state_.current_mode = request.mode;
          state_.setting_error.clear();
          state_.add_activity("Mode · " + request.mode);
        } else if constexpr (std::is_same_v<T, claude::control::SetModel>) {
          state_.pending_settings.erase("model");
          if (failed) return void(state_.setting_error = error);
          state_.current_model = request.model;
          state_.setting_error.clear();
          claude_refresh_effort_option();
        } else if constexpr (std::is_same_v<T, claude::control::SetEffort>) {
          state_.pending_settings.erase("config:effort");
          if (failed) return void(state_.setting_error = error);
          for (auto& option : state_.config_options)
            if (option.id == "effort") {
              option.current = request.effort;
              break;
            }
          state_.confirmed_effort = claude::confirmed_effort_value(request.effort);
          state_.setting_error.clear();
          state_.add_activity("Effort · " + request.effort);
        } else if constexpr (std::is_same_v<T, claude::control::ContextUsage>) {
          if (!failed) claude_context_usage(body);
        } else if constexpr (std::is_same_v<T, claude::control::PlanUsage>) {
          if (!failed) claude_plan_usage(body);
        } else if constexpr (std::is_same_v<T, claude::control::Acknowledge>) {
          if (failed) {
            state_.setting_error = fmt::format("{}: {}", request.label, error);
            state_.add_activity(fmt::format("{} · refused · {}", request.label, error));
          } else {
            state_.add_activity(request.label + " · acknowledged");
          }
        }
      },
      control);
}

void Conversation::claude_initialized(const json::value& answer) {
  if (const auto* models = member(answer, "models"); models && models->is_array()) {
    state_.models.clear();
    claude_->effort_levels.clear();
    for (const auto& entry : models->get_array()) {
      auto value = text_member(entry, "value");
      if (!value) continue;
      if (state_.models.size() < 32) state_.models.emplace_back(*value, text_member(entry, "displayName").value_or(*value));
      if (const auto* levels = member(entry, "supportedEffortLevels"); levels && levels->is_array()) {
        std::vector<std::string> list;
        for (const auto& level : levels->get_array())
          if (level.is_string()) list.emplace_back(level.get_string());
        claude_->effort_levels[*value] = std::move(list);
      }
    }
    claude_refresh_effort_option();
    if (auto sent = claude_control(json::object{{"subtype", "get_settings"}}, claude::control::GetSettings{}); !sent)
      state_.add_activity("Effort level unknown · " + sent.error());
  }
  if (auto mode = text_member(answer, "current_permission_mode")) state_.current_mode = *mode;
  if (auto plan = text_at(answer, "/account/subscriptionType")) {
    auto trimmed = base::text::trim(*plan);
    if (!trimmed.empty()) state_.add_activity("Signed in · " + std::string(trimmed));
  }
  claude_request_usage();
}

void Conversation::claude_refresh_effort_option() {
  auto choices = claude_->effort_choices(state_.current_model);
  for (auto& option : state_.config_options)
    if (option.id == "effort") {
      bool offered = std::any_of(choices.begin(), choices.end(),
                                 [&](const ConfigChoice& choice) { return choice.value == option.current; });
      if (!offered) option.current = "auto";
      option.choices = std::move(choices);
      return;
    }
  state_.config_options.push_back(ConfigOption{"effort", "Effort", "thought_level", "auto", std::move(choices)});
}

}  // namespace acp
