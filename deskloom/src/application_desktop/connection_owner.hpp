#pragma once
// What an owner of application connections offers the connections page, through one interface:
// the local desktop owner and a workspace hosted on another device both implement `ConnectionOwner`. The two records it shows,
// `ConnectionView` and `StatusEvent`, are also published to viewer devices as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application_connections/outcome.hpp"
#include "application_connections/records.hpp"
#include "application_connections/state.hpp"
#include "application_desktop/records.hpp"
#include "base/json/codec.hpp"
#include "base/result.hpp"

namespace application_desktop {

using application_connections::ConnectionPhase;
using application_connections::OutcomeClass;

// One owner action on a connection.
struct OwnerAction {
  enum class Kind : std::uint8_t { Pair, Reconnect, Disconnect, Forget, CloseSession, Deny, Remove, Regrant };
  Kind kind = Kind::Reconnect;
  std::string connection_id;
  std::uint64_t agent_id = 0;  // the agent-scoped actions
  std::optional<application_connections::PairingDescriptor> pairing;  // pair

  // "pair", "reconnect", "disconnect", "forget", "close session", "deny", "remove", "regrant".
  std::string_view word() const;
  // Forget, deny, remove and regrant change the stored record.
  bool versioned() const;
  bool agent_scoped() const;

  static OwnerAction on(Kind kind, std::string connection_id, std::uint64_t agent = 0) {
    OwnerAction action;
    action.kind = kind;
    action.connection_id = std::move(connection_id);
    action.agent_id = agent;
    return action;
  }
};

// One recent outcome; JSON members in ascending key order.
struct StatusEvent {
  std::optional<std::string> connection_id;
  std::string message;
  OutcomeClass outcome = OutcomeClass::Completed;
  std::uint64_t workspace_id = 0;
  bool operator==(const StatusEvent&) const = default;
};
inline auto json_record(base::json::tag<StatusEvent>) {
  using base::json::field;
  return base::json::record<StatusEvent>(field("connection_id", &StatusEvent::connection_id),
                                         field("message", &StatusEvent::message),
                                         field("outcome", &StatusEvent::outcome),
                                         field("workspace_id", &StatusEvent::workspace_id))
      .named("StatusEvent");
}

// The present state of one connection; JSON members in ascending key order.
struct ConnectionView {
  std::uint64_t active_sessions = 0;
  ConnectionConfig config;
  bool eligible = false;
  std::optional<std::string> last_error;
  ConnectionPhase phase = ConnectionPhase::Disconnected;
  bool operator==(const ConnectionView&) const = default;
};
inline auto json_record(base::json::tag<ConnectionView>) {
  using base::json::field;
  return base::json::record<ConnectionView>(field("active_sessions", &ConnectionView::active_sessions),
                                            field("config", &ConnectionView::config),
                                            field("eligible", &ConnectionView::eligible),
                                            field("last_error", &ConnectionView::last_error),
                                            field("phase", &ConnectionView::phase))
      .named("ConnectionView");
}

std::string_view phase_word(ConnectionPhase phase);

class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual std::vector<ConnectionView> connection_views(std::uint64_t workspace_id, std::uint64_t agent_id) const = 0;
  virtual std::vector<StatusEvent> status_events(std::uint64_t workspace_id) const = 0;
  virtual base::Status add_connection(ConnectionConfig config) = 0;
  virtual base::Result<std::uint64_t> submit_owner(std::uint64_t workspace_id, OwnerAction action) = 0;
  virtual std::optional<ConnectionConfig> discovered_connection(std::uint64_t workspace_id) const = 0;
  virtual std::optional<std::string> startup_error() const = 0;
  virtual std::optional<std::string> artifact_error() const = 0;
  virtual std::size_t pending_work() const = 0;
};

}  // namespace application_desktop
