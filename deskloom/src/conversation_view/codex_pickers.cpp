/*
 * Draws a Codex agent's model, effort and permission selects in one row and applies what was
 * picked once the row is done. The selects work on local copies of the conversation's model and
 * effort, while the permission select hands back a mode only when it changed. Those results are
 * then compared with the conversation, so an untouched row sends nothing. One table of modes
 * supplies the labels, the explanations and the order of the permission rows.
 */
#include "conversation_view/codex_pickers.hpp"

#include <imgui.h>

#include <algorithm>

#include "theme/panel_kit.hpp"
#include "theme/palette.hpp"

namespace conversation_view {

namespace {

// Starts with a space because the tooltip appends it directly to a mode's explanation.
constexpr std::string_view kNextTurn = " Applies to the next turn; does not answer pending approvals.";

// Keeps 40 pixels of the window free, up to the limit. With a limit of 260, a window 800 wide
// gives 260, one 200 wide gives 160, and one 30 wide gives 1 instead of a negative width. The
// limit itself must be at least 1, as std::clamp requires ordered bounds.
float popup_width(float limit) {
  return std::clamp(ImGui::GetMainViewport()->Size.x - 40.0f, 1.0f, limit);
}

}  // namespace

// Built on the first call and kept for the whole run, so references to its entries, such as those
// permission_mode returns, stay valid. Read-only must stay first: it is the fallback there.
const std::vector<PermissionMode>& permission_modes() {
  static const std::vector<PermissionMode> modes = {
      {codex::Permissions::ReadOnly, "Read-only", "Read-only sandbox; Codex can ask for approval to expand access."},
      {codex::Permissions::Workspace, "Workspace",
       "Allow workspace edits; Codex asks before expanding sandbox access."},
      {codex::Permissions::Auto, "Auto (sandboxed)",
       "Allow workspace edits without approval prompts. Operations blocked by the sandbox fail rather than asking. "
       "Network access remains restricted."},
      {codex::Permissions::FullAccess, "Full access",
       "No Codex sandbox or command approval prompts. Commands can modify files outside this workspace and access "
       "the network with your OS permissions."},
  };
  return modes;
}

const PermissionMode& permission_mode(codex::Permissions mode) {
  for (const PermissionMode& entry : permission_modes()) {
    if (entry.mode == mode) return entry;
  }
  // A mode missing from the table is shown as Read-only, the entry with the least access.
  return permission_modes().front();
}

std::optional<codex::Permissions> permissions_picker_options(codex::Permissions current,
                                                             const std::vector<codex::Permissions>& offered) {
  const PermissionMode& shown = permission_mode(current);
  std::optional<codex::Permissions> choice;
  theme::inspector::select("codex-footer-permissions", "Permissions", shown.label, [&] {
    theme::inspector::caption(
        "For this agent, from the next turn. Pending requests still need an answer. Saved across restarts.");
    for (codex::Permissions mode : offered) {
      const PermissionMode& entry = permission_mode(mode);
      const std::string label(entry.label);
      if (mode != codex::Permissions::FullAccess) {
        if (theme::inspector::option(label, mode == current)) choice = mode;
        // ImGui's hover test refers to the last item drawn, so it must directly follow its row.
        // The length is passed because a string_view need not end in a null character.
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%.*s", static_cast<int>(entry.explanation.size()),
                                                      entry.explanation.data());
        continue;
      }
      // Full access is never picked by one click: its confirmation asks first.
      if (ImGui::BeginMenu("Full access…")) {
        // The wrap position and the text colour are stacks in ImGui: each push needs its pop
        // before the menu ends, or the setting leaks into later widgets. EndMenu is called only
        // when BeginMenu returned true.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + popup_width(280));
        ImGui::PushStyleColor(ImGuiCol_Text, theme::to_im(theme::rgb(0xFFB20A)));
        ImGui::TextWrapped("%.*s", static_cast<int>(entry.explanation.size()), entry.explanation.data());
        ImGui::PopStyleColor();
        ImGui::TextWrapped(
            "Only enable for a trusted task. This choice is saved for this agent; organization restrictions still "
            "apply.");
        ImGui::PopTextWrapPos();
        if (ImGui::Button("Enable full access")) {
          choice = codex::Permissions::FullAccess;
          ImGui::CloseCurrentPopup();
        }
        ImGui::EndMenu();
      }
    }
    // Closes the list after a pick from any row, including the confirmed Full access.
    if (choice) ImGui::CloseCurrentPopup();
  }, popup_width(260));
  // The field's own tooltip is held back while a popup is open, so that it does not cover the
  // list.
  if (ImGui::IsItemHovered() && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) {
    ImGui::SetTooltip("%.*s%.*s", static_cast<int>(shown.explanation.size()), shown.explanation.data(),
                      static_cast<int>(kNextTurn.size()), kNextTurn.data());
  }
  // Picking the mode already shown returns nothing, so an agent whose mode was only derived from
  // allow_edits keeps its own mode unset.
  if (choice && *choice != current) return choice;
  return std::nullopt;
}

