#pragma once
// Roster cards of the sidebar and the 9-point state marks inside them.

#include <functional>
#include <string_view>

#include "theme/kit.hpp"

namespace theme {

// The card region's response; `content` runs in a horizontal row inside the card.
Response roster_card(bool selected, Color accent, float reserve, const std::function<void()>& content);

enum class StateGlyph { Working, NeedsInput, Ready, Setup, Connecting, Starting, Stopped, Unknown };
// Recognises the exact status words (case-sensitive, whole text).
StateGlyph state_glyph(std::string_view state);
Color state_colour(StateGlyph glyph);

void roster_state_mark(std::string_view state);

}  // namespace theme
