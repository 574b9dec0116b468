#include "workspace_network/session_pump.hpp"

#include "workspace_network/renewal.hpp"

namespace workspace_network {

namespace {
// How long one wait may last before the thread's stop is looked at again.
constexpr std::chrono::milliseconds stop_check{50};
}  // namespace

SessionPump::SessionPump(SessionLink& link, std::string gateway_address, IdentityRef identity,
                         const SessionSeams& seams)
    : link_(link) {
  auto [sender, receiver] = base::unbounded<Event>();
  events_ = std::move(receiver);
  wake_ = sender;
  auto [renewal_writer, renewal_reader] = stop_watch();
  renewal_stop_ = std::move(renewal_writer);

  base::ignore(workers_.start("session-receive", [&link, sender]() mutable {
    for (;;) {
      auto received = link.receive();
      if (!received) {
        base::ignore(sender.send(Ended{"the channel ended: " + rt::render(received.error())}));
        return;
      }
      std::string bytes(received->payload.begin(), received->payload.end());
      if (!sender.send(Message{std::move(bytes)})) return;
    }
  }));
  base::ignore(workers_.start("session-renewal",
                              [&link, sender, address = std::move(gateway_address), identity = std::move(identity),
                               seams, stop = std::move(renewal_reader)]() mutable {
                                maintain_session(address, link, identity, seams, stop);
                                if (!stop_requested(stop)) base::ignore(sender.send(Ended{"renewal ended"}));
                              }));
}

SessionPump::~SessionPump() {
  renewal_stop_.set(true);
  link_.close();
  events_.close();
  workers_.join_all();
}

std::function<void()> SessionPump::waker() {
  return [wake = wake_]() mutable { base::ignore(wake.try_send(Deadline{})); };
}

void SessionPump::expect_within(std::chrono::milliseconds bound) {
  if (answer_due()) return;
  owed_since_ = base::mono_now();
  owed_bound_ = bound;
}

std::optional<base::MonoTime> SessionPump::answer_due() {
  if (owed_since_ && link_.heard_at() > *owed_since_) owed_since_.reset();
  if (!owed_since_) return std::nullopt;
  return *owed_since_ + owed_bound_;
}

SessionPump::Event SessionPump::next(base::MonoTime deadline, const StopReader& thread_stop) {
  for (;;) {
    if (stop_requested(thread_stop)) return Ended{"stopped"};
    const auto now = std::chrono::steady_clock::now();
    // A frame is heard as the receiving worker takes it, before its message is queued here, so
    // nothing still queued can have paid what is owed. Each wait below lasts at most `stop_check`.
    if (const auto due = answer_due(); due && now >= *due)
      return Ended{"the peer sent nothing for " + std::to_string(owed_bound_.count()) + " ms"};
    // A due deadline and a waiting message take turns, so that neither a busy channel nor a
    // deadline that is always due starves the other.
    if (now >= deadline) {
      message_first_ = !message_first_;
      if (message_first_) {
        if (auto ready = events_.try_recv()) return std::move(*ready);
      }
      return Deadline{};
    }
    auto event = events_.recv_until(std::min(deadline, now + stop_check));
    if (event) return std::move(*event);
    if (event.error() == base::RecvTimeoutError::Closed) return Ended{"the channel ended"};
  }
}

}  // namespace workspace_network
