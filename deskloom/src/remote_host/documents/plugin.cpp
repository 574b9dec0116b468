// The plugin tab document. Reading it is how a viewer's interest keeps a tab alive: the panel is
// opened when needed (its plugin started on the plugin host's worker) and stamped as shown now, so
// that a tab that refreshes itself keeps refreshing while only a viewer reads it, and the tab's
// terminal blocks get their terminals, so that a viewer can open them as terminals. A web page tab
// has no process and no panel; its document comes from its entry alone.

#include <optional>

#include "plugin_panels/plugin_panels.hpp"
#include "plugin_tools/plugin_tools.hpp"
#include "plugin_tools/plugins_part.hpp"
#include "remote_host/documents/builders.hpp"
#include "storage/settings.hpp"

namespace remote_host::documents::detail {

Built plugin_tab(const Scope& scope, std::uint64_t plugin) {
  const storage::WorkspacePlugin* entry = nullptr;
  for (const storage::WorkspacePlugin& candidate : scope.copy.plugins) {
    if (candidate.id == plugin && plugin_tools::offers_tab(candidate)) {
      entry = &candidate;
      break;
    }
  }
  if (!entry) return base::fail(std::string(no_plugin_tab));
  if (entry->server.command.empty()) {
    Object view;
    view.emplace("blocks", Array());
    view.emplace("title", entry->server.name);
    view.emplace("url", entry->url);
    Object value;
    value.emplace("busy", false);
    value.emplace("error", "");
    value.emplace("name", entry->server.name);
    value.emplace("plugin", entry->id);
    value.emplace("revision", 1);
    value.emplace("view", std::move(view));
    return Value(std::move(value));
  }
  plugin_panels::Panels& panels = scope.live.plugins.panels();
  const plugin_panels::Key key{scope.id.value, entry->id};
  panels.open(key, entry->server, scope.copy.directory).shown_at = plugin_panels::Clock::now();
  sync_plugin_terminals(scope.live, scope.id, entry->id);
  const plugin_panels::Panel* panel = panels.get(key);
  if (!panel) return base::fail(std::string(panel_not_open));
  return panel->document(entry->id);
}

}  // namespace remote_host::documents::detail

namespace remote_host::documents {

void sync_plugin_terminals(Live& live, base::WorkspaceId workspace, std::uint64_t plugin) {
  plugin_panels::Panel* panel = live.plugins.panels().get_mut({workspace.value, plugin});
  if (!panel) return;
  std::vector<std::string> blocks;
  if (panel->view) {
    for (plugin_panel::block::Terminal* block : panel->view->terminals_mut()) {
      auto started = live.plugins.terminals().ensure({workspace.value, plugin, block->id}, block->command, block->args,
                                                     panel->folder, {});
      block->terminal_id = started ? std::optional(*started) : std::nullopt;
      blocks.push_back(block->id);
    }
  }
  live.plugins.terminals().retain_blocks(workspace.value, plugin, blocks);
}

}  // namespace remote_host::documents
