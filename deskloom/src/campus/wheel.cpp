// The desk wheel: a radial menu of providers over a room's "Add agent" button. A slice of an
// installed provider starts an agent, one of a missing provider opens the room's add-agent menu
// (as does the hub), and the outside providers only show what is not implemented yet.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "campus/paint.hpp"
#include "theme/kit.hpp"
#include "theme/provider_marks.hpp"

namespace campus {

namespace {

constexpr float pi = std::numbers::pi_v<float>;

// Screen y grows downwards, hence the minus: angle 0 lies straight above the centre and pi / 2 to
// its right.
ImVec2 at_angle(ImVec2 c, float radius, float angle) {
  // Angles run clockwise from straight up.
  return ImVec2(c.x + radius * std::sin(angle), c.y - radius * std::cos(angle));
}

// The false turns off key repeat, so holding an arrow moves one slice only.
bool key_pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

// A ring slice is not convex, while PathFillConvex needs a convex shape, so the slice is filled as
// 28 thin quads. Each fill also clears the path for the next quad.
void sector(ImDrawList* list, ImVec2 c, float inner, float outer, float a0, float a1, ImU32 fill) {
  constexpr int segments = 28;
  for (int i = 0; i < segments; ++i) {
    const float t0 = a0 + (a1 - a0) * static_cast<float>(i) / segments;
    const float t1 = a0 + (a1 - a0) * static_cast<float>(i + 1) / segments;
    list->PathLineTo(at_angle(c, inner, t0));
    list->PathLineTo(at_angle(c, outer, t0));
    list->PathLineTo(at_angle(c, outer, t1));
    list->PathLineTo(at_angle(c, inner, t1));
    list->PathFillConvex(fill);
  }
}

void sector_outline(ImDrawList* list, ImVec2 c, float inner, float outer, float a0, float a1, ImU32 colour,
                    bool dashed) {
  constexpr int segments = 28;
  std::vector<ImVec2> points;
  // Out along the outer arc, back along the inner one, then the first point again to close the
  // loop.
  for (int i = 0; i <= segments; ++i) points.push_back(at_angle(c, outer, a0 + (a1 - a0) * i / segments));
  for (int i = segments; i >= 0; --i) points.push_back(at_angle(c, inner, a0 + (a1 - a0) * i / segments));
  points.push_back(points.front());
  if (!dashed) {
    list->AddPolyline(points.data(), static_cast<int>(points.size()), colour, 0, 1.0f);
    return;
  }
  // Dashes 5 long with gaps of 4 along the outline.
  float carry = 0;
  // The carry is where the next dash starts, measured from the start of the next segment, so the
  // pattern runs on round corners. A segment of 16 gets dashes at 0 to 5 and 9 to 14, and the next
  // dash is due at 18, so 2 is carried over. A segment shorter than the carry draws nothing and
  // just reduces it.
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const ImVec2 a = points[i], b = points[i + 1];
    const float length = std::hypot(b.x - a.x, b.y - a.y);
    float at = carry;
    while (at < length) {
      const float end = std::min(at + 5, length);
      const ImVec2 p(a.x + (b.x - a.x) * at / length, a.y + (b.y - a.y) * at / length);
      const ImVec2 q(a.x + (b.x - a.x) * end / length, a.y + (b.y - a.y) * end / length);
      list->AddLine(p, q, colour, 1.0f);
      at += 9;
    }
    carry = at - length;
  }
}

// Twelve tapering rays, 30 degrees apart and alternately long and short. They start at 0.06 r,
// inside the central disc of 0.12 r, which covers their joints.
void claude_star(ImDrawList* list, ImVec2 c, float r, ImU32 colour) {
  for (int i = 0; i < 12; ++i) {
    const float angle = static_cast<float>(i) * pi / 6;
    const float length = (i % 2 == 0 ? 0.95f : 0.66f) * r;
    const ImVec2 dir(std::sin(angle), -std::cos(angle));
    const ImVec2 normal(-dir.y, dir.x);
    const ImVec2 base(c.x + dir.x * 0.06f * r, c.y + dir.y * 0.06f * r);
    const ImVec2 tip(c.x + dir.x * length, c.y + dir.y * length);
    const float bw = 0.135f * r, tw = 0.055f * r;
    list->PathLineTo(ImVec2(base.x + normal.x * bw, base.y + normal.y * bw));
    list->PathLineTo(ImVec2(tip.x + normal.x * tw, tip.y + normal.y * tw));
    list->PathLineTo(ImVec2(tip.x - normal.x * tw, tip.y - normal.y * tw));
    list->PathLineTo(ImVec2(base.x - normal.x * bw, base.y - normal.y * bw));
    list->PathFillConvex(colour);
  }
  list->AddCircleFilled(c, 0.12f * r, colour, 12);
}

// Tries provider artwork first, then the hand-drawn star, and finally a mark made from the badge.
// Here e is the opening progress and hl the highlight strength; the opacity o drops for kinds
// other than 0, so those slices look dimmed.
void slice_icon(ImDrawList* list, const Slice& slice, const ImRect& icon, float size, float e, float hl) {
  const float o = slice.kind == 0 ? e : (slice.kind == 1 ? 0.45f * e : 0.32f * e);
  const float grow = std::min(0.12f * size, 6.0f);
  ImRect tile = icon;
  tile.Expand(grow);
  const theme::Color tile_colour = slice.kind == 0 ? theme::scaled(theme::BLUE, std::min((0.16f + 0.32f * hl) * e, 0.48f))
                                                   : theme::scaled(theme::rgb(0x000000), 60.0f * e / 255.0f);
  list->AddRectFilled(tile.Min, tile.Max, theme::col(tile_colour), 10.0f);
  ImRect backing = icon;
  backing.Expand(3);
  const float backing_round = std::floor(0.22f * size);
  if (auto art = theme::provider_artwork(theme::normalise_provider_key(slice.short_name))) {
    theme::Color ink = theme::scaled(theme::WHITE, o);
    // Artwork that covers little of its square gets a near-white backing. Flat, light ink would
    // vanish on that, so it is tinted dark instead of white.
    if (art->ink.coverage < 0.62f) {
      list->AddRectFilled(backing.Min, backing.Max, theme::col(theme::scaled(theme::rgb(0xF7F8FA), o)), backing_round);
      if (art->ink.luminance > 0.55f && art->ink.flat) ink = theme::scaled(theme::rgb(0x18181B), o);
    }
    list->AddImage(art->texture->im_id(), icon.Min, icon.Max, ImVec2(0, 0), ImVec2(1, 1), theme::col(ink));
    return;
  }
  std::string lower = slice.short_name;
  // Taking the character as unsigned char matters: tolower is undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (lower == "claude") {
    list->AddRectFilled(backing.Min, backing.Max, theme::col(theme::scaled(theme::rgb(0xF0EEE6), o)), backing_round);
    claude_star(list, icon.GetCenter(), icon.GetWidth() / 2, theme::col(theme::scaled(theme::rgb(0xD97757), o)));
    return;
  }
  theme::provider_mark(list, icon, slice.badge, slice.kind == 0 ? theme::BLUE : theme::TEXT_DIM,
                       std::max(0.42f * size, 9.0f) * e);
}

}  // namespace

