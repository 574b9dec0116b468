// The host's saved launch profiles and the launch form of a new terminal, both over the page's
// one launch draft: picking a profile copies it into the form; launching sends the form with the
// workspace revision of the moment of the press, and the draft stays for the next launch.

#include <imgui.h>

#include "base/json/access.hpp"

#include "remote_workspace_ui/kept_agent_row.hpp"
#include "remote_workspace_ui/terminal_tab.hpp"
#include "storage/launch_profile.hpp"
#include "theme/controls.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/rows.hpp"
#include "theme/widgets.hpp"

namespace remote_workspace_ui {

namespace {

namespace wc = workspace_commands;

struct RowClicks {
  bool review = false;
  bool toggle = false;
  bool forget = false;
};

RowClicks profile_row(const storage::LaunchProfile& profile) {
  RowClicks clicks;
  theme::flat_row(false, theme::ORCHID, [&] {
    const float controls = theme::side_by_side(theme::startup_toggle_size, theme::small_button_width("\u00d7"));
    clicks.review =
        theme::row_label(profile.name, std::nullopt, theme::reserve_at_right(controls, theme::flat_row_margin), false)
            .clicked;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Review launch settings");
    theme::same_line_at_right(controls, theme::flat_row_margin);
    clicks.toggle = theme::startup_toggle(profile.startup).clicked;
    ImGui::SameLine();
    clicks.forget = ImGui::SmallButton("\u00d7");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Forget saved settings on the host; running processes are untouched");
  });
  return clicks;
}

}  // namespace

TerminalDraft review_profile(const Value& row, const Value& document) {
  TerminalDraft draft;
  auto profile = read_as<storage::LaunchProfile>(member(row, "profile"));
  if (!profile) return draft;
  draft.name = profile->name;
  draft.executable = profile->executable;
  draft.args = base::json::to_compact(profile->args).value_or(std::string());
  const auto* ids = member(member(document, "workspace"), "group_ids").if_array();
  if (ids && profile->group < ids->size()) draft.group = count((*ids)[profile->group]).value_or(0);
  draft.save = true;
  return draft;
}

void saved_agents(Frame& frame, const Value& document) {
  if (!ImGui::CollapsingHeader("Saved agents")) return;
  const auto* rows = member(document, "terminal_profiles").if_array();
  if (!rows) return;
  ImGui::PushID("saved-agents");
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const Value& row = (*rows)[i];
    auto profile = read_as<storage::LaunchProfile>(member(row, "profile"));
    if (!profile) continue;
    ImGui::PushID(static_cast<int>(i));
    const RowClicks clicks = profile_row(*profile);
    ImGui::PopID();
    if (clicks.toggle) frame.state.notice = std::string(startup_is_local);
    if (clicks.review) frame.state.terminal_draft = review_profile(row, document);
    const auto revision = text(member(row, "revision"));
    if (clicks.forget && frame.editing() && revision) {
      frame.actions.push_back(wc::ForgetTerminalProfile{profile->name, *revision});
    }
  }
  ImGui::PopID();
}

void launch_terminal(Frame& frame, const Value& document) {
  WorkspaceState& state = frame.state;
  TerminalDraft& draft = state.terminal_draft;
  // A room handed over by the floor's "add agent" opens the form on that room.
  if (state.terminal_room) {
    draft.group = *std::exchange(state.terminal_room, std::nullopt);
    ImGui::SetNextItemOpen(true);
  }
  if (!ImGui::CollapsingHeader("Launch terminal")) return;
  ImGui::PushID("launch-terminal");
  if (member(document, "providers").is_array())
    provider_buttons(member(document, "providers"), draft.executable, draft.args);
  ImGui::TextUnformatted("Name");
  ImGui::SetNextItemWidth(-1);
  theme::input_text("##name", &draft.name);
  ImGui::TextUnformatted("Host executable");
  ImGui::SetNextItemWidth(-1);
  theme::input_text("##executable", &draft.executable);
  ImGui::TextUnformatted("Arguments (JSON array of strings)");
  theme::input_text_multiline("##args", &draft.args, ImVec2(-1, ImGui::GetTextLineHeight() * 4 + 8));
  theme::checkbox("Save launch profile on host", &draft.save);
  const Value& workspace = member(document, "workspace");
  if (member(workspace, "group_ids").is_array() && member(workspace, "groups").is_array()) {
    room_combo("Room", draft.group, room_choices(document));
  }
  ImGui::BeginDisabled(!frame.editing() || draft.group == 0);
  if (theme::button("Launch on host")) {
    if (auto args = launch_arguments(draft.args); !args) {
      state.notice = args.error();
    } else {
      frame.actions.push_back(wc::StartTerminal{draft.group, draft.name, draft.executable, std::move(*args), draft.save,
                                                text(member(document, "revision")).value_or(std::string())});
    }
  }
  ImGui::EndDisabled();
  ImGui::PopID();
}

}  // namespace remote_workspace_ui
