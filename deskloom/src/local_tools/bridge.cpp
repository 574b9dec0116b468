// The bridge thread: one request line and one reply line per connection, every connection served
// side by side from one poll. It never touches application state; the owner answers on the
// user-interface thread.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <vector>

#include "base/hash.hpp"
#include "base/net/loopback.hpp"
#include "base/text.hpp"
#include "base/worker.hpp"
#include "local_tools/local_tools.hpp"

namespace local_tools {

using namespace std::chrono_literals;

namespace {
std::atomic<bool> client_modes{false};
}  // namespace

void declare_client_modes() { client_modes.store(true); }
bool client_modes_declared() { return client_modes.load(); }

struct Bridge::Shared {
  base::net::StopSignal stop;
  // Rung by the owner's answers; shared with their channels, which may ring it after the bridge
  // thread has ended.
  std::shared_ptr<const base::net::WakeSignal> wake;
};

namespace {

constexpr auto io_deadline = 2s;

base::Result<std::string> running_executable() {
  char path[PATH_MAX];
  ssize_t size = ::readlink("/proc/self/exe", path, sizeof path);
  if (size < 0) return base::fail(base::fs::os_error_text(errno));
  return base::text::to_utf8_lossy(std::string_view(path, static_cast<std::size_t>(size)));
}

// Connections that have not yet shown the token. Anyone on the machine can connect to a loopback
// port; past this bound the oldest such connection is dropped, so that connections held open
// without the token can neither hold an agent's call back nor crowd it out.
constexpr std::size_t max_unproven = 64;
// Connections taken from the backlog in one round: a connection accepted in one round has its
// bytes read in the next rounds before the bound can reach it.
constexpr std::size_t accepts_per_round = 16;
constexpr int listen_backlog = 256;

// One connection and where its single exchange stands. Each has its own deadline: the whole
// request from the accept, the owner's answer from the queueing, the whole reply from its writing.
struct Connection {
  enum class Phase { Reading, Waiting, Writing, Done };
  base::net::Socket socket;
  Phase phase = Phase::Reading;
  bool proven = false;  // its request carried the token and was queued
  base::net::Deadline deadline;
  std::string line;
  std::string request_id;
  base::Receiver<OwnerReply> reply;
  std::string written;  // the reply line, when it is not prewritten
  std::shared_ptr<const std::string> prewritten;
  std::size_t sent = 0;

  std::string_view out() const { return prewritten ? std::string_view(*prewritten) : std::string_view(written); }
};

class Server {
 public:
  Server(base::net::Listener listener, std::string token, base::Sender<Call> calls, const base::net::StopSignal& stop,
         std::shared_ptr<const base::net::WakeSignal> wake, ReplyWaits waits)
      : listener_(std::move(listener)),
        token_(std::move(token)),
        calls_(std::move(calls)),
        stop_(stop),
        wake_(std::move(wake)),
        waits_(waits) {}

  void run() {
    std::vector<pollfd> entries;
    for (;;) {
      entries.clear();
      entries.push_back({stop_.fd(), POLLIN, 0});
      entries.push_back({wake_->fd(), POLLIN, 0});
      entries.push_back({listener_.fd(), POLLIN, 0});
      for (const Connection& connection : connections_) {
        // A waiting connection is left out (a negative descriptor): a client that hung up would
        // otherwise report its hang-up on every round until the answer comes.
        const bool waiting = connection.phase == Connection::Phase::Waiting;
        const short events = connection.phase == Connection::Phase::Reading ? POLLIN : POLLOUT;
        entries.push_back({waiting ? -1 : connection.socket.fd(), events, 0});
      }
      if (::poll(entries.data(), entries.size(), timeout_ms()) < 0 && errno != EINTR) break;
      if (entries[0].revents != 0) break;
      if (entries[1].revents != 0) wake_->clear();
      // Connections first, the backlog after: what arrived on a connection is read before newer
      // connections can push it past the bound.
      const auto now = base::net::Clock::now();
      for (std::size_t i = 0; i < connections_.size(); ++i) step(connections_[i], entries[3 + i].revents, now);
      if (entries[2].revents != 0 && !accept_waiting(now)) break;
      std::erase_if(connections_, [](const Connection& c) { return c.phase == Connection::Phase::Done; });
    }
    finish();
  }

