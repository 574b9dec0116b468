/*
 * Supplies the groundwork for the theme's widgets: layout space, input, fonts, text cut to a width
 * and shapes laid beneath content. `allocate` takes space at the cursor and passes the rectangle
 * to `sense_rect`, which turns pointer and key state into a `Response`. Fonts come from the
 * current gui context, so one must be current before any text is laid out here.
 */
#include "theme/kit.hpp"

#include <algorithm>
#include <cfloat>
#include <limits>

#include "base/text.hpp"
#include "gui/context.hpp"

namespace theme {

bool pointer_over(const ImRect& rect) {
  // Still counts as over the window while another item is held down, which the toolkit would
  // otherwise report as not hovered.
  if (!ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem | ImGuiHoveredFlags_ChildWindows)) {
    return false;
  }
  return ImGui::IsMouseHoveringRect(rect.Min, rect.Max, true);
}

bool has_keyboard_focus(ImGuiID id) {
  ImGuiContext& g = *GImGui;
  // `NavId` is 0 when nothing has focus, so without the first test an item with no id would appear
  // focused.
  return id != 0 && g.NavId == id && !g.NavDisableHighlight && g.NavWindow == g.CurrentWindow;
}

Response sense_rect(const ImRect& rect, Sense sense, ImGuiID id) {
  Response r;
  r.rect = rect;
  r.id = id;
  if (sense == Sense::Hover || id == 0) {
    r.hovered = pointer_over(rect);
    return r;
  }
  ImGuiContext& g = *GImGui;
  // Read before `ButtonBehavior`, which makes the item active on the press; read later,
  // `drag_started` would never be true.
  const bool was_active = g.ActiveId == id;
  bool hovered = false, held = false;
  ImGuiButtonFlags flags = sense == Sense::Drag ? ImGuiButtonFlags_PressedOnClick : ImGuiButtonFlags_PressedOnClickRelease;
  bool pressed = ImGui::ButtonBehavior(rect, id, &hovered, &held, flags);
  // The toolkit reports a keyboard-focused item as hovered; here hover means the pointer.
  r.hovered = (hovered && ImGui::IsMouseHoveringRect(rect.Min, rect.Max)) || (held && pointer_over(rect));
  r.held = held;
  r.focused = has_keyboard_focus(id);
  // A drag reports its start once and `dragged` in each frame the button is down, even with the
  // pointer still. `clicked` stays false for it.
  if (sense == Sense::Drag) {
    r.drag_started = held && !was_active;
    r.dragged = held;
  } else {
    r.clicked = pressed;
    // The `false` turns off key repeat, so a key held down clicks once.
    if (r.focused && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false) ||
                      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false))) {
      r.clicked = true;
    }
  }
  return r;
}

Response allocate(ImVec2 size, Sense sense, ImGuiID id) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect rect(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  ImGui::ItemSize(size);
  // This id comes from the item's place and size in the window, so it changes when the item moves.
  // Pass an id for anything that moves while it is held.
  if (sense != Sense::Hover && id == 0) id = window->GetIDFromRectangle(rect);
  // A clipped item has already taken its space; it returns its rectangle with every state false.
  if (!ImGui::ItemAdd(rect, sense == Sense::Hover ? 0 : id)) {
    Response r;
    r.rect = rect;
    r.id = id;
    return r;
  }
  return sense_rect(rect, sense, sense == Sense::Hover ? 0 : id);
}

ImFont* font(gui::Family family, float size) { return gui::current().fonts().font(family, size); }

StyleFont style_font(TextStyle style) {
  switch (style) {
    case TextStyle::Small: return {font(gui::Family::Proportional, SMALL_SIZE), SMALL_SIZE};
    case TextStyle::Body: return {font(gui::Family::Proportional, BODY_SIZE), BODY_SIZE};
    case TextStyle::Button: return {font(gui::Family::Proportional, BUTTON_SIZE), BUTTON_SIZE};
    case TextStyle::Monospace: return {font(gui::Family::Monospace, MONOSPACE_SIZE), MONOSPACE_SIZE};
    case TextStyle::Heading: return {font(gui::Family::Proportional, HEADING_SIZE), HEADING_SIZE};
  }
  return {font(gui::Family::Proportional, BODY_SIZE), BODY_SIZE};
}

gui::TextLayout line(std::string_view text, gui::Family family, float size, Color colour) {
  return gui::layout_line(gui::current().fonts(), std::string(text), family, size, col(colour));
}

gui::TextLayout fitted_line(std::string_view text, gui::Family family, float size, Color colour, float width) {
  // Written as a negated comparison so that NaN, like infinity, gives the whole line.
  if (!(width < std::numeric_limits<float>::infinity())) return line(text, family, size, colour);
  return layout({gui::TextSection{std::string(text), family, size, col(colour)}},
                gui::LayoutOptions{.wrap_width = std::max(width, 1.0f), .max_rows = 1, .break_anywhere = true});
}

gui::TextLayout layout(const std::vector<gui::TextSection>& sections, const gui::LayoutOptions& options) {
  return gui::layout_text(gui::current().fonts(), sections, options);
}

