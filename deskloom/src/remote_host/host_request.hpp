#pragma once
// The host's request loop serves the requests the workspace network hands over; they are the
// network's own types, named here as the loop has always named them.

#include "workspace_network/host_request.hpp"

namespace remote_host {

namespace replication = workspace_replication::documents;
namespace wc = workspace_commands;

using workspace_network::Control;
using workspace_network::HostReply;
using workspace_network::HostRequest;
using workspace_network::RawPacket;
using workspace_network::SyncRequest;
using workspace_network::SyncSample;
using Network = workspace_network::RequestSource;

}  // namespace remote_host
