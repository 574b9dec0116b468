/*
 * Reads files under a workspace folder and turns them into blocks of a panel view. Every read goes
 * through read_workspace_file, which resolves the path, checks where it really lies and caps its
 * size; failures come back as sentences that end up in a status block or an image's alt text.
 * expand_files swaps file blocks for what render_file builds, and embed_images fills image blocks
 * with Base64. Both change the view in place, and images from render_file already carry data, so
 * the two can run in either order.
 */
#include "plugin_panel/files.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/fs/file.hpp"
#include "base/hash.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"

namespace plugin_panel {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, so /work/app does not contain /work/app2, which a plain string
// prefix test would accept. It looks only at the names, so both paths must already be canonical,
// or ".." and symbolic links would defeat it. The folder counts as inside itself.
bool inside(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

// Changes the bytes A to Z only, so multi-byte UTF-8 characters pass through intact and the result
// does not depend on the locale.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Only what follows the last dot of the file name counts: "notes.v2.MD" gives "markdown". A name
// without a dot, or whose only dot comes first, such as ".json", is "code".
std::string kind_by_extension(std::string_view path) {
  const std::string name = fs::path(std::string(path)).filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "code";
  const std::string extension = name.substr(dot + 1);
  if (!base::text::is_valid_utf8(extension)) return "code";
  const std::string lower = ascii_lower(extension);
  if (lower == "md" || lower == "markdown") return "markdown";
  if (lower == "csv") return "csv";
  if (lower == "png" || lower == "jpg" || lower == "jpeg") return "image";
  if (lower == "txt" || lower == "log") return "text";
  if (lower == "json") return "json";
  return "code";
}

// The first line that is not blank becomes the columns and later ones become rows.
// "a,b\r\n\r\n1,2" gives columns a and b and the single row 1, 2, since the middle line is blank
// once its carriage return is removed.
block::Table csv_table(std::string_view text) {
  block::Table table;
  bool have_columns = false;
  for (;;) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!base::text::is_blank(line)) {
      if (have_columns) table.rows.push_back(Row{split_csv(line), std::nullopt, ""});
      else table.columns = split_csv(line);
      have_columns = true;
    }
    // With no line feed left, substr above has taken the whole rest, so the last line counts even
    // without a line ending.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return table;
}

// Text that does not parse, or cannot be written out again, is returned as it came, so a broken
// JSON file is still shown.
std::string pretty_json(std::string text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return text;
  base::json::sort_keys(*parsed);
  auto pretty = base::json::to_pretty(*parsed);
  return pretty ? std::move(*pretty) : text;
}

void expand_in(Blocks& blocks, const fs::path& workspace, std::size_t depth) {
  for (std::size_t i = 0; i < blocks.size();) {
    if (auto* file = std::get_if<block::File>(&blocks[i].kind)) {
      // Rendered before the erase below, because file points into the block that is about to be
      // removed.
      Blocks shown = render_file(workspace, file->path, file->kind, file->title);
      blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));
      blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(i), std::make_move_iterator(shown.begin()),
                    std::make_move_iterator(shown.end()));
      // Steps over the inserted blocks. Moving from the elements leaves shown.size() unchanged,
      // and a file that yields no blocks would leave i on the block that followed.
      i += shown.size();
      continue;
    }
    // Lists at depth 0 and 1 open their cards and columns, so lists down to depth 2 are expanded.
    // This matches Bounder, which empties containers found at depth 2.
    if (depth <= 1) {
      if (auto* card = std::get_if<block::Card>(&blocks[i].kind)) expand_in(card->blocks, workspace, depth + 1);
      if (auto* columns = std::get_if<block::Columns>(&blocks[i].kind))
        for (Blocks& column : columns->columns) expand_in(column, workspace, depth + 1);
    }
    ++i;
  }
}

void embed_in(Blocks& blocks, const fs::path& workspace) {
  for (Block& block : blocks) {
    if (auto* image = std::get_if<block::Image>(&block.kind)) {
      // Data that is already there wins over the path, and an image with neither is left alone.
      if (image->path.empty() || !image->data.empty()) continue;
      auto bytes = read_image(workspace, image->path);
      if (bytes) {
        image->data = base::base64_encode(*bytes);
      } else {
        // The alt text "Sales" becomes "Sales (image unavailable: not found)". The second trim
        // removes the leading space that an empty alt text would leave.
        std::string alt = fmt::format("{} (image unavailable: {})", base::text::trim(image->alt), bytes.error());
        image->alt = std::string(base::text::trim(alt));
      }
    } else if (auto* card = std::get_if<block::Card>(&block.kind)) {
      embed_in(card->blocks, workspace);
    } else if (auto* columns = std::get_if<block::Columns>(&block.kind)) {
      for (Blocks& column : columns->columns) embed_in(column, workspace);
    }
  }
}

}  // namespace

