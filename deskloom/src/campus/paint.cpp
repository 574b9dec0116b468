// How rooms, manager slots, desks, buttons, the workspace manager area and the pick preview look.

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "campus/paint.hpp"
#include "theme/gradients.hpp"
#include "theme/kit.hpp"

namespace campus {

using campus_visuals::Role;

namespace {

constexpr theme::Color plate_text = theme::rgb(0xF4F4F5);

ImVec2 text_size(gui::Family family, float size, std::string_view text) {
  return theme::font(family, size)->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
}

void chamfered(ImDrawList* list, const ImRect& r, float k) {
  k = std::clamp(k, 0.0f, std::min(r.GetWidth(), r.GetHeight()) / 2);
  list->PathLineTo(ImVec2(r.Min.x + k, r.Min.y));
  list->PathLineTo(ImVec2(r.Max.x - k, r.Min.y));
  list->PathLineTo(ImVec2(r.Max.x, r.Min.y + k));
  list->PathLineTo(ImVec2(r.Max.x, r.Max.y - k));
  list->PathLineTo(ImVec2(r.Max.x - k, r.Max.y));
  list->PathLineTo(ImVec2(r.Min.x + k, r.Max.y));
  list->PathLineTo(ImVec2(r.Min.x, r.Max.y - k));
  list->PathLineTo(ImVec2(r.Min.x, r.Min.y + k));
}

void stroke_chamfered(ImDrawList* list, const ImRect& r, float k, theme::Color colour, float width) {
  chamfered(list, r, k);
  list->PathStroke(theme::col(colour), ImDrawFlags_Closed, width);
}

void fill_chamfered(ImDrawList* list, const ImRect& r, float k, theme::Color colour) {
  chamfered(list, r, k);
  list->PathFillConvex(theme::col(colour));
}

// A soft glow around `r`: rings that fade across `blur` pixels.
void glow(ImDrawList* list, const ImRect& r, float rounding, float blur, theme::Color colour) {
  constexpr int rings = 6;
  for (int i = rings; i >= 1; --i) {
    ImRect ring = r;
    ring.Expand(blur * static_cast<float>(i) / rings);
    list->AddRectFilled(ring.Min, ring.Max, theme::col(theme::scaled(colour, 1.0f / rings)),
                        rounding + blur * static_cast<float>(i) / rings);
  }
}

std::string cut(std::string_view text, float width, float size) { return truncate(text, budget(width, size * 0.62f)); }

// The text, or its longest beginning with "…" that is no wider than `width` as measured; empty
// when not even "…" fits.
std::string fitted(gui::Family family, float size, std::string_view text, float width) {
  if (text_size(family, size, text).x <= width) return std::string(text);
  for (std::size_t keep = base::text::char_count(text); keep >= 1; --keep) {
    std::string shorter = truncate(text, keep);
    if (text_size(family, size, shorter).x <= width) return shorter;
  }
  return {};
}

// A desk's text cut to its estimated budget and, where the text keeps its smallest size on a desk
// drawn small, further to the width it has.
std::string shortened(std::string_view text, float width, float size) {
  return fitted(gui::Family::Proportional, size, cut(text, width, size), width);
}

ImRect centred_box(gui::Family family, float size, ImVec2 centre, std::string_view text) {
  if (text.empty()) return {};
  const ImVec2 extent = text_size(family, size, text);
  return ImRect(ImVec2(centre.x - extent.x / 2, centre.y - extent.y / 2),
                ImVec2(centre.x + extent.x / 2, centre.y + extent.y / 2));
}

float dots_size(float s) { return std::max(11 * s, 9.0f); }

// The width the header's texts may take, centred on the room: clear of the "•••" button and of
// its text, which keeps its smallest size when the button is drawn small.
float header_width(const ImRect& room, float s) {
  const float dots_text = text_size(gui::Family::Proportional, dots_size(s), "•••").x;
  const float left = std::min(room.Max.x - 38 * s, room.Max.x - 23 * s - dots_text / 2) - std::max(2 * s, 1.0f);
  return std::max(2 * (left - room.GetCenter().x), 0.0f);
}

}  // namespace

HeaderRows header_rows(float room_top, float below, float s, float ceiling) {
  HeaderRows rows;
  const float gap = std::max(2 * s, 1.0f);
  rows.title_size = std::max(17 * s, 10.0f);
  rows.label_size = std::max(10 * s, 8.0f);
  const float plate_height = std::max(34 * s, rows.title_size + 6);
  // A text's box is as high as its size.
  rows.label_centre = std::min(below - 10 * s, below - gap - rows.label_size / 2);
  float bottom = std::min(room_top + 20 * s, rows.label_centre - rows.label_size / 2 - gap);
  if (bottom - plate_height < ceiling + gap) {
    // No room for both: the title stays, clear of the slot while it can be and clear of what lies
    // above in any case.
    rows.label = false;
    bottom = std::max(std::min(room_top + 20 * s, below - gap), ceiling + gap + plate_height);
  }
  rows.plate_bottom = bottom;
  rows.plate_top = bottom - plate_height;
  rows.title_centre = (rows.plate_top + rows.plate_bottom) / 2 + 1.5f * s;
  return rows;
}

RoomHeader room_header(const ImRect& room, float below, float s, float ceiling, const std::string* name,
                       bool has_manager) {
  RoomHeader header;
  header.rows = header_rows(room.Min.y, below, s, ceiling);
  const HeaderRows& rows = header.rows;
  const float cx = room.GetCenter().x;
  const float room_for_texts = header_width(room, s);
  if (name) {
    const float pad = std::max(7 * s, 4.0f);
    const std::string upper = theme::upper(*name);
    float width = 210 * s;
    // Where the title keeps its smallest size the plate grows to hold it, as far as the room allows.
    if (rows.title_size > 17 * s) {
      width = std::max(width, std::min(text_size(gui::Family::Proportional, rows.title_size, upper).x + 2 * pad,
                                       room_for_texts));
    }
    header.title_text = fitted(gui::Family::Proportional, rows.title_size, upper, width - 2 * pad);
    // A plate too narrow for even "…" keeps that much of the name and grows to hold it where the
    // room's "•••" leaves the room: a room drawn that small is still seen to have a title.
    if (header.title_text.empty() && !upper.empty() &&
        text_size(gui::Family::Proportional, rows.title_size, "…").x <= room_for_texts) {
      header.title_text = "…";
    }
    width = std::max(width, text_size(gui::Family::Proportional, rows.title_size, header.title_text).x + 2 * pad);
    header.plate = ImRect(ImVec2(cx - width / 2, rows.plate_top), ImVec2(cx + width / 2, rows.plate_bottom));
    header.title = centred_box(gui::Family::Proportional, rows.title_size, ImVec2(cx, rows.title_centre),
                               header.title_text);
  }
  if (rows.label) {
    header.label_text = fitted(gui::Family::Proportional, rows.label_size,
                               has_manager ? "ROOM MANAGER" : "NO GROUP MANAGER", room_for_texts);
    header.label = centred_box(gui::Family::Proportional, rows.label_size, ImVec2(cx, rows.label_centre),
                               header.label_text);
  }
  return header;
}

void text_centred(ImDrawList* list, gui::Family family, float size, theme::Color colour, ImVec2 centre,
                  std::string_view text) {
  const ImVec2 extent = text_size(family, size, text);
  list->AddText(theme::font(family, size), size, ImVec2(centre.x - extent.x / 2, centre.y - extent.y / 2),
                theme::col(colour), text.data(), text.data() + text.size());
}

void text_at(ImDrawList* list, gui::Family family, float size, theme::Color colour, ImVec2 top_left,
             std::string_view text) {
  list->AddText(theme::font(family, size), size, top_left, theme::col(colour), text.data(), text.data() + text.size());
}

void paint_room(ImDrawList* list, const ImRect& r, float s, theme::Color accent, const ImRect& manager_desk) {
  const float grow = 4 * std::max(s, 0.5f);
  glow(list, ImRect(ImVec2(r.Min.x - grow, r.Min.y - grow), ImVec2(r.Max.x + grow, r.Max.y + grow)),
       std::min(std::max(18 * s, 3.0f), 44.0f), std::min(std::max(11 * std::max(s, 0.5f), 6.0f), 18.0f),
       theme::scaled(accent, 0.14f));
  const float k = 18 * s;
  fill_chamfered(list, r, k, theme::rgb(0x080809));
  theme::gradient_quad(list, r, theme::scaled(accent, 0.035f), theme::scaled(accent, 0.035f), theme::TRANSPARENT,
                       theme::TRANSPARENT);
  stroke_chamfered(list, r, k, theme::scaled(accent, 0.9f), std::max(1.1f * s, 1.0f));
  theme::gradient_quad(list, ImRect(r.Min, ImVec2(r.Max.x, r.Min.y + 40 * s)), theme::scaled(accent, 0.06f),
                       theme::TRANSPARENT, theme::scaled(accent, 0.06f), theme::TRANSPARENT);
  // "•••"
  const ImRect dots(ImVec2(r.Max.x - 38 * s, r.Min.y + 8 * s), ImVec2(r.Max.x - 8 * s, r.Min.y + 30 * s));
  list->AddRectFilled(dots.Min, dots.Max, theme::col(theme::scaled(theme::rgb(0x0F0F11), 230.0f / 255.0f)), 4.0f);
  list->AddRect(dots.Min, dots.Max, theme::col(theme::scaled(accent, 0.7f)), 4.0f, 0, 1.0f);
  // The text keeps its smallest size: on a room drawn so small that it would reach the room
  // manager's desk, the button shows without it.
  if (!centred_box(gui::Family::Proportional, dots_size(s), dots.GetCenter(), "•••").Overlaps(manager_desk)) {
    text_centred(list, gui::Family::Proportional, dots_size(s), accent, dots.GetCenter(), "•••");
  }
  // Resize grip.
  const ImRect handle(ImVec2(r.Max.x - 22 * s, r.Max.y - 22 * s), r.Max);
  list->AddLine(ImVec2(handle.Min.x, handle.Max.y), ImVec2(handle.Max.x, handle.Min.y), theme::col(accent), 2.0f);
  const ImVec2 mid = handle.GetCenter();
  list->AddLine(ImVec2(mid.x - 6 * s, mid.y - 6 * s), ImVec2(mid.x + 6 * s, mid.y + 6 * s),
                theme::col(theme::scaled(accent, 0.6f)), 1.4f);
  // Floor tiles.
  ImRect clip(ImVec2(r.Min.x + 20 * s, r.Min.y + 20 * s), ImVec2(r.Max.x - 20 * s, r.Max.y - 20 * s));
  if (clip.GetWidth() > 0 && clip.GetHeight() > 0) {
    list->PushClipRect(clip.Min, clip.Max, true);
    const ImU32 tile = theme::col(theme::Color{22, 22, 25, 179});
    const float width = r.GetWidth() / s, height = r.GetHeight() / s;
    for (float k2 = 0; 48 + 28 * k2 <= height - 16 && k2 < 2000; ++k2) {
      const float y = r.Min.y + (48 + 28 * k2) * s;
      list->AddLine(ImVec2(r.Min.x + 20 * s, y), ImVec2(r.Max.x - 20 * s, y), tile, s);
    }
    for (float k2 = 0; 20 + 28 * k2 <= width - 16 && k2 < 2000; ++k2) {
      const float x = r.Min.x + (20 + 28 * k2) * s;
      list->AddLine(ImVec2(x, r.Min.y + 45 * s), ImVec2(x, r.Max.y - 16 * s), tile, s);
    }
    list->PopClipRect();
  }
}

void paint_title_plate(ImDrawList* list, float s, theme::Color accent, const RoomHeader& header) {
  if (!header.plate.IsInverted() && header.plate.GetWidth() > 0) {
    const ImRect& plate = header.plate;
    const float cx = plate.GetCenter().x;
    list->AddRectFilled(plate.Min, plate.Max, theme::col(theme::scaled(theme::rgb(0x050505), 240.0f / 255.0f)), 3.0f);
    list->AddRect(plate.Min, plate.Max, theme::col(theme::scaled(accent, 0.55f)), 3.0f, 0, 1.0f);
    const float size = header.rows.title_size;
    text_centred(list, gui::Family::Proportional, size, accent, ImVec2(cx, header.rows.title_centre),
                 header.title_text);
    const float bar = std::max(2 * s, 1.0f);
    const float half = std::min(header.title.GetWidth() / 2, plate.GetWidth() / 2 - 4);
    list->AddRectFilled(ImVec2(cx - half, plate.Max.y - bar - 2 * s), ImVec2(cx + half, plate.Max.y - 2 * s),
                        theme::col(theme::scaled(accent, 0.85f)));
  }
}

void paint_manager_slot(ImDrawList* list, const ImRect& room, const ImRect& slot, float s, theme::Color room_accent,
                        const theme::Color* manager_accent, const RoomHeader& header) {
  if (header.rows.label) {
    const theme::Color ink = manager_accent ? *manager_accent : theme::TEXT_DIM;
    text_centred(list, gui::Family::Proportional, header.rows.label_size, ink,
                 ImVec2(header.label.GetCenter().x, header.rows.label_centre), header.label_text);
  }
  const float k = slot.GetWidth() >= 8 ? std::clamp(14 * s, 2.0f, slot.GetWidth() / 4) : 0.0f;
  stroke_chamfered(list, slot, k, theme::scaled(room_accent, 0.75f), 1.0f);
  if (!manager_accent) {
    const float size = std::max(12 * s, 9.0f);
    const float width = room.GetWidth() - 2 * std::max(7 * s, 4.0f);
    const std::string shown = fitted(gui::Family::Proportional, size, "Assign room manager", width);
    // Where the room is drawn so small that the text, which keeps its smallest size, would reach
    // the "•••" text or the title's plate laid over the slot's top, the slot holds none.
    const ImVec2 extent = text_size(gui::Family::Proportional, size, shown), centre = slot.GetCenter();
    const ImVec2 dots = text_size(gui::Family::Proportional, dots_size(s), "•••");
    const ImVec2 dots_centre(room.Max.x - 23 * s, room.Min.y + 19 * s);
    const ImRect text(centre.x - extent.x / 2, centre.y - extent.y / 2, centre.x + extent.x / 2,
                      centre.y + extent.y / 2);
    const ImRect dots_text(dots_centre.x - dots.x / 2, dots_centre.y - dots.y / 2, dots_centre.x + dots.x / 2,
                           dots_centre.y + dots.y / 2);
    if (!text.Overlaps(dots_text) && !text.Overlaps(header.plate)) {
      text_centred(list, gui::Family::Proportional, size, theme::TEXT_DIM, slot.GetCenter(), shown);
    }
  }
}

ImRect switch_button_rect(const ImRect& desk, float s) {
  const float cx = desk.GetCenter().x;
  return ImRect(ImVec2(cx - 50 * s, desk.Max.y - 41 * s), ImVec2(cx + 50 * s, desk.Max.y - 15 * s));
}

namespace {

// The agent's name on the desk's name plate: as cut to the plate, its size and where it is set.
struct DeskName {
  std::string text;
  float size = 0;
  ImRect box;
};
DeskName name_on_plate(const ImRect& desk, float s, const Occupant& occupant) {
  const ImRect r(ImVec2(desk.Min.x + 4 * s, desk.Min.y + 4 * s), ImVec2(desk.Max.x - 4 * s, desk.Max.y - 4 * s));
  const ImRect plate(r.Min, ImVec2(r.Max.x, r.Min.y + 27 * s));
  DeskName name;
  name.size = std::max(11 * s, 8.0f);
  name.text = shortened(occupant.name, plate.GetWidth() - 14 * s, name.size);
  // Centred on the plate, or as high as the desk lets it where the plate is lower than the name;
  // its top is `desk_name_top`.
  name.box = centred_box(gui::Family::Proportional, name.size, plate.GetCenter(), name.text);
  if (!name.text.empty() && name.box.Min.y < desk.Min.y) name.box.Translate(ImVec2(0, desk.Min.y - name.box.Min.y));
  return name;
}

bool inside(const ImRect& box, const ImRect& desk) {
  return box.Min.x >= desk.Min.x && box.Max.x <= desk.Max.x && box.Min.y >= desk.Min.y && box.Max.y <= desk.Max.y;
}

}  // namespace

SwitchLabel switch_button_label(const ImRect& desk, float s, const Occupant& occupant) {
  if (!occupant.quota_hit) return {};
  const ImRect button = switch_button_rect(desk, s);
  const float size = std::max(11 * s, 8.0f);
  const std::string_view whole = "Switch account";
  std::string shown = fitted(gui::Family::Proportional, size, whole, button.GetWidth() - 2 * std::max(4 * s, 1.0f));
  const ImRect box = centred_box(gui::Family::Proportional, size, button.GetCenter(), shown);
  // Set only on the desk, clear of the agent's name, as the desk's other texts are.
  const DeskName name = name_on_plate(desk, s, occupant);
  const bool name_said = !name.text.empty() && inside(name.box, desk);
  if (!says_enough(whole, shown) || !inside(box, desk) || (name_said && name.box.Overlaps(box))) return {};
  return {std::move(shown), box};
}

ImRect paint_desk(ImDrawList* list, const gui::TextureHandle& atlas, const ImRect& desk, float s,
                  const Occupant& occupant, const std::vector<std::uint8_t>* specialties, bool highlighted,
                  bool reduced_motion) {
  const theme::Color accent = occupant.accent;
  // The desk's texts keep their smallest sizes, so that on a desk drawn small they outgrow the
  // parts of the desk they are set on: each is drawn only where it lies on the desk, clear of the
  // texts drawn before it, and never reaches a neighbouring desk. The hover card says the rest.
  std::vector<ImRect> said;
  const auto room_for = [&](const ImRect& box) {
    if (box.Min.x < desk.Min.x || box.Max.x > desk.Max.x || box.Min.y < desk.Min.y || box.Max.y > desk.Max.y) {
      return false;
    }
    return std::none_of(said.begin(), said.end(), [&](const ImRect& other) { return other.Overlaps(box); });
  };
  const ImRect r(ImVec2(desk.Min.x + 4 * s, desk.Min.y + 4 * s), ImVec2(desk.Max.x - 4 * s, desk.Max.y - 4 * s));
  // Name plate.
  const ImRect plate(r.Min, ImVec2(r.Max.x, r.Min.y + 27 * s));
  list->AddRectFilled(ImVec2(plate.Min.x, plate.Min.y + 2 * s), ImVec2(plate.Max.x, plate.Max.y + 2 * s),
                      theme::col(theme::Color{0, 0, 0, 90}), 2.0f);
  list->AddRectFilled(plate.Min, plate.Max, theme::col(theme::RAISED), 2.0f);
  list->AddRect(plate.Min, plate.Max, theme::col(theme::scaled(accent, 0.7f)), 2.0f, 0, std::max(s, 1.0f));
  const float pc = plate.GetCenter().x;
  list->AddTriangleFilled(ImVec2(pc - 7 * s, plate.Max.y), ImVec2(pc + 7 * s, plate.Max.y),
                          ImVec2(pc, plate.Max.y + 6 * s), theme::col(theme::scaled(accent, 0.7f)));
  const DeskName desk_name = name_on_plate(desk, s, occupant);
  const std::string& name = desk_name.text;
  if (!name.empty() && room_for(desk_name.box)) {
    text_centred(list, gui::Family::Proportional, desk_name.size, plate_text, desk_name.box.GetCenter(), name);
    said.push_back(desk_name.box);
  }
  // The "Switch account" button lies on the card, which gives way to its label.
  const ImRect button = switch_button_rect(desk, s);
  const float button_size = std::max(11 * s, 8.0f);
  const SwitchLabel switch_label = switch_button_label(desk, s, occupant);
  const std::string& button_label = switch_label.text;
  if (!button_label.empty()) said.push_back(switch_label.box);
  // Specialties.
  if (specialties && !specialties->empty()) {
    const std::size_t shown = specialties->size() >= 5 ? 3 : specialties->size();
    const std::size_t slots = specialties->size() >= 5 ? 4 : shown;
    const float gap = 2 * s;
    const float side = std::min((64 * s - gap * static_cast<float>(std::max<std::size_t>(slots, 1) - 1)) /
                                    static_cast<float>(std::max<std::size_t>(slots, 1)),
                                16 * s);
    const float strip = side * static_cast<float>(slots) + gap * static_cast<float>(slots - 1);
    float x = r.GetCenter().x - strip / 2;
    const float y = plate.Max.y + 8 * s;
    for (std::size_t i = 0; i < shown; ++i) {
      campus_visuals::role_badge(list, ImRect(ImVec2(x, y), ImVec2(x + side, y + side)), (*specialties)[i],
                                 theme::WHITE);
      x += side + gap;
    }
    if (specialties->size() >= 5) {
      const ImRect chip(ImVec2(x, y), ImVec2(x + side, y + side));
      list->AddRectFilled(chip.Min, chip.Max, theme::col(theme::RAISED), 2.0f);
      const float size = std::max(10 * s, 8.0f);
      const std::string more = "+" + std::to_string(specialties->size() - 3);
      const ImRect box = centred_box(gui::Family::Proportional, size, chip.GetCenter(), more);
      if (room_for(box)) {
        text_centred(list, gui::Family::Proportional, size, plate_text, chip.GetCenter(), more);
        said.push_back(box);
      }
    }
  }
  // Floor plate under the robot.
  const ImVec2 c = desk.GetCenter();
  const float plate_w = 0.72f * desk.GetWidth();
  list->AddRectFilled(ImVec2(c.x - plate_w / 2, c.y + 34 * s - 13 * s), ImVec2(c.x + plate_w / 2, c.y + 34 * s + 13 * s),
                      theme::col(theme::scaled(accent, highlighted ? 0.2f : 0.1f)), 6.0f);
  if (highlighted) {
    const float k = 7 * s;
    for (const auto& [grow, share] : {std::pair{7.0f, 0.1f}, std::pair{3.0f, 0.18f}}) {
      ImRect halo = desk;
      halo.Expand(grow * std::max(s, 0.4f));
      stroke_chamfered(list, halo, k, theme::scaled(accent, share), 1.8f);
    }
    stroke_chamfered(list, desk, k, accent, 1.3f);
  }
  // The robot.
  const ImRect robot(ImVec2(c.x - 40 * s, c.y + 5 * s - 40 * s), ImVec2(c.x + 40 * s, c.y + 5 * s + 40 * s));
  campus_visuals::agent_robot(list, atlas, robot, occupant.role, occupant.name, occupant.status, reduced_motion);
  if (occupant.role != Role::Worker) {
    // The role's mark keeps its smallest size; on a desk drawn too small for it beside the name,
    // it is left out.
    const float size = std::max(18 * s, 11.0f);
    const std::string_view mark = occupant.role == Role::GroupManager ? "»" : "◆";
    const ImVec2 at(r.Max.x - 16 * s, r.Min.y + 43 * s);
    const ImVec2 extent = text_size(gui::Family::Monospace, size, mark);
    const ImRect box(at, ImVec2(at.x + extent.x, at.y + extent.y));
    if (box.Max.y <= desk.Max.y - 57 * s && room_for(box)) {
      text_at(list, gui::Family::Monospace, size, accent, at, mark);
      said.push_back(box);
    }
  }
  const ImRect card = [&]() -> ImRect {
    // Lower panel with the status light, the bubble and the model line.
    const float panel_w = std::min(desk.GetWidth() - 14 * s, 148 * s);
    const float panel_cy = desk.Max.y - 36 * s;
    const ImRect panel(ImVec2(c.x - panel_w / 2, panel_cy - 21 * s), ImVec2(c.x + panel_w / 2, panel_cy + 21 * s));
    const std::string_view first =
        occupant.bubble.empty() ? campus_visuals::status_caption(occupant.status) : std::string_view(occupant.bubble);
    const PanelLines lines = panel_lines(panel.GetHeight(), s);
    const std::string first_shown = lines.first ? shortened(first, panel_w - 12 * s, lines.first_size) : std::string();
    const ImVec2 first_at(c.x, panel.Min.y + lines.first_centre);
    const ImRect first_box = centred_box(gui::Family::Proportional, lines.first_size, first_at, first_shown);
    // A card cut to an ellipsis or a letter or two reads as broken: on a desk drawn that small the
    // card is left out, and the robot's lights and the hover card tell its state.
    if (!says_enough(first, first_shown) || !room_for(first_box)) return ImRect();
    said.push_back(first_box);
    list->AddRectFilled(ImVec2(panel.Min.x + 2, panel.Min.y + 2), ImVec2(panel.Max.x + 2, panel.Max.y + 2),
                        theme::col(theme::Color{0, 0, 0, 180}), 2.0f);
    list->AddRectFilled(panel.Min, panel.Max, theme::col(theme::rgb(0x050505)), 2.0f);
    list->AddRect(panel.Min, panel.Max, theme::col(highlighted ? accent : theme::scaled(accent, 0.73f)), 2.0f, 0,
                  std::max(s, 1.0f));
    const ImVec2 light(panel.Max.x - 13 * s, panel.Min.y + 7 * s);
    list->AddRectFilled(light, ImVec2(light.x + 4 * s, light.y + 4 * s),
                        theme::col(campus_visuals::status_light(occupant.status)), 2.0f);
    const float bracket = 7 * s;
    const ImU32 bracket_colour = theme::col(accent);
    for (const ImVec2 corner : {panel.Min, ImVec2(panel.Max.x, panel.Min.y), ImVec2(panel.Min.x, panel.Max.y), panel.Max}) {
      const float dx = corner.x == panel.Min.x ? bracket : -bracket;
      const float dy = corner.y == panel.Min.y ? bracket : -bracket;
      list->AddLine(corner, ImVec2(corner.x + dx, corner.y), bracket_colour, 1.0f);
      list->AddLine(corner, ImVec2(corner.x, corner.y + dy), bracket_colour, 1.0f);
    }
    text_centred(list, gui::Family::Proportional, lines.first_size, highlighted ? accent : plate_text, first_at,
                 first_shown);
    if (lines.second) {
      const std::string second = shortened(occupant.model_provider, desk.GetWidth() - 8 * s, lines.second_size);
      const ImVec2 second_at(c.x, panel.Min.y + lines.second_centre);
      if (says_enough(occupant.model_provider, second) &&
          room_for(centred_box(gui::Family::Proportional, lines.second_size, second_at, second))) {
        text_centred(list, gui::Family::Proportional, lines.second_size, accent, second_at, second);
      }
    }
    return panel;
  }();
  // A button too small for its word is drawn without it: the hover card says the limit was reached.
  if (occupant.quota_hit) paint_switch_button(list, button, button_size, button_label);
  return card;
}

bool says_enough(std::string_view whole, std::string_view shown) {
  if (shown.empty()) return false;
  // Three characters and the ellipsis at the least, unless the text is shown whole.
  return shown == whole || base::text::char_count(shown) >= 4;
}

float desk_name_top(const ImRect& desk, float s) {
  return std::max(desk.Min.y + 4 * s + 13.5f * s - std::max(11 * s, 8.0f) / 2, desk.Min.y);
}

PanelLines panel_lines(float height, float s) {
  PanelLines lines;
  lines.first_size = std::max(13 * s, 9.0f);
  lines.second_size = std::max(10 * s, 8.0f);
  // At full size the lines leave 6.5 above, 6.5 between and 6 below; smaller panels share what
  // is left over in the same proportions, and one too small for both keeps only the first line.
  const float spare = height - lines.first_size - lines.second_size;
  if (spare < 3) {
    lines.second = false;
    lines.first_centre = height / 2;
    // A line that would reach out of its panel would meet what lies below the desk.
    lines.first = height >= lines.first_size + 1;
    return lines;
  }
  const float above = spare * 6.5f / 19, between = spare * 6.5f / 19;
  lines.first_centre = above + lines.first_size / 2;
  lines.second_centre = above + lines.first_size + between + lines.second_size / 2;
  return lines;
}

void paint_switch_button(ImDrawList* list, const ImRect& r, float size, std::string_view label) {
  list->AddRectFilled(r.Min, r.Max, theme::col(theme::mix(theme::RAISED, theme::AMBER, 0.25f)), 4.0f);
  list->AddRect(r.Min, r.Max, theme::col(theme::AMBER), 4.0f, 0, 1.0f);
  if (!label.empty()) text_centred(list, gui::Family::Proportional, size, theme::TEXT, r.GetCenter(), label);
}

void paint_add_agent(ImDrawList* list, const ImRect& r, float s, theme::Color accent, bool hovered, float room_width) {
  list->AddRectFilled(r.Min, r.Max, theme::col(theme::scaled(accent, hovered ? 0.22f : 0.12f)), 9.0f);
  const theme::Color ink = hovered ? theme::WHITE : accent;
  const float size = std::max(13 * s, 10.0f);
  const float sign = size * 0.7f, gap = size * 0.4f;
  // The label keeps its smallest size: in a room drawn narrower than it, it is shortened.
  const std::string label =
      fitted(gui::Family::Proportional, size, "Add agent", room_width - 2 * std::max(7 * s, 4.0f) - sign - gap);
  const ImVec2 extent = text_size(gui::Family::Proportional, size, label);
  const float left = r.GetCenter().x - (sign + gap + extent.x) / 2;
  const float cy = r.GetCenter().y;
  list->AddLine(ImVec2(left, cy), ImVec2(left + sign, cy), theme::col(ink), 1.6f);
  list->AddLine(ImVec2(left + sign / 2, cy - sign / 2), ImVec2(left + sign / 2, cy + sign / 2), theme::col(ink), 1.6f);
  text_at(list, gui::Family::Proportional, size, ink, ImVec2(left + sign + gap, cy - extent.y / 2), label);
}

void paint_director(ImDrawList* list, const gui::TextureHandle& atlas, const ImRect& r, const Occupant* manager,
                    bool reduced_motion) {
  const theme::Color accent = manager ? campus_visuals::tint(manager->name) : theme::TEXT_DIM;
  const float x0 = r.Min.x, y0 = r.Min.y;
  theme::gradient_quad(list, r, theme::mix(theme::RAISED, accent, 0.05f), theme::mix(theme::RAISED, accent, 0.05f),
                       theme::rgb(0x050505), theme::rgb(0x050505));
  const ImVec2 frame[4] = {ImVec2(x0 + 236, y0), ImVec2(x0 + 236, y0 + 72), ImVec2(x0 + 224, y0 + 84),
                           ImVec2(x0, y0 + 84)};
  list->AddPolyline(frame, 4, theme::col(theme::scaled(accent, 0.1f)), 0, 5.0f);
  list->AddPolyline(frame, 4, theme::col(theme::scaled(accent, 0.8f)), 0, 1.3f);
  text_at(list, gui::Family::Monospace, 8.0f, theme::scaled(accent, 0.9f), ImVec2(x0 + 12, y0 + 8),
          theme::spaced("Workspace Command"));
  if (!manager) {
    text_at(list, gui::Family::Proportional, 14.0f, theme::TEXT, ImVec2(x0 + 12, y0 + 28), "No workspace manager");
    text_at(list, gui::Family::Proportional, 11.0f, theme::TEXT_DIM, ImVec2(x0 + 12, y0 + 50), "Click to assign one");
    return;
  }
  const float w = std::max((x0 + 224) - (x0 + 66), 20.0f);
  const ImRect robot(ImVec2(x0 + 10, y0 + 22), ImVec2(x0 + 56, y0 + 82));
  list->PushClipRect(robot.Min, ImVec2(robot.Max.x, robot.Min.y + robot.GetHeight() * 0.64f), true);
  campus_visuals::agent_robot(list, atlas, robot, Role::WorkspaceManager, manager->name, manager->status,
                              reduced_motion);
  list->PopClipRect();
  text_at(list, gui::Family::Proportional, 15.0f, theme::TEXT, ImVec2(x0 + 66, y0 + 20),
          truncate(manager->name, budget(w, 9)));
  const theme::Color status = campus_visuals::status_colour(manager->status);
  list->AddCircleFilled(ImVec2(x0 + 70, y0 + 45), 3.5f, theme::col(status), 12);
  list->AddCircle(ImVec2(x0 + 70, y0 + 45), 5.5f, theme::col(theme::scaled(status, 0.3f)), 16, 1.0f);
  const std::string_view line =
      manager->bubble.empty() ? campus_visuals::status_caption(manager->status) : std::string_view(manager->bubble);
  const std::string shown = truncate(line, budget(w - 14, 6.05f));
  const ImVec2 extent = text_size(gui::Family::Proportional, 11.0f, shown);
  text_at(list, gui::Family::Proportional, 11.0f, status, ImVec2(x0 + 80, y0 + 45 - extent.y / 2), shown);
  text_at(list, gui::Family::Monospace, 9.5f, theme::TEXT_DIM, ImVec2(x0 + 66, y0 + 60),
          truncate(manager->model_provider, budget(w, 5.7f)));
}

void paint_pick_outline(ImDrawList* list, const ImRect& r, float s, bool under_pointer) {
  ImRect grown = r;
  grown.Expand(4 * s);
  list->AddRect(grown.Min, grown.Max, theme::col(theme::scaled(theme::CYAN, under_pointer ? 0.9f : 0.4f)), 0.0f, 0,
                under_pointer ? 2.5f : 1.0f);
}

void paint_pick_preview(ImDrawList* list, const Polyline& path, float s, bool collaborate) {
  if (path.size() < 2) return;
  list->AddPolyline(path.data(), static_cast<int>(path.size()), theme::col(theme::scaled(theme::CYAN, 0.08f)), 0,
                    8 * s);
  const ImU32 dash = theme::col(theme::scaled(theme::CYAN, 0.6f));
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const ImVec2 a = path[i], b = path[i + 1];
    const float length = std::hypot(b.x - a.x, b.y - a.y);
    if (length <= 0) continue;
    const ImVec2 dir((b.x - a.x) / length, (b.y - a.y) / length);
    for (float at = 0; at < length && 12 * s > 0; at += 12 * s) {
      const float end = std::min(at + 7 * s, length);
      list->AddLine(ImVec2(a.x + dir.x * at, a.y + dir.y * at), ImVec2(a.x + dir.x * end, a.y + dir.y * end), dash,
                    2 * s);
    }
  }
  auto arrow = [&](ImVec2 tip, ImVec2 before) {
    const float length = std::hypot(tip.x - before.x, tip.y - before.y);
    if (length <= 0) return;
    const ImVec2 dir((tip.x - before.x) / length, (tip.y - before.y) / length);
    const ImVec2 back(tip.x - dir.x * 10 * s, tip.y - dir.y * 10 * s);
    const ImVec2 normal(-dir.y * 5 * s, dir.x * 5 * s);
    list->AddLine(tip, ImVec2(back.x + normal.x, back.y + normal.y), theme::col(theme::CYAN), 2.0f);
    list->AddLine(tip, ImVec2(back.x - normal.x, back.y - normal.y), theme::col(theme::CYAN), 2.0f);
  };
  arrow(path.back(), path[path.size() - 2]);
  if (collaborate) arrow(path.front(), path[1]);
}

}  // namespace campus
