// The Plugin tab: one plugin tab of the host drawn by the local panel renderer from the host's
// plugin document. The form values are seeded again only when the document's revision moves, so
// what the user typed survives documents of the same revision; after the panel sent an action the
// next revision replaces every value. A terminal block of the panel opens the host's terminal.

#include <fmt/format.h>
#include <imgui.h>

#include "plugin_panel_view/plugin_panel_view.hpp"
#include "remote_workspace_ui/terminal_tab.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/widgets.hpp"

namespace remote_workspace_ui {

namespace {

namespace wc = workspace_commands;
namespace surface = workspace_document::surface;

// A terminal block stands for the host's terminal of that block; the viewer opens it beside.
class RemotePanelHost final : public plugin_panel_view::PanelHost {
 public:
  void terminal(const plugin_panel::block::Terminal& block, float height) override {
    ImGui::PushID(block.id.c_str());
    ImGui::BeginChild("remote-plugin-terminal", ImVec2(-1, std::min(height, 90.0f)), true);
    std::string command = block.command;
    for (const std::string& argument : block.args) command += " " + argument;
    ImGui::PushFont(theme::font(gui::Family::Monospace, 13.0f));
    ImGui::TextUnformatted(command.c_str());
    ImGui::PopFont();
    if (block.terminal_id) {
      if (theme::button("Open host terminal")) open = *block.terminal_id;
    } else {
      ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
      ImGui::TextWrapped("The host has not started this terminal yet");
      ImGui::PopStyleColor();
    }
    ImGui::EndChild();
    ImGui::PopID();
  }
  std::optional<std::uint64_t> open;
};

std::optional<plugin_panel::View> read_view(const SharedValue& document) {
  if (!document || !member(*document, "view").is_object()) return std::nullopt;
  auto view = plugin_panel::View::from_value(member(*document, "view"));
  if (!view) return std::nullopt;
  return std::move(*view);
}

}  // namespace

void plugin_tab(Frame& frame) {
  WorkspaceState& state = frame.state;
  if (!state.selected_plugin) {
    ImGui::TextWrapped("%s", no_plugin_chosen.data());
    return;
  }
  const std::uint64_t plugin = *state.selected_plugin;
  const SharedValue document = frame.document(surface::Plugin{plugin});
  const std::optional<plugin_panel::View> view = read_view(document);
  const std::uint64_t revision = count(member(document, "revision")).value_or(0);
  if (revision != state.plugin_revision) {
    if (view) {
      state.plugin_values = plugin_panels::seed_values(view->blocks, state.plugin_values, !state.reseed_plugin_values);
      state.reseed_plugin_values = false;
    }
    state.plugin_revision = revision;
  }

  const std::string name = text(member(document, "name")).value_or("plugin");
  std::string error = text(member(document, "error")).value_or(std::string());
  if (error.empty()) {
    if (auto failed = frame.view.document_errors.find(key_of(surface::Plugin{plugin}));
        failed != frame.view.document_errors.end()) {
      error = failed->second;
    }
  }
  const bool busy = !document || flag(member(*document, "busy")) == std::optional<bool>(true);

  RemotePanelHost host;
  std::optional<plugin_panel::Request> request;
  const float below = frame.editing() ? 0 : ImGui::GetTextLineHeightWithSpacing();
  ImGui::BeginChild(fmt::format("remote-plugin-panel-{}", plugin).c_str(), ImVec2(0, -(frame.footer + below)), false,
                    ImGuiWindowFlags_NoBackground);
  ImGui::BeginDisabled(!frame.editing() || busy);
  request = plugin_panel_view::render({name, error, view ? &*view : nullptr, busy}, state.plugin_values, &host);
  ImGui::EndDisabled();
  ImGui::EndChild();
  if (!frame.editing()) {
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    ImGui::TextWrapped("%s", plugin_needs_administration.data());
    ImGui::PopStyleColor();
  }
  if (request) {
    frame.actions.push_back(wc::PluginPanel{plugin, request->action.value_or(std::string()), request->form});
    state.reseed_plugin_values = true;
  }
  if (host.open) {
    state.selected_terminal = *host.open;
    state.inspector = RemoteTab::Terminal;
    state.refresh_main.reset();
    state.refresh_inspector.reset();
  }
}

}  // namespace remote_workspace_ui