 private:
  int timeout_ms() const {
    auto next = base::net::Deadline::max();
    for (const Connection& connection : connections_) {
      next = std::min(next, connection.deadline);
      // A call dropped unanswered rings nothing: look again after each reply wait.
      if (connection.phase == Connection::Phase::Waiting)
        next = std::min(next, base::net::Clock::now() + waits_.reply_wait);
    }
    if (next == base::net::Deadline::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - base::net::Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  }

  bool accept_waiting(base::net::Deadline now) {
    for (std::size_t n = 0; n < accepts_per_round; ++n) {
      auto accepted = listener_.accept_now();
      if (!accepted) return false;
      if (!*accepted) break;
      Connection& connection = connections_.emplace_back();
      connection.socket = std::move(**accepted);
      // One deadline for the whole request: a client that trickles bytes gets no more time.
      connection.deadline = now + io_deadline;
      read(connection);
    }
    drop_oldest_unproven();
    return true;
  }

  void drop_oldest_unproven() {
    std::size_t unproven = 0;
    for (const Connection& connection : connections_) unproven += !connection.proven && connection.phase != Connection::Phase::Done;
    for (Connection& connection : connections_) {
      if (unproven <= max_unproven) break;
      if (connection.proven || connection.phase == Connection::Phase::Done) continue;
      connection.phase = Connection::Phase::Done;
      --unproven;
    }
  }

  void step(Connection& connection, short revents, base::net::Deadline now) {
    switch (connection.phase) {
      case Connection::Phase::Reading:
        if (revents != 0) read(connection);
        if (connection.phase == Connection::Phase::Reading && now >= connection.deadline)
          answer(connection, local_error(base::net::timed_out_text(), std::nullopt));
        break;
      case Connection::Phase::Waiting: {
        auto received = connection.reply.try_recv();
        if (received) answer(connection, std::move(*received));
        else if (received.error() == base::TryRecvError::Closed)
          answer(connection, local_error("Deskloom closed; outcome unknown", connection.request_id));
        else if (now >= connection.deadline)
          answer(connection,
                 local_error("Tool outcome not confirmed; retry only with the SAME request ID", connection.request_id));
        break;
      }
      case Connection::Phase::Writing:
        if (revents != 0) write(connection);
        // A client that has gone or stopped reading cannot be told; a retry with the same id is
        // answered from the receipt.
        if (connection.phase == Connection::Phase::Writing && now >= connection.deadline)
          connection.phase = Connection::Phase::Done;
        break;
      case Connection::Phase::Done: break;
    }
  }

  // Takes what has arrived, up to the first line feed, the end of input or one byte past the
  // request bound, and judges the request once it is whole.
  void read(Connection& connection) {
    char buffer[16384];
    for (;;) {
      const std::size_t want = std::min(sizeof buffer, max_request_line + 1 - connection.line.size());
      auto got = connection.socket.read_now(std::span<char>(buffer, want));
      if (!got) {
        connection.phase = Connection::Phase::Done;
        return;
      }
      if (!*got) return;
      const std::string_view bytes(buffer, **got);
      const std::size_t newline = bytes.find('\n');
      connection.line.append(bytes.substr(0, newline == std::string_view::npos ? bytes.size() : newline + 1));
      if (**got == 0 || newline != std::string_view::npos || connection.line.size() > max_request_line) break;
    }
    judge(connection);
  }

  void judge(Connection& connection) {
    auto request = check_request(connection.line, token_);
    std::string().swap(connection.line);
    if (!request) {
      answer(connection, local_error(request.error().text, request.error().request_id));
      return;
    }
    auto [reply_sender, reply_receiver] = base::oneshot<OwnerReply>();
    reply_receiver.set_on_send([wake = wake_] { wake->ring(); });
    connection.request_id = request->request_id;
    Call call{std::move(reply_sender), request->request_id, std::move(request->tool), std::move(request->arguments)};
    if (!calls_.try_send(std::move(call))) {
      answer(connection, local_error("Deskloom tool queue unavailable", connection.request_id));
      return;
    }
    connection.proven = true;
    connection.reply = std::move(reply_receiver);
    connection.phase = Connection::Phase::Waiting;
    connection.deadline = base::net::Clock::now() + waits_.reply_wait * waits_.reply_waits;
  }

  void answer(Connection& connection, OwnerReply reply) {
    connection.reply = {};
    // A prewritten line is sent as it is, without a copy.
    if (reply.line) connection.prewritten = std::move(reply.line);
    else connection.written = reply_line(reply);
    connection.phase = Connection::Phase::Writing;
    connection.deadline = base::net::Clock::now() + io_deadline;
    write(connection);
  }

  void write(Connection& connection) {
    auto taken = connection.socket.write_now(connection.out().substr(connection.sent));
    if (!taken) {
      connection.phase = Connection::Phase::Done;
      return;
    }
    connection.sent += *taken;
    if (connection.sent == connection.out().size()) connection.phase = Connection::Phase::Done;
  }

  // The provider session is closing: a call still waiting is told so, once and without waiting.
  void finish() {
    for (Connection& connection : connections_) {
      if (connection.phase == Connection::Phase::Waiting)
        answer(connection, local_error("Provider session closed; inspect outcome before retrying", connection.request_id));
    }
  }

  base::net::Listener listener_;
  std::string token_;
  base::Sender<Call> calls_;
  const base::net::StopSignal& stop_;
  std::shared_ptr<const base::net::WakeSignal> wake_;
  ReplyWaits waits_;
  std::vector<Connection> connections_;
};

void run(base::net::Listener listener, std::string token, base::Sender<Call> calls,
         std::shared_ptr<Bridge::Shared> shared, base::OneshotSender<bool> finished, ReplyWaits waits) {
  {
    Server server(std::move(listener), std::move(token), std::move(calls), shared->stop, shared->wake, waits);
    server.run();
  }
  base::ignore(finished.send(true));  // the owner may have stopped waiting; nothing to tell
}

}  // namespace

base::Result<Bridge> Bridge::start(base::process::EnvPairs& env, std::function<void()> wake, ReplyWaits waits) {
  if (!client_modes_declared()) return base::fail("This program does not serve the agent tool modes");
  // A backlog that a burst of connections from anyone on the machine does not fill: a full
  // backlog drops new connections, an agent's call among them, and the caller retries only after
  // a second.
  auto listener = base::net::Listener::bind_loopback(listen_backlog);
  if (!listener) return base::fail(listener.error());
  std::uint8_t bytes[32];
  if (auto filled = base::fill_random(bytes); !filled) return base::fail(filled.error());
  std::string token = base::to_hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
  env.emplace_back("MORVANE_DESKLOOM_ENDPOINT", listener->endpoint());
  env.emplace_back("MORVANE_DESKLOOM_TOKEN", token);
  auto executable = running_executable();
  if (!executable) return base::fail(executable.error());
  env.emplace_back("MORVANE_DESKLOOM_EXE", *executable);

  auto stop = base::net::StopSignal::create();
  if (!stop) return base::fail(stop.error());
  auto wake_signal = base::net::WakeSignal::create();
  if (!wake_signal) return base::fail(wake_signal.error());
  auto shared = std::make_shared<Shared>(
      Shared{std::move(*stop), std::make_shared<const base::net::WakeSignal>(std::move(*wake_signal))});
  auto [sender, receiver] = base::bounded<Call>(call_queue_capacity);
  if (wake) receiver.set_on_send(std::move(wake));
  auto [finished_sender, finished_receiver] = base::oneshot<bool>();
  if (auto started = base::start_worker("tool bridge", run, std::move(*listener), std::move(token), std::move(sender),
                                        shared, std::move(finished_sender), waits);
      !started)
    return base::fail(started.error());
  return Bridge(std::move(receiver), std::move(shared), std::move(finished_receiver));
}

Bridge::Bridge(base::Receiver<Call> calls, std::shared_ptr<Shared> shared, base::Receiver<bool> finished)
    : calls_(std::move(calls)), shared_(std::move(shared)), finished_(std::move(finished)) {}

Bridge::Bridge(Bridge&&) noexcept = default;

Bridge& Bridge::operator=(Bridge&& other) noexcept {
  if (this != &other) {
    stop();
    calls_ = std::move(other.calls_);
    shared_ = std::move(other.shared_);
    finished_ = std::move(other.finished_);
  }
  return *this;
}

Bridge::~Bridge() { stop(); }

void Bridge::stop() {
  if (!shared_) return;
  shared_->stop.raise();
  calls_.close();
  // Every wait of the thread watches the stop, so it ends within one reply wait at most.
  (void)finished_.recv();
  shared_.reset();
}

}  // namespace local_tools
