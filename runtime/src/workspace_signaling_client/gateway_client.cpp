/*
 * Opens a verified TLS WebSocket to the gateway and runs one signed request and its reply at a
 * time over it. connect checks the address and the sign-in, then drives name lookup, TCP, TLS and
 * WebSocket handshakes on the connection's own context. exchange and close_pending go through
 * exchange_until, which writes the trace, into exchange_inner, which signs, sends, waits and
 * matches the reply by request id. Handlers run on the calling thread, inside
 * Connection::run_until. A read left unfinished by one exchange is carried over to the next.
 */
#include "workspace_signaling_client/gateway_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/hash.hpp"
#include "base/secret_bytes.hpp"
#include "base/signature.hpp"
#include "remote_transport/grant_json.hpp"
#include "workspace_signaling_client/envelope.hpp"
#include "workspace_signaling_client/gateway_roots.hpp"
#include "workspace_signaling_client/messages.hpp"

namespace workspace_signaling_client {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

using remote_transport::SignalingError;
using remote_transport::SignalingErrorKind;
using workspace_signaling::ExchangeRequest;
using workspace_signaling::ExchangeResponse;

namespace {

// The longest the client's context runs without looking at the clock again, so that a test clock
// moved from another thread ends a wait promptly.
constexpr std::chrono::milliseconds kSlice{20};

std::unexpected<SignalingError> failure(SignalingErrorKind kind) { return std::unexpected(SignalingError(kind)); }

// The host serves the name lookup and the certificate check, so it has no brackets, while
// host_header is the form for the HTTP Host field. Host [::1] with port 8443 gives host "::1",
// port "8443" and host_header "[::1]:8443".
struct GatewayAddress {
  std::string host;
  std::string port;
  std::string host_header;
  bool host_is_name = true;
};

// The address rules of the gateway: nothing of an address that breaks them reaches the network.
std::optional<GatewayAddress> read_address(std::string_view address) {
  auto url = boost::urls::parse_absolute_uri(address);
  if (!url) return std::nullopt;
  // The path is compared as written, so a percent-encoded spelling of it is refused as well.
  if (url->scheme() != "wss" || url->encoded_path() != kGatewayPath || url->has_query() || url->has_fragment())
    return std::nullopt;
  // An empty user part without a password, as in "@host", passes; ":@host" counts as having a
  // password and is refused.
  if (url->has_userinfo() && (!url->encoded_user().empty() || url->has_password())) return std::nullopt;
  if (url->host_type() == boost::urls::host_type::none || url->host_type() == boost::urls::host_type::ipvfuture)
    return std::nullopt;
  GatewayAddress out;
  switch (url->host_type()) {
    case boost::urls::host_type::ipv4: out.host = url->host_ipv4_address().to_string(); out.host_is_name = false; break;
    case boost::urls::host_type::ipv6: out.host = url->host_ipv6_address().to_string(); out.host_is_name = false; break;
    default: out.host = url->host_name(); break;
  }
  if (out.host.empty()) return std::nullopt;
  out.port = url->has_port() ? std::string(url->port()) : std::string("443");
  // A colon with nothing after it gives a port that is present but empty, which also means 443.
  if (out.port.empty()) out.port = "443";
  const std::string shown = url->host_type() == boost::urls::host_type::ipv6 ? "[" + out.host + "]" : out.host;
  // A port written in the address stays in the header even when it is the default: "host:443" is
  // shown in full, while "host" and "host:" both become "host".
  out.host_header = url->has_port() && !url->port().empty() ? shown + ":" + out.port : shown;
  return out;
}

}  // namespace

// What one incoming message turned out to be.
enum class Incoming : std::uint8_t { Text, Binary, Closed };

// Holds what the asynchronous operations touch. It lives on the heap because the read handler
// keeps its address, which stays the same when connect moves the pointer into the client. The
// context and the TLS settings are declared before the objects built on them, so they are
// destroyed after them.
struct GatewayClient::Connection {
  explicit Connection(const base::Clock& c) : clock(c) {}

  const base::Clock& clock;
  net::io_context io;
  // Without this guard, a moment with no outstanding operation would put the context into its
  // stopped state, and later run_one_for calls would return at once without running a handler.
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  ssl::context tls{ssl::context::tls_client};
  tcp::resolver resolver{io};
  websocket::stream<ssl::stream<tcp::socket>> ws{io, tls};
  beast::flat_buffer buffer;
  // The read of the next incoming message. It stays outstanding when an exchange stops waiting,
  // so the late message is the next exchange's reply, as an unread socket would make it.
  bool read_in_flight = false;
  // Set by the read handler and cleared by the exchange that takes the message. While it is set,
  // the buffer belongs to that message.
  std::optional<Incoming> read_outcome;

