#pragma once
// The one dark look of the application: palette, the colour blend and letter-spaced capitals.
// Colours are kept with premultiplied alpha; they become the renderer's straight-alpha form
// only when handed to a draw list (`to_im`), so the blend and the scaling stay exact.

#include <cstdint>
#include <string>
#include <string_view>

struct ImGuiContext;

namespace theme {

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend constexpr bool operator==(const Color&, const Color&) = default;
};

constexpr Color rgb(std::uint32_t hex) {
  return Color{static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
               static_cast<std::uint8_t>(hex), 255};
}
constexpr Color TRANSPARENT{0, 0, 0, 0};

inline constexpr Color VOID = rgb(0x000000);
inline constexpr Color WELL = rgb(0x060607);
inline constexpr Color BASE = rgb(0x080809);
inline constexpr Color RAISED = rgb(0x111113);
inline constexpr Color HOVER = rgb(0x1E1E21);
inline constexpr Color HAIRLINE = rgb(0x202024);
inline constexpr Color PRESSED = rgb(0x28282C);
inline constexpr Color EDGE = rgb(0x343438);
inline constexpr Color TEXT_DIM = rgb(0xA0A0AA);
inline constexpr Color TEXT = rgb(0xF4F4F5);
inline constexpr Color WHITE = rgb(0xFFFFFF);
inline constexpr Color CYAN = rgb(0x00EDFF);
inline constexpr Color PINK = rgb(0xFF4AC4);
inline constexpr Color VIOLET = rgb(0xB653FF);
inline constexpr Color BLUE = rgb(0x2D7AFF);
inline constexpr Color INDIGO = rgb(0x6054F6);
inline constexpr Color ORCHID = rgb(0xE23EE0);
inline constexpr Color AMBER = rgb(0xFFB20A);
inline constexpr Color ROSE = rgb(0xFF6A8A);
inline constexpr Color GREEN = rgb(0x00F5A0);
inline constexpr Color SLATE = rgb(0xB7B7C1);

// COLOUR × f: every stored channel, alpha included, scaled and rounded half up.
Color scaled(Color c, float f);

// Blends a towards b; t is clamped to 0..1.
Color mix(Color a, Color b, float t);

// The renderer's packed straight-alpha colour.
std::uint32_t to_im(Color c);

// Full Unicode upper-casing (a character may become several, ß becomes SS).
std::string upper(std::string_view text);

// Upper-cased characters joined by single spaces: "agents" -> "A G E N T S".
std::string spaced(std::string_view text);

// Text sizes of the look, in points.
inline constexpr float SMALL_SIZE = 12.0f;
inline constexpr float BODY_SIZE = 14.5f;
inline constexpr float BUTTON_SIZE = 14.5f;
inline constexpr float MONOSPACE_SIZE = 13.0f;
inline constexpr float HEADING_SIZE = 24.0f;

// Installs the palette, spacing, scroll bars and text sizes into the current GUI context.
void apply(ImGuiContext* context);

}  // namespace theme
