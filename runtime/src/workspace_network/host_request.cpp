/*
 * Picks the reply identifier out of whichever alternative the control holds; the visitor needs an
 * overload for each, so a new kind of control won't compile until it has one.
 */
#include "workspace_network/host_request.hpp"

namespace workspace_network {

std::string HostRequest::id() const {
  struct Id {
    std::string operator()(const SyncRequest& sync) const { return sync.id; }
    std::string operator()(const wc::CommandControl& command) const { return command.command.id; }
    std::string operator()(const wc::ReceiptQuery& query) const { return query.id; }
    std::string operator()(const wc::ReadControl& read) const { return read.id; }
    std::string operator()(const RawPacket&) const { return {}; }
  };
  return std::visit(Id{}, control);
}

}  // namespace workspace_network
