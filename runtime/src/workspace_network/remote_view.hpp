#pragma once
// What a viewer knows of one remote workspace: written by the viewer thread of its connection and
// copied once a frame by the user-interface thread, which draws the remote workspace page from the
// copy. Nothing here refers back to the connection, so a copy stays valid after it ends.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "workspace_commands/messages.hpp"
#include "workspace_replication/records.hpp"

namespace workspace_network {

// The host's wall clock as last observed, with the local instant it was observed at.
struct HostClockSample {
  std::uint64_t host_ms = 0;
  std::chrono::steady_clock::time_point observed_at;
};

struct RemoteView {
  static constexpr std::size_t max_events = 64;
  static constexpr std::size_t max_replies = 64;

  std::string remote_workspace_id;  // empty in a view that belongs to no connection
  std::string host_incarnation;     // empty until the host is known
  std::string display_name;
  std::string status;  // "Connecting…", "Synchronizing…", "Connected directly", …
  std::deque<base::json::Value> events;  // the host's dictation replies, oldest first
  std::optional<HostClockSample> host_clock;
  std::shared_ptr<const workspace_replication::RecordSet> records =
      std::make_shared<const workspace_replication::RecordSet>();
  std::map<std::string, workspace_commands::Reply> replies;  // by command identifier
  std::map<std::string, std::shared_ptr<const base::json::Value>> documents;  // by document key
  std::map<std::string, std::string> document_errors;  // by document key

  bool connected() const { return std::string_view(status).starts_with("Connected"); }

  // A host reply for the page to show; the oldest event goes once 64 are held.
  void push_event(base::json::Value event) {
    if (events.size() >= max_events) events.pop_front();
    events.push_back(std::move(event));
  }
};

}  // namespace workspace_network
