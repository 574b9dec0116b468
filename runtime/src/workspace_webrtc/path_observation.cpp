#include "workspace_webrtc/path_observation.hpp"

#include <fmt/format.h>

#include <mutex>

namespace workspace_webrtc {

namespace {

const StatsEntry* find(const StatsReport& report, std::string_view id) {
  for (const StatsEntry& entry : report) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// Stacks that file candidates under prefixed identifiers are found through the prefix.
const StatsEntry* find_candidate(const StatsReport& report, std::string_view id, std::string_view prefix,
                                 StatsKind kind) {
  const StatsEntry* entry = find(report, id);
  if (!entry) entry = find(report, std::string(prefix) + std::string(id));
  if (!entry || entry->kind != kind) return nullptr;
  return entry;
}

bool known_candidate_type(std::string_view type) {
  return type == "host" || type == "srflx" || type == "prflx" || type == "relay";
}

std::string counter(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("absent");
}

}  // namespace

std::optional<PathObservation> observe_path(const StatsReport& report) {
  const StatsEntry* transport = nullptr;
  for (const StatsEntry& entry : report) {
    if (entry.kind == StatsKind::Transport && !entry.selected_candidate_pair_id.empty()) {
      transport = &entry;
      break;
    }
  }
  if (!transport) return std::nullopt;
  const StatsEntry* pair = find(report, transport->selected_candidate_pair_id);
  if (!pair || pair->kind != StatsKind::CandidatePair) return std::nullopt;
  const StatsEntry* local =
      find_candidate(report, pair->local_candidate_id, "RTCLocalIceCandidate_", StatsKind::LocalCandidate);
  if (!local) return std::nullopt;
  const StatsEntry* remote =
      find_candidate(report, pair->remote_candidate_id, "RTCRemoteIceCandidate_", StatsKind::RemoteCandidate);
  if (!remote) return std::nullopt;
  if (!known_candidate_type(local->candidate_type) || !known_candidate_type(remote->candidate_type)) {
    return std::nullopt;
  }
  PathObservation observation{local->candidate_type, remote->candidate_type, false};
  observation.relayed = observation.local_candidate_type == "relay" || observation.remote_candidate_type == "relay";
  return observation;
}

std::vector<std::string> failure_lines(std::string_view error, const StatsReport& report) {
  std::vector<std::string> lines;
  for (const StatsEntry& entry : report) {
    if (entry.kind == StatsKind::Transport) {
      lines.push_back(fmt::format("Workspace WebRTC failure: {}, ICE={}, DTLS={}", error, entry.ice_state,
                                  entry.dtls_state));
    } else if (entry.kind == StatsKind::CandidatePair) {
      lines.push_back(fmt::format("Workspace ICE check: state={} nominated={} sent={} received={} responses={}",
                                  entry.pair_state, entry.nominated ? "true" : "false", counter(entry.requests_sent),
                                  counter(entry.requests_received), counter(entry.responses_received)));
    }
  }
  return lines;
}

namespace path_fault {

namespace {

std::mutex armed_mutex;
std::optional<PathObservation> armed_observation;

}  // namespace

void inject(PathObservation observed) {
  std::lock_guard lock(armed_mutex);
  armed_observation = std::move(observed);
}

void clear() {
  std::lock_guard lock(armed_mutex);
  armed_observation.reset();
}

std::optional<PathObservation> armed() {
  std::lock_guard lock(armed_mutex);
  return armed_observation;
}

}  // namespace path_fault

}  // namespace workspace_webrtc
