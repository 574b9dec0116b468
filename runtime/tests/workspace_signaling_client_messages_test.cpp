// The sentences shown for every signaling error and the errors that refused exchanges become.

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "workspace_signaling_client/messages.hpp"

namespace workspace_signaling_client_messages_test {

using namespace remote_transport;
using workspace_signaling::RequestKind;
using workspace_signaling_client::exchange_error;
using workspace_signaling_client::reply_error_code;
using workspace_signaling_client::user_message;

TEST(WorkspaceSignalingMessages, EverySentenceExactly) {
  const std::string interrupted = "Connection interrupted. Retrying\u2026";
  const std::string unauthorized =
      "The remote connection could not authenticate the current account or device session.";
  const std::pair<SignalingError, std::string> cases[] = {
      {SignalingErrorKind::Unavailable, interrupted},
      {SignalingErrorKind::GatewayUnavailable, "The signaling connection could not be opened. Retrying\u2026"},
      {SignalingErrorKind::SendFailed, "The signaling connection closed before sending the request. Retrying\u2026"},
      {SignalingErrorKind::ReplyTimeout, "The signaling service did not answer in time. Retrying\u2026"},
      {SignalingErrorKind::SocketClosed, "The signaling service closed the connection. Retrying\u2026"},
      {SignalingErrorKind::InvalidResponse, "The remote connection could not be verified. Retrying\u2026"},
      {SignalingErrorKind::Unauthorized, unauthorized},
      {SignalingErrorKind::MissingScope,
       "This login lacks the remote-workspace permission (workspace.session.create). Authorize the updated app to "
       "add that permission."},
      {SignalingErrorKind::ServerTimingUnavailable, "Refreshing connection authorization from the server\u2026"},
      {SignalingErrorKind::SessionGone,
       "The connection request expired or was closed by the other device. Retrying\u2026"},
      {SignalingErrorKind::WorkspaceGone, "This workspace is no longer available in the remote directory."},
      {SignalingErrorKind::Capacity, "Previous remote sessions are still occupying connection slots. Retrying\u2026"},
      {SignalingErrorKind::HostAnswerTimeout, "The host did not answer the connection request. Retrying\u2026"},
      {SignalingErrorKind::GatheringFailed, "Could not gather WebRTC network addresses. Retrying\u2026"},
      {SignalingErrorKind::PeerConnectionFailed,
       "The host answered, but WebRTC could not establish a data connection. Retrying\u2026"},
      {SignalingError::refused(401), unauthorized},
      {SignalingError::refused(403),
       "The server refused remote workspace access. Host permissions have not been received."},
      {SignalingError::refused(404), "The signaling endpoint could not be found."},
      {SignalingError::refused(409),
       "The remote session conflicts with current host state. Waiting for the host to reconnect."},
      {SignalingError::refused(429), "The signaling service is limiting requests. Retrying\u2026"},
      {SignalingError::refused(500), interrupted},
      {SignalingError::refused(0), interrupted},
      {SignalingError::refused(200), interrupted},
      {TransportError::plain(TransportErrorKind::NotYetValid),
       "The device clock is behind the session clock; connection cannot be verified."},
      {TransportError::plain(TransportErrorKind::Expired),
       "The connection authorization expired during negotiation. Retrying\u2026"},
      {NativeError(NativeErrorKind::RelayNotConfigured), "A relay connection is required but has not been configured."},
      {TransportError::plain(TransportErrorKind::Replay), interrupted},
      {TransportError::invalid_identifier(field::session), interrupted},
      {NativeError(NativeErrorKind::Closed), interrupted},
      {NativeError(NativeErrorKind::RelayNotObserved), interrupted},
      {NativeError(NativeErrorKind::Timeout), interrupted},
  };
  for (const auto& [error, sentence] : cases) EXPECT_EQ(user_message(error), sentence) << render(error);
}

TEST(WorkspaceSignalingMessages, RefusedExchangesByStatusCodeAndRequest) {
  struct Case {
    RequestKind request;
    std::uint16_t status;
    std::optional<std::string_view> code;
    SignalingError expected;
  };
  const Case cases[] = {
      {RequestKind::Offer, 403, "missing_scope", SignalingErrorKind::MissingScope},
      {RequestKind::Renew, 403, "missing_scope", SignalingErrorKind::MissingScope},
      {RequestKind::Offer, 403, "forbidden", SignalingError::refused(403)},
      {RequestKind::Offer, 403, "Missing_scope", SignalingError::refused(403)},
      {RequestKind::Offer, 401, "missing_scope", SignalingError::refused(401)},
      {RequestKind::Lookup, 404, "not_found", SignalingErrorKind::WorkspaceGone},
      {RequestKind::Offer, 404, "not_found", SignalingErrorKind::WorkspaceGone},
      {RequestKind::Pending, 404, "not_found", SignalingErrorKind::WorkspaceGone},
      {RequestKind::Answer, 404, "not_found", SignalingErrorKind::SessionGone},
      {RequestKind::Poll, 404, "not_found", SignalingErrorKind::SessionGone},
      {RequestKind::Close, 404, "not_found", SignalingErrorKind::SessionGone},
      {RequestKind::PendingDevice, 404, "not_found", SignalingError::refused(404)},
      {RequestKind::Renew, 404, "not_found", SignalingError::refused(404)},
      {RequestKind::Poll, 404, std::nullopt, SignalingError::refused(404)},
      {RequestKind::Poll, 404, "not_found ", SignalingError::refused(404)},
      {RequestKind::Poll, 410, "not_found", SignalingError::refused(410)},
      {RequestKind::Offer, 429, "capacity", SignalingErrorKind::Capacity},
      {RequestKind::Offer, 429, std::nullopt, SignalingError::refused(429)},
      {RequestKind::Offer, 503, "capacity", SignalingError::refused(503)},
      {RequestKind::Lookup, 500, std::nullopt, SignalingError::refused(500)},
  };
  for (const Case& c : cases) {
    const SignalingError error = exchange_error(c.request, c.status, c.code);
    EXPECT_EQ(error, c.expected) << workspace_signaling::action_text(c.request) << " " << c.status;
  }
  EXPECT_EQ(user_message(exchange_error(RequestKind::Renew, 404, "not_found")),
            "The signaling endpoint could not be found.");
  EXPECT_EQ(exchange_error(workspace_signaling::PollRequest{"s"}, 404, "not_found"),
            SignalingError(SignalingErrorKind::SessionGone));
  EXPECT_EQ(render(exchange_error(RequestKind::Offer, 409, std::nullopt)), "Refused(409)");
}

TEST(WorkspaceSignalingMessages, ErrorCodeOnlyFromAStringMemberOfAnObject) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {R"({"error":"not_found","detail":"x"})", "not_found"},
      {R"({"error":7})", std::nullopt},
      {R"({"error":null})", std::nullopt},
      {R"({"message":"not_found"})", std::nullopt},
      {R"("not_found")", std::nullopt},
      {R"(["not_found"])", std::nullopt},
  };
  for (const auto& [text, code] : cases) {
    auto body = base::json::parse(text);
    ASSERT_TRUE(body);
    EXPECT_EQ(reply_error_code(*body), code) << text;
  }
}

}  // namespace workspace_signaling_client_messages_test
