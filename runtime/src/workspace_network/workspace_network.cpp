/*
 * Turns sign-in state, discovery and identity answers into running threads, driven by repeated
 * calls of poll. An identity answer reaches apply_identity, which captures the published streams
 * and starts the host worker; connect_online then opens viewer connections, which need that
 * worker's identity. Host requests come back through a bounded channel that take_request drains,
 * and current tells whether one still matches the running worker. Threads share streams, views,
 * stop watches and revocations with this object through handles, so stopping means signalling and
 * letting go, without waiting. Losing the sign-in or the identity takes everything down through
 * stop.
 */
#include "workspace_network/workspace_network.hpp"

#include <cstdlib>
#include <limits>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "dictation/service.hpp"
#include "manager_state/snapshot.hpp"
#include "workspace_signaling_client/gateway_setup.hpp"

namespace workspace_network {

namespace wd = workspace_discovery;

namespace {

constexpr std::string_view connecting_status = "Connecting…";

std::string gateway_from_environment() {
  return workspace_signaling_client::gateway_address(workspace_ice::process_environment());
}

// Leaves out the published workspaces on purpose: apply_identity compares them separately, because
// a change there restarts the host but spares the viewers.
bool same_hosting(const wd::WorkspaceDeviceAuthority& a, const wd::WorkspaceDeviceAuthority& b) {
  return a.device_id == b.device_id && a.host_incarnation == b.host_incarnation;
}

// The controller as the network reads it.
class ControllerSource final : public DiscoverySource {
 public:
  explicit ControllerSource(wd::WorkspaceDiscoveryController& controller) : controller_(controller) {}
  wd::DiscoveryPhase phase() const override { return controller_.projection().phase; }
  const std::vector<wd::DiscoveryDevice>& devices() const override { return controller_.projection().devices; }
  std::optional<base::Receiver<std::optional<wd::WorkspaceDeviceAuthority>>> request_transport_identity() override {
    return controller_.request_transport_identity();
  }

 private:
  wd::WorkspaceDiscoveryController& controller_;
};

}  // namespace

// A wake that copied the previous callback just before the swap may still run it after set has
// returned, so what the old callback uses has to outlive that call.
void WakeHook::set(std::function<void()> callback) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(callback));
  std::lock_guard lock(mutex_);
  callback_ = std::move(shared);
}

void WakeHook::wake() const {
  std::shared_ptr<const std::function<void()>> callback;
  {
    std::lock_guard lock(mutex_);
    callback = callback_;
  }
  // The copied pointer keeps the function alive if set replaces it meanwhile, and with the lock
  // released the callback may itself call set. Both tests are needed: the pointer is null before
  // the first set, while set with an empty function stores a non-null pointer to nothing callable.
  if (callback && *callback) (*callback)();
}

// Erasing or clearing map entries is thereby enough to stop their threads. The local that
// connect_workspace moved into the map runs this too, so set has to accept a moved-from writer.
WorkspaceNetwork::ViewerConnection::~ViewerConnection() { stop.set(true); }

bool ThreadsEnd::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (!shares_) return true;
  // Nothing is ever sent: the wait ends when the last share is dropped.
  const auto received = shares_->recv_until(deadline);
  // A timeout is an error as well, so the kind of error decides: Closed means that no share is
  // left, anything else that the deadline passed first.
  return !received && received.error() == base::RecvTimeoutError::Closed;
}

void ThreadsEnd::wait() const {
  // Nothing is ever sent: `recv` returns when the last share is dropped.
  if (shares_) shares_->recv();
}

WorkspaceNetwork::WorkspaceNetwork() : WorkspaceNetwork(NetworkOptions{}) {}

