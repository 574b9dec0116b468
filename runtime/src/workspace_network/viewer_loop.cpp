#include "workspace_network/viewer_loop.hpp"

#include <limits>

#include "workspace_network/host_loop.hpp"
#include "workspace_network/session_pump.hpp"
#include "workspace_replication/records.hpp"
#include "workspace_signaling_client/messages.hpp"

namespace workspace_network {

namespace dc = document_client;
namespace wr = workspace_replication;
namespace wdoc = workspace_document;

std::string_view route_text(const std::optional<workspace_webrtc::PathObservation>& route) {
  if (!route) return route_unknown;
  return route->relayed ? route_relay : route_direct;
}

namespace {

constexpr std::string_view dictation_prefix = "{\"dictation_reply\":";
constexpr std::uint64_t page_limit = 12288;

bool status_connected(const std::string& status) { return status.size() >= 9 && status.starts_with("Connected"); }

void set_status(SharedView& view, std::string_view text) {
  std::lock_guard lock(view.mutex);
  view.view.status = std::string(text);
}

// What the reconnection loop keeps from one session to the next.
struct ViewerState {
  explicit ViewerState(const base::Clock& clock) : documents(clock) {}
  std::map<std::string, std::optional<wdoc::Assembly>> pending_reads;
  std::set<std::string> awaiting;
  std::optional<wr::ViewerStream> stream;
  std::optional<wr::StreamBinding> binding;
  dc::Client documents;
};

bool live(const wr::ViewerStream& stream) { return stream.cursor().has_value() && !stream.staging(); }

// One admitted session; every step that fails ends it.
class Session {
 public:
  Session(ViewerThreadInputs& in, ViewerState& state, SessionLink& link, std::string route)
      : in_(in), state_(state), link_(link), route_(std::move(route)) {}

  void run() {
    const wr::StreamBinding binding{in_.remote_workspace, link_.session().host_incarnation};
    if (!state_.binding || !(*state_.binding == binding)) {
      state_.stream.emplace(binding);
      state_.binding = binding;
    }
    state_.documents.attach(binding, view_ref());
    {
      std::lock_guard lock(in_.view->mutex);
      in_.view->view.host_incarnation = binding.host_incarnation;
    }
    SessionPump pump(link_, in_.gateway_address, in_.identity, in_.seams);
    pump_ = &pump;
    // A control queued while the loop waits ends the wait: when none went out since the last
    // tick it goes out at once, so the pace stays one queued control a tick.
    in_.controls.set_on_send(pump.waker());
    if (!start(binding)) return;
    base::MonoTime next_tick = base::mono_now();
    for (;;) {
      if (!in_.identity->authority.is_current()) return;
      SessionPump::Event event = pump.next(next_tick, in_.stop);
      if (std::holds_alternative<SessionPump::Ended>(event)) return;
      if (auto* message = std::get_if<SessionPump::Message>(&event)) {
        if (!incoming(message->bytes)) return;
        // What came in is in the view now (a batch, a receipt, the record stream): the page
        // draws it in its next frame instead of at its next repaint.
        if (in_.wake) in_.wake->wake();
      } else if (base::mono_now() < next_tick) {
        if (!taken_since_tick_) {
          if (!take_control()) return;
          taken_early_ = taken_since_tick_;
        }
      } else {
        // Ticks missed while the loop was busy fire back to back until the schedule caught up.
        next_tick += viewer_tick;
        if (!tick()) return;
      }
    }
  }

 private:
  dc::ViewRef view_ref() { return dc::ViewRef{in_.view->mutex, in_.view->view}; }

  bool send_text(std::string_view text) {
    return link_.send(rt::Lane::Control, rt::Bytes(text.begin(), text.end())).has_value();
  }
  bool send_control(const wc::ClientControl& control) {
    auto text = wc::write_control(control);
    return text && send_text(*text);
  }

  bool start(const wr::StreamBinding& binding) {
    const std::uint64_t cursor = state_.stream->cursor().value_or(std::numeric_limits<std::uint64_t>::max());
    auto catchup = wr::write_message(wr::message::CatchupRequest{binding, cursor});
    if (!catchup || !send_text(*catchup)) return false;
    if (!send_probe()) return false;
    next_hearing_ = base::mono_now() + probe_interval;
    pump_->expect_within(host_answer_bound);
    // Receipts of commands still open are asked for again after every reconnection.
    for (const std::string& id : state_.awaiting)
      if (!send_control(wc::ReceiptQuery{id})) return false;
    return true;
  }

