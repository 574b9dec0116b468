// A scripted local application host for the application connection tests: a second, independent
// implementation of the host's wire (WebSocket with Boost.Beast, one JSON-RPC 2.0 message per text
// frame). It reads its script from a JSON file, logs every message it receives (one per line) and
// prints "port <n>" once it listens on 127.0.0.1.
//
//   application_host <script.json> <log file>
//
// The script: "token" (accepted by host.pair), "discoveryPairing" (bool), "credential" (granted by
// pairing), "rotatedCredential" (granted by host.reconnect in place of the presented one), "grant"
// (capabilities granted), "actionRevision", "actions", "observe" (the session.observe result
// without sessionId and generation), "invoke" (per action name: "outcome", "actionResult",
// "error", "holdMs", "drop", "mute": never answer, "oversize": a 5 MiB frame instead), "noise" (send a garbage text frame, a binary frame and an answer to an
// unknown id before every reply).

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "base/json/access.hpp"
#include "base/json/json.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using base::json::Object;
using base::json::Value;
using namespace base::json::access;

namespace {

// Filled in main before the event loop runs and just read afterwards.
Value script;
std::ofstream log_file;
std::mutex log_mutex;

// Flushed after each line, so a test can read the messages while the host is still running or
// after it was killed.
void log_line(const std::string& text) {
  std::lock_guard lock(log_mutex);
  log_file << text << '\n';
  log_file.flush();
}

// An absent key reads as null, so callers check the type of the value and not its presence.
Value script_member(std::string_view key) { return copy_or_null(member(script, key)); }

// One client connection. Pending reads, writes and timers each hold a shared pointer to it, so it
// lives until the last of them ends. Handlers run on the one thread that calls io.run, so the
// fields need no lock.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(asio::ip::tcp::socket socket) : ws_(std::move(socket)) {}

  // Separate from the constructor because shared_from_this needs an object already owned by a
  // shared pointer.
  void start() {
    beast::get_lowest_layer(ws_).socket().set_option(asio::ip::tcp::no_delay(true));
    // 8 MiB for incoming messages; the oversize frame goes the other way and is not bound by it.
    ws_.read_message_max(8 << 20);
    ws_.async_accept([self = shared_from_this()](beast::error_code error) {
      if (!error) self->read();
    });
  }