WorkspaceNetwork::WorkspaceNetwork(NetworkOptions options)
    : clock_(options.clock ? options.clock : &base::system_clock()),
      threads_(std::move(options.threads)),
      seams_(completed(std::move(options.seams))),
      dictation_(options.dictation ? std::move(options.dictation)
                                   : std::function<std::shared_ptr<dictation::Service>()>(dictation::existing)),
      wake_(std::make_shared<WakeHook>()),
      view_wake_(std::make_shared<WakeHook>()),
      current_view_(std::make_shared<SharedView>()) {
  auto [sender, receiver] = base::bounded<HostRequest>(host_request_capacity);
  request_sender_ = std::move(sender);
  request_receiver_ = std::move(receiver);
  gateway_address_ = options.gateway_address ? *options.gateway_address : gateway_from_environment();
  // Due at once, so the first signed-in poll asks for an identity without waiting out the
  // interval.
  next_identity_request_ = clock_->now_mono();
  // The network's own share lives in the product's starters it keeps.
  auto [share, shares] = base::unbounded<Running>();
  // Held by shared pointer because a ThreadsEnd has to outlive the network. Take it from
  // threads_end before destroying the network, then wait on it.
  thread_shares_ = std::make_shared<base::Receiver<Running>>(std::move(shares));
  ThreadStarter product = product_threads(std::move(share));
  // Each member is filled on its own, so a caller may replace one starter and keep the real other
  // one.
  if (!threads_.host) threads_.host = std::move(product.host);
  if (!threads_.viewer) threads_.viewer = std::move(product.viewer);
}

WorkspaceNetwork::~WorkspaceNetwork() { stop(); }

void WorkspaceNetwork::poll(wd::WorkspaceDiscoveryController& discovery, std::uint64_t revision,
                            const manager::ManagerSnapshot& records) {
  ControllerSource source(discovery);
  poll(source, revision, records);
}

void WorkspaceNetwork::poll(DiscoverySource& discovery, std::uint64_t revision,
                            const manager::ManagerSnapshot& records) {
  const wd::DiscoveryPhase phase = discovery.phase();
  if (phase == wd::DiscoveryPhase::SignedOut || phase == wd::DiscoveryPhase::Revoked) {
    stop();
    return;
  }
  // Does not return: the same poll may go on to ask for a new identity and start over with it.
  if (worker_ && !worker_->identity->authority.is_current()) stop();

  // While no answer is pending, a fresh identity is asked for every 2 seconds, hosting or not.
  const base::MonoTime now = clock_->now_mono();
  if (!pending_identity_ && now >= next_identity_request_) {
    pending_identity_ = discovery.request_transport_identity();
    // Counted from the request, not from the answer. Asked at 0 s and answered at 0.5 s, the next
    // request goes out at 2 s; answered at 5 s, the next poll after that asks. A source that gives
    // no receiver is also left alone for 2 seconds.
    next_identity_request_ = now + identity_interval;
  }
  if (pending_identity_) {
    auto answer = pending_identity_->try_recv();
    // An answer that is merely not there yet keeps the receiver for the next poll. A closed
    // channel and an answer without an identity both count as a refusal and end everything.
    if (answer || answer.error() == base::TryRecvError::Closed) {
      pending_identity_.reset();
      if (answer && *answer) {
        apply_identity(std::move(**answer), revision, records);
      } else {
        stop();
      }
    }
  }

  // Passing this point guarantees a worker, which capture dereferences without a test.
  if (!worker_) return;
  connect_online(discovery);
  capture(revision, records);
}

