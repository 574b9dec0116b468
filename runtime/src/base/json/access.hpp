#pragma once
// Reading members of JSON messages whose shape is not a record: a member that is missing or of
// another kind reads as none, so that every handler decides on exactly the members it names.
//
//   using namespace base::json::access;
//   if (auto name = text_member(message, "method")) ...
//   const Value* id = member(message, "id");
//   auto count = unsigned_of(at_pointer(message, "/params/count"));
//
// And the text of a value wherever it is hashed, compared or measured: always the canonical
// writer's bytes (never another serializer's), so that a token never depends on which path wrote it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace base::json {
inline namespace access {

inline const Value* member(const Value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (!object) return nullptr;
  auto found = object->find(key);
  return found == object->end() ? nullptr : &found->value();
}

// The value at a JSON pointer ("/params/item/id"); none when the path leads nowhere.
inline const Value* at_pointer(const Value& value, std::string_view pointer) {
  boost::system::error_code error;
  return value.find_pointer(pointer, error);
}

inline std::optional<std::string> text_of(const Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

inline std::optional<std::string> text_member(const Value& value, std::string_view key) {
  return text_of(member(value, key));
}

inline std::optional<std::string> text_at(const Value& value, std::string_view pointer) {
  return text_of(at_pointer(value, pointer));
}

// A non-negative integer, whichever of the two integer kinds holds it.
inline std::optional<std::uint64_t> unsigned_of(const Value* value) {
  if (!value) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

inline std::optional<std::int64_t> signed_of(const Value* value) {
  if (!value) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value->get_uint64());
  return std::nullopt;
}

inline Value copy_or_null(const Value* value) { return value ? *value : Value(nullptr); }

// The compact canonical text of `value` (see to_compact). Never fails: what the canonical writer
// refuses is written as its nearest writable form first (text that is not UTF-8 with U+FFFD for
// each invalid sequence, a non-finite number as null), so every value has exactly one text.
std::string compact_text(const Value& value);
// The compact canonical text with object members in ascending byte order of their keys at every
// level, whatever order they arrived in: the form that digests are taken over.
std::string sorted_compact_text(const Value& value);

}  // namespace access
}  // namespace base::json
