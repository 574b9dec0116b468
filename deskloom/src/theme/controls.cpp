/*
 * Small widgets in the theme's colours, drawn in immediate mode: a text button, a startup toggle,
 * two kinds of progress bar and a collapsible section header. Some reserve space with `allocate`
 * and paint by hand on the window's draw list, while others wrap a stock ImGui widget in pushed
 * colours that must be popped in equal number. State that outlives a frame is kept under ImGui
 * ids, so labels and identities have to be distinct within their id scope. Text that doesn't fit
 * is shortened and shown whole in a tooltip.
 */
#include "theme/controls.hpp"

#include <algorithm>
#include <string>

#include "gui/context.hpp"
#include "theme/gradients.hpp"

namespace theme {

// The 4 is the 2 units of padding that `ghost` leaves on each side of its text; both must change
// together for this to predict the button's width.
float ghost_width(std::string_view text) { return line(text, gui::Family::Proportional, 11.5f, TEXT).width + 4; }

Response ghost(std::string_view text, Color accent, bool active, bool enabled, float max_width) {
  // The text is laid out twice: here to learn the width to reserve, and again once the response
  // has settled the colour. `max_width` includes the 4 units of padding, so a limit of 100 leaves
  // 96 for the text.
  const gui::TextLayout measured = fitted_line(text, gui::Family::Proportional, 11.5f, TEXT, max_width - 4);
  ImGui::PushID(text.data(), text.data() + text.size());
  const ImGuiID id = ImGui::GetID("ghost");
  ImGui::PopID();
  // A disabled button passes id 0 and senses hovering alone; the fields cleared below make sure
  // the caller sees neither a click nor focus.
  Response r = allocate(ImVec2(measured.width + 4, 18), enabled ? Sense::Click : Sense::Hover, enabled ? id : 0);
  if (!enabled) {
    r.clicked = false;
    r.focused = false;
  }
  const bool hovered = enabled && r.hovered;
  // Disabled wins over active, and active over hovered, so an active button keeps its accent under
  // the pointer.
  const Color colour = !enabled ? scaled(TEXT_DIM, 0.45f) : active ? accent : hovered ? WHITE : TEXT_DIM;
  const gui::TextLayout text_layout = fitted_line(text, gui::Family::Proportional, 11.5f, colour, max_width - 4);
  ImDrawList* list = ImGui::GetWindowDrawList();
  text_layout.paint(list, r.rect.Min.x + 2, r.rect.GetCenter().y - text_layout.height / 2);
  // This asks for the pointer's position rather than using `hovered`, so the test doesn't depend
  // on `enabled`. The length is passed along because a `string_view` need not end in a null byte.
  if (text_layout.elided && pointer_over(r.rect)) ImGui::SetTooltip("%.*s", static_cast<int>(text.size()), text.data());
  if (enabled && (active || hovered)) {
    const float y = r.rect.Max.y - 2;
    list->AddLine(ImVec2(r.rect.Min.x + 2, y + 0.5f), ImVec2(r.rect.Max.x - 2, y + 0.5f),
                  col(scaled(accent, active ? 0.95f : 0.55f)), 1);
  }
  return r;
}

Response startup_toggle(bool on) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  Response r = allocate(ImVec2(startup_toggle_size, startup_toggle_size), Sense::Click, window->GetID("startup-toggle"));
  ImDrawList* list = window->DrawList;
  const ImU32 k = col(on ? CYAN : TEXT_DIM);
  const ImVec2 c = r.rect.GetCenter();
  list->AddCircle(c, 6, k, 24, 1.5f);
  // The stem runs from 8 above the centre down to it, so it sticks out 2 beyond the circle of
  // radius 6. The amber slash added when off makes the state readable by shape as well as colour.
  list->AddLine(ImVec2(c.x, c.y - 8), c, k, 2);
  if (!on) {
    list->AddLine(ImVec2(r.rect.Min.x + 2, r.rect.Max.y - 2), ImVec2(r.rect.Max.x - 2, r.rect.Min.y + 2), col(AMBER), 2);
  }
  if (r.hovered) ImGui::SetTooltip("%s", on ? STARTUP_ON_TOOLTIP : STARTUP_OFF_TOOLTIP);
  return r;
}

