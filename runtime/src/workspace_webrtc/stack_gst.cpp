// webrtcbin behind the blocking stack interface. Included GLib and GStreamer headers define macros
// (TRUE, MIN, ...) that other sources must not see, so this file is compiled alone, into the
// library "libloomhall-webrtc.so" that the program opens when it first needs a stack (stack.hpp).

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/worker.hpp"
#include "workspace_ice/candidates.hpp"
#include "workspace_webrtc/stack.hpp"
#include "workspace_webrtc/stack_support.hpp"

namespace workspace_webrtc {

using remote_transport::NativeError;
using remote_transport::NativeErrorKind;

namespace detail {
namespace {

// Given both as the label and as the protocol of the channel. The channel is pre-negotiated, so
// neither is announced to the other side; the two ends meet through the fixed id 0 that build()
// sets.
inline constexpr const char* kChannelLabel = "verlith-workspace-v1";
// Above this many bytes waiting in the data channel a write is not yet accepted.
inline constexpr guint64 kSendBufferHigh = 1024 * 1024;
// The receive and send buffers asked for the connected path's socket. The system's default
// receive buffer holds fewer datagrams than one 256 KiB message makes, and every datagram it drops
// stalls the association until SCTP retransmits it, a second later.
inline constexpr int kPathSocketBufferBytes = 4 * 1024 * 1024;
// How long a close waits for the channel's own close to reach the other side.
inline constexpr std::chrono::milliseconds kChannelCloseWait{500};

// Wraps a kind so that one return statement fits every Expected in this file, whatever its value
// type.
std::unexpected<NativeError> fail(NativeErrorKind kind) { return std::unexpected(NativeError(kind)); }

// A promise the session thread waits for with a time limit; the stack may still answer after the
// waiter gave up, so the reply lands in shared state.
struct Reply {
  // Guards `answered` and `reply`, which a thread of the stack writes while the session thread
  // waits on `done`.
  std::mutex mutex;
  std::condition_variable done;
  // Separate from `reply` because an answer may carry no structure at all; a null `reply` alone
  // does not tell "not yet" from "answered with nothing".
  bool answered = false;
  // Owned here until wait() takes it out. A reply that comes after the waiter gave up is freed by
  // the destructor, when the last share of this state goes.
  GstStructure* reply = nullptr;
  ~Reply() {
    if (reply) gst_structure_free(reply);
  }
};

// Turns one asynchronous webrtcbin action into a blocking call: build it, pass promise() to the
// signal, then call wait() or succeeded(). It serves one action, since `answered` is never reset.
class PromiseWait {
 public:
  PromiseWait() : reply_(std::make_shared<Reply>()) {
    // The promise keeps a share of its own on the heap, deleted by the notify function below when
    // the promise is freed. A reply after this object is gone therefore still writes to live
    // memory.
    auto* holder = new std::shared_ptr<Reply>(reply_);
    promise_ = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
          auto& reply = *static_cast<std::shared_ptr<Reply>*>(data);
          // Runs once the promise has its result, so the wait here returns at once. A promise that
          // was interrupted or expired gives a null structure but still wakes the waiter, and
          // wait() then returns null without using up its limit.
          const GstStructure* structure =
              gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
          {
            std::lock_guard lock(reply->mutex);
            reply->answered = true;
            // The reply belongs to the promise and goes with it, so the waiter gets a copy.
            if (structure) reply->reply = gst_structure_copy(structure);
          }
          reply->done.notify_all();
        },
        holder, [](gpointer data) { delete static_cast<std::shared_ptr<Reply>*>(data); });
  }
  // Drops only this side's reference; an action still running in the stack keeps the promise
  // through its own.
  ~PromiseWait() { gst_promise_unref(promise_); }
  PromiseWait(const PromiseWait&) = delete;
  PromiseWait& operator=(const PromiseWait&) = delete;

  GstPromise* promise() const { return promise_; }

  // The reply's copy (owned by the caller) or null when none came in time or it carried an error.
  GstStructure* wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(reply_->mutex);
    // The predicate covers both an answer that came before the wait began and a spurious wake-up.
    reply_->done.wait_for(lock, limit, [&] { return reply_->answered; });
    if (!reply_->answered || !reply_->reply) return nullptr;
    if (gst_structure_has_field(reply_->reply, "error")) return nullptr;
    // Emptying the field passes ownership to the caller, so ~Reply does not free the structure a
    // second time. A second wait() would return null.
    return std::exchange(reply_->reply, nullptr);
  }
  // Whether the stack answered without an error within the limit.
  bool succeeded(std::chrono::milliseconds limit) {
    std::unique_lock lock(reply_->mutex);
    reply_->done.wait_for(lock, limit, [&] { return reply_->answered; });
    // An answer without a structure counts as success, which is how the set-description actions
    // report that they are done. wait() cannot serve them, because it returns null in that case.
    return reply_->answered && !(reply_->reply && gst_structure_has_field(reply_->reply, "error"));
  }

