// The bridge thread: one connection at a time, one request line, one reply line. It never
// touches application state; the owner answers on the user-interface thread.

#include <unistd.h>

#include <atomic>
#include <climits>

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
};

namespace {

constexpr auto io_deadline = 2s;

base::Result<std::string> running_executable() {
  char path[PATH_MAX];
  ssize_t size = ::readlink("/proc/self/exe", path, sizeof path);
  if (size < 0) return base::fail(base::fs::os_error_text(errno));
  return base::text::to_utf8_lossy(std::string_view(path, static_cast<std::size_t>(size)));
}

// Reads, checks, queues and answers one connection.
void serve(base::net::Socket& socket, const std::string& token, base::Sender<Call>& calls,
           const base::net::StopSignal& stop, ReplyWaits waits) {
  // One deadline for the whole request: a client that trickles bytes gets no more time.
  auto line = socket.read_line(max_request_line + 1, base::net::Clock::now() + io_deadline, stop.fd());
  if (line && line->stopped) return;
  OwnerReply reply;
  if (!line) {
    reply = local_error(line.error(), std::nullopt);
  } else if (auto request = check_request(line->bytes, token); !request) {
    reply = local_error(request.error().text, request.error().request_id);
  } else {
    auto [reply_sender, reply_receiver] = base::oneshot<OwnerReply>();
    const std::string request_id = request->request_id;
    Call call{std::move(reply_sender), request->request_id, std::move(request->tool), std::move(request->arguments)};
    if (!calls.try_send(std::move(call))) {
      reply = local_error("Deskloom tool queue unavailable", request_id);
    } else {
      std::optional<std::string> failure = "Tool outcome not confirmed; retry only with the SAME request ID";
      for (int wait = 0; wait < waits.reply_waits; ++wait) {
        if (stop.raised()) {
          failure = "Provider session closed; inspect outcome before retrying";
          break;
        }
        auto received = reply_receiver.recv_for(waits.reply_wait);
        if (received) {
          reply = std::move(*received);
          failure.reset();
          break;
        }
        if (received.error() == base::RecvTimeoutError::Closed) {
          failure = "Deskloom closed; outcome unknown";
          break;
        }
      }
      if (failure) reply = local_error(*failure, request_id);
    }
  }
  // A client that has gone cannot be told; a retry with the same id is answered from the receipt.
  // A prewritten line is sent as it is, without a copy.
  const std::string written = reply.line ? std::string() : reply_line(reply);
  const std::string_view bytes = reply.line ? std::string_view(*reply.line) : std::string_view(written);
  base::ignore(socket.write_all(bytes, base::net::Clock::now() + io_deadline, stop.fd()));
}

void run(base::net::Listener listener, std::string token, base::Sender<Call> calls,
         std::shared_ptr<Bridge::Shared> shared, base::OneshotSender<bool> finished, ReplyWaits waits) {
  for (;;) {
    auto accepted = listener.accept(base::net::Deadline::max(), shared->stop.fd());
    if (!accepted || !*accepted) break;
    serve(**accepted, token, calls, shared->stop, waits);
  }
  base::ignore(finished.send(true));  // the owner may have stopped waiting; nothing to tell
}

}  // namespace

base::Result<Bridge> Bridge::start(base::process::EnvPairs& env, std::function<void()> wake, ReplyWaits waits) {
  if (!client_modes_declared()) return base::fail("This program does not serve the agent tool modes");
  auto listener = base::net::Listener::bind_loopback();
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
  auto shared = std::make_shared<Shared>(Shared{std::move(*stop)});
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
