// The overview: previews of the state, the counts of its arrays and the nested-array census that
// tells an agent what a preview left out and where to read it exactly.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/access.hpp"
#include "base/text.hpp"
#include "manager_context/manager_context.hpp"

namespace manager_context {
namespace {

using base::json::unsigned_of;

constexpr std::string_view overview_instructions =
    "This overview contains previews only (first 8 records, first 160 characters). Use deskloom_inspect with "
    "section and optional numeric id; follow nextOffset to read the exact JSON. Never infer absence from a preview.";

// The members of an object in ascending byte order of their keys (the order of a state built as
// the tool handler builds it; any other object is walked as if it were).
std::vector<const boost::json::key_value_pair*> by_key(const Object& object) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  return members;
}

Object locator(std::string_view section, std::optional<std::uint64_t> id) {
  Object object;
  object.reserve(3);
  if (id) object.emplace("id", *id);
  object.emplace("offset", 0);
  object.emplace("section", Value(boost::json::string_view(section.data(), section.size())));
  return object;
}

// Where a nested item is read from: its own "id", or, only when it has no "id" at all, its
// "agent_id"; an item with neither keeps the locator of the record that holds it.
std::optional<std::uint64_t> item_id(const Value& item) {
  if (const Value* id = base::json::member(item, "id")) return unsigned_of(id);
  return unsigned_of(base::json::member(item, "agent_id"));
}

struct Census {
  std::string_view section;
  Array entries;

  void walk(const Value& value, const std::string& path, std::optional<std::uint64_t> id) {
    if (const auto* array = value.if_array()) {
      const std::size_t shown = std::min(array->size(), preview_items);
      Object entry;
      entry.reserve(5);
      entry.emplace("follow_up", locator(section, id));
      entry.emplace("path", Value(boost::json::string_view(path.data(), path.size())));
      entry.emplace("shown_count", static_cast<std::uint64_t>(shown));
      entry.emplace("total_count", static_cast<std::uint64_t>(array->size()));
      entry.emplace("truncated", array->size() > preview_items);
      entries.emplace_back(std::move(entry));
      for (std::size_t i = 0; i < shown; ++i) {
        const Value& item = (*array)[i];
        const auto own = item_id(item);
        walk(item, path + "[" + std::to_string(i) + "]", own ? own : id);
      }
    } else if (const auto* object = value.if_object()) {
      for (const auto* member : by_key(*object)) {
        const std::string_view key(member->key());
        walk(member->value(), path.empty() ? std::string(key) : path + "." + std::string(key), id);
      }
    }
  }
};

}  // namespace

Array nested_array_counts(const Value& state) {
  Array entries;
  const auto* object = state.if_object();
  if (!object) return entries;
  for (const auto* member : by_key(*object)) {
    Census census{member->key(), std::move(entries)};
    census.walk(member->value(), std::string(member->key()), std::nullopt);
    entries = std::move(census.entries);
  }
  return entries;
}

Value preview(const Value& value) {
  switch (value.kind()) {
    case boost::json::kind::string: {
      const auto& text = value.get_string();
      const std::string_view shown = base::text::first_chars({text.data(), text.size()}, preview_chars);
      return Value(boost::json::string_view(shown.data(), shown.size()));
    }
    case boost::json::kind::array: {
      const auto& items = value.get_array();
      Array shown;
      shown.reserve(std::min(items.size(), preview_items));
      for (std::size_t i = 0; i < items.size() && i < preview_items; ++i) shown.emplace_back(preview(items[i]));
      return Value(std::move(shown));
    }
    case boost::json::kind::object: {
      const auto& members = value.get_object();
      Object shown;
      shown.reserve(members.size());
      for (const auto& member : members) shown.emplace(member.key(), preview(member.value()));
      return Value(std::move(shown));
    }
    default:
      return value;
  }
}

Value overview(Value state) {
  Object counts;
  if (const auto* object = state.if_object()) {
    for (const auto* member : by_key(*object)) {
      if (const auto* array = member->value().if_array())
        counts.emplace(member->key(), static_cast<std::uint64_t>(array->size()));
    }
  }
  Object inspection;
  inspection.reserve(4);
  inspection.emplace("counts", std::move(counts));
  inspection.emplace("instructions", Value(boost::json::string_view(overview_instructions.data(), overview_instructions.size())));
  inspection.emplace("nested_counts", nested_array_counts(state));
  inspection.emplace("preview", true);

  // "inspection" takes its place in byte order among the previewed members, replacing a member
  // of that name; a state that is not an object previews as an empty one.
  Value shown = preview(state);
  Object answer;
  answer.reserve(shown.is_object() ? shown.get_object().size() + 1 : 1);
  bool placed = false;
  const auto place = [&] {
    if (!placed) answer.emplace("inspection", std::move(inspection));
    placed = true;
  };
  if (auto* members = shown.if_object()) {
    for (auto& member : *members) {
      const std::string_view key(member.key());
      if (key == "inspection") continue;
      if (key > "inspection") place();
      answer.emplace(key, std::move(member.value()));
    }
  }
  place();
  return Value(std::move(answer));
}

}  // namespace manager_context