void meter(std::string_view label, std::string_view value, float fraction) {
  const std::string text = std::string(label) + " · " + std::string(value);
  // A bar too narrow for its text shows it cut with "…" (and whole on hover) rather than pushed
  // out past the bar's left end.
  const float width = ImGui::GetContentRegionAvail().x;
  const ImGuiStyle& style = ImGui::GetStyle();
  // ImGui puts the bar's text after the filled part with `ItemSpacing.x` between them and holds it
  // `ItemInnerSpacing.x` from the right end, so both are taken off the width the text may use.
  const std::string shown = fitted_text(text, width - style.ItemSpacing.x - style.ItemInnerSpacing.x);
  // `ProgressBar` takes its fill from the histogram colour and its background from the frame
  // colour.
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ImGui::ColorConvertU32ToFloat4(col(scaled(VIOLET, 0.42f))));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImGui::ColorConvertU32ToFloat4(col(WELL)));
  ImGui::ProgressBar(std::clamp(fraction, 0.0f, 1.0f), ImVec2(width, 16), shown.c_str());
  ImGui::PopStyleColor(2);
  // Passed as an argument to "%s" so that a percent sign in the value, as in "40%", isn't read as
  // a format.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text.c_str());
}

float progress_rail(std::string_view identity, Color accent, float fraction) {
  gui::Context& context = gui::current();
  const ImGuiID id = ImGui::GetID(identity.data(), identity.data() + identity.size());
  // The shown fraction moves towards the target over several frames and is remembered under
  // `identity`. Two rails with the same identity in one id scope would share one animation.
  const float t = gui::animate_value(context.memory(), context.repaint(), id, std::clamp(fraction, 0.0f, 1.0f), 0.45f,
                                     context.now());
  Response r = allocate(ImVec2(std::max(ImGui::GetContentRegionAvail().x, 24.0f), 10), Sense::Hover);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float x0 = r.rect.Min.x, y0 = r.rect.Min.y, x1 = r.rect.Max.x, y1 = r.rect.Max.y;
  list->AddRectFilled(r.rect.Min, r.rect.Max, col(WELL), 2);
  stroke_inside(list, r.rect, 2, 1, scaled(accent, 0.35f));
  if (t > 0.001f) {
    // Any visible progress gets at least 2 units: at 0.005 of a 200-unit rail the fill would be 1
    // wide and is drawn as 2.
    const float hx = x0 + std::max(t * r.rect.GetWidth(), 2.0f);
    const Color left = mix(accent, WHITE, 0.25f), right = scaled(accent, 0.75f);
    gradient_quad(list, ImRect(x0, y0, hx, y1), left, right, left, right);
    // A wide faint band with a narrow brighter one over it marks the head of the fill; both are
    // cut at the rail's right end when it is nearly full.
    list->AddRectFilled(ImVec2(hx - 3.5f, y0), ImVec2(std::min(hx + 3.5f, x1), y1), col(scaled(WHITE, 0.25f)));
    list->AddRectFilled(ImVec2(hx - 1.5f, y0), ImVec2(std::min(hx + 1.5f, x1), y1), col(scaled(WHITE, 0.5f)));
  }
  // Returns the animated fraction, not the one passed in, so that text or marks beside the rail
  // can move with it.
  return t;
}

bool section_header(const char* label, int flags) {
  // The toolkit widens a framed header by half the window padding on each side; the clip keeps it
  // to the content region, so it ends where the fields below it end.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  // The last argument intersects this with the current clip, so a header partly scrolled out of
  // view stays cut. The top and bottom come from the window, which limits the header sideways
  // alone.
  ImGui::PushClipRect(ImVec2(cursor.x, window->ClipRect.Min.y), ImVec2(window->WorkRect.Max.x, window->ClipRect.Max.y), true);
  ImGui::PushStyleColor(ImGuiCol_Header, col(HOVER));
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, col(PRESSED));
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, col(scaled(VIOLET, 0.3f)));
  // The label is also the id under which ImGui remembers whether the section is open, so a label
  // that changes loses that state.
  const bool open = ImGui::CollapsingHeader(label, flags);
  ImGui::PopStyleColor(3);
  ImGui::PopClipRect();
  return open;
}

}  // namespace theme