// Runs once a frame while the wheel is shown. It reads input, draws, then applies a choice, and
// reports back through w.action and w.state.open.
void desk_wheel(WheelFrame& w) {
  const std::vector<Slice> slices = wheel_slices(w.entries);
  const std::size_t n = slices.size();
  const float radius = wheel_radius(n);
  const ImVec2 c = w.state.centre;
  w.ui.request_repaint();

  // A modal dialog opened over the floor takes the pointer and keys: the wheel closes.
  if (ImGui::GetTopMostPopupModal() != nullptr) {
    w.state.open = false;
    return;
  }
  // Keys typed into a text field elsewhere are not the wheel's.
  const bool keys_free = !ImGui::GetIO().WantTextInput;
  auto pressed = [keys_free](ImGuiKey key) { return keys_free && key_pressed(key); };

  // Pointer and keys.
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const std::optional<std::size_t> under = ImGui::IsMousePosValid() ? slice_at(ImVec2(mouse.x - c.x, mouse.y - c.y), n)
                                                                    : std::nullopt;
  // Opposite arrows cancel out, and two arrows of the same direction still make a single step.
  int step = 0;
  if (pressed(ImGuiKey_RightArrow) || pressed(ImGuiKey_DownArrow)) ++step;
  if (pressed(ImGuiKey_LeftArrow) || pressed(ImGuiKey_UpArrow)) --step;
  const bool arrow = pressed(ImGuiKey_RightArrow) || pressed(ImGuiKey_DownArrow) ||
                     pressed(ImGuiKey_LeftArrow) || pressed(ImGuiKey_UpArrow);
  if (step != 0 && n > 0) {
    const auto count = static_cast<long long>(n);
    // Adding the count before the step keeps the sum from going negative: from slice 0 of 5, a
    // step back gives (0 + 5 - 1) % 5 = 4. The inner modulo brings an index kept from a longer
    // list into range.
    w.state.keyboard = static_cast<std::size_t>((static_cast<long long>(w.state.keyboard % n) + count + step) % count);
  }
  // The slice under the pointer wins over the keyboard's.
  std::optional<std::size_t> highlight = under;
  if (!highlight && arrow) highlight = w.state.keyboard;

  // Animation.
  const std::uint32_t open_id = ImHashStr("open", 0, memory_id("desk-wheel-anim", w.workspace, w.state.room));
  // Restarts the animation from 0 on opening; the id includes the room, so each room's wheel has
  // its own.
  if (w.opened) w.ui.memory().put(open_id, gui::ValueAnimation{0, 0, w.ui.now()});
  const float p = gui::animate_value(w.ui.memory(), w.ui.repaint(), open_id, 1.0f, 0.18f, w.ui.now());
  // Cubic ease-out, fast at first: p of 0.5 already gives 0.875.
  const float e = 1 - (1 - p) * (1 - p) * (1 - p);

  if (e > 0.01f) {
    ImDrawList* list = ImGui::GetForegroundDrawList();
    const float shadow = (radius + 26) * e;
    // Six stacked discs, each with a sixth of the full darkness. Their radii differ, so the
    // overlap fades out softly at the rim.
    for (int i = 6; i >= 1; --i) {
      list->AddCircleFilled(c, shadow + 34 * e * static_cast<float>(i - 3) / 6,
                            theme::col(theme::scaled(theme::rgb(0x000000), 150 * e / 255.0f / 6)), 64);
    }
    // The lower bound of 1 avoids a division by zero when there are no slices.
    const float slice_angle = 2 * pi / static_cast<float>(std::max<std::size_t>(n, 1));
    for (std::size_t i = 0; i < n; ++i) {
      const Slice& slice = slices[i];
      const std::uint32_t hl_id = ImHashData(&i, sizeof i, open_id);
      const float hl = gui::animate_value(w.ui.memory(), w.ui.repaint(), hl_id, highlight == i ? 1.0f : 0.0f, 0.12f,
                                          w.ui.now());
      const theme::Color base = theme::rgb(0x0B0C0F);
      theme::Color fill;
      if (slice.kind == 0) {
        fill = theme::mix(base, theme::BLUE, 0.08f + 0.34f * hl);
      } else if (slice.kind == 1) {
        fill = theme::mix(theme::mix(base, theme::rgb(0x000000), 0.4f), theme::HAIRLINE, 0.18f * hl);
      } else {
        fill = theme::mix(theme::mix(base, theme::rgb(0x000000), 0.55f), theme::HAIRLINE, 0.14f * hl);
      }
      // Every second slice is tinted a little so that neighbours can be told apart.
      if (i % 2 == 1) fill = theme::mix(fill, theme::HAIRLINE, 0.1f);
      const float a0 = static_cast<float>(i) * slice_angle, a1 = a0 + slice_angle;
      // A highlighted slice grows outwards by 10 and its inner edge moves out by 2; this affects
      // the drawing only, as the pointer was tested earlier.
      const float inner = (hub_radius + 2 * hl) * e, outer = (radius - 2 + 10 * hl) * e;
      sector(list, c, inner, outer, a0, a1, theme::col(theme::scaled(fill, e)));
      if (slice.kind == 0) {
        sector_outline(list, c, inner, outer, a0, a1,
                       theme::col(theme::scaled(theme::mix(fill, theme::BLUE, 0.22f + 0.5f * hl), e)), false);
      } else if (slice.kind == 1) {
        sector_outline(list, c, inner, outer, a0, a1, theme::col(theme::scaled(theme::mix(fill, theme::HAIRLINE, 0.6f), e)),
                       false);
      } else {
        sector_outline(list, c, inner, outer, a0, a1, theme::col(theme::mix(fill, theme::EDGE, 0.55f + 0.2f * hl)), true);
      }
      const float rm = hub_radius + 0.6f * (radius - hub_radius);
      // The smallest of the distances to the rim, the hub and the slice's sides is the radius of
      // the circle that fits around the icon's centre. Less a margin of 5, times the square root
      // of 2, it gives the side of the square inside that circle: a clearance of 25 gives about
      // 28.3. Crowded wheels can go below zero, hence the clamp.
      const float b = std::clamp(
          (std::min({radius - rm, rm - hub_radius, rm * std::sin(pi / static_cast<float>(n))}) - 5) * std::sqrt(2.0f), 0.0f,
          40.0f);
      const float size = (3 * hl + b) * e;
      const ImVec2 centre = at_angle(c, rm * e, a0 + slice_angle / 2);
      const ImRect icon(ImVec2(centre.x - size / 2, centre.y - size / 2), ImVec2(centre.x + size / 2, centre.y + size / 2));
      slice_icon(list, slice, icon, size, e, hl);
    }
    list->AddCircleFilled(c, 60 * e, theme::col(theme::scaled(theme::rgb(0x050505), e)), 48);
    for (float dx : {-13.6f, 0.0f, 13.6f}) {
      list->AddCircleFilled(ImVec2(c.x + dx * e, c.y), 3.196f * e, theme::col(theme::scaled(theme::TEXT_DIM, e)), 12);
    }
    // The bound check is needed: opposite arrows pressed together highlight the keyboard index
    // without bringing it into range.
    if (highlight && *highlight < n) {
      const Slice& slice = slices[*highlight];
      const std::string caption = slice.display_name + " · " + slice.subtitle;
      const ImVec2 extent = theme::font(gui::Family::Proportional, 12)->CalcTextSizeA(12, FLT_MAX, 0, caption.c_str());
      const ImVec2 at(c.x, c.y + (radius + 20) * e);
      list->AddRectFilled(ImVec2(at.x - extent.x / 2 - 7, at.y - extent.y / 2 - 4),
                          ImVec2(at.x + extent.x / 2 + 7, at.y + extent.y / 2 + 4),
                          theme::col(theme::scaled(theme::rgb(0x050505), 0.92f * e)), 4.0f);
      text_centred(list, gui::Family::Proportional, 12, slice.kind == 0 ? theme::TEXT : theme::TEXT_DIM, at, caption);
    }
  }

  // Choosing.
  auto choose = [&](std::size_t index) {
    const Slice& slice = slices[index];
    if (slice.kind == 0) {
      w.action = StartAgent{w.state.room, slice.provider};
      w.state.open = false;
    } else if (slice.kind == 1) {
      w.action = AddAgent{w.state.room};
      w.state.open = false;
    }
  };
  // Input on the opening frame is ignored, so the click that opened the wheel cannot also choose
  // from it.
  if (!w.opened) {
    if (pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter)) {
      // Enter takes the keyboard's slice even when the pointer rests on another one.
      if (n > 0) choose(w.state.keyboard % n);
    } else if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
      if (under) {
        choose(*under);
      } else {
        // A click off the slices closes the wheel, and within the hub it also asks for the
        // add-agent menu.
        w.state.open = false;
        const float d = std::hypot(mouse.x - c.x, mouse.y - c.y);
        if (d <= hub_radius) w.action = AddAgent{w.state.room};
      }
    }
  }
  // Escape works on the opening frame too, and leaves any action already set this frame in place.
  if (pressed(ImGuiKey_Escape)) w.state.open = false;
}

}  // namespace campus
