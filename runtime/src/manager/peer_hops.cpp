// Hop counts of peer-message chains: the key of a chain and storing the count a message reaches,
// making room among the chains that no pending message still travels on.

#include <set>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "manager/operations.hpp"

namespace manager {

base::Result<std::string> peer_chain_key(WorkspaceId workspace, std::string_view chain) {
  std::string key = fmt::format("[{},", workspace);
  if (auto text = base::json::append_string(key, chain); !text) return base::fail(std::move(text).error());
  key += ']';
  return key;
}

std::size_t drop_idle_peer_chains(ManagerSnapshot& s) {
  std::set<std::string, std::less<>> travelling;
  for (const Delivery& d : s.deliveries) {
    if (d.kind != DeliveryKind::Message || !d.correlation_id || !is_pending(d.state)) continue;
    if (auto key = peer_chain_key(d.workspace_id, *d.correlation_id)) travelling.insert(std::move(*key));
  }
  std::size_t idle = 0;
  for (const auto& [key, hops] : *s.peer_hops) idle += travelling.contains(key) ? 0 : 1;
  if (idle == 0) return 0;
  PeerHops& hops = s.peer_hops.edit();
  std::erase_if(hops, [&](const auto& entry) { return !travelling.contains(entry.first); });
  return idle;
}

void record_peer_hop(ManagerSnapshot& s, const std::string& key, std::uint8_t hop) {
  if (s.peer_hops->size() >= max_peer_hops_entries && !s.peer_hops->contains(key)) drop_idle_peer_chains(s);
  s.peer_hops.edit()[key] = hop;
}

}  // namespace manager
