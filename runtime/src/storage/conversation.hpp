/*
 * Defines what is stored for a kept structured agent and how it maps to JSON. The profile holds
 * the agent's identity and place and nests the runtime options, which in turn nest the
 * account-switch state. The codecs are only declared here; records.cpp compiles them once for all
 * users of the header.
 */
#pragma once
// A saved conversation: the record of a kept structured agent, with the options it runs with.

#include <cstdint>
#include <optional>
#include <string>

#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "base/json/ids_codec.hpp"
#include "storage/account_switch.hpp"
#include "storage/codex_permissions.hpp"
#include "storage/structured_provider.hpp"

namespace storage {

struct ConversationRuntime {
  // Empty is distinct from ReadOnly, which is a set value even though its number is 0.
  std::optional<codex::Permissions> codex_permissions;
  // The saved agent is not loaded when the application starts.
  bool startup_disabled = false;
  std::string reasoning_effort;
  // The trailing underscore avoids the C++ keyword; the JSON key is plain "switch".
  AccountSwitch switch_;
  bool restore = false;
  std::string model;
  std::optional<std::uint64_t> account_id;

  // Covers the nested switch state too, so a change to its attempted accounts alone makes two
  // runtimes unequal.
  bool operator==(const ConversationRuntime&) const = default;
};

struct ConversationProfile {
  ConversationRuntime runtime;
  base::AgentId agent_id;
  // Recomputed from the positions at every load.
  base::WorkspaceId workspace_id;
  base::GroupId group_id;
  StructuredProvider provider = StructuredProvider::Codex;
  std::string name;
  // A position, not an identity: workspace_id above is derived from it, so whatever reorders
  // workspaces has to update this number as well.
  std::uint64_t workspace = 0;
  std::uint64_t group = 0;
  // Empty until the provider created a thread; the next start then begins a new one.
  std::string thread_id;
  bool allow_edits = false;
  bool coordination = false;
};

inline constexpr std::size_t max_conversations = 64;
// Counted in bytes, so text with multi-byte characters reaches the limit with fewer characters.
inline constexpr std::size_t max_thread_id_bytes = 200;
inline constexpr std::size_t max_model_bytes = 512;

inline auto json_record(base::json::tag<ConversationRuntime>) {
  using base::json::field;
  // Canonical text writes keys in declaration order, so reordering fields changes the text and the
  // revision token hashed from it.
  return base::json::record<ConversationRuntime>(
             field("codex_permissions", &ConversationRuntime::codex_permissions),
             field("startup_disabled", &ConversationRuntime::startup_disabled).or_default(),
             field("reasoning_effort", &ConversationRuntime::reasoning_effort).or_default(),
             field("switch", &ConversationRuntime::switch_).or_default(),
             field("restore", &ConversationRuntime::restore), field("model", &ConversationRuntime::model),
             field("account_id", &ConversationRuntime::account_id))
      .named("ConversationRuntime");
}

inline auto json_record(base::json::tag<ConversationProfile>) {
  using base::json::field;
  // The keys marked or_default may be missing from a stored record; provider then stays Codex, its
  // initializer.
  return base::json::record<ConversationProfile>(
             field("runtime", &ConversationProfile::runtime).or_default(),
             field("agent_id", &ConversationProfile::agent_id).or_default(),
             field("workspace_id", &ConversationProfile::workspace_id).or_default(),
             field("group_id", &ConversationProfile::group_id).or_default(),
             field("provider", &ConversationProfile::provider).or_default(),
             field("name", &ConversationProfile::name), field("workspace", &ConversationProfile::workspace),
             field("group", &ConversationProfile::group), field("thread_id", &ConversationProfile::thread_id),
             field("allow_edits", &ConversationProfile::allow_edits),
             field("coordination", &ConversationProfile::coordination))
      .named("ConversationProfile");
}

}  // namespace storage

BASE_JSON_DECLARED_CODEC(storage::ConversationRuntime);
BASE_JSON_DECLARED_CODEC(storage::ConversationProfile);
