/*
 * Turns one request into the JSON text sent to the gateway, builds the text that its device proof
 * signs, and parses the reply. The caller first signs the result of exchange_proof_text, then
 * passes the signature with the same body, token, device, nonce and timestamp to
 * write_request_envelope. The functions share no state.
 */
#include "workspace_signaling_client/envelope.hpp"

#include "base/hash.hpp"
#include "base/json/codec.hpp"
#include "base/secret_bytes.hpp"
#include "workspace_discovery_protocol/workspace_discovery_protocol.hpp"

namespace workspace_signaling_client {

namespace {

// The wire form of the request envelope; the member order is the lexicographic key order.
struct EnvelopeWire {
  std::string authorization;
  std::string body;
  std::string device;
  std::string nonce;
  std::string proof;
  std::uint64_t request_id = 0;
  std::string timestamp;
};

inline auto json_record(base::json::tag<EnvelopeWire>) {
  using base::json::field;
  return base::json::record<EnvelopeWire>(
      field("authorization", &EnvelopeWire::authorization), field("body", &EnvelopeWire::body),
      field("device", &EnvelopeWire::device), field("nonce", &EnvelopeWire::nonce),
      field("proof", &EnvelopeWire::proof), field("request_id", &EnvelopeWire::request_id),
      field("timestamp", &EnvelopeWire::timestamp));
}

}  // namespace

inline auto json_record(base::json::tag<Reply>) {
  using base::json::field;
  return base::json::record<Reply>(field("request_id", &Reply::request_id), field("status", &Reply::status),
                                   field("body", &Reply::body))
      .deny_unknown();
}

base::Result<std::string> write_request_envelope(const RequestEnvelope& envelope) {
  // The values are matched to the members by position. Several neighbours are strings, so a
  // swapped pair would still compile and send the wrong text under a key.
  EnvelopeWire wire{"Bearer " + std::string(envelope.access_token),
                    std::string(envelope.body),
                    std::string(envelope.device),
                    std::string(envelope.nonce),
                    std::string(envelope.proof),
                    envelope.request_id,
                    std::to_string(envelope.timestamp_seconds)};
  auto text = base::json::to_compact(wire);
  // Clears this copy of the bearer token, also when writing failed. The returned text still
  // contains the token, so the caller has to wipe it after sending.
  base::wipe(wire.authorization);
  return text;
}

std::string exchange_proof_text(std::string_view body, std::string_view access_token, std::string_view device,
                                std::uint64_t timestamp_seconds, std::string_view nonce) {
  // The body and the token enter the proof as digests, so the body must be byte for byte the one
  // the envelope carries.
  const auto body_digest = base::sha256(body);
  const auto token_digest = base::sha256(access_token);
  return workspace_discovery_protocol::canonical_proof(kExchangeProofMethod, kExchangeProofPath, body_digest,
                                                       token_digest, device, timestamp_seconds, nonce);
}

base::Result<Reply> read_reply(std::string_view text) { return base::json::read<Reply>(text); }

}  // namespace workspace_signaling_client
