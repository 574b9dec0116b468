// The executable's Codex check: start the installed Codex, wait up to 15 seconds for its
// initialisation handshake, and report the outcome in one line.

#include "codex/verify.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/text.hpp"
#include "codex/conversation.hpp"

namespace codex {

namespace {

base::Result<void> handshake(const std::optional<providers::Command>& located, std::chrono::milliseconds limit) {
  if (!located) return base::fail("Codex not found");
  std::error_code error;
  auto folder = std::filesystem::current_path(error);
  if (error) return base::fail(error.message());
  auto conversation = Conversation::start(*located, base::text::to_utf8_lossy(folder.string()));
  if (!conversation) return base::fail(conversation.error());
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (std::chrono::steady_clock::now() > deadline) {
      // What Codex wrote before it stalled is usually the real reason; the time-out alone hides it.
      std::string text = "Handshake timed out: " + conversation->chat().last_error;
      if (auto diagnostics = conversation->diagnostics(); !diagnostics.empty()) text += "\n" + diagnostics;
      return base::fail(text);
    }
    conversation->poll();
    if (conversation->chat().ready) {
      conversation->stop();
      return {};
    }
    if (conversation->exited()) {
      conversation->settle_diagnostics(std::chrono::seconds(2));
      return base::fail(conversation->chat().last_error + "\n" + conversation->diagnostics());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int verify_codex(const std::optional<providers::Command>& located, std::ostream& out, std::ostream& err,
                 std::chrono::milliseconds limit) {
  auto outcome = handshake(located, limit);
  if (outcome) {
    out << "CODEX_HANDSHAKE_PASS: actual installed provider initialized; no thread or model turn started\n";
    out.flush();
    return 0;
  }
  err << "CODEX_HANDSHAKE_FAILED: " << outcome.error() << "\n";
  err.flush();
  return 1;
}

}  // namespace codex
