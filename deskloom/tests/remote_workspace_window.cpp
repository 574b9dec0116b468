// A window that shows the remote workspace page for tests under a real X server, from canned
// documents in the wire form.
// Usage: remote_workspace_window <view.json> <team|tasks|plans|agent|approval|terminal|connections|menu> <out folder>
//
// view.json holds {"status": text, "documents": {document key: value}, "agents": [{"id", "generation",
// "busy"}], "selected_agent": id, "approval_agent": id, "selected_terminal": id, "plan": name}. "team",
// "tasks", "plans" and "connections" draw those tabs as the main area, "tasks" beside the selected agent's
// conversation in the inspector, "plans" with the named plan open;
// "agent" and "terminal" open the selected agent's conversation or the selected terminal in the inspector
// beside the Team tab, "approval" the approval agent's conversation; "menu" opens the navigation strip's "⋯"
// menu over the Team tab. After the documents have been drawn for a while the window writes
// "<out>/<mode>.png" and closes itself.

#include <imgui.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json/access.hpp"
#include "canned_view.hpp"
#include "base/json/json.hpp"
#include "gui/png.hpp"
#include "gui/window.hpp"
#include "remote_workspace_ui/page.hpp"
#include "remote_workspace_ui/workspace_menu.hpp"
#include "theme/palette.hpp"

namespace {

namespace fs = std::filesystem;
namespace rw = remote_workspace_ui;
using base::json::Value;

class CannedNetwork final : public rw::Network {
 public:
  explicit CannedNetwork(const Value& input) : view_(canned_view::read(input, "ws-remote")) {}
  workspace_network::RemoteView view() override { return view_; }
  base::Result<std::string> submit(const workspace_commands::Action&) override { return std::string("c0001"); }
  base::Status request_document(const workspace_document::Document&) override { return {}; }
  base::Status request_older(const workspace_document::Document&) override { return {}; }

 private:
  workspace_network::RemoteView view_;
};

class RemoteWindow final : public gui::App {
 public:
  RemoteWindow(const Value& input, std::string mode, fs::path out)
      : network_(input), mode_(std::move(mode)), out_(std::move(out)) {
    rw::WorkspaceState& state = pages_.state("ws-remote");
    state.selected_agent = base::json::unsigned_of(
        base::json::member(input, mode_ == "approval" ? "approval_agent" : "selected_agent"));
    state.selected_terminal = base::json::unsigned_of(base::json::member(input, "selected_terminal"));
    if (mode_ == "plans") state.pending_plan = base::json::text_member(input, "plan");
  }

  void update(gui::Context& context) override {
    if (auto shot = context.take_screenshot()) {
      if (auto written = gui::write_png((out_ / (mode_ + ".png")).string(), *shot); !written)
        std::fprintf(stderr, "%s\n", written.error().c_str());
      context.shell().close();
    }
    ++frames_;
    // The agent's conversation opens beside the Team tab, as a click on its desk opens it.
    rw::WorkspaceState& state = pages_.state("ws-remote");
    if (frames_ == 1)
      state.tab = mode_ == "tasks"                         ? rw::RemoteTab::Tasks
                  : mode_ == "plans"                       ? rw::RemoteTab::Plans
                  : mode_ == "agent" || mode_ == "approval" ? rw::RemoteTab::Conversation
                  : mode_ == "terminal"                    ? rw::RemoteTab::Terminal
                  : mode_ == "connections"                 ? rw::RemoteTab::Connections
                                                           : rw::RemoteTab::Team;
    // The board beside an open conversation, as it is once an agent was opened from it.
    if (frames_ == 1 && mode_ == "tasks") state.inspector = rw::RemoteTab::Conversation;
    // The shell's panels keep their content off the window's edges.
    ImGui::SetCursorPos(ImVec2(16, 12));
    ImGui::BeginChild("##page", ImVec2(-16, -12), false, ImGuiWindowFlags_NoBackground);
    rw::workspace_view(context, pages_, network_, "ws-remote");
    ImGui::EndChild();
    if (mode_ == "menu") menu(state);
    if (frames_ == 30) context.request_screenshot();
    context.request_repaint_after(0.05);
  }

 private:
  // The strip's "⋯" button with its menu held open, as a click on it opens it.
  void menu(rw::WorkspaceState& state) {
    ImGui::SetCursorPos(ImVec2(ImGui::GetWindowWidth() - 60, 14));
    if (ImGui::Button("⋯") || frames_ > 2) ImGui::OpenPopup("remote-workspace-menu");
    ImGui::SetNextWindowPos(ImVec2(ImGui::GetItemRectMax().x, ImGui::GetItemRectMax().y + 4), ImGuiCond_Appearing,
                            ImVec2(1, 0));
    if (ImGui::BeginPopup("remote-workspace-menu")) {
      rw::menu_entries(state.tab, state.refresh_main);
      ImGui::EndPopup();
    }
  }

  CannedNetwork network_;
  rw::Pages pages_;
  std::string mode_;
  fs::path out_;
  int frames_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: remote_workspace_window <view.json> <team|tasks|plans|agent|approval> <out folder>\n");
    return 2;
  }
  std::ifstream file(argv[1]);
  std::stringstream text;
  text << file.rdbuf();
  auto input = base::json::parse(text.str());
  if (!input) {
    std::fprintf(stderr, "unreadable view file\n");
    return 2;
  }
  gui::WindowOptions options;
  options.title = "Remote workspace test";
  options.width = 1440;
  options.height = 900;
  auto setup = [](gui::Context& context) { theme::apply(context.imgui()); };
  const Value view = *input;
  const std::string mode = argv[2];
  const fs::path out = argv[3];
  base::Status status = gui::run_native(options, setup, [&](gui::Context&) -> std::unique_ptr<gui::App> {
    return std::make_unique<RemoteWindow>(view, mode, out);
  });
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().c_str());
    return 1;
  }
  return 0;
}
