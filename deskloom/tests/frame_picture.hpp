#pragma once
// A headless frame as a picture: the toolkit's draw data of the last frame drawn in software, so
// that a test's states can be looked at. Text is drawn from the host's fonts baked again in the
// same atlas; a picture's texture is drawn as its vertices' colour.

#include <string>

#include "gui/headless.hpp"

namespace frame_picture {

// The last frame of `host`, written as a PNG file at `path`; false (and why, on standard error)
// where it could not be written.
bool write(gui::HeadlessHost& host, const std::string& path);

}  // namespace frame_picture
