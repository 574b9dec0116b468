/*
 * Serves one admitted viewer session on the host: it sends the record stream, passes requests on
 * to the owner of the data and feeds document subscriptions. `step` drives it all from one loop;
 * the first message must be a catch-up request, and after it each step checks authority, takes a
 * message, ticks, collects answers and sends at most one document packet. Requests and samples
 * leave through `queue` and return through oneshot receivers that the loop polls. Only one sample
 * or transfer is under way at a time, and a subscription is not sampled again until its last batch
 * is acknowledged. Fatal errors go through `end`, which keeps the first reason.
 */
#include "workspace_network/document_server.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/trace.hpp"
#include "workspace_document_wire/document_wire.hpp"

namespace workspace_network::document_server {

namespace {

namespace surface = workspace_document::surface;
namespace message = workspace_replication::message;
using namespace std::chrono_literals;
using workspace_replication::StreamMessage;

// The first pair is used when this session has too many requests outstanding, the second when its
// share or the host's channel has no room. Reads invite a retry, while the other texts state that
// nothing was dispatched, so the viewer knows the action did not run.
constexpr std::string_view queue_full_read = "Host request queue is full; retry later";
constexpr std::string_view queue_full_other = "Host request queue is full; request was not dispatched";
constexpr std::string_view channel_full_read = "Host request queue is full; retry this read later";
constexpr std::string_view channel_full_other = "Host request queue is full; this request was not dispatched";
constexpr std::string_view interrupted =
    "Host response was interrupted; query the durable receipt before retrying an action";
constexpr std::string_view limit_or_duplicate = "Document subscription limit or duplicate descriptor";
constexpr std::string_view bookmark_changed = "History bookmark changed; refresh this document";
constexpr std::string_view owner_interrupted = "Document owner response was interrupted";
constexpr auto channel_busy_retry = 500ms;

// Some controls carry the identifier themselves, others inside their command; the choice is made
// at compile time for each type. The result points into the control, so it must be copied before
// the control is moved.
std::string_view control_id(const wc::ClientControl& control) {
  return std::visit(
      [](const auto& c) -> std::string_view {
        if constexpr (requires { c.id; }) return c.id;
        else return c.command.id;
      },
      control);
}

// A capability probe is a first-page read of the workspace document under the capability's tag.
bool is_probe(const wc::ClientControl& control, std::string_view tag) {
  const auto* read = std::get_if<wc::ReadControl>(&control);
  return read && read->id == tag && read->request.offset == 0 &&
         std::holds_alternative<surface::Workspace>(read->request.document.surface);
}

// Three outcomes: an answer with `done` set, no answer with `done` set when the sender went away
// without answering, and no answer with `done` false while it is still awaited.
std::optional<Answer> take(base::Receiver<Answer>& receiver, bool& done) {
  auto got = receiver.try_recv();
  if (got) {
    done = true;
    return std::move(*got);
  }
  done = got.error() == base::TryRecvError::Closed;
  return std::nullopt;
}

}  // namespace

namespace {

// A subscription that the host named for a sample at once stands first in line, its next sample
// time at the clock's beginning, until it is sampled.
bool named_first(const std::map<std::string, Subscription>& subscriptions) {
  return std::any_of(subscriptions.begin(), subscriptions.end(),
                     [](const auto& entry) { return !entry.second.pending && entry.second.next_sample == base::MonoTime{}; });
}

}  // namespace

std::string answer_id(const Answer& answer) {
  return std::visit([](const auto& a) { return a.id; }, answer);
}

// The wait after a sample that found nothing new. A batch does not wait for it: its
// acknowledgement makes the next sample due at once. The visitor has no catch-all, so a new kind
// of surface does not compile until it is given an interval.
std::chrono::milliseconds sample_interval(const workspace_document::Document& document) {
  struct Interval {
    std::chrono::milliseconds operator()(const surface::Notifications&) const { return 500ms; }
    std::chrono::milliseconds operator()(const surface::GitChanges&) const { return 5000ms; }
    std::chrono::milliseconds operator()(const surface::GitDiff&) const { return 5000ms; }
    std::chrono::milliseconds operator()(const surface::Manager&) const { return 500ms; }
    std::chrono::milliseconds operator()(const surface::Workspace&) const { return 500ms; }
    std::chrono::milliseconds operator()(const surface::Conversation&) const { return 150ms; }
    std::chrono::milliseconds operator()(const surface::Diagnostics&) const { return 2000ms; }
    std::chrono::milliseconds operator()(const surface::Provider&) const { return 150ms; }
    std::chrono::milliseconds operator()(const surface::Approvals&) const { return 150ms; }
    std::chrono::milliseconds operator()(const surface::Plans&) const { return 2000ms; }
    std::chrono::milliseconds operator()(const surface::Plan&) const { return 2000ms; }
    std::chrono::milliseconds operator()(const surface::Terminal&) const { return 150ms; }
    std::chrono::milliseconds operator()(const surface::Connections&) const { return 500ms; }
    std::chrono::milliseconds operator()(const surface::Folders&) const { return 2000ms; }
    std::chrono::milliseconds operator()(const surface::Plugin&) const { return 500ms; }
    std::chrono::milliseconds operator()(const surface::Image&) const { return 2000ms; }
  };
  return std::visit(Interval{}, document.surface);
}

void Resamples::terminal_changed(base::WorkspaceId workspace, std::uint64_t terminal) {
  // The wakes are copied under the lock and called after it is released, so a wake may call back
  // into this object without deadlock. The shared pointers keep each function alive even if
  // `forget` erases it between the copy and the call.
  std::vector<std::shared_ptr<const std::function<void()>>> wakes;
  {
    std::lock_guard lock(mutex_);
    // Counts every naming, while `recent_` holds just the latest ones; `since` works out from the
    // two which numbers are still kept.
    ++named_;
    recent_.push_back(Named{workspace, terminal});
    if (recent_.size() > kept) recent_.pop_front();
    for (const auto& [id, wake] : listeners_) wakes.push_back(wake);
  }
  for (const auto& wake : wakes) (*wake)();
}

std::uint64_t Resamples::named() const {
  std::lock_guard lock(mutex_);
  return named_;
}

std::vector<Resamples::Named> Resamples::since(std::uint64_t& seen) const {
  std::lock_guard lock(mutex_);
  // The number of the oldest entry still kept. With 10 named and 4 kept, `first` is 6: a caller
  // that has seen 8 gets entries 8 and 9, at indexes 2 and 3. One that has seen 3 gets 6 to 9, and
  // the namings 3 to 5 are lost to it. Either way `seen` becomes 10.
  const std::uint64_t first = named_ - recent_.size();
  std::vector<Named> out;
  for (std::uint64_t n = std::max(seen, first); n < named_; ++n) out.push_back(recent_[n - first]);
  seen = named_;
  return out;
}

std::uint64_t Resamples::listen(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_listener_++;
  listeners_.emplace(id, std::make_shared<const std::function<void()>>(std::move(wake)));
  return id;
}

void Resamples::forget(std::uint64_t listener) {
  std::lock_guard lock(mutex_);
  listeners_.erase(listener);
}

Server::Server(Inputs inputs) : in_(std::move(inputs)) {
  const base::MonoTime now = in_.clock->now_mono();
  next_tick_ = now;
  next_stream_poll_ = now;
  next_host_clock_ = now + 1s;
  if (in_.resamples) {
    // Namings from before this session count as seen; its subscriptions will be sampled afresh
    // anyway.
    resamples_seen_ = in_.resamples->named();
    if (in_.on_answer) resamples_listener_ = in_.resamples->listen(in_.on_answer);
  }
  if (in_.shares) seat_ = in_.shares->join();
}

// The resamples object is shared and may outlive the session, so it must stop calling this
// session's wake.
Server::~Server() {
  if (in_.resamples && resamples_listener_) in_.resamples->forget(*resamples_listener_);
}

base::Status Server::end(std::string reason) {
  // A second call changes nothing and returns the first reason, which lets callers write `return
  // end(...)` without asking whether the session has already ended.
  if (phase_ != Phase::Ended) {
    phase_ = Phase::Ended;
    ending_ = std::move(reason);
    // Whatever waits on the user-interface thread is let go: its answers have nowhere to go.
    outstanding_.clear();
    sample_.reset();
    transfer_.reset();
    // The sessions still served share the channel without this one.
    seat_.reset();
  }
  return base::fail(ending_);
}

// Reports success, so that one unusable message costs only itself and not the session.
base::Status Server::dropped(std::string_view why) {
  base::diag::trace(why);
  return base::ok();
}

base::Status Server::reply(const wc::Reply& value) {
  auto text = wc::write_reply(value);
  if (!text) return end("A reply cannot be written");
  if (!in_.transport->send(Lane::Control, std::move(*text), false)) return end("A reply was not sent");
  return base::ok();
}

base::Status Server::refuse(const std::string& id, std::string detail) {
  return reply(wc::DocumentRefused{id, std::move(detail)});
}

base::Status Server::send_stream(const std::vector<StreamMessage>& messages) {
  for (const StreamMessage& m : messages) {
    auto text = workspace_replication::write_message(m);
    if (!text) return end("A record-stream message cannot be written");
    if (!in_.transport->send(Lane::BulkState, std::move(*text), false))
      return end("A record-stream message was not sent");
  }
  return base::ok();
}

base::Status Server::send_host_clock() { return reply(wc::HostClock{in_.clock->now_ms()}); }

// The phase stays Starting: only the viewer's catch-up request, handled in `begin_serving`, moves
// the session on.
base::Status Server::start() {
  if (phase_ == Phase::Ended) return base::fail(ending_);
  return send_host_clock();
}

base::Status Server::receive(std::string_view text) {
  switch (phase_) {
    case Phase::Starting: return begin_serving(text);
    case Phase::Serving: return serve(text);
    case Phase::Ended: break;
  }
  return base::fail(ending_);
}

base::Status Server::begin_serving(std::string_view text) {
  auto first = workspace_replication::read_message(text);
  const auto* request = first ? std::get_if<message::CatchupRequest>(&*first) : nullptr;
  if (!request) return end("The first message is not a catch-up request");
  std::vector<StreamMessage> messages;
  {
    // The messages and the stream's sequence are read under one lock. A record added between two
    // separate reads would be counted as sent without having been in the messages. The sending
    // itself waits until the lock is released.
    std::lock_guard lock(in_.stream->mutex);
    const workspace_replication::HostStream& stream = in_.stream->stream;
    if (request->binding != stream.binding()) return end("The catch-up request names another binding");
    messages = stream.catchup(request->binding, request->cursor);
    // A cursor the stream cannot continue from is answered with the whole snapshot at once; the
    // viewer is not asked to request it.
    if (!messages.empty() && std::holds_alternative<message::ResyncRequired>(messages.front())) {
      auto snapshot = stream.snapshot();
      if (!snapshot) return end("The record-stream snapshot failed");
      messages = std::move(*snapshot);
    }
    stream_cursor_ = stream.sequence();
    binding_ = stream.binding();
  }
  // Checked before anything of the stream leaves, including the messages already collected above.
  if (in_.admission.destination_device != in_.host_device) return end("The session was admitted for another device");
  if (auto sent = send_host_clock(); !sent) return sent;
  if (auto sent = send_stream(messages); !sent) return sent;

  // Travels with every request and sample handed over, to say on whose behalf it is made. `turn`
  // keeps its expiry up to date.
  context_ = wc::HumanContext{in_.admission.principal,        in_.admission.source_device,
                              in_.admission.remote_workspace, in_.admission.host_incarnation,
                              in_.workspace,                  in_.host->session_expiry_ms()};
  // The schedules start again here. `step` makes up for missed ticks, so time spent waiting for
  // the first message would otherwise come back as a burst of them.
  const base::MonoTime now = in_.clock->now_mono();
  next_tick_ = now;
  next_stream_poll_ = now;
  next_host_clock_ = now + 1s;
  phase_ = Phase::Serving;
  return base::ok();
}

base::Status Server::turn() {
  if (phase_ != Phase::Serving) return phase_ == Phase::Ended ? base::fail(ending_) : base::ok();
  // Read anew on each turn, so a changed expiry takes effect here and, through `context_`, in
  // later handovers. The grant ends at the expiry itself, not one millisecond after it.
  const std::uint64_t expiry = in_.host->session_expiry_ms();
  if (!in_.host->authority_current()) return end("The sign-in is no longer current");
  if (in_.clock->now_ms() >= expiry) return end("The session grant expired");
  context_.authority_expires_at_ms = expiry;
  if (in_.dictation) {
    if (auto progress = in_.dictation->poll()) {
      if (!in_.transport->send(Lane::Control, std::move(*progress), true)) return end("Dictation progress was not sent");
    }
  }
  return base::ok();
}

base::Status Server::serve(std::string_view text) {
  // The same two conditions as in `turn`, tested again right before a message can act.
  if (!in_.host->authority_current()) return end("The sign-in is no longer current");
  if (in_.clock->now_ms() >= in_.host->session_expiry_ms()) return end("The session grant expired");
  if (in_.dictation) {
    // Dictation sees the raw text first. A message it answers goes no further; without an answer
    // the text is read as a fragment or a control.
    if (auto answer = in_.dictation->handle(text)) {
      if (!in_.transport->send(Lane::Control, std::move(*answer), true)) return end("A dictation answer was not sent");
      return base::ok();
    }
  }
  // Fragments are tried before whole controls. One that does not fit its assembly ends the
  // session, an incomplete command waits for more, and a completed one takes the same path as a
  // control that came in one piece.
  if (auto fragment = wc::read_fragment(text)) {
    auto assembled = assembly_.apply(std::move(fragment->command_fragment), in_.clock->now_ms());
    if (!assembled) return end(std::move(assembled).error());
    if (!*assembled) return base::ok();
    return dispatch(std::move(**assembled));
  }
  // A message that reads as nothing this session knows (a newer viewer's control, say) is dropped
  // unanswered; the session goes on.
  auto control = wc::read_control(text);
  if (!control) return dropped("host session: unreadable control dropped");
  return dispatch(std::move(*control));
}

base::Status Server::dispatch(wc::ClientControl control) {
  // Both probes are well-formed reads of the workspace document, so they must be caught before
  // `hand_over`, which would pass them on as real reads.
  if (is_probe(control, wc::dictation_probe)) {
    // A host without remote dictation leaves the probe unanswered, as it has nothing to offer.
    if (!in_.dictation) return base::ok();
    if (!in_.transport->send(Lane::Control, in_.dictation->capabilities(), false))
      return end("The dictation capabilities were not sent");
    return base::ok();
  }
  if (is_probe(control, wc::document_sync_probe)) {
    // From now on the session sends its clock less often and no longer repeats an unchanged stream
    // cursor. A repeated probe is answered again and counted.
    sync_enabled_ = true;
    ++sync_probes_;
    return reply(wc::SyncCapabilities{std::string(wc::document_sync_probe), 1});
  }
  if (control_id(control).size() > max_identifier_bytes) return dropped("host session: over-long control identifier dropped");
  if (auto* sync_control = std::get_if<wc::SyncControl>(&control)) return sync(std::move(*sync_control));
  return hand_over(std::move(control));
}

base::Status Server::hand_over(wc::ClientControl control) {
  // Copied first: the control is moved away below, and both the refusal and the outstanding entry
  // still need the identifier.
  std::string id(control_id(control));
  const bool read = std::holds_alternative<wc::ReadControl>(control);
  // A read is refused as a document and anything else as a command, so the viewer can match the
  // refusal to what it sent.
  auto refusal = [&](std::string_view for_read, std::string_view for_other) -> base::Status {
    if (read) return reply(wc::DocumentRefused{id, std::string(for_read)});
    return reply(wc::CommandRefused{id, std::string(for_other)});
  };
  // Tested before the channel is created, so a refused request leaves nothing behind.
  if (outstanding_.size() >= max_outstanding) return refusal(queue_full_read, queue_full_other);

  // "sync" controls stay with the subscriptions; only the viewer's other controls travel on.
  std::optional<Control> handed = std::visit(
      [](auto&& c) -> std::optional<Control> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, wc::SyncControl>) return std::nullopt;
        else return Control(std::move(c));
      },
      std::move(control));
  // `dispatch` sends sync controls to `sync`, so reaching this point means the routing has broken.
  if (!handed) return end("A sync control cannot be handed over");
  auto [sender, receiver] = base::oneshot<Answer>();
  // Set before the sender leaves, so even an immediate answer triggers the callback.
  if (in_.on_answer) receiver.set_on_send(in_.on_answer);
  // A session past its share is refused as a full channel would refuse it: the room left is the
  // other sessions'.
  if (!queue(std::move(*handed), std::move(sender))) return refusal(channel_full_read, channel_full_other);
  in_.host->wake();
  // Recorded only once the host has taken the request; a refused one must not be awaited by
  // `answers`. The identifier is moved here, after the last point where `refusal` could use it.
  outstanding_.push_back(Outstanding{std::move(id), std::move(receiver)});
  return base::ok();
}

