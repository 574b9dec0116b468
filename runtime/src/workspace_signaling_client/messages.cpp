/*
 * Turns a failed exchange into a sentence for the user in two steps: `exchange_error` reduces the
 * request kind, the status and the reply's error code to a `SignalingError`, and `user_message`
 * picks the text for it. `reply_error_code` extracts the code that the first step takes. Nothing
 * here holds state, and the sentences are string literals, so views of them stay valid for the
 * whole run.
 */
#include "workspace_signaling_client/messages.hpp"

namespace workspace_signaling_client {

using remote_transport::NativeErrorKind;
using remote_transport::SignalingError;
using remote_transport::SignalingErrorKind;
using remote_transport::TransportErrorKind;
using workspace_signaling::RequestKind;

namespace {

constexpr std::string_view kInterrupted = "Connection interrupted. Retrying…";
// Shared so that a refusal with status 401 and an error of kind `Unauthorized` read the same.
constexpr std::string_view kUnauthorized =
    "The remote connection could not authenticate the current account or device session.";

// A refusal from `exchange_error` arrives here only when no code gave it a more specific kind. A
// 404 without a code, for example, reads as a missing endpoint, while a lookup's 404 with
// "not_found" has already become `WorkspaceGone`.
std::string_view refused_message(std::uint16_t status) {
  switch (status) {
    case 401: return kUnauthorized;
    case 403: return "The server refused remote workspace access. Host permissions have not been received.";
    case 404: return "The signaling endpoint could not be found.";
    case 409: return "The remote session conflicts with current host state. Waiting for the host to reconnect.";
    case 429: return "The signaling service is limiting requests. Retrying…";
    default: return kInterrupted;
  }
}

std::string_view native_message(const remote_transport::NativeError& error) {
  if (error.kind == NativeErrorKind::RelayNotConfigured)
    return "A relay connection is required but has not been configured.";
  // The contract part is consulted only for errors of kind `Contract`; other kinds leave here
  // first.
  if (error.kind != NativeErrorKind::Contract) return kInterrupted;
  switch (error.contract.kind) {
    case TransportErrorKind::NotYetValid:
      return "The device clock is behind the session clock; connection cannot be verified.";
    case TransportErrorKind::Expired: return "The connection authorization expired during negotiation. Retrying…";
    default: return kInterrupted;
  }
}

}  // namespace

// `status` matters only for `Refused` and `native` only for `Native`; the other kinds are decided
// by `kind` alone.
std::string_view user_message(const SignalingError& error) {
  switch (error.kind) {
    case SignalingErrorKind::Unavailable: return kInterrupted;
    case SignalingErrorKind::GatewayUnavailable: return "The signaling connection could not be opened. Retrying…";
    case SignalingErrorKind::SendFailed:
      return "The signaling connection closed before sending the request. Retrying…";
    case SignalingErrorKind::ReplyTimeout: return "The signaling service did not answer in time. Retrying…";
    case SignalingErrorKind::SocketClosed: return "The signaling service closed the connection. Retrying…";
    case SignalingErrorKind::InvalidResponse: return "The remote connection could not be verified. Retrying…";
    case SignalingErrorKind::Unauthorized: return kUnauthorized;
    case SignalingErrorKind::MissingScope:
      return "This login lacks the remote-workspace permission (workspace.session.create). Authorize the updated "
             "app to add that permission.";
    case SignalingErrorKind::ServerTimingUnavailable: return "Refreshing connection authorization from the server…";
    case SignalingErrorKind::SessionGone:
      return "The connection request expired or was closed by the other device. Retrying…";
    case SignalingErrorKind::WorkspaceGone: return "This workspace is no longer available in the remote directory.";
    case SignalingErrorKind::Capacity:
      return "Previous remote sessions are still occupying connection slots. Retrying…";
    case SignalingErrorKind::HostAnswerTimeout: return "The host did not answer the connection request. Retrying…";
    case SignalingErrorKind::GatheringFailed: return "Could not gather WebRTC network addresses. Retrying…";
    case SignalingErrorKind::PeerConnectionFailed:
      return "The host answered, but WebRTC could not establish a data connection. Retrying…";
    case SignalingErrorKind::Refused: return refused_message(error.status);
    case SignalingErrorKind::Native: return native_message(error.native);
  }
  // Reached only if `kind` holds a value that no case lists, which keeps the function total.
  return kInterrupted;
}

// A code counts only together with its expected status. An absent code compares unequal to every
// literal, so 429 with "capacity" gives `Capacity`, while 429 without a code ends as a plain
// refusal that keeps the status.
SignalingError exchange_error(RequestKind request, std::uint16_t status, std::optional<std::string_view> code) {
  if (status == 403 && code == "missing_scope") return SignalingErrorKind::MissingScope;
  if (status == 404 && code == "not_found") {
    // What "not_found" refers to depends on the request: the workspace for the first group, the
    // session for the second.
    switch (request) {
      case RequestKind::Lookup:
      case RequestKind::Offer:
      case RequestKind::Pending: return SignalingErrorKind::WorkspaceGone;
      case RequestKind::Answer:
      case RequestKind::Poll:
      case RequestKind::Close: return SignalingErrorKind::SessionGone;
      // These two keep the bare status, so the user sees the general 404 sentence.
      case RequestKind::PendingDevice:
      case RequestKind::Renew: return SignalingError::refused(status);
    }
  }
  if (status == 429 && code == "capacity") return SignalingErrorKind::Capacity;
  return SignalingError::refused(status);
}

SignalingError exchange_error(const workspace_signaling::ExchangeRequest& request, std::uint16_t status,
                              std::optional<std::string_view> code) {
  return exchange_error(workspace_signaling::request_kind(request), status, code);
}

std::optional<std::string_view> reply_error_code(const base::json::Value& body) {
  const base::json::Object* object = body.if_object();
  if (!object) return std::nullopt;
  const base::json::Value* code = object->if_contains("error");
  if (!code || !code->is_string()) return std::nullopt;
  // The view borrows the string's characters from `body`, so the body must outlive it and stay
  // unmodified while it is used.
  return std::string_view(code->get_string().data(), code->get_string().size());
}

}  // namespace workspace_signaling_client
