#pragma once
// The one entry point of remote workspace sessions, owned by the application and polled once a
// frame on the user-interface thread. It decides, from the sign-in, workspace discovery and the
// transport identity discovery hands out, which threads run:
//   - one host thread "workspace-webrtc-host" while this computer publishes its workspaces; it
//     admits viewers and serves each on a thread of its own, handing their requests to the
//     user-interface thread through the bounded host-request channel (capacity 32);
//   - up to 16 viewer threads "workspace-webrtc-viewer", one per remote workspace of another
//     device, each keeping a session and writing what it learns into its shared `RemoteView`.
// Threads are told to stop through their stop watches and never joined or waited for here: no
// operation of the network blocks on the network or on another thread. The program waits for
// their end once, at its own end (`threads_end`). The one lock the
// user-interface thread takes without trying is a view's, which its viewer thread holds only for
// short copies.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/ids.hpp"
#include "workspace_discovery/controller.hpp"
#include "workspace_document/document.hpp"
#include "workspace_network/host_request.hpp"
#include "workspace_network/remote_view.hpp"
#include "workspace_network/session_link.hpp"
#include "workspace_replication/records.hpp"

namespace manager {
struct ManagerSnapshot;
}
namespace dictation {
class Service;
}

namespace workspace_network {

inline constexpr std::size_t max_viewer_connections = 16;
inline constexpr std::size_t control_capacity = 32;
inline constexpr std::chrono::milliseconds identity_interval{2000};

// The callback that asks the user-interface toolkit for a repaint, shared with the host side.
class WakeHook {
 public:
  void set(std::function<void()> callback);
  // Calls the callback, if any, outside the hook's lock.
  void wake() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::function<void()>> callback_;
};
using WakeRef = std::shared_ptr<WakeHook>;

// A published workspace's record stream: captured by the user-interface thread, read for
// catch-ups and snapshots by the per-viewer servers, which never hold the lock while sending.
using SharedStream = document_server::PublishedStream;
using StreamRef = std::shared_ptr<SharedStream>;
using PublishedStreams = std::map<base::WorkspaceId, StreamRef>;

// A view shared between its viewer thread (the writer) and the user-interface thread.
struct SharedView {
  mutable std::mutex mutex;
  RemoteView view;
};
using ViewRef = std::shared_ptr<SharedView>;

// --- what the threads are started with ---

struct HostThreadInputs {
  std::string gateway_address;
  PublishedStreams published;
  IdentityRef identity;
  base::Sender<HostRequest> requests;
  WakeRef wake;
  StopReader stop;
  SessionSeams seams;
  std::shared_ptr<document_server::Resamples> resamples;
  // What every admission of the loop goes through; none: the thread keeps one of its own.
  rt::VerifierRef verifier;
};

struct ViewerThreadInputs {
  base::Receiver<wc::ClientControl> controls;
  std::string gateway_address;
  std::string remote_workspace;
  IdentityRef identity;
  ViewRef view;
  StopReader stop;
  SessionSeams seams;
  // Called after the view took in a message from the host; none in tests that watch the view.
  WakeRef wake;
  // What every admission of the loop goes through; none: the thread keeps one of its own.
  rt::VerifierRef verifier;
};

// How the network starts its threads; tests start none and watch the inputs instead.
struct ThreadStarter {
  std::function<base::Status(HostThreadInputs)> host;
  std::function<base::Status(ViewerThreadInputs)> viewer;
};

// A share in the threads of one network that still run: each real thread holds one until its
// body has returned, and the network holds one until it is gone. Nothing is ever sent on it.
struct Running {};
using ThreadShare = base::Sender<Running>;

// The end of a network's threads, for the program's own end: a thread that outlived `main` would
// go on using the program's static objects (the JSON shapes, the diagnostics) while the exit
// destroys them. Once stopped, every thread ends within the limits of what it was doing (a
// gateway exchange in flight, closing its peer connection), usually well within a second.
class ThreadsEnd {
 public:
  ThreadsEnd() = default;
  // True once the network is gone and every thread it started has returned; false at `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  // Waits until then, as long as that takes.
  void wait() const;

 private:
  friend class WorkspaceNetwork;
  explicit ThreadsEnd(std::shared_ptr<base::Receiver<Running>> shares) : shares_(std::move(shares)) {}
  std::shared_ptr<base::Receiver<Running>> shares_;
};

// Starts the real thread bodies (host_loop.hpp, viewer_loop.hpp) on detached threads, each
// holding a copy of `share` until its body has returned.
ThreadStarter product_threads(ThreadShare share = {});

// What `poll` reads of workspace discovery.
class DiscoverySource {
 public:
  virtual ~DiscoverySource() = default;
  virtual workspace_discovery::DiscoveryPhase phase() const = 0;
  virtual const std::vector<workspace_discovery::DiscoveryDevice>& devices() const = 0;
  virtual std::optional<base::Receiver<std::optional<workspace_discovery::WorkspaceDeviceAuthority>>>
  request_transport_identity() = 0;
};

struct NetworkOptions {
  // None: "VERLITH_WORKSPACE_GATEWAY_URL" when set, else the built-in address.
  std::optional<std::string> gateway_address;
  const base::Clock* clock = nullptr;  // null: the system clock
  ThreadStarter threads;               // empty members: the real threads
  SessionSeams seams;                  // empty members: the product's
  // The dictation service whose running job `stop` cancels, when it exists; empty: the program's
  // one service, never created for this.
  std::function<std::shared_ptr<dictation::Service>()> dictation;
};

class WorkspaceNetwork final : public RequestSource {
 public:
  WorkspaceNetwork();
  explicit WorkspaceNetwork(NetworkOptions options);
  // Performs `stop`.
  ~WorkspaceNetwork() override;
  WorkspaceNetwork(const WorkspaceNetwork&) = delete;
  WorkspaceNetwork& operator=(const WorkspaceNetwork&) = delete;

