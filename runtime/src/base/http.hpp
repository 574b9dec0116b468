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
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/secret_bytes.hpp"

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
  // Asked on the calling thread whenever the transfer reports progress, also while no byte moves
  // (about once a second then); false ends it as a stop request does. For an owner whose own state
  // says when to give up.
  std::function<bool()> proceed;
  // Further request header lines, sent as they are ("Range: bytes=0-99").
  std::vector<std::string> headers;
  // Connects directly, whatever proxy the environment names.
  bool no_proxy = false;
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
  // The final response's header lines as name and value (value trimmed), in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The absolute address a redirect names; empty when the response is no redirect.
  std::string redirect_url;
  // The first header of that name, compared without regard to case; none when absent.
  std::optional<std::string> header(std::string_view name) const;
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

// A POST of a form (application/x-www-form-urlencoded) whose answer is bounded before it is kept:
// the header lines by count and size, the body by a "Content-Length" checked before a byte of it is
// read and by the bytes that arrive. No proxy is used, whatever the environment says. The body and
// the answer are secrets (tokens travel in both) and are wiped when dropped.
struct FormPost {
  Request request;
  // Sent as they are, in order ("Accept: application/json").
  std::vector<std::string> headers;
  base::SecretText body;
  std::size_t max_header_count = 64;
  // The sum of every header name's and value's length.
  std::size_t max_header_bytes = 16384;
  std::size_t max_body = 65536;
};

struct FormAnswer {
  long status = 0;
  base::SecretText body;
};

enum class PostFailureKind : std::uint8_t {
  // No connection was made (resolving, connecting or the TLS handshake failed): the server cannot
  // have seen the request.
  NotConnected,
  // The request may have been sent: a failure after connecting, or a time-out.
  Failed,
  // The answer broke a bound (headers, announced or received body).
  TooLarge,
};

struct PostFailure {
  PostFailureKind kind = PostFailureKind::Failed;
  std::string sentence;
};

base::Expected<FormAnswer, PostFailure> post_form(const FormPost& post);

// A request of any method with its own header lines and an optional body, whose answer body is
// kept up to a bound (for JSON services: PUT, DELETE, POST of a JSON body, GET). Redirects are
// answered as they are. A failure tells whether the response's head had arrived: before it the
// server may or may not have seen the request; after it only the body was lost.
struct Exchange {
  Request request;
  std::string method = "GET";
  // Sent as they are, in order ("Authorization: Bearer ...").
  std::vector<std::string> headers;
  // Sent as the request body when set (also with DELETE).
  std::optional<std::string> body;
  std::size_t max_body = 65536;
};

struct ExchangeAnswer {
  long status = 0;
  // At most the bound plus one byte: a body longer than the bound shows as one byte over it.
  std::string body;
};

enum class ExchangeFailureKind : std::uint8_t { NoAnswer, BodyLost };

struct ExchangeFailure {
  ExchangeFailureKind kind = ExchangeFailureKind::NoAnswer;
  std::string sentence;
};

base::Expected<ExchangeAnswer, ExchangeFailure> exchange(const Exchange& exchange);

// A status from 200 to 299.
inline bool success(long status) { return status >= 200 && status <= 299; }

// "Server answered with HTTP status {status}".
std::string status_sentence(long status);

inline constexpr std::string_view cancelled_text = "Request cancelled";

}  // namespace base::http