// Used by viewer requests and by samples alike, so both count against the session's share. The
// claim goes along inside the handover and is not kept here. Without a seat, the host's own answer
// alone decides.
bool Server::queue(Control control, base::OneshotSender<Answer> reply) {
  RequestShares::Claim claim;
  if (seat_) {
    auto claimed = seat_->claim();
    if (!claimed) return false;
    claim = std::move(*claimed);
  }
  return in_.host->hand_over(Handover{std::move(control), context_, std::move(reply), std::move(claim)});
}

base::Status Server::tick() {
  if (phase_ != Phase::Serving) return phase_ == Phase::Ended ? base::fail(ending_) : base::ok();
  const base::MonoTime now = in_.clock->now_mono();
  // Comes first, so a session whose viewer has stopped acknowledging ends before it takes on
  // another sample.
  if (auto checked = check_deadlines(now); !checked) return checked;
  sample_due(now);
  if (now >= next_stream_poll_) {
    if (auto polled = poll_stream(now); !polled) return polled;
  }
  if (now >= next_host_clock_) {
    if (auto sent = send_host_clock(); !sent) return sent;
    // Every 15 seconds for a synchronising viewer, every second for others. Both branches are
    // converted to milliseconds because the conditional needs one common type.
    next_host_clock_ = now + (sync_enabled_ ? std::chrono::milliseconds(15s) : std::chrono::milliseconds(1s));
  }
  return base::ok();
}

