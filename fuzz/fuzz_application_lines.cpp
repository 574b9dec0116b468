// Feeds arbitrary bytes to the reading of sidecar response lines and of the results they carry,
// and checks their promises: a line that reads also validates or refuses with one of the four
// sentences, its summary always has five keys, and an invocation outcome is "completed" only with
// a result for the lease's own session and generation.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "application_connections/records.hpp"
#include "application_connections/state.hpp"
#include "application_runtime/runtime.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace application_connections;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto response = read_response_line(line);
  if (!response) return 0;
  auto valid = response->validate(response->request_id);
  if (!valid)
    require(valid.error() == "Unsupported sidecar response version" ||
            valid.error() == "Successful sidecar response carried an error" ||
            valid.error() == "Failed sidecar response omitted its error");
  require(response_metadata(*response).as_object().size() == 5);

  const SessionLease lease{"crm", "a7-g1", "verlith:w3:ccrm:a7:g1", 1, 1};
  auto outcome = invocation_outcome_from_response(*response, lease, "call:action:a7:g1");
  require(outcome.request_id == "call:action:a7:g1");
  if (outcome.outcome == OutcomeClass::Completed) {
    require(response->ok && response->outcome == OutcomeClass::Completed);
    auto result = base::json::from_value<InvokeResult>(response->result->value);
    require(result && result->session_id == lease.session_id && result->generation == lease.generation);
  }
  require(!outcome.result || outcome.outcome == OutcomeClass::Completed);

  auto opened = application_runtime::success_result(*response);
  if (opened) require(response->ok && response->outcome == OutcomeClass::Accepted);
  else require(opened.error().message.size() <= max_message_bytes);
  return 0;
}
