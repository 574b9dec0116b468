#pragma once
// The open page tabs: one record for each plugin tab that shows a web page and is on screen, with
// the address its field holds and a status line under its header. This build has no web view: an
// address is never loaded, and a page runs no script. What the tab itself holds it answers for: an
// agent's navigation moves its address field, and the reading of the page's text is answered from
// the HTML page a plugin drew (an address, which is never loaded, reads as the notice that says
// so). Any other script is answered at once with that notice.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/channel.hpp"
#include "storage/settings.hpp"

namespace plugin_tools {

inline constexpr std::string_view page_notice = "Page tabs need Windows or macOS (a native webview); this build has none";
// The script that reads a page's address, title and visible text (at most 60000 characters).
inline constexpr std::string_view page_text_script =
    "(function(){ return {url: location.href, title: document.title, text: (document.body ? document.body.innerText : "
    "'').slice(0, 60000)}; })()";
// The most characters of a page's text that reading it gives.
inline constexpr std::size_t page_text_limit = 60000;

// What a page's reading gives for an HTML page: its title and its body's visible text, the way a
// browser lays it out as lines (markup, scripts and styles left out, character references
// decoded, runs of white space one space, at most `page_text_limit` characters).
struct PageText {
  std::string title;
  std::string text;
};
PageText read_page(std::string_view html);

struct PageTab {
  // The page's current address, as its field shows it.
  std::string url;
  // The line under the header; empty for none.
  std::string status;
  // The address the tab was shown with: a new address from the plugin replaces what was typed.
  // None until the tab is first drawn (a navigation opened it): the drawing adopts its page then.
  std::optional<std::string> page;
  // The HTML page shown; empty for an address page.
  std::string html;
  // Drawn since the frame's last sweep.
  bool drawn = false;

  // The result of a script run in the page, as JSON text, at once: the page's reading for the
  // page text script, else the notice.
  base::Receiver<std::string> evaluate(std::string_view script) const;
};

// The open page tabs by (workspace id, plugin entry id).
class PageTabs {
 public:
  using Key = std::pair<std::uint64_t, std::uint64_t>;

  // The record of a page tab drawn this frame, opened at `page` when it was not open; a tab whose
  // page changed starts again from the new one.
  // `html` is the HTML page shown, empty for an address page.
  PageTab& open(const Key& key, std::string_view page, std::string_view html = {});
  PageTab* find(const Key& key);
  // An agent's navigation: the tab's address field takes `url` and its status line says the
  // address cannot be loaded here, as "Go" does. A tab not open yet is opened at that address for
  // its first drawing.
  void navigate(const Key& key, std::string_view url);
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
