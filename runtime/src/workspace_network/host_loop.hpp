#pragma once
// The host side below the user-interface thread: the thread "workspace-webrtc-host" of a running
// host worker. Its loop asks the signaling gateway for offers that viewer devices of the same
// account address to this device, answers each through a WebRTC peer and, once the data channel
// is open, serves the viewer on a session thread of its own, at most 16 at once and at most 4 for
// one viewer device (a session past either bound is told so and closed). Progress and
// failures are single lines "Workspace host connection: ..." on standard error; nothing is shown.
//
// Threads: the host thread runs the loop; each admitted viewer runs on a joined worker of the host
// thread, which joins them once the stop watch says true. Sessions end by themselves at the stop,
// at a sign-in that is no longer current, when renewal gives up or the server ends them.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "workspace_network/workspace_network.hpp"

namespace workspace_network {

inline constexpr std::size_t max_host_sessions = 16;
// The sessions one viewer device may hold at once, so that a lost or misbehaving device of the
// account cannot take every slot from the others.
inline constexpr std::size_t max_device_sessions = 4;
inline constexpr std::chrono::milliseconds host_poll_pause{1000};
inline constexpr std::chrono::milliseconds attempt_pause{2000};
// A viewer that repeats its document-sync probe sends one about every second; once it has repeated
// it, nothing heard from it for this long ends its session and frees its slot, as a failed receive
// would. The margin over the viewer's own pace covers a viewer busy with a long step of its own.
inline constexpr std::chrono::milliseconds viewer_silence_bound{12000};
// How long a refused session's channel is kept open for its refusal to reach the viewer.
inline constexpr std::chrono::milliseconds refusal_linger{3000};
inline constexpr std::size_t max_lingering_refusals = 8;

// The host's 16 connection slots, at most 4 of them held by the sessions of one device; each names
// the session that holds it, so that the host loop knows which sessions run.
// Thread-safe: taken by the host loop, given back by the session tasks as they end.
class ConnectionSlots {
  struct Held;

 public:
  // One held slot; dropping it gives the slot back.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class ConnectionSlots;
    Permit(std::shared_ptr<Held> held, std::string device, std::string session)
        : held_(std::move(held)), device_(std::move(device)), session_(std::move(session)) {}
    void release();
    std::shared_ptr<Held> held_;
    std::string device_;
    std::string session_;
  };

  ConnectionSlots();
  // Takes a slot for `session` of `device` without waiting; none when all 16 are held or the
  // device holds its 4.
  std::optional<Permit> take(const std::string& device, const std::string& session);
  // Whether a slot is held for the session.
  bool holds(std::string_view session) const;

 private:
  struct Held {
    mutable std::mutex mutex;
    std::size_t total = 0;
    std::map<std::string, std::size_t> devices;
    std::multiset<std::string, std::less<>> sessions;
  };
  std::shared_ptr<Held> held_;
};
using SlotPermit = ConnectionSlots::Permit;

// What one admitted viewer's session is given.
struct ViewerSessionInputs {
  SlotPermit slot;
  std::unique_ptr<SessionLink> channel;
  StreamRef stream;
  base::WorkspaceId workspace;
  base::Sender<HostRequest> requests;
  std::string gateway_address;
  IdentityRef identity;
  WakeRef wake;
  StopReader stop;
  SessionSeams seams;
  std::shared_ptr<document_server::Resamples> resamples;
  std::shared_ptr<document_server::RequestShares> shares;
};

// The thread body: runs the host loop while anything is published, then waits for the stop and
// joins the sessions.
void host_thread(HostThreadInputs inputs);
// Serves one admitted viewer until the stop, renewal's end or the server's; then revokes and
// closes the channel.
void serve_viewer(ViewerSessionInputs inputs);

}  // namespace workspace_network
