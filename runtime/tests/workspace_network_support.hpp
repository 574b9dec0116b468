#pragma once
// Sessions of the workspace network without WebRTC: `PairPeer` negotiates through the real
// gateway client and the loopback gateway like the WebRTC peer does (its descriptions carry a
// certificate fingerprint of its own, it admits the other side through the loop's verifier),
// and its channel is one end of an in-process pair of links that carries whole messages both ways
// and renews through the real session gate. Both ends of a session find each other by the
// session's identifier.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "gateway_test_support.hpp"
#include "workspace_network/session_link.hpp"

namespace network_test {

namespace wn = workspace_network;
namespace rt = remote_transport;
namespace wsc = workspace_signaling_client;

// The threads of this process that the workspace networks started and that still run; the
// networks' threads are detached and end by themselves once stopped.
inline int session_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("workspace-") || name.starts_with("session-")) ++count;
  }
  return count;
}

// One direction of a pair.
struct Pipe {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<rt::ReceivedMessage> queue;
  bool closed = false;

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    changed.notify_all();
  }
};

class MemoryLink final : public wn::SessionLink {
 public:
  MemoryLink(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, rt::AdmittedSession session,
             std::string remote_fingerprint)
      : in_(std::move(in)), out_(std::move(out)), gate_(session), session_(std::move(session)),
        fingerprint_(std::move(remote_fingerprint)), expiry_(session_.expires_at_ms) {}
  ~MemoryLink() override { close(); }

  base::Expected<void, rt::NativeError> renew(const rt::SessionGrant& grant) override {
    if (grant.wire().peer_fingerprint != fingerprint_)
      return std::unexpected(rt::NativeError(rt::NativeErrorKind::InvalidDescription));
    std::lock_guard lock(gate_mutex_);
    auto renewed = gate_.renew_verified(grant, rt::now_ms());
    if (!renewed) return std::unexpected(rt::NativeError(renewed.error()));
    expiry_.store(std::max(expiry_.load(), gate_.session().expires_at_ms));
    return {};
  }
  base::Expected<void, rt::NativeError> send(rt::Lane lane, rt::Bytes payload) override {
    {
      std::lock_guard lock(out_->mutex);
      if (out_->closed) return std::unexpected(rt::NativeError(rt::NativeErrorKind::Closed));
      out_->queue.push_back(rt::ReceivedMessage{std::move(payload), ++sent_, lane});
    }
    out_->changed.notify_all();
    return {};
  }
  base::Expected<rt::ReceivedMessage, rt::NativeError> receive() override {
    std::unique_lock lock(in_->mutex);
    in_->changed.wait(lock, [&] { return !in_->queue.empty() || in_->closed; });
    // A closed channel delivers nothing more, as the data channel does once it ends.
    if (in_->closed) return std::unexpected(rt::NativeError(rt::NativeErrorKind::Closed));
    auto message = std::move(in_->queue.front());
    in_->queue.pop_front();
    heard_at_.store(base::mono_now().time_since_epoch().count());
    return message;
  }
  // The next message within `limit`, as text; none when the channel ended or nothing came.
  std::optional<std::string> receive_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(in_->mutex);
    in_->changed.wait_for(lock, limit, [&] { return !in_->queue.empty() || in_->closed; });
    if (in_->closed || in_->queue.empty()) return std::nullopt;
    auto message = std::move(in_->queue.front());
    in_->queue.pop_front();
    heard_at_.store(base::mono_now().time_since_epoch().count());
    return std::string(message.payload.begin(), message.payload.end());
  }
  // Whether either end closed the pair (the other end's session ended or revoked it).
  bool closed() const {
    std::lock_guard lock(in_->mutex);
    return in_->closed;
  }
  bool send_text(std::string_view text, rt::Lane lane = rt::Lane::Control) {
    return send(lane, rt::Bytes(text.begin(), text.end())).has_value();
  }
  void close() override {
    in_->close();
    out_->close();
  }
  void revoke() override { close(); }
  std::optional<workspace_webrtc::PathObservation> path_observation() override { return std::nullopt; }
  const rt::AdmittedSession& session() const override { return session_; }
  std::uint64_t expiry_ms() const override { return expiry_.load(); }
  base::MonoTime heard_at() const override { return base::MonoTime(base::MonoTime::duration(heard_at_.load())); }

 private:
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
  std::mutex gate_mutex_;
  rt::ActiveSessionGate gate_;
  rt::AdmittedSession session_;
  std::string fingerprint_;
  std::atomic<std::uint64_t> expiry_;
  std::atomic<base::MonoTime::rep> heard_at_{base::mono_now().time_since_epoch().count()};
  std::uint64_t sent_ = 0;
};

