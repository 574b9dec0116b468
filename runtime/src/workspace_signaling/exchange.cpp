/*
 * Maps the request and response variants to JSON and back. Each alternative has a strict field
 * list, and a tag in the body selects the alternative on reading. The kind enums mirror the
 * variant order, so a kind is obtained by casting the index, and the text functions then turn it
 * into the same names that the codecs use as tags.
 */
#include "workspace_signaling/exchange.hpp"

#include "base/json/array_form.hpp"
#include "base/json/codec.hpp"

namespace workspace_signaling {

// The codec declarations live here rather than in the header: nothing else reads or writes these
// bodies, and the header stays light for the session code that includes it.

inline auto json_record(base::json::tag<LookupRequest>) {
  using base::json::field;
  return base::json::record<LookupRequest>(field("workspace_id", &LookupRequest::workspace_id)).deny_unknown();
}
// An offer names the host incarnation beside the workspace, so it is addressed to one run of the
// host.
inline auto json_record(base::json::tag<OfferRequest>) {
  using base::json::field;
  return base::json::record<OfferRequest>(field("workspace_id", &OfferRequest::workspace_id),
                                          field("host_incarnation", &OfferRequest::host_incarnation),
                                          field("sdp", &OfferRequest::sdp))
      .deny_unknown();
}
inline auto json_record(base::json::tag<PendingRequest>) {
  using base::json::field;
  return base::json::record<PendingRequest>(field("workspace_id", &PendingRequest::workspace_id)).deny_unknown();
}
// Has no fields of its own, so its body is just the action; denying unknown keys still rejects a
// stray workspace_id.
inline auto json_record(base::json::tag<PendingDeviceRequest>) {
  return base::json::record<PendingDeviceRequest>().deny_unknown();
}
inline auto json_record(base::json::tag<AnswerRequest>) {
  using base::json::field;
  return base::json::record<AnswerRequest>(field("session_id", &AnswerRequest::session_id),
                                           field("sdp", &AnswerRequest::sdp))
      .deny_unknown();
}
inline auto json_record(base::json::tag<PollRequest>) {
  using base::json::field;
  return base::json::record<PollRequest>(field("session_id", &PollRequest::session_id)).deny_unknown();
}
inline auto json_record(base::json::tag<RenewRequest>) {
  using base::json::field;
  return base::json::record<RenewRequest>(field("session_id", &RenewRequest::session_id)).deny_unknown();
}
inline auto json_record(base::json::tag<CloseRequest>) {
  using base::json::field;
  return base::json::record<CloseRequest>(field("session_id", &CloseRequest::session_id)).deny_unknown();
}
// The names pair with the variant's alternatives by position. Several requests have identical
// fields, such as poll, renew and close, so the action alone tells them apart and a wrong order
// would turn one into another.
inline auto json_variant(base::json::tag<ExchangeRequest>) {
  return base::json::tagged<ExchangeRequest>(
                 "action", {"lookup", "offer", "pending", "pending_device", "answer", "poll", "renew", "close"})
      .named("ExchangeRequest");
}

inline auto json_record(base::json::tag<TargetResponse>) {
  using base::json::field;
  return base::json::record<TargetResponse>(field("workspace_id", &TargetResponse::workspace_id),
                                            field("host_device_id", &TargetResponse::host_device_id),
                                            field("host_incarnation", &TargetResponse::host_incarnation))
      .deny_unknown();
}
// Leaving the key out when there is no session keeps a bare waiting reply down to its status.
inline auto json_record(base::json::tag<WaitingResponse>) {
  using base::json::field;
  return base::json::record<WaitingResponse>(field("session_id", &WaitingResponse::session_id).skip_if_none())
      .deny_unknown();
}
// Offer and answer have the same shape, so only the status tells a reader which side the sdp
// describes.
inline auto json_record(base::json::tag<OfferResponse>) {
  using base::json::field;
  return base::json::record<OfferResponse>(field("grant", &OfferResponse::grant), field("sdp", &OfferResponse::sdp))
      .deny_unknown();
}
inline auto json_record(base::json::tag<AnswerResponse>) {
  using base::json::field;
  return base::json::record<AnswerResponse>(field("grant", &AnswerResponse::grant),
                                            field("sdp", &AnswerResponse::sdp))
      .deny_unknown();
}
inline auto json_record(base::json::tag<RenewedResponse>) {
  using base::json::field;
  return base::json::record<RenewedResponse>(field("grant", &RenewedResponse::grant)).deny_unknown();
}
// The missing deny_unknown() is deliberate in effect: it is what lets a closed reply carry extra
// keys.
inline auto json_record(base::json::tag<ClosedResponse>) { return base::json::record<ClosedResponse>(); }
// Accepts the keyed object and the positional array. In the array the fields follow the order of
// the record lists above, so an answer reads as ["answer", grant, sdp]. Both name lists must stay
// in the order of the variant.
inline auto json_variant(base::json::tag<ExchangeResponse>) {
  return base::json::tagged_with_array_form<ExchangeResponse>(
      "status", {"target", "waiting", "offer", "answer", "renewed", "closed"}, "ExchangeResponse",
      {"Target", "Waiting", "Offer", "Answer", "Renewed", "Closed"});
}

// Relies on RequestKind and ExchangeRequest listing their entries in the same order: PollRequest
// is alternative 5 and RequestKind::Poll has value 5. A new request has to be inserted at the same
// place in both, in the codec's names and in action_text().
RequestKind request_kind(const ExchangeRequest& request) { return static_cast<RequestKind>(request.index()); }

// The switch has no default, so a compiler can warn when an enumerator is added without its text.
// These strings must equal the codec's action tags, which are listed separately.
std::string_view action_text(RequestKind kind) {
  switch (kind) {
    case RequestKind::Lookup: return "lookup";
    case RequestKind::Offer: return "offer";
    case RequestKind::Pending: return "pending";
    case RequestKind::PendingDevice: return "pending_device";
    case RequestKind::Answer: return "answer";
    case RequestKind::Poll: return "poll";
    case RequestKind::Renew: return "renew";
    case RequestKind::Close: return "close";
  }
  // Reached only for a value outside the enumerators, which a cast could produce.
  return "close";
}

// Both pending kinds share one label, so a trace cannot tell them apart; every other kind keeps
// its action text.
std::string_view operation_label(RequestKind kind) {
  return kind == RequestKind::PendingDevice ? action_text(RequestKind::Pending) : action_text(kind);
}

base::Result<std::string> write_request(const ExchangeRequest& request) { return base::json::to_compact(request); }

// The action is matched first in meaning: its alternative decides which keys are required and
// which are unknown.
base::Result<ExchangeRequest> read_request(std::string_view text) {
  return base::json::read<ExchangeRequest>(text);
}

// The same index cast as in request_kind(): RenewedResponse is alternative 4, as is
// ResponseKind::Renewed.
ResponseKind response_kind(const ExchangeResponse& response) {
  return static_cast<ResponseKind>(response.index());
}

// Must agree with the status tags in the response codec, just as action_text() does with the
// actions.
std::string_view status_text(ResponseKind kind) {
  switch (kind) {
    case ResponseKind::Target: return "target";
    case ResponseKind::Waiting: return "waiting";
    case ResponseKind::Offer: return "offer";
    case ResponseKind::Answer: return "answer";
    case ResponseKind::Renewed: return "renewed";
    case ResponseKind::Closed: return "closed";
  }
  return "closed";
}

// Starts from a parsed value, so the caller can inspect the body before choosing to decode it and
// need not parse it twice.
base::Result<ExchangeResponse> read_response(const base::json::Value& body) {
  return base::json::from_value<ExchangeResponse>(body);
}

// Parses and decodes in one step; malformed JSON and a wrong shape both come back as a failed
// result.
base::Result<ExchangeResponse> read_response_text(std::string_view text) {
  return base::json::read<ExchangeResponse>(text);
}

// Writes the keyed form, although the reader also accepts the positional one.
base::Result<std::string> write_response(const ExchangeResponse& response) {
  return base::json::to_compact(response);
}

}  // namespace workspace_signaling
