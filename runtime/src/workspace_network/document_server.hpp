#pragma once
// The host's server for one admitted viewer session of one published workspace: the start-up
// exchange (host clock, the viewer's catch-up request, catch-up or snapshot), the record stream
// kept current, the two capability probes, the viewer's document subscriptions with their batches
// sent as packets, and the hand-over of commands, receipt queries, reads and samples to the
// user-interface thread with each answer relayed back.
//
// The server is a step object: the host loop owns the asynchronous side (the channel's receive,
// the 50 ms tick, the stop signal, renewal beside it) and calls one step per event. Every step runs
// to completion, its sends included, before the next; a step that fails has ended the session, and
// the host loop then revokes the channel without a message to the viewer. Nothing here waits
// except the sends the transport makes, and nothing is written to standard error.
//
// Threads: a server belongs to the one task that drives it. It shares the record stream with the
// user-interface thread (locked only to compare the binding and compute a catch-up or snapshot,
// never across a send) and hands requests to it through `Host`.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/ids.hpp"
#include "base/result.hpp"
#include "remote_transport/errors.hpp"
#include "workspace_commands/messages.hpp"
#include "workspace_commands/workspace_commands.hpp"
#include "workspace_document/document.hpp"
#include "workspace_document_sync/batch.hpp"
#include "workspace_network/request_shares.hpp"
#include "workspace_replication/records.hpp"

namespace workspace_replication::document_wire {
class Outgoing;
}

namespace workspace_network::document_server {

namespace replication = workspace_replication::documents;
namespace wc = workspace_commands;
using remote_transport::Lane;

inline constexpr std::chrono::milliseconds tick_interval{50};
inline constexpr std::size_t max_outstanding = 32;
inline constexpr std::size_t max_subscriptions = 9;
inline constexpr std::size_t max_used_subscriptions = 4096;
inline constexpr std::size_t max_identifier_bytes = 8192;
inline constexpr std::size_t max_document_key_bytes = 8192;
inline constexpr std::size_t max_epoch_bytes = 256;
inline constexpr std::chrono::seconds ack_deadline{30};
inline constexpr std::chrono::seconds bounded_send{10};

// --- what the server hands to the user-interface thread ---

// A replication request in the name of one subscription; the server only ever hands over its
// `Sample` kind, which never travels.
struct SyncRequest {
  std::string id;
  replication::Request request;
};
using Control = std::variant<SyncRequest, wc::CommandControl, wc::ReceiptQuery, wc::ReadControl>;

// The user-interface thread's answer to a sample: a batch, none when nothing changed, or the
// refusal sentence. It never travels.
struct SyncSample {
  std::string id;
  base::Result<std::optional<replication::Batch>> result;
};
using Answer = std::variant<SyncSample, wc::CommandReceipt, wc::CommandRefused, wc::DocumentPage, wc::DocumentRefused>;

// One request handed over: the control, the admitted person's context (its expiry as of the
// hand-over) and the one-shot channel that takes its one answer. Dropping `reply` unanswered is
// answered by the server on the user-interface thread's behalf.
struct Handover {
  Control control;
  wc::HumanContext context;
  base::OneshotSender<Answer> reply;
  // The request's hold on its session's share of the host-request channel, kept with the request
  // until it is gone.
  RequestShares::Claim claim;
};

// The identifier an answer carries ("id" of every kind).
std::string answer_id(const Answer& answer);

// --- what the host loop supplies ---

// The session's data channel. Sends complete when the channel has taken the message.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one whole message on a lane. `bounded`: the send must be taken within 10 s (packets and
  // dictation); otherwise it has no limit of its own. False: the send failed or was late, which
  // ends the session.
  virtual bool send(Lane lane, std::string message, bool bounded) = 0;
};

// The host side the server answers to: the bounded host-request channel, the wake hook, the
// sign-in authority and the session gate.
class Host {
 public:
  virtual ~Host() = default;
  // Queues a request without waiting. False when the host-request channel is full or closed
  // (the request is dropped with its reply channel).
  virtual bool hand_over(Handover request) = 0;
  // Asks the user-interface thread for a frame; called after every request handed over.
  virtual void wake() = 0;
  // Whether the sign-in authority of the transport identity is still current.
  virtual bool authority_current() const = 0;
  // The session gate's current expiry, in milliseconds since the Unix epoch.
  virtual std::uint64_t session_expiry_ms() const = 0;
};