 private:
  std::shared_ptr<Reply> reply_;
  GstPromise* promise_ = nullptr;
};

// Stack operations answer within milliseconds; a stuck stack must not hang the session thread.
inline constexpr std::chrono::seconds kOperationLimit{10};

// The switch has no default, so a compiler can warn about an enumerator left out; a value outside
// the known ones ends as Unspecified. The name functions below are built the same way.
PeerConnectionState connection_state(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::Unspecified;
}

const char* signaling_name(GstWebRTCSignalingState state) {
  switch (state) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE: return "Stable";
    case GST_WEBRTC_SIGNALING_STATE_CLOSED: return "Closed";
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER: return "HaveLocalOffer";
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER: return "HaveRemoteOffer";
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER: return "HaveLocalPranswer";
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER: return "HaveRemotePranswer";
  }
  return "Unspecified";
}

const char* ice_connection_name(GstWebRTCICEConnectionState state) {
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return "New";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "Checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "Connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "Completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "Failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "Disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "Closed";
  }
  return "Unspecified";
}

const char* gathering_name(GstWebRTCICEGatheringState state) {
  switch (state) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW: return "New";
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return "Gathering";
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return "Complete";
  }
  return "Unspecified";
}

const char* dtls_name(GstWebRTCDTLSTransportState state) {
  switch (state) {
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW: return "New";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED: return "Closed";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED: return "Failed";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTING: return "Connecting";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED: return "Connected";
  }
  return "Unspecified";
}

// An absent field and one that holds no string both give an empty string.
std::string string_field(const GstStructure* s, const char* name) {
  const gchar* value = gst_structure_get_string(s, name);
  return value ? std::string(value) : std::string();
}

// The typed getters of a structure do not convert, so a counter stored as 32 bits is missed by the
// 64-bit getter and needs the second try. No value means that the report lacks the counter, which
// differs from a counter of zero.
std::optional<std::uint64_t> counter_field(const GstStructure* s, const char* name) {
  guint64 value64 = 0;
  if (gst_structure_get_uint64(s, name, &value64)) return value64;
  guint value = 0;
  if (gst_structure_get_uint(s, name, &value)) return value;
  return std::nullopt;
}

// Translates one structure of webrtcbin's report. Kinds that the switch does not name come back
// with their id and the default kind, as does an entry without a type, so the report keeps one
// entry for each structure.
StatsEntry stats_entry(const GstStructure* s) {
  StatsEntry entry;
  entry.id = string_field(s, "id");
  GstWebRTCStatsType type{};
  if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return entry;
  switch (type) {
    case GST_WEBRTC_STATS_TRANSPORT: {
      entry.kind = StatsKind::Transport;
      entry.selected_candidate_pair_id = string_field(s, "selected-candidate-pair-id");
      GstWebRTCDTLSTransportState dtls{};
      entry.dtls_state = gst_structure_get(s, "dtls-state", GST_TYPE_WEBRTC_DTLS_TRANSPORT_STATE, &dtls, nullptr)
                             ? dtls_name(dtls)
                             : "Unspecified";
      GstWebRTCICEConnectionState ice{};
      entry.ice_state =
          gst_structure_get(s, "ice-state", GST_TYPE_WEBRTC_ICE_CONNECTION_STATE, &ice, nullptr)
              ? ice_connection_name(ice)
              : "Unspecified";
      break;
    }
    case GST_WEBRTC_STATS_CANDIDATE_PAIR: {
      entry.kind = StatsKind::CandidatePair;
      entry.local_candidate_id = string_field(s, "local-candidate-id");
      entry.remote_candidate_id = string_field(s, "remote-candidate-id");
      // This version of the stack keeps no pair state; it is written as unknown.
      entry.pair_state = "Unspecified";
      // `nominated` is written only when the report has the field; otherwise the entry keeps its
      // default.
      gboolean nominated = FALSE;
      if (gst_structure_get_boolean(s, "nominated", &nominated)) entry.nominated = nominated;
      entry.requests_sent = counter_field(s, "requests-sent");
      entry.requests_received = counter_field(s, "requests-received");
      entry.responses_received = counter_field(s, "responses-received");
      break;
    }
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE: {
      entry.kind = type == GST_WEBRTC_STATS_LOCAL_CANDIDATE ? StatsKind::LocalCandidate : StatsKind::RemoteCandidate;
      entry.candidate_type = string_field(s, "candidate-type");
      break;
    }
    default: break;
  }
  return entry;
}