  bool send_probe() {
    ++probes_sent_;
    wc::ReadControl probe{std::string(wc::document_sync_probe),
                          wdoc::Request{wdoc::Document{wdoc::surface::Workspace{}}, std::nullopt, 0, 1}};
    return send_control(probe);
  }

  // Every second the host owes the session a frame. Once it has answered the first probe (with its
  // capabilities or as a host without them) the probe goes with each of those seconds, the first
  // repetition at once, so that the host soon knows this viewer repeats it and may read its
  // silence; until then a host that is still starting sends its clock every second.
  bool keep_hearing() {
    const bool answered = state_.documents.sync_support() != dc::SyncSupport::Unknown;
    const bool first_repetition = answered && probes_sent_ == 1;
    if (!first_repetition && base::mono_now() < next_hearing_) return true;
    next_hearing_ = base::mono_now() + probe_interval;
    if (answered && !send_probe()) return false;
    pump_->expect_within(host_answer_bound);
    return true;
  }

  bool incoming(const std::string& bytes) {
    if (bytes.size() >= 19 && std::string_view(bytes).starts_with(dictation_prefix)) {
      auto value = base::json::parse(bytes);
      if (value) {
        std::lock_guard lock(in_.view->mutex);
        in_.view->view.push_event(std::move(*value));
      }
      return true;
    }
    switch (state_.documents.packet(bytes, view_ref())) {
      case dc::Outcome::Handled: return true;
      case dc::Outcome::Failed: return false;
      case dc::Outcome::NotHandled: break;
    }
    if (auto reply = wc::read_reply(bytes)) {
      switch (state_.documents.response(*reply, view_ref())) {
        case dc::Outcome::Handled: return true;
        case dc::Outcome::Failed: return false;
        case dc::Outcome::NotHandled: break;
      }
      return this->reply(std::move(*reply));
    }
    auto message = wr::read_message(bytes);
    if (!message) return false;
    if (!state_.stream->apply(std::move(*message))) return false;
    std::lock_guard lock(in_.view->mutex);
    if (live(*state_.stream)) {
      in_.view->view.records = std::make_shared<const wr::RecordSet>(state_.stream->records());
      in_.view->view.status = route_;
    } else {
      in_.view->view.status = std::string(status_synchronizing);
    }
    return true;
  }

  bool reply(wc::Reply reply) {
    if (auto* clock = std::get_if<wc::HostClock>(&reply)) {
      std::lock_guard lock(in_.view->mutex);
      in_.view->view.host_clock = HostClockSample{clock->now_ms, base::mono_now()};
      if (live(*state_.stream)) in_.view->view.status = route_;
      return true;
    }
    if (auto* receipt = std::get_if<wc::CommandReceipt>(&reply)) {
      if (receipt->outcome >= wc::Outcome::Queued) state_.awaiting.erase(receipt->id);
      const std::string id = receipt->id;
      return store_reply(id, std::move(reply));
    }
    if (auto* refused = std::get_if<wc::CommandRefused>(&reply)) {
      state_.awaiting.erase(refused->id);
      const std::string id = refused->id;
      return store_reply(id, std::move(reply));
    }
    if (auto* refused = std::get_if<wc::SessionRefused>(&reply)) {
      // The host serves no more sessions of this device, or none at all, now: the view says why
      // until the next attempt connects or fails otherwise, and the session ends.
      if (refused->reason == wc::session_capacity)
        set_status(*in_.view, wsc::user_message(rt::SignalingError(rt::SignalingErrorKind::Capacity)));
      return false;
    }
    if (auto* page = std::get_if<wc::DocumentPage>(&reply)) return paged(std::move(*page));
    if (auto* refused = std::get_if<wc::DocumentRefused>(&reply)) {
      state_.pending_reads.erase(refused->id);
      std::lock_guard lock(in_.view->mutex);
      auto& errors = in_.view->view.document_errors;
      if (errors.size() >= max_view_document_errors) errors.clear();
      errors.insert_or_assign(refused->id, refused->detail);
      return true;
    }
    // Capabilities belong to the document client, which has consumed or failed them.
    return true;
  }

