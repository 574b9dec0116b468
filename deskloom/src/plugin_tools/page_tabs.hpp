#pragma once
// The open page tabs: one record for each plugin tab that shows a web page and is on screen, with
// the address its field holds and a status line under its header. This build has no web view, so
// a page's script is answered at once with the sentence that says so.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/channel.hpp"
#include "storage/settings.hpp"

namespace plugin_tools {

inline constexpr std::string_view page_notice = "Page tabs need Windows or macOS (a native webview); this build has none";

struct PageTab {
  // The page's current address, as its field shows it.
  std::string url;
  // The line under the header; empty for none.
  std::string status;
  // The address the tab was shown with: a new address from the plugin replaces what was typed.
  std::string page;
  // Drawn since the frame's last sweep.
  bool drawn = false;

  // The result of a script run in the page, as JSON text; here always the notice, at once.
  base::Receiver<std::string> evaluate(std::string_view script) const;
};

// The open page tabs by (workspace id, plugin entry id).
class PageTabs {
 public:
  using Key = std::pair<std::uint64_t, std::uint64_t>;

  // The record of a page tab drawn this frame, opened at `page` when it was not open; a tab whose
  // page changed starts again from the new one.
  PageTab& open(const Key& key, std::string_view page);
  PageTab* find(const Key& key);
  // Closes the tabs not drawn since the last sweep; the others wait for the next frame's drawing.
  void sweep();
  // Closes the tabs whose workspace is gone, or whose plugin entry is gone, disabled or has its tab
  // switched off.
  void retain(const storage::Settings& settings);
  bool empty() const { return tabs_.empty(); }

 private:
  std::map<Key, PageTab> tabs_;
};

}  // namespace plugin_tools