// The libnice agent under webrtcbin (a new reference), or null for another ICE implementation.
NiceAgent* nice_agent(GstElement* webrtc) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return nullptr;
  NiceAgent* agent = nullptr;
  // The property is looked up first because reading one that the class does not have makes GLib
  // log a warning. An implementation without it leaves `agent` null.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
  // g_object_get returned a reference of its own; the agent has been given one too, so it outlives
  // this release.
  gst_object_unref(ice);
  return agent;
}

const char* nice_candidate_type(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
  }
  return "unknown";
}

// Limits gathering to the configured addresses. It has to run before gathering starts, hence its
// place in build() ahead of the PLAYING state. An empty list adds nothing and leaves libnice to
// choose by itself.
void add_local_addresses(NiceAgent* agent, const std::vector<std::string>& bind_addresses) {
  auto add = [&](const std::string& ip) {
    NiceAddress address;
    nice_address_init(&address);
    if (nice_address_set_from_string(&address, ip.c_str())) nice_agent_add_local_address(agent, &address);
  };
  // Once one address is given by hand libnice gathers on those alone, so an unspecified address
  // stands for every interface address of its family; loopback is never among them.
  for (const std::string& bind : bind_addresses) {
    // Cuts the port at the last colon, since an IPv6 address has colons of its own: "[::]:0" gives
    // "[::]", and the next step strips the brackets to "::". The port is not used here.
    const std::size_t colon = bind.rfind(':');
    std::string host = colon == std::string::npos ? bind : bind.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto parsed = workspace_ice::IpAddress::parse(host);
    // An entry that does not parse is skipped and the rest still count.
    if (!parsed) continue;
    if (!parsed->is_unspecified()) {
      add(host);
      continue;
    }
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    for (GList* item = ips; item; item = item->next) {
      const std::string ip = static_cast<const char*>(item->data);
      auto local = workspace_ice::IpAddress::parse(ip);
      if (local && local->v6 == parsed->v6) add(ip);
    }
    // The list and its strings belong to the caller, so both are freed.
    g_list_free_full(ips, g_free);
  }
}

// The calls of Stack arrive on session threads, the signal callbacks on the stack's own threads
// and bus messages on the worker. They meet in `handler_`, in the atomic `closed_` and in two
// pairs of mutex and condition variable, one for send() and one for the channel's close.
class GstStack final : public Stack {
 public:
  GstStack(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}
  // close() comes first because it disconnects the callbacks from `webrtc_` and `channel_`, which
  // must still be alive for that. The worker is joined before the bus source is destroyed, as it
  // may be dispatching that source, whose callback points at this object. The null checks let the
  // destructor run after a build() that stopped halfway.
  ~GstStack() override {
    close();
    if (channel_) g_object_unref(channel_);
    if (agent_) g_object_unref(agent_);
    if (webrtc_) gst_object_unref(webrtc_);
    if (pipeline_) gst_object_unref(pipeline_);
    if (loop_) g_main_loop_quit(loop_);
    worker_.join();
    if (bus_source_) {
      g_source_destroy(bus_source_);
      g_source_unref(bus_source_);
    }
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
  }

