// Role badges, role tiles, tile plates and the route glyph that every collaboration view draws with.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "campus_visuals/visuals.hpp"
#include "collaboration_view/draw.hpp"
#include "gui/context.hpp"
#include "theme/gradients.hpp"
#include "theme/kit.hpp"

namespace collaboration_view {

namespace graph = collaboration_graph;

// Paints the shared pieces and lays out the role tiles. plate, route_art, role_picture and
// centred_text draw into a place the caller gives and leave the layout alone, while role_choice,
// filled_frame and the wrapped text lines take up room in the window. role_choice brings the
// pieces together, painting plate, picture and caption in that order for each tile. An absent role
// means any role and gets a picture of four badges. Badge numbers above 7 are drawn as 7.
void icon_tinted(ImDrawList* painter, const ImRect& box, unsigned icon, theme::Color tint) {
  campus_visuals::role_badge(painter, box, static_cast<std::uint8_t>(std::min(icon, 7u)), tint);
}

void plate(ImDrawList* painter, const ImRect& box, theme::Color tint, bool selected, bool hovered) {
  // Selection outweighs hovering: the top edge takes 20% of the tint when selected, 12% when
  // hovered and 3% otherwise.
  const float t = selected ? 0.2f : (hovered ? 0.12f : 0.03f);
  const theme::Color top = theme::mix(theme::rgb(0x111113), tint, t);
  const theme::Color bottom = theme::rgb(0x050505);
  theme::gradient_quad(painter, box, top, top, bottom, bottom);
  theme::stroke_inside(painter, box, 0, 1, selected || hovered ? tint : theme::rgb(0x343438));
  if (selected)
    painter->AddLine(ImVec2(box.Min.x + 1, box.Min.y + 1), ImVec2(box.Max.x - 1, box.Min.y + 1), theme::col(tint), 2);
  const theme::Color tick = theme::scaled(tint, 0.5f);
  painter->AddLine(ImVec2(box.Min.x + 2, box.Max.y - 2), ImVec2(box.Min.x + 11, box.Max.y - 2), theme::col(tick), 1);
  painter->AddLine(ImVec2(box.Max.x - 2, box.Min.y + 2), ImVec2(box.Max.x - 11, box.Min.y + 2), theme::col(tick), 1);
}

// Shapes 1 and 2 have one arrowhead, at the right and at the left; 0 has both, the same numbers as
// a route's direction. The offsets need a box wider than 44 pixels: at 100 the line runs from 22
// to 78, 3 pixels clear of each circle.
void route_art(ImDrawList* painter, const ImRect& box, unsigned shape, theme::Color colour) {
  const ImU32 c = theme::col(colour);
  const float cy = (box.Min.y + box.Max.y) * 0.5f;
  const float l = box.Min.x, r = box.Max.x;
  painter->AddCircle(ImVec2(l + 13, cy), 6, c, 24, 1.6f);
  painter->AddCircle(ImVec2(r - 13, cy), 6, c, 24, 1.6f);
  painter->AddLine(ImVec2(l + 22, cy), ImVec2(r - 22, cy), c, 1.7f);
  if (shape != 2) {
    const ImVec2 head[3] = {ImVec2(r - 27, cy - 5), ImVec2(r - 22, cy), ImVec2(r - 27, cy + 5)};
    painter->AddPolyline(head, 3, c, ImDrawFlags_None, 1.7f);
  }
  if (shape != 1) {
    const ImVec2 head[3] = {ImVec2(l + 27, cy - 5), ImVec2(l + 22, cy), ImVec2(l + 27, cy + 5)};
    painter->AddPolyline(head, 3, c, ImDrawFlags_None, 1.7f);
  }
}

namespace {

// Builder, Explorer, Planner, Reviewer in a 2 by 2 grid filling `box`: the "Any role" picture.
void any_role_icons(ImDrawList* painter, const ImRect& box, theme::Color tint) {
  const float w = box.GetWidth() / 2, h = box.GetHeight() / 2;
  const Specialty order[4] = {Specialty::Builder, Specialty::Explorer, Specialty::Planner, Specialty::Reviewer};
  for (int i = 0; i < 4; ++i) {
    const ImVec2 min(box.Min.x + (i % 2) * w, box.Min.y + (i / 2) * h);
    icon_tinted(painter, ImRect(min, ImVec2(min.x + w, min.y + h)), static_cast<unsigned>(order[i]), tint);
  }
}

}  // namespace

namespace detail {

void role_picture(ImDrawList* painter, const ImRect& box, std::optional<Specialty> role, theme::Color tint) {
  if (role) icon_tinted(painter, box, static_cast<unsigned>(*role), tint);
  else any_role_icons(painter, box, tint);
}

void centred_text(ImDrawList* painter, ImVec2 centre, float size, theme::Color colour, std::string_view text,
                  const ImRect* clip) {
  ImFont* font = theme::font(gui::Family::Proportional, size);
  const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  const ImVec2 at(centre.x - extent.x / 2, centre.y - extent.y / 2);
  if (clip) {
    // The clip is intersected with the one in force, so the text stays inside the surrounding
    // window too. Text that is too wide stays centred and is cut at both ends.
    painter->PushClipRect(clip->Min, clip->Max, true);
    painter->AddText(font, size, at, theme::col(colour), text.data(), text.data() + text.size());
    painter->PopClipRect();
  } else {
    painter->AddText(font, size, at, theme::col(colour), text.data(), text.data() + text.size());
  }
}

float text_width(float size, std::string_view text) {
  ImFont* font = theme::font(gui::Family::Proportional, size);
  return font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

// An agent without a seat is still named by its number, such as "Agent 12".
std::string agent_name(const std::vector<Participant>& participants, AgentId agent) {
  for (const Participant& p : participants)
    if (p.agent == agent) return p.name;
  return "Agent " + std::to_string(agent.value);
}

void coloured_line(theme::Color colour, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  // The length is passed because a string_view need not end in a null character, and the fixed
  // format keeps percent signs in the text from being read as conversions.
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
}

void small_text(std::string_view text) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, theme::SMALL_SIZE));
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopFont();
}

