/*
 * Paints the ground before the body runs, so it fills the space available and not the height the
 * content turns out to use.
 */
#include "theme/inspector.hpp"

#include "theme/gradients.hpp"

namespace theme::inspector {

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
  // Ends before `contents` runs, so the body is clipped only by its window.
  list->PopClipRect();
  ImGui::PushID("inspector-bounded-content");
  // Position 0 wraps text at the right edge of the content region.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::BeginGroup();
  contents();
  ImGui::EndGroup();
  ImGui::PopTextWrapPos();
  ImGui::PopID();
}

}  // namespace theme::inspector