  // Runs the context until `done` or the deadline on the client's clock; false at the deadline.
  template <class Done>
  bool run_until(Done done, base::MonoTime deadline) {
    // The condition is tested before the clock, so a result that has arrived counts even if the
    // deadline has passed meanwhile. run_one_for runs at most one handler, so both are tested
    // again after it.
    while (!done()) {
      const auto now = clock.now_mono();
      if (now >= deadline) return false;
      auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      if (slice > kSlice) slice = kSlice;
      // The cast drops fractions: 0.4 ms left becomes 0, which would spin without waiting, so it
      // is raised to 1 ms. With 50 ms left the slice is 20 ms.
      if (slice < std::chrono::milliseconds(1)) slice = std::chrono::milliseconds(1);
      io.run_one_for(slice);
    }
    return true;
  }

  void start_read() {
    // A WebSocket stream allows one outstanding read, and starting another would clear the buffer
    // under an outcome that nobody has taken yet.
    if (read_in_flight || read_outcome) return;
    read_in_flight = true;
    buffer.clear();
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      read_in_flight = false;
      // Any read error counts as Closed, including a message over the size limit: one of 65537
      // bytes ends the exchange as SocketClosed, not as InvalidResponse.
      if (ec) read_outcome = Incoming::Closed;
      else read_outcome = ws.got_text() ? Incoming::Text : Incoming::Binary;
    });
  }

  // Drops the TCP connection at once: no close handshake, as dropping the client does.
  void drop() {
    beast::error_code ignored;
    // Closing the socket makes outstanding operations complete with an error, but their handlers
    // run only when the context is run again.
    beast::get_lowest_layer(ws).close(ignored);
  }
};

GatewayClient::GatewayClient(std::unique_ptr<Connection> connection, GatewayIdentityRef identity,
                             GatewayOptions options, workspace_connection_trace::ConnectionTraceRef trace)
    : connection_(std::move(connection)),
      trace_(std::move(trace)),
      identity_(std::move(identity)),
      options_(std::move(options)) {}

// Sends nothing to the gateway. A session still pending has to be closed with close_pending before
// the client is destroyed.
GatewayClient::~GatewayClient() {
  if (connection_) connection_->drop();
}

const base::Clock& GatewayClient::clock() const {
  return options_.clock ? *options_.clock : base::system_clock();
}

