// Feeds arbitrary sequences of observations (one JSON object per line) to one session's buffer and
// checks its invariants after every step: at most 128 entries, revisions rising from front to back
// and none above the current revision, and reads that never return more than their limit or an
// entry at or below the revision read after.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "application_connections/state.hpp"
#include "base/json/json.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace application_connections;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ApplicationConnections state;
  ConnectionRegistration registration{"crm", "CRM", "runner", {}, {}, true, 3};
  if (!state.register_connection(registration) || !state.mark_connected(3, "crm")) std::abort();
  auto lease = state.open_session(3, "crm", 7, {});
  require(lease.has_value());
  std::uint64_t last_current = 0;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const auto line = bytes.substr(0, end);
    bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
    auto observation = base::json::read<ApplicationObservation>(line);
    if (!observation) continue;
    const std::uint64_t after = observation->server_tick.value_or(0);
    base::ignore(state.record_observation("crm", lease->session_id, 1, std::move(*observation)));  // refusals are fine
    const auto& session = state.connections().at("crm").sessions.at(lease->session_id);
    require(session.observations.size() <= max_buffered_observations);
    require(session.observation_revision >= last_current);
    last_current = session.observation_revision;
    std::uint64_t previous = 0;
    for (const auto& entry : session.observations) {
      require(entry.revision <= session.observation_revision);
      require(&entry == &session.observations.front() || entry.revision > previous);
      previous = entry.revision;
    }
    auto read = state.observations(3, 7, *lease, after, after % 80);
    require(read.has_value());
    require(read->observations.size() <= 64 && read->observations.size() <= std::max<std::uint64_t>(after % 80, 1));
    for (const auto& entry : read->observations) require(entry.revision > after);
  }
  return 0;
}
