#pragma once
// Every drawing function of the kit on one page: the window's content until the application
// object takes over, and the workload of the kit's frame benchmark.

#include <memory>

#include "gui/context.hpp"

namespace theme {

// Draws the gallery into the current window.
void draw_gallery();

// The window's own chrome (wordmark, window buttons, resize handles) around the gallery.
std::unique_ptr<gui::App> make_gallery_app();

}  // namespace theme
