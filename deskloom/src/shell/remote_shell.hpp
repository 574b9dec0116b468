#pragma once
// The shell's forms for a workspace of another device: the page header with the workspace's
// navigation strip and its "⋯" menu, and the sidebar's remote sections (the remote team list,
// the history or file-changes switch and the host's conversation history). Each draws from the
// current view's documents and the page record of that view, and sends what the user asked for
// through the page's network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "remote_workspace_ui/network.hpp"
#include "remote_workspace_ui/state.hpp"
#include "theme/navigation.hpp"

namespace gui {
class Context;
}

namespace shell {

// The plugin tabs of a remote workspace: the workspace document's "plugins" entries that have a
// numeric "id" and a text "name", in their order.
struct RemotePageTab {
  std::uint64_t plugin = 0;
  std::string name;
};
std::vector<RemotePageTab> remote_page_tabs(const remote_workspace_ui::SharedValue& workspace_document);

// The strip's view value of the page's tab: none for a tab the strip does not name.
std::optional<int> remote_view_value(const remote_workspace_ui::WorkspaceState& state,
                                     const std::vector<RemotePageTab>& tabs);
// A view chosen in the strip becomes the page's tab (main and previous alike), and the new tab's
// documents are asked for in the next frame.
void choose_remote_view(remote_workspace_ui::WorkspaceState& state, int view, const std::vector<RemotePageTab>& tabs);

// The workspace's plate, its views and plugin tabs, and the "⋯" menu button.
void remote_navigation_strip(std::string_view name, const remote_workspace_ui::SharedValue& workspace_document,
                             remote_workspace_ui::WorkspaceState& state);

// The page header of the remote workspace shown, in `rect`; the rest of the row drags the window.
void remote_page_header(gui::Context& context, const workspace_network::RemoteView& view,
                        remote_workspace_ui::WorkspaceState& state, const ImRect& rect);

// The sidebar's sections for the remote workspace shown; nothing before its workspace document.
void remote_sidebar(gui::Context& ui, const workspace_network::RemoteView& view, remote_workspace_ui::Pages& pages,
                    remote_workspace_ui::Network& network);

}  // namespace shell
