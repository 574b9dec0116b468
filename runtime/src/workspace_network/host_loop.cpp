#include "workspace_network/host_loop.hpp"

#include "workspace_network/host_dictation.hpp"

#include "workspace_network/session_pump.hpp"
#include "workspace_signaling_client/messages.hpp"

namespace workspace_network {

namespace ds = document_server;

ConnectionSlots::Permit& ConnectionSlots::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
    device_ = std::move(other.device_);
    session_ = std::move(other.session_);
  }
  return *this;
}

void ConnectionSlots::Permit::release() {
  if (!held_) return;
  {
    std::lock_guard lock(held_->mutex);
    --held_->total;
    auto device = held_->devices.find(device_);
    if (device != held_->devices.end() && --device->second == 0) held_->devices.erase(device);
    if (auto session = held_->sessions.find(session_); session != held_->sessions.end()) held_->sessions.erase(session);
  }
  held_.reset();
}

ConnectionSlots::ConnectionSlots() : held_(std::make_shared<Held>()) {}

std::optional<SlotPermit> ConnectionSlots::take(const std::string& device, const std::string& session) {
  std::lock_guard lock(held_->mutex);
  if (held_->total >= max_host_sessions) return std::nullopt;
  std::size_t& of_device = held_->devices[device];
  if (of_device >= max_device_sessions) return std::nullopt;
  ++of_device;
  ++held_->total;
  held_->sessions.insert(session);
  return Permit(held_, device, session);
}

bool ConnectionSlots::holds(std::string_view session) const {
  std::lock_guard lock(held_->mutex);
  return held_->sessions.contains(session);
}

namespace {

// The session's data channel as the server sends on it.
class LinkTransport final : public ds::Transport {
 public:
  explicit LinkTransport(SessionLink& link) : link_(link) {}
  // The channel's own frame limit bounds every send, so a bounded send needs nothing more.
  bool send(rt::Lane lane, std::string message, bool) override {
    return link_.send(lane, rt::Bytes(message.begin(), message.end())).has_value();
  }

 private:
  SessionLink& link_;
};

// The host side the server hands its requests to.
class HostSide final : public ds::Host {
 public:
  explicit HostSide(ViewerSessionInputs& in) : in_(in) {}
  bool hand_over(ds::Handover request) override {
    Control control = std::visit([](auto&& c) -> Control { return std::move(c); }, std::move(request.control));
    return in_.requests
        .try_send(HostRequest{std::move(control), std::move(request.context), in_.identity, std::move(request.reply),
                              std::move(request.claim)})
        .has_value();
  }
  void wake() override { in_.wake->wake(); }
  bool authority_current() const override { return in_.identity->authority.is_current(); }
  std::uint64_t session_expiry_ms() const override { return in_.channel->expiry_ms(); }

 private:
  ViewerSessionInputs& in_;
};

std::vector<std::string> published_identifiers(const PublishedStreams& published) {
  std::vector<std::string> out;
  for (const auto& [local, stream] : published) {
    std::lock_guard lock(stream->mutex);
    out.push_back(stream->stream.binding().workspace);
  }
  return out;
}

std::optional<std::pair<base::WorkspaceId, StreamRef>> published_entry(const PublishedStreams& published,
                                                                       std::string_view workspace) {
  for (const auto& [local, stream] : published) {
    std::lock_guard lock(stream->mutex);
    if (stream->stream.binding().workspace == workspace) return std::pair{local, stream};
  }
  return std::nullopt;
}

struct AttemptEnd {
  std::optional<rt::SignalingError> error;  // none: stopped
};

// The refused sessions whose channels are kept open a little longer, so that the refusal they were
// sent reaches the viewer before the close; at most a few, the oldest closed first. Each is closed
// at the gateway too once its channel is, so that it holds none of the gateway's room either,
// whether or not the viewer closes it there.
class Refusals {
 public:
  ~Refusals() { close_due(base::MonoTime::max(), nullptr); }
  // Tells the viewer why, then keeps its channel until the refusal had time to arrive.
  void refuse(std::unique_ptr<SessionLink> link, wsc::GatewayClient& client) {
    const std::string text = *wc::write_reply(wc::SessionRefused{std::string(wc::session_capacity)});
    if (!link->send(rt::Lane::Control, rt::Bytes(text.begin(), text.end()))) {
      close(std::move(link), &client);
      return;
    }
    if (lingering_.size() >= max_lingering_refusals) {
      close(std::move(lingering_.front().link), &client);
      lingering_.erase(lingering_.begin());
    }
    lingering_.push_back(Lingering{std::move(link), base::mono_now() + refusal_linger});
  }
  // Closes those whose time is up; `client`: the gateway connection to close them on, if any.
  void close_due(base::MonoTime now, wsc::GatewayClient* client) {
    std::erase_if(lingering_, [&](Lingering& held) {
      if (held.until > now) return false;
      close(std::move(held.link), client);
      return true;
    });
  }

