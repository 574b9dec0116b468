// A window that shows the remote workspace page for tests under a real X server, from canned
// documents in the wire form.
// Usage: remote_workspace_window <view.json>
//            <team|tasks|plans|agent|approval|terminal|connections|menu|gone|task|diff|changes|refused> <out folder>
//
// view.json holds the canned view (canned_view.hpp) and "selected_agent": id, "approval_agent": id,
// "selected_terminal": id, "gone_terminal": id, "plan": name, "task_title": text. "team", "tasks",
// "plans" and "connections" draw those tabs as the main area, "tasks" beside the selected agent's
// conversation in the inspector, "plans" with the named plan open;
// "agent" and "terminal" open the selected agent's conversation or the selected terminal in the inspector
// beside the Team tab, "approval" the approval agent's conversation, "gone" the gone terminal; "menu" opens
// the navigation strip's "⋯" menu over the Team tab. "task" fills the Tasks board's new task form with
// the task title and presses "Create task" (the window's commands are all "c0001"). "diff" draws the Git
// panel as the sidebar does, beside the Team tab, with its first file chosen: the diff window opens,
// "<out>/diff-open.png" is written, then Escape is pressed, which leaves it open. "changes" opens the selected
// agent's conversation in the inspector on its "File changes" side. "refused" opens the selected terminal in
// the inspector and sends the line "line" from it with "Send line". After the documents have been drawn for a
// while the window writes "<out>/<mode>.png" and closes itself. Presses go through the window's own
// event queue, as the user's do.

#include <SDL.h>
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
#include "git_changes_view/git_changes_view.hpp"
#include "manager_view/manager_view.hpp"
#include "remote_workspace_ui/git_panel.hpp"
#include "remote_workspace_ui/page.hpp"
#include "remote_workspace_ui/readers.hpp"
#include "remote_workspace_ui/workspace_menu.hpp"
#include "screen_text.hpp"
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
    state.selected_terminal = base::json::unsigned_of(
        base::json::member(input, mode_ == "gone" ? "gone_terminal" : "selected_terminal"));
    if (mode_ == "plans") state.pending_plan = base::json::text_member(input, "plan");
    if (mode_ == "task") state.manager_ui.new_task_title = base::json::text_member(input, "task_title").value_or("");
    line_ = base::json::text_member(input, "line").value_or("");
  }

  void update(gui::Context& context) override {
    if (auto shot = context.take_screenshot()) {
      const std::string name = frames_ < 30 ? mode_ + "-open" : mode_;
      if (auto written = gui::write_png((out_ / (name + ".png")).string(), *shot); !written)
        std::fprintf(stderr, "%s\n", written.error().c_str());
      if (frames_ >= 30) context.shell().close();
    }
    ++frames_;
    // The agent's conversation opens beside the Team tab, as a click on its desk opens it.
    rw::WorkspaceState& state = pages_.state("ws-remote");
    if (frames_ == 1)
      state.tab = mode_ == "tasks"                         ? rw::RemoteTab::Tasks
                  : mode_ == "plans"                       ? rw::RemoteTab::Plans
                  : mode_ == "agent" || mode_ == "approval" || mode_ == "changes" ? rw::RemoteTab::Conversation
                  : mode_ == "terminal" || mode_ == "gone" || mode_ == "refused" ? rw::RemoteTab::Terminal
                  : mode_ == "connections"                 ? rw::RemoteTab::Connections
                  : mode_ == "task"                        ? rw::RemoteTab::Tasks
                                                           : rw::RemoteTab::Team;
    if (frames_ == 1 && mode_ == "changes")
      git_changes_view::choose_file_changes(rw::git_place_key(rw::GitPlace::Page, "ws-remote"));
    // The board beside an open conversation, as it is once an agent was opened from it.
    if (frames_ == 1 && mode_ == "tasks") state.inspector = rw::RemoteTab::Conversation;
    // The shell's panels keep their content off the window's edges.
    ImGui::SetCursorPos(ImVec2(16, 12));
    if (mode_ == "diff") sidebar(context);
    ImGui::BeginChild("##page", ImVec2(-16, -12), false, ImGuiWindowFlags_NoBackground);
    rw::workspace_view(context, pages_, network_, "ws-remote");
    ImGui::EndChild();
    if (mode_ == "menu") menu(state);
    if (mode_ == "task") press_board(state);
    if (mode_ == "refused") send_line(state);
    if (mode_ == "diff" && frames_ == 12) context.request_screenshot();
    if (mode_ == "diff" && (frames_ == 16 || frames_ == 17)) key(SDLK_ESCAPE, frames_ == 16);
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

  // The Git panel in a column of its own, as the sidebar draws it, with the first file chosen.
  void sidebar(gui::Context& context) {
    const workspace_network::RemoteView view = network_.view();
    if (frames_ == 1) {
      const auto* listing = view.documents.find(rw::key_of(workspace_document::surface::GitChanges{}))->second.get();
      const auto* first = base::json::member(base::json::member(*listing, "files")->get_array().at(0), "path");
      context.memory().put<std::string>(git_changes_view::panel_identity("remote:ws-remote"),
                                        std::string(first->get_string()));
    }
    ImGui::BeginChild("##sidebar", ImVec2(300, -12), false, ImGuiWindowFlags_NoBackground);
    rw::git_panel(context, view, network_, rw::GitPlace::Sidebar);
    ImGui::EndChild();
    ImGui::SameLine();
  }

  // Opens the board's "New task" section, then presses "Create task".
  void press_board(rw::WorkspaceState&) {
    const char* label = frames_ == 5 ? "section:New task" : frames_ == 12 ? "Create task" : nullptr;
    if (!label) return;
    if (const manager_view::DrawnControl* control = manager_view::last_frame().control(label)) {
      const ImVec2 at = control->rect.GetCenter();
      click(static_cast<int>(at.x), static_cast<int>(at.y));
    }
  }

  // Types the line into the terminal's field, then presses "Send line" where the last frame drew it.
  void send_line(rw::WorkspaceState& state) {
    if (!state.selected_terminal) return;
    if (frames_ == 4) state.terminals[rw::agent_key("ws-remote", *state.selected_terminal)].line = line_;
    if (frames_ != 10) return;
    if (const auto at = screen_text::find_text(screen_text::ScreenText().read(), "Send line"))
      click(static_cast<int>(at->x), static_cast<int>(at->y));
  }

  // Input as the window system delivers it, into the window's own event queue.
  static void click(int x, int y) {
    SDL_Window* window = SDL_GL_GetCurrentWindow();
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.windowID = SDL_GetWindowID(window);
    motion.motion.x = x;
    motion.motion.y = y;
    SDL_PushEvent(&motion);
    for (Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
      SDL_Event button{};
      button.type = type;
      button.button.windowID = motion.motion.windowID;
      button.button.button = SDL_BUTTON_LEFT;
      button.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
      button.button.clicks = 1;
      button.button.x = x;
      button.button.y = y;
      SDL_PushEvent(&button);
    }
  }
  static void key(SDL_Keycode code, bool down) {
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.windowID = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.sym = code;
    event.key.keysym.scancode = SDL_GetScancodeFromKey(code);
    SDL_PushEvent(&event);
  }

  CannedNetwork network_;
  rw::Pages pages_;
  std::string mode_;
  std::string line_;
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
