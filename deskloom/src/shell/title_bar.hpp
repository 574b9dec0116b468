#pragma once
// The title bar of the undecorated window (the wordmark, the self-update control, the count of
// active agents and the window buttons) and the page header laid over it (the workspace's plate,
// its navigation, the counts, the new-tab chip, the add-agent and workspace menus and the drag
// region). Both change only the shell's own state; what else was asked for they report, and the
// shell carries it out.

#include <cstddef>
#include <variant>
#include <vector>

#include "app_updates/app_updates.hpp"
#include "gui/context.hpp"
#include "shell/dialogs.hpp"
#include "shell/forms.hpp"
#include "shell/shell_state.hpp"
#include "storage/settings.hpp"
#include "structured/structured.hpp"
#include "theme/chrome.hpp"

struct ImRect;

namespace shell {

inline constexpr float title_bar_height = theme::title_bar_height;

// Window commands the title bar chose this frame.
enum class WindowCommand { None, Minimise, Maximise, Restore, Close };

// What one frame's title bar was asked for, and where its window controls begin.
struct TitleBarOutcome {
  WindowCommand command = WindowCommand::None;
  // The left edge of the cluster on the right: separator, update control, count and buttons.
  float controls_left = 0;
  // The update control's confirmation: the same exit as "Stop and exit" begins, and the installer
  // starts once everything has wound down.
  bool update_confirmed = false;
};

// Draws the title bar over the window's width; `active` counts the running terminals and active
// structured agents of the whole application, of at most `limit`.
TitleBarOutcome title_bar(gui::Context& context, app_updates::Updates& updates, std::size_t active, std::size_t limit,
                          float width);

// What the page header shows.
struct PageHeaderInputs {
  // The selected workspace; none when the selection is outside the settings' workspaces.
  const storage::Workspace* workspace = nullptr;
  // Running terminals and active structured agents of that workspace.
  std::size_t active = 0;
  bool connections_page_open = false;
  const LocatedProviders& providers;
  // The prompt describing a new tab is open: its chip is drawn selected.
  bool tab_prompt_open = false;
};

// What the page header asks of the application, in the order it was asked.
struct CloseConnectionsPage {};
// "Workspace manager": the managers' board and console forget their room filter and selection.
struct ShowWorkspaceManager {};
struct FitCampus {};
// "＋ tab": the prompt describing a new tab opens with an empty message line.
struct OpenTabPrompt {};
struct ResetArrangement {};
// A provider chosen in the add-agent menu.
struct StartStructuredAgent {
  structured::ProviderKind provider;
};
using HeaderAction = std::variant<CloseConnectionsPage, ShowWorkspaceManager, FitCampus, ResetArrangement,
                                  StartStructuredAgent, OpenTabPrompt>;

// Draws the page header in `rect`; `reaches_controls` when it runs up to the title bar's controls.
// Navigation changes the shell's page and its forms directly.
std::vector<HeaderAction> page_header(gui::Context& context, ShellState& shell, Forms& forms,
                                      const PageHeaderInputs& inputs, const ImRect& rect, bool reaches_controls);

}  // namespace shell
