#pragma once
// Image files that agents mention in their replies: finding the references in a text (so a
// transcript can draw them as links) and turning the path an agent wrote into the one to open.
// Pure text work; only `resolve` asks for the home directory.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace media_paths {

// One image reference; positions count characters (Unicode scalar values), end exclusive.
struct ImageSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string text;
  bool operator==(const ImageSpan&) const = default;
};

// A file name with an image extension (png, jpg, jpeg, gif, bmp, webp in any ASCII case), not a
// web address, not a bare extension.
bool is_image_path(std::string_view text);

// Every image reference in the text, in order, never overlapping: a quoted path (its content
// between the quotes) or a bare word with trailing punctuation removed.
std::vector<ImageSpan> image_spans(std::string_view text);

// The path to open for what an agent wrote: "~/" against the home directory, absolute forms
// (network share, drive, "/") unchanged, anything else joined to the workspace folder.
std::string resolve(std::string_view text, std::string_view workspace);
// The same with the home directory given (none: unknown).
std::string resolve_with_home(std::string_view text, std::string_view workspace,
                              const std::optional<std::string>& home);

}  // namespace media_paths
