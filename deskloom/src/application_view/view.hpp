#pragma once
// The application connections page: one drawing function for any `ConnectionOwner`. It keeps
// only its drafts between frames; every action goes through the owner and never waits.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "application_desktop/connection_owner.hpp"
#include "base/secret_bytes.hpp"

namespace application_view {

// The owner's interface and the records it shows, as the page names them.
using application_desktop::ConnectionConfig;
using application_desktop::ConnectionOwner;
using application_desktop::ConnectionPhase;
using application_desktop::ConnectionView;
using application_desktop::OutcomeClass;
using application_desktop::OwnerAction;
using application_desktop::StatusEvent;
using application_desktop::phase_word;

struct PairDraft {
  std::string endpoint;
  base::SecretText connection_token;
  std::string expiry;
};

struct AgentChoice {
  std::string label;
  std::uint64_t agent_id = 0;
  bool live = false;
};

// Where the page drew its controls in the last frame, by label ("Reconnect##crm"), for tests.
struct DrawnControl {
  ImRect rect;
  bool enabled = true;
};

struct State {
  // The manual form.
  std::string connection_id;
  std::string display_name;
  std::string runner_key;
  std::string capabilities;
  std::string discovery_path;
  std::string credential_path;
  bool allow_all = true;
  // The latest refusal, until the next success.
  std::string error;
  std::map<std::string, PairDraft> drafts;
  std::map<std::string, std::uint64_t> selected;
  std::set<std::string> confirming_forget;
  std::map<std::string, DrawnControl> controls;

  void show(ConnectionOwner& owner, std::uint64_t workspace_id, const std::vector<AgentChoice>& agents);

  // The last frame's control with that label, or null.
  const DrawnControl* control(std::string_view label) const;
};

// "read, write" pieces: split at commas, trimmed, empty pieces dropped.
std::vector<std::string> split_capabilities(std::string_view text);
// The label of an event: connection (or "workspace"), outcome suffix, " · " and the message.
std::string event_label(const StatusEvent& event);

}  // namespace application_view
