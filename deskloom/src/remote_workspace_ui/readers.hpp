#pragma once
// How a viewer reads the documents a host publishes: members looked up without checks (a missing
// step is null), whole records read from a copy with their own JSON form (all or nothing), and
// the row lists of the workspace, manager and plans documents read row by row, so that one
// malformed row costs only that row. Nothing here draws.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "campus/campus.hpp"
#include "workspace_document/document.hpp"
#include "workspace_network/remote_view.hpp"

namespace storage {
struct Workspace;
}

namespace remote_workspace_ui {

using base::json::Value;
using SharedValue = std::shared_ptr<const Value>;

// The member `name` of `value`; null when `value` is not an object or has no such member.
const Value& member(const Value& value, std::string_view name);
inline const Value& member(const SharedValue& value, std::string_view name) {
  static const Value null;
  return value ? member(*value, name) : null;
}

// A whole record read from a copy of `value` by the type's own JSON form; any failure inside
// fails the read, so a partly read value is never used.
template <class T>
base::Result<T> read_as(const Value& value) {
  if (!value.is_object()) return base::fail("invalid type: expected an object");
  return base::json::from_value<T>(Value(value));
}

// The key under which the network files a document.
std::string key_of(const workspace_document::Surface& surface);
// The shared value of a document of the view; null before it arrives.
SharedValue view_document(const workspace_network::RemoteView& view, const workspace_document::Surface& surface);

// Texts, flags and numbers of a document: absent for a missing member or another kind.
std::optional<std::string> text(const Value& value);
std::optional<bool> flag(const Value& value);
std::optional<std::uint64_t> count(const Value& value);

// [r, g, b, a] of integers 0–255, straight alpha, as the premultiplied colour the views draw.
std::optional<theme::Color> premultiplied(const Value& value);

// A campus role: its word as a text or as an object whose one member is the word.
std::optional<campus_visuals::Role> campus_role(const Value& value);

// One occupant list per campus room, in room order; a room that is not an array stays empty.
std::vector<std::vector<campus::Occupant>> campus_rooms(const Value& campus);
// One campus row, or none when a member it needs is missing or malformed.
std::optional<campus::Occupant> occupant(const Value& row);

struct IdentifiedName {
  std::uint64_t id = 0;
  std::string name;
  bool operator==(const IdentifiedName&) const = default;
};
std::vector<IdentifiedName> identified_names(const Value& rows);
// The accounts of one provider, its name compared without regard to ASCII case.
std::vector<IdentifiedName> provider_accounts(const Value& accounts, std::string_view provider);

struct PlanEntry {
  std::string name;
  std::string title;
  std::uint64_t bytes = 0;
  std::uint64_t updated = 0;
  std::optional<std::string> revision;
  bool operator==(const PlanEntry&) const = default;
};
std::vector<PlanEntry> plan_entries(const Value& rows);

struct ManagerAgent {
  std::uint64_t id = 0;
  std::string display_name;
  bool active = false;
  bool operator==(const ManagerAgent&) const = default;
};
std::vector<ManagerAgent> manager_agents(const Value& rows);

}  // namespace remote_workspace_ui