// The host's remote dictation peer, bound to the admitted workspace. Each call returns the
// compact text of a JSON object to send on lane 0 (within 10 s), or none.
class Dictation {
 public:
  virtual ~Dictation() = default;
  // The answer to the "verlith-dictation-v1" probe.
  virtual std::string capabilities() = 0;
  // Claims a dictation message and returns its answer; none: not a dictation message.
  virtual std::optional<std::string> handle(std::string_view message) = 0;
  // Progress to push to the viewer, if any.
  virtual std::optional<std::string> poll() = 0;
};

// A published workspace's record stream, shared by the user-interface thread (capture) and every
// server of that workspace (catch-up and snapshot).
struct PublishedStream {
  explicit PublishedStream(workspace_replication::StreamBinding binding) : stream(std::move(binding)) {}
  std::mutex mutex;
  workspace_replication::HostStream stream;
};

// What the host loop knows of the admitted session.
struct Admission {
  std::string principal;
  std::string source_device;       // the viewer's device
  std::string destination_device;  // must be this host's device
  std::string remote_workspace;
  std::string host_incarnation;
};

// Terminals whose screen a viewer's command changed, named by the user-interface thread: every
// session of the workspace that subscribes one samples it at once instead of after its interval,
// so the command's answer (a shell's echo) reaches the viewers without waiting for the next
// sample. Each server looks at what was named since its last turn; naming one wakes them all.
class Resamples {
 public:
  struct Named {
    base::WorkspaceId workspace;
    std::uint64_t terminal = 0;
  };
  void terminal_changed(base::WorkspaceId workspace, std::uint64_t terminal);
  // The count of terminals named so far; a server starts from it.
  std::uint64_t named() const;
  // What was named after `seen` (the oldest may be gone: at most 64 are kept); `seen` moves on.
  std::vector<Named> since(std::uint64_t& seen) const;
  // A session's wake-up, called (outside the lock) after each naming, until it is forgotten.
  std::uint64_t listen(std::function<void()> wake);
  void forget(std::uint64_t listener);

 private:
  static constexpr std::size_t kept = 64;
  mutable std::mutex mutex_;
  std::uint64_t named_ = 0;
  std::deque<Named> recent_;
  std::uint64_t next_listener_ = 0;
  std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>> listeners_;
};

struct Inputs {
  Transport* transport = nullptr;
  Host* host = nullptr;
  Dictation* dictation = nullptr;  // none: this host offers no remote dictation
  std::shared_ptr<PublishedStream> stream;
  Admission admission;
  std::string host_device;                // this host's device identifier
  base::WorkspaceId workspace;            // the local workspace published as `remote_workspace`
  const base::Clock* clock = nullptr;     // wall time for the host clock, monotonic for every deadline
  // Called (on the user-interface thread) when an answer is sent to a handed-over request, so that
  // the host loop wakes and calls `answers`. May be empty.
  std::function<void()> on_answer;
  // The host's terminals to sample at once; its naming wakes the session like an answer. May be
  // empty.
  std::shared_ptr<Resamples> resamples;
  // The shares of the host-request channel among the host's sessions; this session takes a seat
  // for its life. Empty: nothing bounds it but the channel itself.
  std::shared_ptr<RequestShares> shares;
};

// --- the viewer's subscriptions ---

// A batch sent and not yet acknowledged.
struct Waiting {
  replication::LowerBound lower;
  replication::Cursor cursor;
  base::MonoTime deadline;
  std::uint64_t delivery = 0;
};

struct Subscription {
  replication::LowerBound lower;
  std::optional<std::uint64_t> acknowledged;
  std::optional<Waiting> pending;
  std::optional<replication::Cursor> cursor;
  workspace_document::Document document;
  base::MonoTime next_sample;
  bool history = false;
  // The host named this terminal while a batch of it waited for its acknowledgement or while a
  // sample asked before the naming was out: that answer may hold the screen from before, so the
  // terminal is sampled again at once after it.
  bool named = false;
};

// How long an unchanged document waits before it is sampled again.
std::chrono::milliseconds sample_interval(const workspace_document::Document& document);

// --- the server ---

class Server {
 public:
  enum class Phase : std::uint8_t { Starting, Serving, Ended };