SignalingResult<std::unique_ptr<GatewayClient>> GatewayClient::connect(std::string_view address,
                                                                       GatewayIdentityRef identity,
                                                                       GatewayOptions options) {
  auto where = read_address(address);
  if (!where) return failure(SignalingErrorKind::InvalidResponse);
  if (!identity || !identity->authority.is_current()) return failure(SignalingErrorKind::Unauthorized);

  const base::Clock& clock = options.clock ? *options.clock : base::system_clock();
  auto trace = workspace_connection_trace::ConnectionTrace::create({options.trace_sink, options.clock});
  trace->event("gateway_connect_start");
  // One deadline covers the whole opening: with the default 10 s, a name lookup of 4 s leaves 6 s
  // for the TCP, TLS and WebSocket steps together.
  const base::MonoTime deadline = clock.now_mono() + options.limits.connect;

  auto connection = std::make_unique<Connection>(clock);
  Connection& c = *connection;
  beast::error_code ec;
  c.tls.set_verify_mode(ssl::verify_peer);
  if (options.trust_anchors) {
    c.tls.load_verify_file(options.trust_anchors->string(), ec);
  } else {
    const std::string_view roots = built_in_roots();
    c.tls.add_certificate_authority(net::buffer(roots.data(), roots.size()), ec);
  }
  if (ec) return failure(SignalingErrorKind::GatewayUnavailable);
  // Server name indication carries host names, not IP addresses, so it is left out for a literal
  // address. It travels in the first handshake message and must be set before the handshake
  // starts.
  if (where->host_is_name && !SSL_set_tlsext_host_name(c.ws.next_layer().native_handle(), where->host.c_str()))
    return failure(SignalingErrorKind::GatewayUnavailable);
  // The stream's TLS object was made with the context's settings of that moment: the verification
  // is set on it directly, or it would run unverified.
  c.ws.next_layer().set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  // Ties the certificate to the host of the given address, be it a name or a literal IP. A valid
  // chain for another host fails the handshake.
  c.ws.next_layer().set_verify_callback(ssl::host_name_verification(where->host));
  c.ws.read_message_max(kMaxIncomingMessageBytes);
  c.ws.write_buffer_bytes(kWriteBufferBytes);
  // With automatic fragmenting off, an envelope goes out as a single frame. The write buffer is
  // twice the largest envelope, 131072 against 65536 bytes.
  c.ws.auto_fragment(false);

  bool finished = false;
  beast::error_code outcome;
  // Ends the chain with either result. The last handshake calls it on success too: an empty code
  // leaves the outcome clear and just marks the chain finished.
  const auto fail_with = [&](beast::error_code e) {
    outcome = e;
    finished = true;
  };
  // Each step starts in the handler of the one before, so an error skips the rest. The handlers
  // refer to locals of this function and must run only while it waits below.
  c.resolver.async_resolve(where->host, where->port, [&](beast::error_code e, tcp::resolver::results_type results) {
    if (e) return fail_with(e);
    net::async_connect(beast::get_lowest_layer(c.ws), results, [&](beast::error_code e2, const tcp::endpoint&) {
      if (e2) return fail_with(e2);
      c.ws.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code e3) {
        if (e3) return fail_with(e3);
        c.ws.async_handshake(where->host_header, std::string(kGatewayPath), [&](beast::error_code e4) { fail_with(e4); });
      });
    });
  });
  const auto cancelled = [&options] { return options.cancelled && options.cancelled(); };
  // The return value is not needed, since the flag already tells a finished chain from a deadline
  // or a cancellation. A connection completed just as the cancellation comes is still returned.
  c.run_until([&] { return finished || cancelled(); }, deadline);
  if (!finished || outcome) {
    // The handlers still queued refer to this frame: stop them before it goes.
    c.resolver.cancel();
    c.drop();
    c.io.stop();
    return failure(SignalingErrorKind::GatewayUnavailable);
  }
  trace->event("gateway_connected");
  return std::unique_ptr<GatewayClient>(
      new GatewayClient(std::move(connection), std::move(identity), std::move(options), std::move(trace)));
}

SignalingResult<std::string> GatewayClient::sign_envelope(std::string_view body, std::uint64_t request_id) const {
  const GatewayIdentity& id = *identity_;
  // The envelope is built inside the callback, where the token is at hand. The 30 s of remaining
  // life asked for cover the default limits of one exchange, 10 s to send and 12 s for the reply.
  auto signed_text = id.authority.with_fresh_bearer(
      kBearerMarginSeconds, [&](std::string_view token) -> SignalingResult<std::string> {
        // The proof is stamped with the discovery service's time, not with this device's own.
        // Without a server clock or a reading from it, nothing is signed.
        const auto server_now =
            id.server_clock ? id.server_clock->server_now_ms(clock().now_mono()) : std::optional<std::uint64_t>();
        if (!server_now) return failure(SignalingErrorKind::ServerTimingUnavailable);
        // Whole seconds, rounded down: 12999 ms gives 12.
        const std::uint64_t timestamp = *server_now / 1000;
        auto nonce_bytes = base::random_bytes(16);
        if (!nonce_bytes) return failure(SignalingErrorKind::Unavailable);
        // A fresh nonce makes the signed text differ even when the same body is sent twice within
        // one second.
        const std::string nonce = base::base64url_encode(*nonce_bytes);
        if (id.device_key.public_key.size() != 32) return failure(SignalingErrorKind::Unauthorized);
        auto key = workspace_discovery_persistence::signing_key(id.device_key);
        if (!key) return failure(SignalingErrorKind::Unauthorized);
        const std::string proof_text = exchange_proof_text(body, token, id.device_id, timestamp, nonce);
        auto signature = base::ed25519_sign(*key, proof_text);
        if (!signature) return failure(SignalingErrorKind::Unauthorized);
        const std::string proof = base::base64url_encode(
            std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()));
        // The body, token, device, nonce and timestamp must be the very values signed above, since
        // the signature covers them.
        auto envelope = write_request_envelope({token, body, id.device_id, nonce, proof, request_id, timestamp});
        if (!envelope) return failure(SignalingErrorKind::InvalidResponse);
        return std::move(*envelope);
      });
  // The error kinds returned inside the callback end here: the caller sees Unauthorized for every
  // way in which signing can fail.
  if (!signed_text) return failure(SignalingErrorKind::Unauthorized);
  return std::move(*signed_text);
}