base::Status Server::poll_stream(base::MonoTime now) {
  std::vector<StreamMessage> messages;
  std::uint64_t sequence = 0;
  {
    // As in `begin_serving`, messages and sequence come from the same locked moment, and the
    // sending happens after the lock is gone.
    std::lock_guard lock(in_.stream->mutex);
    const workspace_replication::HostStream& stream = in_.stream->stream;
    messages = stream.catchup(binding_, stream_cursor_);
    if (!messages.empty() && std::holds_alternative<message::ResyncRequired>(messages.front())) {
      auto snapshot = stream.snapshot();
      if (!snapshot) return end("The record-stream snapshot failed");
      messages = std::move(*snapshot);
    }
    sequence = stream.sequence();
  }
  // A viewer without synchronisation gets a message on each poll, even if the stream has not
  // moved.
  if (messages.empty() && !sync_enabled_) messages.push_back(message::Cursor{binding_, stream_cursor_});
  if (auto sent = send_stream(messages); !sent) return sent;
  // Moved on only after every message was sent. If the cursor was 40 and the stream stood at 43
  // under the lock, it becomes 43 here, and records added since then go out with the next poll.
  stream_cursor_ = sequence;
  // Counted from now, so a late poll is not followed by extra ones, unlike the ticks in `step`.
  next_stream_poll_ = now + 1s;
  return base::ok();
}

