#pragma once
// Settings-like windows (preferences and dialogs over the application) fit the application's
// window however small the user made it: centred when they appear, never larger than the window
// below its title bar less a margin on every side, moved back inside when the window shrinks, and
// their content scrolls inside them when it is taller. None covers the title bar's controls.

#include <string_view>

struct ImVec2;

namespace theme {

inline constexpr float fitted_margin = 24;

// The most a fitted window takes: the window below its title bar, less the margin on every side.
ImVec2 fitted_room();

// Sets up the window `name` (as given to `ImGui::Begin`) for its next `Begin`: `width` wide when it
// appears, as tall as its content up to the room there is, or `height` tall up to that room for a
// window whose content fills it. With a `size_key`, a window the user sizes as they read in it
// opens again at the size the user last gave any window of that key in this session, as far as
// the room allows. Call right before `Begin`.
void fit_next_window(const char* name, float width, float min_width = 320, float height = 0,
                     std::string_view size_key = {});

// Moves the open window `name` back inside the application's window below its title bar where
// the user dragged it past an edge or the window shrank under it; a window larger than that room
// keeps its top left corner inside. Call right before `Begin`.
void keep_next_window_inside(const char* name);

// Places the window `name`, which sizes itself, for its next `Begin`: centred when it appears, and
// then centred on the point it stood on in the last frame (where the user moved it, perhaps), so
// that it grows and shrinks about one place, as far as all of it stays inside the window less the
// margin, and below the title bar and `top`, which stand in for the margin there. Call right before
// `Begin`.
void keep_next_window_centred(const char* name, float top = 0);

}  // namespace theme
