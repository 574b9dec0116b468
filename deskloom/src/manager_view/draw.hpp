#pragma once
// The drawing steps the manager pages are built from. Each records what it drew in the frame
// record, so tests and the window walkthrough can find it.

#include <functional>
#include <string>
#include <string_view>

#include "manager_view/manager_view.hpp"
#include "theme/kit.hpp"

namespace manager_view::draw {

inline constexpr theme::Color GREY = theme::rgb(0xA0A0AA);
inline constexpr theme::Color TEXT = theme::rgb(0xF4F4F5);
inline constexpr theme::Color SOFT = theme::rgb(0xD4D4DA);
inline constexpr theme::Color SLATE = theme::rgb(0xB7B7C1);
inline constexpr theme::Color CYAN = theme::rgb(0x00EDFF);
inline constexpr theme::Color AMBER = theme::rgb(0xFFB20A);
inline constexpr theme::Color ROSE = theme::rgb(0xFF6A8A);
inline constexpr theme::Color GREEN = theme::rgb(0x00F5A0);
inline constexpr theme::Color BLUE = theme::rgb(0x2D7AFF);
inline constexpr theme::Color VIOLET = theme::rgb(0xB653FF);
inline constexpr theme::Color INDIGO = theme::rgb(0x6054F6);
inline constexpr theme::Color LIGHT_RED = theme::rgb(0xFF8080);
inline constexpr theme::Color YELLOW = theme::rgb(0xFFFF00);
inline constexpr float BODY = 13.5f;
inline constexpr float SMALL = 11.5f;

// Wrapped text.
void text(std::string_view s, theme::Color colour = TEXT, float size = BODY);
void small(std::string_view s, theme::Color colour = GREY);
void strong(std::string_view s, float size = 15.0f, theme::Color colour = TEXT);
// Text on the current line after the previous item.
void same_line_text(std::string_view s, theme::Color colour, float size = BODY);
// Text after the previous item where the line has room for it, else at the start of the next.
void next_text(std::string_view s, theme::Color colour, float size = BODY);
// `theme::meter`, recorded as a text "label · value" and as a meter with its fraction.
void meter(std::string_view label, std::string_view value, float fraction);
// A button, disabled with a hover text when given. Returns whether it was clicked.
bool button(const char* label, bool enabled = true, const char* disabled_hint = nullptr);
bool small_button(const char* label, bool enabled = true);
// A chip: glyph and text side by side in `colour` on a tinted fill.
void chip(std::string_view glyph, std::string_view label, theme::Color colour, float size = SMALL);
void input(const char* id, const char* hint, std::string& value, float width);
// `room`: points kept free at the field's right end (for a button beside it); 0 fills the line.
void multiline(const char* id, const char* hint, std::string& value, int rows, bool enabled = true, float room = 0.0f);
bool checkbox(const char* label, bool& value);
// A combo box with a label before it, at most `width` wide and no wider than the line's room;
// records its preview as "label: preview".
bool begin_combo(const char* label, const std::string& preview, float width = 200.0f);
// The width `begin_combo` takes with that label and box.
float combo_width(const char* label, float box);
// Keeps the next control on the row when `width` points of it fit, else starts the next row: in a
// main area narrowed by an inspector a row of controls wraps instead of running under it.
void next_in_row(float width);
// The width of a `button` with that label.
float button_width(const char* label);
void end_combo();
bool selectable(const std::string& label, bool selected);
// A collapsing section; records "section: label".
bool section(const char* label, bool open_at_first = false);
// A section rule with its title.
void rule(std::string_view title, theme::Color colour);
// A frame tinted for an accent colour around `content`.
void tinted(theme::Color accent, const std::function<void()>& content);

}  // namespace manager_view::draw
