#pragma once
// Whether a provider's command-line tool is signed in under one account, read from the existing
// login without a conversation turn or a model prompt:
//
//   auto snapshot = account_status::probe(Provider::Claude, command, folder, account_pairs);
//   if (snapshot) show(snapshot->summary); else show(snapshot.error());
//
// Codex is asked through a Codex conversation (its account and rate-limit replies); the other
// tools run their status command once, with their output bounded in size and time. Blocking: the
// caller runs it on a worker thread of its own. Everything the probe starts (child process and its
// group, pipe, conversation) has ended when it returns; it keeps nothing between calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/env_pairs.hpp"
#include "base/result.hpp"
#include "providers/command.hpp"
#include "providers/provider_catalog.hpp"

namespace account_status {

using base::process::EnvPairs;

// The outcome of a check that recognised the tool's answer.
struct Snapshot {
  // One to four lines joined by "\n", ready to show; empty for Codex.
  std::string summary;
  // Codex: the conversation's account ({"unavailable": true} when it could not be read) and
  // rate limits (null when absent). Null for the other tools.
  base::json::Value account;
  base::json::Value rate_limits;
};

inline constexpr std::chrono::milliseconds default_deadline{15'000};
inline constexpr std::chrono::milliseconds codex_poll_interval{30};
// The most output a status command may write; one byte more is refused.
inline constexpr std::size_t output_limit = 16384;
inline constexpr std::uint16_t screen_rows = 40;
inline constexpr std::uint16_t screen_columns = 160;
inline constexpr std::size_t max_sign_in_lines = 4;
inline constexpr std::size_t max_line_chars = 250;

// The failures, as the settings page shows them.
inline constexpr std::string_view codex_incomplete_text = "Account check did not complete. Try Refresh after signing in.";
inline constexpr std::string_view start_failed_text = "Could not start provider account check";
inline constexpr std::string_view missing_output_text = "Missing account check output";
inline constexpr std::string_view timed_out_text = "Account check timed out";
inline constexpr std::string_view read_failed_text = "Could not read account status";
inline constexpr std::string_view output_limit_text = "Account status exceeded the output limit";
inline constexpr std::string_view unrecognized_text =
    "Provider returned no recognized account status. Check its sign-in controls below.";

// Runs the check of `provider` with its `command` in `folder` under the account's `environment`
// pairs. `deadline` bounds the wait for the answer (tests shorten it).
base::Result<Snapshot> probe(provider_catalog::Provider provider, const providers::Command& command,
                             const std::filesystem::path& folder, const EnvPairs& environment,
                             std::chrono::milliseconds deadline = default_deadline);

// The arguments added after the command's own for each tool (none for Codex).
std::vector<std::string> status_arguments(provider_catalog::Provider provider);

// The pieces of a tool check, in the order it applies them.

// Every non-empty value of a pair whose name contains "KEY" or "TOKEN" replaced by "[redacted]".
std::string redact(std::string text, const EnvPairs& environment);
// What a 40 × 160 terminal without scrollback shows after the text (line feeds start new lines).
std::string screen_text(std::string_view text);
// The summary of each tool's answer; empty when nothing is recognised.
std::string claude_summary(std::string_view text);
std::string sign_in_summary(std::string_view screen);  // Kiro and Cursor
std::string opencode_summary(std::string_view screen);
// The summary for `provider` from the redacted output (Claude reads the text, the others the screen).
std::string summary_of(provider_catalog::Provider provider, std::string_view text);

}  // namespace account_status