 private:
  struct Lingering {
    std::unique_ptr<SessionLink> link;
    base::MonoTime until;
  };
  static void close(std::unique_ptr<SessionLink> link, wsc::GatewayClient* client) {
    link->close();
    if (!client) return;
    client->set_pending_session(link->session().session_id);
    client->close_pending();
  }
  std::vector<Lingering> lingering_;
};

// What the host loop's sessions share: the connection slots and the host-request channel's room.
struct Shared {
  ConnectionSlots slots;
  std::shared_ptr<ds::RequestShares> requests = std::make_shared<ds::RequestShares>();
  Refusals refusals;
};

// One admission attempt: a gateway connection polled until it fails or the host is stopped.
AttemptEnd admission_attempt(const HostThreadInputs& in, const std::vector<std::string>& identifiers, Shared& shared,
                             std::unique_ptr<wsc::GatewayClient>& client, base::WorkerGroup& sessions) {
  // A stop ends the attempt at once, whatever it waits for on the gateway: the connection, an
  // offer, the reply to an answer. An offer being answered is then closed at the gateway.
  wsc::GatewayOptions options = in.seams.gateway;
  options.cancelled = [stop = in.stop] { return stop_requested(stop); };
  const auto failed = [&in](rt::SignalingError error) -> AttemptEnd {
    if (stop_requested(in.stop)) return {};
    return {std::move(error)};
  };
  auto connected = wsc::GatewayClient::connect(in.gateway_address, gateway_identity(*in.identity), std::move(options));
  if (!connected) return failed(connected.error());
  client = std::move(*connected);
  for (;;) {
    if (stop_requested(in.stop)) return {};
    shared.refusals.close_due(base::mono_now(), client.get());
    // Read before each poll, so that a bad configuration shows on every cycle.
    auto config = in.seams.ice();
    if (!config) return {rt::SignalingError(config.error())};
    // A replayed offer of a session served here is refused without closing that session.
    auto accepted = client->accept_any(identifiers, in.seams.peers(*config, workspace_webrtc::Side::Host, in.verifier),
                                       [&shared](std::string_view session) { return shared.slots.holds(session); });
    if (!accepted) return failed(accepted.error());
    if (*accepted) {
      std::unique_ptr<SessionLink> link = as_link(std::move(**accepted));
      if (!link) return {rt::SignalingError(rt::SignalingErrorKind::PeerConnectionFailed)};
      // A viewer past the 16th, or past its device's 4th, was negotiated in full; it is told why,
      // its channel closes and polling goes on at once.
      auto slot = shared.slots.take(link->session().source_device, link->session().session_id);
      if (!slot) {
        shared.refusals.refuse(std::move(link), *client);
        continue;
      }
      auto entry = published_entry(in.published, link->session().workspace_id);
      if (!entry) {
        link->close();
        continue;
      }
      ViewerSessionInputs session{std::move(*slot), std::move(link), entry->second, entry->first,
                                  in.requests,      in.gateway_address, in.identity,  in.wake,
                                  in.stop,          in.seams,           in.resamples, shared.requests};
      if (!sessions.start("workspace-host-session", serve_viewer, std::move(session))) continue;
    }
    if (in.seams.pause(in.stop, host_poll_pause)) return {};
  }
}

void host_loop(const HostThreadInputs& in, base::WorkerGroup& sessions) {
  Shared shared;
  const std::vector<std::string> identifiers = published_identifiers(in.published);
  for (;;) {
    if (stop_requested(in.stop)) return;
    if (!in.identity->authority.is_current()) return;
    std::unique_ptr<wsc::GatewayClient> client;
    AttemptEnd end = admission_attempt(in, identifiers, shared, client, sessions);
    if (end.error) {
      in.seams.line("Workspace host connection: " + std::string(wsc::user_message(*end.error)) + " (" +
                    rt::render(*end.error) + ")");
    }
    if (client) client->close_pending();
    if (!end.error) return;
    if (in.seams.pause(in.stop, attempt_pause)) return;
  }
}

}  // namespace

