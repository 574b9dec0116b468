/*
 * Builds the parts of the inspector: its ground, cards, status row, check box, drop-down lists,
 * columns and retire button. A card made by panel measures its margins, runs the caller's contents
 * under a Controls style, and then paints its ground from the rectangle the contents turned out to
 * need. Callers pass contents as callbacks, which run at once inside the pushed ids, widths and
 * clips. Nearly all state lives with the caller or the toolkit; the hover and chevron animations
 * keep one float each in the current window's storage. Pushes and pops have to stay paired inside
 * the same window.
 */
#include "theme/panel_kit.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "gui/context.hpp"
#include "theme/gradients.hpp"

namespace theme::inspector {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
// The running spinner's step, in seconds.
constexpr double kSpinnerStep = 0.1;
constexpr Color kGroundTopLeft = rgb(0x17191E);
constexpr Color kGroundTopRight = rgb(0x121419);
// Used for both lower corners, so the card's left and right tints converge towards the bottom.
constexpr Color kGroundBottom = rgb(0x0D0E11);
constexpr Color kBorder = rgb(0x393F4A);
constexpr Color kBorderHover = rgb(0x526A82);
constexpr Color kAccent = rgb(0x8DC2EF);
constexpr Color kCaption = rgb(0xA9B2C2);
constexpr Color kControlText = rgb(0xEFF2F7);
// The right end of a select's field that its chevron keeps: the chevron's arms reach 4 points
// either side of its centre, 16 from the field's edge, and the value stops 4 short of them.
constexpr float chevron_room = 24;

// A value moving towards `target` (0 or 1) over `seconds`, kept under `id`.
float animate(ImGuiID id, bool target, float seconds) {
  // The storage belongs to the current window, so a given id must be animated from the same window
  // each frame to find its value again.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const float goal = target ? 1.0f : 0.0f;
  // The first call starts at the goal, so a widget that appears already open or hovered does not
  // play its animation.
  float value = storage->GetFloat(id, goal);
  if (seconds <= 0.0f) {
    value = goal;
  } else {
    // Moves at constant speed: a full swing over 0.16 s at 60 frames a second takes steps of about
    // 0.104, ten frames in all. The min and max stop it exactly on the goal, even after one long
    // frame.
    const float step = ImGui::GetIO().DeltaTime / seconds;
    value = value < goal ? std::min(goal, value + step) : std::max(goal, value - step);
  }
  storage->SetFloat(id, value);
  return value;
}

}  // namespace

// Paints the ground over all the space left in the window, then runs the contents on top of it.
// The ground comes first because later shapes cover earlier ones.
void bounded_content(Color ground, const std::function<void()>& contents) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImRect region(min, ImVec2(min.x + avail.x, min.y + avail.y));
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Grown on every side; the clip narrows it back to the body's width.
  list->PushClipRect(ImVec2(region.Min.x, list->GetClipRectMin().y), ImVec2(region.Max.x, list->GetClipRectMax().y),
                     true);
  gradient_quad(list, ImRect(region.Min.x - 14, region.Min.y - 12, region.Max.x + 14, region.Max.y + 12), ground,
                ground, rgb(0x050505), rgb(0x050505));
  list->PopClipRect();
  ImGui::PushID("inspector-bounded-content");
  // A wrap position of 0 wraps text at the right edge of the window's content.
  ImGui::PushTextWrapPos(0.0f);
  // The group makes everything the callback submits count as one item for the layout that follows.
  ImGui::BeginGroup();
  contents();
  ImGui::EndGroup();
  ImGui::PopTextWrapPos();
  ImGui::PopID();
}

std::string_view status_word(InspectorStatus state) {
  switch (state) {
    case InspectorStatus::Running: return "running";
    case InspectorStatus::Idle: return "idle";
    case InspectorStatus::Stopped: return "stopped";
    case InspectorStatus::Error: return "error";
    case InspectorStatus::Connecting: return "connecting";
  }
  // Reached by a value outside the enumeration. The switch has no default, which lets a compiler
  // warn when a new state is not listed.
  return "idle";
}

