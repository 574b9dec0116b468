#include "theme/gallery.hpp"

#include <optional>

#include "theme/chrome.hpp"
#include "theme/gradients.hpp"
#include "theme/navigation.hpp"
#include "theme/rows.hpp"

namespace theme {
namespace {

struct GalleryState {
  int view = VIEW_CAMPUS;
  int selected_row = 0;
  std::optional<int> menu_choice;
};

GalleryState& state() {
  static GalleryState s;
  return s;
}

class GalleryApp final : public gui::App {
 public:
  void update(gui::Context& context) override {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin("main", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar(2);
    title_bar(context, display.x);
    ImGui::SetCursorPos(ImVec2(24, ImGui::GetCursorPosY() + 8));
    ImGui::BeginGroup();
    draw_gallery();
    ImGui::EndGroup();
    ImGui::End();
    window_resize_handles();
  }

 private:
  void title_bar(gui::Context& context, float width) {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    context.shell().add_drag_region(gui::Rect{origin.x, origin.y, origin.x + width, origin.y + 40});
    verlith_header_logo(origin);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 6));
    ImGui::SetCursorScreenPos(ImVec2(origin.x + width - 3 * 34, origin.y));
    if (window_control(WindowControl::minimise()).clicked) context.shell().minimise();
    ImGui::SameLine();
    if (window_control(WindowControl::maximise(context.shell().is_maximised())).clicked) {
      context.shell().toggle_maximise();
    }
    ImGui::SameLine();
    if (window_control(WindowControl::close()).clicked) context.shell().close();
    ImGui::PopStyleVar();
    header_divider();
  }
};

}  // namespace

void draw_gallery() {
  GalleryState& s = state();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const NavigationChoice choice =
      workspace_navigation("Loomhall workspace", true, s.view, {{100, "Notes"}, {101, "Preview"}});
  if (choice.activated) s.view = choice.view;

  const ImVec2 at = ImGui::GetCursorScreenPos();
  brand_bar(list, ImRect(at.x, at.y, at.x + 320, at.y + 3));
  ImGui::Dummy(ImVec2(320, 3));
  tron_rule("brief", CYAN);

  ImGui::BeginGroup();
  ImGui::PushItemWidth(300);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 14);
  ImGui::BeginChild("rows", ImVec2(330, 150), false, ImGuiWindowFlags_NoScrollbar);
  ImGui::SetCursorPosX(14);
  ImGui::BeginGroup();
  ImGui::PushItemWidth(300);
  const char* titles[3] = {"Loomhall", "A workspace with a name that is far too long to fit", "Scratch"};
  for (int i = 0; i < 3; ++i) {
    ImGui::PushID(i);
    ImGui::SetNextItemWidth(300);
    if (nav_row(titles[i], i == 1 ? std::optional<std::string_view>("Codex · 9f2c41") : std::nullopt,
                s.selected_row == i, CYAN)
            .clicked) {
      s.selected_row = i;
    }
    ImGui::PopID();
  }
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  ImGui::EndChild();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
}

std::unique_ptr<gui::App> make_gallery_app() { return std::make_unique<GalleryApp>(); }

}  // namespace theme
