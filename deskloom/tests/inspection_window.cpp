// A window that shows the folder picker and the image viewer for tests under a real X server.
// Usage: inspection_window <out folder> <folder to browse> <image>
//
// The picker lists the folder (a click navigates, as in the application); the viewer decodes the
// image on its worker. Once the viewer shows the picture it writes "<out>/inspection.png" with
// the rendered window and "<out>/inspection.done", and then keeps running until "<out>/stop"
// appears or it is closed, taking further pictures asked for with "<out>/shoot-NAME".

#include <cstdio>
#include <filesystem>

#include <imgui.h>

#include "folder_view/folder_view.hpp"
#include "media_viewer/media_viewer.hpp"
#include "theme/palette.hpp"
#include "window_program.hpp"

namespace {

namespace fs = std::filesystem;

class InspectionWindow final : public gui::App {
 public:
  InspectionWindow(fs::path out, std::string folder, fs::path image)
      : out_(std::move(out)), shots_(out_), folder_(std::move(folder)), image_(std::move(image)) {}

  void update(gui::Context& context) override {
    if (!first_written_) {
      if (auto shot = context.take_screenshot()) {
        if (auto written = gui::write_png((out_ / "inspection.png").string(), *shot); !written)
          std::fprintf(stderr, "%s\n", written.error().c_str());
        window_program::publish(out_ / "inspection.done", folder_ + "\n");
        first_written_ = true;
      }
    } else {
      shots_.write_taken(context);
      shots_.look(context);
      window_program::publish(out_ / "state", folder_ + "\n" + (viewer_ && viewer_->actual_size ? "actual" : "fit") + "\n");
    }
    if (fs::exists(out_ / "stop")) context.shell().close();
    if (!viewer_) viewer_ = media_viewer::MediaViewer::open(context, image_);

    const folder_view::Listing listing = folder_view::read(folder_);
    ImGui::SetNextWindowPos(ImVec2(20, 20), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(560, 0), ImGuiCond_FirstUseEver);
    if (ImGui::Begin("Choose project folder", nullptr, ImGuiWindowFlags_NoCollapse)) {
      if (auto pick = folder_view::show(context, listing, folder_view::fitted_list_height(listing))) {
        if (const auto* next = std::get_if<folder_view::Navigate>(&*pick)) folder_ = next->path;
        else window_program::publish(out_ / "chosen", std::get<folder_view::Choose>(*pick).path + "\n");
      }
    }
    ImGui::End();

    ImGui::SetNextWindowPos(ImVec2(620, 20), ImGuiCond_FirstUseEver);
    if (viewer_ && !viewer_->show(context)) viewer_.reset();
    const bool loaded = viewer_ && std::holds_alternative<media_viewer::MediaViewer::Loaded>(viewer_->image);
    if (loaded && !first_written_ && ++frames_loaded_ == 10) context.request_screenshot();
    context.request_repaint_after(0.05);
  }

 private:
  fs::path out_;
  window_program::Shots shots_;
  std::string folder_;
  fs::path image_;
  std::optional<media_viewer::MediaViewer> viewer_;
  bool first_written_ = false;
  int frames_loaded_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: inspection_window <out folder> <folder> <image>\n");
    return 2;
  }
  gui::WindowOptions options;
  options.title = "Inspection test";
  options.width = 1500;
  options.height = 700;
  auto setup = [](gui::Context& context) { theme::apply(context.imgui()); };
  const fs::path out = argv[1];
  const std::string folder = argv[2];
  const fs::path image = argv[3];
  base::Status status = gui::run_native(options, setup, [&](gui::Context&) -> std::unique_ptr<gui::App> {
    return std::make_unique<InspectionWindow>(out, folder, image);
  });
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().c_str());
    return 1;
  }
  return 0;
}
