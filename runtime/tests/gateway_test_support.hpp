#pragma once
// The signaling gateway of the loopback discovery service (discovery_service.py) and what a device
// needs to talk to it: a signed-in account whose bearer token the service maps to an account, a
// device key enrolled with the service, and the discovery service's clock.
//
// `DescriptionPeer` stands in for the WebRTC peer on the gateway's side of a session: it writes
// descriptions with a certificate fingerprint of its own, admits the other side against its grant
// with the real admission verifier and opens a "channel" that is the session gate alone. The real
// peer (webrtcbin) plugs into the same interface; these tests are about the gateway's half.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "discovery_service_support.hpp"
#include "product_login/product_auth_native_transport.hpp"
#include "product_login/product_login.hpp"
#include "remote_transport/admission.hpp"
#include "workspace_signaling/sdp.hpp"
#include "workspace_signaling_client/gateway_client.hpp"

namespace gateway_test {

namespace pl = product_login;
namespace wsc = workspace_signaling_client;
namespace rt = remote_transport;

// The one stored sign-in of a test account.
class OneCredentialStore final : public pl::ProductCredentialStore {
 public:
  explicit OneCredentialStore(pl::StoredProductCredential credential) : credential_(std::move(credential)) {}
  pl::StoreResult<std::optional<pl::StoredProductCredential>> load_active(const pl::ProductSessionLocator&) override {
    return std::optional<pl::StoredProductCredential>(credential_);
  }
  pl::StoreResult<void> commit(const pl::ProductSessionLocator&, pl::CommitMode, std::uint64_t,
                               const pl::StoredProductCredential& credential) override {
    credential_ = credential;
    return {};
  }
  pl::StoreResult<void> delete_(const pl::ProductSessionLocator&, std::uint64_t) override { return {}; }

 private:
  pl::StoredProductCredential credential_;
};

// A signed-in account whose access token is `token`, valid for a day; `sign_out` turns every
// authority of it stale, as a sign-out through the controller does.
class SignedInAccount {
 public:
  explicit SignedInAccount(const std::string& token) {
    auto config = pl::ProductAuthConfig::verlith_development_with_workspace_transport("https://127.0.0.1:9");
    pl::StoredProductCredential credential;
    credential.subject = "subject-gateway";
    credential.display_name = "Gateway Tester";
    credential.access_token = token;
    credential.refresh_token = "refresh-" + token;
    credential.scopes = config.scopes;
    credential.expires_at_epoch_seconds = base::wall_ms() / 1000 + 86400;
    auto clock = std::make_shared<pl::SystemEpochClock>();
    auto runtime = pl::NativeProductAuth::with_transport(
        config, std::make_shared<OneCredentialStore>(credential), pl::BoundedOAuthTransport::create(),
        std::make_shared<pl::SystemBrowserLauncher>("/bin/false"), clock);
    if (!runtime) throw std::runtime_error("the test sign-in was not built");
    runtime_ = *runtime;
    auto restored = runtime_->session()->restore(base::wall_ms() / 1000);
    if (!restored || runtime_->session()->snapshot().state != pl::ProductSessionState::SignedIn)
      throw std::runtime_error("the test sign-in did not restore");
    source_ = {runtime_, std::make_shared<pl::TokenLock>(), clock};
  }

  pl::ProductDiscoveryAuthority authority() const {
    const auto identity = *runtime_->session()->snapshot().identity;
    return pl::ProductDiscoveryAuthority(counter_, source_, pl::product_discovery_account_binding(identity),
                                         counter_->load());
  }
  void sign_out() { counter_->fetch_add(1); }

 private:
  std::shared_ptr<pl::NativeProductAuth> runtime_;
  pl::ProductDiscoveryAuthoritySource source_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_ = std::make_shared<std::atomic<std::uint64_t>>(1);
};

// A clock that stands still until armed and then moves by `step` at every reading, so that a wait of
// seconds ends after a few readings whatever the machine's speed; the waits' outcomes are what the
// tests look at, never their length.
class SteppingClock final : public base::Clock {
 public:
  std::uint64_t now_ms() const override { return base::wall_ms(); }
  base::MonoTime now_mono() const override {
    const auto step = step_ns_.load();
    return base::MonoTime(std::chrono::nanoseconds(mono_ns_.fetch_add(step) + step)) + base_offset_;
  }
  void arm(std::chrono::milliseconds step) {
    step_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(step).count());
  }
  // Moves forward by `step` once (from any thread).
  void advance(std::chrono::milliseconds step) {
    mono_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(step).count());
  }

 private:
  const base::MonoTime::duration base_offset_ = base::mono_now().time_since_epoch();
  mutable std::atomic<std::int64_t> mono_ns_{0};
  std::atomic<std::int64_t> step_ns_{0};
};

