#include "theme/scroll_bars.hpp"

#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>

#include "theme/widgets.hpp"

namespace theme {
namespace {

// The one bar being dragged in a context, and where on its handle the pointer holds it.
struct Drag {
  ImGuiID id = 0;
  ImGuiID window = 0;
  ImGuiAxis axis = ImGuiAxis_Y;
  float grab = 0;
};

struct Geometry {
  ImRect bar;
  ImRect handle;
  float travel = 0;  // how far the handle moves from one end to the other
};

ImGuiID bar_id(const ImGuiWindow* window, ImGuiAxis axis) {
  const int key = static_cast<int>(axis) + 1;
  return ImHashData(&key, sizeof key, ImHashStr("##floating-scroll-bar", 0, window->ID));
}

// Before the views run, a window's state is the last frame's: the toolkit has already marked
// every window inactive until it is begun again.
enum class When { BeforeViews, AfterViews };

bool scrolls(const ImGuiWindow* window, ImGuiAxis axis, When when) {
  if (!(when == When::AfterViews ? window->Active : window->WasActive)) return false;
  if (window->Hidden || window->Collapsed || window->SkipItems) return false;
  if (window->Flags & ImGuiWindowFlags_NoScrollbar) return false;
  if (axis == ImGuiAxis_X && !(window->Flags & ImGuiWindowFlags_HorizontalScrollbar)) return false;
  return window->ScrollMax[axis] > 0.0f;
}

Geometry geometry(const ImGuiWindow* window, ImGuiAxis axis, float width) {
  const ImRect inner = window->InnerRect;
  Geometry g;
  if (axis == ImGuiAxis_Y) g.bar = ImRect(inner.Max.x - width, inner.Min.y, inner.Max.x, inner.Max.y);
  else g.bar = ImRect(inner.Min.x, inner.Max.y - width, inner.Max.x, inner.Max.y);
  const float track = axis == ImGuiAxis_Y ? g.bar.GetHeight() : g.bar.GetWidth();
  const float visible = inner.Max[axis] - inner.Min[axis];
  const float content = std::max(window->ContentSize[axis] + window->WindowPadding[axis] * 2.0f, 1.0f);
  const float length = std::min(track, std::max(track * visible / content, SCROLL_HANDLE_MIN_LENGTH));
  g.travel = std::max(track - length, 0.0f);
  const float t = window->ScrollMax[axis] > 0 ? std::clamp(window->Scroll[axis] / window->ScrollMax[axis], 0.0f, 1.0f) : 0;
  const float start = g.bar.Min[axis] + g.travel * t;
  g.handle = g.bar;
  g.handle.Min[axis] = start;
  g.handle.Max[axis] = start + length;
  return g;
}

// True when the pointer is over `window` or one of the windows inside it.
bool pointer_within(const ImGuiContext& g, const ImGuiWindow* window) {
  for (const ImGuiWindow* w = g.HoveredWindow; w; w = w->ParentWindow) {
    if (w == window) return true;
    if (!(w->Flags & ImGuiWindowFlags_ChildWindow)) break;
  }
  return false;
}

void scroll_to(ImGuiWindow* window, ImGuiAxis axis, float position, const Geometry& g) {
  const float t = g.travel > 0 ? std::clamp((position - g.bar.Min[axis]) / g.travel, 0.0f, 1.0f) : 0.0f;
  if (axis == ImGuiAxis_Y) ImGui::SetScrollY(window, t * window->ScrollMax.y);
  else ImGui::SetScrollX(window, t * window->ScrollMax.x);
}

// Before the views run: the pointer over a bar belongs to the bar, so nothing beneath it is
// hovered or clicked, and a drag moves the window's scroll.
void sense(ImGuiContext* context, ImGuiContextHook* hook) {
  ImGuiContext& g = *context;
  auto& drag = *static_cast<Drag*>(hook->UserData);
  const ImVec2 mouse = g.IO.MousePos;
  if (drag.id != 0) {
    ImGuiWindow* window = ImGui::FindWindowByID(drag.window);
    if (!window || g.ActiveId != drag.id || !g.IO.MouseDown[0] || !scrolls(window, drag.axis, When::BeforeViews)) {
      if (g.ActiveId == drag.id) ImGui::ClearActiveID();
      drag = Drag{};
      return;
    }
    ImGui::KeepAliveID(drag.id);
    scroll_to(window, drag.axis, mouse[drag.axis] - drag.grab, geometry(window, drag.axis, SCROLL_BAR_WIDTH));
    return;
  }
  if (g.ActiveId != 0 || !ImGui::IsMousePosValid(&mouse)) return;
  for (ImGuiWindow* window = g.HoveredWindow; window; window = window->ParentWindow) {
    for (ImGuiAxis axis : {ImGuiAxis_Y, ImGuiAxis_X}) {
      if (!scrolls(window, axis, When::BeforeViews)) continue;
      const Geometry geo = geometry(window, axis, SCROLL_BAR_WIDTH);
      if (!geo.bar.Contains(mouse)) continue;
      const ImGuiID id = bar_id(window, axis);
      ImGui::SetHoveredID(id);
      if (g.IO.MouseClicked[0]) {
        ImGui::SetActiveID(id, window);
        ImGui::FocusWindow(window);
        drag = Drag{id, window->ID, axis, 0};
        // A press beside the handle brings the handle's middle to the pointer.
        if (geo.handle.Contains(mouse)) {
          drag.grab = mouse[axis] - geo.handle.Min[axis];
        } else {
          drag.grab = (geo.handle.Max[axis] - geo.handle.Min[axis]) / 2;
          scroll_to(window, axis, mouse[axis] - drag.grab, geo);
        }
      }
      return;
    }
    if (!(window->Flags & ImGuiWindowFlags_ChildWindow)) break;
  }
}

// After the views ran: each scrolled window's bars over its content, in its own draw list.
void paint(ImGuiContext* context, ImGuiContextHook* hook) {
  ImGuiContext& g = *context;
  const auto& drag = *static_cast<Drag*>(hook->UserData);
  const ImVec2 mouse = g.IO.MousePos;
  for (ImGuiWindow* window : g.Windows) {
    for (ImGuiAxis axis : {ImGuiAxis_Y, ImGuiAxis_X}) {
      if (!scrolls(window, axis, When::AfterViews)) continue;
      const bool within = pointer_within(g, window);
      const bool held = drag.id == bar_id(window, axis);
      const bool on_bar = held || (within && geometry(window, axis, SCROLL_BAR_WIDTH).bar.Contains(mouse));
      const ScrollBarState state = on_bar ? ScrollBarState::OnBar
                                   : within && window->OuterRectClipped.Contains(mouse) ? ScrollBarState::OverArea
                                                                                          : ScrollBarState::Dormant;
      const ScrollBarLook look = scroll_bar_look(state, held);
      const Geometry geo = geometry(window, axis, look.width);
      ImDrawList* list = window->DrawList;
      list->PushClipRect(window->OuterRectClipped.Min, window->OuterRectClipped.Max, false);
      const float rounding = widget_visuals(WidgetState::Inactive).rounding;
      if (look.background.a > 0) list->AddRectFilled(geo.bar.Min, geo.bar.Max, to_im(look.background), rounding);
      list->AddRectFilled(geo.handle.Min, geo.handle.Max, to_im(look.handle), rounding);
      list->PopClipRect();
    }
  }
}

void forget(ImGuiContext*, ImGuiContextHook* hook) {
  delete static_cast<Drag*>(hook->UserData);
  hook->UserData = nullptr;
}

}  // namespace

ScrollBarLook scroll_bar_look(ScrollBarState state, bool held) {
  // The handle takes the foreground stroke of its widget state, the ground the deepest well.
  const Color stroke = widget_visuals(held ? WidgetState::Active
                                      : state == ScrollBarState::OnBar ? WidgetState::Hovered
                                                                       : WidgetState::Inactive)
                           .stroke;
  switch (state) {
    case ScrollBarState::Dormant: return {SCROLL_BAR_THIN_WIDTH, TRANSPARENT, scaled(stroke, 0.1f)};
    case ScrollBarState::OverArea: return {SCROLL_BAR_THIN_WIDTH, scaled(WELL, 0.06f), scaled(stroke, 0.28f)};
    case ScrollBarState::OnBar: return {SCROLL_BAR_WIDTH, scaled(WELL, 0.1f), scaled(stroke, 0.5f)};
  }
  return {SCROLL_BAR_THIN_WIDTH, TRANSPARENT, scaled(stroke, 0.1f)};
}

void install_scroll_bars(ImGuiContext* context) {
  for (const ImGuiContextHook& hook : context->Hooks) {
    if (hook.Callback == sense) return;
  }
  auto* drag = new Drag{};
  ImGuiContextHook hook;
  hook.Type = ImGuiContextHookType_NewFramePost;
  hook.Callback = sense;
  hook.UserData = drag;
  ImGui::AddContextHook(context, &hook);
  hook.Type = ImGuiContextHookType_EndFramePre;
  hook.Callback = paint;
  ImGui::AddContextHook(context, &hook);
  hook.Type = ImGuiContextHookType_Shutdown;
  hook.Callback = forget;
  ImGui::AddContextHook(context, &hook);
}

}  // namespace theme
