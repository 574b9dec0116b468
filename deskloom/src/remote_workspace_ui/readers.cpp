/*
 * Turns the host's JSON documents into the typed values the pages draw. Nothing here reports an
 * error: a single value that does not fit reads as none, and the list readers leave out a row that
 * lacks a required part and keep the others. Absent members read as null, which lets the readers
 * look up a whole row first and check the results together. The functions keep no state between
 * calls, and the larger readers are built from the small ones for texts, flags and counts.
 */
#include "remote_workspace_ui/readers.hpp"

#include <cmath>

#include "base/json/access.hpp"
#include "base/text.hpp"
#include "storage/workspace.hpp"

namespace remote_workspace_ui {

namespace {

namespace json = base::json;

// A word given as a text or as an object whose single member is the word holding null.
std::optional<std::string_view> word(const Value& value) {
  // The view returned points into `value`, which must outlive it.
  if (value.is_string()) return std::string_view(value.get_string());
  // Both "Ready" and {"Ready": null} give "Ready", while {"Ready": 1} or an object with two
  // members gives none.
  if (const auto* object = value.if_object(); object && object->size() == 1 && object->begin()->value().is_null()) {
    return std::string_view(object->begin()->key());
  }
  return std::nullopt;
}

}  // namespace

// Words are matched exactly, including case. An unknown role gives none, which makes the occupant
// reader drop the whole row instead of drawing it in a wrong role.
std::optional<campus_visuals::Role> campus_role(const Value& value) {
  using campus_visuals::Role;
  const auto w = word(value);
  if (!w) return std::nullopt;
  if (*w == "Worker") return Role::Worker;
  if (*w == "GroupManager") return Role::GroupManager;
  if (*w == "WorkspaceManager") return Role::WorkspaceManager;
  return std::nullopt;
}

namespace {

// The host's ten campus words; the host writes a finished turn as "Complete".
std::optional<campus_visuals::Status> status_of(const Value& value) {
  using campus_visuals::Status;
  static constexpr std::pair<std::string_view, Status> words[] = {
      {"Ready", Status::Ready},        {"Connecting", Status::Connecting}, {"Working", Status::Working},
      {"Complete", Status::Completed}, {"Approval", Status::Approval},     {"Error", Status::Error},
      {"Quota", Status::Quota},        {"Paused", Status::Paused},         {"Offline", Status::Offline},
      {"Terminal", Status::Terminal}};
  const auto w = word(value);
  if (!w) return std::nullopt;
  // There is no fallback status: a word outside the table gives none, and the occupant is left
  // out.
  for (const auto& [name, status] : words) {
    if (*w == name) return status;
  }
  return std::nullopt;
}

// Both arguments must be at most 255, which keeps the result within a byte. It is rounded to the
// nearest whole number: 200 at alpha 128 is 100.39 and becomes 100.
std::uint8_t scaled(std::uint64_t channel, std::uint64_t alpha) {
  return static_cast<std::uint8_t>(std::lround(static_cast<double>(channel) * static_cast<double>(alpha) / 255.0));
}

}  // namespace

// Returns a reference into `value` or to one shared null, so the result can be passed straight to
// another reader without a check, but must not be kept longer than `value`.
const Value& member(const Value& value, std::string_view name) {
  static const Value null;
  const Value* found = json::member(value, name);
  return found ? *found : null;
}

// The same key finds a surface's document and its error in a view, so lookups of both should go
// through here.
std::string key_of(const workspace_document::Surface& surface) { return workspace_document::Document{surface}.key(); }

// Hands out the shared pointer itself, not a copy of the value, which lets callers recognise an
// unchanged document by comparing pointers. Null means the view holds no such document.
SharedValue view_document(const workspace_network::RemoteView& view, const workspace_document::Surface& surface) {
  auto found = view.documents.find(key_of(surface));
  return found == view.documents.end() ? nullptr : found->second;
}

std::optional<std::string> text(const Value& value) { return json::text_of(&value); }
std::optional<bool> flag(const Value& value) {
  // Strict on purpose of telling absent from false: a number or a text such as "true" gives none,
  // and the caller picks the default.
  if (!value.is_bool()) return std::nullopt;
  return value.get_bool();
}
std::optional<std::uint64_t> count(const Value& value) { return json::unsigned_of(&value); }

// Reads red, green, blue and alpha and multiplies the colours by alpha: [200, 100, 50, 128]
// becomes 100, 50, 25, 128.
std::optional<theme::Color> premultiplied(const Value& value) {
  const auto* array = value.if_array();
  if (!array || array->size() != 4) return std::nullopt;
  std::uint64_t c[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const auto n = count((*array)[i]);
    // One channel out of range rejects the whole colour, because narrowing it to a byte would wrap
    // 256 to 0.
    if (!n || *n > 255) return std::nullopt;
    c[i] = *n;
  }
  if (c[3] == 0) return theme::Color{0, 0, 0, 0};
  return theme::Color{scaled(c[0], c[3]), scaled(c[1], c[3]), scaled(c[2], c[3]), static_cast<std::uint8_t>(c[3])};
}

std::optional<campus::Occupant> occupant(const Value& row) {
  const auto colour = premultiplied(member(row, "color"));
  const auto role = campus_role(member(row, "role"));
  const auto state = status_of(member(row, "state"));
  const auto id = count(member(row, "id"));
  auto name = text(member(row, "name"));
  auto status = text(member(row, "status"));
  auto bubble = text(member(row, "bubble"));
  // These seven parts are required. The quota flag, summary and model provider read below have
  // defaults, so their absence does not hide the occupant.
  if (!colour || !role || !state || !id || !name || !status || !bubble) return std::nullopt;
  campus::Occupant o;
  o.accent = *colour;
  o.role = *role;
  o.status = *state;
  o.key = *id;
  o.name = std::move(*name);
  o.status_text = std::move(*status);
  o.bubble = std::move(*bubble);
  o.quota_hit = flag(member(row, "quota_hit")).value_or(false);
  if (auto summary = read_as<campus::AgentSummary>(member(row, "summary"))) o.summary = std::move(*summary);
  o.model_provider = text(member(row, "model_provider")).value_or("Model/provider unavailable");
  return o;
}

std::vector<std::vector<campus::Occupant>> campus_rooms(const Value& campus) {
  std::vector<std::vector<campus::Occupant>> rooms;
  const auto* list = campus.if_array();
  if (!list) return rooms;
  for (const Value& room : *list) {
    // The room is added before its rows are checked, so a room's position in the result equals its
    // position in the document: [[a], null, [b]] gives three rooms, the middle one empty.
    rooms.emplace_back();
    const auto* rows = room.if_array();
    if (!rows) continue;
    for (const Value& row : *rows) {
      if (auto o = occupant(row)) rooms.back().push_back(std::move(*o));
    }
  }
  return rooms;
}

// Keeps the order of the rows and any duplicates; a value that is not an array gives an empty
// list.
std::vector<IdentifiedName> identified_names(const Value& rows) {
  std::vector<IdentifiedName> list;
  const auto* array = rows.if_array();
  if (!array) return list;
  for (const Value& row : *array) {
    const auto id = count(member(row, "id"));
    auto name = text(member(row, "name"));
    if (id && name) list.push_back({*id, std::move(*name)});
  }
  return list;
}

std::vector<IdentifiedName> provider_accounts(const Value& accounts, std::string_view provider) {
  // Has to start as an array, since rows are appended to it; it stays empty when `accounts` is not
  // an array.
  Value kept = json::Array();
  if (const auto* array = accounts.if_array()) {
    for (const Value& row : *array) {
      const auto named = text(member(row, "provider"));
      // The case of ASCII letters is ignored, so "Alpha" matches "alpha"; an account without a
      // provider matches nothing.
      if (named && base::text::equals_ignore_ascii_case(*named, provider)) kept.get_array().push_back(row);
    }
  }
  return identified_names(kept);
}

std::vector<PlanEntry> plan_entries(const Value& rows) {
  std::vector<PlanEntry> list;
  const auto* array = rows.if_array();
  if (!array) return list;
  for (const Value& row : *array) {
    auto name = text(member(row, "name"));
    auto title = text(member(row, "title"));
    const auto bytes = count(member(row, "bytes"));
    const auto updated = count(member(row, "updated"));
    // Unlike the revision, which may stay none in the entry, these four are required.
    if (!name || !title || !bytes || !updated) continue;
    list.push_back({std::move(*name), std::move(*title), *bytes, *updated, text(member(row, "revision"))});
  }
  return list;
}

std::vector<ManagerAgent> manager_agents(const Value& rows) {
  std::vector<ManagerAgent> list;
  const auto* array = rows.if_array();
  if (!array) return list;
  for (const Value& row : *array) {
    const auto id = count(member(row, "id"));
    auto name = text(member(row, "display_name"));
    if (!id || !name) continue;
    // The name comes from "display_name", not from "name" as in the other lists, and an agent
    // without an "active" flag counts as inactive.
    list.push_back({*id, std::move(*name), flag(member(row, "active")).value_or(false)});
  }
  return list;
}

}  // namespace remote_workspace_ui
