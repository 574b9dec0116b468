#pragma once
// The signed envelope of one gateway request and the reply envelope that answers it. The request
// envelope is written by one function from already computed parts, so its bytes are fixed: seven
// keys, compact, in lexicographic order. The reply reader is strict: exactly "request_id",
// "status" and "body", each once, in any order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "base/result.hpp"

namespace workspace_signaling_client {

// The path and method that every device proof of the gateway signs.
inline constexpr std::string_view kExchangeProofMethod = "POST";
inline constexpr std::string_view kExchangeProofPath = "/v1/workspace-sessions/exchange";

inline constexpr std::size_t kMaxRequestBodyBytes = 49152;
inline constexpr std::size_t kMaxEnvelopeBytes = 65536;

struct RequestEnvelope {
  std::string_view access_token;
  std::string_view body;  // the compact request text, carried as a JSON string
  std::string_view device;
  std::string_view nonce;  // base64url of 16 random bytes
  std::string_view proof;  // base64url of the 64-byte signature
  std::uint64_t request_id = 0;
  std::uint64_t timestamp_seconds = 0;
};

// Compact JSON, keys "authorization", "body", "device", "nonce", "proof", "request_id",
// "timestamp"; the timestamp as a string of digits. Fails only for text that is not UTF-8.
base::Result<std::string> write_request_envelope(const RequestEnvelope& envelope);

// The text a device proof signs for one exchange: the discovery service's canonical device-proof
// text over the gateway's method and path.
std::string exchange_proof_text(std::string_view body, std::string_view access_token, std::string_view device,
                                std::uint64_t timestamp_seconds, std::string_view nonce);

// The gateway's reply to one request.
struct Reply {
  std::uint64_t request_id = 0;
  std::uint16_t status = 0;
  base::json::Value body;
};

// Reads a reply envelope; refuses a missing, repeated or unknown key and a value of another type.
base::Result<Reply> read_reply(std::string_view text);

}  // namespace workspace_signaling_client
