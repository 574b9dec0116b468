#pragma once
// Peer inbox batches: queued messages for an agent in the middle of a provider turn, bound to one
// of its tool calls so that they ride on that call's answer.

#include <cstdint>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "manager_state/engine_records.hpp"
#include "manager_state/shared.hpp"

namespace manager {

struct PeerInboxBatch {
  AgentId actor;
  std::string session;
  std::string call_id;
  std::uint64_t turn = 0;               // the accepted delivery of the running provider turn
  std::vector<std::uint64_t> messages;  // message deliveries, in delivery order
  bool handed_off = false;
  bool operator==(const PeerInboxBatch&) const = default;
};

// Every batch names an existing turn delivery of its actor and session, and existing message
// deliveries of that turn that no other batch names: "Inbox turn receipt is missing", "Inbox turn
// identity mismatch", "Inbox message receipt is missing" or "Inbox message identity mismatch".
base::Status validate_peer_inboxes(const SharedList<PeerInboxBatch>& batches, const SharedList<Delivery>& deliveries);

}  // namespace manager

BASE_JSON_DECLARED_CODEC(manager::PeerInboxBatch);