base::Result<std::string> read_workspace_file(const fs::path& workspace, std::string_view path, std::size_t max_bytes) {
  std::error_code error;
  const fs::path root = fs::canonical(workspace, error);
  if (error) return base::fail(error.message());
  // Resolves ".." and symbolic links before the containment check, so the check sees the real
  // location. An absolute path replaces root in the join and is then judged by the same check.
  // Resolution needs an existing target, hence "not found".
  const fs::path target = fs::canonical(root / fs::path(std::string(path)), error);
  if (error) return base::fail("not found");
  if (!inside(root, target)) return base::fail("outside the workspace");
  const fs::file_status status = fs::status(target, error);
  if (error) return base::fail(error.message());
  if (!fs::is_regular_file(status)) return base::fail("not a file");
  const auto size = fs::file_size(target, error);
  if (error) return base::fail(error.message());
  const std::string too_large = fmt::format("larger than {} MiB", max_bytes / 1048576);
  // A file of exactly max_bytes is accepted.
  if (size > max_bytes) return base::fail(too_large);
  // Read at most one byte more than allowed: a file that grew since its size was taken is refused.
  auto bytes = base::fs::read_bounded(target, max_bytes);
  if (!bytes) {
    if (bytes.error().kind == base::fs::ReadFailureKind::TooLarge) return base::fail(too_large);
    return base::fail(std::move(bytes.error().sentence));
  }
  return std::move(*bytes);
}

base::Result<std::string> read_image(const fs::path& workspace, std::string_view path) {
  return read_workspace_file(workspace, path, max_file_bytes);
}

// The heading is added before the read, so a failed file still appears under its title. A kind
// other than "auto" or empty overrides the extension, and an unknown kind is shown like code.
Blocks render_file(const fs::path& workspace, std::string_view path, std::string_view kind, std::string_view title) {
  Blocks out;
  if (!title.empty()) out.push_back(Block{block::Heading{std::string(title), ""}});
  auto bytes = read_workspace_file(workspace, path, max_file_bytes);
  if (!bytes) {
    out.push_back(Block{block::Status{fmt::format("{}: {}", path, bytes.error()), "error"}});
    return out;
  }
  const std::string chosen = kind == "auto" || kind.empty() ? kind_by_extension(path) : std::string(kind);
  // Images leave before the UTF-8 conversion below, which would replace bytes of their binary
  // content.
  if (chosen == "image") {
    out.push_back(Block{block::Image{std::string(path), base::base64_encode(*bytes), std::string(path), std::nullopt}});
    return out;
  }
  std::string text = base::text::to_utf8_lossy(*bytes);
  if (chosen == "csv") out.push_back(Block{csv_table(text)});
  else if (chosen == "json") out.push_back(Block{block::Text{pretty_json(std::move(text)), "small", true, ""}});
  else if (chosen == "text") out.push_back(Block{block::Text{std::move(text), "", false, ""}});
  else if (chosen == "markdown") out.push_back(Block{block::Markdown{std::move(text)}});
  else out.push_back(Block{block::Text{std::move(text), "small", true, ""}});
  return out;
}

void expand_files(View& view, const fs::path& workspace) { expand_in(view.blocks, workspace, 0); }

void embed_images(View& view, const fs::path& workspace) { embed_in(view.blocks, workspace); }

std::optional<std::string> image_bytes(std::string_view data) { return base::base64_decode(data); }

// Returns one cell more than there are commas outside quotes, so an empty line gives one empty
// cell. The line a,"b,""c""", gives three cells: a, then b,"c" and an empty one. A quote left open
// runs to the end of the line.
std::vector<std::string> split_csv(std::string_view line) {
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      if (!quoted) {
        quoted = true;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        cells.back().push_back('"');
        // Skips the second quote of the pair, which would otherwise close the quoted part.
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == ',' && !quoted) {
      cells.emplace_back();
    } else {
      cells.back().push_back(c);
    }
  }
  return cells;
}

}  // namespace plugin_panel