  // Once a frame, after the host-request executor ran: starts, restarts and stops the threads and
  // captures the published record streams when `revision` moved (0: the state has none).
  void poll(DiscoverySource& discovery, std::uint64_t revision, const manager::ManagerSnapshot& records);
  void poll(workspace_discovery::WorkspaceDiscoveryController& discovery, std::uint64_t revision,
            const manager::ManagerSnapshot& records);

  // A viewer connection to one remote workspace unless one exists, 16 exist or nothing is hosted.
  void connect_workspace(const std::string& remote_workspace, const std::string& name);
  // Makes the workspace the current view, connecting it first (evicting one when 16 run).
  void open_view(const std::string& remote_workspace, const std::string& name);
  // A copy of the current view, taken under its lock; records and documents are shared handles.
  RemoteView view() const;
  // Leaves the current view; its connection keeps running.
  void close_view();
  // Stops hosting and viewing altogether.
  void stop();
  // The end of every thread this network started or will start (see `ThreadsEnd`); it comes
  // only after the network is gone. Threads started by a test's starter are not counted.
  ThreadsEnd threads_end() const { return ThreadsEnd(thread_shares_); }
  // Stops the host worker only.
  void stop_hosts();
  std::optional<HostRequest> take_request() override;
  bool current(const HostRequest& request) const override;
  void resample_terminal(base::WorkspaceId workspace, std::uint64_t terminal) override;
  // The host's request hand-over calls `set_wake`'s callback; a viewer's view that took in the
  // host's news calls `set_view_wake`'s (the page draws it).
  void set_wake(std::function<void()> callback);
  void set_view_wake(std::function<void()> callback);
  // Revocations from a source that knows of them, for every admission from now on: the host's and
  // each viewer connection's, the connections made later included. Grants of `workspace_id` at or
  // below `revision`, or every session of `device_id`, are refused until `until_ms` (session clock).
  void revoke_grants(const std::string& workspace_id, std::uint64_t revision, std::uint64_t until_ms);
  void revoke_device(const std::string& device_id, std::uint64_t until_ms);

  // --- the current view's requests (their failures are sentences for the page) ---
  // Sends one workspace action as a command; its identifier, under which the reply arrives.
  base::Result<std::string> submit(wc::Action action);
  base::Status request_document(const workspace_document::Document& document);
  base::Status request_older(const workspace_document::Document& document);

  // Moves whenever `stop` ended a host worker or an open view; the frame loop then drops the
  // remote pages' state, the document sources and the snapshot cache.
  std::uint64_t stop_generation() const { return stop_generation_; }
  bool hosting() const { return worker_.has_value(); }
  const std::string& gateway_address() const { return gateway_address_; }
  // The remote workspaces with a connection, in identifier order.
  std::vector<std::string> connections() const;

 private:
  struct Worker {
    std::optional<std::uint64_t> captured_revision;
    IdentityRef identity;
    StopWriter stop;
    PublishedStreams published;
  };
  struct ViewerConnection {
    base::Sender<wc::ClientControl> controls;
    ViewRef view;
    StopWriter stop;
    ViewerConnection() = default;
    ViewerConnection(ViewerConnection&&) noexcept = default;
    ViewerConnection& operator=(ViewerConnection&&) noexcept = default;
    ~ViewerConnection();
  };

  void apply_identity(workspace_discovery::WorkspaceDeviceAuthority identity, std::uint64_t revision,
                      const manager::ManagerSnapshot& records);
  void capture(std::uint64_t revision, const manager::ManagerSnapshot& records);
  void connect_online(const DiscoverySource& discovery);

  const base::Clock* clock_;
  std::shared_ptr<base::Receiver<Running>> thread_shares_;
  ThreadStarter threads_;
  SessionSeams seams_;
  std::function<std::shared_ptr<dictation::Service>()> dictation_;
  std::optional<Worker> worker_;
  base::Sender<HostRequest> request_sender_;
  base::Receiver<HostRequest> request_receiver_;
  std::optional<base::Receiver<std::optional<workspace_discovery::WorkspaceDeviceAuthority>>> pending_identity_;
  base::Sender<wc::ClientControl> current_controls_;
  bool has_current_controls_ = false;
  std::string gateway_address_;
  base::MonoTime next_identity_request_;
  WakeRef wake_;
  WakeRef view_wake_;
  std::shared_ptr<document_server::Resamples> resamples_ = std::make_shared<document_server::Resamples>();
  // What every verifier of the network consults, the host's and each viewer connection's: a
  // connection made after a revocation refuses as the ones made before it do. The user-interface
  // thread fills it while the host and viewer threads admit through their verifiers.
  rt::RevocationsRef revocations_ = std::make_shared<rt::SharedRevocations>();
  // Kept across host workers: a worker started again still refuses the nonces admitted before.
  rt::VerifierRef host_verifier_ = std::make_shared<rt::SharedVerifier>(revocations_);
  ViewRef current_view_;
  std::map<std::string, ViewerConnection> connections_;
  std::uint64_t stop_generation_ = 0;
};

}  // namespace workspace_network
