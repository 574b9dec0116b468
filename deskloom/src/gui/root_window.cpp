#include "gui/root_window.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace gui {

void root_window(const std::function<void()>& draw) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin(ROOT_WINDOW_NAME, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  // The style stays the look's own for everything drawn inside.
  ImGui::PopStyleVar(3);
  // The root lies behind every other window, also behind windows that go to the back when they
  // are made (the shell's side-by-side panels); otherwise its ground would hide them. It goes to
  // the back again once the frame is drawn: a panel made in this frame went behind it, and the
  // frame may be the last one drawn until the next input or wake-up.
  ImGuiWindow* root = ImGui::GetCurrentWindow();
  ImGui::BringWindowToDisplayBack(root);
  draw();
  ImGui::End();
  ImGui::BringWindowToDisplayBack(root);
}

}  // namespace gui
