#pragma once
// Two read-only views under a structured agent's transcript: the provider diagnostics (a chip on
// the rail whose mark tells whether the provider wrote to its standard error or reported an
// error, and the panel it opens with that text and "Copy diagnostics"), and the session details of
// an ACP or Claude Code agent (session id, the telemetry note, the Mode and option pickers, the
// live tools and the latest activity timeline).

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "acp/conversation.hpp"
#include "gui/context.hpp"

namespace conversation_view {

enum class DiagnosticsState : std::uint8_t { ErrorReported = 0, OutputAvailable = 1, NothingReceived = 2 };
// From the conversation's own error text and its diagnostics text.
DiagnosticsState diagnostics_state(std::string_view error, std::string_view diagnostics);
// "error reported", "output available" or "nothing received yet".
std::string_view diagnostics_word(DiagnosticsState state);
// "Private provider diagnostics · " and the state's word.
std::string diagnostics_heading(DiagnosticsState state);

// The "▢ diag" / "▣ diag" chip with the state's mark; true when clicked in this frame.
bool diagnostics_chip(DiagnosticsState state, bool open);
// The diagnostics panel in its framed box; `scroll_id` tells the Codex and ACP panels apart.
void diagnostics_frame(gui::Context& ui, DiagnosticsState state, const std::string& text, const char* scroll_id);

// The telemetry note shows unless the conversation knows both the used tokens and the context
// size, or a percentage.
bool shows_telemetry_note(const acp::State& state);
// The newest `count` timeline entries, newest first.
std::vector<std::string_view> timeline_entries(const std::deque<std::string>& activities, std::size_t count = 20);

// The body of "Additional provider settings and session details"; picker refusals go to `error`.
void session_details(acp::Conversation& conversation, const std::string& session_id, std::string& error);

}  // namespace conversation_view
