#pragma once
// What the user is told about a failed remote workspace session, and how a refused exchange
// becomes an error value. Every error has exactly one static sentence; combinations that have no
// sentence of their own fall back to the interrupted-connection sentence.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/json.hpp"
#include "remote_transport/errors.hpp"
#include "workspace_signaling/exchange.hpp"

namespace workspace_signaling_client {

// The one sentence shown for the error. Never fails.
std::string_view user_message(const remote_transport::SignalingError& error);

// The error of a reply whose status is not 200. Only the kind of the request matters; `code` is
// the reply body's "error" member when that is a JSON string. Codes compare byte for byte.
remote_transport::SignalingError exchange_error(workspace_signaling::RequestKind request, std::uint16_t status,
                                                std::optional<std::string_view> code);
remote_transport::SignalingError exchange_error(const workspace_signaling::ExchangeRequest& request,
                                                std::uint16_t status, std::optional<std::string_view> code);

// The error code of a refused reply's body: its "error" member when the body is an object and the
// member is a string; none otherwise.
std::optional<std::string_view> reply_error_code(const base::json::Value& body);

}  // namespace workspace_signaling_client
