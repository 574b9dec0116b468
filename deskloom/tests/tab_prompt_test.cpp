// The "New tab" prompt in headless frames: whom it picks to build the tab when the user has not
// chosen, and what "Build tab" hands back to the application.

#include <gtest/gtest.h>


#include "gui/headless.hpp"
#include "screen_text.hpp"
#include "shell/shell.hpp"
#include "theme/palette.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace tab_prompt_test {

namespace {

using Choice = std::variant<std::monostate, std::size_t, structured::ProviderKind>;

// The variant's type tells the two kinds apart: a `std::size_t` is the place of a running agent, a
// `ProviderKind` asks for a new one, which is never busy.
shell::TabBuilder agent(std::string label, std::size_t place, bool busy) { return {std::move(label), place, busy}; }
shell::TabBuilder fresh(std::string label, structured::ProviderKind kind) { return {std::move(label), kind, false}; }

// Holds the prompt's state between frames, since the dialog is called anew in each one and edits
// `prompt` in place. A test sets `prompt` and `builders`, draws, then looks at the text on screen,
// `prompt.choice` or `built`.
class TabPromptDialog : public ::testing::Test {
 protected:
  TabPromptDialog() { theme::apply(gui.context().imgui()); }

  void draw() {
    // A frame without a result leaves `built` alone, so what a click handed back outlasts the
    // frames drawn after it.
    if (auto described = shell::tab_prompt_dialog(prompt, builders)) built = described;
  }
  std::string frame() {
    gui.raw_frame([&] { draw(); });
    // `read` takes no context, so the host's must be the current one before it runs.
    ImGui::SetCurrentContext(gui.context().imgui());
    return reader.read();
  }
  // Draws a frame to find where the text stands now, then clicks there with the same dialog drawn.
  // The assertion leaves only this helper: after a missing text the calling test goes on.
  void click_text(const std::string& text) {
    auto at = screen_text::find_text(frame(), text);
    ASSERT_TRUE(at) << "no text " << text;
    gui.click(at->x, at->y, [&] { draw(); });
  }

  gui::HeadlessHost gui{1400, 1000};
  screen_text::ScreenText reader;
  plugin_tools::PluginsPart::TabPrompt prompt;
  std::vector<shell::TabBuilder> builders;
  std::optional<std::string> built;
};

TEST_F(TabPromptDialog, TheFirstIdleAgentBuildsUnlessNoneThenANewAgent) {
  struct Case {
    const char* name;
    std::vector<shell::TabBuilder> builders;
    Choice expected;
  };
  // In the first case the idle agent is at index 1 of the list but its place is 2, and the choice
  // must be 2.
  const std::vector<Case> cases = {
      {"an idle agent after a busy one",
       {agent("Busy · Codex · busy", 0, true), agent("Idle · Claude Code", 2, false),
        fresh("New Codex agent", structured::ProviderKind::Codex)},
       std::size_t{2}},
      {"only busy agents",
       {agent("Busy · Codex · busy", 0, true), fresh("New Kiro agent", structured::ProviderKind::Kiro)},
       structured::ProviderKind::Kiro},
      {"nobody", {}, std::monostate{}},
  };
  for (const Case& c : cases) {
    // A fresh prompt drops the choice made in the case before, which would otherwise count as the
    // user's own.
    prompt = {};
    prompt.open = true;
    builders = c.builders;
    frame();
    EXPECT_EQ(prompt.choice, c.expected) << c.name;
  }
}

TEST_F(TabPromptDialog, BuildHandsBackTheTrimmedDescriptionAndNeedsTextAndABuilder) {
  frame();
  EXPECT_FALSE(screen_text::shows(frame(), "Who builds it")) << "a closed prompt draws nothing";

  prompt.open = true;
  builders = {agent("Idle · Codex", 1, false)};
  frame();  // a new window takes its size in its first frame and shows from the next
  click_text("Build tab");
  EXPECT_FALSE(built) << "an empty description builds nothing";

  EXPECT_TRUE(screen_text::shows(frame(), "A tab that shows… with a button that…")) << "the empty field's hint";
  prompt.text = "  Make a notes tab  ";
  EXPECT_FALSE(screen_text::shows(frame(), "A tab that shows… with a button that…"));
  click_text("Build tab");
  EXPECT_EQ(built, std::optional<std::string>("Make a notes tab"));
  // The default choice carries the agent's place, 1, not its index in `builders`, 0.
  EXPECT_EQ(prompt.choice, Choice(std::size_t{1}));
}

TEST_F(TabPromptDialog, EachStartButtonPutsItsDescriptionInTheField) {
  prompt.open = true;
  frame();
  const std::pair<const char*, const char*> cases[] = {
      {"Web page",
       "Make a tab called \"preview\" that shows http://localhost:3000 as a page, and tell me how to change the "
       "address later."},
      {"Log viewer",
       "Make a tab called \"logs\" that tails the newest log file in this workspace in an embedded terminal, with a "
       "button to clear the file and a status line showing its size."},
  };
  for (const auto& [button, text] : cases) {
    // Text already in the field shows that a start button replaces it whole rather than adding to
    // it. `builders` stays empty here, so the buttons work with nobody to build.
    prompt.text = "typed before";
    click_text(button);
    EXPECT_EQ(prompt.text, text) << button;
  }
}

}  // namespace

}  // namespace tab_prompt_test
