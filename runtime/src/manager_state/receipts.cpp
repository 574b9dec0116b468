// The tool-receipt journal: namespaces per provider session, stored receipts with their body
// budget, tombstones and retired namespaces. Every search is a linear scan over a bounded list.

#include <algorithm>
#include <limits>

#include "base/hash.hpp"
#include "manager_state/snapshot.hpp"
#include "manager_state/counters.hpp"

namespace manager {

namespace {


std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > max_u64 - b ? max_u64 : a + b; }

}  // namespace

std::optional<std::string> ManagerSnapshot::receipt_namespace_for_session(AgentId actor,
                                                                          std::string_view session) const {
  const std::string digest = fnv64(session);
  for (const ReceiptNamespace& ns : receipt_namespaces)
    if (ns.actor_id == actor && ns.provider_session_digest == digest) return ns.namespace_;
  return std::nullopt;
}

base::Result<std::string> ManagerSnapshot::ensure_receipt_namespace(AgentId actor, std::string_view session) {
  if (auto known = receipt_namespace_for_session(actor, session)) return std::move(*known);
  if (receipt_namespaces.size() >= max_receipt_namespaces) return base::fail("Receipt namespace capacity reached");
  std::string name = "ns-" + base::hex16(take_next_id());
  receipt_namespaces.push_back(ReceiptNamespace{name, actor, false, fnv64(session)});
  return name;
}

bool ManagerSnapshot::receipt_namespace_admissible(AgentId actor, std::string_view name) const {
  if (receipt_namespaces.size() < max_receipt_namespaces) return true;
  return std::any_of(receipt_namespaces.begin(), receipt_namespaces.end(),
                     [&](const ReceiptNamespace& ns) { return ns.actor_id == actor && ns.namespace_ == name; });
}

bool ManagerSnapshot::namespace_retired(AgentId actor, std::string_view name) const {
  for (const ReceiptNamespace& ns : receipt_namespaces)
    if (ns.actor_id == actor && ns.namespace_ == name) return ns.retired;
  return false;
}

void ManagerSnapshot::store_receipt(ToolReceipt receipt) {
  const bool known = std::any_of(receipt_namespaces.begin(), receipt_namespaces.end(), [&](const ReceiptNamespace& ns) {
    return ns.actor_id == receipt.actor_id && ns.namespace_ == receipt.namespace_;
  });
  if (!known) {
    // Callers check admissibility first; at capacity an unknown namespace stores nothing.
    if (receipt_namespaces.size() >= max_receipt_namespaces) return;
    receipt_namespaces.push_back(ReceiptNamespace{receipt.namespace_, receipt.actor_id, false, {}});
  }

  if (receipt.body) {
    // Bodies of receipts that are about to leave the journal still count.
    std::uint64_t kept = 0;
    for (const ToolReceipt& stored : receipts)
      if (stored.body) kept = saturating_add(kept, stored.body->size());
    if (saturating_add(kept, receipt.body->size()) > max_receipt_body_bytes) receipt.body.reset();
  }
  receipts.push_back(std::move(receipt));

  while (receipts.size() > max_receipts) {
    const ToolReceipt& oldest = receipts.front();
    if (receipt_tombstones.size() < max_receipt_tombstones) {
      receipt_tombstones.push_back(ReceiptTombstone{oldest.namespace_, oldest.call_id, oldest.actor_id,
                                                    oldest.canonical_digest, oldest.class_, oldest.digest});
    } else {
      for (std::size_t i = 0; i < receipt_namespaces.size(); ++i) {
        const ReceiptNamespace& ns = receipt_namespaces[i];
        if (ns.actor_id == oldest.actor_id && ns.namespace_ == oldest.namespace_) {
          if (!ns.retired) receipt_namespaces.edit(i).retired = true;
          break;
        }
      }
    }
    receipts.pop_front();
  }
}

ReceiptLookup ManagerSnapshot::receipt(AgentId actor, std::string_view name, std::string_view call_id) const {
  for (const ToolReceipt& stored : receipts)
    if (stored.actor_id == actor && stored.namespace_ == name && stored.call_id == call_id) return {&stored, nullptr};
  for (const ReceiptTombstone& tombstone : receipt_tombstones)
    if (tombstone.actor_id == actor && tombstone.namespace_ == name && tombstone.call_id == call_id)
      return {nullptr, &tombstone};
  return {};
}

}  // namespace manager