base::Status Server::answers() {
  if (phase_ != Phase::Serving) return phase_ == Phase::Ended ? base::fail(ending_) : base::ok();
  // The index advances only past entries that stay: an erase moves the next request into the same
  // place. With entries A, B, C and B answered, C is looked at next under index 1.
  for (std::size_t i = 0; i < outstanding_.size();) {
    bool done = false;
    std::optional<Answer> answer = take(outstanding_[i].answer, done);
    if (!done) {
      ++i;
      continue;
    }
    // Moved out and erased before it is relayed, since a failing `relay` calls `end`, which clears
    // the list.
    Outstanding request = std::move(outstanding_[i]);
    outstanding_.erase(outstanding_.begin() + static_cast<std::ptrdiff_t>(i));
    if (auto relayed = relay(std::move(request), std::move(answer)); !relayed) return relayed;
  }
  if (sample_) {
    bool done = false;
    std::optional<Answer> answer = take(sample_->answer, done);
    if (done) {
      // Emptied before `sampled` runs, for the same reason. It must also be empty before
      // `sample_due` will pick another subscription.
      SampleOutstanding sample = std::move(*sample_);
      sample_.reset();
      return sampled(std::move(sample), std::move(answer));
    }
  }
  return base::ok();
}

base::Status Server::relay(Outstanding request, std::optional<Answer> answer) {
  // The owner went away without an answer, so the request may or may not have been carried out.
  // The text therefore sends the viewer to the receipt before it retries an action.
  if (!answer) return reply(wc::CommandRefused{request.id, std::string(interrupted)});
  return std::visit(
      [&](auto&& a) -> base::Status {
        using T = std::decay_t<decltype(a)>;
        // The sample's answer has no wire form: only a sample request gets one.
        if constexpr (std::is_same_v<T, SyncSample>) return end("A sample answer came for another request");
        else return reply(wc::Reply(std::move(a)));
      },
      std::move(*answer));
}

