#pragma once
// What the user allows when a structured agent moves to another provider account, and what
// earlier switches left behind.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.hpp"

namespace storage {

struct AccountSwitch {
  // The provider's saved conversation file to resume from after a switch.
  std::optional<std::string> rollout_path;
  bool automatic = false;
  // The automatic switch may pick API-key accounts.
  bool allow_paid = false;
  // Account identities in priority order.
  std::vector<std::uint64_t> eligible;
  // Accounts already used or tried.
  std::vector<std::uint64_t> attempted;
  std::optional<std::string> previous_session;
  std::string handoff;
  bool new_session_pending = false;

  bool operator==(const AccountSwitch&) const = default;
};

inline constexpr std::size_t max_switch_accounts = 32;
inline constexpr std::size_t max_handoff_bytes = 32768;

inline auto json_record(base::json::tag<AccountSwitch>) {
  using base::json::field;
  return base::json::record<AccountSwitch>(
             field("rollout_path", &AccountSwitch::rollout_path), field("automatic", &AccountSwitch::automatic),
             field("allow_paid", &AccountSwitch::allow_paid), field("eligible", &AccountSwitch::eligible),
             field("attempted", &AccountSwitch::attempted),
             field("previous_session", &AccountSwitch::previous_session), field("handoff", &AccountSwitch::handoff),
             field("new_session_pending", &AccountSwitch::new_session_pending))
      .named("AccountSwitch");
}

}  // namespace storage

BASE_JSON_DECLARED_CODEC(storage::AccountSwitch);
