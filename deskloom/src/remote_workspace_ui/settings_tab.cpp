// The Settings tab: a draft of the workspace's name and project folder that remembers the revision
// it was opened against, so that a save never silently overwrites a change made on the host in
// the meantime; the host folder picker; the workspace document as it came.

#include <imgui.h>

#include "folder_view/folder_view.hpp"
#include "remote_workspace_ui/page.hpp"
#include "remote_workspace_ui/workspace_menu.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/widgets.hpp"

namespace remote_workspace_ui {

namespace {

namespace wc = workspace_commands;
namespace surface = workspace_document::surface;

// A field that text() cannot read becomes an empty string, so a draft can be opened from an
// incomplete document. The revision is taken together with the values, so that the two belong to
// the same state of the host.
SettingsDraft open_draft(const Value& document) {
  const Value& workspace = member(document, "workspace");
  return SettingsDraft{text(member(document, "revision")).value_or(std::string()),
                       text(member(workspace, "name")).value_or(std::string()),
                       text(member(workspace, "directory")).value_or(std::string())};
}

// Drawn while folder_path holds a value. Navigating replaces the path, choosing copies it into the
// draft and closes the picker, and cancelling closes it with the draft untouched.
void folder_picker(Frame& frame, SettingsDraft& draft) {
  WorkspaceState& state = frame.state;
  const SharedValue listing = frame.document(surface::Folders{*state.folder_path});
  // A listing that has not come and one that cannot be read both end as a failed result, so both
  // show the loading line.
  auto read = listing ? read_as<folder_view::Listing>(*listing) : base::Result<folder_view::Listing>(base::fail(""));
  if (!read) {
    ImGui::TextWrapped("Loading host folders\u2026");
  } else if (auto pick = folder_view::show(frame.ui, *read, folder_view::fitted_list_height(*read))) {
    if (const auto* go = std::get_if<folder_view::Navigate>(&*pick)) {
      state.folder_path = go->path;
      state.refresh_main.reset();
    } else {
      draft.directory = std::get<folder_view::Choose>(*pick).path;
      state.folder_path.reset();
      return;
    }
  }
  if (theme::button("Cancel folder selection")) state.folder_path.reset();
}

}  // namespace

void settings_tab(Frame& frame) {
  WorkspaceState& state = frame.state;
  const SharedValue document = frame.document(surface::Workspace{});
  if (!document) return;
  const std::string revision = text(member(*document, "revision")).value_or(std::string());
  // Opened once and then kept: a newer document must not replace what the user is typing.
  if (!state.settings_draft) state.settings_draft = open_draft(*document);
  SettingsDraft& draft = *state.settings_draft;
  // A draft opened at revision "5" keeps its text when the document moves to "6"; only the reload
  // button replaces it.
  if (draft.revision != revision) {
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::AMBER));
    ImGui::TextWrapped("%s", settings_changed.data());
    ImGui::PopStyleColor();
    if (theme::button("Reload host settings and discard draft")) {
      state.settings_draft = open_draft(*document);
      return;
    }
  }
  ImGui::SetNextItemWidth(420);
  theme::input_text("Workspace name", &draft.name);
  ImGui::SetNextItemWidth(420);
  theme::input_text("Host project folder", &draft.directory);
  ImGui::BeginDisabled(!frame.editing());
  if (theme::button("Choose project folder")) {
    state.folder_path = draft.directory;
    state.refresh_main.reset();
  }
  ImGui::EndDisabled();
  if (state.folder_path) folder_picker(frame, draft);
  ImGui::BeginDisabled(!frame.editing());
  if (theme::button("Save workspace settings")) {
    // Sends the revision the draft was opened against, not the document's current one, so that the
    // action says which state the edit was based on.
    frame.actions.push_back(wc::WorkspaceSettings{draft.name, draft.directory, draft.revision});
  }
  ImGui::EndDisabled();
  if (ImGui::CollapsingHeader("Workspace details")) {
    ImGui::PushID("workspace-details");
    full_value(*document);
    ImGui::PopID();
  }
  // Unlike the save, this takes the revision of the document shown now.
  delete_workspace_section(frame, revision);
}

}  // namespace remote_workspace_ui
