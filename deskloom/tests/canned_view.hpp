/*
 * Builds a remote view from one parsed JSON value in a single pass, with no session or network
 * behind it. Each section is optional: one that is absent or of the wrong JSON type is skipped,
 * and the rest still load. Receipts and refusals both end up in the view's replies, keyed by
 * command id, so their order matters.
 */
#pragma once
// A remote view as a viewer's session fills it, read from a test's file:
// {"status": text, "documents": {document key: value}, "agents": [{"id", "generation", "busy"}],
// "document_errors": {document key: the host's refusal}, "receipts": [{"id", "outcome", "detail"}],
// "refusals": [{"id", "detail"}]} (commands the host refused without a receipt).
// The window programs draw the remote workspace page from it.

#include <memory>
#include <string>

#include "base/json/access.hpp"
#include "base/json/codec.hpp"
#include "base/json/json.hpp"
#include "workspace_network/remote_view.hpp"

namespace canned_view {

inline workspace_network::RemoteView read(const base::json::Value& input, std::string remote_workspace) {
  using base::json::member;
  workspace_network::RemoteView view;
  view.remote_workspace_id = std::move(remote_workspace);
  view.host_incarnation = "canned";
  // Input without a usable status reads as a connected view, so a file need not give one.
  view.status = base::json::text_member(input, "status").value_or("Connected directly");
  if (const auto* documents = member(input, "documents"); documents && documents->is_object()) {
    for (const auto& m : documents->get_object()) {
      view.documents[std::string(m.key())] = std::make_shared<const base::json::Value>(m.value());
    }
  }
  // Created before the agents check and assigned after it, so a file with no agents still yields
  // an empty set, not a null pointer.
  auto records = std::make_shared<workspace_replication::RecordSet>();
  if (const auto* agents = member(input, "agents"); agents && agents->is_array()) {
    for (const base::json::Value& a : agents->get_array()) {
      workspace_replication::record::Agent record;
      // An agent with id 7 is stored under "agent:7". A missing id becomes 0, so several agents
      // without one share "agent:0" and the last wins.
      record.id = base::json::unsigned_of(member(a, "id")).value_or(0);
      record.generation = base::json::unsigned_of(member(a, "generation")).value_or(0);
      record.active = true;
      const base::json::Value* busy = member(a, "busy");
      // Only a JSON true counts as busy; 1 or "true" gives false.
      record.busy = busy && busy->is_bool() && busy->get_bool();
      (*records)["agent:" + std::to_string(record.id)] = record;
    }
  }
  view.records = records;
  if (const auto* errors = member(input, "document_errors"); errors && errors->is_object()) {
    for (const auto& m : errors->get_object()) {
      if (m.value().is_string()) view.document_errors[std::string(m.key())] = std::string(m.value().get_string());
    }
  }
  if (const auto* receipts = member(input, "receipts"); receipts && receipts->is_array()) {
    for (const base::json::Value& r : receipts->get_array()) {
      const std::string id = base::json::text_member(r, "id").value_or("");
      const base::json::Value* word = member(r, "outcome");
      // A receipt needs an id, since that is its key, and an outcome that converts; otherwise it
      // is dropped silently.
      if (id.empty() || !word) continue;
      auto outcome = base::json::from_value<workspace_commands::Outcome>(base::json::Value(*word));
      if (!outcome) continue;
      view.replies[id] = workspace_commands::CommandReceipt{id, *outcome, base::json::text_member(r, "detail").value_or("")};
    }
  }
  // Runs after the receipts, so a refusal replaces a receipt with the same id.
  if (const auto* refusals = member(input, "refusals"); refusals && refusals->is_array()) {
    for (const base::json::Value& r : refusals->get_array()) {
      const std::string id = base::json::text_member(r, "id").value_or("");
      if (!id.empty())
        view.replies[id] = workspace_commands::CommandRefused{id, base::json::text_member(r, "detail").value_or("")};
    }
  }
  return view;
}

}  // namespace canned_view
