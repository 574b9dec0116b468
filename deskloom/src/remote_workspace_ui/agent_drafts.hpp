#pragma once
// The agent card's edits of one remote workspace that outlive a frame: per agent, the name and
// room being edited and the settings of a Codex conversation not yet created, and the one retire
// confirmation that may be open.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace remote_workspace_ui {

// The name being edited, the name the edit started from (none while the name is not being
// edited) and the room chosen for the agent.
struct PresentationDraft {
  std::string name;
  std::optional<std::string> started_from;
  // The name field has the keyboard.
  bool open = false;
  std::optional<std::uint64_t> room;
};

// The settings of a Codex conversation the host is to create, taken from the host's values the
// first time the card of that agent is drawn.
struct CodexSessionDraft {
  std::string model;
  bool allow_edits = false;
  bool coordination = false;
};

struct AgentCardDrafts {
  std::map<std::uint64_t, PresentationDraft> presentation;
  std::map<std::uint64_t, CodexSessionDraft> codex_sessions;
  // The agent whose retire confirmation is open.
  std::optional<std::uint64_t> retire_request;
};

}  // namespace remote_workspace_ui
