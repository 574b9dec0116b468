#pragma once
// The Codex permission mode a saved conversation carries, stored by its snake_case name.

#include <cstdint>

#include "base/json/codec.hpp"

namespace codex {

enum class Permissions : std::uint8_t { ReadOnly = 0, Workspace = 1, Auto = 2, FullAccess = 3 };

inline auto json_enum(base::json::tag<Permissions>) {
  return base::json::enumeration<Permissions>({{Permissions::ReadOnly, "read_only"},
                                               {Permissions::Workspace, "workspace"},
                                               {Permissions::Auto, "auto"},
                                               {Permissions::FullAccess, "full_access"}})
      .named("Permissions");
}

}  // namespace codex
