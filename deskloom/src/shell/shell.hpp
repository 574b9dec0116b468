#pragma once
// The shell drawn around every view: title bar and page header, sidebar, main area, inspectors,
// dialogs; and the outcomes the inspectors and dialogs asked for, carried out in the same frame
// right after they were drawn. The functions here wire views to the application; the title bar
// (title_bar.hpp), the dialogs (dialogs.hpp) and the room chooser (room_combo.hpp) take only what
// they show and report what was asked.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "deskloom.hpp"
#include "shell/dialogs.hpp"
#include "shell/title_bar.hpp"

struct ImRect;

namespace shell {

using deskloom::Deskloom;

inline constexpr float sidebar_width = 232.0f;
inline constexpr float inspector_min_width = 330.0f;

// The whole shell for one frame.
void draw(Deskloom& app);

// Page 0 of a local workspace: the new-room form and the rooms.
void office(Deskloom& app);
// Page 1 of a local workspace: the local task board.
void task_board(Deskloom& app);
// Page 3: the managers' task board, in the scope the board holds.
void manager_task_board(Deskloom& app);
// Page 5: the manager console of the workspace.
void managers_page(Deskloom& app);
// Page 4: the plans of the workspace; "Open task" shows that task on the managers' board.
void plans(Deskloom& app);
// Page 6: the plugins of the workspace.
void plugins(Deskloom& app);
// The workspace's plugin tab at that place in its plugin list; false when the entry shows no tab
// (the main area then shows the campus).
bool plugin_tab(Deskloom& app, std::size_t entry);
// Who may build a described tab: a running structured agent of the workspace (by its place) or a
// new agent of a located provider.
struct TabBuilder {
  std::string label;
  std::variant<std::monostate, std::size_t, structured::ProviderKind> value;
  bool busy = false;
};
// The workspace's running structured agents, then a new agent of each located provider.
std::vector<TabBuilder> tab_builders(const Deskloom& app);
// The "New tab" prompt while it is open: the trimmed description once "Build tab" was pressed,
// for the application to hand to the chosen builder.
std::optional<std::string> tab_prompt_dialog(plugin_tools::PluginsPart::TabPrompt& prompt,
                                             const std::vector<TabBuilder>& builders);
void sidebar(Deskloom& app);

// What the terminal inspector asked for in this frame.
struct TerminalInspectorOutcome {
  bool profile_changed = false;
  bool adoption_cancel = false;
  std::optional<std::size_t> adoption_request;
  std::optional<std::string> rename_start;
  std::optional<deskloom::RenameRequest> rename_finish;
};
void terminal_inspector(Deskloom& app, std::size_t index, TerminalInspectorOutcome& outcome);
void apply_terminal_outcome(Deskloom& app, std::size_t index, TerminalInspectorOutcome& outcome);
// The structured agent's inspector body; a click on "Remove stopped agent from campus" sets
// `remove_request`, which the frame carries out after the panel.
void structured_inspector(Deskloom& app, std::size_t index, bool& remove_request);

// The one-line label of a shared Claude Code conversation.
std::string conversation_label(const std::vector<std::pair<std::string, std::uint64_t>>& account_choices,
                               const terminal_history::SharedConversation& conversation);
inline constexpr const char* conversation_placeholder = "Choose a conversation";

// Running terminals and active structured agents, across the app or of one workspace.
std::size_t active_agents(const Deskloom& app, std::optional<std::size_t> workspace = std::nullopt);

}  // namespace shell
