#include "remote_transport/errors.hpp"

#include <fmt/format.h>

namespace remote_transport {

std::string_view lane_name(Lane lane) { return lane == Lane::Control ? "Control" : "BulkState"; }

std::string_view transport_error_kind_name(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::InvalidIdentifier: return "InvalidIdentifier";
    case TransportErrorKind::UnsupportedProtocol: return "UnsupportedProtocol";
    case TransportErrorKind::NoCommonProtocol: return "NoCommonProtocol";
    case TransportErrorKind::InvalidLifetime: return "InvalidLifetime";
    case TransportErrorKind::NotYetValid: return "NotYetValid";
    case TransportErrorKind::Expired: return "Expired";
    case TransportErrorKind::PrincipalMismatch: return "PrincipalMismatch";
    case TransportErrorKind::SourceDeviceMismatch: return "SourceDeviceMismatch";
    case TransportErrorKind::DestinationDeviceMismatch: return "DestinationDeviceMismatch";
    case TransportErrorKind::WorkspaceMismatch: return "WorkspaceMismatch";
    case TransportErrorKind::HostIncarnationMismatch: return "HostIncarnationMismatch";
    case TransportErrorKind::PeerFingerprintMismatch: return "PeerFingerprintMismatch";
    case TransportErrorKind::OperationNotAllowed: return "OperationNotAllowed";
    case TransportErrorKind::GrantRevoked: return "GrantRevoked";
    case TransportErrorKind::DeviceRevoked: return "DeviceRevoked";
    case TransportErrorKind::Replay: return "Replay";
    case TransportErrorKind::ReplayCapacity: return "ReplayCapacity";
    case TransportErrorKind::RevocationCapacity: return "RevocationCapacity";
    case TransportErrorKind::ConnectionEpochMismatch: return "ConnectionEpochMismatch";
    case TransportErrorKind::DataChannelUnavailable: return "DataChannelUnavailable";
    case TransportErrorKind::SfuSctpUnavailable: return "SfuSctpUnavailable";
    case TransportErrorKind::SfuApplicationEncryptionRequired: return "SfuApplicationEncryptionRequired";
    case TransportErrorKind::MessageTooLarge: return "MessageTooLarge";
    case TransportErrorKind::FragmentTooLarge: return "FragmentTooLarge";
    case TransportErrorKind::InvalidFragment: return "InvalidFragment";
    case TransportErrorKind::ConflictingFragment: return "ConflictingFragment";
    case TransportErrorKind::QueueFull: return "QueueFull";
    case TransportErrorKind::QueueByteLimit: return "QueueByteLimit";
    case TransportErrorKind::ReassemblyCapacity: return "ReassemblyCapacity";
  }
  return "Replay";
}

TransportError TransportError::invalid_identifier(std::string_view field_name) {
  TransportError error = plain(TransportErrorKind::InvalidIdentifier);
  error.field = field_name;
  return error;
}

TransportError TransportError::unsupported_protocol(std::uint16_t version) {
  TransportError error = plain(TransportErrorKind::UnsupportedProtocol);
  error.version = version;
  return error;
}

TransportError TransportError::message_too_large(std::uint64_t actual, std::uint64_t maximum) {
  TransportError error = plain(TransportErrorKind::MessageTooLarge);
  error.actual = actual;
  error.maximum = maximum;
  return error;
}

TransportError TransportError::fragment_too_large(std::uint64_t actual, std::uint64_t maximum) {
  TransportError error = plain(TransportErrorKind::FragmentTooLarge);
  error.actual = actual;
  error.maximum = maximum;
  return error;
}

TransportError TransportError::queue_full(Lane lane) {
  TransportError error = plain(TransportErrorKind::QueueFull);
  error.lane = lane;
  return error;
}

std::string render(const TransportError& error) {
  const std::string_view name = transport_error_kind_name(error.kind);
  switch (error.kind) {
    case TransportErrorKind::InvalidIdentifier: return fmt::format("{}(\"{}\")", name, error.field);
    case TransportErrorKind::UnsupportedProtocol: return fmt::format("{}({})", name, error.version);
    case TransportErrorKind::MessageTooLarge:
    case TransportErrorKind::FragmentTooLarge:
      return fmt::format("{} {{ actual: {}, maximum: {} }}", name, error.actual, error.maximum);
    case TransportErrorKind::QueueFull: return fmt::format("{}({})", name, lane_name(error.lane));
    default: return std::string(name);
  }
}

std::string_view native_error_kind_name(NativeErrorKind kind) {
  switch (kind) {
    case NativeErrorKind::Contract: return "Contract";
    case NativeErrorKind::InvalidDescription: return "InvalidDescription";
    case NativeErrorKind::InvalidFrame: return "InvalidFrame";
    case NativeErrorKind::WebRtc: return "WebRtc";
    case NativeErrorKind::Timeout: return "Timeout";
    case NativeErrorKind::Closed: return "Closed";
    case NativeErrorKind::RelayNotConfigured: return "RelayNotConfigured";
    case NativeErrorKind::RelayNotObserved: return "RelayNotObserved";
  }
  return "Closed";
}

std::string render(const NativeError& error) {
  if (error.kind == NativeErrorKind::Contract) return fmt::format("Contract({})", render(error.contract));
  return std::string(native_error_kind_name(error.kind));
}

std::string_view signaling_error_kind_name(SignalingErrorKind kind) {
  switch (kind) {
    case SignalingErrorKind::Unavailable: return "Unavailable";
    case SignalingErrorKind::GatewayUnavailable: return "GatewayUnavailable";
    case SignalingErrorKind::SendFailed: return "SendFailed";
    case SignalingErrorKind::ReplyTimeout: return "ReplyTimeout";
    case SignalingErrorKind::SocketClosed: return "SocketClosed";
    case SignalingErrorKind::InvalidResponse: return "InvalidResponse";
    case SignalingErrorKind::Unauthorized: return "Unauthorized";
    case SignalingErrorKind::MissingScope: return "MissingScope";
    case SignalingErrorKind::ServerTimingUnavailable: return "ServerTimingUnavailable";
    case SignalingErrorKind::SessionGone: return "SessionGone";
    case SignalingErrorKind::WorkspaceGone: return "WorkspaceGone";
    case SignalingErrorKind::Capacity: return "Capacity";
    case SignalingErrorKind::HostAnswerTimeout: return "HostAnswerTimeout";
    case SignalingErrorKind::GatheringFailed: return "GatheringFailed";
    case SignalingErrorKind::PeerConnectionFailed: return "PeerConnectionFailed";
    case SignalingErrorKind::Refused: return "Refused";
    case SignalingErrorKind::Native: return "Native";
  }
  return "Unavailable";
}

std::string render(const SignalingError& error) {
  if (error.kind == SignalingErrorKind::Refused) return fmt::format("Refused({})", error.status);
  if (error.kind == SignalingErrorKind::Native) return fmt::format("Native({})", render(error.native));
  return std::string(signaling_error_kind_name(error.kind));
}

}  // namespace remote_transport