// Three outcomes for a running worker: an identical identity changes nothing, a changed set of
// published workspaces replaces the host alone, and a different device or incarnation, or an
// authority no longer current, stops the viewers too. Going from workspaces A and B to A, B and C
// is the second case; the viewers then keep the identity handle they were started with.
void WorkspaceNetwork::apply_identity(wd::WorkspaceDeviceAuthority identity, std::uint64_t revision,
                                      const manager::ManagerSnapshot& records) {
  if (worker_) {
    const wd::WorkspaceDeviceAuthority& running = *worker_->identity;
    const bool current = running.authority.is_current();
    if (current && same_hosting(running, identity) && running.published_workspaces == identity.published_workspaces)
      return;
    // Only the published workspaces changed: the viewers keep their connections.
    if (current && same_hosting(running, identity)) stop_hosts();
    else stop();
  } else {
    stop();
  }

  auto shared = std::make_shared<const wd::WorkspaceDeviceAuthority>(std::move(identity));
  auto [stop_writer, stop_reader] = stop_watch();
  PublishedStreams published;
  for (const auto& [local, remote] : shared->published_workspaces) {
    auto stream = std::make_shared<SharedStream>(workspace_replication::StreamBinding{remote, shared->host_incarnation});
    // Nobody else holds these streams yet: the host thread does not exist.
    std::lock_guard lock(stream->mutex);
    // All or nothing: one stream that cannot be captured leaves no worker and no thread, and the
    // next identity answer tries again.
    if (!stream->stream.capture(records, local.value)) return;
    published.emplace(local, std::move(stream));
  }
  // The map is copied, not moved, so that the worker and the host thread hold the same streams;
  // capture refreshes them later through the worker's handles.
  HostThreadInputs inputs{gateway_address_, published,  shared,     request_sender_, wake_,
                          stop_reader,      seams_,     resamples_, host_verifier_};
  if (!threads_.host(std::move(inputs))) return;
  // Recording the revision just captured makes the capture later in this poll return at once.
  worker_ = Worker{revision, std::move(shared), std::move(stop_writer), std::move(published)};
}

// Runs on each poll and only adds. A workspace that goes offline keeps its connection, whose
// thread goes on retrying.
void WorkspaceNetwork::connect_online(const DiscoverySource& discovery) {
  for (const wd::DiscoveryDevice& device : discovery.devices()) {
    if (device.is_this_computer) continue;
    for (const wd::DiscoveryWorkspace& workspace : device.workspaces)
      if (workspace.presence == wd::DiscoveryPresence::Online) connect_workspace(workspace.row_key, workspace.display_name);
  }
}

void WorkspaceNetwork::capture(std::uint64_t revision, const manager::ManagerSnapshot& records) {
  if (worker_->captured_revision == revision) return;
  bool failed = false;
  for (const auto& [local, stream] : worker_->published) {
    // The host thread may be reading the stream: the user-interface thread never waits for it.
    std::unique_lock lock(stream->mutex, std::try_to_lock);
    // One stream that is busy or fails holds back the revision for all. If A is captured at
    // revision 7 while B is locked, the recorded revision stays as it was and the next poll
    // captures both again.
    if (!lock.owns_lock() || !stream->stream.capture(records, local.value)) failed = true;
  }
  if (!failed) worker_->captured_revision = revision;
}

void WorkspaceNetwork::connect_workspace(const std::string& remote_workspace, const std::string& name) {
  if (connections_.contains(remote_workspace)) return;
  if (connections_.size() >= max_viewer_connections || !worker_) return;
  auto view = std::make_shared<SharedView>();
  // Written without the lock because no other thread has this view until the starter is called
  // below.
  view->view.remote_workspace_id = remote_workspace;
  view->view.display_name = name;
  view->view.status = std::string(connecting_status);
  auto [stop_writer, stop_reader] = stop_watch();
  auto [sender, receiver] = base::bounded<wc::ClientControl>(control_capacity);
  ViewerConnection connection;
  connection.controls = std::move(sender);
  connection.view = view;
  connection.stop = std::move(stop_writer);
  // A verifier of its own, for the nonces its sessions admit; the network's revocations.
  auto verifier = std::make_shared<rt::SharedVerifier>(revocations_);
  connections_.emplace(remote_workspace, std::move(connection));
  // A thread that cannot start leaves its connection showing "Connecting…" until it is removed.
  base::ignore(threads_.viewer(ViewerThreadInputs{std::move(receiver), gateway_address_, remote_workspace,
                                                  worker_->identity, std::move(view), std::move(stop_reader), seams_,
                                                  view_wake_, std::move(verifier)}));
}