// --- subscriptions ---

base::Status Server::sync(wc::SyncControl control) {
  // This guards the packets as well, as the identifier is written into each one sent for the
  // subscription.
  if (!workspace_replication::document_wire::valid_subscription(control.id))
    return dropped("host session: malformed subscription identifier dropped");
  const std::string& id = control.id;
  return std::visit(
      [&](auto&& request) -> base::Status {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, replication::request::Subscribe>) return subscribe(id, std::move(request));
        else if constexpr (std::is_same_v<T, replication::request::Ack>) return acknowledge(id, request);
        else if constexpr (std::is_same_v<T, replication::request::History>) return history(id, request);
        else {
          // An unfinished transfer of it stops at its next packet.
          subscriptions_.erase(id);
          return base::ok();
        }
      },
      std::move(control.request));
}

base::Status Server::subscribe(const std::string& id, replication::request::Subscribe request) {
  // The key stands for the document in every comparison below; two requests with equal keys mean
  // the same document.
  const std::string key = request.document.key();
  if (key.size() > max_document_key_bytes) return end("A subscribed document's key is too long");
  if (request.cursor && request.cursor->epoch.size() > max_epoch_bytes) return end("A subscription cursor is too long");
  // A repeated subscribe for the same document is accepted without effect, and its cursor is
  // ignored. The same identifier for another document ends the session, since packets and
  // acknowledgements name only the identifier.
  if (auto existing = subscriptions_.find(id); existing != subscriptions_.end()) {
    if (existing->second.document.key() == key) return base::ok();
    return end("A live subscription was moved to another document");
  }
  const bool duplicate = std::any_of(subscriptions_.begin(), subscriptions_.end(),
                                     [&](const auto& s) { return s.second.document.key() == key; });
  // Each document may have one subscription. This is a plain refusal: the session goes on, and the
  // identifier is not entered in `used_`.
  if (subscriptions_.size() >= max_subscriptions || duplicate) return refuse(id, std::string(limit_or_duplicate));
  // Identifiers stay in `used_` after an unsubscribe or a refusal by the owner, so a late
  // acknowledgement cannot be taken for one of a newer subscription. As the set only grows, it has
  // its own limit.
  if (used_.size() >= max_used_subscriptions) return end("Too many subscriptions in one session");
  if (used_.contains(id)) return end("A subscription identifier was used twice");
  used_.insert(id);
  // Starts from the cursor and lower bound the viewer says it holds, and is due at once.
  Subscription s{.lower = request.lower,
                 .acknowledged = std::nullopt,
                 .pending = std::nullopt,
                 .cursor = std::move(request.cursor),
                 .document = std::move(request.document),
                 .next_sample = in_.clock->now_mono(),
                 .history = false};
  subscriptions_.emplace(id, std::move(s));
  return base::ok();
}

