#pragma once
// The per-viewer server's remote dictation, served by the host's dictation peer: one per admitted
// viewer session, created when the session is admitted and dropped with it (which cancels the
// session's recording). Used by the one task that drives the server.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/peer.hpp"
#include "workspace_network/document_server.hpp"

namespace workspace_network {

class HostDictation final : public document_server::Dictation {
 public:
  explicit HostDictation(std::unique_ptr<dictation::peer::Peer> peer) : peer_(std::move(peer)) {}
  std::string capabilities() override;
  std::optional<std::string> handle(std::string_view message) override;
  std::optional<std::string> poll() override;
  const dictation::peer::Peer& peer() const { return *peer_; }

 private:
  std::unique_ptr<dictation::peer::Peer> peer_;
};

// The dictation of a session admitted for `remote_workspace`, through the program's one service.
std::unique_ptr<document_server::Dictation> host_dictation(std::string remote_workspace);

}  // namespace workspace_network
