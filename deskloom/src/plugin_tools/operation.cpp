// The reader of the `deskloom_plugin` tool's arguments, apart from the operations themselves so that
// it links without the application.

#include "plugin_tools/plugin_tools.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace plugin_tools {

namespace {

using base::json::Object;

// The refusal of an unknown operation lists the names in this order. A name added here but not in
// accepted_keys would come back with nothing but its operation filled in.
constexpr std::array<std::string_view, 10> operations = {"list",  "register", "update",   "remove", "check",
                                                         "scan",  "call",     "navigate", "eval",   "page_text"};

// The keys each operation accepts, in the order its refusal names them; none for "list" and
// "scan", which ignore every other key.
std::optional<std::vector<std::string_view>> accepted_keys(std::string_view operation) {
  if (operation == "register") return std::vector<std::string_view>{"name", "command", "args", "env", "panel", "url", "private"};
  if (operation == "update")
    return std::vector<std::string_view>{"name", "command", "args", "env", "panel", "enabled", "url", "private"};
  if (operation == "remove" || operation == "check" || operation == "page_text") return std::vector<std::string_view>{"name"};
  if (operation == "call") return std::vector<std::string_view>{"name", "tool", "arguments"};
  if (operation == "navigate") return std::vector<std::string_view>{"name", "url"};
  if (operation == "eval") return std::vector<std::string_view>{"name", "script"};
  return std::nullopt;
}

// Takes a range of any length, so the operations array and the key vectors share it: "name" and
// "url" give `name`, `url`.
std::string quoted_list(const auto& names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", name);
  }
  return out;
}

// For an item inside "args" or "env" the value is the item itself while the key stays that of the
// container.
std::string wrong_type(std::string_view key, const Value& value, std::string_view expected) {
  return fmt::format("invalid type: {} for `{}`, expected {}", base::json::describe(value), key, expected);
}

// An absent key succeeds and leaves `out` empty, which keeps absent apart from an empty string. A
// null still in the object is a type error.
base::Status read_text(const Object& object, std::string_view key, std::optional<std::string>& out) {
  const Value* value = object.if_contains(key);
  if (!value) return base::ok();
  if (!value->is_string()) return base::fail(wrong_type(key, *value, "a string"));
  out = std::string(value->get_string());
  return base::ok();
}

// Takes a JSON boolean only; the string "true" and the number 1 are refused.
base::Status read_flag(const Object& object, std::string_view key, std::optional<bool>& out) {
  const Value* value = object.if_contains(key);
  if (!value) return base::ok();
  if (!value->is_bool()) return base::fail(wrong_type(key, *value, "a boolean"));
  out = value->get_bool();
  return base::ok();
}

}  // namespace

base::Result<Operation> read_operation(const Value& arguments) {
  if (!arguments.is_object()) return base::fail(wrong_type("arguments", arguments, "an object"));
  // A copy, because null members are erased from it below while the caller's arguments stay
  // unchanged.
  Object object = arguments.get_object();
  const Value* tag = object.if_contains("operation");
  if (!tag) return base::fail(std::string("missing field `operation`"));
  if (!tag->is_string()) return base::fail(wrong_type("operation", *tag, "a string"));
  Operation op;
  op.operation = std::string(tag->get_string());
  // The comparison is exact, so "List" is refused as unknown.
  if (std::find(operations.begin(), operations.end(), op.operation) == operations.end())
    return base::fail(fmt::format("unknown variant `{}`, expected one of {}", op.operation, quoted_list(operations)));
  const auto keys = accepted_keys(op.operation);
  // "list" and "scan" end here, so even mistyped values under their other keys raise no error.
  if (!keys) return op;
  // Runs before nulls are dropped, so a key the operation does not accept is refused even when
  // null: "eval" with a null "url" fails with unknown field `url`, expected one of `name`,
  // `script`.
  for (const auto& member : object) {
    if (member.key() == "operation") continue;
    if (std::find(keys->begin(), keys->end(), std::string_view(member.key())) == keys->end()) {
      return base::fail(fmt::format("unknown field `{}`, expected {}{}", std::string_view(member.key()),
                                    keys->size() == 1 ? "" : "one of ", quoted_list(*keys)));
    }
  }
  // Null counts as absent for every optional key of "update", for "panel" and "private" of
  // "register", and for the arguments of "call".
  std::vector<std::string_view> nullable;
  if (op.operation == "update") nullable = {"command", "args", "env", "panel", "enabled", "url", "private"};
  if (op.operation == "register") nullable = {"panel", "private"};
  if (op.operation == "call") nullable = {"arguments"};
  // Erasing a null makes it look absent to the readers below. A null under an accepted key that is
  // not listed, such as "name", stays and fails as a wrong type.
  for (std::string_view key : nullable) {
    if (const Value* value = object.if_contains(key); value && value->is_null()) object.erase(key);
  }
  // With several mistyped keys, the order of these reads decides which one is reported. Keys
  // foreign to the operation were refused above, so their fields simply stay empty.
  if (auto read = read_text(object, "name", op.name); !read) return base::fail(read.error());
  if (auto read = read_text(object, "command", op.command); !read) return base::fail(read.error());
  if (auto read = read_text(object, "url", op.url); !read) return base::fail(read.error());
  if (auto read = read_text(object, "tool", op.tool); !read) return base::fail(read.error());
  if (auto read = read_text(object, "script", op.script); !read) return base::fail(read.error());
  if (auto read = read_flag(object, "panel", op.panel); !read) return base::fail(read.error());
  if (auto read = read_flag(object, "enabled", op.enabled); !read) return base::fail(read.error());
  if (auto read = read_flag(object, "private", op.private_); !read) return base::fail(read.error());
  if (const Value* args = object.if_contains("args")) {
    if (!args->is_array()) return base::fail(wrong_type("args", *args, "a sequence"));
    // Filled aside and moved in once every item has proved to be a string. An empty array gives an
    // empty list, not an absent one.
    std::vector<std::string> list;
    for (const Value& item : args->get_array()) {
      if (!item.is_string()) return base::fail(wrong_type("args", item, "a string"));
      list.emplace_back(item.get_string());
    }
    op.args = std::move(list);
  }
  if (const Value* env = object.if_contains("env")) {
    if (!env->is_object()) return base::fail(wrong_type("env", *env, "a map"));
    // Values must be strings already: {"PORT": 8080} is refused, {"PORT": "8080"} is taken. An
    // empty object gives an empty map, not an absent one.
    std::map<std::string, std::string> map;
    for (const auto& member : env->get_object()) {
      if (!member.value().is_string()) return base::fail(wrong_type("env", member.value(), "a string"));
      map[std::string(member.key())] = std::string(member.value().get_string());
    }
    op.env = std::move(map);
  }
  // Any JSON type is taken here, not just an object; a null was erased above and so leaves the
  // field empty.
  if (const Value* call_arguments = object.if_contains("arguments")) op.arguments = *call_arguments;
  const bool needs_name = op.operation != "list" && op.operation != "scan";
  // Required keys are checked last, so a mistyped key is reported ahead of a missing one. Presence
  // is enough: an empty string passes, and "register" needs neither "command" nor "url" at this
  // point.
  if (needs_name && !op.name) return base::fail(std::string("missing field `name`"));
  if (op.operation == "call" && !op.tool) return base::fail(std::string("missing field `tool`"));
  if (op.operation == "navigate" && !op.url) return base::fail(std::string("missing field `url`"));
  if (op.operation == "eval" && !op.script) return base::fail(std::string("missing field `script`"));
  return op;
}

}  // namespace plugin_tools