base::Status Server::acknowledge(const std::string& id, const replication::request::Ack& ack) {
  auto found = subscriptions_.find(id);
  // The subscription may have been removed while the acknowledgement was on its way.
  if (found == subscriptions_.end()) return base::ok();
  Subscription& s = found->second;
  // Delivery numbers rise through the session and are shared by all subscriptions. With 7
  // acknowledged and 9 pending, a repeated 7 is ignored and 9 is accepted, but 8 ends the session.
  if (s.acknowledged && ack.delivery <= *s.acknowledged) return base::ok();
  if (!s.pending || s.pending->delivery != ack.delivery || !(s.pending->cursor == ack.cursor) ||
      s.pending->lower != ack.lower)
    return end("An acknowledgement does not match its delivery");
  // The cursor and lower bound move only here, not when the batch is sent, so the next sample is
  // always asked for relative to a state the viewer has confirmed.
  s.cursor = ack.cursor;
  s.lower = ack.lower;
  s.pending.reset();
  s.acknowledged = ack.delivery;
  // A terminal named while this batch was out is first in line, as its naming would have put it.
  s.next_sample = s.named ? base::MonoTime{} : in_.clock->now_mono();
  return base::ok();
}

base::Status Server::history(const std::string& id, const replication::request::History& request) {
  auto found = subscriptions_.find(id);
  if (found == subscriptions_.end() || !found->second.lower) return base::ok();
  Subscription& s = found->second;
  // The request points above the present lower bound, so the window has already grown past it, for
  // example through an earlier history request. Nothing is left to do.
  if (request.before > *s.lower) return base::ok();
  // Only a conversation has history to extend, and only from exactly the present bound. The flag
  // goes out with the next sample, which is made due now.
  if (request.before == *s.lower && s.document.is_conversation()) {
    s.history = true;
    s.next_sample = in_.clock->now_mono();
    return base::ok();
  }
  // The viewer takes this refusal as the end of the subscription and subscribes again under a new
  // identifier; keeping it here would refuse that as a duplicate and leave a batch under the old
  // identifier unacknowledged until the session ends.
  return remove_after_refusal(id, std::string(bookmark_changed));
}

