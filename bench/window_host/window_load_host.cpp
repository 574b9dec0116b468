// The application in its real window, for bench/window_load.py: the real application object,
// settings, terminals and frame loop, with two additions for the measuring script:
// - Once the terminal agents of the saved profiles run (BENCH_AGENTS, default 8) it prints
//   "ready" on standard output. With BENCH_SHOW=NAME it first selects the terminal agent of that
//   name and, once its screen is drawn, gives it the keyboard, as a click on the terminal would.
// - On SIGUSR1 it prints the number of frames run so far and how the window put them on screen
//   ("frames N whole W part P unchanged U": drawn whole, drawn again only where they changed, not
//   drawn because nothing on screen changed).
// - With BENCH_CHATS=N it waits instead for N structured agents (the saved conversations of the
//   profile, restored at start), gives each the prompt BENCH_PROMPT once it has a session, selects
//   the one named BENCH_SHOW_CHAT (its inspector open) and prints "ready" once every agent's turn
//   runs (BENCH_UNTIL=working, the default) or every agent has answered and is idle
//   (BENCH_UNTIL=answered). With BENCH_FOCUS_COMPOSER=1 it then prints "answered" and waits with
//   "ready" until the shown agent's composer has the keyboard (the script clicks in it).
// Asked to end (SIGTERM or the window closed) it ends without asking.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "deskloom.hpp"
#include "structured_console/view_support.hpp"
#include "gui/window.hpp"
#include "mcp_server/mcp_server.hpp"
#include "offline_sources/offline_sources.hpp"