Color status_colour(InspectorStatus state) {
  switch (state) {
    case InspectorStatus::Running:
    case InspectorStatus::Connecting: return rgb(0x8DC2EF);
    case InspectorStatus::Idle: return rgb(0x8DD2B2);
    case InspectorStatus::Stopped: return rgb(0xA9B2C2);
    case InspectorStatus::Error: return rgb(0xF7999B);
  }
  return rgb(0xA9B2C2);
}

// At most 12 points, and no more than half the shorter side, so opposite corners cannot overlap: a
// ground 300 wide and 16 high gets a radius of 8. An inverted rectangle gives 0.
float ground_radius(const ImRect& rect) {
  return std::max(0.0f, std::min(rect.GetHeight() / 2, std::min(rect.GetWidth() / 2, 12.0f)));
}

// Builds a fan of 36 triangles around the centre. A fan is enough because a rounded rectangle is
// convex. The colour is worked out at each point and the renderer blends between them.
Mesh rounded_ground(const ImRect& rect) {
  const float w = rect.GetWidth();
  const float h = rect.GetHeight();
  auto colour_at = [&](ImVec2 p) {
    // The divisor is at least 1, so an empty rectangle does not divide by zero.
    const float tx = std::clamp((p.x - rect.Min.x) / std::max(w, 1.0f), 0.0f, 1.0f);
    const float ty = std::clamp((p.y - rect.Min.y) / std::max(h, 1.0f), 0.0f, 1.0f);
    const Color top = mix(kGroundTopLeft, kGroundTopRight, tx);
    const Color bottom = mix(kGroundBottom, kGroundBottom, tx);
    return mix(top, bottom, ty);
  };
  const float r = ground_radius(rect);
  Mesh mesh;
  // One centre and four arcs of 9 points make 37.
  mesh.points.reserve(37);
  mesh.points.push_back(rect.GetCenter());
  const ImVec2 centres[4] = {{rect.Max.x - r, rect.Min.y + r},
                             {rect.Max.x - r, rect.Max.y - r},
                             {rect.Min.x + r, rect.Max.y - r},
                             {rect.Min.x + r, rect.Min.y + r}};
  // Start angles, paired by position with the centres above. With y pointing down, the arcs run
  // clockwise from the top of the upper right corner; changing one order without the other would
  // twist the outline.
  const float bases[4] = {-kPi / 2, 0.0f, kPi / 2, kPi};
  for (int arc = 0; arc < 4; ++arc) {
    for (int k = 0; k <= 8; ++k) {
      // Eight steps of pi / 16 make a quarter turn. The straight sides need no points, since each
      // arc's last point joins the next arc's first.
      const float a = bases[arc] + static_cast<float>(k) * kPi / 16;
      mesh.points.push_back(ImVec2(centres[arc].x + r * std::cos(a), centres[arc].y + r * std::sin(a)));
    }
  }
  for (const ImVec2& p : mesh.points) mesh.colours.push_back(colour_at(p));
  for (std::uint16_t i = 1; i <= 35; ++i) mesh.indices.insert(mesh.indices.end(), {0, i, static_cast<std::uint16_t>(i + 1)});
  // Closes the fan from the last outline point back to the first.
  mesh.indices.insert(mesh.indices.end(), {0, 36, 1});
  return mesh;
}

// Expects one colour for each point. The same mesh can be painted again, because its indices count
// from 0 and are moved to the list's current position here.
void paint(ImDrawList* list, const Mesh& mesh) {
  const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
  list->PrimReserve(static_cast<int>(mesh.indices.size()), static_cast<int>(mesh.points.size()));
  // Taken before the vertices are written, because PrimWriteVtx advances this counter itself.
  const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
  for (std::size_t i = 0; i < mesh.points.size(); ++i) list->PrimWriteVtx(mesh.points[i], uv, col(mesh.colours[i]));
  for (std::uint16_t index : mesh.indices) list->PrimWriteIdx(static_cast<ImDrawIdx>(base + index));
}

// The margin changes at 340 points: a width of 340 leaves 340 - 28 = 312 inside, while 339 leaves
// 339 - 20 = 319. The inner width does not fall below 1, even when the margins exceed the card.
CardMeasure card_measure(float available_width) {
  const float w = std::max(available_width, 1.0f);
  CardMeasure measure;
  measure.margin = w >= 340.0f ? 14.0f : 10.0f;
  measure.inner_width = std::max(w - 2 * measure.margin, 1.0f);
  return measure;
}