// For errors that concern one document: the viewer is told, the subscription goes and the session
// lives on. The identifier stays used, so the viewer has to return under a new one.
base::Status Server::remove_after_refusal(const std::string& id, std::string detail) {
  if (auto sent = refuse(id, std::move(detail)); !sent) return sent;
  subscriptions_.erase(id);
  return base::ok();
}

// `transfer` moves the deadline on with every packet, so a large batch is not timed out while it
// is still being sent.
base::Status Server::check_deadlines(base::MonoTime now) {
  for (const auto& [id, s] : subscriptions_)
    if (s.pending && now > s.pending->deadline) return end("A delivery was not acknowledged in time");
  return base::ok();
}

void Server::take_resamples(base::MonoTime now) {
  if (!in_.resamples) return;
  for (const Resamples::Named& named : in_.resamples->since(resamples_seen_)) {
    // The namings are shared by the whole host, so those of other workspaces are skipped.
    if (named.workspace != in_.workspace) continue;
    for (auto& [id, s] : subscriptions_) {
      const auto* terminal = std::get_if<workspace_document::surface::Terminal>(&s.document.surface);
      if (!terminal || terminal->agent != named.terminal) continue;
      // A subscription with a batch out cannot be sampled yet. The flag keeps the naming until
      // `acknowledge`, which then puts the subscription first.
      if (s.pending) {
        base::diag::trace("host session: named terminal awaits an acknowledgement");
        s.named = true;
        continue;
      }
      // The sample under way may have been taken before the terminal changed, so it does not
      // settle this naming. The flag makes `sampled` ask again at once if nothing new came back;
      // if a batch came back, it lasts until the acknowledgement.
      const bool out = sample_ && sample_->id == id;
      base::diag::trace(out ? "host session: named terminal is being sampled" : "host session: named terminal first in line");
      if (out) s.named = true;
      // Ahead of every other due subscription, which may have waited longer for its tick.
      s.next_sample = base::MonoTime{};
    }
  }
  // Now, or as soon as the sample or transfer under way has ended.
  if (named_first(subscriptions_)) sample_due(now);
}

void Server::sample_due(base::MonoTime now) {
  // `named_first` may stay true over many steps, so this is also what keeps repeated calls from
  // starting a second sample.
  if (sample_ || transfer_) return;
  auto chosen = subscriptions_.end();
  for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
    const Subscription& s = it->second;
    if (s.pending || s.next_sample > now) continue;
    // The earliest sample time wins, so whoever has waited longest is served. With times 10, 4 and
    // 7 and `now` at 8, the one at 4 is chosen and the one at 10 is not due. Equal times go by
    // identifier order.
    if (chosen == subscriptions_.end() || s.next_sample < chosen->second.next_sample) chosen = it;
  }
  if (chosen == subscriptions_.end()) return;
  Subscription& s = chosen->second;
  if (s.next_sample == base::MonoTime{}) base::diag::trace("host session: named terminal sample handed over");
  // Cleared as the sample is requested; a naming that arrives after this point sets it again and
  // so is not mistaken for one already covered.
  s.named = false;
  replication::request::Sample wanted{s.lower, s.cursor, s.document, s.history};
  auto [sender, receiver] = base::oneshot<Answer>();
  if (in_.on_answer) receiver.set_on_send(in_.on_answer);
  // A full channel is no error for a subscription: nothing is refused, and it becomes due again
  // after half a second.
  if (!queue(SyncRequest{chosen->first, std::move(wanted)}, std::move(sender))) {
    s.next_sample = now + channel_busy_retry;
    return;
  }
  in_.host->wake();
  // Remembers whether history was asked for in this sample, as the subscription's own flag may
  // change before the answer arrives.
  sample_ = SampleOutstanding{chosen->first, s.history, std::move(receiver)};
}

