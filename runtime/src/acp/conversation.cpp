// Starting a conversation, its MCP servers, the event queue, the request table, diagnostics and
// stopping.

#include "acp/conversation.hpp"

#include <fmt/format.h>

#include "acp/detail.hpp"
#include "acp/kiro_session_transfer.hpp"
#include "acp_claude/claude.hpp"
#include "base/json/codec.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"
#include "codex/codex_environment.hpp"

namespace acp {

namespace json = boost::json;

namespace {

const std::string* find_env(const EnvPairs& env, std::string_view name) {
  for (const auto& [key, value] : env)
    if (key == name) return &value;
  return nullptr;
}

}  // namespace

std::optional<McpServer> McpServer::from_env(const EnvPairs& env) {
  const auto* command = find_env(env, "MORVANE_DESKLOOM_EXE");
  const auto* endpoint = find_env(env, "MORVANE_DESKLOOM_ENDPOINT");
  const auto* token = find_env(env, "MORVANE_DESKLOOM_TOKEN");
  if (!command || !endpoint || !token) return std::nullopt;
  return McpServer{*command, *endpoint, *token};
}

std::vector<plugins::PluginServer> plugins_from_env(const EnvPairs& env) {
  const auto* text = find_env(env, "MORVANE_DESKLOOM_MCP_PLUGINS");
  if (!text) return {};
  auto servers = base::json::read<std::vector<plugins::PluginServer>>(*text);
  if (!servers) return {};
  for (const auto& server : *servers)
    if (!server.validate()) return {};
  return std::move(*servers);
}

json::value plugin_acp_value(const plugins::PluginServer& plugin) {
  json::array args;
  for (const auto& arg : plugin.args) args.emplace_back(arg);
  json::array env;
  for (const auto& [name, value] : plugin.env) env.push_back(json::object{{"name", name}, {"value", value}});
  return json::object{{"name", plugin.name}, {"command", plugin.command}, {"args", std::move(args)}, {"env", std::move(env)}};
}

EnvPairs claude_session_environment(std::string_view folder, const EnvPairs& env) {
  EnvPairs out = env;
  auto wsl = codex_environment::wsl_project(folder);
  bool inside_wsl = wsl && wsl->has_value();
  if (inside_wsl && !find_env(env, "CLAUDE_CODE_DISABLE_GIT_INSTRUCTIONS"))
    out.emplace_back("CLAUDE_CODE_DISABLE_GIT_INSTRUCTIONS", "1");
  return out;
}

Conversation::Conversation(Conversation&&) noexcept = default;
Conversation& Conversation::operator=(Conversation&& other) noexcept {
  // The replaced conversation ends exactly as a dropped one does.
  if (this != &other) {
    this->~Conversation();
    new (this) Conversation(std::move(other));
  }
  return *this;
}
Conversation::~Conversation() {
  // The process goes first: it may still be reading its MCP configuration.
  process_.reset();
  if (claude_ && claude_->mcp_config_folder) {
    std::error_code ignored;
    std::filesystem::remove_all(*claude_->mcp_config_folder, ignored);
  }
}

base::Result<Conversation> Conversation::start_with_env(const providers::Command& command, const std::string& folder,
                                                        std::uint8_t provider, EnvPairs env,
                                                        std::shared_ptr<const base::Clock> clock) {
  if (provider == provider_code::claude) return start_claude(command, folder, std::move(env), std::move(clock));
  auto process = RpcProcess::start(command, folder, env, {"acp"}, clock);
  if (!process) return base::fail(std::move(process.error()));
  Conversation conversation;
  conversation.process_ = std::make_unique<RpcProcess>(std::move(*process));
  conversation.cwd_ = folder;
  conversation.clock_ = clock ? std::move(clock) : std::shared_ptr<const base::Clock>(std::make_shared<base::SystemClock>());
  conversation.started_ = conversation.clock_->now_mono();
  conversation.kiro_home_ = kiro_session::home(env);
  conversation.mcp_server_ = McpServer::from_env(env);
  conversation.plugins_ = plugins_from_env(env);
  conversation.provider_ = provider;
  json::object params{
      {"protocolVersion", 1},
      {"clientCapabilities", json::object{{"fs", json::object{{"readTextFile", false}, {"writeTextFile", false}}},
                                          {"terminal", false}}},
      {"clientInfo", json::object{{"name", "morvane_deskloom"}, {"title", "Morvane Deskloom"}, {"version", "0.1.4"}}}};
  if (auto sent = conversation.request("initialize", std::move(params), pending::Initialize{}); !sent)
    return base::fail(std::move(sent.error()));
  return conversation;
}

void Conversation::push_event(structured::StructuredEventKind kind, std::optional<LocalTurnId> turn) {
  events_.push(structured::make_event(std::move(kind), turn), state_.session_id);
}

std::vector<structured::ProviderEvent> Conversation::drain_events() { return events_.drain(); }

base::Status Conversation::request(std::string_view method, json::value params, Pending entry) {
  if (pending_.size() > max_pending_requests - 1) return base::fail("Too many pending provider requests; wait or reconnect");
  if (!process_) return base::fail("Provider process has exited");
  const std::uint64_t id = next_request_id_;
  base::json::sort_keys(params);
  json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  if (auto sent = process_->send(std::move(message)); !sent) return sent;
  next_request_id_ = id + 1;
  pending_.emplace(id, std::move(entry));
  return {};
}

std::string Conversation::diagnostics() const {
  if (!process_) return {};
  return process_->redact(base::text::to_utf8_lossy(process_->stderr_snapshot()));
}

void Conversation::stop() {
  if (process_) process_->stop();
  state_.settle_stopped_configuration();
  state_.turn_block.clear();
  std::erase_if(pending_, [](const auto& entry) { return std::holds_alternative<pending::GivenUpPrompt>(entry.second); });
}

json::value Conversation::mcp_servers() const {
  json::array servers;
  if (mcp_server_) {
    servers.push_back(json::object{
        {"name", "deskloom"},
        {"command", mcp_server_->command},
        {"args", json::array{"--mcp-server"}},
        {"env", json::array{json::object{{"name", "MORVANE_DESKLOOM_ENDPOINT"}, {"value", mcp_server_->endpoint}},
                            json::object{{"name", "MORVANE_DESKLOOM_TOKEN"}, {"value", mcp_server_->token}}}}});
  }
  for (const auto& plugin : plugins_) servers.push_back(plugin_acp_value(plugin));
  return servers;
}

base::Status Conversation::new_session() {
  if (claude_) {
    if (state_.initialized && !state_.busy && !state_.session_id) {
      state_.session_id = claude_->session_id;
      state_.context_used.reset();
      state_.context_percent.reset();
      state_.context_size.reset();
      fresh_session_ = true;
      return {};
    }
    return base::fail("Conversation is not ready for session creation");
  }
  if (!state_.turn_block.empty()) return base::fail(state_.turn_block);
  if (!state_.initialized || state_.busy || state_.session_id)
    return base::fail("Conversation is not ready for session creation");
  json::object params{{"cwd", cwd_}, {"mcpServers", mcp_servers()}};
  if (auto sent = request("session/new", std::move(params), pending::NewSession{}); !sent) return sent;
  state_.busy = true;
  return {};
}

std::optional<LocalTurnId> Conversation::current_turn() const {
  if (active_turn_) return active_turn_->turn;
  return std::nullopt;
}

bool Conversation::load_outstanding() const {
  for (const auto& [id, entry] : pending_)
    if (std::holds_alternative<pending::LoadSession>(entry)) return true;
  return false;
}

void Conversation::send_reply(const json::value& id, json::value result) {
  if (!process_) return;
  base::json::sort_keys(result);
  (void)process_->send(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void Conversation::send_error(const json::value& id, std::int64_t code, std::string_view message) {
  if (!process_) return;
  (void)process_->send(
      json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", json::object{{"code", code}, {"message", message}}}});
}

}  // namespace acp
