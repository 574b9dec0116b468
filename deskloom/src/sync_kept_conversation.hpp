#pragma once
// Brings one structured agent's saved records in line with its live state: the saved conversation
// that restores it at the next start, and the recent provider session that can reopen it later.
// It never saves and never fails; the caller saves when any agent reported a change.

#include <optional>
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

KeptSync sync_kept_conversation(conversation_view::ChatAgent& agent, storage::Settings& settings);

// The longest label a recent provider session keeps, cut at a character boundary.
inline constexpr std::size_t max_session_label_bytes = 200;
inline constexpr std::size_t max_session_effort_bytes = 128;

}  // namespace deskloom
