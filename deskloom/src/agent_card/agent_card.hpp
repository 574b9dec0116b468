#pragma once
// The identity card at the head of an agent's inspector: who the agent is (provider mark and
// name, renamed in place), how it is doing (status glyph, WSL chip and "Interrupt") and the
// "Retire" button, with the retire confirmation that follows it. Immediate mode, user-interface
// thread; the card keeps no state of its own beyond the toolkit's widget memory.

#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "theme/panel_kit.hpp"

namespace inspector_card {

// The maintenance state of the provider behind a structured agent, built by the application for
// one frame; the card draws it and sets one of the three request flags. The JSON form (for viewer
// devices) holds the eight state members in this order and never the request flags.
struct ProviderControls {
  std::string status;  // the provider tool's state in the agent's environment; may hold two lines
  std::string output;  // the running updater's screen, else the output kept from the last update
  bool updating = false;
  bool can_cancel = false;
  bool can_update = false;
  std::string update_label;  // empty reads "Update CLI"
  bool restart_required = false;
  bool can_restart = false;
  bool update_requested = false;
  bool restart_requested = false;
  bool cancel_requested = false;
  bool operator==(const ProviderControls&) const = default;
};

inline auto json_record(base::json::tag<ProviderControls>) {
  using base::json::field;
  return base::json::record<ProviderControls>(
             field("status", &ProviderControls::status), field("output", &ProviderControls::output),
             field("updating", &ProviderControls::updating), field("can_cancel", &ProviderControls::can_cancel),
             field("can_update", &ProviderControls::can_update),
             field("update_label", &ProviderControls::update_label),
             field("restart_required", &ProviderControls::restart_required),
             field("can_restart", &ProviderControls::can_restart))
      .named("ProviderControls");
}

// The record a viewer reads from a provider document's "maintenance" member: every member is
// required, and a missing or unreadable one gives the empty record.
ProviderControls provider_controls_from(const boost::json::value* maintenance);

// What the caller gives the card each frame (texts are borrowed).
struct HeaderCard {
  std::string_view provider;     // "Codex", "Kiro", "Cursor", "OpenCode", "Claude"
  std::string_view name;         // the name as shown
  std::string_view environment;  // the environment label ("WSL…" shows the chip)
  std::string_view folder;       // the project folder, or empty
  std::string_view manager_role; // "Workspace manager", "Room manager · Backend", or empty
  theme::inspector::InspectorStatus status = theme::inspector::InspectorStatus::Idle;
  bool can_interrupt = false;
  bool can_retire = false;
  // The compact account chooser of the status row, drawn with the width the card gives it;
  // none leaves it out.
  std::function<void(float width)> account_chooser;
  // Present when provider maintenance applies: "Update CLI", "Restart and resume" and the update
  // status block; the card sets its request flags.
  ProviderControls* controls = nullptr;
  // The limits drawn as compact tracks under the retire button: a Codex account's rate limits,
  // or the usage windows another provider reports as plan limits; none draws nothing.
  const boost::json::value* account_limits = nullptr;
  const boost::json::value* plan_limits = nullptr;
  // The collaboration strip at the card's foot (specialties and routes); none leaves it out.
  std::function<void()> collaboration;
};

// One flag each, all false unless the card raised them in this frame.
struct CardOutcome {
  bool interrupt = false;
  bool retire = false;
  bool rename_started = false;
  bool rename_cancelled = false;
  bool rename_committed = false;
  // Where the identity row (name, status, "Interrupt", "Retire") ends, in screen y: a short panel
  // keeps that much of the card in view.
  float identity_bottom = 0;
};

// The card's column widths for an inner width W: the right column clamp(0.34 W, 76, 154), held
// to W when W is smaller; the left column the rest less the gap, never below 1.
struct Columns {
  float left = 1;
  float right = 76;
};
Columns columns(float inner_width, float gap = 10.0f);
// The account chooser's width for a name column width: clamp(0.55 × width, 40, 124).
float account_chooser_width(float name_column_width);

// Draws the card inside the inspector panel "inspector-identity-card". With `editable_name` the
// name is a text field edited in place; without it, a label cut with an ellipsis.
CardOutcome identity_card(const HeaderCard& card, std::string* editable_name);

// The card body alone, for a caller that already is inside the panel.
CardOutcome identity_card_contents(const HeaderCard& card, std::string* editable_name);

// The WSL chip: nothing unless the label begins with "WSL"; its hover joins label and detail.
void wsl_chip(std::string_view label, std::string_view detail);
// The chip's hover text.
std::string wsl_hover(std::string_view label, std::string_view detail);

// The retire confirmation card: true for "Retire agent", false for "Keep running", nothing while
// unanswered.
std::optional<bool> retire_confirmation(std::string_view name);

// The first `count` lines of the text ("\r\n" read as one break), with "\n…" when more follow.
std::string preview_lines(std::string_view text, std::size_t count);

}  // namespace inspector_card
