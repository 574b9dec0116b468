#pragma once
// The WebRTC stack under a session's peer: GStreamer's webrtcbin with its one pre-negotiated data
// channel, behind a narrow blocking interface so that no GStreamer header reaches the rest of the
// program. Every call here blocks the calling session thread until the stack has answered.
//
// Threads: each stack runs a GLib main loop on its own context in a joined worker named
// "workspace-webrtc-host" or "workspace-webrtc-viewer", which watches the pipeline's bus. The
// stack's own streaming threads call the event handler; the handler writes only the two
// latest-value channels, the data-channel event channel and the trace, all safe from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "remote_transport/frame.hpp"
#include "workspace_connection_trace/connection_trace.hpp"
#include "workspace_ice/config.hpp"
#include "workspace_webrtc/latest_value.hpp"
#include "workspace_webrtc/path_observation.hpp"

namespace workspace_webrtc {

enum class Side { Host, Viewer };

enum class SdpType { Unspecified, Offer, Pranswer, Answer, Rollback };
std::string_view sdp_type_name(SdpType type);

struct SessionDescription {
  SdpType type = SdpType::Unspecified;
  std::string sdp;
};

enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view peer_connection_state_name(PeerConnectionState state);

// What the session's data channel reports, in the order the stack delivered it. `ConnectionEnded`
// is not a data-channel event: it wakes a reader waiting for data when the peer connection failed
// or closed, so one wait covers both.
struct ChannelEvent {
  enum class Kind { Opened, Message, Closed, ConnectionEnded };
  Kind kind = Kind::Opened;
  remote_transport::Bytes bytes;
};

namespace detail {

// The writing ends the stack's callbacks hold; dropped with the stack, which is how the readers
// learn that the stack is gone.
struct Handler {
  workspace_connection_trace::ConnectionTraceRef trace;
  LatestWriter<bool> gathering;
  LatestWriter<PeerConnectionState> state;
  base::Sender<ChannelEvent> events;
};

class Stack {
 public:
  // Builds the pipeline, starts its loop thread and creates the data channel; WebRtc on any
  // failure, with everything made so far released.
  static base::Expected<std::shared_ptr<Stack>, remote_transport::NativeError> create(
      const workspace_ice::NativeConfig& config, Side side, std::shared_ptr<Handler> handler);
  virtual ~Stack() = default;

  virtual base::Expected<SessionDescription, remote_transport::NativeError> create_offer() = 0;
  virtual base::Expected<SessionDescription, remote_transport::NativeError> create_answer() = 0;
  virtual base::Expected<void, remote_transport::NativeError> set_local(const SessionDescription& description) = 0;
  // InvalidDescription for a text the stack cannot parse; WebRtc when it refuses the description.
  virtual base::Expected<void, remote_transport::NativeError> set_remote(const SessionDescription& description) = 0;
  virtual base::Expected<void, remote_transport::NativeError> add_candidate(const std::string& candidate) = 0;
  // The local description with the candidates gathered so far.
  virtual std::optional<SessionDescription> local_description() = 0;

  // Writes one binary message and waits until the stack's send buffer has room again, at most
  // until `deadline`. False when the channel refused it or the time ran out.
  virtual bool send(const std::vector<std::uint8_t>& bytes, std::chrono::steady_clock::time_point deadline) = 0;

  // A statistics report of this instant, or none when it does not come within `limit`.
  virtual std::optional<StatsReport> stats(std::chrono::milliseconds limit) = 0;
  // Gives the socket of the connected path the larger buffers a stream of whole messages needs.
  virtual void widen_path_buffers() = 0;
  // The DTLS peer's certificate in PEM form, once the handshake has delivered it.
  virtual std::optional<std::string> remote_certificate_pem() = 0;

  // Closes the peer connection and waits for the stack to finish; safe from any thread but the
  // stack's own, any number of times.
  virtual void close() = 0;
};

// GStreamer, libnice and what they bring (GLib, GnuTLS, libsoup, ...) live in a library of their
// own beside the executable, "libloomhall-webrtc.so", opened the first time a stack or its parser
// is needed: a window that never connects to another computer neither maps nor initialises them.
// The library hands over this table; `version` is compared with the program's own, so that a
// library from another build is refused rather than called.
inline constexpr int kStackModuleVersion = 1;
inline constexpr const char* kStackModuleFile = "libloomhall-webrtc.so";
inline constexpr const char* kStackModuleEntry = "loomhall_webrtc_stack_module";

struct StackModule {
  int version = 0;
  base::Expected<std::shared_ptr<Stack>, remote_transport::NativeError> (*create)(
      const workspace_ice::NativeConfig& config, Side side, std::shared_ptr<Handler> handler) = nullptr;
  bool (*reads_description)(std::string_view sdp) = nullptr;
};

}  // namespace detail

// Whether the stack's own parser reads `sdp` as a session description with at least one media.
bool stack_reads_description(std::string_view sdp);

}  // namespace workspace_webrtc