// The certificate fingerprint line of a description made from `seed`.
inline std::string fingerprint_of(std::string_view seed) {
  const auto digest = base::sha256(seed);
  std::string out;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

inline std::string description(std::string_view type, std::string_view fingerprint) {
  return fmt::format(
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\na=setup:{}\r\na=fingerprint:sha-256 {}\r\na=sctp-port:5000\r\n",
      type == "offer" ? "actpass" : "active", fingerprint);
}

// The session gate as the channel's stand-in.
class GateChannel final : public wsc::SessionChannel {
 public:
  explicit GateChannel(rt::AdmittedSession session, std::string peer_fingerprint)
      : gate_(std::move(session)), peer_fingerprint_(std::move(peer_fingerprint)) {}
  base::Expected<void, rt::NativeError> renew(const rt::SessionGrant& grant) override {
    if (grant.wire().peer_fingerprint != peer_fingerprint_)
      return std::unexpected(rt::NativeError(rt::TransportError::plain(rt::TransportErrorKind::PeerFingerprintMismatch)));
    std::lock_guard lock(mutex_);
    auto renewed = gate_.renew_verified(grant, rt::now_ms());
    if (!renewed) return std::unexpected(rt::NativeError(renewed.error()));
    return {};
  }
  rt::AdmittedSession session() const {
    std::lock_guard lock(mutex_);
    return gate_.session();
  }

 private:
  mutable std::mutex mutex_;
  rt::ActiveSessionGate gate_;
  std::string peer_fingerprint_;
};

// What a DescriptionPeer did, readable after the negotiation consumed it.
struct PeerRecord {
  std::vector<std::string> calls;
  std::string local_fingerprint;
  std::optional<rt::NativeError> admission_error;
};

class DescriptionPeer final : public wsc::SessionPeer {
 public:
  DescriptionPeer(std::string side, std::shared_ptr<PeerRecord> record, bool opens = true)
      : side_(std::move(side)), record_(std::move(record)), opens_(opens) {
    record_->local_fingerprint = fingerprint_of(side_ + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  }
  // A description reads when it has the lines every description starts with.
  bool reads_description(std::string_view sdp, DescriptionType) const override {
    return sdp.starts_with("v=0\r\n") && sdp.find("\r\nm=") != std::string_view::npos;
  }
  base::Expected<std::string, rt::NativeError> local_description() override {
    record_->calls.push_back("local_description");
    return description(side_ == "viewer" ? "offer" : "answer", record_->local_fingerprint);
  }
  base::Expected<void, rt::NativeError> admit_remote(std::string_view remote_sdp, const rt::AdmissionExpectation& expected,
                                                     const rt::SessionGrant& grant, std::uint64_t now_ms) override {
    record_->calls.push_back("admit_remote");
    auto fingerprint = workspace_signaling::sdp_fingerprint(remote_sdp);
    if (!fingerprint) return std::unexpected(fingerprint.error().native());
    rt::AdmissionExpectation actual = expected;
    actual.peer_fingerprint = *fingerprint;
    auto admitted = verifier_.admit(grant, actual, now_ms);
    if (!admitted) {
      record_->admission_error = rt::NativeError(admitted.error());
      return std::unexpected(*record_->admission_error);
    }
    admitted_ = std::move(*admitted);
    remote_fingerprint_ = *fingerprint;
    return {};
  }
  std::unique_ptr<wsc::SessionChannel> into_channel() override {
    record_->calls.push_back("into_channel");
    if (!opens_ || !admitted_) return nullptr;
    return std::make_unique<GateChannel>(*admitted_, remote_fingerprint_);
  }
  void close() override { record_->calls.push_back("close"); }

 private:
  std::string side_;
  std::shared_ptr<PeerRecord> record_;
  bool opens_ = true;
  rt::AdmissionVerifier verifier_;
  std::optional<rt::AdmittedSession> admitted_;
  std::string remote_fingerprint_;
};

inline wsc::PeerFactory description_peers(std::string side, std::shared_ptr<PeerRecord> record, bool opens = true) {
  return [side = std::move(side), record = std::move(record), opens]()
             -> base::Expected<std::unique_ptr<wsc::SessionPeer>, rt::NativeError> {
    return std::unique_ptr<wsc::SessionPeer>(std::make_unique<DescriptionPeer>(side, record, opens));
  };
}

// One enrolled device of the test account: its key, identifier and incarnation, and the identity
// the gateway client signs with.
struct TestDevice {
  std::string id;
  std::string incarnation;
  wsc::GatewayIdentityRef identity;
};

inline TestDevice make_device(const std::string& id, const SignedInAccount& account,
                              const rt::ServerClockRef& server_clock) {
  auto key = workspace_discovery_persistence::generate_device_identity();
  if (!key) throw std::runtime_error("no device key");
  TestDevice device{id, "inc-" + id, nullptr};
  device.identity = std::make_shared<wsc::GatewayIdentity>(
      wsc::GatewayIdentity{std::move(*key), id, device.incarnation, account.authority(), server_clock});
  return device;
}

inline std::string seed_device_json(const TestDevice& device) {
  const auto& key = device.identity->device_key.public_key;
  return fmt::format(R"({{"id":"{}","displayName":"{}","publicKey":"{}","incarnation":"{}"}})", device.id, device.id,
                     base::base64url_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())),
                     device.incarnation);
}

}  // namespace gateway_test
