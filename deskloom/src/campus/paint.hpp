#pragma once
// The campus's drawing and the two frame steps with their own files (routes, desk wheel); shared
// by the frame only.

#include <map>
#include <optional>
#include <string>

#include "campus/campus.hpp"

namespace campus {

// s is the camera scale; colours are premultiplied.
void paint_room(ImDrawList* list, const ImRect& r, float s, theme::Color accent, const std::string* name);
void paint_manager_slot(ImDrawList* list, const ImRect& slot, float s, theme::Color room_accent,
                        const theme::Color* manager_accent);
void paint_desk(ImDrawList* list, const gui::TextureHandle& atlas, const ImRect& r, float s, const Occupant& occupant,
                const std::vector<std::uint8_t>* specialties, bool highlighted, bool reduced_motion);
// Where the desk's lower panel sets its two lines: sizes and centres from the panel's top. A
// panel too low for both shows only the first.
struct PanelLines {
  float first_size = 0, first_centre = 0;
  float second_size = 0, second_centre = 0;
  bool second = true;
};
PanelLines panel_lines(float height, float s);
void paint_switch_button(ImDrawList* list, const ImRect& r, float s, theme::Color accent);
void paint_add_agent(ImDrawList* list, const ImRect& r, float s, theme::Color accent, bool hovered);
void paint_director(ImDrawList* list, const gui::TextureHandle& atlas, const ImRect& r, const Occupant* manager,
                    bool reduced_motion);
void paint_pick_outline(ImDrawList* list, const ImRect& r, float s, bool under_pointer);
void paint_pick_preview(ImDrawList* list, const Polyline& path, float s, bool collaborate);

// Centred text of one line.
void text_centred(ImDrawList* list, gui::Family family, float size, theme::Color colour, ImVec2 centre,
                  std::string_view text);
void text_at(ImDrawList* list, gui::Family family, float size, theme::Color colour, ImVec2 top_left,
             std::string_view text);

struct FrameRoutes {
  const Topology& topology;
  gui::Context& ui;
  ImDrawList* list;
  ImRect area;
  Transform tf;
  // Screen rectangles, and the same relative to the camera origin.
  const std::map<std::uint64_t, ImRect>& rects;
  const std::map<std::uint64_t, ImRect>& relative;
  const std::map<std::uint64_t, const Occupant*>& occupants;
  std::size_t workspace = 0;
  // Routes take clicks and show tooltips.
  bool interactive = false;
  bool reduced_motion = false;
  // Out: a route was clicked.
  bool clicked = false;
};
void draw_routes(FrameRoutes& routes);

struct WheelFrame {
  DeskWheel state;
  gui::Context& ui;
  ImRect area;
  const std::vector<WheelEntry>& entries;
  // The wheel was opened in this frame: its opening click chooses nothing.
  bool opened = false;
  std::size_t workspace = 0;
  std::optional<CampusAction> action;
};
void desk_wheel(WheelFrame& wheel);

}  // namespace campus
