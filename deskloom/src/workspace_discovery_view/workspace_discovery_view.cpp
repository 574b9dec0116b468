/*
 * Turns a discovery projection into the panel in two stages. panel_lines decides the wording,
 * order and buttons as a flat list of lines without touching ImGui, and draw_lines walks that list
 * once, laying each line out and collecting button rectangles and the click.
 * workspace_discovery_panel joins the two with the wall clock for each frame. Nothing is kept
 * between frames, so a click leaves as an action in the returned PanelFrame and the caller has to
 * apply it.
 */
#include "workspace_discovery_view/workspace_discovery_view.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "theme/kit.hpp"
#include "theme/widgets.hpp"

namespace workspace_discovery_view {

using workspace_discovery::DiscoveryPhase;
using Kind = Line::Kind;

// The cases are the issue's raw numbers, 0 to 11. A new issue number needs its own case here, or
// panel_lines adds an Issue line with no text.
std::string_view issue_text(workspace_discovery::DiscoveryIssue issue) {
  switch (issue) {
    case 0: return "Workspace discovery is not configured for this installation.";
    case 1: return "Sign in to your Morvane account to discover workspaces.";
    case 2: return "Protected device storage is unavailable on this computer.";
    case 3: return "Another process owns the protected workspace discovery credentials.";
    case 4: return "Your sign-in was not accepted by workspace discovery. Sign in again to retry.";
    case 5: return "Your sign-in is missing workspace discovery permissions. Sign in again to request them.";
    case 6: return "This workspace discovery operation was not permitted.";
    case 7: return "This computer's workspace discovery registration was revoked.";
    case 8: return "Workspace discovery is temporarily unavailable. Last-known entries may be stale.";
    case 9: return "The workspace discovery service returned an invalid response.";
    case 10: return "This computer's workspace discovery registration conflicts with newer state.";
    case 11: return "This computer's presence session expired or was replaced. Its device registration is retained.";
    default: return "";
  }
}

std::string_view presence_word(DiscoveryPresence presence) {
  switch (presence) {
    case DiscoveryPresence::Online: return "Online";
    case DiscoveryPresence::Offline: return "Offline";
    case DiscoveryPresence::LastKnown: return "Last known";
    case DiscoveryPresence::Revoked: return "Revoked";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new presence is left out.
  return "Offline";
}

std::string directory_age_text(std::uint64_t directory_time, std::optional<std::uint64_t> now_seconds) {
  // A directory time ahead of the clock is refused here because the unsigned subtraction below
  // would wrap to a huge age.
  if (!now_seconds || *now_seconds < directory_time) return "Directory update time is unavailable.";
  const std::uint64_t age = *now_seconds - directory_time;
  if (age <= 59) return "Directory updated less than a minute ago.";
  // Divisions round down, so each unit runs until the next takes over: 3599 s gives 59 minutes,
  // 7200 s gives 2 hours and 200000 s gives 2 days.
  if (age < 3600) return fmt::format("Directory updated {} minutes ago.", age / 60);
  if (age < 86400) return fmt::format("Directory updated {} hours ago.", age / 3600);
  return fmt::format("Directory updated {} days ago.", age / 86400);
}

namespace {

void add(std::vector<Line>& lines, Kind kind, std::string text = {}) {
  Line line;
  line.kind = kind;
  line.text = std::move(text);
  lines.push_back(std::move(line));
}

// Emits one device as a bracketed run: Device, its Workspace lines or one Small line when there
// are none, then EndDevice. The closing line must always follow, because draw_lines undoes the
// device's indent and ID there.
void add_device(std::vector<Line>& lines, const DiscoveryDevice& device) {
  Line head;
  head.kind = Kind::Device;
  head.text = device.display_name;
  head.row_key = device.row_key;
  head.presence = device.presence;
  lines.push_back(std::move(head));
  for (const auto& workspace : device.workspaces) {
    Line row;
    row.kind = Kind::Workspace;
    row.text = fmt::format("• {}", workspace.display_name);
    row.row_key = workspace.row_key;
    row.presence = workspace.presence;
    lines.push_back(std::move(row));
  }
  if (device.workspaces.empty()) add(lines, Kind::Small, "No active workspaces listed.");
  add(lines, Kind::EndDevice);
}

}  // namespace

std::vector<Line> panel_lines(const DiscoveryProjection& p, std::optional<std::uint64_t> now_seconds) {
  std::vector<Line> lines;
  add(lines, Kind::Heading, "Workspaces on your devices");
  add(lines, Kind::Label, "Find active workspaces from your other computers using the same account.");
  add(lines, Kind::Space);
  add(lines, Kind::Label, "Workspace discovery is always enabled while signed in.");
  add(lines, Kind::Small,
      "This computer reconnects automatically while the app is running. Sleeping or offline computers cannot be "
      "reached until they reconnect.");
  add(lines, Kind::Space);
  // Each phase adds its own status lines, and no default catches the rest: a new phase without a
  // case would show no status at all.
  switch (p.phase) {
    case DiscoveryPhase::NotConfigured:
      add(lines, Kind::Strong, "Workspace discovery is not configured");
      add(lines, Kind::Label, "The workspace discovery service has not been set up for this installation.");
      break;
    case DiscoveryPhase::SignedOut:
      add(lines, Kind::Strong, "Signed out");
      add(lines, Kind::Label, "Sign in with your Verlith account to discover its devices and workspaces.");
      break;
    case DiscoveryPhase::Preparing: add(lines, Kind::Spinner, "Preparing secure workspace discovery…"); break;
    case DiscoveryPhase::Loading: add(lines, Kind::Spinner, "Looking for workspaces on your devices…"); break;
    case DiscoveryPhase::Ready:
      add(lines, Kind::Strong, "Discovery is live");
      add(lines, Kind::Label,
          p.availability_enabled ? "Active local workspaces are available for the signed-in account."
                                 : "Workspace sharing is off. Local work continues on this computer.");
      break;
    case DiscoveryPhase::Stale:
      add(lines, Kind::Strong, "Showing last-known workspaces");
      add(lines, Kind::Label, "The directory could not be refreshed. These entries may be offline or out of date.");
      break;
    case DiscoveryPhase::Revoked:
      add(lines, Kind::Strong, "This computer is no longer registered");
      add(lines, Kind::Label, "Saved discovery entries are not treated as currently available.");
      break;
    case DiscoveryPhase::Error:
      add(lines, Kind::Strong, "Workspace discovery needs attention");
      add(lines, Kind::Label, "Local work is unaffected.");
      break;
  }
  if (p.directory_time) add(lines, Kind::Small, directory_age_text(*p.directory_time, now_seconds));
  if (p.issue != workspace_discovery::issue_none) add(lines, Kind::Issue, std::string(issue_text(p.issue)));

  // Known devices are listed in every phase, even Revoked. Without devices the sections still
  // appear in Ready, Stale and Error, where their fallback texts make sense, while SignedOut or
  // Loading ends with the status above.
  const bool sections = !p.devices.empty() || p.phase == DiscoveryPhase::Ready || p.phase == DiscoveryPhase::Stale ||
                        p.phase == DiscoveryPhase::Error;
  if (sections) {
    add(lines, Kind::Separator);
    add(lines, Kind::Heading, "This computer");
    bool any = false;
    // The devices are walked twice, once per section, so this computer comes first wherever it
    // stands in the list.
    for (const DiscoveryDevice& device : p.devices) {
      if (!device.is_this_computer) continue;
      add_device(lines, device);
      any = true;
    }
    // With no entry for this computer, its name is shown as plain strong text, without a presence
    // word or a device block.
    if (!any) {
      add(lines, Kind::Strong, p.computer_name);
      add(lines, Kind::Label, "No active workspaces are currently listed from this computer.");
    }
    add(lines, Kind::Space);
    add(lines, Kind::Heading, "Other workspace hosts");
    bool others = false;
    for (const DiscoveryDevice& device : p.devices) {
      // Other devices with no workspaces are skipped, whereas this computer is listed even when it
      // offers none. If every other device is skipped, the fallback text below appears, so a known
      // but empty device reads as no other host.
      if (device.is_this_computer || device.workspaces.empty()) continue;
      add_device(lines, device);
      others = true;
    }
    if (!others) {
      add(lines, Kind::Label,
          p.phase == DiscoveryPhase::Ready ? "Discovery is up to date. No other workspace hosts were found for this account."
                                           : "No other devices are available in the current directory view.");
    }
  }
  if (p.can_refresh || p.can_retry) {
    add(lines, Kind::Space);
    bool first = true;
    // Captures first by reference, so the calls share it: whichever button is added first starts
    // the row and a second joins it. With only Retry available, Retry starts the row itself.
    auto button = [&](const char* label, DiscoveryAction::Kind kind) {
      Line line;
      line.kind = Kind::Button;
      line.text = label;
      // The generation ties the click to the projection that was on screen when the button was
      // drawn.
      line.action = DiscoveryAction{kind, p.generation, false};
      // While an operation runs the buttons stay visible but disabled, so the row does not jump.
      line.enabled = !p.busy;
      line.same_row = !first;
      first = false;
      lines.push_back(std::move(line));
    };
    if (p.can_refresh) button("Refresh", DiscoveryAction::Kind::Refresh);
    if (p.can_retry) button("Retry", DiscoveryAction::Kind::Retry);
  }
  add(lines, Kind::Separator);
  return lines;
}

namespace {

void strong(const std::string& text) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 15.0f));
  // The text goes through "%s" because TextWrapped takes a format string: a computer name holding
  // a percent sign would otherwise be read as a conversion.
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopFont();
}

