#pragma once
// The three error values of the session transport. The pure core fails with a `TransportError`; the
// frame codec and the WebRTC layer fail with a `NativeError`, which carries a core failure in
// `Contract`; the gateway client and a session that is not open yet fail with a `SignalingError`,
// which carries a `NativeError` in `Native`. All three are small values, copied freely. Only
// `SignalingError` has sentences for the user (signaling_messages.hpp); the renderings here are the
// names that trace and standard-error lines print.

#include <cstdint>
#include <string>
#include <string_view>

namespace remote_transport {

// The lane of a message: one byte on the wire.
enum class Lane : std::uint8_t { Control = 0, BulkState = 1 };

std::string_view lane_name(Lane lane);

enum class TransportErrorKind : std::uint8_t {
  InvalidIdentifier,
  UnsupportedProtocol,
  NoCommonProtocol,
  InvalidLifetime,
  NotYetValid,
  Expired,
  PrincipalMismatch,
  SourceDeviceMismatch,
  DestinationDeviceMismatch,
  WorkspaceMismatch,
  HostIncarnationMismatch,
  PeerFingerprintMismatch,
  OperationNotAllowed,
  GrantRevoked,
  DeviceRevoked,
  Replay,
  ReplayCapacity,
  RevocationCapacity,
  ConnectionEpochMismatch,
  DataChannelUnavailable,
  SfuSctpUnavailable,
  SfuApplicationEncryptionRequired,
  MessageTooLarge,
  FragmentTooLarge,
  InvalidFragment,
  ConflictingFragment,
  QueueFull,
  QueueByteLimit,
  ReassemblyCapacity,
};

std::string_view transport_error_kind_name(TransportErrorKind kind);

// One failure of the transport core. Only the members its kind names are meaningful: `field` for
// InvalidIdentifier, `version` for UnsupportedProtocol, `actual` and `maximum` for MessageTooLarge and
// FragmentTooLarge, `lane` for QueueFull. The constructors below are the only way to make one with
// data, so the others stay zero and two equal failures compare equal.
struct TransportError {
  TransportErrorKind kind = TransportErrorKind::Replay;
  std::string_view field;  // always one of the static field names below
  std::uint16_t version = 0;
  std::uint64_t actual = 0;
  std::uint64_t maximum = 0;
  Lane lane = Lane::Control;

  static TransportError plain(TransportErrorKind kind) {
    TransportError error;
    error.kind = kind;
    return error;
  }
  static TransportError invalid_identifier(std::string_view field_name);
  static TransportError unsupported_protocol(std::uint16_t version);
  static TransportError message_too_large(std::uint64_t actual, std::uint64_t maximum);
  static TransportError fragment_too_large(std::uint64_t actual, std::uint64_t maximum);
  static TransportError queue_full(Lane lane);

  bool operator==(const TransportError&) const = default;
};

// The field names that InvalidIdentifier carries.
namespace field {
inline constexpr std::string_view session = "session";
inline constexpr std::string_view principal = "principal";
inline constexpr std::string_view device = "device";
inline constexpr std::string_view workspace = "workspace";
inline constexpr std::string_view host_incarnation = "host incarnation";
inline constexpr std::string_view admission_nonce = "admission nonce";
inline constexpr std::string_view peer_fingerprint = "peer fingerprint";
}  // namespace field

// "Expired", "QueueFull(BulkState)", "MessageTooLarge { actual: 262145, maximum: 262144 }", ...
std::string render(const TransportError& error);

enum class NativeErrorKind : std::uint8_t {
  Contract,
  InvalidDescription,
  InvalidFrame,
  WebRtc,
  Timeout,
  Closed,
  RelayNotConfigured,
  RelayNotObserved,
};

struct NativeError {
  NativeErrorKind kind = NativeErrorKind::Closed;
  TransportError contract;  // meaningful only for Contract

  NativeError() = default;
  NativeError(NativeErrorKind k) : kind(k) {}
  // A failed check of the core, passed on unchanged.
  NativeError(const TransportError& error) : kind(NativeErrorKind::Contract), contract(error) {}

  bool operator==(const NativeError& other) const {
    return kind == other.kind && (kind != NativeErrorKind::Contract || contract == other.contract);
  }
};

std::string_view native_error_kind_name(NativeErrorKind kind);
// "Timeout", "Contract(Expired)".
std::string render(const NativeError& error);

enum class SignalingErrorKind : std::uint8_t {
  Unavailable,
  GatewayUnavailable,
  SendFailed,
  ReplyTimeout,
  SocketClosed,
  InvalidResponse,
  Unauthorized,
  MissingScope,
  ServerTimingUnavailable,
  SessionGone,
  WorkspaceGone,
  Capacity,
  HostAnswerTimeout,
  GatheringFailed,
  PeerConnectionFailed,
  Refused,
  Native,
};

struct SignalingError {
  SignalingErrorKind kind = SignalingErrorKind::Unavailable;
  std::uint16_t status = 0;  // meaningful only for Refused
  NativeError native;        // meaningful only for Native

  SignalingError() = default;
  SignalingError(SignalingErrorKind k) : kind(k) {}
  // Every error of the WebRTC layer or the core converts into `Native` unchanged.
  SignalingError(const NativeError& error) : kind(SignalingErrorKind::Native), native(error) {}
  SignalingError(const TransportError& error) : SignalingError(NativeError(error)) {}
  static SignalingError refused(std::uint16_t status) {
    SignalingError error(SignalingErrorKind::Refused);
    error.status = status;
    return error;
  }

  bool operator==(const SignalingError& other) const {
    if (kind != other.kind) return false;
    if (kind == SignalingErrorKind::Refused) return status == other.status;
    if (kind == SignalingErrorKind::Native) return native == other.native;
    return true;
  }
};

std::string_view signaling_error_kind_name(SignalingErrorKind kind);
// "ReplyTimeout", "Refused(404)", "Native(Contract(Expired))".
std::string render(const SignalingError& error);

}  // namespace remote_transport
