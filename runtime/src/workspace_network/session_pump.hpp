#pragma once
// The waiting side of one running session, shared by the host's per-viewer task and the viewer's
// session: the channel's receive runs on one joined worker and the grant's renewal on another, and
// the session's own thread waits for whichever comes first: a whole message, the end of the
// channel or of renewal, its deadline (the next tick), the peer's silence past what it owes, or the
// stop of its thread. Dropping the pump stops renewal, closes the channel and joins both workers.
//
// A peer that was killed or froze sends nothing, not even the end of its channel, and renewals at
// the gateway go on succeeding for it; its silence is the one sign. A session that expects the peer
// to answer says so with `expect_within`; nothing heard from then on within the bound ends the
// session as its channel's failure would.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "base/worker.hpp"
#include "workspace_network/host_request.hpp"
#include "workspace_network/session_link.hpp"

namespace workspace_network {

class SessionPump {
 public:
  struct Message {
    std::string bytes;
  };
  struct Deadline {};
  // The channel ended, renewal gave up, or the thread was told to stop.
  struct Ended {
    std::string reason;
  };
  using Event = std::variant<Message, Deadline, Ended>;

  SessionPump(SessionLink& link, std::string gateway_address, IdentityRef identity, const SessionSeams& seams);
  ~SessionPump();
  SessionPump(const SessionPump&) = delete;
  SessionPump& operator=(const SessionPump&) = delete;

  // Waits until `deadline` at the latest; a stop of `thread_stop` ends the session within one wait.
  Event next(base::MonoTime deadline, const StopReader& thread_stop);
  // Ends the current wait early, from any thread (an answer arrived for the session).
  std::function<void()> waker();
  // From now on the peer owes the session an answer within `bound`: any frame it sends pays it.
  // While an earlier answer is still owed, that one's time stands.
  void expect_within(std::chrono::milliseconds bound);

 private:
  // When the owed answer is overdue; none while nothing is owed.
  std::optional<base::MonoTime> answer_due();

  SessionLink& link_;
  std::optional<base::MonoTime> owed_since_;
  std::chrono::milliseconds owed_bound_{0};
  base::Sender<Event> wake_;
  base::Receiver<Event> events_;
  StopWriter renewal_stop_;
  bool message_first_ = false;
  base::WorkerGroup workers_;
};

}  // namespace workspace_network
