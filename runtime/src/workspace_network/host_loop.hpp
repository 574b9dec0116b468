#pragma once
// The host side below the user-interface thread: the thread "workspace-webrtc-host" of a running
// host worker. Its loop asks the signaling gateway for offers that viewer devices of the same
// account address to this device, answers each through a WebRTC peer and, once the data channel
// is open, serves the viewer on a session thread of its own, at most 16 at once. Progress and
// failures are single lines "Workspace host connection: ..." on standard error; nothing is shown.
//
// Threads: the host thread runs the loop; each admitted viewer runs on a joined worker of the host
// thread, which joins them once the stop watch says true. Sessions end by themselves at the stop,
// at a sign-in that is no longer current, when renewal gives up or the server ends them.

#include <atomic>
#include <memory>
#include <string>

#include "workspace_network/workspace_network.hpp"

namespace workspace_network {

inline constexpr std::size_t max_host_sessions = 16;
inline constexpr std::chrono::milliseconds host_poll_pause{1000};
inline constexpr std::chrono::milliseconds attempt_pause{2000};
// A viewer that repeats its document-sync probe sends one about every second; once it has repeated
// it, nothing heard from it for this long ends its session and frees its slot, as a failed receive
// would. The margin over the viewer's own pace covers a viewer busy with a long step of its own.
inline constexpr std::chrono::milliseconds viewer_silence_bound{12000};

// One held connection slot; dropping it gives the slot back.
class SlotPermit {
 public:
  SlotPermit() = default;
  explicit SlotPermit(std::shared_ptr<std::atomic<std::size_t>> held) : held_(std::move(held)) {}
  SlotPermit(SlotPermit&&) noexcept = default;
  SlotPermit& operator=(SlotPermit&&) noexcept = default;
  ~SlotPermit() {
    if (held_) held_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> held_;
};

// Takes a slot without waiting; none when all 16 are held.
std::optional<SlotPermit> try_take_slot(const std::shared_ptr<std::atomic<std::size_t>>& held);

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
};

// The thread body: runs the host loop while anything is published, then waits for the stop and
// joins the sessions.
void host_thread(HostThreadInputs inputs);
// Serves one admitted viewer until the stop, renewal's end or the server's; then revokes and
// closes the channel.
void serve_viewer(ViewerSessionInputs inputs);

}  // namespace workspace_network