  bool store_reply(const std::string& id, wc::Reply reply) {
    std::lock_guard lock(in_.view->mutex);
    auto& replies = in_.view->view.replies;
    if (replies.size() < RemoteView::max_replies || replies.contains(id)) {
      replies.insert_or_assign(id, std::move(reply));
      return true;
    }
    for (auto it = replies.begin(); it != replies.end(); ++it) {
      if (!state_.awaiting.contains(it->first)) {
        replies.erase(it);
        replies.insert_or_assign(id, std::move(reply));
        return true;
      }
    }
    // Every stored reply belongs to a command still awaited: nothing may be dropped.
    return false;
  }

  bool paged(wc::DocumentPage page) {
    auto pending = state_.pending_reads.find(page.id);
    if (page.page.document.key() != page.id || pending == state_.pending_reads.end()) return false;
    if (!pending->second) pending->second.emplace();
    auto applied = pending->second->apply(page.page);
    if (!applied) {
      {
        std::lock_guard lock(in_.view->mutex);
        auto& errors = in_.view->view.document_errors;
        if (errors.size() >= max_view_document_errors) errors.clear();
        errors.insert_or_assign(page.id, applied.error());
      }
      state_.pending_reads.erase(pending);
      return true;
    }
    if (!*applied) {
      const std::uint64_t next = page.page.offset + page.page.bytes.size();
      return send_control(
          wc::ReadControl{page.id, wdoc::Request{page.page.document, page.page.revision, next, page_limit}});
    }
    auto value = base::json::parse(**applied);
    if (!value) return false;
    {
      std::lock_guard lock(in_.view->mutex);
      auto& documents = in_.view->view.documents;
      if (documents.size() >= max_view_documents && !documents.contains(page.id)) documents.erase(documents.begin());
      auto held = documents.find(page.id);
      if (held == documents.end() || !held->second || *held->second != *value)
        documents.insert_or_assign(page.id, std::make_shared<const base::json::Value>(std::move(*value)));
      in_.view->view.document_errors.erase(page.id);
    }
    state_.pending_reads.erase(page.id);
    return true;
  }

  // The pending-read rule: a repeated first page and a ninth new document are dropped silently.
  bool read(wc::ReadControl read) {
    const bool pending = state_.pending_reads.contains(read.id);
    if (read.request.offset == 0 && pending) return true;
    if (!pending && state_.pending_reads.size() >= max_pending_reads) return true;
    state_.pending_reads.try_emplace(read.id);
    return send_control(read);
  }

  bool command(wc::CommandControl control) {
    const std::string id = control.command.id;
    if (state_.awaiting.size() >= max_awaiting_receipts) {
      std::lock_guard lock(in_.view->mutex);
      auto& replies = in_.view->view.replies;
      if (replies.size() >= RemoteView::max_replies) replies.erase(replies.begin());
      replies.insert_or_assign(id, wc::CommandRefused{id, std::string(too_many_awaiting)});
      return true;
    }
    state_.awaiting.insert(id);
    auto pieces = wc::fragments(wc::ClientControl(std::move(control)));
    if (!pieces) return false;
    for (const auto& piece : *pieces) {
      auto text = wc::write_fragment(piece);
      if (!text || !send_text(*text)) return false;
    }
    return true;
  }

  bool tick() {
    if (!keep_hearing()) return false;
    auto outgoing = state_.documents.outgoing(view_ref());
    if (!outgoing) return false;
    for (auto& control : *outgoing) {
      if (auto* r = std::get_if<wc::ReadControl>(&control)) {
        if (!read(std::move(*r))) return false;
      } else if (!send_control(control)) {
        return false;
      }
    }
    // A control that went out early counts for this tick.
    taken_since_tick_ = false;
    if (std::exchange(taken_early_, false)) return true;
    return take_control();
  }

  // The one queued control of a tick that goes on to the host, if any waits. A control that the
  // document client keeps (the page's look at a document it follows) sends nothing and does not
  // count: the next one is taken in its place, so that a command queued behind the page's
  // refresh of its documents goes out in this tick rather than several ticks later.
  bool take_control() {
    for (std::size_t looked = 0; looked < control_capacity; ++looked) {
      auto queued = in_.controls.try_recv();
      if (!queued) return true;
      switch (state_.documents.intercept(*queued, view_ref())) {
        case dc::Outcome::Handled: continue;
        case dc::Outcome::Failed: return false;
        case dc::Outcome::NotHandled: break;
      }
      taken_since_tick_ = true;
      if (auto* r = std::get_if<wc::ReadControl>(&*queued)) return read(std::move(*r));
      if (auto* c = std::get_if<wc::CommandControl>(&*queued)) return command(std::move(*c));
      return send_control(*queued);
    }
    return true;
  }