// Keeps 16 points free at either end. A card 60 wide gets 28, one of 84 or more gets the full 52,
// and one of 32 or less gets none.
float accent_length(float card_width) { return std::min(52.0f, std::max(0.0f, card_width - 32.0f)); }

CardResponse panel(std::string_view id_salt, const std::function<void()>& contents) {
  ImGui::PushID(id_salt.data(), id_salt.data() + id_salt.size());
  // Taken inside the pushed salt, so each card's hover fades separately. Two cards with the same
  // salt in one scope would share the value.
  const ImGuiID hover_id = ImGui::GetID("hover");
  const CardMeasure measure = card_measure(ImGui::GetContentRegionAvail().x);
  ImDrawList* list = ImGui::GetWindowDrawList();
  // The slot is taken before the contents run, so that the ground, whose size is known only
  // afterwards, can still be placed behind them.
  Slots slots(list, 1);
  const ImRect rect = frame(Margin{measure.margin, measure.margin, measure.margin, measure.margin},
                            measure.inner_width, [&] {
                              ImGui::PushItemWidth(measure.inner_width);
                              // Lives until the end of this callback, so the style covers the
                              // contents and is popped before frame returns.
                              Controls style;
                              contents();
                              ImGui::PopItemWidth();
                            });
  CardResponse response;
  response.rect = rect;
  // The flags keep the card lit while an item is being dragged, and while the pointer is over a
  // child window.
  response.hovered = ImGui::IsMouseHoveringRect(rect.Min, rect.Max) &&
                     ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem | ImGuiHoveredFlags_ChildWindows);
  const float hover = animate(hover_id, response.hovered, 0.16f);
  slots.paint(0);
  paint(list, rounded_ground(rect));
  // Hover takes the border at most 55% of the way to the hover colour: red goes from 57 to 71, not
  // to 82.
  stroke_inside(list, rect, 12.0f, 1.0f, mix(kBorder, kBorderHover, 0.55f * hover));
  const float length = accent_length(rect.GetWidth());
  if (length > 0) {
    list->AddLine(ImVec2(rect.Min.x + 16, rect.Min.y + 1), ImVec2(rect.Min.x + 16 + length, rect.Min.y + 1),
                  col(scaled(kAccent, 0.38f + 0.12f * hover)), 1.0f);
  }
  // Comes after the last of the card's background shapes, which all belong to slot 0.
  slots.finish();
  ImGui::PopID();
  return response;
}

// Controls are taller in a narrow window: 42 points below a content width of 700, and 36 from
// there on.
float Controls::control_height(float window_content_width) { return window_content_width < 700.0f ? 42.0f : 36.0f; }

// Pushes the control style for as long as the object lives. It needs a name, since an unnamed
// temporary would pop everything at the end of its own statement.
Controls::Controls() {
  // Must come before the padding is worked out, because GetFontSize reads the pushed font.
  ImGui::PushFont(font(gui::Family::Proportional, 13.0f));
  const float content_width = ImGui::GetWindowContentRegionMax().x - ImGui::GetWindowContentRegionMin().x;
  const float height = control_height(content_width);
  const float text = ImGui::GetFontSize();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 6));
  // A frame is as high as its text plus twice this padding: with 13-point text and a height of 36,
  // the padding is 11.5.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, std::max(0.0f, (height - text) / 2)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 9.0f);
  // Must equal the number of PushStyleVar calls above, since the destructor pops this many. The
  // colour count is taken from the array and follows it by itself.
  vars_ = 5;
  const std::pair<ImGuiCol, Color> colours[] = {
      {ImGuiCol_Text, kControlText},           {ImGuiCol_Border, kBorder},
      {ImGuiCol_FrameBg, rgb(0x191C22)},       {ImGuiCol_FrameBgHovered, rgb(0x222831)},
      {ImGuiCol_FrameBgActive, rgb(0x27313D)}, {ImGuiCol_Button, rgb(0x191C22)},
      {ImGuiCol_ButtonHovered, rgb(0x222831)}, {ImGuiCol_ButtonActive, rgb(0x27313D)},
      {ImGuiCol_Header, rgb(0x2A3C4D)},        {ImGuiCol_PopupBg, rgb(0x15181E)},
  };
  for (const auto& [slot, colour] : colours) ImGui::PushStyleColor(slot, col(colour));
  colours_ = static_cast<int>(std::size(colours));
}