// A reply timeout leaves the connection open with its read outstanding. A send that runs out of
// time closes the socket, so later exchanges on this client fail too.
SignalingResult<ExchangeResponse> GatewayClient::exchange_inner(const ExchangeRequest& request,
                                                                base::MonoTime outer_deadline, bool cancellable) {
  auto body = workspace_signaling::write_request(request);
  if (!body || body->size() > kMaxRequestBodyBytes) return failure(SignalingErrorKind::InvalidResponse);
  // Refusing the largest value keeps the counter from wrapping to 0. The last id that can be sent
  // is one below it.
  if (next_request_id_ == std::numeric_limits<std::uint64_t>::max()) return failure(SignalingErrorKind::InvalidResponse);
  // The id is spent even if signing or sending fails: when request 7 never leaves, the next one is
  // 8, so a reply cannot match two requests.
  const std::uint64_t request_id = next_request_id_++;

  auto envelope = sign_envelope(*body, request_id);
  if (!envelope) return std::unexpected(envelope.error());
  // The body limit alone is not enough, because the body is escaped as a JSON string. A body of
  // 49152 bytes with 20000 quotation marks grows by 20000 to 69152 bytes, over the limit of 65536.
  if (envelope->size() > kMaxEnvelopeBytes) {
    base::wipe(*envelope);
    return failure(SignalingErrorKind::InvalidResponse);
  }

  Connection& c = *connection_;
  const GatewayLimits& limits = options_.limits;
  // The message may already hold a late reply; reading it keeps its order with what follows.
  c.start_read();
  bool sent = false;
  beast::error_code send_error;
  c.ws.text(true);
  // The buffer refers to the envelope's memory and the handler to locals, so both must stay in
  // place until the write has completed.
  c.ws.async_write(net::buffer(*envelope), [&](beast::error_code e, std::size_t) {
    send_error = e;
    sent = true;
  });
  const base::MonoTime send_deadline = std::min(clock().now_mono() + limits.send, outer_deadline);
  const bool sent_in_time = c.run_until([&] { return sent; }, send_deadline);
  if (!sent_in_time) {
    // A write cut off halfway leaves the stream unusable; the handler must not outlive this frame.
    c.drop();
    // The closed socket ends the write with an error, but the handler still needs the context to
    // run before it can set the flag. This second wait has its own limit of 1 s.
    c.run_until([&] { return sent; }, clock().now_mono() + std::chrono::seconds(1));
  }
  // Wiped because it contains the bearer token, and not earlier, because the write reads from this
  // text until it completes.
  base::wipe(*envelope);
  if (!sent_in_time || send_error) return failure(SignalingErrorKind::SendFailed);

  const base::MonoTime reply_deadline = std::min(clock().now_mono() + limits.reply, outer_deadline);
  // A reply given up for a stop is read, when it comes, by the next exchange, as a late one is.
  c.run_until([&] { return c.read_outcome.has_value() || (cancellable && cancelled()); }, reply_deadline);
  // The deadline and a cancellation end alike here. The read stays in flight, and the next
  // start_read keeps it instead of starting another.
  if (!c.read_outcome) return failure(SignalingErrorKind::ReplyTimeout);
  const Incoming incoming = *c.read_outcome;
  // Taking the outcome lets the next exchange start a new read.
  c.read_outcome.reset();
  if (incoming == Incoming::Closed) return failure(SignalingErrorKind::SocketClosed);
  if (incoming == Incoming::Binary) return failure(SignalingErrorKind::InvalidResponse);
  const std::string text = beast::buffers_to_string(c.buffer.data());
  c.buffer.clear();

  auto reply = read_reply(text);
  if (!reply) return failure(SignalingErrorKind::InvalidResponse);
  // If request 5 gave up waiting, its late reply is read by request 6, which finds id 5 and fails
  // here instead of taking a foreign answer.
  if (reply->request_id != request_id) return failure(SignalingErrorKind::Unauthorized);
  // The sign-in may have ended during the wait. Then even a matching reply with status 200 is
  // dropped.
  if (!identity_->authority.is_current()) return failure(SignalingErrorKind::Unauthorized);
  if (reply->status == 200) {
    auto response = workspace_signaling::read_response(reply->body);
    if (!response) return failure(SignalingErrorKind::InvalidResponse);
    return std::move(*response);
  }
  return std::unexpected(exchange_error(request, reply->status, reply_error_code(reply->body)));
}

