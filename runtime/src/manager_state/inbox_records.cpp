#include "manager_state/inbox_records.hpp"

#include <unordered_map>

#include "base/json/ids_codec.hpp"

namespace manager {

inline auto json_record(base::json::tag<PeerInboxBatch>) {
  using base::json::field;
  using R = PeerInboxBatch;
  return base::json::record<R>(field("actor", &R::actor), field("session", &R::session),
                               field("call_id", &R::call_id), field("turn", &R::turn),
                               field("messages", &R::messages), field("handed_off", &R::handed_off))
      .named("PeerInboxBatch")
      .deny_unknown()
      .positional();
}

base::Status validate_peer_inboxes(const SharedList<PeerInboxBatch>& batches, const SharedList<Delivery>& deliveries) {
  if (batches.empty()) return base::ok();
  // The first delivery of each identifier that a batch names: identifiers are not yet known to be
  // unique here. Only the named ones are looked up, so that a long history costs one scan.
  std::unordered_map<std::uint64_t, const Delivery*> by_id;
  std::unordered_map<std::uint64_t, std::size_t> named;
  for (const PeerInboxBatch& batch : batches) {
    by_id.emplace(batch.turn, nullptr);
    for (std::uint64_t message : batch.messages) {
      ++named[message];
      by_id.emplace(message, nullptr);
    }
  }
  for (const Delivery& delivery : deliveries) {
    auto wanted = by_id.find(delivery.id);
    if (wanted != by_id.end() && !wanted->second) wanted->second = &delivery;
  }
  std::erase_if(by_id, [](const auto& entry) { return entry.second == nullptr; });

  for (const PeerInboxBatch& batch : batches) {
    auto found = by_id.find(batch.turn);
    if (found == by_id.end()) return base::fail("Inbox turn receipt is missing");
    const Delivery& turn = *found->second;
    if (turn.target_agent_id != batch.actor || !turn.session_id || *turn.session_id != batch.session)
      return base::fail("Inbox turn identity mismatch");
    for (std::uint64_t id : batch.messages) {
      auto message = by_id.find(id);
      if (message == by_id.end()) return base::fail("Inbox message receipt is missing");
      const Delivery& m = *message->second;
      const bool matches = id != turn.id && named[id] == 1 && m.kind == DeliveryKind::Message &&
                           m.target_agent_id == batch.actor && m.process_generation == turn.process_generation &&
                           m.workspace_id == turn.workspace_id && m.session_id && *m.session_id == batch.session;
      if (!matches) return base::fail("Inbox message identity mismatch");
    }
  }
  return base::ok();
}

}  // namespace manager

BASE_JSON_DEFINE_CODEC(manager::PeerInboxBatch)
