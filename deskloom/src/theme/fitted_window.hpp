#pragma once
// Settings-like windows (preferences and dialogs over the application) fit the application's
// window however small the user made it: centred when they appear, never larger than the window
// less a margin on every side, moved back inside when the window shrinks, and their content
// scrolls inside them when it is taller.

namespace theme {

inline constexpr float fitted_margin = 24;

// Sets up the window `name` (as given to `ImGui::Begin`) for its next `Begin`: `width` wide when it
// appears, as tall as its content up to the room there is. Call right before `Begin`.
void fit_next_window(const char* name, float width, float min_width = 320);

}  // namespace theme