// Falls back in two steps: a model that is not in the list is shown by its identifier, and an
// empty one as "Provider default".
std::string model_field_text(const std::vector<std::pair<std::string, std::string>>& models,
                             std::string_view model) {
  for (const auto& [id, display] : models) {
    if (id == model) return display;
  }
  if (!model.empty()) return std::string(model);
  return "Provider default";
}

void model_picker(const std::vector<std::pair<std::string, std::string>>& models, std::string& model) {
  theme::inspector::select("codex-footer-model", "Model", model_field_text(models, model), [&] {
    for (const auto& [id, display] : models) {
      // The identifier scopes each row, so two models with the same display name remain separate
      // items to ImGui.
      ImGui::PushID(id.c_str());
      if (theme::inspector::option(display, id == model)) model = id;
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", display.c_str());
      ImGui::PopID();
    }
  });
}

void effort_picker(std::string& effort, const std::vector<std::pair<std::string, std::string>>& efforts) {
  // "Default" is only display text; the effort itself stays empty until a row is picked.
  const std::string shown = effort.empty() ? "Default" : effort;
  theme::inspector::select("codex-footer-effort", "Effort", shown, [&] {
    for (const auto& [value, description] : efforts) {
      ImGui::PushID(value.c_str());
      if (theme::inspector::option(value, value == effort)) effort = value;
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", description.c_str());
      ImGui::PopID();
    }
  }, 0.0f, "Applies to the next turn; the current conversation is kept.");
}

codex::Permissions current_permissions(const ChatAgent& agent) {
  if (agent.permissions) return *agent.permissions;
  return agent.allow_edits ? codex::Permissions::Workspace : codex::Permissions::ReadOnly;
}

void apply_codex_choices(ChatAgent& agent, std::optional<codex::Permissions> mode, const std::string& model,
                         const std::string& effort) {
  if (!agent.codex()) return;
  codex::Conversation& conversation = *agent.codex();
  // Handled before the model, whose branch returns early, so a mode picked in the same frame is
  // not lost. It is stored in the agent as well because each poll hands the agent's mode over
  // again. Auto, for example, sets allow_edits to true; only Read-only sets it to false.
  if (mode) {
    agent.permissions = *mode;
    agent.allow_edits = *mode != codex::Permissions::ReadOnly;
    conversation.set_permissions(*mode);
  }
  // A new model may not offer the effort in use: the agent keeps the one the conversation settles
  // on, and the effort picked in the same frame waits for the row to show the new model's list.
  if (model != conversation.chat().model) {
    if (auto switched = agent.conversation->set_model(agent, model); !switched) agent.error = switched.error();
    return;
  }
  if (effort != conversation.effort()) {
    if (auto accepted = agent.conversation->set_effort(agent, effort); !accepted) agent.error = accepted.error();
  }
}

void codex_pickers(ChatAgent& agent) {
  if (!agent.codex()) return;
  codex::Conversation& conversation = *agent.codex();
  std::string model = conversation.chat().model;
  std::string effort = conversation.effort();
  // Read before the row is drawn, so this frame's list belongs to the model in use before any
  // pick.
  const auto efforts = conversation.effort_options();
  std::optional<codex::Permissions> mode;
  std::vector<codex::Permissions> offered;
  for (const PermissionMode& entry : permission_modes()) offered.push_back(entry.mode);
  theme::inspector::Controls style;
  theme::inspector::triple([&] { model_picker(conversation.chat().models, model); },
                           [&] { effort_picker(effort, efforts); },
                           [&] { mode = permissions_picker_options(current_permissions(agent), offered); });
  apply_codex_choices(agent, mode, model, effort);
}

}  // namespace conversation_view
