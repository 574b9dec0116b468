#pragma once
// The viewer side of document replication for one viewer connection: which documents of the
// remote workspace are followed and subscribed, the subscribe, acknowledge and unsubscribe
// controls, the packets put together into batches, each batch applied to its document's replica
// and the values published into the connection's view. Created once per connection and kept
// across reconnections, so a reconnected view keeps its last documents and resumes each from its
// replica's cursor.
//
// The session loop drives it through six operations; `packet`, `response` and `intercept` answer
// with an `Outcome`, `outgoing` with the controls to send or none (failed). A failed client ends
// the session; the next session's `attach` rebuilds the subscriptions.
//
// Threads: the client belongs to the viewer thread of its connection and has no lock of its own.
// It locks the shared view only to publish or remove a value or a refusal text, one map operation
// at a time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "workspace_commands/messages.hpp"
#include "workspace_document/document.hpp"
#include "workspace_document_sync/replica.hpp"
#include "workspace_document_wire/document_wire.hpp"
#include "workspace_network/remote_view.hpp"
#include "workspace_replication/binding.hpp"

namespace workspace_network::document_client {

namespace replication = workspace_replication::documents;
namespace wc = workspace_commands;

enum class Outcome : std::uint8_t {
  NotHandled = 0,  // the session loop handles the message itself (a control: sends it)
  Handled = 1,
  Failed = 2,  // the session ends and reconnects
};

enum class SyncSupport : std::uint8_t { Unknown, Supported, Unsupported };

inline constexpr std::size_t max_queued = 32;
inline constexpr std::size_t max_slots = 16;
inline constexpr std::size_t max_active = 9;
inline constexpr std::size_t subscribe_below_queued = 24;
inline constexpr std::size_t per_call = 4;
inline constexpr std::uint64_t state_limit = 67108864;
inline constexpr std::chrono::seconds stale_after{3};
inline constexpr std::uint8_t tolerated_resets = 3;
inline constexpr std::chrono::seconds refused_retry{5};
inline constexpr std::size_t max_fallback_reads = 8;
// The host ends a session over a longer key; the client never asks for such a document.
inline constexpr std::size_t max_document_key_bytes = 8192;

// The connection's view as the client reaches it: the view and the mutex it sits behind.
struct ViewRef {
  std::mutex& mutex;
  RemoteView& view;
};

// One followed document.
struct Slot {
  replication::Replica replica;
  std::optional<std::string> subscription;  // "ds-" and the counter; none while not subscribed
  workspace_document::Document document;
  base::MonoTime touched_at;
  base::MonoTime not_before;
  bool reset_since_apply = false;
  bool history_pending = false;
  std::uint8_t failures = 0;
};

class Client {
 public:
  // `clock` measures every age here (its monotonic half); it must outlive the client.
  explicit Client(const base::Clock& clock);

  // A newly admitted session under `binding` (remote workspace, host incarnation). Another binding
  // than the last empties the view's documents and document errors.
  void attach(const workspace_replication::StreamBinding& binding, ViewRef view);
  // The session ended: subscriptions, queue and transfers go; slots and replicas stay.
  void disconnected();
  // A control the user-interface thread queued. First-page reads become followed documents while
  // the host may support synchronisation; repeated history requests are absorbed.
  Outcome intercept(const wc::ClientControl& control, ViewRef view);
  // The controls to send this tick (at most 4), or none: the client failed.
  std::optional<std::vector<wc::ClientControl>> outgoing(ViewRef view);
  // One binary message from the host. Not handled: not a document packet.
  Outcome packet(std::string_view bytes, ViewRef view);
  // One reply from the host. Not handled: the session loop handles it.
  Outcome response(const wc::Reply& reply, ViewRef view);

  SyncSupport sync_support() const { return support_; }
  const std::map<std::string, Slot>& slots() const { return slots_; }
  const std::deque<wc::ClientControl>& queued() const { return queue_; }
  const std::optional<workspace_replication::StreamBinding>& binding() const { return binding_; }
  std::uint64_t subscription_counter() const { return counter_; }
  const workspace_replication::document_wire::Assembly& assembly() const { return assembly_; }

 private:
  // Appends a control unless 32 are queued; true when it was dropped.
  bool push(wc::ClientControl control);
  // Makes sure a slot follows the document; true when the queue overflowed.
  bool touch(const workspace_document::Document& document, ViewRef view);
  // Abandons a failed subscription; true when the client must give up.
  bool reset(const std::string& subscription);
  // Removes a slot, unsubscribing it; true when the queue overflowed.
  bool evict(std::map<std::string, Slot>::iterator slot, ViewRef view);
  Outcome fall_back();
  std::uint64_t held_bytes() const;
  std::map<std::string, Slot>::iterator find_subscription(std::string_view id);

  const base::Clock* clock_;
  std::deque<wc::ClientControl> queue_;
  std::optional<workspace_replication::StreamBinding> binding_;
  std::map<std::string, Slot> slots_;
  std::uint64_t counter_ = 0;
  workspace_replication::document_wire::Assembly assembly_;
  SyncSupport support_ = SyncSupport::Unknown;
};

}  // namespace workspace_network::document_client
