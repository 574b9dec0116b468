#pragma once
// The host's side of dictation for one admitted viewer connection: reads the viewer's
// "verlith-dictation-v1" messages, keeps the connection's one recording (its audio arriving, then
// its job followed), hands the audio to the process-wide service and builds every reply.
//
// The Peer sends nothing itself, owns no thread and never waits for the dictation worker: its
// owner offers it every text message first, sends each returned value as one JSON text message
// and calls `poll` on every turn, since expiry, withdrawn permission and progress are noticed only
// there. It shares the service's job slot, each job and the live audio buffer with the worker,
// each behind its own lock. Dropping the Peer cancels its recording.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "dictation/service.hpp"
#include "dictation_types/dictation_types.hpp"

namespace dictation::peer {

inline constexpr std::string_view kProtocol = "verlith-dictation-v1";
inline constexpr std::size_t kMaxMessageBytes = 16384;
inline constexpr std::size_t kMaxPcmText = 10924;
inline constexpr std::size_t kChunkBytes = 8192;
inline constexpr std::size_t kMinRecordingBytes = 8000;
inline constexpr std::size_t kMaxIdentities = 256;
inline constexpr auto kIdleLimit = std::chrono::seconds(90);
inline constexpr auto kRecordingLimit = std::chrono::seconds(360);

class Peer {
 public:
  // A Peer bound to the admitted workspace, using the program's one service.
  explicit Peer(std::string admitted_workspace);
  // The same with a chosen service and the clock that measures its uploads' idle time.
  Peer(std::string admitted_workspace, std::shared_ptr<Service> service, const base::Clock& clock);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The capabilities reply, worked out afresh from the preferences; changes nothing.
  base::json::Value capabilities() const;
  // None: not a dictation message. Otherwise exactly one reply, an error reply included.
  std::optional<base::json::Value> handle(std::string_view message);
  // At most one reply about expiry, withdrawn permission or the running job.
  std::optional<base::json::Value> poll();

  // The recording's state, for tests and traces.
  bool uploading() const { return upload_.has_value(); }
  bool running() const { return running_.has_value(); }
  std::size_t used_identities() const { return used_.size(); }

 private:
  struct Upload {
    std::string id;
    std::optional<Reservation> reservation;  // not live only, until handed to the service
    std::shared_ptr<Job> job;
    live::SharedAudio live_audio;  // live only
    Target target;
    std::string language;
    std::vector<std::uint8_t> received;  // every byte, or with stream version 2 the last chunk only
    base::MonoTime last_activity;
    std::uint64_t next_offset = 0;
    bool stream_version_2 = false;
  };
  struct Running {
    std::string id;
    Target target;
    std::shared_ptr<Job> job;
    std::string last_phase;
  };
  struct Request;

  base::Result<base::json::Value> apply(const Request& request);
  base::Result<base::json::Value> begin(const Request& request);
  base::Result<base::json::Value> chunk(const Request& request);
  base::Result<base::json::Value> finish(const Request& request);
  bool permitted() const;
  void cancel();
  void discard(Upload& upload);
  bool matches(std::string_view id) const;
  std::optional<base::json::Value> follow();

  std::shared_ptr<Service> service_;
  const base::Clock& clock_;
  std::string workspace_;
  std::optional<Upload> upload_;
  std::optional<Running> running_;
  std::set<std::string> used_;
};

// The error reply of a refusal.
base::json::Value error(std::string_view id, std::string_view detail);

// Standard Base64 with its padding and nothing else: no white space, no bits beyond the last byte.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace dictation::peer
