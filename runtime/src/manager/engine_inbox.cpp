// The engine's peer inbox calls: the operations of manager_inbox on the engine's snapshot, with the
// engine's clock for the handoff time.

#include "manager/engine.hpp"
#include "manager_inbox/inbox.hpp"

namespace manager {

// Returns a bare pointer that carries no ownership; copy what must outlive the next change to the
// engine's deliveries.
const Delivery* ManagerEngine::inbox_turn(AgentId agent, std::string_view session) const {
  return manager_inbox::inbox_turn(snapshot_, agent, session);
}

bool ManagerEngine::peer_inbox_ready(AgentId agent, std::string_view session, std::string_view call_id) const {
  return manager_inbox::peer_inbox_ready(snapshot_, agent, session, call_id);
}

// Takes the snapshot as writable, unlike the two const queries above, so it needs a non-const
// engine.
base::Result<bool> ManagerEngine::prepare_peer_inbox(AgentId agent, std::string_view session,
                                                     std::string_view call_id) {
  return manager_inbox::prepare_peer_inbox(snapshot_, agent, session, call_id);
}

std::optional<base::json::Object> ManagerEngine::peer_inbox_content(AgentId agent, std::string_view session,
                                                                    std::string_view call_id) const {
  return manager_inbox::peer_inbox_content(snapshot_, agent, session, call_id);
}

// The handoff time comes from the engine's injected clock, not from the caller, so a test clock
// controls it.
void ManagerEngine::peer_inbox_handoff(AgentId agent, std::string_view session, std::string_view call_id,
                                       bool handed) {
  manager_inbox::peer_inbox_handoff(snapshot_, agent, session, call_id, handed, *clock_);
}

// on_provider_event calls this when a matched turn completes, with the settled delivery's id as
// the turn and its final state.
void ManagerEngine::finish_peer_inboxes(std::uint64_t turn, DeliveryState state) {
  manager_inbox::finish_peer_inboxes(snapshot_, turn, state);
}

}  // namespace manager