void serve_viewer(ViewerSessionInputs inputs) {
  SessionLink& link = *inputs.channel;
  const rt::AdmittedSession& admitted = link.session();
  LinkTransport transport(link);
  HostSide host(inputs);
  // Declared before the server so that it outlives it; dropping it with the session cancels the
  // session's recording.
  const std::unique_ptr<ds::Dictation> dictation = host_dictation(admitted.workspace_id);
  ds::Inputs server_inputs;
  server_inputs.dictation = dictation.get();
  server_inputs.transport = &transport;
  server_inputs.host = &host;
  server_inputs.stream = inputs.stream;
  server_inputs.admission = ds::Admission{admitted.principal, admitted.source_device, admitted.destination_device,
                                          admitted.workspace_id, admitted.host_incarnation};
  server_inputs.host_device = inputs.identity->device_id;
  server_inputs.workspace = inputs.workspace;
  server_inputs.clock = &base::system_clock();
  server_inputs.shares = inputs.shares;
  {
    SessionPump pump(link, inputs.gateway_address, inputs.identity, inputs.seams);
    server_inputs.on_answer = pump.waker();
    server_inputs.resamples = inputs.resamples;
    ds::Server server(std::move(server_inputs));
    bool serving = server.start().has_value();
    while (serving) {
      // Until the viewer's first message the server has nothing to do on its own.
      const base::MonoTime deadline = server.phase() == ds::Server::Phase::Starting ? base::mono_now() + ds::tick_interval
                                      : server.transferring()                          ? base::mono_now()
                                                                                       : server.next_tick();
      SessionPump::Event event = pump.next(deadline, inputs.stop);
      if (std::holds_alternative<SessionPump::Ended>(event)) break;
      if (auto* message = std::get_if<SessionPump::Message>(&event)) {
        serving = server.step(std::string_view(message->bytes)).has_value();
      } else {
        serving = server.step(std::nullopt).has_value();
      }
      // Every turn owes the next frame from a viewer that keeps repeating its probe; a frame
      // heard since the last turn has paid what that turn owed.
      if (server.probe_repeated()) pump.expect_within(viewer_silence_bound);
    }
    // The viewer learns of the end only from its channel closing.
    link.revoke();
  }
}

void host_thread(HostThreadInputs inputs) {
  inputs.seams = completed(std::move(inputs.seams));
  if (!inputs.verifier) inputs.verifier = std::make_shared<rt::SharedVerifier>();
  base::WorkerGroup sessions;
  if (!inputs.published.empty()) host_loop(inputs, sessions);
  while (!stop_requested(inputs.stop)) wait_or_stop(inputs.stop, std::chrono::seconds(60));
  sessions.join_all();
}

}  // namespace workspace_network
