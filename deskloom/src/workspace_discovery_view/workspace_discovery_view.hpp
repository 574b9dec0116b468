#pragma once
// The devices panel of the application settings page: whether discovery works for the signed-in
// account, this computer and the account's other computers with the workspaces they offer, what
// needs attention, and "Refresh" and "Retry". It is drawn every frame from the discovery
// controller's projection, keeps no state, changes nothing itself and hands a click back as an
// action carrying the generation it was drawn from. The lines are a plain model that a test reads
// without a window; the drawing only lays them out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gui/context.hpp"
#include "theme/palette.hpp"
#include "workspace_discovery/controller.hpp"

namespace workspace_discovery_view {

using workspace_discovery::DiscoveryAction;
using workspace_discovery::DiscoveryDevice;
using workspace_discovery::DiscoveryPresence;
using workspace_discovery::DiscoveryProjection;

inline constexpr theme::Color online_colour{90, 190, 135, 255};
inline constexpr theme::Color last_known_colour{220, 170, 70, 255};
inline constexpr theme::Color revoked_colour{235, 110, 105, 255};

struct Line {
  enum class Kind {
    Heading,
    Label,
    Small,
    Strong,
    Spinner,    // a spinner and strong text on one row
    Issue,      // red
    Space,
    Separator,
    Device,     // strong name, then the presence word; opens the device's block
    Workspace,  // "• name", then the presence word, indented below its device
    EndDevice,
    Button,
  };
  Kind kind = Kind::Label;
  std::string text;
  std::string row_key;                       // Device, Workspace
  std::optional<DiscoveryPresence> presence;  // Device, Workspace
  std::optional<DiscoveryAction> action;      // Button
  bool enabled = true;                        // Button
  bool same_row = false;                      // Button after the first
};

// The issue's sentence; empty for none.
std::string_view issue_text(workspace_discovery::DiscoveryIssue issue);
std::string_view presence_word(DiscoveryPresence presence);
// "Directory updated …" for a directory time against the clock (none: before 1970).
std::string directory_age_text(std::uint64_t directory_time, std::optional<std::uint64_t> now_seconds);

// What the panel shows, top to bottom.
std::vector<Line> panel_lines(const DiscoveryProjection& projection, std::optional<std::uint64_t> now_seconds);

struct PanelFrame {
  std::optional<DiscoveryAction> clicked;
  // Where each button was drawn, by its label.
  std::vector<std::pair<std::string, gui::Rect>> buttons;
};

// Draws the lines in the current window.
PanelFrame draw_lines(const std::vector<Line>& lines);
// The whole panel for one frame, with the repaint while busy.
PanelFrame workspace_discovery_panel(gui::Context& context, const DiscoveryProjection& projection);
// One device block and one presence word, as the panel draws them.
void show_device(const DiscoveryDevice& device);
void presence_label(DiscoveryPresence presence);

}  // namespace workspace_discovery_view