namespace {

// The session a response names, for the trace line: the waiting session or the grant's.
std::string response_session(const ExchangeResponse& response) {
  // A grant whose identifier is missing or not a string gives an empty text, so tracing does not
  // fail on it.
  const auto grant_session = [](const base::json::Object& grant) {
    const base::json::Value* id = grant.if_contains("session_id");
    return id && id->is_string() ? std::string(id->get_string()) : std::string();
  };
  return std::visit(
      [&](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, workspace_signaling::WaitingResponse>) return r.session_id.value_or("");
        else if constexpr (std::is_same_v<R, workspace_signaling::OfferResponse> ||
                           std::is_same_v<R, workspace_signaling::AnswerResponse> ||
                           std::is_same_v<R, workspace_signaling::RenewedResponse>)
          return grant_session(r.grant);
        else return std::string();
      },
      response);
}

}  // namespace

SignalingResult<ExchangeResponse> GatewayClient::exchange_until(ExchangeRequest request,
                                                                base::MonoTime outer_deadline, bool cancellable) {
  const auto kind = workspace_signaling::request_kind(request);
  const std::string_view label = workspace_signaling::operation_label(kind);
  // The measured time covers signing, sending and waiting, so a reply timeout with default limits
  // shows at least about 12000 ms.
  const base::MonoTime started = clock().now_mono();
  auto result = exchange_inner(request, outer_deadline, cancellable);
  const auto elapsed =
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock().now_mono() - started).count());
  if (!result) {
    trace_->event(fmt::format("gateway operation={} elapsed_ms={} error={}", label, elapsed,
                              remote_transport::render(result.error())));
    return result;
  }
  // Polls for answers and offers repeat every half second; their empty replies would fill the trace.
  const bool quiet_wait = label == "poll" || label == "pending";
  // Just the empty reply is left out: a poll that brings an answer is traced below, and one that
  // failed was traced above.
  if (quiet_wait && std::holds_alternative<workspace_signaling::WaitingResponse>(*result)) return result;
  const std::string session = response_session(*result);
  trace_->event(fmt::format("gateway operation={} elapsed_ms={} outcome=ok session={}", label, elapsed,
                            session.empty() ? std::string() : workspace_connection_trace::ConnectionTrace::tag(session)));
  return result;
}

SignalingResult<ExchangeResponse> GatewayClient::exchange(ExchangeRequest request) {
  // The largest time value sets no outer limit, because the std::min calls in exchange_inner then
  // pick the send and reply limits.
  return exchange_until(std::move(request), base::MonoTime::max(), true);
}

void GatewayClient::close_pending() {
  // The session is forgotten before the request goes out, so a failed close is not repeated and a
  // second call does nothing.
  std::optional<std::string> session = std::exchange(pending_session_, std::nullopt);
  if (!session) return;
  // One deadline spans both the send and the reply. With the default 3 s, a send that takes 2 s
  // leaves 1 s for the reply instead of the usual 12 s.
  const base::MonoTime deadline = clock().now_mono() + options_.limits.close;
  // Best effort: the gateway ends an abandoned session by itself; the reply changes nothing here.
  // A stop does not cut it short: it is what a stopped attempt owes the gateway.
  base::ignore(exchange_until(workspace_signaling::CloseRequest{std::move(*session)}, deadline, false));
}

SignalingResult<remote_transport::SessionGrant> GatewayClient::local_grant(remote_transport::SessionGrantWire wire) const {
  // Without the server clock the times of the grant cannot be placed on this device's clock, so
  // the grant is refused.
  if (!identity_->server_clock) return failure(SignalingErrorKind::ServerTimingUnavailable);
  return remote_transport::local_grant(*identity_->server_clock, std::move(wire), remote_transport::now_ms(),
                                       clock().now_mono());
}

void GatewayClient::pause(std::chrono::milliseconds duration) {
  Connection& c = *connection_;
  // The context keeps running during the pause, so an outstanding read can complete here and its
  // message waits for the next exchange. A cancellation is noticed after at most about one slice
  // of 20 ms.
  c.run_until([this] { return cancelled(); }, clock().now_mono() + duration);
}

}  // namespace workspace_signaling_client
