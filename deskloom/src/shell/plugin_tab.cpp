// A plugin tab: the shared plugin's panel drawn with the tab's live terminals, "Retry" below a
// plugin that stopped, and the page tab of a plugin that shows a web page. This build has no web
// view, so a page tab draws its header and says so where the page would be; its address can still
// be opened in the user's own browser.

#include "shell/plugin_tab.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "plugin_panel_view/plugin_panel_view.hpp"
#include "plugin_terminals/terminal_hosts.hpp"
#include "plugin_tools/plugin_tools.hpp"
#include "theme/kit.hpp"
#include "theme/widgets.hpp"

namespace shell {

namespace {

constexpr theme::Color status_colour = theme::rgb(0xA0A0AA);

void tip(const char* text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text);
}

}  // namespace

std::string page_address(std::string_view typed) {
  const std::string_view address = base::text::trim(typed);
  if (address.empty()) return {};
  if (address.starts_with("http://") || address.starts_with("https://")) return std::string(address);
  return "https://" + std::string(address);
}

bool page_tab_view(gui::Context& context, const PageTab& tab, plugin_tools::PageTab& open) {
  bool refresh = false;
  ImGui::AlignTextToFramePadding();
  ImGui::PushFont(theme::font(gui::Family::Proportional, 18.0f));
  const std::string_view title = plugin_panel_view::drawable(tab.title, 512);
  ImGui::TextUnformatted(title.data(), title.data() + title.size());
  ImGui::PopFont();
  if (tab.busy) {
    ImGui::SameLine();
    theme::busy_arc(7.0f);
  }
  if (tab.address) {
    // Without a web view there is no history to move through and no page to load again.
    ImGui::BeginDisabled();
    for (const auto& [arrow, hint] : {std::pair{"←", "Back"}, std::pair{"→", "Forward"}, std::pair{"↻", "Reload"}}) {
      ImGui::SameLine();
      theme::button(arrow);
      tip(hint);
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    // The field takes the row's room that "Go" and "Open in browser" leave.
    const float buttons = theme::button_width("Go") + theme::button_width("Open in browser") + 2 * ImGui::GetStyle().ItemSpacing.x;
    ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - std::max(buttons, 150.0f), 120.0f));
    const bool entered = theme::input_text_with_hint("##page-address", "https://", &open.url,
                                                     ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::SameLine();
    // The address cannot be loaded here: the status line says why.
    if ((theme::button("Go") || entered) && !page_address(open.url).empty()) {
      open.url = page_address(open.url);
      open.status = plugin_tools::page_notice;
    }
    ImGui::SameLine();
    if (theme::button("Open in browser")) {
      // A browser that cannot be started leaves the tab as it is.
      if (const std::string address = page_address(open.url); !address.empty()) {
        (void)context.shell().open_url(address);
      }
    }
    tip("Opens the current address in your own browser");
  } else {
    ImGui::SameLine();
    ImGui::BeginDisabled(tab.busy);
    refresh = theme::button("Refresh");
    ImGui::EndDisabled();
    tip("Asks the plugin for its page again");
  }
  if (!tab.error.empty()) plugin_panel_view::wrapped_text(tab.error, plugin_panel_view::error_colour);
  if (!open.status.empty()) plugin_panel_view::wrapped_text(open.status, status_colour, 11.0f);
  // The rest of the tab is the page's.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 room = ImGui::GetContentRegionAvail();
  ImGui::GetWindowDrawList()->AddText(theme::font(gui::Family::Proportional, 13.0f), 13.0f, ImVec2(at.x + 8, at.y + 8),
                                      theme::col(plugin_panel_view::error_colour), plugin_tools::page_notice.data(),
                                      plugin_tools::page_notice.data() + plugin_tools::page_notice.size());
  ImGui::Dummy(ImVec2(std::max(room.x, 1.0f), std::max(room.y, 29.0f)));
  return refresh;
}

PluginTabOutcome plugin_tab_view(gui::Context& context, plugin_tools::PluginsPart& part,
                                 const storage::Workspace* selected, std::size_t index) {
  PluginTabOutcome outcome;
  if (!selected) return outcome;
  const storage::Workspace& workspace = *selected;
  if (index >= workspace.plugins.size()) return outcome;
  const storage::WorkspacePlugin entry = workspace.plugins[index];
  if (!entry.enabled || !entry.panel) return outcome;
  outcome.shown = true;
  if (!plugin_tools::offers_tab(entry)) {
    plugin_panel_view::wrapped_text(entry.server.name, theme::TEXT, 18.0f);
    plugin_panel_view::wrapped_text(plugin_tools::no_tab_sentence(entry.server.name), theme::TEXT_DIM);
    return outcome;
  }
  const plugin_panels::Key key{workspace.id.value, entry.id};
  if (entry.server.command.empty()) {
    page_tab_view(context, {entry.server.name, true, entry.url}, part.page_tabs().open(key, entry.url));
    return outcome;
  }
  outcome.key = key;
  plugin_panels::Panel& panel = part.panels().process(key, entry.server, workspace.directory, true);
  panel.shown_at = plugin_panels::Clock::now();
  if (!panel.view && !panel.busy && panel.error.empty()) panel.send(plugin_panel::Request{});
  if (panel.view && (!panel.view->html.empty() || !panel.view->url.empty())) {
    const bool html = !panel.view->html.empty();
    const PageTab tab{entry.server.name, !html, html ? panel.view->html : panel.view->url, panel.busy, panel.error};
    // An empty request makes the plugin render its page again. An HTML page has no address.
    plugin_tools::PageTab& open = part.page_tabs().open(key, html ? std::string_view() : tab.page,
                                                        html ? std::string_view(tab.page) : std::string_view());
    if (page_tab_view(context, tab, open)) outcome.request = plugin_panel::Request{};
    return outcome;
  }
  ImGui::BeginChild("plugin-panel", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  const plugin_panel_view::PanelDisplay display{entry.server.name, panel.error,
                                                panel.view ? &*panel.view : nullptr, panel.busy, panel.image_keys};
  plugin_terminals::DesktopPanelHost terminals(context, part.terminals(), workspace.directory, key.first,
                                               key.second);
  outcome.request = plugin_panel_view::render(display, panel.values, &terminals);
  terminals.finish(panel.view ? &*panel.view : nullptr);
  if (panel.stopped()) {
    const bool retry = theme::button("Retry");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Starts the plugin again");
    if (retry) {
      part.panels().restart(key, workspace.directory);
      outcome.request.reset();
    }
  }
  ImGui::EndChild();
  return outcome;
}

}  // namespace shell
