/*
 * Computes the colours of the look and installs them in a GUI context. Channels are held
 * multiplied by alpha, so scaled can fade a colour by multiplying all four alike, and to_im
 * divides the alpha back out when a colour goes to the renderer. apply sends its palette entries
 * through vec, and so through to_im, which makes style colours agree with colours drawn by hand.
 * The text helpers work on decoded characters, not bytes.
 */
#include "theme/palette.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "base/text.hpp"
#include "base/text_case.hpp"
#include "theme/scroll_bars.hpp"

namespace theme {
namespace {

// The cast drops the fraction, so callers round first. Clamping comes before the cast because
// converting an out-of-range float to a byte is undefined.
std::uint8_t clamp_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

}  // namespace

// VIOLET (182, 83, 255) scaled by 0.42 becomes (76, 35, 107) with alpha 107: nearly the same hue,
// less opaque. A factor above 1 saturates at 255.
Color scaled(Color c, float f) {
  auto ch = [f](std::uint8_t v) { return clamp_byte(std::floor(static_cast<float>(v) * f + 0.5f)); };
  return Color{ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

// Alpha is interpolated along with the colour channels. Two opaque colours keep alpha 255 and take
// the short return: halfway between 0 and 255, 127.5 rounds to 128.
Color mix(Color a, Color b, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  auto lerp = [t](std::uint8_t x, std::uint8_t y) {
    float v = std::round(static_cast<float>(x) + (static_cast<float>(y) - static_cast<float>(x)) * t);
    return std::clamp(v, 0.0f, 255.0f);
  };
  float r = lerp(a.r, b.r), g = lerp(a.g, b.g), bl = lerp(a.b, b.b);
  auto alpha = static_cast<std::uint8_t>(lerp(a.a, b.a));
  if (alpha == 0) return TRANSPARENT;
  if (alpha == 255) return Color{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(bl), 255};
  auto premultiply = [alpha](float v) {
    return clamp_byte(std::floor(v * static_cast<float>(alpha) / 255.0f + 0.5f));
  };
  return Color{premultiply(r), premultiply(g), premultiply(bl), alpha};
}

std::uint32_t to_im(Color c) {
  // Clear colours leave here, before the division by alpha.
  if (c.a == 0) return 0;
  auto straight = [&c](std::uint8_t v) -> std::uint32_t {
    if (c.a == 255) return v;
    // Adding half of alpha rounds the integer division to nearest: 36 over alpha 36 gives (9180 +
    // 18) / 36 = 255, full white. The cap keeps a channel larger than its alpha from spilling into
    // the neighbouring byte when packed.
    return std::min<std::uint32_t>(255, (static_cast<std::uint32_t>(v) * 255 + c.a / 2) / c.a);
  };
  return IM_COL32(straight(c.r), straight(c.g), straight(c.b), c.a);
}

std::string upper(std::string_view text) { return base::text::to_upper(text); }

std::string spaced(std::string_view text) {
  std::string out;
  // Two bytes per input byte is enough for plain ASCII; longer results simply grow the string.
  out.reserve(text.size() * 2);
  for (std::size_t at = 0; at < text.size();) {
    const auto [character, length] = base::text::decode_at(text, at);
    at += length;
    // An expansion yields several characters: each is spaced on its own.
    for (char32_t upper : base::text::upper_of(character)) {
      // The space goes in front of each character but the first, so no trailing space needs
      // trimming and empty input stays empty. A blank in the text is a character too, which leaves
      // three spaces between words.
      if (!out.empty()) out += ' ';
      base::text::append_utf8(out, upper);
    }
  }
  return out;
}

namespace {

ImVec4 vec(Color c) {
  ImU32 packed = to_im(c);
  return ImGui::ColorConvertU32ToFloat4(packed);
}

}  // namespace

void apply(ImGuiContext* context) {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  // Style calls act on the current context, so the target is made current for the whole function
  // and the caller's is put back at the end. An early return in between would leave the wrong one
  // current.
  ImGui::SetCurrentContext(context);
  ImGuiStyle& style = ImGui::GetStyle();
  // Runs first so that colour slots not assigned below still hold a sensible dark value.
  ImGui::StyleColorsDark(&style);
  // Translucent, with alpha 107, so whatever lies behind a selected row or selected text shows
  // through.
  const Color selection = scaled(VIOLET, 0.42f);

  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = vec(TEXT);
  c[ImGuiCol_TextDisabled] = vec(TEXT_DIM);
  c[ImGuiCol_WindowBg] = vec(BASE);
  // Child windows draw no ground of their own and show their parent's.
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = vec(BASE);
  c[ImGuiCol_Border] = vec(EDGE);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  // Plain frames take the resting, hovered and pressed fills of the widget-state table; the
  // kit's widget functions (theme/widgets.hpp) add the borders of each state, which the
  // toolkit draws in one colour only.
  c[ImGuiCol_FrameBg] = vec(RAISED);
  c[ImGuiCol_FrameBgHovered] = vec(HOVER);
  c[ImGuiCol_FrameBgActive] = vec(PRESSED);
  c[ImGuiCol_TitleBg] = vec(BASE);
  c[ImGuiCol_TitleBgActive] = vec(RAISED);
  c[ImGuiCol_TitleBgCollapsed] = vec(BASE);
  c[ImGuiCol_MenuBarBg] = vec(BASE);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrabHovered] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrabActive] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_CheckMark] = vec(TEXT);
  c[ImGuiCol_SliderGrab] = vec(TEXT_DIM);
  c[ImGuiCol_SliderGrabActive] = vec(WHITE);
  c[ImGuiCol_Button] = vec(RAISED);
  c[ImGuiCol_ButtonHovered] = vec(HOVER);
  c[ImGuiCol_ButtonActive] = vec(PRESSED);
  c[ImGuiCol_Header] = vec(selection);
  c[ImGuiCol_HeaderHovered] = vec(HOVER);
  c[ImGuiCol_HeaderActive] = vec(PRESSED);
  c[ImGuiCol_Separator] = vec(HAIRLINE);
  c[ImGuiCol_SeparatorHovered] = vec(scaled(CYAN, 0.55f));
  c[ImGuiCol_SeparatorActive] = vec(scaled(PINK, 0.8f));
  c[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ResizeGripHovered] = vec(scaled(CYAN, 0.55f));
  c[ImGuiCol_ResizeGripActive] = vec(scaled(PINK, 0.8f));
  c[ImGuiCol_Tab] = vec(RAISED);
  c[ImGuiCol_TabHovered] = vec(HOVER);
  c[ImGuiCol_TabActive] = vec(PRESSED);
  c[ImGuiCol_TabUnfocused] = vec(RAISED);
  c[ImGuiCol_TabUnfocusedActive] = vec(PRESSED);
  // Both histogram slots take the same colour, so hovering does not change the bars.
  c[ImGuiCol_PlotHistogram] = vec(selection);
  c[ImGuiCol_PlotHistogramHovered] = vec(selection);
  c[ImGuiCol_TextSelectedBg] = vec(selection);
  c[ImGuiCol_NavHighlight] = vec(CYAN);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.6f);

  style.WindowRounding = 3.0f;
  style.PopupRounding = 3.0f;
  style.ChildRounding = 3.0f;
  style.FrameRounding = 2.0f;
  style.GrabRounding = 2.0f;
  style.TabRounding = 2.0f;
  style.ScrollbarRounding = 2.0f;
  style.WindowBorderSize = 1.0f;
  style.PopupBorderSize = 1.0f;
  style.FrameBorderSize = 1.0f;
  style.ItemSpacing = ImVec2(8, 6);
  style.ItemInnerSpacing = ImVec2(6, 4);
  style.FramePadding = ImVec2(9, 4);
  style.WindowPadding = ImVec2(14, 14);
  style.IndentSpacing = 18.0f;
  // The toolkit's own bars take no width to speak of and draw nothing: the floating bars
  // replace them. (The toolkit refuses a width of exactly 0.)
  style.ScrollbarSize = 0.001f;
  style.WindowMenuButtonPosition = ImGuiDir_None;
  // Called while the target context is still current and after the style's own bars have been
  // reduced to nothing.
  install_scroll_bars(context);
  ImGui::SetCurrentContext(previous);
}

}  // namespace theme
