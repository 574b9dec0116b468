// The links of a row body: web addresses and the paths of images that a click previews.

#include <algorithm>

#include "base/text.hpp"
#include "media_paths/media_paths.hpp"
#include "structured_console/console.hpp"

namespace structured_console {
namespace {

bool stops_web_link(char32_t c) {
  return base::text::is_white_space(c) || c == '"' || c == '\'' || c == ')' || c == '<' || c == '>' || c == ']' ||
         c == '`';
}

bool trailing_punctuation(char c) { return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?'; }

}  // namespace

// Results are cached by row id and rebuilt when the revision differs. The returned reference
// points into the cache entry, so a rebuild for the same row changes what it shows.
const std::vector<Link>& Console::links_of(const Row& row) {
  auto cached = link_cache_.find(row.id);
  if (cached != link_cache_.end() && cached->second.revision == row.revision) return cached->second.links;
  std::vector<Link> web;
  const std::string_view body = row.body;
  std::size_t offset = 0;
  // Counts characters while offset counts bytes; both must move together, since links are stored
  // as character ranges.
  std::size_t index = 0;
  while (offset < body.size()) {
    const std::string_view rest = body.substr(offset);
    if (rest.starts_with("http://") || rest.starts_with("https://")) {
      std::size_t end = offset;
      std::size_t end_index = index;
      while (end < body.size()) {
        auto [character, length] = base::text::decode_at(body, end);
        if (stops_web_link(character)) break;
        end += std::max<std::size_t>(length, 1);
        ++end_index;
      }
      // Trailing punctuation is one byte a character.
      std::size_t trimmed_end = end;
      while (trimmed_end > offset && trailing_punctuation(body[trimmed_end - 1])) --trimmed_end;
      if (trimmed_end - offset >= 10) {
        web.push_back(Link{index, end_index - (end - trimmed_end), std::string(body.substr(offset, trimmed_end - offset)),
                           false});
      }
      // Scanning resumes after the candidate.
      offset = end;
      index = end_index;
      continue;
    }
    offset += std::max<std::size_t>(base::text::decode_at(body, offset).second, 1);
    ++index;
  }
  std::vector<Link> links = web;
  for (auto& span : media_paths::image_spans(body)) {
    bool overlaps = false;
    // Ranges exclude their end, so links that merely touch do not overlap. On an overlap the web
    // address wins, and an image path inside it does not become a second link.
    for (const auto& link : web) overlaps = overlaps || (span.start < link.end && link.start < span.end);
    if (!overlaps) links.push_back(Link{span.start, span.end, std::move(span.text), true});
  }
  // paint_line_text stops at the first link that starts beyond its line and so relies on this
  // order.
  std::stable_sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.start < b.start; });
  auto& entry = link_cache_[row.id];
  entry.revision = row.revision;
  entry.links = std::move(links);
  return entry.links;
}

}  // namespace structured_console
