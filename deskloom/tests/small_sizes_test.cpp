// The application at the small sizes the window allows, in headless frames: the terminal
// inspector's bar, the managers' task filters beside an inspector, "What's new" below the title
// bar, and the hover of "Create workspace" while its dialog is up. Each keeps its controls whole
// where they fit today and wraps or moves them where the window is small.

#include <fmt/format.h>

#include "deskloom_test_support.hpp"
#include "screen_text.hpp"
#include "shell/shell.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace small_sizes_test {

namespace {

struct Size {
  float width, height;
};

constexpr Size sizes[] = {{960, 600}, {1024, 640}, {1280, 720}, {1380, 850}};

class SmallSizes : public deskloom_test::AppTest {
 protected:
  // A fresh application in a window of `size`.
  void open_at(Size size) {
    close_app();
    host = std::make_unique<gui::HeadlessHost>(size.width, size.height);
    reader = {};  // the glyphs it knows were the last host's
    write_settings(two_workspaces());
    open();
  }

  // The box of the first run that reads exactly `text`, every glyph of it in view, inside `area`.
  std::optional<screen_text::Box> whole(std::string_view text, const gui::Rect& area) {
    ImGui::SetCurrentContext(host->context().imgui());
    std::optional<screen_text::Box> found;
    screen_text::each_run(reader.read_whole(), [&](const std::string& run, const screen_text::Box& r) {
      if (run == text && r.x0 >= area.x0 && r.x1 <= area.x1 && r.y0 >= area.y0 && r.y1 <= area.y1) found = r;
      return found.has_value();
    });
    return found;
  }

  std::string screen() {
    ImGui::SetCurrentContext(host->context().imgui());
    return reader.read_whole();
  }

  // The rectangle the shell remembered for a control of the last frame.
  std::optional<gui::Rect> control(std::string_view label) {
    for (const auto& drawn : app->shell_state.shell_layout.controls) {
      if (drawn.label == label) return drawn.rect;
    }
    return std::nullopt;
  }

  ImGuiWindow* window_named(const char* name) {
    ImGui::SetCurrentContext(host->context().imgui());
    ImGuiWindow* window = ImGui::FindWindowByName(name);
    return window && window->Active ? window : nullptr;
  }

