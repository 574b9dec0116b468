#pragma once
// The workspaces of the user's other devices as two small views offer them: rows in the sidebar,
// with the ones that cannot be reached in a collapsed "Offline device registrations" section, and
// the "View a remote workspace" panel of the settings page with an "Open view" button each. Both
// draw every frame from discovery's directory and whether this computer hosts, keep no state and
// hand the press back; the owner opens the view. The rows are a plain model that a test reads
// without a window; the drawing only lays them out.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "workspace_discovery/controller.hpp"

namespace workspace_network_view {

using workspace_discovery::DiscoveryDevice;
using workspace_discovery::DiscoveryPhase;
using workspace_discovery::DiscoveryPresence;

// What both views draw from.
struct Directory {
  DiscoveryPhase phase = DiscoveryPhase::NotConfigured;
  std::span<const DiscoveryDevice> devices;
  // A host worker of the workspace network runs: viewing needs this computer's own transport
  // identity in use.
  bool hosting = false;
};

// A workspace opens only while this computer hosts, the directory is live and the workspace is
// online.
bool can_open(const Directory& directory, DiscoveryPresence presence);

struct Row {
  std::string remote_workspace;
  std::string name;   // the workspace's own name, as the view is opened with
  std::string label;  // sidebar: "workspace · device"; panel: "device · workspace"
  DiscoveryPresence presence = DiscoveryPresence::Offline;
  bool enabled = false;
  bool selected = false;  // sidebar: the workspace shown
  // Sidebar: "Remote device registration · Online" while the row is enabled; none otherwise.
  std::optional<std::string> hover;
};

struct SidebarRows {
  std::vector<Row> online;
  // Shown under "Offline device registrations", never enabled.
  std::vector<Row> offline;
};

inline constexpr std::string_view offline_title = "Offline device registrations";
inline constexpr std::string_view offline_note =
    "Saved device profiles, including earlier test profiles. These are not extra running connections.";
inline constexpr std::string_view panel_heading = "View a remote workspace";
inline constexpr std::string_view panel_note = "Rooms, agent status, tasks and manager roles are available for viewing.";
inline constexpr std::string_view open_label = "Open view";
inline constexpr std::string_view panel_signed_out =
    "Sign in to your Morvane account to list the workspaces of your other devices here.";
inline constexpr std::string_view panel_not_configured =
    "Workspace discovery is not configured for this installation, so no other device's workspace is listed.";
inline constexpr std::string_view panel_looking = "Looking for the workspaces of your other devices…";
inline constexpr std::string_view panel_none = "None of your other devices lists a workspace.";
inline constexpr std::string_view panel_not_hosting =
    "Views open once this computer's workspace connection has started.";
inline constexpr std::string_view panel_stale = "The directory could not be refreshed; views open once it is live again.";
inline constexpr std::string_view panel_offline = "None of these workspaces is online.";

// The sidebar's rows for the workspace shown (`current`, empty for none), in directory order;
// this computer's workspaces are left out.
SidebarRows sidebar_rows(const Directory& directory, std::string_view current);
// The panel's rows: every workspace of the other devices, whatever its presence.
std::vector<Row> panel_rows(const Directory& directory);
// The line under the panel's note while none of its rows can open: why nothing is listed, or why
// what is listed cannot open yet; none while a row can open.
std::optional<std::string_view> panel_status(const Directory& directory);

// A workspace to show.
struct OpenRequest {
  std::string remote_workspace;
  std::string name;
};

struct RowsClick {
  // A row was pressed: the sidebar leaves the local page it shows.
  bool clicked = false;
  // The workspace to open; none when the pressed row is the one already shown.
  std::optional<OpenRequest> open;
};

// The sidebar's rows, drawn in the current window.
RowsClick workspace_rows(const Directory& directory, std::string_view current);
// The settings page's panel; the workspace whose "Open view" was pressed.
std::optional<OpenRequest> open_workspace_panel(const Directory& directory);

}  // namespace workspace_network_view
