#pragma once
// The few drawing steps the plans page is built from: texts at the page's sizes and colours,
// buttons that can be disabled with a reason, inputs bound to strings and the card frame.
// Each records what it drew in the frame record, so tests and the test window can find it.

#include <functional>
#include <string>
#include <string_view>

#include "plans_view/page.hpp"
#include "theme/kit.hpp"

namespace plans_view::widgets {

inline constexpr theme::Color ERROR_RED = theme::rgb(0xFF8080);
inline constexpr float SMALL = 11.0f;
inline constexpr float META = 10.5f;

FrameRecord& record();

// Wrapped text in the proportional family.
void text(std::string_view s, float size, theme::Color colour);
void small(std::string_view s);
// One line of text centred on the height of a button (or of a small button), to start a row
// of controls.
void row_text(std::string_view s, float size, theme::Color colour, bool small_buttons = false);
// Text after the previous item, centred the same way, where the line has room for it; else it
// starts the next line (wrapped when wider than a line).
void inline_text(std::string_view s, float size, theme::Color colour);

bool button(const char* label, bool enabled = true, const char* disabled_hint = nullptr);
bool small_button(const char* label, bool enabled = true);
// A full-width button that shows a selection.
bool selectable(const std::string& label, bool selected, theme::Color colour);
// A single-line input with a hint; recorded as "input:" followed by the hint.
void input(const char* id, const char* hint, std::string& value, float width);

// A framed card (fill #080809, a 1-pixel #202024 outline, a soft shadow) around `content`.
void card(const char* id, const std::function<void()>& content);

void copy_to_clipboard(const std::string& text);

}  // namespace plans_view::widgets
