#pragma once
// Brings one structured agent's saved records in line with its live state: the saved conversation
// that restores it at the next start, and the recent provider session that can reopen it later.
// It never saves and never fails; the caller saves when any agent reported a change.

#include <optional>
#include <span>
#include <string>

#include "conversation_view/chat_agent.hpp"
#include "storage/settings.hpp"

namespace deskloom {

struct KeptSync {
  // The settings changed.
  bool changed = false;
  // Why the agent's records were left as they were: a value of the agent that the saved document
  // cannot hold (saving it would make every later save fail).
  std::optional<std::string> refusal;
};

// `records_session` is false for an agent that shares its provider session with another agent
// that owns the session's record (`owns_session_record`): its saved conversation is still kept.
KeptSync sync_kept_conversation(conversation_view::ChatAgent& agent, storage::Settings& settings,
                                bool records_session = true);

// Whether the agent at `index` writes the recent-session record of its provider session. Two
// agents on one session (the same provider, account and session id) would overwrite that record
// in turn in every frame; one owns it: a running agent before a stopped one, then the lowest
// identity, then the first in the list.
bool owns_session_record(std::span<const conversation_view::ChatAgent> agents, std::size_t index);

// The longest label a recent provider session keeps, cut at a character boundary.
inline constexpr std::size_t max_session_label_bytes = 200;
inline constexpr std::size_t max_session_effort_bytes = 128;

}  // namespace deskloom
