#pragma once
// What a viewer session hands the user-interface thread: one request that needs live application
// state, with the viewer's identity, the session it came from and the one-shot channel that takes
// its one reply. The sessions make these; the host's request loop serves them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "workspace_commands/messages.hpp"
#include "workspace_commands/workspace_commands.hpp"
#include "workspace_document_sync/batch.hpp"

namespace remote_host {

namespace replication = workspace_replication::documents;
namespace wc = workspace_commands;

// A replication request of a viewer session; only its sample kind, which the session makes for
// itself when it needs the owner's next batch, is served by the host.
struct SyncRequest {
  std::string id;
  replication::Request request;
};
// A packet that reached the host without being a control; it has no JSON form.
struct RawPacket {};

using Control = std::variant<SyncRequest, wc::CommandControl, wc::ReceiptQuery, wc::ReadControl, RawPacket>;

// The result of one owner sample: a batch, none when nothing changed, or the refusal.
struct SyncSample {
  std::string id;
  base::Result<std::optional<replication::Batch>> result;
};

using HostReply = std::variant<SyncSample, wc::CommandReceipt, wc::CommandRefused, wc::DocumentPage, wc::DocumentRefused>;

// The session's shared state (its authority and admission), opaque to the host: only the
// workspace network tells from it whether the session may still act.
class SessionState {
 public:
  virtual ~SessionState() = default;
};

class Network;

struct HostRequest {
  Control control;
  wc::HumanContext context;
  std::shared_ptr<const SessionState> session;
  base::OneshotSender<HostReply> reply;

  // The identifier a reply carries: the sync's, the command's, the query's, the read's; empty
  // for a raw packet.
  std::string id() const;
  // The session's sign-in authority holds, this computer still hosts under the identity and
  // incarnation that admitted it, and its workspace is still published.
  bool current(const Network& network) const;
  // Sends the one reply; a session that has gone away drops it.
  void answer(HostReply value) { base::ignore(reply.send(std::move(value))); }
};

// The workspace network as the host's request loop sees it.
class Network {
 public:
  virtual ~Network() = default;
  // The next request waiting in the network's bounded queue, or none.
  virtual std::optional<HostRequest> take_request() = 0;
  virtual bool current(const HostRequest& request) const = 0;
};

inline bool HostRequest::current(const Network& network) const { return network.current(*this); }

}  // namespace remote_host