namespace {

std::atomic<std::uint64_t> frames_drawn{0};
// How the window put the frames before this one on screen (gui::Context::DrawCounts).
std::atomic<std::uint64_t> frames_whole{0};
std::atomic<std::uint64_t> frames_part{0};
std::atomic<std::uint64_t> frames_unchanged{0};

// Appends the decimal digits of `value` with the calls a signal handler may make.
int put_number(char* text, int at, std::uint64_t value) {
  char digits[21];
  int length = 0;
  do {
    digits[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (length > 0) text[at++] = digits[--length];
  return at;
}

int put_text(char* text, int at, const char* words) {
  while (*words != 0) text[at++] = *words++;
  return at;
}

// Writes "frames N whole W part P unchanged U\n".
void report_frames(int) {
  char text[160];
  int at = put_text(text, 0, "frames ");
  at = put_number(text, at, frames_drawn.load());
  at = put_text(text, at, " whole ");
  at = put_number(text, at, frames_whole.load());
  at = put_text(text, at, " part ");
  at = put_number(text, at, frames_part.load());
  at = put_text(text, at, " unchanged ");
  at = put_number(text, at, frames_unchanged.load());
  text[at++] = '\n';
  [[maybe_unused]] ssize_t written = ::write(STDOUT_FILENO, text, static_cast<std::size_t>(at));
}

std::size_t from_environment(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value ? static_cast<std::size_t>(std::strtoul(value, nullptr, 10)) : fallback;
}

class LoadHost final : public gui::App {
 public:
  explicit LoadHost(gui::Context& context)
      : app_(std::make_unique<deskloom::Deskloom>(
            context, deskloom::StartOptions{{"deskloom"}, std::nullopt, deskloom::offline_update_source(),
                                            deskloom::offline_provider_sources()})),
        agents_(from_environment("BENCH_AGENTS", 8)),
        chats_(from_environment("BENCH_CHATS", 0)) {
    if (const char* name = std::getenv("BENCH_SHOW")) show_name_ = name;
    if (const char* name = std::getenv("BENCH_SHOW_CHAT")) show_name_ = name;
    if (const char* prompt = std::getenv("BENCH_PROMPT")) prompt_ = prompt;
    if (const char* until = std::getenv("BENCH_UNTIL")) answered_ = std::string(until) == "answered";
    if (const char* focus = std::getenv("BENCH_FOCUS_COMPOSER")) focus_ = std::string(focus) == "1";
  }

  void update(gui::Context& context) override {
    frames_drawn.fetch_add(1);
    frames_whole.store(context.draw_counts().whole);
    frames_part.store(context.draw_counts().part);
    frames_unchanged.store(context.draw_counts().unchanged);
    if (chats_ > 0) {
      if (!ready_) prepare_chats(context);
    } else if (!ready_ && app_->fleet.agents.size() >= agents_) {
      for (std::size_t i = 0; show_name_ && !show_ && i < app_->fleet.agents.size(); ++i) {
        if (app_->fleet.agents[i].name == *show_name_) show_ = i;
      }
      // The last terminal started is the one selected: the named one replaces it, and without a
      // name none stays selected, so no terminal is on screen.
      if (app_->shell_state.selected_terminal != show_) app_->shell_state.selected_terminal = show_;
      if (show_ && app_->shell_state.terminal_drawn == show_) app_->shell_state.terminal_captured = true;
      if (!show_name_ || app_->shell_state.terminal_captured) {
        ready_ = true;
        std::printf("ready\n");
        std::fflush(stdout);
      } else {
        context.request_repaint();
      }
    }
    app_->update(context);
  }

  // The application's work between frames (a viewer's sample, a session's hand-over) is its own,
  // as in the program.
  void serve(gui::Context& context) override { app_->serve(context); }

  bool close_requested(gui::Context&) override { return true; }

 private:
  // The structured agents' way to "ready": each given its prompt once, the named one shown.
  void prepare_chats(gui::Context& context) {
    auto& agents = app_->fleet.chat_agents;
    context.request_repaint_after(0.05);
    if (agents.size() < chats_) return;
    if (prompted_.size() < agents.size()) prompted_.resize(agents.size(), false);
    bool all = true;
    for (std::size_t i = 0; i < agents.size(); ++i) {
      auto& agent = agents[i];
      if (show_name_ && agent.name == *show_name_ && app_->shell_state.selected_chat != i) {
        app_->shell_state.selected_chat = i;
        app_->shell_state.selected_terminal.reset();
        app_->shell_state.terminal_captured = false;
      }
      // Sent as the composer sends it.
      if (!prompted_[i]) {
        if (agent.conversation && agent.conversation->idle()) {
          agent.outgoing_message = prompt_;
          prompted_[i] = true;
        }
        all = false;
        continue;
      }
      const bool working = agent.conversation && agent.conversation->working();
      if (answered_ ? (working || !agent.latest_reply()) : !working) all = false;
    }
    if (!all) return;
    if (focus_ && app_->shell_state.selected_chat) {
      if (!answered_said_) {
        answered_said_ = true;
        std::printf("answered\n");
        std::fflush(stdout);
      }
      const ImGuiID composer =
          structured_console::view::composer_id(agents[*app_->shell_state.selected_chat].console.console_id);
      if (ImGui::GetActiveID() != composer) return;
    }
    ready_ = true;
    std::printf("ready\n");
    std::fflush(stdout);
  }


  std::unique_ptr<deskloom::Deskloom> app_;
  std::size_t agents_;
  std::size_t chats_;
  std::string prompt_ = "hang";
  bool answered_ = false;
  bool focus_ = false;
  std::vector<bool> prompted_;
  bool answered_said_ = false;
  std::optional<std::string> show_name_;
  std::optional<std::size_t> show_;
  bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // The agents this window starts run this program for their tools.
  if (auto client = mcp_server::run_client_mode(std::vector<std::string>(argv, argv + argc))) return *client;
  struct sigaction action {};
  action.sa_handler = report_frames;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR1, &action, nullptr);
  gui::WindowOptions options;
  options.title = "Deskloom load";
  options.width = 1380;
  options.height = 850;
  auto setup = [](gui::Context&) {};
  base::Status status = gui::run_native(options, setup, [](gui::Context& context) -> std::unique_ptr<gui::App> {
    return std::make_unique<LoadHost>(context);
  });
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().c_str());
    return 1;
  }
  return 0;
}
