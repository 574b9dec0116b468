#pragma once
// What a viewer session on the host hands the user-interface thread: one request that needs live
// application state, with the viewer's context, the transport identity of the host session that
// received it and the one-shot channel that takes its one reply. The per-viewer servers make
// these; the host's request loop serves them, and asks the network first whether the session
// that sent one is still the one this computer hosts.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "workspace_commands/messages.hpp"
#include "workspace_commands/workspace_commands.hpp"
#include "workspace_discovery/worker.hpp"
#include "workspace_network/document_server.hpp"
#include "workspace_document_sync/batch.hpp"

namespace workspace_network {

namespace replication = workspace_replication::documents;
namespace wc = workspace_commands;

// The transport identity a host session runs under; shared read-only by every thread of it.
using IdentityRef = std::shared_ptr<const workspace_discovery::WorkspaceDeviceAuthority>;

// A replication request of a viewer session; only its sample kind, which the per-viewer server
// makes for itself when it needs the owner's next batch, is served by the host.
using document_server::SyncRequest;
// A packet that reached the host without being a control; it has no JSON form.
struct RawPacket {};

using Control = std::variant<SyncRequest, wc::CommandControl, wc::ReceiptQuery, wc::ReadControl, RawPacket>;

// The result of one owner sample: a batch, none when nothing changed, or the refusal.
using document_server::SyncSample;
using HostReply = document_server::Answer;

class RequestSource;

struct HostRequest {
  Control control;
  wc::HumanContext context;
  IdentityRef identity;
  base::OneshotSender<HostReply> reply;
  // The request's hold on its session's share of the channel; given back when the request is gone.
  document_server::RequestShares::Claim claim;

  // The identifier a reply carries: the sync's, the command's, the query's, the read's; empty
  // for a raw packet.
  std::string id() const;
  // The session's sign-in authority holds, this computer still hosts under the identity and
  // incarnation that admitted it, and its workspace is still published under the same pair.
  bool current(const RequestSource& network) const;
  // Sends the one reply; a session that has gone away drops it.
  void answer(HostReply value) { base::ignore(reply.send(std::move(value))); }
};

// The workspace network as the host's request loop sees it.
class RequestSource {
 public:
  virtual ~RequestSource() = default;
  // The next request waiting in the network's bounded queue, or none; never waits.
  virtual std::optional<HostRequest> take_request() = 0;
  virtual bool current(const HostRequest& request) const = 0;
  // A command's input changed the terminal's screen: every session of the workspace that
  // subscribes it samples it at once instead of after its interval.
  virtual void resample_terminal(base::WorkspaceId workspace, std::uint64_t terminal) {}
};

inline bool HostRequest::current(const RequestSource& network) const { return network.current(*this); }

// Room for 32 requests: the per-viewer servers never wait for it, they refuse instead, and each
// session holds at most its share of it (`document_server::RequestShares`).
inline constexpr std::size_t host_request_capacity = document_server::request_room;

}  // namespace workspace_network