  ViewerThreadInputs& in_;
  ViewerState& state_;
  SessionLink& link_;
  std::string route_;
  SessionPump* pump_ = nullptr;
  std::uint64_t probes_sent_ = 0;
  base::MonoTime next_hearing_;
  // A queued control went out since the last tick; one went out early, ahead of its tick.
  bool taken_since_tick_ = false;
  bool taken_early_ = false;
};

}  // namespace

std::optional<OpenSession> viewer_attempt(const ViewerThreadInputs& in, std::unique_ptr<wsc::GatewayClient>& gateway) {
  // A stop gives up every wait on the gateway at once (the connection, a reply, the host's
  // answer); the loop then closes the offered session at the gateway and ends, writing nothing
  // more into the view.
  wsc::GatewayOptions options = in.seams.gateway;
  options.cancelled = [stop = in.stop] { return stop_requested(stop); };
  auto connected = wsc::GatewayClient::connect(in.gateway_address, gateway_identity(*in.identity), std::move(options));
  if (!connected) {
    if (!stop_requested(in.stop)) set_status(*in.view, wsc::user_message(connected.error()));
    return std::nullopt;
  }
  gateway = std::move(*connected);
  auto config = in.seams.ice();
  if (!config) return std::nullopt;
  auto channel =
      gateway->viewer(in.remote_workspace, in.seams.peers(*config, workspace_webrtc::Side::Viewer, in.verifier));
  if (!channel) {
    if (!stop_requested(in.stop)) set_status(*in.view, wsc::user_message(channel.error()));
    return std::nullopt;
  }
  std::unique_ptr<SessionLink> link = as_link(std::move(*channel));
  if (!link) {
    set_status(*in.view, wsc::user_message(rt::SignalingError(rt::SignalingErrorKind::PeerConnectionFailed)));
    return std::nullopt;
  }
  std::string route(route_text(link->path_observation()));
  return OpenSession{std::move(link), std::move(route)};
}

void viewer_thread(ViewerThreadInputs inputs) {
  inputs.seams = completed(std::move(inputs.seams));
  if (!inputs.verifier) inputs.verifier = std::make_shared<rt::SharedVerifier>();
  const base::Clock& clock = inputs.seams.gateway.clock ? *inputs.seams.gateway.clock : base::system_clock();
  ViewerState state(clock);
  for (;;) {
    if (stop_requested(inputs.stop)) return;
    if (!inputs.identity->authority.is_current()) return;
    std::unique_ptr<wsc::GatewayClient> gateway;
    if (auto open = viewer_attempt(inputs, gateway)) {
      Session(inputs, state, *open->link, std::move(open->route)).run();
      open->link->close();
    }
    // The pending session (whether it failed, ended or was cut short) is closed at the gateway.
    if (gateway) gateway->close_pending();
    if (stop_requested(inputs.stop)) return;
    state.pending_reads.clear();
    state.documents.disconnected();
    if (state.stream) state.stream->drop_staging();
    {
      std::lock_guard lock(inputs.view->mutex);
      std::string& status = inputs.view->view.status;
      if (status == status_connecting || status == status_synchronizing || status_connected(status))
        status = std::string(status_reconnecting);
    }
    if (inputs.seams.pause(inputs.stop, reconnect_pause)) return;
  }
}

ThreadStarter product_threads(ThreadShare share) {
  ThreadStarter threads;
  // The share is the thread's last parameter to go: it is dropped once the body has returned and
  // everything the body owned is gone.
  threads.host = [share](HostThreadInputs inputs) {
    return base::start_worker(
        "workspace-webrtc-host", [](HostThreadInputs in, ThreadShare) { host_thread(std::move(in)); },
        std::move(inputs), share);
  };
  threads.viewer = [share](ViewerThreadInputs inputs) {
    return base::start_worker(
        "workspace-webrtc-viewer", [](ViewerThreadInputs in, ThreadShare) { viewer_thread(std::move(in)); },
        std::move(inputs), share);
  };
  return threads;
}

}  // namespace workspace_network
