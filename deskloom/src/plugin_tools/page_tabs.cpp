#include "plugin_tools/page_tabs.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "base/json/json.hpp"
#include "base/text.hpp"

namespace plugin_tools {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_name(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':'; }

// Elements whose content is never shown as text.
constexpr std::array hidden = {"script", "style", "head", "template", "noscript", "svg", "iframe", "object", "textarea", "select"};
// Elements that stand on lines of their own.
constexpr std::array blocks = {"address", "article", "aside", "blockquote", "body", "br", "caption", "dd", "details", "dialog",
                               "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2",
                               "h3", "h4", "h5", "h6", "header", "hr", "html", "li", "main", "nav",
                               "ol", "p", "pre", "section", "summary", "table", "tr", "ul"};

template <std::size_t N>
bool among(const std::array<const char*, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The character reference at `at` ("&amp;", "&#233;", "&#xE9;") appended to `out`; returns the
// bytes it took, or 0 when none stands there (the "&" is then a plain character).
std::size_t decode_reference(std::string_view html, std::size_t at, std::string& out) {
  const std::size_t end = html.find(';', at);
  if (end == std::string_view::npos || end - at > 12) return 0;
  const std::string_view name = html.substr(at + 1, end - at - 1);
  if (name.starts_with('#')) {
    const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    const std::string_view digits = name.substr(hex ? 2 : 1);
    std::uint32_t value = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
    if (digits.empty() || parsed.ptr != digits.data() + digits.size()) return 0;
    base::text::append_utf8(out, value == 0 ? base::text::replacement_character : static_cast<char32_t>(value));
    return end - at + 1;
  }
  static constexpr std::pair<std::string_view, std::string_view> named[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "},
      {"copy", "©"}, {"reg", "®"}, {"hellip", "…"}, {"mdash", "—"}, {"ndash", "–"}, {"middot", "·"},
  };
  for (const auto& [key, text] : named) {
    if (name != key) continue;
    out += text;
    return end - at + 1;
  }
  return 0;
}

// Appends the text run `raw` (markup already taken out) to `out`, references decoded and, outside
// preformatted text, each run of white space made one space.
void append_text(std::string_view raw, bool preformatted, std::string& out) {
  for (std::size_t k = 0; k < raw.size();) {
    const char c = raw[k];
    if (c == '&') {
      if (const std::size_t taken = decode_reference(raw, k, out)) {
        k += taken;
        continue;
      }
    }
    if (!preformatted && is_space(c)) {
      if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
      ++k;
      continue;
    }
    out += c;
    ++k;
  }
}

void line_break(std::string& out) {
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (!out.empty() && out.back() != '\n') out += '\n';
}

// The lower-cased name of the tag that starts at `at` (after "<" or "</"), and where it ends.
std::string_view tag_name(std::string_view html, std::size_t at) {
  std::size_t end = at;
  while (end < html.size() && is_name(html[end])) ++end;
  return html.substr(at, end - at);
}

// The first place of `needle` in `html` at or after `from`, letters compared without case.
std::size_t find_folded(std::string_view html, std::string_view needle, std::size_t from) {
  for (std::size_t at = from; at + needle.size() <= html.size(); ++at) {
    if (base::text::equals_ignore_ascii_case(html.substr(at, needle.size()), needle)) return at;
  }
  return std::string_view::npos;
}

}  // namespace

PageText read_page(std::string_view html) {
  PageText page;
  if (const std::size_t open = find_folded(html, "<title", 0); open != std::string_view::npos) {
    const std::size_t start = html.find('>', open);
    const std::size_t close = start == std::string_view::npos ? start : find_folded(html, "</title", start);
    if (close != std::string_view::npos) {
      append_text(html.substr(start + 1, close - start - 1), false, page.title);
      page.title = std::string(base::text::trim(page.title));
    }
  }
  std::string& out = page.text;
  int preformatted = 0;
  for (std::size_t k = 0; k < html.size();) {
    const std::size_t tag = html.find('<', k);
    append_text(html.substr(k, tag == std::string_view::npos ? std::string_view::npos : tag - k), preformatted > 0, out);
    if (tag == std::string_view::npos) break;
    if (html.substr(tag).starts_with("<!--")) {
      const std::size_t end = html.find("-->", tag + 4);
      k = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    const bool closing = tag + 1 < html.size() && html[tag + 1] == '/';
    const std::string name = base::text::ascii_lower(tag_name(html, tag + (closing ? 2 : 1)));
    if (name.empty() && !closing && (tag + 1 >= html.size() || html[tag + 1] != '!')) {
      // A "<" that opens no tag is text.
      out += '<';
      k = tag + 1;
      continue;
    }
    const std::size_t end = html.find('>', tag);
    k = end == std::string_view::npos ? html.size() : end + 1;
    if (!closing && among(hidden, name) && (end == std::string_view::npos || html[end - 1] != '/')) {
      const std::size_t close = find_folded(html, "</" + name, k);
      const std::size_t after = close == std::string_view::npos ? close : html.find('>', close);
      k = after == std::string_view::npos ? html.size() : after + 1;
      continue;
    }
    if (name == "pre") preformatted = std::max(0, preformatted + (closing ? -1 : 1));
    if (among(blocks, name)) line_break(out);
    else if (closing && (name == "td" || name == "th")) out += '\t';
  }
  // Each line without the blanks at its ends, and no empty lines.
  std::string lines;
  for (std::size_t start = 0; start <= out.size();) {
    std::size_t stop = out.find('\n', start);
    if (stop == std::string::npos) stop = out.size();
    const std::string_view line = base::text::trim(std::string_view(out).substr(start, stop - start));
    if (!line.empty()) {
      if (!lines.empty()) lines += '\n';
      lines += line;
    }
    start = stop + 1;
  }
  page.text = std::string(base::text::first_chars(lines, page_text_limit));
  return page;
}

base::Receiver<std::string> PageTab::evaluate(std::string_view script) const {
  auto [sender, receiver] = base::oneshot<std::string>();
  base::json::Value answer = base::json::Value(std::string(page_notice));
  if (script == page_text_script) {
    // An address is never loaded here: where its text would be, the tab shows the notice. An HTML
    // page the tab was not moved away from is the tab's own to read.
    PageText read = !html.empty() && url.empty() ? read_page(html) : PageText{{}, std::string(page_notice)};
    base::json::Object object;
    object.emplace("text", std::move(read.text));
    object.emplace("title", std::move(read.title));
    object.emplace("url", url);
    answer = base::json::Value(std::move(object));
  }
  base::ignore(sender.send(base::json::to_compact(answer).value_or("")));
  return std::move(receiver);
}

PageTab& PageTabs::open(const Key& key, std::string_view page, std::string_view html) {
  PageTab& tab = tabs_[key];
  if (!tab.page) {
    tab.page = std::string(page);
    if (tab.url.empty()) tab.url = std::string(page);
  } else if (*tab.page != page) {
    tab = PageTab{.url = std::string(page), .page = std::string(page)};
  }
  if (tab.html != html) tab.html = std::string(html);
  tab.drawn = true;
  return tab;
}

PageTab* PageTabs::find(const Key& key) {
  auto found = tabs_.find(key);
  return found == tabs_.end() ? nullptr : &found->second;
}

void PageTabs::navigate(const Key& key, std::string_view url) {
  auto [place, made] = tabs_.try_emplace(key);
  PageTab& tab = place->second;
  tab.url = std::string(url);
  tab.status = std::string(page_notice);
  // A tab opened here lives until the next sweep after its first drawing.
  if (made) tab.drawn = true;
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