// Has to run in the window where the constructor ran, as the toolkit checks its stacks when a
// window ends.
Controls::~Controls() {
  ImGui::PopStyleColor(colours_);
  ImGui::PopStyleVar(vars_);
  ImGui::PopFont();
}

void caption(std::string_view text) {
  ImGui::PushFont(font(gui::Family::Proportional, 11.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, col(kCaption));
  // Takes the text as it is, so a percent sign is not read as a format and the view needs no
  // closing zero byte.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// Centres a 14-point glyph and the word in a row as high as a control, so the status lines up
// beside one. In a row of 36 the glyph starts 11 points down and the word 12.
void status(InspectorStatus state) {
  const Color colour = status_colour(state);
  ImGui::BeginGroup();
  const float row = std::max(14.0f, ImGui::GetFrameHeight());
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + (row - 14) / 2));
  const Response glyph = allocate(ImVec2(14, 14), Sense::Hover);
  const ImVec2 c = glyph.rect.GetCenter();
  ImDrawList* list = ImGui::GetWindowDrawList();
  switch (state) {
    case InspectorStatus::Running:
    case InspectorStatus::Connecting: {
      list->AddCircle(c, 4.5f, IM_COL32(31, 43, 53, 56), 24, 1.5f);
      // The angle comes from the clock, not from a frame count, so the speed stays the same at any
      // frame rate. At 2.8 radians a second one turn takes about 2.2 seconds.
      const float phi = 2.8f * static_cast<float>(ImGui::GetTime());
      list->PathClear();
      for (int i = 0; i <= 16; ++i) {
        const float a = phi + static_cast<float>(i) / 16.0f * 1.4f * kPi;
        list->PathLineTo(ImVec2(c.x + 4.5f * std::cos(a), c.y + 4.5f * std::sin(a)));
      }
      list->PathStroke(col(colour), 0, 1.6f);
      // Ten turns of the arc a second read as motion; each costs a frame of the whole interface.
      if (ImGui::IsRectVisible(glyph.rect.Min, glyph.rect.Max)) gui::current().request_repaint_after(kSpinnerStep);
      break;
    }
    case InspectorStatus::Idle: list->AddCircleFilled(c, 3.0f, col(colour), 16); break;
    case InspectorStatus::Stopped: {
      list->PathClear();
      for (int i = 0; i <= 18; ++i) {
        // Leaves a gap of 1.3 radians centred on the top, where the upright stroke drawn next
        // stands.
        const float a = -kPi / 2 + 0.65f + static_cast<float>(i) / 18.0f * (2 * kPi - 1.3f);
        list->PathLineTo(ImVec2(c.x + 4.5f * std::cos(a), c.y + 4.5f * std::sin(a)));
      }
      list->PathStroke(col(colour), 0, 1.4f);
      list->AddLine(ImVec2(c.x, c.y - 5), ImVec2(c.x, c.y - 0.5f), col(colour), 1.5f);
      break;
    }
    case InspectorStatus::Error:
      list->AddCircle(c, 5.0f, col(colour), 24, 1.3f);
      list->AddLine(ImVec2(c.x, c.y - 2.5f), ImVec2(c.x, c.y + 0.8f), col(colour), 1.5f);
      list->AddCircleFilled(ImVec2(c.x, c.y + 3), 0.8f, col(colour), 8);
      break;
  }
  ImGui::SameLine(0, 6);
  // The glyph was moved down from the row's start, so y is worked out from start again; only x is
  // taken from SameLine.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, start.y + (row - 12) / 2));
  ImGui::PushFont(font(gui::Family::Proportional, 12.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, col(colour));
  const std::string_view word = status_word(state);
  ImGui::TextUnformatted(word.data(), word.data() + word.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::EndGroup();
}

// The box and its label form one click target. Returns true in the frame the value flips.
bool check(const char* label, bool& value) {
  ImGui::PushID(label);
  // Stops at "##", so a label such as "##name" gives an id without visible text, and the width
  // shrinks to the box alone.
  const char* end = ImGui::FindRenderedTextEnd(label);
  const ImVec2 text = ImGui::CalcTextSize(label, end);
  const float height = std::max(ImGui::GetFrameHeight(), text.y);
  const float spacing = ImGui::GetStyle().ItemInnerSpacing.x;
  const float width = icon_width + (text.x > 0 ? spacing + text.x : 0.0f);
  const Response response = allocate(ImVec2(width, height), Sense::Click, ImGui::GetID("check"));
  // Flipped before painting, so the tick already shows the new value in this frame.
  if (response.clicked) value = !value;
  const ImRect& r = response.rect;
  const float top = r.Min.y + (height - icon_width) / 2;
  const ImRect box(r.Min.x, top, r.Min.x + icon_width, top + icon_width);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const bool pressed = response.held;
  const Color fill = pressed ? rgb(0x27313D) : response.hovered ? rgb(0x222831) : rgb(0x191C22);
  const Color stroke = pressed ? kAccent : response.hovered ? rgb(0x678CAB) : kBorder;
  list->AddRectFilled(box.Min, box.Max, col(fill), 4.0f);
  list->AddRect(box.Min, box.Max, col(stroke), 4.0f, 0, 1.0f);
  if (value) {
    // These offsets are fixed points, not shares of icon_width, so a new box size needs a new
    // tick.
    const ImVec2 points[3] = {{box.Min.x + 3.5f, box.Min.y + 8.0f},
                              {box.Min.x + 6.5f, box.Min.y + 11.0f},
                              {box.Min.x + 12.5f, box.Min.y + 4.5f}};
    list->AddPolyline(points, 3, col(kControlText), 0, 2.0f);
  }
  if (text.x > 0) {
    list->AddText(ImVec2(box.Max.x + spacing, r.Min.y + (height - text.y) / 2), ImGui::GetColorU32(ImGuiCol_Text),
                  label, end);
  }
  ImGui::PopID();
  return response.clicked;
}

// As with the toolkit's own combo, the caller ends it with EndCombo only when this returns true.
bool begin_combo(const char* id, const char* preview) {
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, combo_list_limit));
  return ImGui::BeginCombo(id, preview);
}

