// The Kiro check of the command line.

#include "conversation_view/verify_kiro.hpp"

#include <filesystem>
#include <thread>

#include "base/text.hpp"
#include "conversation_view/chat_agent.hpp"
#include "mcp_server/mcp_server.hpp"

namespace conversation_view {

namespace {

std::string conversation_failure(const ChatAgent& agent) {
  // The fixed text at the call sites stands alone when this is empty; the check also guards the
  // dereferences of `conversation` below.
  if (!agent.acp()) return {};
  return agent.conversation->error() + "\n" + agent.conversation->diagnostics();
}

// Nothing chosen still waits for the provider and no request waits for its answer.
bool settled(const ChatAgent& agent) {
  // An empty effort means none was chosen and holds nothing up; a chosen one blocks until it is
  // marked applied.
  if (!agent.pending_model.empty() || (!agent.effort.empty() && !agent.effort_applied)) return false;
  if (agent.conversation && agent.conversation->working()) return false;
  return true;
}

}  // namespace

int verify_kiro_acp(const std::optional<providers::Command>& located, std::ostream& out, std::ostream& err,
                    std::chrono::milliseconds limit) {
  auto failed = [&](const std::string& text) {
    err << "KIRO_ACP_HANDSHAKE_FAILED: " << text << "\n";
    err.flush();
    return 1;
  };
  if (!located) return failed("Kiro CLI not found");
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  // The error-code overload reports an unreadable current folder as a normal failure, before any
  // agent is started.
  if (error) return failed(error.message());
  const std::string folder = base::text::to_utf8_lossy(current.string());
  ChatAgent agent = ChatAgent::start_acp_with_env("Kiro verification", 0, base::GroupId{}, ProviderKind::Kiro,
                                                  *located, folder, {});
  agent.open_session = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Tested before polling, so a zero limit fails without a single poll, while a session found by
    // a poll that overruns the deadline still passes.
    if (std::chrono::steady_clock::now() >= deadline) {
      return failed("GUI-owned handshake/session setup timed out: " + conversation_failure(agent));
    }
    agent.poll();
    if (agent.bridge) mcp_server::answer_without_owner(*agent.bridge);
    // A session id alone is not enough: with a model still pending the loop goes round again.
    // Success is tested before `stopped`, so it wins when both hold after one poll.
    if (auto session = agent.session_id(); session && settled(agent)) {
      if (agent.conversation) agent.conversation->stop();
      out << "KIRO_ACP_HANDSHAKE_PASS: GUI-owned provider initialized and created session " << *session
          << "; no model turn started\n";
      out.flush();
      return 0;
    }
    if (agent.stopped) return failed(agent.acp() ? conversation_failure(agent) : "ACP startup failed");
    // Keeps the loop from spinning; the default limit of 20 s allows at most about 1000 passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace conversation_view
