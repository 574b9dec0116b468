#pragma once
// The one HTTPS client: blocking GET requests through libcurl, meant for worker threads.
//
//   base::http::Request request{.url = "https://registry.example/pkg/latest"};
//   auto answer = base::http::get(request, 1 << 20);      // Result<Response>
//   if (answer && base::http::success(answer->status)) parse(answer->body);
//
// Only "https" addresses are fetched, redirects are answered as they are (never followed), and
// the body is kept in memory up to a bound chosen by the caller; `get_to` hands it over in pieces
// instead, for bodies that must not be held whole.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base::http {

struct Request {
  std::string url;
  // The whole request, from resolving the host to the last byte of the body.
  std::chrono::milliseconds timeout{20'000};
  // Up to the established connection; none: only the whole request's limit applies.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Sent as "User-Agent" when not empty.
  std::string user_agent;
  // A file of PEM certificates trusted in place of the system's authorities (tests pass the
  // authority of their loopback server); none: the system's.
  std::optional<std::filesystem::path> trust_anchors;
  // Asking it to stop ends the transfer within a fraction of a second ("Request cancelled").
  std::stop_token stop;
};

struct Response {
  long status = 0;
  // At most the bound plus one byte: a body longer than the bound shows as one byte over it.
  std::string body;
};

// Receives each piece of the body in order; returning false ends the transfer, which then counts
// as complete (the caller knows why it stopped).
using Sink = std::function<bool(std::string_view piece)>;

// What the response announced before its body.
struct Head {
  long status = 0;
  // The "Content-Length" header's value; none when the response names no length.
  std::optional<std::uint64_t> content_length;
};
// Called once, when the response's headers are complete and before the first piece of the body;
// returning false ends the transfer as a Sink does.
using HeadSink = std::function<bool(const Head& head)>;

// A failure is libcurl's own sentence (for example "Operation timed out after 20000
// milliseconds with 0 bytes received" or "SSL certificate problem: unable to get local issuer
// certificate"); a response of any status is not a failure. Answers the response's status.
Result<long> get_to(const Request& request, const Sink& sink);
// The same, telling the caller the response's head first (for bodies checked against an expected
// length before a byte is kept).
Result<long> get_to(const Request& request, const HeadSink& head, const Sink& sink);

// The body is kept up to `max_body` bytes plus one; the transfer stops there.
Result<Response> get(const Request& request, std::size_t max_body);

// A status from 200 to 299.
inline bool success(long status) { return status >= 200 && status <= 299; }

// "Server answered with HTTP status {status}".
std::string status_sentence(long status);

inline constexpr std::string_view cancelled_text = "Request cancelled";

}  // namespace base::http
