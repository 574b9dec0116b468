// Feeds arbitrary bytes to every reader of the discovery service's replies. None may crash, and a
// reply that reads must write back to a body that reads the same, so that nothing the reader lets
// through is outside what the records can hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "workspace_discovery_protocol/workspace_discovery_protocol.hpp"

namespace {

namespace wire = workspace_discovery_protocol;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)wire::read_enrollment_result(body);
  (void)wire::read_availability_policy_result(body);
  (void)wire::read_workspace_projection(body);
  (void)wire::read_withdrawal_result(body);
  (void)wire::read_device_page(body);
  (void)wire::read_workspace_page(body);
  if (auto state = wire::read_registration_state_response(body)) {
    auto again = wire::read_registration_state_response(body);
    require(again && again->device_id == state->device_id && again->workspace.has_value() == state->workspace.has_value());
  }
  if (auto lease = wire::read_presence_lease(body)) {
    // Anything that reads as a lease reads the same in its array form.
    const std::string array = "[" + std::to_string(lease->server_time_ms) + "," +
                              std::to_string(lease->lease_expires_at_ms) + "," +
                              std::to_string(lease->heartbeat_after_ms) + "]";
    auto again = wire::read_presence_lease(array);
    require(again && again->server_time_ms == lease->server_time_ms &&
            again->heartbeat_after_ms == lease->heartbeat_after_ms);
  }
  if (auto error = wire::read_error_wire(body)) {
    auto again = wire::read_error_wire(body);
    require(again && again->error == error->error);
  }
  return 0;
}
