#pragma once
// The campus's drawing and the two frame steps with their own files (routes, desk wheel); shared
// by the frame only.

#include <map>
#include <optional>
#include <string>

#include "campus/campus.hpp"

namespace campus {

// Where a room's title plate and the manager label above its slot lie on screen, one above the
// other. At full size the plate is 210 × 34 centred 3 below the room's top edge and the label is
// centred 10 above the slot. The texts keep their smallest sizes when the room is drawn small, so
// there the label moves up to keep clear of the slot, the plate rises above the room's top edge to
// keep clear of the label and grows to hold its title. The plate reaches no higher than `ceiling`
// (what lies above the room); when both cannot fit under it the label is left out. `below` is the
// top of what lies under them: the slot, or the room manager's name where it reaches higher.
struct HeaderRows {
  float plate_top = 0, plate_bottom = 0, title_centre = 0, title_size = 0;
  float label_centre = 0, label_size = 0;
  bool label = true;
};
HeaderRows header_rows(float room_top, float below, float s, float ceiling);
// The same with the texts measured: the plate, the title and the label as drawn (the title's and
// the label's text boxes are empty when there is none).
struct RoomHeader {
  HeaderRows rows;
  ImRect plate, title, label;
  std::string title_text, label_text;
};
RoomHeader room_header(const ImRect& room, float below, float s, float ceiling, const std::string* name,
                       bool has_manager);

// s is the camera scale; colours are premultiplied. `manager_desk` is the room manager's desk, empty
// when the room has none.
void paint_room(ImDrawList* list, const ImRect& r, float s, theme::Color accent, const ImRect& manager_desk);
void paint_manager_slot(ImDrawList* list, const ImRect& room, const ImRect& slot, float s, theme::Color room_accent,
                        const theme::Color* manager_accent, const RoomHeader& header);
// Drawn after the slot: on a room drawn very small the plate may reach over the slot's top edge.
void paint_title_plate(ImDrawList* list, float s, theme::Color accent, const RoomHeader& header);
// The desk's lower card as drawn: empty when the desk is drawn too small for its status line to keep
// a few characters (`says_enough`) or to set it clear of the desk's other texts, and the card is
// left out. A desk whose agent hit its quota shows its "Switch account" button
// (`switch_button_rect`) on the card at every size, with its word where it can be read.
ImRect paint_desk(ImDrawList* list, const gui::TextureHandle& atlas, const ImRect& r, float s,
                  const Occupant& occupant, const std::vector<std::uint8_t>* specialties, bool highlighted,
                  bool reduced_motion);
// Whether a text cut to its room (`shown`, from `whole`) still says something: the whole text, or
// at least three of its characters before the ellipsis.
bool says_enough(std::string_view whole, std::string_view shown);
// Where the desk's lower panel sets its two lines: sizes and centres from the panel's top. A
// panel too low for both shows only the first, and one lower than the first shows none.
struct PanelLines {
  float first_size = 0, first_centre = 0;
  float second_size = 0, second_centre = 0;
  bool first = true;
  bool second = true;
};
PanelLines panel_lines(float height, float s);
// The top of the name's text on the desk's name plate.
float desk_name_top(const ImRect& desk, float s);
// Where a desk's "Switch account" button lies.
ImRect switch_button_rect(const ImRect& desk, float s);
// The button's word as the desk has room for it and where it is set; empty where the agent hit
// no limit, or where the word finds no room (the button is then drawn without it).
struct SwitchLabel {
  std::string text;
  ImRect box;
};
SwitchLabel switch_button_label(const ImRect& desk, float s, const Occupant& occupant);
// The button with its label as fitted, none where it did not fit.
void paint_switch_button(ImDrawList* list, const ImRect& r, float size, std::string_view label);
// `room_width` is the room's width on screen, which the label keeps within.
void paint_add_agent(ImDrawList* list, const ImRect& r, float s, theme::Color accent, bool hovered, float room_width);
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
