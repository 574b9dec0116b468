#pragma once
// "--verify-codex": the start-up check of the installed Codex.

#include <chrono>
#include <optional>
#include <ostream>

#include "providers/command.hpp"

namespace codex {

// Starts the located Codex in the current folder and waits for its initialisation handshake.
// Prints "CODEX_HANDSHAKE_PASS: …" to `out` and returns 0, or "CODEX_HANDSHAKE_FAILED: " and the
// reason to `err` and returns 1. `located` is what provider discovery found for Codex (none: "Codex
// not found"). The conversation and its process are gone when this returns.
int verify_codex(const std::optional<providers::Command>& located, std::ostream& out, std::ostream& err,
                 std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace codex