base::Status Server::sampled(SampleOutstanding sample, std::optional<Answer> answer) {
  auto found = subscriptions_.find(sample.id);
  // Unsubscribed while the sample was out; the answer is discarded.
  if (found == subscriptions_.end()) return base::ok();
  Subscription& s = found->second;
  // From here down to the failed result, each kind of failure removes this one subscription with a
  // refusal and leaves the session running.
  if (!answer) return remove_after_refusal(sample.id, std::string(owner_interrupted));
  if (auto* refused = std::get_if<wc::CommandRefused>(&*answer))
    return remove_after_refusal(sample.id, std::move(refused->detail));
  if (auto* refused = std::get_if<wc::DocumentRefused>(&*answer))
    return remove_after_refusal(sample.id, std::move(refused->detail));
  auto* result = std::get_if<SyncSample>(&*answer);
  if (!result) return remove_after_refusal(sample.id, std::string(owner_interrupted));
  if (!result->result) return remove_after_refusal(sample.id, std::move(result->result).error());
  const base::MonoTime now = in_.clock->now_mono();
  // Success without a batch means that nothing changed. No delivery number is used and no
  // acknowledgement is awaited.
  if (!*result->result) {
    if (s.named) base::diag::trace("host session: named terminal's earlier sample came back unchanged");
    // Named while this sample was out: asked again at once, since the answer may predate the change.
    s.next_sample = s.named ? base::MonoTime{} : now + sample_interval(s.document);
    return base::ok();
  }
  const replication::Batch& batch = **result->result;
  if (delivery_counter_ == std::numeric_limits<std::uint64_t>::max()) return end("The delivery counter is exhausted");
  const std::uint64_t delivery = ++delivery_counter_;
  // Made before `pending` is set, so a batch that cannot be packed is refused without leaving a
  // delivery behind that waits for an acknowledgement.
  auto outgoing = workspace_replication::document_wire::Outgoing::make(sample.id, delivery, batch);
  if (!outgoing) return remove_after_refusal(sample.id, std::move(outgoing).error());
  // Set before the first packet goes out. It holds what the acknowledgement must match and keeps
  // `sample_due` away from this subscription.
  s.pending = Waiting{batch.lower, batch.cursor, now + ack_deadline, delivery};
  // Only a sample that carried the history request settles it. If the request came while an
  // ordinary sample was out, the flag stays for the next one.
  if (sample.history) s.history = false;
  transfer_ = std::make_unique<workspace_replication::document_wire::Outgoing>(std::move(*outgoing));
  return base::ok();
}

bool Server::transferring() const { return transfer_ != nullptr; }

base::Status Server::transfer() {
  if (phase_ == Phase::Ended) return base::fail(ending_);
  if (!transfer_) return base::ok();
  auto found = subscriptions_.find(transfer_->subscription());
  // The subscription was removed partway through its batch, so the remaining packets are dropped
  // and the next sample may start.
  if (found == subscriptions_.end()) {
    transfer_.reset();
    return base::ok();
  }
  auto packet = transfer_->next_packet();
  const base::MonoTime now = in_.clock->now_mono();
  // The batch ended with the previous packet. The viewer has the full acknowledgement time from
  // here, and clearing the transfer frees the loop for another sample.
  if (!packet) {
    if (found->second.pending) found->second.pending->deadline = now + ack_deadline;
    transfer_.reset();
    return base::ok();
  }
  if (!in_.transport->send(Lane::BulkState, std::move(*packet), true)) return end("A document packet was not sent");
  // The clock is read again because sending can take time, which should not be charged to the
  // viewer.
  if (found->second.pending) found->second.pending->deadline = in_.clock->now_mono() + ack_deadline;
  return base::ok();
}

base::Status Server::step(std::optional<std::string_view> message) {
  if (phase_ == Phase::Ended) return base::fail(ending_);
  // Before the catch-up request there is nothing to tick, answer or transfer.
  if (phase_ == Phase::Starting) return message ? receive(*message) : base::ok();
  // Runs ahead of the message and the rest, so an expired session does no further work in this
  // step.
  if (auto turned = turn(); !turned) return turned;
  take_resamples(in_.clock->now_mono());
  if (message) {
    if (auto received = receive(*message); !received) return received;
  }
  if (in_.clock->now_mono() >= next_tick_) {
    // A tick missed while the loop was busy fires at the next turn, until the schedule catches up.
    next_tick_ += tick_interval;
    if (auto ticked = tick(); !ticked) return ticked;
  }
  // Collected before the transfer below, so a sample that arrives now can send its first packet in
  // the same step.
  if (auto relayed = answers(); !relayed) return relayed;
  if (named_first(subscriptions_)) sample_due(in_.clock->now_mono());
  if (!transferring()) return base::ok();
  // One packet per step: between the packets of a large batch the loop still reads messages,
  // relays answers and keeps its ticks.
  if (auto sent = transfer(); !sent) return sent;
  // A terminal named while another document's batch was going out is sampled as soon as that
  // batch has gone, not at the next tick.
  if (!transferring() && named_first(subscriptions_)) sample_due(in_.clock->now_mono());
  return base::ok();
}

}  // namespace workspace_network::document_server