ImRect filled_frame(float margin, theme::Color fill, std::optional<theme::Color> border,
                    const std::function<void()>& content) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  // The frame's size is known after the content has run, yet the fill has to lie beneath it. Slot
  // 0 is reserved first and painted afterwards.
  theme::Slots slots(list, 1);
  const float width = std::max(ImGui::GetContentRegionAvail().x - 2 * margin, 1.0f);
  const ImRect rect = theme::frame(theme::Margin{margin, margin, margin, margin}, width, content);
  slots.paint(0);
  list->AddRectFilled(rect.Min, rect.Max, theme::col(fill));
  if (border) theme::stroke_inside(list, rect, 0, 1, *border);
  slots.finish();
  return rect;
}

}  // namespace detail

using namespace detail;

// Returns true in the frame of a click, also when the tile was selected already. Callers need this
// result, because `selected` is empty both before a choice and after a click on the any-role tile.
bool role_choice(std::string_view grid, std::optional<Specialty>& selected, const Graph& g, AgentId agent) {
  std::vector<std::optional<Specialty>> tiles{std::nullopt};
  if (auto held = g.specialties.find(agent); held != g.specialties.end())
    for (Specialty role : held->second) tiles.emplace_back(role);
  // A tile and its gap take 78 + 6 = 84 pixels, and the added 6 makes up for the last tile having
  // no gap: 246 pixels give 252 / 84 = 3 columns. The lower bound of 1 also keeps `i % columns`
  // from dividing by zero.
  const int columns = std::clamp(static_cast<int>(std::floor((ImGui::GetContentRegionAvail().x + 6) / 84)), 1, 4);
  bool clicked = false;
  ImGui::PushID(grid.data(), grid.data() + grid.size());
  theme::with_item_spacing(ImVec2(6, 6), [&] {
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      if (i % columns != 0) ImGui::SameLine();
      ImGui::PushID(static_cast<int>(i));
      const theme::Response tile = theme::allocate(ImVec2(78, 80), theme::Sense::Click, ImGui::GetID("tile"));
      ImGui::PopID();
      const std::optional<Specialty> role = tiles[i];
      ImDrawList* painter = ImGui::GetWindowDrawList();
      const theme::Color tint = role_color(role);
      // Two empty optionals are equal, so the any-role tile shows as selected while no role is
      // chosen.
      plate(painter, tile.rect, tint, selected == role, tile.hovered);
      const ImVec2 centre(tile.rect.GetCenter().x, tile.rect.Min.y + 29);
      role_picture(painter, ImRect(centre.x - 23, centre.y - 23, centre.x + 23, centre.y + 23), role, theme::WHITE);
      centred_text(painter, ImVec2(centre.x, tile.rect.Max.y - 13), 11, caption_text,
                   graph::specialty_caption(role), nullptr);
      if (tile.clicked) {
        selected = role;
        clicked = true;
      }
    }
  });
  ImGui::PopID();
  return clicked;
}

}  // namespace collaboration_view