void separator() {
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 6));
}

}  // namespace

void presence_label(DiscoveryPresence presence) {
  // The dim default is what Offline keeps; the other states replace it.
  ImU32 colour = ImGui::GetColorU32(ImGuiCol_TextDisabled);
  switch (presence) {
    case DiscoveryPresence::Online: colour = theme::col(online_colour); break;
    case DiscoveryPresence::LastKnown: colour = theme::col(last_known_colour); break;
    case DiscoveryPresence::Revoked: colour = theme::col(revoked_colour); break;
    case DiscoveryPresence::Offline: break;
  }
  const std::string_view word = presence_word(presence);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // A string_view need not end in a null character, so both ends are passed.
  ImGui::TextUnformatted(word.data(), word.data() + word.size());
  ImGui::PopStyleColor();
}

PanelFrame draw_lines(const std::vector<Line>& lines) {
  PanelFrame frame;
  // Tells whether a Device line has pushed an ID and an indent that are still open. One flag is
  // enough because add_device closes each block before the next begins; nested blocks would need a
  // count.
  bool in_device = false;
  for (const Line& line : lines) {
    // SameLine acts on the item drawn before it, so it must come ahead of the button it keeps on
    // the row.
    if (line.same_row) ImGui::SameLine();
    switch (line.kind) {
      case Kind::Heading:
        ImGui::PushFont(theme::font(gui::Family::Proportional, 18.0f));
        ImGui::TextUnformatted(line.text.c_str());
        ImGui::PopFont();
        break;
      case Kind::Label: ImGui::TextWrapped("%s", line.text.c_str()); break;
      case Kind::Small:
        ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
        ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
        ImGui::TextWrapped("%s", line.text.c_str());
        ImGui::PopStyleColor();
        ImGui::PopFont();
        break;
      case Kind::Strong: strong(line.text); break;
      case Kind::Spinner:
        theme::busy_arc(7.0f);
        ImGui::SameLine();
        strong(line.text);
        break;
      case Kind::Issue:
        ImGui::PushStyleColor(ImGuiCol_Text, theme::col(revoked_colour));
        ImGui::TextWrapped("%s", line.text.c_str());
        ImGui::PopStyleColor();
        break;
      case Kind::Space: ImGui::Dummy(ImVec2(0, 6)); break;
      case Kind::Separator: separator(); break;
      case Kind::Device:
        // The row key, not the name, scopes the block, so two devices with the same name keep
        // separate IDs. This ID stays pushed across the following Workspace lines until EndDevice.
        ImGui::PushID(line.row_key.c_str());
        in_device = true;
        ImGui::PushFont(theme::font(gui::Family::Proportional, 15.0f));
        ImGui::TextUnformatted(line.text.c_str());
        ImGui::PopFont();
        ImGui::SameLine();
        if (line.presence) presence_label(*line.presence);
        ImGui::Indent();
        break;
      case Kind::Workspace:
        // Unlike the device's ID, this one is popped within the same case, so workspace lines
        // leave the stack as they found it.
        ImGui::PushID(line.row_key.c_str());
        ImGui::TextUnformatted(line.text.c_str());
        ImGui::SameLine();
        if (line.presence) presence_label(*line.presence);
        ImGui::PopID();
        break;
      case Kind::EndDevice:
        // An EndDevice without an open device does nothing, since an unmatched PopID or Unindent
        // would upset ImGui's stack and layout.
        if (in_device) {
          ImGui::Unindent();
          ImGui::PopID();
          in_device = false;
        }
        break;
      case Kind::Button: {
        ImGui::BeginDisabled(!line.enabled);
        const bool clicked = theme::button(line.text.c_str());
        ImGui::EndDisabled();
        // These read the last item submitted, which is still the button because EndDisabled adds
        // none. Another widget placed in between would change the rectangle recorded. Disabled
        // buttons are recorded too.
        const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        frame.buttons.emplace_back(line.text, gui::Rect{min.x, min.y, max.x, max.y});
        // Both in one frame: the first wins.
        if (clicked && line.enabled && line.action && !frame.clicked) frame.clicked = line.action;
        break;
      }
    }
  }
  return frame;
}

void show_device(const DiscoveryDevice& device) {
  std::vector<Line> lines;
  // Goes through the same lines as the panel, so both look alike. The returned frame is dropped
  // because a device block holds no buttons.
  add_device(lines, device);
  draw_lines(lines);
}

PanelFrame workspace_discovery_panel(gui::Context& context, const DiscoveryProjection& projection) {
  const std::uint64_t now_ms = base::wall_ms();
  // wall_ms reads 0 before 1970.
  const std::optional<std::uint64_t> now = now_ms == 0 ? std::nullopt : std::optional(now_ms / 1000);
  PanelFrame frame = draw_lines(panel_lines(projection, now));
  // Without input ImGui's host may not draw again, so a busy projection asks for a frame 0.05 s
  // later, about 20 a second, which keeps the spinner and status current. When idle, this function
  // requests nothing.
  if (projection.busy) context.request_repaint_after(0.050);
  return frame;
}

}  // namespace workspace_discovery_view