 private:
  // The next read starts after the current message is handled, so requests are handled in order of
  // arrival. An error, a close by the client included, ends the chain.
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return;
      std::string text = beast::buffers_to_string(self->buffer_.data());
      // Without this the next message would be appended to the one just read.
      self->buffer_.consume(self->buffer_.size());
      log_line(text);
      self->handle(text);
      self->read();
    });
  }

  // A stream allows one write at a time. With an empty queue the write starts here; otherwise the
  // completion of the running write picks up the new entry.
  void send(std::string text, bool binary = false) {
    queue_.push_back({std::move(text), binary});
    if (queue_.size() == 1) write_next();
  }

  void write_next() {
    if (queue_.empty() || dropped_) return;
    // The frame type is a setting of the stream that stays in force, so it is set again for each
    // message.
    ws_.text(!queue_.front().second);
    // The buffer only points into the front entry, which must therefore stay queued until the
    // write completes. Pushing to the back of a deque does not move it.
    ws_.async_write(asio::buffer(queue_.front().first), [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->queue_.pop_front();
      if (!error) self->write_next();
    });
  }

  void reply(const Value& id, Value result, std::chrono::milliseconds hold = {}) {
    Object message{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
    finish(compact_text(message), hold);
  }

  // Refusals share one numeric code; the reason a client can tell apart is the text in data.code.
  void refuse(const Value& id, std::string code, std::string text) {
    Object message{{"jsonrpc", "2.0"},
                   {"id", id},
                   {"error", Object{{"code", -32001}, {"message", text}, {"data", Object{{"code", code}}}}}};
    finish(compact_text(message), {});
  }

  void finish(std::string text, std::chrono::milliseconds hold) {
    // Noise goes out at once, even when the reply itself is held back.
    if (script_member("noise").is_bool() && script_member("noise").get_bool()) {
      send("this is not json");
      send(std::string("\x01\x02\x03", 3), true);
      send(R"({"jsonrpc":"2.0","id":987654,"result":{}})");
    }
    if (hold.count() == 0) return send(std::move(text));
    auto timer = std::make_shared<asio::steady_timer>(ws_.get_executor(), hold);
    // The handler keeps its own pointer to the timer; otherwise the timer would be destroyed when
    // this function returns, which cancels the wait.
    timer->async_wait([self = shared_from_this(), timer, text = std::move(text)](beast::error_code) mutable {
      self->send(std::move(text));
    });
  }

  // Cuts the TCP connection without a WebSocket close, so the client sees a broken link. The flag
  // keeps queued messages from being written afterwards.
  void drop() {
    dropped_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  void handle(const std::string& text) {
    auto parsed = base::json::parse(text);
    if (!parsed) return;
    const Value id = copy_or_null(member(*parsed, "id"));
    const std::string method = text_member(*parsed, "method").value_or("");
    const Value params = copy_or_null(member(*parsed, "params"));
    auto param = [&](std::string_view key) { return copy_or_null(member(params, key)); };
    if (method == "host.pair") {
      // The string check keeps a request without a token from matching a script without one, where
      // both values are null.
      const bool by_token = param("connectionToken").is_string() &&
                            param("connectionToken") == script_member("token");
      const bool by_discovery = param("discoveryPairing").is_bool() && script_member("discoveryPairing").is_bool() &&
                                script_member("discoveryPairing").get_bool();
      if (!by_token && !by_discovery) return refuse(id, "host/invalid_token", "The pairing token was not accepted");
      return reply(id, Object{{"credential", script_member("credential")}, {"hostName", "Scripted host"}});
    }
    if (method == "host.reconnect") {
      if (param("credential") != script_member("credential"))
        return refuse(id, "host/invalid_credential", "The credential was not accepted");
      // Without a rotated credential the client gets back the one it presented.
      Value rotated = script_member("rotatedCredential");
      return reply(id, Object{{"credential", rotated.is_null() ? script_member("credential") : rotated}});
    }
    if (method == "session.open") {
      base::json::Array granted;
      const Value grant = script_member("grant");
      // Held in a variable because the array pointer below refers into it.
      const Value requested_value = param("requestedCapabilities");
      if (const auto* requested = requested_value.if_array())
        for (const auto& capability : *requested)
          if (grant.is_array())
            for (const auto& allowed : grant.get_array())
              if (allowed == capability) granted.push_back(capability);
      return reply(id, Object{{"sessionId", param("sessionId")},
                              {"generation", param("generation")},
                              {"streamId", param("streamId")},
                              {"grantedCapabilities", std::move(granted)},
                              {"state", Object{{"title", "Scripted"}}}});
    }
    if (method == "session.actions")
      return reply(id, Object{{"sessionId", param("sessionId")},
                              {"generation", param("generation")},
                              {"actionRevision", script_member("actionRevision")},
                              {"actions", script_member("actions")}});
    if (method == "session.observe") {
      // A copy, so this request's ids do not end up in the script.
      Value result = script_member("observe");
      result.as_object()["sessionId"] = param("sessionId");
      result.as_object()["generation"] = param("generation");
      return reply(id, std::move(result));
    }
    if (method == "session.invoke") {
      // For an action named save this looks up /invoke/save.
      const Value plan = copy_or_null(at_pointer(script, "/invoke/" + text_of(member(params, "actionName")).value_or("")));
      if (plan.is_null()) return refuse(id, "host/unknown_action", "No such action");
      // drop, oversize and mute are tried in this order, and the first that is true decides; the
      // scripted outcome is then not used.
      if (const auto* drop_now = member(plan, "drop"); drop_now && drop_now->is_bool() && drop_now->get_bool())
        return drop();
      if (const auto* oversize = member(plan, "oversize"); oversize && oversize->is_bool() && oversize->get_bool())
        return send(std::string(5 << 20, 'x'));
      if (const auto* mute = member(plan, "mute"); mute && mute->is_bool() && mute->get_bool()) return;
      Object result{{"outcome", copy_or_null(member(plan, "outcome"))}};
      // actionResult and error appear just when the script has them, while outcome is present in
      // any case, as null if not scripted.
      if (const auto* value = member(plan, "actionResult")) result["actionResult"] = *value;
      if (const auto* error = member(plan, "error")) result["error"] = *error;
      // Reading goes on during the hold, so replies to later requests can overtake this one.
      auto hold = std::chrono::milliseconds(unsigned_of(member(plan, "holdMs")).value_or(0));
      return reply(id, std::move(result), hold);
    }
    if (method == "session.close" || method == "host.disconnect") return reply(id, Object{});
    refuse(id, "host/unknown_method", "Unknown method");
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::pair<std::string, bool>> queue_;
  bool dropped_ = false;
};

void accept(asio::ip::tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](beast::error_code error, asio::ip::tcp::socket socket) {
    if (!error) std::make_shared<Session>(std::move(socket))->start();
    // Waits for the next connection, after a failed accept as well. The acceptor is held by
    // reference and must outlive the loop.
    accept(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: application_host <script.json> <log>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = base::json::parse(text);
  if (!parsed) {
    std::cerr << parsed.error() << '\n';
    return 2;
  }
  script = std::move(*parsed);
  // Appends, so a restarted host with the same log file keeps the earlier messages.
  log_file.open(argv[2], std::ios::app);
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is why the number has to be printed.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  // Output to a pipe is buffered; without the flush a waiting parent would not see the port while
  // the loop runs.
  std::fflush(stdout);
  accept(acceptor);
  // A pending accept keeps the loop busy, so the host normally runs until it is killed.
  io.run();
}
