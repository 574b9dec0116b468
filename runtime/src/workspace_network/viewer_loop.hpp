#pragma once
// The viewing device's side of one remote workspace: the thread "workspace-webrtc-viewer" of a
// viewer connection. It reaches the workspace's host through the gateway in attempts, keeps each
// admitted session (record stream, document-sync probe, commands in fragments followed to their
// receipts, paged reads, the document client, renewal beside it), writes everything it learns into
// the connection's shared view, and tries again 2 seconds after every failure until it is stopped
// or the sign-in is no longer current. It writes nothing to standard error itself.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "workspace_network/document_client.hpp"
#include "workspace_network/workspace_network.hpp"

namespace workspace_network {

inline constexpr std::chrono::milliseconds viewer_tick{50};
// Every second of a session the host owes it a frame, due within 6 seconds: a host that was killed
// or froze sends nothing more (its renewals at the gateway still succeed), and its session ends as
// a failed receive would. So that a quiet host has something to say, the document-sync probe goes
// again with each of those seconds once the host has answered it, as every host of this protocol
// does (a host still starting sends its clock every second); such a host keeps a quiet session
// however long it stays quiet.
inline constexpr std::chrono::milliseconds probe_interval{1000};
inline constexpr std::chrono::milliseconds host_answer_bound{6000};
inline constexpr std::chrono::milliseconds reconnect_pause{2000};
inline constexpr std::size_t max_pending_reads = 8;
inline constexpr std::size_t max_awaiting_receipts = 64;
inline constexpr std::size_t max_view_documents = 8;
inline constexpr std::size_t max_view_document_errors = 8;

inline constexpr std::string_view status_connecting = "Connecting…";
inline constexpr std::string_view status_synchronizing = "Synchronizing…";
inline constexpr std::string_view status_reconnecting = "Reconnecting… Last synchronized view";
inline constexpr std::string_view route_direct = "Connected directly";
inline constexpr std::string_view route_relay = "Connected via relay";
inline constexpr std::string_view route_unknown = "Connected · Route unavailable";
inline constexpr std::string_view too_many_awaiting = "Too many commands are awaiting receipts; this request was not sent";

// The status text of a route once the session is live.
std::string_view route_text(const std::optional<workspace_webrtc::PathObservation>& route);

// An open session of one attempt: the admitted channel and the status its route gives.
struct OpenSession {
  std::unique_ptr<SessionLink> link;
  std::string route;
};

// One attempt: lookup, offer, the host's answer with its grant, admission and the data channel.
// A failure writes its sentence into the view's status (a bad ICE configuration leaves it) and
// gives none. The gateway client stays in `gateway`, so that its pending session can be closed.
std::optional<OpenSession> viewer_attempt(const ViewerThreadInputs& in, std::unique_ptr<wsc::GatewayClient>& gateway);

// The thread body.
void viewer_thread(ViewerThreadInputs inputs);

}  // namespace workspace_network
