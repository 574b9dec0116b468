// Feeds arbitrary bytes, split into a tool name and its arguments, to the argument readers and to
// the dispatch of the four application tools on a runtime without connections, and checks that
// every refusal is one bounded sentence of a class that says nothing happened, and that a listing
// of connections is the only success.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "application_connections/tool_arguments.hpp"
#include "application_runtime/runtime.hpp"
#include "base/json/json.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace application_runtime;
  using application_connections::OutcomeClass;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto split = bytes.find('\n');
  if (split == std::string_view::npos) return 0;
  const std::string_view tool = bytes.substr(0, split);
  auto arguments = base::json::parse(bytes.substr(split + 1));
  if (!arguments) return 0;

  static auto runtime = *ApplicationRuntime::create(3, std::chrono::milliseconds(50));
  static const auto caller = *TrustedApplicationCaller::create("Fuzz", 3, 5, std::nullopt);
  auto out = runtime->dispatch_json(caller, tool, "fuzz-call", *arguments);
  if (out) {
    require(tool == "application_connections");
    require(out->result.is_array() && out->result.as_array().empty());
    return 0;
  }
  require(!out.error().message.empty() && out.error().message.size() <= application_connections::max_message_bytes);
  require(out.error().outcome == OutcomeClass::RefusedNoEffect || out.error().outcome == OutcomeClass::FailedNoEffect);

  auto invoke = application_connections::parse_arguments<application_connections::InvokeArguments>(*arguments);
  if (!invoke) require(invoke.error().message == application_connections::malformed_arguments);
  return 0;
}