std::string fitted_text(std::string_view text, float width, Keep keep) {
  const auto wide = [](std::string_view shown) {
    return ImGui::CalcTextSize(shown.data(), shown.data() + shown.size()).x;
  };
  if (wide(text) <= width) return std::string(text);
  const std::size_t count = base::text::char_count(text);
  // The text shown with `kept` of its characters, from the end that is kept.
  const auto cut = [&](std::size_t kept) {
    if (keep == Keep::Start) return std::string(base::text::first_chars(text, kept)) + "…";
    // Counts in characters, so the cut never falls inside a multi-byte one. With `kept` at 0
    // nothing follows the mark.
    const std::size_t from = base::text::byte_offset_of_char(text, count - kept).value_or(text.size());
    return "…" + std::string(text.substr(from));
  };
  // The widths of the beginnings (or endings) only grow with their length: the longest that fits
  // is searched.
  std::size_t fits = 0, over = count;
  // `fits` is the longest length known to fit and `over` one known not to. If 7 of 11 characters
  // fit, it tries 5, 8, 6 and 7 and stops at 7. Length 0 is not measured, so "…" comes back even
  // where it is too wide.
  while (over - fits > 1) {
    const std::size_t middle = (fits + over) / 2;
    if (wide(cut(middle)) <= width) fits = middle;
    else over = middle;
  }
  return cut(fits);
}

std::string fitted_path(std::string_view path, float width, gui::Family family, float size) {
  ImFont* face = font(family, size);
  // Measures in the font asked for, where `fitted_text` uses the toolkit's current one.
  const auto wide = [&](std::string_view shown) {
    return face->CalcTextSizeA(size, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size()).x;
  };
  if (wide(path) <= width) return std::string(path);
  // A folder's own entry ("build/") keeps its slash with its name.
  const std::size_t slash = path.size() > 1 ? path.find_last_of('/', path.size() - 2) : std::string_view::npos;
  // "src/theme/kit.cpp" splits into "src/theme" and "kit.cpp", and "a/build/" into "a" and
  // "build/".
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  // The file name alone is cut at its end where not even "…/" and the name fit.
  const auto cut = [&](std::string_view text, std::size_t kept, std::string_view after) {
    return std::string(base::text::first_chars(text, kept)) + "…" + std::string(after);
  };
  const std::string tail = "/" + std::string(name);
  std::string_view text = folder.empty() ? name : folder;
  std::string_view after = folder.empty() ? std::string_view() : std::string_view(tail);
  // Tests the shortest form that keeps the name whole. If that is too wide, no part of the folder
  // can be shown, and the search runs on the name.
  if (!folder.empty() && wide(cut(folder, 0, tail)) > width) {
    text = name;
    after = {};
  }
  // The widths of the beginnings only grow with their length: the longest that fits is searched.
  std::size_t fits = 0, over = base::text::char_count(text);
  while (over - fits > 1) {
    const std::size_t middle = (fits + over) / 2;
    if (wide(cut(text, middle, after)) <= width) fits = middle;
    else over = middle;
  }
  return cut(text, fits, after);
}

ImRect frame(const Margin& m, float min_inner_width, const std::function<void()>& content) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  ImGui::SetCursorScreenPos(ImVec2(start.x + m.left, start.y + m.top));
  ImGui::BeginGroup();
  content();
  ImGui::EndGroup();
  ImRect inner(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  const float right = std::max(inner.Max.x, start.x + m.left + min_inner_width) + m.right;
  const float bottom = std::max(inner.Max.y, start.y + m.top) + m.bottom;
  // Goes back to the start so that one `Dummy` covers content and margins, and the outer group
  // reports the full size. Content 100 wide with margins of 12 gives 124, or 174 with a minimum of
  // 150.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(right - start.x, bottom - start.y));
  ImGui::EndGroup();
  return ImRect(start, ImVec2(right, bottom));
}

Slots::Slots(ImDrawList* list, int count) : list_(list), count_(count) {
  // Channels 0 to `count - 1` are the slots and channel `count` takes the content. Merging puts
  // lower channels first, hence beneath.
  splitter_.Split(list_, count + 1);
  splitter_.SetCurrentChannel(list_, count);
}

Slots::~Slots() { finish(); }

// Drawing stays in the chosen slot until the next call; `paint(count)` goes back to the content.
// Call it only before `finish`.
void Slots::paint(int slot) { splitter_.SetCurrentChannel(list_, std::clamp(slot, 0, count_)); }

void Slots::finish() {
  // The destructor calls this too, so an early `finish` must not merge twice.
  if (merged_) return;
  merged_ = true;
  splitter_.Merge(list_);
}

bool painter_invisible() { return ImGui::GetStyle().Alpha <= 0.0f; }

void stroke_inside(ImDrawList* list, const ImRect& rect, float rounding, float width, Color colour) {
  // A stroke is centred on its path, so the path moves in by half the width and the radius shrinks
  // with it: width 2 turns a radius of 6 into 5.
  const float h = width / 2;
  list->AddRect(ImVec2(rect.Min.x + h, rect.Min.y + h), ImVec2(rect.Max.x - h, rect.Max.y - h), col(colour),
                std::max(rounding - h, 0.0f), 0, width);
}

void with_item_spacing(ImVec2 spacing, const std::function<void()>& body) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, spacing);
  body();
  ImGui::PopStyleVar();
}

void with_right_edge(float right, const std::function<void()>& body) {
  // Kept from before `body`, so the edges are restored on this window. Both are set because some
  // widgets measure from the work rectangle and others from the content region.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float saved_work = window->WorkRect.Max.x;
  const float saved_content = window->ContentRegionRect.Max.x;
  window->WorkRect.Max.x = right;
  window->ContentRegionRect.Max.x = right;
  body();
  window->WorkRect.Max.x = saved_work;
  window->ContentRegionRect.Max.x = saved_content;
}

}  // namespace theme
