// A window that shows the collaboration views for tests under a real X server.
// Usage: collaboration_window <out folder>
//
// Three agents share a workspace with two routes, one of them with a stored rule. The window shows
// Ada's collaboration card with its "Links" pop-up open and writes "<out>/card.png"; then it closes
// the pop-up, opens the link details panel on the stored rule's route and writes
// "<out>/details.png" and "<out>/layout" ("panel X0 Y0 X1 Y1": the link details panel in window
// pixels), and closes itself.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <imgui.h>
#include <imgui_internal.h>

#include "collaboration_view/collaboration_view.hpp"
#include "gui/png.hpp"
#include "gui/window.hpp"
#include "theme/palette.hpp"

namespace {

namespace fs = std::filesystem;
namespace cv = collaboration_view;
namespace graph = collaboration_graph;
using graph::Specialty;

cv::CardData sample() {
  const base::AgentId ada(1), bo(2), cy(3);
  graph::Graph g;
  g.specialties = {{ada, {Specialty::Builder, Specialty::Planner}}, {bo, {Specialty::Reviewer}}, {cy, {Specialty::Explorer}}};
  const graph::Link review{ada, bo, "Plan review", graph::LinkKind::Handoff, Specialty::Builder, Specialty::Reviewer};
  g.links = {review, graph::Link{cy, ada, "", graph::LinkKind::Collaborate, {}, {}}};
  g.rules = {graph::LinkRule{review, "Send the finished change to Bo with the test log.", graph::RuleTrigger::WorkReady, 3}};
  return cv::CardData{"local:1",
                      g,
                      "r1",
                      {{"Ada", "Build", ada, 64, base::GroupId(10)},
                       {"Bo", "Build", bo, 65, base::GroupId(10)},
                       {"Cy", "Research", cy, 66, base::GroupId(11)}},
                      ada,
                      true};
}

class CollaborationWindow final : public gui::App {
 public:
  explicit CollaborationWindow(fs::path out) : out_(std::move(out)), data_(sample()) {}

  void update(gui::Context& context) override {
    if (auto shot = context.take_screenshot()) {
      const std::string name = frames_ < 40 ? "card.png" : "details.png";
      if (auto written = gui::write_png((out_ / name).string(), *shot); !written)
        std::fprintf(stderr, "%s\n", written.error().c_str());
      if (frames_ >= 40) {
        std::ofstream(out_ / "layout", std::ios::trunc)
            << "panel\t" << panel_.Min.x << '\t' << panel_.Min.y << '\t' << panel_.Max.x << '\t' << panel_.Max.y << '\n';
        context.shell().close();
      }
    }
    ++frames_;
    const std::uint32_t open = cv::card_entry(cv::card_identity(data_.agent), "links-open");
    if (frames_ == 1) context.memory().put(open, true);
    if (frames_ == 20) {
      context.memory().put(open, false);
      cv::request_rules(data_.key, data_.graph.links[0]);
    }

    ImGui::SetCursorScreenPos(ImVec2(24, 20));
    ImGui::PushFont(nullptr);
    ImGui::TextUnformatted("Ada · Codex");
    ImGui::PopFont();
    ImGui::SetCursorScreenPos(ImVec2(24, 50));
    ImGui::BeginGroup();
    ImGui::PushItemWidth(460);
    ImGui::Dummy(ImVec2(460, 0));
    cv::card(data_);
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x + 12, 160));
    const float top = ImGui::GetCursorScreenPos().y;
    const ImVec2 region = ImGui::GetContentRegionAvail();
    cv::link_rules(data_);
    const float panel_top = ImGui::GetCurrentWindow()->ContentRegionRect.Max.y + 6;
    panel_ = ImRect(ImGui::GetWindowPos().x + 12, panel_top, ImGui::GetWindowPos().x + 12 + region.x, top + region.y);

    if (frames_ == 14 || frames_ == 40) context.request_screenshot();
    context.request_repaint_after(0.05);
  }

 private:
  fs::path out_;
  cv::CardData data_;
  ImRect panel_;
  int frames_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: collaboration_window <out folder>\n");
    return 2;
  }
  gui::WindowOptions options;
  options.title = "Collaboration test";
  options.width = 1280;
  options.height = 820;
  auto setup = [](gui::Context& context) { theme::apply(context.imgui()); };
  const fs::path out = argv[1];
  base::Status status = gui::run_native(options, setup, [&](gui::Context&) -> std::unique_ptr<gui::App> {
    return std::make_unique<CollaborationWindow>(out);
  });
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().c_str());
    return 1;
  }
  return 0;
}