  screen_text::ScreenText reader;
};

// The bar above a terminal keeps "Capture keyboard" whole inside the inspector at every size: on
// the row of the output buttons where it fits, on a row of its own where it does not.
TEST_F(SmallSizes, TheTerminalBarKeepsCaptureKeyboardWholeInTheInspector) {
  for (const Size size : sizes) {
    SCOPED_TRACE(fmt::format("{}×{}", size.width, size.height));
    open_at(size);
    add_running_agent("Shell");
    app->shell_state.selected_terminal = 0;
    for (int i = 0; i < 4; ++i) frame();
    const gui::Rect inspector{size.width - app->shell_state.inspector_width, 0, size.width, size.height};
    for (const char* label : {"Older output", "Newer output", "Live output", "Capture keyboard"}) {
      EXPECT_TRUE(whole(label, inspector)) << label << "\n" << screen();
    }
  }
  close_app();
}

// Beside an inspector the task board's state filters wrap inside the main area rather than
// running past its edge, the last one cut.
TEST_F(SmallSizes, TheTaskFiltersWrapBesideAnInspector) {
  for (const Size size : sizes) {
    SCOPED_TRACE(fmt::format("{}×{}", size.width, size.height));
    open_at(size);
    add_running_agent("Shell");
    app->shell_state.selected_terminal = 0;
    app->shell_state.current_page = deskloom::page_manager_tasks;
    for (int i = 0; i < 4; ++i) frame();
    ASSERT_EQ(app->shell_state.shell_layout.main_view, "manager tasks");
    const gui::Rect& main = app->shell_state.shell_layout.main_area;
    for (const char* chip : {"all 0", "not started 0", "started 0", "✔ done 0", "✖ failed 0", "⊘ cancelled 0",
                             "needs me 0"}) {
      EXPECT_TRUE(whole(chip, main)) << chip << "\n" << screen();
    }
  }
  close_app();
}

// "What's new" opens below the title bar and inside the window, also when it last showed in a
// larger window; where it fits, it opens centred as before.
TEST_F(SmallSizes, WhatsNewOpensBelowTheTitleBarWhateverSizeItLastShowedAt) {
  keep_release_notes = true;
  const auto notes = [&] { return window_named("###release-notes"); };
  const auto below_the_title_bar = [&](Size size) {
    const ImGuiWindow* window = notes();
    if (!window) return false;
    return window->Pos.y >= shell::title_bar_height && window->Pos.y + window->Size.y <= size.height &&
           window->Pos.x >= 0 && window->Pos.x + window->Size.x <= size.width;
  };
  const auto frames = [&] {
    for (int i = 0; i < 6; ++i) frame();
  };
  // Opened at start, in the window's middle.
  for (const Size size : sizes) {
    SCOPED_TRACE(fmt::format("{}×{}", size.width, size.height));
    open_at(size);
    frames();
    ASSERT_TRUE(notes()) << screen();
    EXPECT_TRUE(below_the_title_bar(size));
    EXPECT_NEAR(notes()->Pos.y + notes()->Size.y / 2, size.height / 2, 1);
  }
  // Shown in a large window, closed, and opened again from the sidebar once the window is small.
  for (const Size size : {Size{960, 600}, Size{1024, 640}}) {
    SCOPED_TRACE(fmt::format("{}×{}", size.width, size.height));
    open_at({1920, 1080});
    frames();
    ASSERT_TRUE(notes());
    const auto got_it = app->release_notes.drawn.find("Got it");
    ASSERT_NE(got_it, app->release_notes.drawn.end());
    const auto [x0, y0, x1, y1] = got_it->second;
    click(gui::Rect{x0, y0, x1, y1});
    frames();
    ASSERT_FALSE(app->release_notes.shown());
    ImGui::SetCurrentContext(host->context().imgui());
    ImGui::GetIO().DisplaySize = ImVec2(size.width, size.height);
    frames();
    const auto entry = control("What's new");
    ASSERT_TRUE(entry);
    click(*entry);
    frames();
    ASSERT_TRUE(app->release_notes.shown());
    EXPECT_TRUE(below_the_title_bar(size)) << notes()->Pos.x << " " << notes()->Pos.y;
  }
  close_app();
}

// The hover of the sidebar's "+" leaves the "Create workspace" dialog it opened clear, though the
// pointer rests on the button.
TEST_F(SmallSizes, TheCreateWorkspaceHoverLeavesItsDialogClear) {
  for (const Size size : sizes) {
    SCOPED_TRACE(fmt::format("{}×{}", size.width, size.height));
    open_at(size);
    frame();
    const auto plus = control("Create workspace");
    ASSERT_TRUE(plus);
    host->move_mouse((plus->x0 + plus->x1) / 2, (plus->y0 + plus->y1) / 2);
    for (int i = 0; i < 3; ++i) frame();
    host->mouse_down(true);
    frame();
    host->mouse_down(false);
    for (int i = 0; i < 4; ++i) frame();
    ASSERT_TRUE(app->forms.workspace.create_open);
    const ImGuiWindow* dialog = window_named("Create workspace");
    ASSERT_TRUE(dialog);
    const ImRect area(dialog->Pos, ImVec2(dialog->Pos.x + dialog->Size.x, dialog->Pos.y + dialog->Size.y));
    for (ImGuiWindow* window : GImGui->Windows) {
      if (!window->Active || !(window->Flags & ImGuiWindowFlags_Tooltip)) continue;
      const ImRect tip(window->Pos, ImVec2(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y));
      EXPECT_FALSE(tip.Overlaps(area)) << "a hover lies over the dialog\n" << screen();
    }
    EXPECT_TRUE(whole("Name", gui::Rect{area.Min.x, area.Min.y, area.Max.x, area.Max.y})) << screen();
  }
  close_app();
}

}  // namespace

}  // namespace small_sizes_test
