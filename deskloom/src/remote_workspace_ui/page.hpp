#pragma once
// The remote workspace page: the main area the shell draws while the current view is a workspace
// of another device. Each frame it copies the network's view, asks at most once a second per area
// for the documents on screen, draws the tab with the local views, submits the actions the user
// asked for and shows the state of every command it sent. It never changes the host itself.
//
// User-interface thread only.

#include <optional>
#include <string>
#include <vector>

#include "remote_workspace_ui/network.hpp"
#include "remote_workspace_ui/state.hpp"

namespace gui {
class Context;
}

namespace storage {
struct Workspace;
}

namespace remote_workspace_ui {

inline constexpr std::string_view administration_disabled =
    "The host has disabled remote administration; viewing is available.";
inline constexpr std::string_view placement_unavailable = "Rebuild and reopen the host to move agents remotely.";
inline constexpr std::string_view rooms_unavailable = "Host room administration is unavailable";
inline constexpr std::string_view no_plugin_chosen = "Choose a plugin tab in the navigation strip.";
inline constexpr std::string_view receipts_outstanding =
    "Waiting for outstanding message receipts; your draft is retained";
// Shown from the connection until the host's first workspace document has arrived.
inline constexpr std::string_view waiting_for_workspace = "Waiting for the host's workspace…";
inline constexpr std::string_view settings_changed = "Host settings changed; this draft retains its original revision.";

// What one frame of the page knows and collects, handed to the tab it draws.
struct Frame {
  gui::Context& ui;
  const workspace_network::RemoteView& view;
  WorkspaceState& state;
  Network& network;
  bool connected = false;
  std::optional<bool> administration;
  bool in_inspector = false;
  // The height the status lines under the body take, which a body that fills its area leaves free.
  float footer = 0;
  // The actions the user asked for this frame, in the order asked.
  std::vector<workspace_commands::Action> actions;

  bool editing() const { return connected && administration == std::optional<bool>(true); }
  // The shared value of a document of the view; null before it arrives.
  SharedValue document(const workspace_document::Surface& surface) const;
};

// Draws the page of the current view: the tab of the state, or `forced_tab` in the inspector.
void page_inner(gui::Context& ui, Pages& pages, Network& network, bool in_inspector, RemoteTab forced_tab);

// The shell's entry for a remote workspace: moves a choice of Conversation or Terminal out of the
// main area into the inspector, then draws the main tab and, beside it, the inspector with its
// close control.
void workspace_view(gui::Context& ui, Pages& pages, Network& network, const std::string& view_key);
// The routing step alone.
void route_tabs(WorkspaceState& state);

// The steps of a frame, each usable alone.
void refresh_documents(Frame& frame, RemoteTab tab);
void submit_actions(Frame& frame);
void settle_messages(const workspace_network::RemoteView& view, WorkspaceState& state);
// How a command that a draft waits on stands: none while the host has not settled it, true once
// it completed, false when it was refused, failed or ended uncertain, or refused without a receipt.
std::optional<bool> command_done(const workspace_network::RemoteView& view, const std::string& command);
// The new task's title goes once the host created the task; a refusal leaves the form as it was.
void settle_task_form(const workspace_network::RemoteView& view, WorkspaceState& state);

// The number under which the campus keeps a remote floor's camera and drags, apart from every
// local workspace's floor.
std::size_t floor_number(std::string_view view_key);

// The tabs.
void team_tab(Frame& frame);
// What one interaction with the remote floor becomes: an action, navigation or a refusal.
void floor_action(Frame& frame, const Value& document, const storage::Workspace& workspace,
                  const campus::CampusAction& action);
void tasks_tab(Frame& frame);
void managers_tab(Frame& frame);
void conversation_tab(Frame& frame);
// Brings the console of `agent` up to the host's conversation document, once per published value.
void apply_conversation(Frame& frame, std::uint64_t agent, structured_console::Console& console);
void settings_tab(Frame& frame);

// Draws any JSON value as it came: texts as themselves, containers as closed sections.
void full_value(const Value& value);

}  // namespace remote_workspace_ui
