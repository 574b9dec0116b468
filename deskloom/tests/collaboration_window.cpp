// A window that shows the collaboration views for tests under a real X server.
// Usage: collaboration_window <out folder>
//
// Three agents share a workspace with two routes, one of them with a stored rule. The window shows
// Ada's collaboration card, opens its "Links" pop-up with a click on the button (xdotool, as a hand
// clicks) and writes "<out>/card.png"; then it closes the pop-up with a click outside it, opens the
// link details panel on the stored rule's route and writes "<out>/details.png" and "<out>/layout"
// ("panel X0 Y0 X1 Y1": the link details panel in window pixels; "popup opened|closed|stuck": how
// the clicks went), and closes itself.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/process/process.hpp"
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
      const std::string name = step_ < Step::Closed ? "card.png" : "details.png";
      if (auto written = gui::write_png((out_ / name).string(), *shot); !written)
        std::fprintf(stderr, "%s\n", written.error().c_str());
      if (step_ >= Step::Closed) {
        std::ofstream(out_ / "layout", std::ios::trunc)
            << "panel\t" << panel_.Min.x << '\t' << panel_.Min.y << '\t' << panel_.Max.x << '\t' << panel_.Max.y << '\n'
            << "popup\t" << (step_ == Step::Stuck ? "stuck" : "closed") << '\n';
        context.shell().close();
      }
    }
    ++frames_;
    const bool open = GImGui->OpenPopupStack.Size > 0;
    // Each click waits for the window to show what it did, for a few seconds of frames at most.
    switch (step_) {
      case Step::Opening:
        if (frames_ == 5) click(links_.GetCenter());
        if (open) step_ = Step::Opened, since_ = frames_;
        if (frames_ > 400) step_ = Step::Stuck;
        break;
      case Step::Opened:
        if (frames_ == since_ + 14) context.request_screenshot();
        if (frames_ == since_ + 16) click(ImVec2(900, 760)), step_ = Step::Closing, since_ = frames_;
        break;
      case Step::Closing:
        // Closed for good: a pop-up opened again behind the user's back is no close.
        closed_for_ = open ? 0 : closed_for_ + 1;
        if (closed_for_ >= 10) step_ = Step::Closed, since_ = frames_, cv::request_rules(data_.key, data_.graph.links[0]);
        else if (frames_ > since_ + 400) step_ = Step::Stuck;
        break;
      case Step::Closed:
        if (frames_ == since_ + 20) context.request_screenshot();
        break;
      case Step::Stuck:
        if (frames_ % 40 == 0) context.request_screenshot();
        break;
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
    // The "Links" button ends the card's row of eight specialty icons, 3 points apart.
    const float icon = std::clamp((460.0f - 112) / 8, 28.0f, 42.0f);
    const float links_left = 24 + 8 * (icon + 3), links_top = 50 + ImGui::GetStyle().ItemSpacing.y;
    links_ = ImRect(links_left, links_top, links_left + 60, links_top + ImGui::GetFrameHeight());
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x + 12, 160));
    const float top = ImGui::GetCursorScreenPos().y;
    const ImVec2 region = ImGui::GetContentRegionAvail();
    cv::link_rules(data_);
    const float panel_top = ImGui::GetCurrentWindow()->ContentRegionRect.Max.y + 6;
    panel_ = ImRect(ImGui::GetWindowPos().x + 12, panel_top, ImGui::GetWindowPos().x + 12 + region.x, top + region.y);

    context.request_repaint_after(0.05);
  }

 private:
  enum class Step { Opening, Opened, Closing, Closed, Stuck };

  // A click of the first button at `at` in this window, as the X server takes a hand's.
  void click(ImVec2 at) {
    base::process::SpawnOptions options;
    options.program = "xdotool";
    options.args = {"search", "--name", "Collaboration test", "mousemove", "--window", "%1",
                    std::to_string(static_cast<int>(at.x)), std::to_string(static_cast<int>(at.y)), "click", "1"};
    options.stdout_mode = base::process::Stdio::Null;
    options.stderr_mode = base::process::Stdio::Null;
    auto child = base::process::spawn(options);
    if (!child) std::fprintf(stderr, "%s\n", child.error().c_str());
    else clicker_ = std::move(*child);
  }

  fs::path out_;
  cv::CardData data_;
  ImRect panel_, links_;
  int frames_ = 0, since_ = 0, closed_for_ = 0;
  Step step_ = Step::Opening;
  base::process::Child clicker_;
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
