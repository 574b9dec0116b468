#pragma once
// Which path a session's data takes, read from the WebRTC stack's statistics: directly between the
// two devices or through a TURN relay. The report is taken as the stack produced it, entries in
// order; the reading is a pure function so that every shape of report can be tried without a peer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace workspace_webrtc {

enum class StatsKind { Other, Transport, CandidatePair, LocalCandidate, RemoteCandidate };

// One entry of a statistics report; only the members of its kind are filled.
struct StatsEntry {
  std::string id;
  StatsKind kind = StatsKind::Other;
  // Transport.
  std::string selected_candidate_pair_id;
  std::string ice_state;   // by name
  std::string dtls_state;  // by name
  // Candidate pair.
  std::string local_candidate_id;
  std::string remote_candidate_id;
  std::string pair_state;  // by name
  bool nominated = false;
  // Connectivity-check counters; none when the stack does not count them.
  std::optional<std::uint64_t> requests_sent;
  std::optional<std::uint64_t> requests_received;
  std::optional<std::uint64_t> responses_received;
  // Local or remote candidate.
  std::string candidate_type;
};

using StatsReport = std::vector<StatsEntry>;

struct PathObservation {
  std::string local_candidate_type;   // "host", "srflx", "prflx" or "relay"
  std::string remote_candidate_type;
  bool relayed = false;

  bool operator==(const PathObservation&) const = default;
};

// The selected candidate pair of the first transport that has one, or none whenever a piece is
// missing, of the wrong kind or of an unknown candidate type.
std::optional<PathObservation> observe_path(const StatsReport& report);

// The failure lines of a channel that did not open: one per transport and per candidate pair.
// A counter the stack does not keep is written "absent".
std::vector<std::string> failure_lines(std::string_view error, const StatsReport& report);

// Test seam of the connected path's observation. The stack's relay policy makes every path of a
// relay-only peer relayed, so a relay-only channel on a path that is not relayed cannot be arranged
// from outside; while armed, every observation of a connected path reads as `observed` instead of
// the stack's report. Process-wide, safe from any thread.
namespace path_fault {

void inject(PathObservation observed);
void clear();
// The armed observation, if any.
std::optional<PathObservation> armed();

}  // namespace path_fault

}  // namespace workspace_webrtc
