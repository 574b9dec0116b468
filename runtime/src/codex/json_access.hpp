#pragma once
// Small readers of Codex's JSON messages. Members that are missing or of another kind read as
// none, so that every handler decides on exactly the members it names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace codex::detail {

namespace json = boost::json;

inline const json::value* member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (!object) return nullptr;
  auto found = object->find(key);
  return found == object->end() ? nullptr : &found->value();
}

inline const json::value* at_pointer(const json::value& value, std::string_view pointer) {
  boost::system::error_code error;
  return value.find_pointer(pointer, error);
}

inline std::optional<std::string> text_of(const json::value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

inline std::optional<std::string> text_member(const json::value& value, std::string_view key) {
  return text_of(member(value, key));
}

inline std::optional<std::string> text_at(const json::value& value, std::string_view pointer) {
  return text_of(at_pointer(value, pointer));
}

inline std::optional<std::uint64_t> unsigned_of(const json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

inline std::optional<std::int64_t> signed_of(const json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value->get_uint64());
  return std::nullopt;
}

inline json::value copy_or_null(const json::value* value) { return value ? *value : json::value(nullptr); }

// Compact JSON text with object members in ascending byte order of their keys, whatever order
// they arrived in: the form that digests are taken over.
std::string sorted_compact(const json::value& value);
// Compact JSON text as it is written to Codex.
std::string compact(const json::value& value);

}  // namespace codex::detail
