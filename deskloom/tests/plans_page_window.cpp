// A small window that hosts the plans page of one workspace folder, for tests under a real X
// server until the shell shows the page.
// Usage: plans_page_window <workspace folder> <out folder> [--seed]
//
// With "--seed" the folder gets two plans, one of them completed in the index, linked by two
// tasks and then changed on disk, and the page holds a draft left over from another folder: the
// page's lifecycle controls, linked tasks and cards all show.
//
// After every frame whose controls moved it writes "<out>/controls", one line per control:
// label, x0, y0, x1, y1 (window pixels) and 1 or 0 for enabled, separated by tabs. When a file
// "<out>/shoot-NAME" appears it removes it and writes the next rendered frame to
// "<out>/NAME.png". It exits when the window is closed or the process is asked to end.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <imgui.h>

#include "window_program.hpp"
#include "gui/window.hpp"
#include "plans_test_host.hpp"
#include "plans_view/page.hpp"
#include "theme/palette.hpp"

namespace {

namespace fs = std::filesystem;

class PlansWindow final : public gui::App {
 public:
  PlansWindow(std::string folder, fs::path out, bool seeded) : out_(std::move(out)) {
    workspace_.id = base::WorkspaceId(1);
    workspace_.directory = std::move(folder);
    workspace_.groups = {"Lab"};
    workspace_.group_ids = {base::GroupId(1)};
    if (seeded) seed();
  }

  void update(gui::Context& context) override {
    shots_.write_taken(context);
    shots_.look(context);
    // Requests arrive as files: look again soon even when nothing else happens.
    context.request_repaint_after(0.1);

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 16));
    ImGui::Begin("plans", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    plans_view::plans_page(ui_, &workspace_, true, host_);
    ImGui::End();
    write_controls();
  }

 private:
  void seed() {
    const std::string& folder = workspace_.directory;
    const std::string first = "# Release Plan\n\nGoals:\n- ship the plans page\n- keep every draft safe\n";
    (void)plans::write(folder, "release-plan", first, std::nullopt);
    (void)plans::write(folder, "api-notes", "# API notes\n\nThe tool answers with keys in ascending order.\n", std::nullopt);
    const std::string revision = plans::revision(first);
    (void)host_.index.observe(workspace_.id, "release-plan", "Release Plan", revision);
    (void)host_.index.complete(workspace_.id, "release-plan", 1, revision, revision, "user", 1700000000, "Shipped", {}, {});
    host_.index.plans[0].owner_group_id = base::GroupId(1);
    (void)plans::write(folder, "release-plan", first + "- one more thing\n", revision);
    host_.all_tasks.push_back({workspace_.id, plans_test::task(12, "Parser", {plans_test::link("release-plan", revision)})});
    host_.all_tasks.push_back(
        {workspace_.id, plans_test::task(14, "Docs",
                                         {plans_test::link("release-plan", revision, plans_index::PlanLinkRole::Evidence,
                                                           plans_index::PlanLinkRequirement::Supporting)},
                                         true)});
    ui_.state.orphans.push_back({"/home/user/old-project", "draft-idea", "# Idea\n"});
    ui_.select_request = "release-plan";
  }

  void write_controls() {
    std::ostringstream lines;
    for (const auto& c : plans_view::last_frame().controls)
      lines << c.label << '\t' << static_cast<int>(c.rect.Min.x) << '\t' << static_cast<int>(c.rect.Min.y) << '\t'
            << static_cast<int>(c.rect.Max.x) << '\t' << static_cast<int>(c.rect.Max.y) << '\t' << (c.enabled ? 1 : 0)
            << '\n';
    if (lines.str() == written_) return;
    written_ = lines.str();
    window_program::publish(out_ / "controls", written_);
  }

  fs::path out_;
  storage::Workspace workspace_;
  plans_test::TestHost host_;
  plans_view::PlansUi ui_;
  std::string written_;
  window_program::Shots shots_{out_};
};

}  // namespace

int main(int argc, char** argv) {
  const bool seeded = argc == 4 && std::string_view(argv[3]) == "--seed";
  if (argc != 3 && !seeded) {
    std::fprintf(stderr, "usage: plans_page_window <workspace folder> <out folder> [--seed]\n");
    return 2;
  }
  gui::WindowOptions options;
  options.title = "Plans page test";
  options.width = 1280;
  options.height = 860;
  auto setup = [](gui::Context& context) { theme::apply(context.imgui()); };
  const std::string folder = argv[1];
  const fs::path out = argv[2];
  base::Status status = gui::run_native(options, setup, [&](gui::Context&) -> std::unique_ptr<gui::App> {
    return std::make_unique<PlansWindow>(folder, out, seeded);
  });
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().c_str());
    return 1;
  }
  return 0;
}
