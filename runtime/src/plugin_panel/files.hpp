#pragma once
// Workspace files named by a panel document: read only inside the workspace folder and only up to
// a size, then shown as blocks ("file") or embedded as Base64 ("image").

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "plugin_panel/view.hpp"

namespace plugin_panel {

inline constexpr std::size_t max_file_bytes = std::size_t{2} << 20;

// The file's bytes, or "not found", "outside the workspace", "not a file", "larger than {} MiB" or
// the operating system's text.
base::Result<std::string> read_workspace_file(const std::filesystem::path& workspace, std::string_view path,
                                              std::size_t max_bytes);
base::Result<std::string> read_image(const std::filesystem::path& workspace, std::string_view path);

// The blocks that show a file: a heading for a title, then its content by kind, or an error status.
Blocks render_file(const std::filesystem::path& workspace, std::string_view path, std::string_view kind,
                   std::string_view title);

// Replaces every "file" block of a bounded view (levels 0 to 2) by the blocks that show it.
void expand_files(View& view, const std::filesystem::path& workspace);
// Fills the data of image blocks that name a path and carry none.
void embed_images(View& view, const std::filesystem::path& workspace);
// An image block's data as bytes; none when it is not Base64.
std::optional<std::string> image_bytes(std::string_view data);

// The cells of one comma-separated line.
std::vector<std::string> split_csv(std::string_view line);

}  // namespace plugin_panel
