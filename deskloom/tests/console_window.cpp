// A small window that hosts one structured console (rail, transcript and composer) for tests
// under a real X server until the conversation panel shows it.
// Usage: console_window <out folder>
//
// The console starts in the console layout with three notes ("first body", "second body",
// "third body"), a note whose body begins with a web link, a sent prompt, and an agent turn
// with a message and a command.
//
// After every frame whose geometry changed it writes "<out>/controls", one line per entry,
// fields separated by tabs (window pixels):
//   layout  NAME
//   origin  X Y          the top left of the transcript's content
//   width   W            the width of the transcript's content
//   line    LH           the height of one line
//   row     ID Y0 Y1 A   a row's top and bottom as scrolled, and its author (agent, user or local)
//   composer X Y         a point inside the composer's field
//   typing  0|1          whether a text field has the keyboard
// "<out>/selected" holds `selected_text()` whenever it changes, and every text the composer
// hands over to be sent is written to "<out>/sent-N" (N from 1). A file "<out>/layout-NAME"
// (console, chat, assistant) switches the layout; a file "<out>/shoot-NAME" is removed and the
// next rendered frame is written to "<out>/NAME.png". It exits when the window is closed or the
// process is asked to end.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <imgui.h>

#include "console_test_support.hpp"
#include "window_program.hpp"
#include "gui/window.hpp"
#include "theme/palette.hpp"

namespace {

namespace fs = std::filesystem;
using namespace console_test;
using structured_console::ConsoleLayout;

const char* layout_word(ConsoleLayout layout) {
  switch (layout) {
    case ConsoleLayout::Console: return "console";
    case ConsoleLayout::Chat: return "chat";
    case ConsoleLayout::Assistant: return "assistant";
  }
  return "console";
}

const char* author_word(structured_console::Author author) {
  switch (author) {
    case structured_console::Author::Agent: return "agent";
    case structured_console::Author::User: return "user";
    case structured_console::Author::Local: return "local";
  }
  return "agent";
}

using window_program::publish;

class ConsoleWindow final : public gui::App {
 public:
  explicit ConsoleWindow(fs::path out) : out_(std::move(out)) {
    console_.console_id = 7;
    console_.display_name = "builder";
    console_.layout = ConsoleLayout::Console;
    seed();
  }

  void update(gui::Context& context) override {
    shots_.write_taken(context);
    look_for_requests(context);
    // Requests arrive as files: look again soon even when nothing else happens.
    context.request_repaint_after(0.1);

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 12));
    ImGui::Begin("console", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    view_.rail_controls(context, console_);
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ScrollbarSize;
    view_.history_ui(context, console_, display.y - origin.y - 130);
    const ImVec2 composer = ImGui::GetCursorScreenPos();
    if (auto text = view_.input_ui(context, console_, true, false)) {
      const std::string key = fmt::format("send-{}", ++sent_);
      publish(out_ / fmt::format("sent-{}", sent_), *text);
      console_.queued_bound(key, *text);
      console_.sent_bound(key, sent_);
    }
    ImGui::End();

    write_controls(origin, width, composer);
    const std::string selected = console_.selected_text();
    if (selected != selected_) {
      selected_ = selected;
      publish(out_ / "selected", selected_);
    }
  }

 private:
  void seed() {
    for (const char* text : {"first body", "second body", "third body"}) console_.note("n", text);
    console_.note("docs", "https://example.com/docs/start is the guide");
    console_.queued_bound("seed", "Please check the build");
    console_.sent_bound("seed", 1000);
    console_.event(turn_started(1));
    console_.event(event(structured::Message{"m1", "The build passes; three warnings remain."}, 1));
    console_.event(with_detail(event(structured::ItemStarted{"c1", "Run tests", "commandExecution"}, 1),
                               structured::ItemDetail{"make test", "/work", 0, 1200}));
    console_.event(event(structured::CommandOutputDelta{"c1", "all 42 tests passed\n"}, 1));
    console_.event(event(structured::ItemCompleted{structured::ItemStatus::Completed, std::nullopt, "c1", "Run tests"}, 1));
    console_.event(turn_completed(1));
  }

  void look_for_requests(gui::Context& context) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(out_, ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("layout-")) {
        fs::remove(entry.path(), ignored);
        for (ConsoleLayout choice : {ConsoleLayout::Console, ConsoleLayout::Chat, ConsoleLayout::Assistant})
          if (name.substr(7) == layout_word(choice)) console_.choose_layout(choice);
      } else {
        shots_.take(context, entry.path());
      }
    }
  }

  void write_controls(ImVec2 origin, float width, ImVec2 composer) {
    std::ostringstream lines;
    lines << "layout\t" << layout_word(console_.layout) << '\n';
    lines << "origin\t" << static_cast<int>(origin.x) << '\t' << static_cast<int>(origin.y) << '\n';
    lines << "width\t" << static_cast<int>(width) << '\n';
    lines << "line\t" << static_cast<int>(console_.line_height()) << '\n';
    const auto& tops = console_.tops();
    for (std::size_t i = 0; i < console_.rows().size() && i + 1 < tops.size(); ++i) {
      const float top = origin.y + tops[i] - console_.scroll_offset;
      lines << "row\t" << console_.rows()[i].id << '\t' << static_cast<int>(top) << '\t'
            << static_cast<int>(top + tops[i + 1] - tops[i]) << '\t' << author_word(console_.rows()[i].author) << '\n';
    }
    lines << "composer\t" << static_cast<int>(composer.x + 60) << '\t' << static_cast<int>(composer.y + 20) << '\n';
    lines << "typing\t" << (ImGui::GetIO().WantTextInput ? 1 : 0) << '\n';
    if (lines.str() == written_) return;
    written_ = lines.str();
    publish(out_ / "controls", written_);
  }

  fs::path out_;
  Console console_;
  structured_console::ConsoleView view_;
  std::string written_;
  std::string selected_;
  window_program::Shots shots_{out_};
  std::uint64_t sent_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: console_window <out folder>\n");
    return 2;
  }
  gui::WindowOptions options;
  options.title = "Console test";
  options.width = 1000;
  options.height = 720;
  auto setup = [](gui::Context& context) { theme::apply(context.imgui()); };
  const fs::path out = argv[1];
  base::Status status = gui::run_native(options, setup, [&](gui::Context&) -> std::unique_ptr<gui::App> {
    return std::make_unique<ConsoleWindow>(out);
  });
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().c_str());
    return 1;
  }
  return 0;
}
