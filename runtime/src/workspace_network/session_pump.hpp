#pragma once
// The waiting side of one running session, shared by the host's per-viewer task and the viewer's
// session: the channel's receive runs on one joined worker and the grant's renewal on another, and
// the session's own thread waits for whichever comes first: a whole message, the end of the
// channel or of renewal, its deadline (the next tick), or the stop of its thread. Dropping the pump
// stops renewal, closes the channel and joins both workers.

#include <functional>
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

 private:
  SessionLink& link_;
  base::Sender<Event> wake_;
  base::Receiver<Event> events_;
  StopWriter renewal_stop_;
  bool message_first_ = false;
  base::WorkerGroup workers_;
};

}  // namespace workspace_network
