#pragma once
// Small shared controls: text chips, the startup toggle, meters and progress rails.

#include <string_view>

#include "theme/kit.hpp"

namespace theme {

Response ghost(std::string_view text, Color accent, bool active, bool enabled);
// The width `ghost` takes for `text`.
float ghost_width(std::string_view text);

inline constexpr const char* STARTUP_ON_TOOLTIP = "Saved · Startup enabled\nThis agent will load on startup. Click to disable.";
inline constexpr const char* STARTUP_OFF_TOOLTIP = "Saved · Startup disabled\nThis agent will not load on startup. Click to enable.";
inline constexpr float startup_toggle_size = 20;
Response startup_toggle(bool on);

void meter(std::string_view label, std::string_view value, float fraction);

// A collapsing section's header (the toolkit's, remembering its open state under its label): quiet
// while idle, brighter under the pointer, and no wider than the content region it stands in.
bool section_header(const char* label, int flags = 0);

// Returns the animated fraction shown in this frame.
float progress_rail(std::string_view identity, Color accent, float fraction);

}  // namespace theme