// Draws one row of an open list. Its id comes from the label, so two options with the same text in
// one list need ids pushed around them.
bool option(std::string_view label, bool selected) {
  const float width = std::max(ImGui::CalcItemWidth(), 1.0f);
  const ImVec2 padding(10.0f, 7.0f);
  const char* begin = label.data();
  const char* end = label.data() + label.size();
  const float wrap = std::max(width - 2 * padding.x, 1.0f);
  const ImVec2 text = ImGui::CalcTextSize(begin, end, false, wrap);
  // A wrapped label makes the row higher: the text plus 7 points above and below, but no less than
  // the standard row.
  const float height = std::max(option_row_height, text.y + 2 * padding.y);
  ImGui::PushID(begin, end);
  const Response response = allocate(ImVec2(width, height), Sense::Click, ImGui::GetID("option"));
  ImGui::PopID();
  const ImRect& r = response.rect;
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Held wins over hovered, and hovered over selected, so the selected row also answers the
  // pointer.
  if (response.held) {
    list->AddRectFilled(r.Min, r.Max, col(rgb(0x27313D)), 7.0f);
    list->AddRect(r.Min, r.Max, col(kAccent), 7.0f, 0, 1.0f);
  } else if (response.hovered) {
    list->AddRectFilled(r.Min, r.Max, col(rgb(0x222831)), 7.0f);
    list->AddRect(r.Min, r.Max, col(rgb(0x678CAB)), 7.0f, 0, 1.0f);
  } else if (selected) {
    list->AddRectFilled(r.Min, r.Max, col(rgb(0x2A3C4D)), 7.0f);
  }
  list->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(r.Min.x + padding.x, r.Min.y + (height - text.y) / 2),
                col(kControlText), begin, end, wrap);
  // Brings the chosen row into view when the list opens. Doing so in later frames would undo the
  // user's scrolling.
  if (selected && ImGui::IsWindowAppearing()) ImGui::SetScrollHereY();
  // The toolkit's Selectable closes its popup by itself; this hand-drawn row has to ask for it.
  if (response.clicked) ImGui::CloseCurrentPopup();
  return response.clicked;
}