  explicit Server(Inputs inputs);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start-up step 1: the first "host_clock". Call once.
  base::Status start();
  // One whole message from the channel: the viewer's first message completes the start-up (the
  // second "host_clock" and the catch-up or snapshot), every later one is served.
  base::Status receive(std::string_view message);
  // The beginning of each loop turn: sign-in and gate expiry, the expiry copied into the context,
  // dictation progress.
  base::Status turn();
  // The 50 ms tick (the clock's now is the tick time): acknowledgement deadlines, a due sample,
  // the record stream poll, the host clock.
  base::Status tick();
  // Relays every answer that has arrived (replies outstanding and the sample's answer), each in
  // the order it completed.
  base::Status answers();
  // Whether a transfer is in progress; then `transfer` sends its next packet.
  bool transferring() const;
  base::Status transfer();
  // One whole loop turn as the host loop runs it, for drivers without their own scheduling:
  // `turn`, then the message if any, a tick when due, the answers and one packet.
  base::Status step(std::optional<std::string_view> message);

  Phase phase() const { return phase_; }
  // Why the session ended (for tests and traces; never sent).
  const std::string& ending() const { return ending_; }
  bool document_sync() const { return sync_enabled_; }
  // Whether the viewer sent its document-sync probe more than once. A viewer that repeats it goes
  // on doing so while it lives, so its silence tells that it died or froze; one that never repeats
  // it may be quiet for good reasons, and nothing is read into its silence.
  bool probe_repeated() const { return sync_probes_ > 1; }
  const std::map<std::string, Subscription>& subscriptions() const { return subscriptions_; }
  const std::set<std::string>& used_subscriptions() const { return used_; }
  std::size_t outstanding() const { return outstanding_.size(); }
  std::uint64_t stream_cursor() const { return stream_cursor_; }
  const wc::HumanContext& context() const { return context_; }

  // The next tick time; `step` ticks when the clock has reached it.
  base::MonoTime next_tick() const { return next_tick_; }

 private:
  struct Outstanding {
    std::string id;
    base::Receiver<Answer> answer;
  };
  struct SampleOutstanding {
    std::string id;
    bool history = false;
    base::Receiver<Answer> answer;
  };

  base::Status end(std::string reason);
  // A message left unanswered without ending the session: traced when tracing.
  base::Status dropped(std::string_view why);
  base::Status reply(const wc::Reply& reply);
  base::Status refuse(const std::string& id, std::string detail);
  base::Status send_stream(const std::vector<workspace_replication::StreamMessage>& messages);
  base::Status send_host_clock();
  base::Status begin_serving(std::string_view message);
  base::Status serve(std::string_view message);
  base::Status dispatch(wc::ClientControl control);
  base::Status hand_over(wc::ClientControl control);
  // Queues one request with the session's claim on its share; false when the share is held in
  // full or the channel is full or closed.
  bool queue(Control control, base::OneshotSender<Answer> reply);
  base::Status poll_stream(base::MonoTime now);
  base::Status sync(wc::SyncControl control);
  base::Status subscribe(const std::string& id, replication::request::Subscribe request);
  base::Status acknowledge(const std::string& id, const replication::request::Ack& ack);
  base::Status history(const std::string& id, const replication::request::History& request);
  base::Status check_deadlines(base::MonoTime now);
  void sample_due(base::MonoTime now);
  // Subscriptions of the terminals named since the last turn are due now.
  void take_resamples(base::MonoTime now);
  base::Status sampled(SampleOutstanding sample, std::optional<Answer> answer);
  base::Status relay(Outstanding request, std::optional<Answer> answer);
  base::Status remove_after_refusal(const std::string& id, std::string detail);

  Inputs in_;
  Phase phase_ = Phase::Starting;
  std::string ending_;
  workspace_replication::StreamBinding binding_;
  std::uint64_t stream_cursor_ = 0;
  wc::HumanContext context_;
  wc::CommandAssembly assembly_;
  bool sync_enabled_ = false;
  std::uint64_t sync_probes_ = 0;

  std::map<std::string, Subscription> subscriptions_;
  std::set<std::string> used_;
  std::optional<SampleOutstanding> sample_;
  std::unique_ptr<workspace_replication::document_wire::Outgoing> transfer_;
  std::uint64_t delivery_counter_ = 0;
  std::vector<Outstanding> outstanding_;
  std::uint64_t resamples_seen_ = 0;
  std::optional<std::uint64_t> resamples_listener_;
  std::optional<RequestShares::Seat> seat_;

  base::MonoTime next_tick_;
  base::MonoTime next_stream_poll_;
  base::MonoTime next_host_clock_;
};

}  // namespace workspace_network::document_server
