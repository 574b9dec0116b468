#pragma once
// Screenshots written as PNG files. Reading images is base::image's (any format, checked).

#include <string>

#include "base/result.hpp"
#include "gui/textures.hpp"

namespace gui {

base::Status write_png(const std::string& path, const Image& image);

}  // namespace gui
