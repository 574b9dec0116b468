#pragma once
// The reader of the `deskloom_plugin` tool's arguments: which of its ten operations an agent asks
// for and with what. Kept apart from the operations themselves, which need the application.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/result.hpp"

namespace plugin_tools {

using base::json::Value;

// The arguments of `deskloom_plugin`; texts are kept as given (callers trim).
struct Operation {
  std::string operation;
  std::optional<std::string> name;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<bool> panel;
  std::optional<bool> enabled;
  std::optional<std::string> url;
  std::optional<bool> private_;
  std::optional<std::string> tool;
  std::optional<Value> arguments;
  std::optional<std::string> script;
};

// The reader's sentence on failure: the missing, unknown or mistyped key, or the operation name
// that is none of the ten.
base::Result<Operation> read_operation(const Value& arguments);

}  // namespace plugin_tools
