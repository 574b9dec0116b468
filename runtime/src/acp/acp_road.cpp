// Starting a conversation on the Agent Client Protocol road, opening a session, and what the road
// checks after each poll's draining: Kiro's effort probe and the answer limit of its requests.

#include "acp/acp_road.hpp"

#include <fmt/format.h>

#include "acp/kiro_session_transfer.hpp"

namespace acp::detail {

namespace json = boost::json;

namespace {

// Requests whose answer the conversation waits for; prompts and the handshake have limits of
// their own (none, and the start-up limit).
bool answer_is_awaited(const Pending& entry) {
  return std::holds_alternative<pending::NewSession>(entry) || std::holds_alternative<pending::LoadSession>(entry) ||
         std::holds_alternative<pending::SetMode>(entry) || std::holds_alternative<pending::SetModel>(entry) ||
         std::holds_alternative<pending::SetConfigOption>(entry) ||
         std::holds_alternative<pending::KiroOptions>(entry) || std::holds_alternative<pending::KiroExecute>(entry);
}

}  // namespace

base::Result<std::unique_ptr<Road>> AcpRoad::start(const providers::Command& command, const std::string& folder,
                                                   std::uint8_t provider, EnvPairs env,
                                                   std::shared_ptr<const base::Clock> clock) {
  auto process = RpcProcess::start(command, folder, env, {"acp"}, clock);
  if (!process) return base::fail(std::move(process.error()));
  std::unique_ptr<AcpRoad> road(new AcpRoad());
  road->process_ = std::make_unique<RpcProcess>(std::move(*process));
  road->cwd_ = folder;
  road->clock_ = std::move(clock);
  road->started_ = road->clock_->now_mono();
  road->kiro_home_ = kiro_session::home(env);
  road->mcp_server_ = McpServer::from_env(env);
  road->plugins_ = plugins::from_env(env);
  road->provider_ = provider;
  json::object params{
      {"protocolVersion", 1},
      {"clientCapabilities", json::object{{"fs", json::object{{"readTextFile", false}, {"writeTextFile", false}}},
                                          {"terminal", false}}},
      {"clientInfo", json::object{{"name", "morvane_deskloom"}, {"title", "Morvane Deskloom"}, {"version", "0.1.4"}}}};
  if (auto sent = road->request("initialize", std::move(params), pending::Initialize{}); !sent)
    return base::fail(std::move(sent.error()));
  return std::unique_ptr<Road>(std::move(road));
}

base::Status AcpRoad::new_session() {
  if (!state_.turn_block.empty()) return base::fail(state_.turn_block);
  if (!state_.initialized || state_.busy || state_.session_id)
    return base::fail("Conversation is not ready for session creation");
  json::object params{{"cwd", cwd_}, {"mcpServers", mcp_servers()}};
  if (auto sent = request("session/new", std::move(params), pending::NewSession{}); !sent) return sent;
  state_.busy = true;
  return {};
}

void AcpRoad::after_drain(base::MonoTime now) {
  if (process_exited()) return;
  expire_requests(now);
  if (provider_ == provider_code::kiro && state_.initialized && state_.session_id && !state_.busy &&
      state_.pending_settings.empty() && !state_.options_probed) {
    state_.options_probed = true;
    // A probe: without an answer the effort choices are simply not offered.
    base::ignore(request_effort(std::nullopt));
  }
}

void AcpRoad::expire_requests(base::MonoTime now) {
  std::vector<std::uint64_t> overdue;
  for (const auto& [id, entry] : pending_) {
    auto sent = sent_at_.find(id);
    if (sent != sent_at_.end() && now - sent->second > answer_limit && answer_is_awaited(entry)) overdue.push_back(id);
  }
  for (auto id : overdue) {
    Pending entry = std::move(pending_.at(id));
    pending_.erase(id);
    sent_at_.erase(id);
    // A late answer finds no entry and is ignored, so the request ends exactly once.
    handle_error(std::move(entry),
                 fmt::format("The provider did not answer within {} seconds", answer_limit.count()));
  }
}

}  // namespace acp::detail
