#pragma once
// Screenshots written as PNG files. Reading images is base::image's (any format, checked).

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "gui/textures.hpp"

namespace gui {

base::Status write_png(const std::string& path, const Image& image);
// A self-test's screenshot: replaces the file, making its folder; a failure prints "Screenshot
// save failed: " and why on standard error and changes nothing else.
void save_screenshot(std::string_view file, const Image& image);

}  // namespace gui
