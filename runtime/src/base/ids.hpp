#pragma once
// Strong 64-bit identifiers: one type per kind so that an agent id is never passed as a room id.
// The value 0 means none.

#include <compare>
#include <cstdint>
#include <functional>

#include <fmt/format.h>

namespace base {

template <class Tag>
struct StrongId {
  std::uint64_t value = 0;

  constexpr StrongId() = default;
  constexpr explicit StrongId(std::uint64_t raw) : value(raw) {}

  constexpr bool is_none() const { return value == 0; }
  constexpr explicit operator bool() const { return value != 0; }
  friend constexpr auto operator<=>(const StrongId&, const StrongId&) = default;
};

using AgentId = StrongId<struct AgentIdTag>;
using WorkspaceId = StrongId<struct WorkspaceIdTag>;
using GroupId = StrongId<struct GroupIdTag>;
using ManagedTaskId = StrongId<struct ManagedTaskIdTag>;
using LocalTurnId = StrongId<struct LocalTurnIdTag>;

}  // namespace base

template <class Tag>
struct std::hash<base::StrongId<Tag>> {
  std::size_t operator()(const base::StrongId<Tag>& id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};

// Formats as the decimal value.
template <class Tag>
struct fmt::formatter<base::StrongId<Tag>> : fmt::formatter<std::uint64_t> {
  template <class FormatContext>
  auto format(const base::StrongId<Tag>& id, FormatContext& ctx) const {
    return fmt::formatter<std::uint64_t>::format(id.value, ctx);
  }
};
