#pragma once
// A workspace's plugin tab in the main area: the shared plugin's panel with "Retry" once the plugin
// has stopped, or, for a plugin that shows a web page, the page tab with its header.

#include <cstddef>
#include <string_view>

#include "gui/context.hpp"
#include "plugin_tools/plugins_part.hpp"
#include "shell/shell.hpp"
#include "storage/settings.hpp"

namespace shell {

// The workspace's plugin tab for the plugin entry at `entry`; `shown` is false when the entry
// shows no tab (the main area then shows the campus). A press in the panel, or "Refresh" of a
// page the plugin renders, is `request`, for the application to prepare and send to the panel at
// `key`.
PluginTabOutcome plugin_tab_view(gui::Context& context, plugin_tools::PluginsPart& part,
                                 const storage::Workspace* workspace, std::size_t entry);

// What a page tab shows: a web address, or the HTML page a running plugin renders, with the
// panel's busy flag and error when the page comes from a running plugin.
struct PageTab {
  std::string_view title;
  bool address = false;
  std::string_view page;
  bool busy = false;
  std::string_view error;
};
// Draws a page tab into the rest of the current window: the header with the page's controls, the
// error, the open tab's status line, and the page's area, which says that this build shows no web
// pages. The address field edits the open tab's address. True when "Refresh" asked the plugin to
// render its page again.
bool page_tab_view(gui::Context& context, const PageTab& tab, plugin_tools::PageTab& open);

// The address "Go" takes from the field: trimmed, "https://" put in front unless it names "http://"
// or "https://" already; empty for a field of blanks.
std::string page_address(std::string_view typed);

}  // namespace shell
