#pragma once
// "--verify-kiro-acp": the start-up and session check of the installed Kiro CLI, run through the
// same structured agent the window uses.

#include <chrono>
#include <optional>
#include <ostream>

#include "providers/command.hpp"

namespace conversation_view {

// Starts the located Kiro in the current folder and waits until it has created a session.
// Prints "KIRO_ACP_HANDSHAKE_PASS: …" to `out` and returns 0, or "KIRO_ACP_HANDSHAKE_FAILED: " and
// the reason to `err` and returns 1. The agent and its provider process are gone when it returns.
int verify_kiro_acp(const std::optional<providers::Command>& located, std::ostream& out, std::ostream& err,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace conversation_view
