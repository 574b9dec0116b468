/*
 * Defines a remembered provider session and its JSON form. Two comparisons work together in
 * Settings::remember_provider_session: same_session finds the entry to update, and full equality
 * tells whether anything changed.
 */
#pragma once
// One remembered provider session, so that it can be resumed after its agent is gone.

#include <cstdint>
#include <optional>
#include <string>

#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "base/json/ids_codec.hpp"
#include "storage/structured_provider.hpp"

namespace storage {

struct ProviderSessionRecord {
  StructuredProvider provider = StructuredProvider::Codex;
  std::optional<std::uint64_t> account_id;
  std::string session_id;
  std::string label;
  base::WorkspaceId workspace_id;
  std::string model;
  std::string reasoning_effort;
  std::optional<std::string> rollout_path;

  // Compares the descriptive fields too, so a new label or model makes the same session unequal
  // and leads to an update.
  bool operator==(const ProviderSessionRecord&) const = default;

  // Two records are the same session when provider, account and session id agree.
  bool same_session(const ProviderSessionRecord& other) const {
    // Two absent account ids agree, but an absent one differs from any set id, even 0.
    return provider == other.provider && account_id == other.account_id && session_id == other.session_id;
  }
};

// Adding a 65th session drops the entry at the front of the history. An updated session keeps its
// place, so it does not move away from the front.
inline constexpr std::size_t max_session_history = 64;

inline auto json_record(base::json::tag<ProviderSessionRecord>) {
  using base::json::field;
  return base::json::record<ProviderSessionRecord>(
             field("provider", &ProviderSessionRecord::provider),
             field("account_id", &ProviderSessionRecord::account_id),
             field("session_id", &ProviderSessionRecord::session_id), field("label", &ProviderSessionRecord::label),
             field("workspace_id", &ProviderSessionRecord::workspace_id),
             field("model", &ProviderSessionRecord::model),
             field("reasoning_effort", &ProviderSessionRecord::reasoning_effort),
             field("rollout_path", &ProviderSessionRecord::rollout_path))
      .named("ProviderSessionRecord");
}

}  // namespace storage

BASE_JSON_DECLARED_CODEC(storage::ProviderSessionRecord);
