#pragma once
// Gradients and the decorations built on them: the brand strip, section rules and the
// divider under the title bar.

#include <string_view>

#include "theme/kit.hpp"

namespace theme {

inline constexpr Color BRAND_STOPS[5] = {BLUE, INDIGO, VIOLET, ORCHID, PINK};

// One untextured quad: vertices top-left, top-right, bottom-left, bottom-right.
void gradient_quad(ImDrawList* list, const ImRect& rect, Color top_left, Color top_right, Color bottom_left,
                   Color bottom_right);

// The colour of the brand gradient at slice edge i of 24.
Color brand_edge_colour(int edge);
void brand_bar(ImDrawList* list, const ImRect& rect);

// A spaced heading followed by a hairline that fades to the right.
void tron_rule(std::string_view label, Color accent);

// The violet hairline with a downward glow; returns the 1-point line's rectangle.
ImRect header_divider();

// Adds one vertex with the toolkit's white texel; colours are converted for drawing here.
void add_vertex(ImDrawList* list, ImVec2 pos, Color colour);

}  // namespace theme