// Evicts the first connection in identifier order that is not being viewed. With 16 connections a
// to p and a on screen, b goes, and erasing it stops its thread.
void WorkspaceNetwork::open_view(const std::string& remote_workspace, const std::string& name) {
  if (!connections_.contains(remote_workspace) && connections_.size() >= max_viewer_connections) {
    const std::string viewed = view().remote_workspace_id;
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->first != viewed) {
        connections_.erase(it);
        break;
      }
    }
  }
  connect_workspace(remote_workspace, name);
  auto found = connections_.find(remote_workspace);
  // connect_workspace may have refused, for example because nothing is hosted; the current view
  // then stays as it was.
  if (found == connections_.end()) return;
  current_view_ = found->second.view;
  current_controls_ = found->second.controls;
  has_current_controls_ = true;
}

RemoteView WorkspaceNetwork::view() const {
  std::lock_guard lock(current_view_->mutex);
  return current_view_->view;
}

void WorkspaceNetwork::close_view() {
  current_controls_ = {};
  has_current_controls_ = false;
  // A fresh empty view instead of null, so view can lock without a test. The connection's thread
  // keeps writing into the old one.
  current_view_ = std::make_shared<SharedView>();
}

void WorkspaceNetwork::stop() {
  // Read before close_view, which would make the identifier empty.
  const bool viewing = !view().remote_workspace_id.empty();
  // A viewer's recording may be running in the host's dictation service: it ends with the sessions.
  if (worker_ || viewing || !connections_.empty()) {
    if (auto service = dictation_()) {
      service->cancel_active();
      service->advance_revision();
    }
  }
  if (worker_ || viewing) {
    // Background connections alone cancel dictation above but do not move this counter. It stays
    // at its maximum instead of wrapping to a value seen before.
    if (stop_generation_ != std::numeric_limits<std::uint64_t>::max()) ++stop_generation_;
  }
  close_view();
  connections_.clear();
  stop_hosts();
}

void WorkspaceNetwork::stop_hosts() {
  if (!worker_) return;
  // Worker has no destructor that signals, unlike ViewerConnection, so the stop must be set before
  // the reset.
  worker_->stop.set(true);
  worker_.reset();
}

std::optional<HostRequest> WorkspaceNetwork::take_request() {
  auto next = request_receiver_.try_recv();
  if (!next) return std::nullopt;
  return std::move(*next);
}

// A request can wait in the channel while the worker is stopped or replaced. It remains valid
// under a new worker if device, incarnation and the exact pair of local and remote workspace still
// match; the identity objects themselves are not compared.
bool WorkspaceNetwork::current(const HostRequest& request) const {
  if (!request.identity || !request.identity->authority.is_current()) return false;
  if (!worker_) return false;
  const wd::WorkspaceDeviceAuthority& running = *worker_->identity;
  if (running.device_id != request.identity->device_id) return false;
  if (running.host_incarnation != request.context.incarnation) return false;
  const std::pair<base::WorkspaceId, std::string> pair{request.context.workspace, request.context.remote_workspace};
  return std::find(running.published_workspaces.begin(), running.published_workspaces.end(), pair) !=
         running.published_workspaces.end();
}

void WorkspaceNetwork::set_wake(std::function<void()> callback) { wake_->set(std::move(callback)); }
// Needs no worker: the resample record belongs to the network and is handed to each host thread it
// starts.
void WorkspaceNetwork::resample_terminal(base::WorkspaceId workspace, std::uint64_t terminal) {
  resamples_->terminal_changed(workspace, terminal);
}
void WorkspaceNetwork::set_view_wake(std::function<void()> callback) { view_wake_->set(std::move(callback)); }

void WorkspaceNetwork::revoke_grants(const std::string& workspace_id, std::uint64_t revision, std::uint64_t until_ms) {
  revocations_->revoke_grants(workspace_id, revision, until_ms);
}

void WorkspaceNetwork::revoke_device(const std::string& device_id, std::uint64_t until_ms) {
  revocations_->revoke_device(device_id, until_ms);
}

std::vector<std::string> WorkspaceNetwork::connections() const {
  std::vector<std::string> out;
  for (const auto& [id, connection] : connections_) out.push_back(id);
  return out;
}

}  // namespace workspace_network