// Half the window's content height, held between 80 and 280 points: 400 gives 200, 100 gives 80,
// and 700 gives 280.
float list_height_limit(float window_content_height) {
  return std::clamp(0.5f * window_content_height, 80.0f, 280.0f);
}

// Returns whether the list is open, not whether the choice changed; the options callback handles
// the choice itself. The caption and the current value also make up the hover text.
bool select(std::string_view id_salt, std::string_view caption, std::string_view selected,
            const std::function<void()>& options, float list_min_width, std::string_view hover_note) {
  ImGui::PushID(id_salt.data(), id_salt.data() + id_salt.size());
  // Computed in the field's window and id scope, before an open list makes its own window current.
  const ImGuiID chevron_id = ImGui::GetID("chevron");
  inspector::caption(caption);
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const float content_height = ImGui::GetWindowContentRegionMax().y - ImGui::GetWindowContentRegionMin().y;
  // The list is as wide as the field (or its least width): long options wrap inside it rather
  // than widen it.
  const float list_width = std::max(width, list_min_width);
  ImGui::SetNextWindowSizeConstraints(ImVec2(list_width, 0), ImVec2(list_width, list_height_limit(content_height)));
  ImGui::SetNextItemWidth(width);
  // The toolkit and the %s formats need a closing zero byte, which a view does not promise.
  const std::string shown(selected);
  // Taken after the caption, so it is the field's own corner.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushFont(font(gui::Family::Proportional, 13.0f));
  // Read while the 13-point font is pushed, so it matches the height BeginCombo gives the field.
  const float field_height = ImGui::GetFrameHeight();
  // The value keeps clear of the chevron, cut with "…" where the field is narrow; the hover says it
  // whole.
  const std::string fitted = fitted_text(shown, width - ImGui::GetStyle().FramePadding.x - chevron_room);
  const bool open = ImGui::BeginCombo("##select", fitted.c_str(), ImGuiComboFlags_NoArrowButton);
  ImGui::PopFont();
  // While the list is open the last item is in the list's window: the field is where it began.
  const ImRect field = open ? ImRect(at, ImVec2(at.x + width, at.y + field_height))
                            : ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  // Asks about the last item, so it must stand before anything else is submitted.
  const bool hovered = !open && ImGui::IsItemHovered();
  if (open) {
    {
      // The list's own style, ended inside the list's window.
      Controls style;
      ImGui::PushItemWidth(std::max(list_width - 18, 1.0f));
      ImGui::PushTextWrapPos(0.0f);
      options();
      ImGui::PopTextWrapPos();
      ImGui::PopItemWidth();
    }
    ImGui::EndCombo();
  }
  if (hovered && !open) {
    if (hover_note.empty()) {
      ImGui::SetTooltip("%.*s: %s", static_cast<int>(caption.size()), caption.data(), shown.c_str());
    } else {
      ImGui::SetTooltip("%.*s: %s\n%.*s", static_cast<int>(caption.size()), caption.data(), shown.c_str(),
                        static_cast<int>(hover_note.size()), hover_note.data());
    }
  }
  // The chevron: down while closed, up while open, turning over 0.14 s.
  const float t = animate(chevron_id, open, 0.14f);
  const float angle = t * kPi;
  const ImVec2 c(field.Max.x - chevron_room + 8, field.GetCenter().y);
  const ImVec2 points[3] = {{-4, -2}, {0, 2}, {4, -2}};
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PathClear();
  for (const ImVec2& p : points) {
    // A turn by t * pi around c. At t = 1 the middle point (0, 2) lands on (0, -2), so the tip
    // points up.
    list->PathLineTo(ImVec2(c.x + p.x * std::cos(angle) - p.y * std::sin(angle),
                            c.y + p.x * std::sin(angle) + p.y * std::cos(angle)));
  }
  list->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 1.5f);
  ImGui::PopID();
  return open;
}

