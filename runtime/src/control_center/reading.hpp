#pragma once
// How the projection reads the records of an inspection document: a field of the wrong type reads
// as absent, an id as an unsigned integer (0 otherwise), a copy as the value unchanged (null when
// absent). Internal to the module.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/access.hpp"
#include "control_center/control_center.hpp"

namespace control_center::detail {

// The memory that the values of the projection being built on this thread come from: `build`
// builds its attempts in one monotonic arena (no frees, no destructor walks) and copies only the
// accepted result out. Outside of a build it is the default memory.
const boost::json::storage_ptr& storage();

// Makes `arena` the storage of this thread for its lifetime.
class StorageScope {
 public:
  explicit StorageScope(boost::json::storage_ptr arena);
  ~StorageScope();
  StorageScope(const StorageScope&) = delete;
  StorageScope& operator=(const StorageScope&) = delete;

 private:
  boost::json::storage_ptr previous_;
};

inline const Value* field(const Value& record, std::string_view key) { return base::json::member(record, key); }

// The key exists with a value other than null.
inline bool present(const Value& record, std::string_view key) {
  const Value* value = field(record, key);
  return value && !value->is_null();
}

inline Value copy(const Value& record, std::string_view key) { return base::json::copy_or_null(field(record, key)); }

inline std::optional<std::uint64_t> unsigned_field(const Value& record, std::string_view key) {
  return base::json::unsigned_of(field(record, key));
}

inline std::uint64_t id_of(const Value& record) { return unsigned_field(record, "id").value_or(0); }

inline std::optional<std::string_view> text_field(const Value& record, std::string_view key) {
  const Value* value = field(record, key);
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_string();
  return std::string_view(text.data(), text.size());
}

inline bool is_true(const Value& record, std::string_view key) {
  const Value* value = field(record, key);
  return value && value->is_bool() && value->get_bool();
}

// The member when it is an object, else null (never a copy: texts read from it stay valid).
inline const Value& object_field(const Value& record, std::string_view key) {
  static const Value none;
  const Value* value = field(record, key);
  return value && value->is_object() ? *value : none;
}

// The member as an array; an empty one when it is of another type or missing.

inline const Array& array_field(const Value& record, std::string_view key) {
  static const Array empty;
  const Value* value = field(record, key);
  return value && value->is_array() ? value->get_array() : empty;
}

inline Value text_value(std::string_view text) { return Value(boost::json::string_view(text.data(), text.size())); }

// 0 for "critical", 1 for "high", 2 for "medium", 3 for anything else.
inline int severity_rank(std::optional<std::string_view> severity) {
  if (severity == "critical") return 0;
  if (severity == "high") return 1;
  if (severity == "medium") return 2;
  return 3;
}

inline std::string_view state_or_legacy(const Value& record) {
  return text_field(record, "state").value_or("unknown_legacy");
}

// The first step journal of the task's current attempt, in document order; none when the task has
// no unsigned id or attempt.
const Value* journal_of(const Value& task, const Array& journals);
// The step progress and the compact form of a task whose journal was looked up already.
Value step_progress(const Value& task, const Value* journal);
Object task_compact(const Value& task, const Value* journal, bool include_names);

}  // namespace control_center::detail
