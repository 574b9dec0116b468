#pragma once
// The receiving side of one session: decoded frames in, whole messages out. It refuses every frame
// that does not belong to the running session or contradicts what came before, bounds what it holds
// (8 open messages, 262144 bytes each, 524288 in all, 30 s from a message's first frame), and keeps a
// window of completed message identifiers so that a message replayed on the channel is refused.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "remote_transport/admission.hpp"
#include "remote_transport/errors.hpp"
#include "remote_transport/frame.hpp"

namespace remote_transport {

inline constexpr std::size_t kOpenMessagesMax = 8;
inline constexpr std::uint64_t kAssemblyAgeMax = 30000;
inline constexpr std::uint64_t kBufferedBytesMax = 524288;
inline constexpr std::uint64_t kFragmentCountMax = 16;
// The window holds the highest completed identifier and the 255 below it.
inline constexpr std::uint64_t kReplayWindow = 256;

// Identifiers of completed messages. Message identifiers rise by one per message on the sending
// side, so anything far below the highest completed one can only be a replay.
class CompletedMessageWindow {
 public:
  void record(std::uint64_t message_id);
  bool rejects(std::uint64_t message_id) const;
  // The lowest identifier still told apart; none before the first completion.
  std::optional<std::uint64_t> floor() const;

  std::optional<std::uint64_t> highest() const { return highest_; }
  const std::set<std::uint64_t>& ids() const { return ids_; }

 private:
  std::optional<std::uint64_t> highest_;
  std::set<std::uint64_t> ids_;
};

struct ReceivedMessage {
  Bytes payload;
  std::uint64_t message_id = 0;
  Lane lane = Lane::Control;

  bool operator==(const ReceivedMessage&) const = default;
};

// The frame was stored; the message still lacks fragments.
struct Incomplete {
  bool operator==(const Incomplete&) const = default;
};
// The frame repeats, byte for byte, a fragment already held.
struct Duplicate {
  bool operator==(const Duplicate&) const = default;
};
using ReassemblyOutcome = std::variant<Incomplete, Duplicate, ReceivedMessage>;

class Reassembler {
 public:
  explicit Reassembler(const AdmittedSession& session);

  // Checks the gate, expires old messages, then takes one frame. An error is final for the session;
  // ConflictingFragment and an over-size ReassemblyCapacity have dropped the message concerned.
  base::Expected<ReassemblyOutcome, TransportError> push(const ActiveSessionGate& gate, Frame frame,
                                                         std::uint64_t now_ms);
  // The earliest time an open message expires; none while nothing is being collected.
  std::optional<std::uint64_t> next_deadline_ms() const;

  std::uint64_t buffered_bytes() const { return buffered_bytes_; }
  std::size_t open_messages() const { return assemblies_.size(); }
  const CompletedMessageWindow& completed() const { return completed_; }

 private:
  struct Assembly {
    std::string workspace_id;
    std::vector<std::optional<Bytes>> fragments;
    std::uint64_t total_bytes = 0;
    std::uint64_t first_seen_ms = 0;
    Lane lane = Lane::Control;
  };
  using Assemblies = std::map<std::uint64_t, Assembly>;  // by message identifier: one session, one epoch

  Assemblies::iterator drop_assembly(Assemblies::iterator it);
  void drop_assemblies_below_replay_floor();

  CompletedMessageWindow completed_;
  AdmittedSession session_;
  std::uint64_t buffered_bytes_ = 0;
  Assemblies assemblies_;
};

}  // namespace remote_transport
