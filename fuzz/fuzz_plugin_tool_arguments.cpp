// Feeds arbitrary arguments to the reader of the `deskloom_plugin` tool, as an agent's call hands
// them over: the bytes as a JSON document, and as the operation name of an otherwise valid call.
// The reader either refuses with one sentence or gives an operation that is one of the ten and
// carries every key that operation cannot go without.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json.hpp"
#include "plugin_tools/plugin_tools.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::array<std::string_view, 10> operations = {"list", "register", "update",   "remove", "check",
                                                         "scan", "call",     "navigate", "eval",   "page_text"};

void check(const base::json::Value& arguments) {
  auto read = plugin_tools::read_operation(arguments);
  if (!read) {
    require(!read.error().empty());
    return;
  }
  const plugin_tools::Operation& op = *read;
  require(std::find(operations.begin(), operations.end(), op.operation) != operations.end());
  require(op.operation == "list" || op.operation == "scan" || op.name.has_value());
  require(op.operation != "call" || op.tool.has_value());
  require(op.operation != "navigate" || op.url.has_value());
  require(op.operation != "eval" || op.script.has_value());
  // Reading is a function of the arguments alone.
  auto again = plugin_tools::read_operation(arguments);
  require(again && again->operation == op.operation && again->name == op.name && again->args == op.args &&
          again->env == op.env);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto document = base::json::parse(bytes)) check(*document);
  base::json::Object call;
  call.emplace("operation", bytes);
  call.emplace("name", "p");
  check(base::json::Value(std::move(call)));
  return 0;
}