  // Called once, right after construction and before the stack is shared. A failure returns at
  // once without cleaning up: create_stack() then drops the object, and the destructor releases
  // what exists so far.
  base::Expected<void, NativeError> build(const workspace_ice::NativeConfig& config, Side side) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { gst_init(nullptr, nullptr); });
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) return fail(NativeErrorKind::WebRtc);
    // Turns the floating reference into one held by this object, apart from the one the pipeline
    // takes in the next line. `webrtc_` thus stays valid for disconnecting the handlers, and the
    // destructor gives it back.
    gst_object_ref_sink(webrtc_);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);

    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
                 config.relay_only ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
                 nullptr);
    StackServers servers = stack_servers(config);
    if (servers.stun) g_object_set(webrtc_, "stun-server", servers.stun->c_str(), nullptr);
    // Servers that the stack will not use are written to the trace and do not stop the build.
    for (const std::string& unused : servers.unused) handler_->trace->event(unused);
    for (const base::SecretText& turn : servers.turn) {
      const std::string address(turn.str());
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc_, "add-turn-server", address.c_str(), &added);
      // A TURN server that webrtcbin refuses ends the build, unlike the unused ones above.
      if (!added) return fail(NativeErrorKind::WebRtc);
    }
    agent_ = nice_agent(webrtc_);
    if (agent_) add_local_addresses(agent_, config.udp_bind_addresses);
    // Connected while the pipeline is still stopped, so that no state change is missed.
    connect_handlers();

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    bus_source_ = gst_bus_create_watch(bus);
    // The watch source holds the bus by itself.
    gst_object_unref(bus);
    GstBusFunc on_message = [](GstBus*, GstMessage* message, gpointer data) -> gboolean {
      static_cast<GstStack*>(data)->on_bus(message);
      return G_SOURCE_CONTINUE;
    };
    // A bus source calls its callback as a GstBusFunc, GLib's usual cast through GCallback.
    g_source_set_callback(bus_source_, reinterpret_cast<GSourceFunc>(reinterpret_cast<GCallback>(on_message)), this,
                          nullptr);
    // Attached before the worker starts, so the loop finds the source from its first turn.
    g_source_attach(bus_source_, context_);
    auto worker = base::start_joined_worker(side == Side::Host ? "workspace-webrtc-host" : "workspace-webrtc-viewer",
                                            [context = context_, loop = loop_] {
                                              // Makes this context the thread's default while the
                                              // loop runs, so GLib work started on the worker that
                                              // asks for the default context lands here and not on
                                              // the program's global one.
                                              g_main_context_push_thread_default(context);
                                              g_main_loop_run(loop);
                                              g_main_context_pop_thread_default(context);
                                            });
    if (!worker) return fail(NativeErrorKind::WebRtc);
    worker_ = std::move(*worker);

    // Has to come before the data channel: webrtcbin creates one only after it has left its
    // initial NULL state.
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return fail(NativeErrorKind::WebRtc);
    }
    // "negotiated" with a fixed id means that both sides create the channel themselves and nothing
    // is announced in band, so the two ends must agree on these options. That is also why
    // connect_handlers() can close whatever arrives as an announced channel.
    GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, "negotiated",
                                              G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, 0, "protocol", G_TYPE_STRING,
                                              kChannelLabel, nullptr);
    g_signal_emit_by_name(webrtc_, "create-data-channel", kChannelLabel, options, &channel_);
    gst_structure_free(options);
    if (!channel_) return fail(NativeErrorKind::WebRtc);
    // No description has been set yet, so the channel cannot open before its callbacks are in
    // place.
    connect_channel(channel_);
    return {};
  }

  base::Expected<SessionDescription, NativeError> create_offer() override { return create("create-offer"); }
  base::Expected<SessionDescription, NativeError> create_answer() override { return create("create-answer"); }

  base::Expected<void, NativeError> set_local(const SessionDescription& description) override {
    return set("set-local-description", description);
  }
  base::Expected<void, NativeError> set_remote(const SessionDescription& description) override {
    return set("set-remote-description", description);
  }

  base::Expected<void, NativeError> add_candidate(const std::string& candidate) override {
    // The 0 is the index of the media section, the one that carries the data channel. The signal
    // hands no result back, so the call returns success without knowing what the stack made of the
    // candidate.
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", 0u, candidate.c_str());
    return {};
  }

  std::optional<SessionDescription> local_description() override {
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(webrtc_, "local-description", &description, nullptr);
    // Null until a local description has been set.
    if (!description) return std::nullopt;
    // from_gst() copies the text, so the description that the property getter returned can be
    // freed right after.
    SessionDescription result = from_gst(description);
    gst_webrtc_session_description_free(description);
    return result;
  }

  bool send(const std::vector<std::uint8_t>& bytes, std::chrono::steady_clock::time_point deadline) override {
    if (closed_.load()) return false;
    // g_bytes_new copies the message, so the caller's vector need not outlive the call.
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* error = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
    g_bytes_unref(data);
    if (error) g_error_free(error);
    if (!sent) return false;
    // The channel takes every write into its buffer; a write counts as accepted once the buffer
    // has drained below the mark again, which is what bounds the memory a slow peer can hold.
    std::unique_lock lock(send_mutex_);
    while (true) {
      guint64 buffered = 0;
      g_object_get(channel_, "buffered-amount", &buffered, nullptr);
      // Example: with 900 KiB waiting, a message of 256 KiB brings the buffer to 1156 KiB, above
      // the mark of 1024 KiB, and the call waits. Exactly 1024 KiB is accepted.
      if (buffered <= kSendBufferHigh) return true;
      // False at this point does not take the message back: it is already in the channel's buffer
      // and may still reach the other side.
      if (closed_.load() || std::chrono::steady_clock::now() >= deadline) return false;
      // The low-mark signal fires only at half the mark, so the 50 ms step notices sooner that the
      // buffer is between the two. It also bounds the delay when close() notifies just before this
      // wait begins, since close() does not take `send_mutex_`.
      send_room_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    }
  }

  std::optional<StatsReport> stats(std::chrono::milliseconds limit) override {
    PromiseWait wait;
    // The null pad asks for statistics of the whole connection and not of a single media stream.
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, wait.promise());
    GstStructure* reply = wait.wait(limit);
    if (!reply) return std::nullopt;
    StatsReport report;
    gst_structure_foreach(
        reply,
        [](GQuark, const GValue* value, gpointer data) -> gboolean {
          // Each statistic is a nested structure in a field of the reply; fields of other types
          // are passed over.
          if (GST_VALUE_HOLDS_STRUCTURE(value)) {
            static_cast<StatsReport*>(data)->push_back(stats_entry(gst_value_get_structure(value)));
          }
          return TRUE;
        },
        &report);
    gst_structure_free(reply);
    // Runs on the finished translation, because it first looks whether webrtcbin reported a
    // transport itself.
    add_transport_entries(report);
    return report;
  }

  // webrtcbin reports transports only for media; a session that carries nothing but its data
  // channel gets its transport, selected pair and candidates from the ICE agent itself.
  void add_transport_entries(StatsReport& report) {
    // Appends up to four entries linked by made-up ids: the transport names "pair-selected", and
    // that pair names "local-selected" and "remote-selected". A reader can follow them like a
    // report from webrtcbin. Without a selected pair only the transport is added.
    for (const StatsEntry& entry : report) {
      if (entry.kind == StatsKind::Transport) return;
    }
    StatsEntry transport;
    transport.id = "transport-data-channel";
    transport.kind = StatsKind::Transport;
    GstWebRTCICEConnectionState ice{};
    g_object_get(webrtc_, "ice-connection-state", &ice, nullptr);
    transport.ice_state = ice_connection_name(ice);
    transport.dtls_state = "Unspecified";
    if (GObject* dtls = dtls_transport()) {
      GstWebRTCDTLSTransportState state{};
      g_object_get(dtls, "state", &state, nullptr);
      transport.dtls_state = dtls_name(state);
      g_object_unref(dtls);
    }
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    bool selected = false;
    // One bundled stream; its identifier is the agent's to choose, and it numbers from 1.
    for (guint stream = 1; agent_ && !selected && stream <= 4; ++stream) {
      // Component 1 is the one that carries the data. The candidates still belong to the agent and
      // are not freed here. With no agent the loop does not run and `selected` stays false.
      selected = nice_agent_get_selected_pair(agent_, stream, 1, &local, &remote) && local && remote;
    }
    if (selected) transport.selected_candidate_pair_id = "pair-selected";
    report.push_back(transport);
    if (!selected) return;
    StatsEntry pair;
    pair.id = "pair-selected";
    pair.kind = StatsKind::CandidatePair;
    pair.local_candidate_id = "local-selected";
    pair.remote_candidate_id = "remote-selected";
    // The agent names this pair as the selected one, so state and nomination are filled in from
    // that fact. The request counters stay unset, as nothing here supplies them.
    pair.pair_state = "Succeeded";
    pair.nominated = true;
    report.push_back(pair);
    StatsEntry local_entry;
    local_entry.id = "local-selected";
    local_entry.kind = StatsKind::LocalCandidate;
    local_entry.candidate_type = nice_candidate_type(local->type);
    report.push_back(local_entry);
    StatsEntry remote_entry;
    remote_entry.id = "remote-selected";
    remote_entry.kind = StatsKind::RemoteCandidate;
    remote_entry.candidate_type = nice_candidate_type(remote->type);
    report.push_back(remote_entry);
  }

  // The DTLS transport under the data channel's SCTP association (a new reference), or null.
  GObject* dtls_transport() {
    // Null while webrtcbin has no SCTP transport, which callers must expect early in a session.
    GObject* sctp = nullptr;
    g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
    if (!sctp) return nullptr;
    GObject* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    // `dtls` carries its own reference from g_object_get, so it survives the release of its
    // parent.
    g_object_unref(sctp);
    return dtls;
  }

  // Has an effect only once ICE has selected a path: before that there is no selected socket and
  // the loop finds nothing to change.
  void widen_path_buffers() override {
    // One bundled stream; its identifier is the agent's to choose, and it numbers from 1.
    for (guint stream = 1; agent_ && stream <= 4; ++stream) {
      GSocket* socket = nice_agent_get_selected_socket(agent_, stream, 1);
      if (!socket) continue;
      // The descriptor still belongs to the socket: only the reference to the GSocket is given
      // back below, and the descriptor must not be closed here.
      const int fd = g_socket_get_fd(socket);
      // The system caps both at its own limits; less than asked is still more than the default.
      int size = kPathSocketBufferBytes;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      g_object_unref(socket);
    }
  }

  std::optional<std::string> remote_certificate_pem() override {
    GObject* dtls = dtls_transport();
    if (!dtls) return std::nullopt;
    gchar* pem = nullptr;
    g_object_get(dtls, "remote-certificate", &pem, nullptr);
    g_object_unref(dtls);
    // The property is null until the handshake has delivered the certificate, so a caller may ask
    // again later.
    if (!pem) return std::nullopt;
    std::string text(pem);
    g_free(pem);
    return text;
  }

  void close() override {
    // Held for the whole close, so a second caller waits until the first has finished and then
    // returns at the check below. For every caller, a return means that the stack has stopped.
    std::lock_guard lock(close_mutex_);
    if (closed_.load()) return;
    // The other side learns of the end from the channel's own close rather than from its ICE
    // checks failing half a minute later.
    if (channel_) {
      GstWebRTCDataChannelState ready{};
      g_object_get(channel_, "ready-state", &ready, nullptr);
      // A channel that is not open gets no close of its own and costs no wait.
      if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        gst_webrtc_data_channel_close(channel_);
        std::unique_lock closing(channel_mutex_);
        // The on-close callback sets `channel_ended_` under the same mutex, so a close that
        // completes before this wait begins is still seen. If the other side does not answer, the
        // shutdown goes on after 500 ms.
        channel_closed_.wait_for(closing, kChannelCloseWait, [&] { return channel_ended_; });
      }
    }
    // Set after the wait above, since deliver() drops events once it is true and the Closed event
    // should still get through. Set before the pipeline stops, since a streaming thread may be
    // held in deliver() by a full queue: stopping the element waits for that thread, which leaves
    // its loop only when it sees this flag.
    closed_.store(true);
    send_room_.notify_all();
    if (!pipeline_) return;
    // Stopping the element closes the ICE, DTLS and SCTP transports and waits for their threads.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    // Written after the element has stopped, so Closed is the last state a reader finds.
    handler_->state.set(PeerConnectionState::Closed);
    // A reader that is already gone needs no waking.
    base::ignore(handler_->events.try_send(ChannelEvent{ChannelEvent::Kind::ConnectionEnded, {}}));
    // The callbacks go with the element's signals; dropping our share ends the readers' sources.
    disconnect_handlers();
  }

 private:
  // Shared by offer and answer. It only produces the description; the caller still has to apply it
  // with set_local().
  base::Expected<SessionDescription, NativeError> create(const char* action) {
    PromiseWait wait;
    g_signal_emit_by_name(webrtc_, action, nullptr, wait.promise());
    GstStructure* reply = wait.wait(kOperationLimit);
    if (!reply) return fail(NativeErrorKind::WebRtc);
    const bool offer = std::string_view(action) == "create-offer";
    GstWebRTCSessionDescription* description = nullptr;
    // The reply names its field after the kind of description asked for. The getter returns a
    // copy, so the reply can be freed before the description is read.
    gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    gst_structure_free(reply);
    if (!description) return fail(NativeErrorKind::WebRtc);
    SessionDescription result = from_gst(description);
    gst_webrtc_session_description_free(description);
    return result;
  }

  // Shared by the local and the remote side. InvalidDescription means that the text or type was
  // rejected before the stack saw it; WebRtc means that the stack refused it or did not answer
  // within ten seconds.
  base::Expected<void, NativeError> set(const char* action, const SessionDescription& description) {
    GstWebRTCSDPType type{};
    switch (description.type) {
      case SdpType::Offer: type = GST_WEBRTC_SDP_TYPE_OFFER; break;
      case SdpType::Answer: type = GST_WEBRTC_SDP_TYPE_ANSWER; break;
      case SdpType::Pranswer: type = GST_WEBRTC_SDP_TYPE_PRANSWER; break;
      case SdpType::Rollback: type = GST_WEBRTC_SDP_TYPE_ROLLBACK; break;
      case SdpType::Unspecified: return fail(NativeErrorKind::InvalidDescription);
    }
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK || !sdp) {
      return fail(NativeErrorKind::InvalidDescription);
    }
    // Takes ownership of `sdp`; freeing the description further down frees the message too.
    GstWebRTCSessionDescription* gst_description = gst_webrtc_session_description_new(type, sdp);
    PromiseWait wait;
    g_signal_emit_by_name(webrtc_, action, gst_description, wait.promise());
    gst_webrtc_session_description_free(gst_description);
    if (!wait.succeeded(kOperationLimit)) return fail(NativeErrorKind::WebRtc);
    return {};
  }

  // Copies type and text into plain values, so nothing of GStreamer's leaves this file. The
  // argument stays the caller's.
  static SessionDescription from_gst(const GstWebRTCSessionDescription* description) {
    SessionDescription result;
    switch (description->type) {
      case GST_WEBRTC_SDP_TYPE_OFFER: result.type = SdpType::Offer; break;
      case GST_WEBRTC_SDP_TYPE_PRANSWER: result.type = SdpType::Pranswer; break;
      case GST_WEBRTC_SDP_TYPE_ANSWER: result.type = SdpType::Answer; break;
      case GST_WEBRTC_SDP_TYPE_ROLLBACK: result.type = SdpType::Rollback; break;
    }
    gchar* text = gst_sdp_message_as_text(description->sdp);
    result.sdp = text;
    g_free(text);
    return result;
  }

  // Runs on the worker thread. It records errors in the trace and changes no state: the end of a
  // connection is reported through "notify::connection-state".
  void on_bus(GstMessage* message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return;
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    handler_->trace->event(std::string("stack_error ") + (error ? error->message : "unknown"));
    if (error) g_error_free(error);
  }

  // The callback must be a plain function whose parameters match the signal exactly, since the
  // cast hides a mismatch from the compiler. It receives `this` as a bare pointer, so each id is
  // kept and disconnected before the object goes.
  template <class F>
  void connect(gpointer instance, const char* signal, F callback) {
    handler_ids_.push_back({instance, g_signal_connect(instance, signal, G_CALLBACK(callback), this)});
  }

  void connect_handlers() {
    // A notify signal says which property changed but not its value, so each of these callbacks
    // reads the property again.
    connect(webrtc_, "notify::signaling-state", +[](GstElement* element, GParamSpec*, gpointer data) {
      GstWebRTCSignalingState state{};
      g_object_get(element, "signaling-state", &state, nullptr);
      static_cast<GstStack*>(data)->handler_->trace->event(std::string("signaling=") + signaling_name(state));
    });
    connect(webrtc_, "notify::ice-connection-state", +[](GstElement* element, GParamSpec*, gpointer data) {
      GstWebRTCICEConnectionState state{};
      g_object_get(element, "ice-connection-state", &state, nullptr);
      static_cast<GstStack*>(data)->handler_->trace->event(std::string("ice=") + ice_connection_name(state));
    });
    connect(webrtc_, "notify::ice-gathering-state", +[](GstElement* element, GParamSpec*, gpointer data) {
      GstWebRTCICEGatheringState state{};
      g_object_get(element, "ice-gathering-state", &state, nullptr);
      auto& handler = *static_cast<GstStack*>(data)->handler_;
      handler.trace->event(std::string("gathering=") + gathering_name(state));
      // True only for Complete; a return to New or Gathering sets it back to false.
      handler.gathering.set(state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE);
    });
    connect(webrtc_, "notify::connection-state", +[](GstElement* element, GParamSpec*, gpointer data) {
      GstWebRTCPeerConnectionState gst_state{};
      g_object_get(element, "connection-state", &gst_state, nullptr);
      auto& handler = *static_cast<GstStack*>(data)->handler_;
      const PeerConnectionState state = connection_state(gst_state);
      handler.trace->event(std::string("connection=") + std::string(peer_connection_state_name(state)));
      handler.state.set(state);
      // Disconnected is left out because ICE can recover from it; only the two final states wake
      // the reader.
      if (state == PeerConnectionState::Failed || state == PeerConnectionState::Closed) {
        // A full queue already holds a wake-up for the reader.
        base::ignore(handler.events.try_send(ChannelEvent{ChannelEvent::Kind::ConnectionEnded, {}}));
      }
    });
    // A channel the other side announces is not the session's: closed at once.
    connect(webrtc_, "on-data-channel", +[](GstElement*, GstWebRTCDataChannel* channel, gpointer) {
      gst_webrtc_data_channel_close(channel);
    });
  }

  void connect_channel(GstWebRTCDataChannel* channel) {
    connect(channel, "on-open", +[](GstWebRTCDataChannel*, gpointer data) {
      static_cast<GstStack*>(data)->deliver(ChannelEvent{ChannelEvent::Kind::Opened, {}});
    });
    connect(channel, "on-close", +[](GstWebRTCDataChannel*, gpointer data) {
      auto* stack = static_cast<GstStack*>(data);
      {
        // Flag and notification come before deliver(), which can block on a full queue; in the
        // other order close() could wait its full 500 ms for a channel that has already ended.
        std::lock_guard lock(stack->channel_mutex_);
        stack->channel_ended_ = true;
      }
      stack->channel_closed_.notify_all();
      stack->deliver(ChannelEvent{ChannelEvent::Kind::Closed, {}});
    });
    connect(channel, "on-message-data", +[](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
      gsize size = 0;
      // A null `bytes` gives a null pointer with size 0, which makes an empty message and not an
      // error.
      const auto* begin = static_cast<const std::uint8_t*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
      static_cast<GstStack*>(data)->deliver(
          ChannelEvent{ChannelEvent::Kind::Message, remote_transport::Bytes(begin, begin + size)});
    });
    connect(channel, "on-message-string", +[](GstWebRTCDataChannel*, gchar* text, gpointer data) {
      // Text is passed on as bytes like a binary message, without the terminating zero; the reader
      // cannot tell the two apart.
      const std::string_view view = text ? std::string_view(text) : std::string_view();
      static_cast<GstStack*>(data)->deliver(
          ChannelEvent{ChannelEvent::Kind::Message, remote_transport::Bytes(view.begin(), view.end())});
    });
    // Half of 1 MiB: the signal below fires when the buffer falls to 512 KiB, well under the mark
    // that send() checks.
    g_object_set(channel, "buffered-amount-low-threshold", static_cast<guint64>(kSendBufferHigh / 2), nullptr);
    connect(channel, "on-buffered-amount-low", +[](GstWebRTCDataChannel*, gpointer data) {
      // Taking and releasing the mutex, with nothing done inside, makes sure that a sender which
      // has just read a high amount is already waiting before the notification goes out; otherwise
      // it could miss it.
      auto* stack = static_cast<GstStack*>(data);
      { std::lock_guard lock(stack->send_mutex_); }
      stack->send_room_.notify_all();
    });
  }

  // Messages wait in a bounded queue; a full queue holds the stack's receiving thread, which is
  // what lets SCTP's window slow the sender down instead of growing memory here.
  void deliver(ChannelEvent event) {
    // Waits in steps of 100 ms so that a thread held by a full queue notices close(). Once the
    // stack is closed, or the reader's end is gone, the event is dropped.
    while (!closed_.load()) {
      auto sent = handler_->events.send_for(std::move(event), std::chrono::milliseconds(100));
      if (sent || sent.error() == base::TrySendError::Closed) return;
    }
  }

  // Called from close() alone, under `close_mutex_`, while the references to both instances are
  // still held.
  void disconnect_handlers() {
    for (auto [instance, id] : handler_ids_) g_signal_handler_disconnect(instance, id);
    handler_ids_.clear();
  }

  std::shared_ptr<Handler> handler_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GSource* bus_source_ = nullptr;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstWebRTCDataChannel* channel_ = nullptr;
  // Null when webrtcbin runs on another ICE implementation; address binding, buffer widening and
  // the selected pair are then skipped.
  NiceAgent* agent_ = nullptr;
  base::Worker worker_;
  // Each signal instance with its handler id. Filled during build() and emptied by close(), so it
  // needs no lock of its own.
  std::vector<std::pair<gpointer, gulong>> handler_ids_;
  std::mutex close_mutex_;
  // Atomic because send() and deliver() read it on other threads without holding `close_mutex_`.
  std::atomic<bool> closed_{false};
  std::mutex send_mutex_;
  std::condition_variable send_room_;
  std::mutex channel_mutex_;
  std::condition_variable channel_closed_;
  // Guarded by `channel_mutex_`. Set once by the on-close callback and never cleared, as a stack
  // has one channel for its whole life.
  bool channel_ended_ = false;
};

