#include "plugin_tools/page_tabs.hpp"

#include "base/json/json.hpp"

namespace plugin_tools {

base::Receiver<std::string> PageTab::evaluate(std::string_view) const {
  auto [sender, receiver] = base::oneshot<std::string>();
  base::ignore(sender.send(base::json::to_compact(base::json::Value(std::string(page_notice))).value_or("")));
  return std::move(receiver);
}

PageTab& PageTabs::open(const Key& key, std::string_view page) {
  PageTab& tab = tabs_[key];
  if (tab.page != page) tab = PageTab{.url = std::string(page), .page = std::string(page)};
  tab.drawn = true;
  return tab;
}

PageTab* PageTabs::find(const Key& key) {
  auto found = tabs_.find(key);
  return found == tabs_.end() ? nullptr : &found->second;
}

void PageTabs::sweep() {
  std::erase_if(tabs_, [](const auto& tab) { return !tab.second.drawn; });
  for (auto& [key, tab] : tabs_) tab.drawn = false;
}

void PageTabs::retain(const storage::Settings& settings) {
  std::erase_if(tabs_, [&](const auto& tab) {
    for (const storage::Workspace& workspace : settings.workspaces) {
      if (workspace.id.value != tab.first.first) continue;
      for (const storage::WorkspacePlugin& entry : workspace.plugins) {
        if (entry.id == tab.first.second) return !entry.enabled || !entry.panel;
      }
      return true;
    }
    return true;
  });
}

}  // namespace plugin_tools
