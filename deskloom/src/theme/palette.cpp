#include "theme/palette.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>
#include <utf8proc.h>

namespace theme {
namespace {

std::uint8_t clamp_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

// Unconditional entries of Unicode's SpecialCasing that grow a character when upper-cased;
// utf8proc only knows the one-to-one mappings.
struct Expansion {
  utf8proc_int32_t from;
  const char* to;
};
constexpr Expansion kUpperExpansions[] = {
    {0x00DF, "SS"},  {0x0149, "\xCA\xBCN"}, {0x01F0, "J\xCC\x8C"}, {0x0587, "\xD4\xB5\xD5\x92"},
    {0xFB00, "FF"},  {0xFB01, "FI"},        {0xFB02, "FL"},        {0xFB03, "FFI"},
    {0xFB04, "FFL"}, {0xFB05, "ST"},        {0xFB06, "ST"},        {0x1E96, "H\xCC\xB1"},
    {0x1E97, "T\xCC\x88"}, {0x1E98, "W\xCC\x8A"}, {0x1E99, "Y\xCC\x8A"},
};

void append_code_point(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buffer[4];
  auto n = utf8proc_encode_char(cp, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Calls `each` with every upper-cased character as its own UTF-8 string.
template <class F>
void for_each_upper(std::string_view text, F&& each) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // an invalid byte stands for itself as U+FFFD
      cp = 0xFFFD;
      n = 1;
    }
    p += n;
    left -= n;
    bool expanded = false;
    for (const auto& e : kUpperExpansions) {
      if (e.from != cp) continue;
      // An expansion yields several characters: each is spaced on its own.
      const auto* q = reinterpret_cast<const utf8proc_uint8_t*>(e.to);
      auto qleft = static_cast<utf8proc_ssize_t>(std::char_traits<char>::length(e.to));
      while (qleft > 0) {
        utf8proc_int32_t part = 0;
        auto m = utf8proc_iterate(q, qleft, &part);
        std::string one;
        append_code_point(one, part);
        each(one);
        q += m;
        qleft -= m;
      }
      expanded = true;
      break;
    }
    if (expanded) continue;
    std::string one;
    append_code_point(one, utf8proc_toupper(cp));
    each(one);
  }
}

}  // namespace

Color scaled(Color c, float f) {
  auto ch = [f](std::uint8_t v) { return clamp_byte(std::floor(static_cast<float>(v) * f + 0.5f)); };
  return Color{ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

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
  if (c.a == 0) return 0;
  auto straight = [&c](std::uint8_t v) -> std::uint32_t {
    if (c.a == 255) return v;
    return std::min<std::uint32_t>(255, (static_cast<std::uint32_t>(v) * 255 + c.a / 2) / c.a);
  };
  return IM_COL32(straight(c.r), straight(c.g), straight(c.b), c.a);
}

std::string upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_upper(text, [&out](const std::string& one) { out += one; });
  return out;
}

std::string spaced(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for_each_upper(text, [&out](const std::string& one) {
    if (!out.empty()) out += ' ';
    out += one;
  });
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
  ImGui::SetCurrentContext(context);
  ImGuiStyle& style = ImGui::GetStyle();
  ImGui::StyleColorsDark(&style);
  const Color selection = scaled(VIOLET, 0.42f);

  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = vec(TEXT);
  c[ImGuiCol_TextDisabled] = vec(TEXT_DIM);
  c[ImGuiCol_WindowBg] = vec(BASE);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = vec(BASE);
  c[ImGuiCol_Border] = vec(EDGE);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = vec(WELL);
  c[ImGuiCol_FrameBgHovered] = vec(HOVER);
  c[ImGuiCol_FrameBgActive] = vec(PRESSED);
  c[ImGuiCol_TitleBg] = vec(BASE);
  c[ImGuiCol_TitleBgActive] = vec(RAISED);
  c[ImGuiCol_TitleBgCollapsed] = vec(BASE);
  c[ImGuiCol_MenuBarBg] = vec(BASE);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = ImVec4(1, 1, 1, 0.28f);
  c[ImGuiCol_ScrollbarGrabHovered] = ImVec4(1, 1, 1, 0.5f);
  c[ImGuiCol_ScrollbarGrabActive] = ImVec4(1, 1, 1, 0.5f);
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
  style.ScrollbarSize = 6.0f;
  style.GrabMinSize = 24.0f;
  style.WindowMenuButtonPosition = ImGuiDir_None;
  ImGui::SetCurrentContext(previous);
}

}  // namespace theme
