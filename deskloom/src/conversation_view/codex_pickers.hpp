#pragma once
// The Model, Effort and Permissions pickers of a Codex agent's inspector. Full access is chosen
// only through its confirmation's "Enable full access".

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conversation_view/chat_agent.hpp"

namespace conversation_view {

struct PermissionMode {
  codex::Permissions mode;
  std::string_view label;
  std::string_view explanation;
};
// The four modes in the order the picker offers them.
const std::vector<PermissionMode>& permission_modes();
const PermissionMode& permission_mode(codex::Permissions mode);

// The Permissions select; the chosen mode only when it differs from `current`.
std::optional<codex::Permissions> permissions_picker_options(codex::Permissions current,
                                                             const std::vector<codex::Permissions>& offered);
// The Model select: edits `model` in place when a row is picked.
void model_picker(const std::vector<std::pair<std::string, std::string>>& models, std::string& model);
// The field text of the Model select.
std::string model_field_text(const std::vector<std::pair<std::string, std::string>>& models,
                             std::string_view model);
// The Effort select: edits `effort` in place when a row is picked.
void effort_picker(std::string& effort, const std::vector<std::pair<std::string, std::string>>& efforts);

// The mode the picker starts from: the agent's own, else read-only or workspace by `allow_edits`.
codex::Permissions current_permissions(const ChatAgent& agent);

// The three pickers in the inspector's row, then what changed applied to the agent and its Codex
// conversation: the mode, then a model change, else an effort change.
void codex_pickers(ChatAgent& agent);

// What the row's results do, in order (the drawing aside).
void apply_codex_choices(ChatAgent& agent, std::optional<codex::Permissions> mode, const std::string& model,
                         const std::string& effort);

}  // namespace conversation_view
