#pragma once
// The two bodies of a signed exchange with the signaling gateway. A request is what a device asks
// (tagged by "action"); a response is the gateway's answer in a reply of status 200 (tagged by
// "status"). The program writes requests and reads responses; the other two directions exist for
// the golden tests and the fuzzers, and are just as strict.
//
// A grant travels inside offer, answer and renewed responses. Here it is only required to be a JSON
// object and is kept as that object: its thirteen keys are read and checked by the grant module,
// which turns it into a local grant.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/json.hpp"
#include "base/result.hpp"

namespace workspace_signaling {

// The request kinds, in the order that the refusal mapping and the trace labels use.
enum class RequestKind : std::uint8_t { Lookup, Offer, Pending, PendingDevice, Answer, Poll, Renew, Close };

struct LookupRequest {
  std::string workspace_id;
  bool operator==(const LookupRequest&) const = default;
};
struct OfferRequest {
  std::string workspace_id;
  std::string host_incarnation;
  std::string sdp;
  bool operator==(const OfferRequest&) const = default;
};
struct PendingRequest {
  std::string workspace_id;
  bool operator==(const PendingRequest&) const = default;
};
struct PendingDeviceRequest {
  bool operator==(const PendingDeviceRequest&) const = default;
};
struct AnswerRequest {
  std::string session_id;
  std::string sdp;
  bool operator==(const AnswerRequest&) const = default;
};
struct PollRequest {
  std::string session_id;
  bool operator==(const PollRequest&) const = default;
};
struct RenewRequest {
  std::string session_id;
  bool operator==(const RenewRequest&) const = default;
};
struct CloseRequest {
  std::string session_id;
  bool operator==(const CloseRequest&) const = default;
};

// Alternatives in the order of RequestKind.
using ExchangeRequest = std::variant<LookupRequest, OfferRequest, PendingRequest, PendingDeviceRequest,
                                     AnswerRequest, PollRequest, RenewRequest, CloseRequest>;

RequestKind request_kind(const ExchangeRequest& request);
// "lookup", "offer", "pending", "pending_device", "answer", "poll", "renew", "close".
std::string_view action_text(RequestKind kind);
// The gateway trace's operation label: the action, except that pending_device is "pending".
std::string_view operation_label(RequestKind kind);

// Compact JSON: "action" first, then the fields in declaration order. Fails only for text that is
// not UTF-8.
base::Result<std::string> write_request(const ExchangeRequest& request);
// The strict reader of a request: unknown, missing and repeated keys are refused.
base::Result<ExchangeRequest> read_request(std::string_view text);

enum class ResponseKind : std::uint8_t { Target, Waiting, Offer, Answer, Renewed, Closed };

struct TargetResponse {
  std::string workspace_id;
  std::string host_device_id;
  std::string host_incarnation;
  bool operator==(const TargetResponse&) const = default;
};
struct WaitingResponse {
  std::optional<std::string> session_id;  // absent and null both read as none
  bool operator==(const WaitingResponse&) const = default;
};
struct OfferResponse {
  base::json::Object grant;
  std::string sdp;
  bool operator==(const OfferResponse&) const = default;
};
struct AnswerResponse {
  base::json::Object grant;
  std::string sdp;
  bool operator==(const AnswerResponse&) const = default;
};
struct RenewedResponse {
  base::json::Object grant;
  bool operator==(const RenewedResponse&) const = default;
};
// Further keys beside "status" are ignored, unlike in every other kind.
struct ClosedResponse {
  bool operator==(const ClosedResponse&) const = default;
};

// Alternatives in the order of ResponseKind.
using ExchangeResponse =
    std::variant<TargetResponse, WaitingResponse, OfferResponse, AnswerResponse, RenewedResponse, ClosedResponse>;

ResponseKind response_kind(const ExchangeResponse& response);
std::string_view status_text(ResponseKind kind);

// Reads the body of a reply of status 200, already parsed by the strict reader (which refuses
// repeated keys). "status" may stand anywhere; values must have their JSON types; unknown keys are
// refused except in closed. The positional form ["status", field, ...] with exactly the kind's
// fields is read as well.
base::Result<ExchangeResponse> read_response(const base::json::Value& body);
// The same from text, through the strict reader.
base::Result<ExchangeResponse> read_response_text(std::string_view text);
// Compact JSON: "status" first, then the fields; a waiting response without a session leaves the
// key out.
base::Result<std::string> write_response(const ExchangeResponse& response);

}  // namespace workspace_signaling