// Draws the cells side by side in equal columns. It divides by their number, so at least one is
// needed, and the functions pointed to must live until it returns.
void columns(std::initializer_list<const std::function<void()>*> cells) {
  const float available = ImGui::GetContentRegionAvail().x;
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const auto n = static_cast<float>(cells.size());
  // For 320 points, a gap of 10 and three cells: (320 - 20) / 3 = 100, with columns starting at 0,
  // 110 and 220.
  const float column = (available - (n - 1) * gap) / n;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  float tallest = 0;
  int i = 0;
  // Each column starts on a whole point, as its captions and fields are drawn: a clip starting a
  // fraction of a point to their right would take their first column of pixels.
  const auto edge = [&](int index) { return std::round(start.x + static_cast<float>(index) * (column + gap)); };
  const int last = static_cast<int>(cells.size()) - 1;
  for (const std::function<void()>* cell : cells) {
    const float left = edge(i);
    // The last column runs to the exact end of the space, so rounding the starts does not shorten
    // the row. The others stop one gap before the next start, which keeps the gaps equal.
    const float right = i == last ? start.x + available : edge(i + 1) - gap;
    const float width = right - left;
    ImGui::SetCursorScreenPos(ImVec2(left, start.y));
    ImGui::PushID(i);
    ImGui::BeginGroup();
    ImGui::PushItemWidth(width);
    // The column's own width for every field inside it.
    ImGui::Dummy(ImVec2(width, 0));
    ImGui::PushClipRect(ImVec2(left, start.y - 2), ImVec2(right, FLT_MAX), true);
    with_right_edge(right, *cell);
    ImGui::PopClipRect();
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    ImGui::PopID();
    // Right after EndGroup the last item is the whole group, so this is the column's full height.
    tallest = std::max(tallest, ImGui::GetItemRectSize().y);
    ++i;
  }
  // The cursor is still under the last column. Going back and placing one item of the full size
  // moves the layout below the tallest column.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(available, tallest));
}

void triple(const std::function<void()>& model, const std::function<void()>& effort,
            const std::function<void()>& permissions) {
  // Too narrow for three columns: the same cells are stacked in the same order. Only columns
  // pushes an index, so ids inside the cells differ between the two layouts.
  if (ImGui::GetContentRegionAvail().x < triple_min_width) {
    model();
    effort();
    permissions();
    return;
  }
  columns({&model, &effort, &permissions});
}

// Fills the available width. Its id is a fixed string, so two such buttons in one id scope would
// clash.
Response retire_button(bool enabled) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImGui::BeginDisabled(!enabled);
  Response response = allocate(ImVec2(width, 30), Sense::Click, ImGui::GetID("inspector-retire"));
  ImGui::EndDisabled();
  if (!enabled) {
    // Cleared here as well, so neither the caller nor the painting below sees a click or hover on
    // a disabled button.
    response.clicked = false;
    response.hovered = false;
  }
  const float h = enabled && response.hovered ? 1.0f : 0.0f;
  Color fill = mix(rgb(0x681F28), rgb(0x892733), h);
  Color stroke = rgb(0xBE4552);
  if (!enabled) {
    // Scales alpha too, so the disabled fill lets 58% of the ground show through.
    fill = scaled(fill, 0.42f);
    stroke = rgb(0x5B373D);
  }
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImRect& r = response.rect;
  list->AddRectFilled(r.Min, r.Max, col(fill), 6.0f);
  stroke_inside(list, r, 6.0f, 1.0f, stroke);
  // The channels equal the alpha, which in premultiplied form is white at that opacity: 36 of 255
  // when enabled. The line's 7-point inset keeps it clear of the 6-point corners.
  const std::uint8_t shine = enabled ? 36 : 13;
  list->AddLine(ImVec2(r.Min.x + 7, r.Min.y + 1), ImVec2(r.Max.x - 7, r.Min.y + 1),
                col(Color{shine, shine, shine, shine}), 1.0f);
  ImFont* face = font(gui::Family::Proportional, 12.0f);
  // Measured with the same face and size that draw it, so the word sits in the middle of the
  // button.
  const ImVec2 size = face->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, "Retire");
  const std::uint8_t ink = enabled ? 245 : 107;
  list->AddText(face, 12.0f, ImVec2(r.GetCenter().x - size.x / 2, r.GetCenter().y - size.y / 2),
                col(Color{ink, ink, ink, ink}), "Retire");
  return response;
}

}  // namespace theme::inspector
