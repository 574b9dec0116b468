/*
 * Text is decoded once into characters paired with byte offsets; a forward pass then cuts
 * candidates out of the original bytes and keeps those with a known extension. Span positions
 * therefore count characters, while their text is a copy of the bytes. Resolving a path is a
 * separate ladder of prefix tests in which the first match wins. No function here checks that a
 * file exists, and nothing is kept between calls.
 */
#include "media_paths/media_paths.hpp"

#include <array>
#include <filesystem>

#include "base/text.hpp"
#include "providers/discovery.hpp"

namespace media_paths {
namespace {

constexpr std::array<std::string_view, 6> kImageExtensions = {"png", "jpg", "jpeg", "gif", "bmp", "webp"};

bool is_single_delimiter(char32_t c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '|';
}
bool is_quote(char32_t c) { return c == '"' || c == '\'' || c == '`'; }
bool ends_word(char32_t c) { return base::text::is_white_space(c) || is_quote(c) || is_single_delimiter(c); }
bool is_trailing_punctuation(char32_t c) {
  return c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?';
}

struct Char {
  char32_t value;
  std::size_t byte;  // offset of its first byte
};

std::vector<Char> characters(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    auto [value, length] = base::text::decode_at(text, offset);
    out.push_back({value, offset});
    offset += length;
  }
  return out;
}

}  // namespace

// The last dot decides, so "a.png.txt" is refused. A dot at the start or right after a separator
// has no file name before it, so ".png" and "shots/.png" are refused too.
bool is_image_path(std::string_view text) {
  const auto dot = text.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const char before = text[dot - 1];
  if (before == '/' || before == '\\') return false;
  if (text.find("://") != std::string_view::npos) return false;
  const std::string extension = base::text::ascii_lower(text.substr(dot + 1));
  for (auto known : kImageExtensions)
    if (extension == known) return true;
  return false;
}

std::vector<ImageSpan> image_spans(std::string_view text) {
  std::vector<ImageSpan> spans;
  const std::vector<Char> chars = characters(text);
  // Maps a character range to the bytes it covers. An index one past the last character has no
  // entry, so it stands for the end of the text.
  auto bytes_of = [&](std::size_t from, std::size_t to) {
    const std::size_t begin = from < chars.size() ? chars[from].byte : text.size();
    const std::size_t end = to < chars.size() ? chars[to].byte : text.size();
    return text.substr(begin, end - begin);
  };
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i].value;
    if (base::text::is_white_space(c) || is_single_delimiter(c)) {
      ++i;
      continue;
    }
    if (is_quote(c)) {
      std::size_t k = i + 1;
      while (k < chars.size() && chars[k].value != c && chars[k].value != '\n') ++k;
      if (k < chars.size() && chars[k].value == c) {
        const std::string_view inside = bytes_of(i + 1, k);
        // Padded content is not taken as a quoted path. In `see "my shot.png"` the quote is
        // character 4, the span is 5 to 16 and scanning resumes at 17.
        if (!inside.empty() && base::text::trim(inside).size() == inside.size() && is_image_path(inside)) {
          spans.push_back({i + 1, k, std::string(inside)});
          i = k + 1;
          continue;
        }
      }
      // Skips only the opening quote, so what follows is scanned as bare words: "a.png or b" fails
      // as a whole, yet a.png is still found.
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < chars.size() && !ends_word(chars[j].value)) ++j;
    std::size_t e = j;
    while (e > i && is_trailing_punctuation(chars[e - 1].value)) --e;
    const std::string_view word = bytes_of(i, e);
    if (e > i && is_image_path(word)) spans.push_back({i, e, std::string(word)});
    // Resumes at the untrimmed end: for "a.png," the span ends at 5 and scanning goes on from 6.
    i = j;
  }
  return spans;
}

std::string resolve_with_home(std::string_view text, std::string_view workspace,
                              const std::optional<std::string>& home) {
  const std::string_view t = base::text::trim(text);
  if (t.size() >= 2 && (t.starts_with("~/") || t.starts_with("~\\")) && home) {
    const std::filesystem::path joined = std::filesystem::path(*home) / std::filesystem::path(std::string(t.substr(2)));
    return base::text::to_utf8_lossy(joined.native());
  }
  if (t.starts_with("\\\\")) return std::string(t);
  const auto is_ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\')) return std::string(t);
  if (t.starts_with("/")) return std::string(t);
  std::string_view base_folder = workspace;
  while (!base_folder.empty() && (base_folder.back() == '/' || base_folder.back() == '\\')) base_folder.remove_suffix(1);
  if (base_folder.empty()) return std::string(t);
  // A backslash in the workspace selects Windows separators: "C:\work" and "img/a.png" give
  // "C:\work\img\a.png".
  const bool windows = base_folder.find('\\') != std::string_view::npos;
  std::string out(base_folder);
  out += windows ? '\\' : '/';
  for (char c : t) out += (windows && c == '/') ? '\\' : c;
  return out;
}

std::string resolve(std::string_view text, std::string_view workspace) {
  std::optional<std::string> home;
  if (auto found = providers::home_dir()) home = found->string();
  return resolve_with_home(text, workspace, home);
}

}  // namespace media_paths