// Where the two ends of each session meet.
class LinkExchange {
 public:
  std::pair<std::shared_ptr<Pipe>, std::shared_ptr<Pipe>> ends(const std::string& session, bool host) {
    std::lock_guard lock(mutex_);
    auto& pair = pairs_[session];
    if (!pair.first) pair = {std::make_shared<Pipe>(), std::make_shared<Pipe>()};
    // The host reads what the viewer writes and the other way round.
    return host ? std::pair{pair.first, pair.second} : std::pair{pair.second, pair.first};
  }
  std::size_t sessions() const {
    std::lock_guard lock(mutex_);
    return pairs_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::shared_ptr<Pipe>, std::shared_ptr<Pipe>>> pairs_;
};

class PairPeer final : public wsc::SessionPeer {
 public:
  PairPeer(std::shared_ptr<LinkExchange> exchange, bool host, rt::VerifierRef verifier)
      : exchange_(std::move(exchange)), host_(host), verifier_(std::move(verifier)),
        fingerprint_(gateway_test::fingerprint_of(std::to_string(reinterpret_cast<std::uintptr_t>(this)) +
                                                  (host ? "host" : "viewer"))) {}
  bool reads_description(std::string_view sdp, DescriptionType) const override {
    return sdp.starts_with("v=0\r\n") && sdp.find("\r\nm=") != std::string_view::npos;
  }
  base::Expected<std::string, rt::NativeError> local_description() override {
    return gateway_test::description(host_ ? "answer" : "offer", fingerprint_);
  }
  base::Expected<void, rt::NativeError> admit_remote(std::string_view remote_sdp, const rt::AdmissionExpectation& expected,
                                                     const rt::SessionGrant& grant, std::uint64_t now_ms) override {
    auto fingerprint = workspace_signaling::sdp_fingerprint(remote_sdp);
    if (!fingerprint) return std::unexpected(fingerprint.error().native());
    rt::AdmissionExpectation actual = expected;
    actual.peer_fingerprint = *fingerprint;
    auto admitted = verifier_->admit(grant, actual, now_ms);
    if (!admitted) return std::unexpected(rt::NativeError(admitted.error()));
    admitted_ = std::move(*admitted);
    remote_fingerprint_ = *fingerprint;
    return {};
  }
  std::unique_ptr<wsc::SessionChannel> into_channel() override {
    if (!admitted_) return nullptr;
    auto [in, out] = exchange_->ends(admitted_->session_id, host_);
    return std::make_unique<MemoryLink>(std::move(in), std::move(out), *admitted_, remote_fingerprint_);
  }
  void close() override {}

 private:
  std::shared_ptr<LinkExchange> exchange_;
  bool host_;
  rt::VerifierRef verifier_;
  std::string fingerprint_;
  std::optional<rt::AdmittedSession> admitted_;
  std::string remote_fingerprint_;
};

// The seams of sessions whose peers are pairs: an empty ICE configuration, pair peers, and every
// pause a twentieth as long (the order of events is what the tests look at, never their timing).
inline wn::SessionSeams pair_seams(std::shared_ptr<LinkExchange> exchange, wsc::GatewayOptions gateway,
                                   std::function<void(std::string_view)> line) {
  wn::SessionSeams seams;
  seams.gateway = std::move(gateway);
  seams.ice = [] { return base::Expected<workspace_ice::NativeConfig, rt::NativeError>(workspace_ice::NativeConfig{}); };
  seams.peers = [exchange](const workspace_ice::NativeConfig&, workspace_webrtc::Side side,
                           const rt::VerifierRef& verifier) -> wsc::PeerFactory {
    return [exchange, side, verifier]() -> base::Expected<std::unique_ptr<wsc::SessionPeer>, rt::NativeError> {
      return std::unique_ptr<wsc::SessionPeer>(
          std::make_unique<PairPeer>(exchange, side == workspace_webrtc::Side::Host, verifier));
    };
  };
  seams.pause = [](const wn::StopReader& stop, std::chrono::milliseconds duration) {
    return wn::wait_or_stop(stop, duration / 20);
  };
  seams.line = std::move(line);
  return seams;
}

}  // namespace network_test
