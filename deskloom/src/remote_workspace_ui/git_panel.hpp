#pragma once
// The Git changes of a remote workspace, drawn by the local Git changes panel from the host's
// "git_changes" and "git_diff" documents. The listing source asks the host for each document at
// most once every 5 s while the panel is drawn; the time of the last accepted request is kept in
// the GUI's memory under an identity made of the view key and the document alone, so the page and
// the sidebar drawing the panel for one workspace share it and ask once between them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "git_changes_view/git_changes_view.hpp"
#include "remote_workspace_ui/network.hpp"

namespace gui {
class Context;
}

namespace remote_workspace_ui {

inline constexpr double git_poll_interval = 5.0;

// The identity under which the last request of `document_key` for the view is kept.
ImGuiID git_poll_identity(std::string_view view_key, std::string_view document_key);

// The listing source of one frame over the view's documents.
git_changes_view::ListingSource git_listing_source(gui::Context& ui, const workspace_network::RemoteView& view,
                                                   Network& network);

// The two places that draw the panel. Each keeps its own "History" / "File changes" switch and
// chosen file; both share the request times above.
enum class GitPlace : std::uint8_t { Sidebar, Page };
// The key of a place's switch and panel: "remote:" and the view key for the sidebar,
// "remote-page:" and the view key for the page's Conversation tab.
std::string git_place_key(GitPlace place, std::string_view view_key);

// The panel itself, in one of its places.
void git_panel(gui::Context& ui, const workspace_network::RemoteView& view, Network& network, GitPlace place);

}  // namespace remote_workspace_ui
