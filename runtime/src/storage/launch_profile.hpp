#pragma once
// A saved terminal agent: everything needed to start it again after a restart. It names its
// workspace and room by position only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.hpp"

namespace storage {

struct LaunchProfile {
  // 0: no identity assigned yet.
  std::uint64_t id = 0;
  bool own_history = false;
  std::optional<std::uint64_t> account_id;
  std::string name;
  std::uint64_t workspace = 0;
  std::uint64_t group = 0;
  std::string executable;
  std::vector<std::string> args;
  bool startup = false;
  // The provider session the terminal was last running; written only when set.
  std::optional<std::string> last_session;

  bool operator==(const LaunchProfile&) const = default;
};

inline constexpr std::size_t max_launch_args = 256;

inline auto json_record(base::json::tag<LaunchProfile>) {
  using base::json::field;
  return base::json::record<LaunchProfile>(
             field("id", &LaunchProfile::id).or_default(),
             field("own_history", &LaunchProfile::own_history).or_default(),
             field("account_id", &LaunchProfile::account_id), field("name", &LaunchProfile::name),
             field("workspace", &LaunchProfile::workspace), field("group", &LaunchProfile::group),
             field("executable", &LaunchProfile::executable), field("args", &LaunchProfile::args),
             field("startup", &LaunchProfile::startup).or_default(),
             field("last_session", &LaunchProfile::last_session).skip_if_none())
      .named("LaunchProfile");
}

}  // namespace storage

BASE_JSON_DECLARED_CODEC(storage::LaunchProfile);