// The factory behind StackModule::create. When build() fails, the only share of the stack ends
// with this function, and its destructor undoes the partial build.
base::Expected<std::shared_ptr<Stack>, NativeError> create_stack(const workspace_ice::NativeConfig& config, Side side,
                                                                 std::shared_ptr<Handler> handler) {
  auto stack = std::make_shared<GstStack>(std::move(handler));
  if (auto built = stack->build(config, side); !built) return std::unexpected(built.error());
  return std::shared_ptr<Stack>(std::move(stack));
}

bool reads_description(std::string_view sdp) {
  const std::string text(sdp);
  // The parser takes a C string and would stop at an embedded zero, judging less text than the
  // caller passed, so such a text is refused outright.
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  GstSDPMessage* message = nullptr;
  const GstSDPResult parsed = gst_sdp_message_new_from_text(text.c_str(), &message);
  // The parser takes any text line by line; a description has at least its version and one media.
  const gchar* version = message ? gst_sdp_message_get_version(message) : nullptr;
  // Example: "v=0" with a session name but no "m=" line parses without error, yet has no media and
  // is rejected here.
  const bool reads = parsed == GST_SDP_OK && version && std::string_view(version) == "0" &&
                     gst_sdp_message_medias_len(message) > 0;
  if (message) gst_sdp_message_free(message);
  return reads;
}

}  // namespace
}  // namespace detail
}  // namespace workspace_webrtc

// The one symbol the library exports: the program finds the stack through it.
extern "C" __attribute__((visibility("default"))) const workspace_webrtc::detail::StackModule*
loomhall_webrtc_stack_module() {
  // Built once and never freed, so the returned pointer stays valid as long as the library is
  // loaded. The values follow the order of StackModule's fields; the version comes first for the
  // program to compare before it calls the others.
  static const workspace_webrtc::detail::StackModule module{workspace_webrtc::detail::kStackModuleVersion,
                                                            &workspace_webrtc::detail::create_stack,
                                                            &workspace_webrtc::detail::reads_description};
  return &module;
}
