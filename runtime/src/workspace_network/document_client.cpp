/*
 * Keeps a bounded set of followed documents and turns it into controls for the host and values for
 * the view. `touch` creates or refreshes a slot, `outgoing` subscribes slots and drains the queue,
 * and `packet` assembles, applies, publishes and acknowledges what comes back. No slot is
 * subscribed until `response` has seen the capability probe answered; a host without it is served
 * by `fall_back` with plain reads. A broken subscription goes through `reset`, which tries again
 * under a new identifier a few times before it fails the client. `attach` must have supplied a
 * binding before a slot can be created.
 */
#include "workspace_network/document_client.hpp"

#include <algorithm>
#include <limits>

#include "base/trace.hpp"

namespace workspace_network::document_client {

namespace {

namespace surface = workspace_document::surface;
namespace request = replication::request;
using workspace_document::Document;

constexpr std::string_view packet_magic = "VLD1";
constexpr std::size_t packet_fixed_bytes = 53;
constexpr std::size_t max_packet_id = 96;
constexpr std::string_view key_too_long = "Document descriptor is too long to request";

Document notifications() { return Document{surface::Notifications{}}; }
Document workspace() { return Document{surface::Workspace{}}; }
Document manager() { return Document{surface::Manager{}}; }

wc::ClientControl unsubscribe(const std::string& id) { return wc::SyncControl{id, request::Unsubscribe{}}; }

// Byte 4 holds the identifier's length n, the identifier starts at byte 5, and the packet must
// have at least 53 + n bytes. For "ds-7", n is 4, so 56 bytes are refused and 57 pass. `packet`
// cuts the identifier out with the same offsets, so it must run this check first.
bool valid_packet_header(std::string_view bytes) {
  if (bytes.size() < 5) return false;
  const std::size_t n = static_cast<std::uint8_t>(bytes[4]);
  if (n < 1 || n > max_packet_id || bytes.size() < packet_fixed_bytes + n) return false;
  return workspace_replication::document_wire::valid_subscription(bytes.substr(5, n));
}

// Callers build the value before they lock the view, so the conversion does not hold the mutex. It
// is const: an update replaces the pointer and does not change a published document in place.
std::shared_ptr<const base::json::Value> shared_value(const replication::Json& value) {
  return std::make_shared<const base::json::Value>(value.to_value());
}

}  // namespace

Client::Client(const base::Clock& clock) : clock_(&clock) {}

// A lost unsubscribe or acknowledgement would leave the two ends disagreeing about a subscription,
// so callers that can meet a full queue turn true into a failed client.
bool Client::push(wc::ClientControl control) {
  if (queue_.size() >= max_queued) return true;
  queue_.push_back(std::move(control));
  return false;
}

// Added up afresh on each call, so no counter has to follow every apply, replacement and eviction.
// `touch` keeps the map to 16 slots at most.
std::uint64_t Client::held_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [key, slot] : slots_) total += slot.replica.state_bytes();
  return total;
}

// A slot without a subscription cannot match, since an empty optional compares unequal to any
// identifier.
std::map<std::string, Slot>::iterator Client::find_subscription(std::string_view id) {
  return std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.second.subscription == id; });
}

void Client::attach(const workspace_replication::StreamBinding& binding, ViewRef view) {
  // The first attach has no earlier binding and clears nothing. Under an unchanged binding the
  // published documents stay visible while their slots resume.
  if (binding_ && *binding_ != binding) {
    std::lock_guard lock(view.mutex);
    view.view.documents.clear();
    view.view.document_errors.clear();
  }
  const base::MonoTime now = clock_->now_mono();
  // Identifiers of the last session mean nothing to the new one, so each slot gives its own up and
  // may subscribe again at once. `touched_at` is left alone: `outgoing` still passes over
  // documents that were not asked for lately.
  for (auto& [key, slot] : slots_) {
    slot.subscription.reset();
    slot.replica.reconnect(binding);
    slot.failures = 0;
    slot.reset_since_apply = false;
    slot.history_pending = false;
    slot.not_before = now;
  }
  binding_ = binding;
  support_ = SyncSupport::Unknown;
  queue_.clear();
  assembly_ = workspace_replication::document_wire::Assembly();
}

void Client::disconnected() {
  support_ = SyncSupport::Unknown;
  queue_.clear();
  assembly_ = workspace_replication::document_wire::Assembly();
  for (auto& [key, slot] : slots_) slot.subscription.reset();
}

bool Client::evict(std::map<std::string, Slot>::iterator slot, ViewRef view) {
  // Copied because the erase below destroys the map node that owns the key, and the key is still
  // needed for the view.
  const std::string key = slot->first;
  std::optional<std::string> subscription = std::move(slot->second.subscription);
  slots_.erase(slot);
  if (subscription) {
    if (push(unsubscribe(*subscription))) return true;
    assembly_.remove(*subscription);
  }
  std::lock_guard lock(view.mutex);
  view.view.documents.erase(key);
  return false;
}

bool Client::touch(const Document& document, ViewRef view) {
  std::string key = document.key();
  const base::MonoTime now = clock_->now_mono();
  // A known document is only marked as wanted now, which keeps it from going stale in `outgoing`
  // and from being the oldest at an eviction.
  if (auto found = slots_.find(key); found != slots_.end()) {
    found->second.touched_at = now;
    return false;
  }
  // Room is made by evicting the slot touched longest ago. Notifications are passed over, so that
  // document is not lost to a burst of reads.
  if (slots_.size() >= max_slots) {
    const std::string keep = notifications().key();
    auto oldest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->first == keep) continue;
      if (oldest == slots_.end() || it->second.touched_at < oldest->second.touched_at) oldest = it;
    }
    if (oldest != slots_.end() && evict(oldest, view)) return true;
  }
  // A replica cannot be built without a binding, so a new document before the first `attach`
  // counts as a failure.
  if (!binding_) return true;
  slots_.emplace(std::move(key), Slot{.replica = replication::Replica(*binding_, document),
                                      .subscription = std::nullopt,
                                      .document = document,
                                      .touched_at = now,
                                      .not_before = now});
  return false;
}

Outcome Client::intercept(const wc::ClientControl& control, ViewRef view) {
  if (const auto* read = std::get_if<wc::ReadControl>(&control)) {
    // The host ends the session over a read whose identifier or document passes this bound, so
    // such a read never leaves this device.
    const std::string key = read->request.document.key();
    if (key.size() > max_document_key_bytes || read->id.size() > max_document_key_bytes) {
      std::lock_guard lock(view.mutex);
      view.view.document_errors.insert_or_assign(key, std::string(key_too_long));
      return Outcome::Handled;
    }
    // Later pages remain ordinary reads, and so do all reads once the host is known not to
    // synchronise. While support is still unknown a first page becomes a slot, which `fall_back`
    // turns back into a read if need be.
    if (read->request.offset != 0 || support_ == SyncSupport::Unsupported) return Outcome::NotHandled;
    return touch(read->request.document, view) ? Outcome::Failed : Outcome::Handled;
  }
  if (const auto* sync = std::get_if<wc::SyncControl>(&control)) {
    if (!std::holds_alternative<request::History>(sync->request)) return Outcome::NotHandled;
    auto slot = find_subscription(sync->id);
    if (slot == slots_.end() || support_ != SyncSupport::Supported) return Outcome::Handled;
    // One history request per subscription may be under way. The flag falls when a batch moves the
    // window, and when the subscription is reset, refused or replaced.
    if (slot->second.history_pending) return Outcome::Handled;
    slot->second.history_pending = true;
    return Outcome::NotHandled;
  }
  return Outcome::NotHandled;
}

bool Client::reset(const std::string& subscription) {
  assembly_.remove(subscription);
  auto slot = find_subscription(subscription);
  if (slot == slots_.end()) return false;
  Slot& s = slot->second;
  // Stops at 255, as wrapping to 0 would make a failing subscription look new.
  if (s.failures < std::numeric_limits<std::uint8_t>::max()) ++s.failures;
  // Three failures in a row are retried; the fourth without an applied batch between them gives up
  // the client.
  if (s.failures > tolerated_resets) return true;
  s.reset_since_apply = true;
  s.history_pending = false;
  s.subscription.reset();
  s.not_before = clock_->now_mono();
  // The queue is first in, first out, so the host reads this before the new subscribe that
  // `outgoing` queues later. The other way round it would see two subscriptions to one document.
  return push(unsubscribe(subscription));
}

std::optional<std::vector<wc::ClientControl>> Client::outgoing(ViewRef view) {
  const base::MonoTime now = clock_->now_mono();
  for (const std::string& expired : assembly_.expire(now))
    if (reset(expired)) return std::nullopt;

  if (support_ == SyncSupport::Supported) {
    // Touched on every call, so notifications never go stale and their slot is created again if it
    // is missing.
    if (touch(notifications(), view)) return std::nullopt;
    const std::string keep = notifications().key();
    for (auto& [key, slot] : slots_) {
      // Untouched for more than 3 seconds, a document loses its subscription but keeps its slot
      // and replica, so a later touch resumes from the cursor.
      if (key == keep || !slot.subscription || now - slot.touched_at <= stale_after) continue;
      const std::string id = std::move(*slot.subscription);
      slot.subscription.reset();
      assembly_.remove(id);
      if (push(unsubscribe(id))) return std::nullopt;
    }

    // Counted after the stale subscriptions were dropped, so their places can be given out in the
    // same call.
    std::size_t active = std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s.second.subscription; });
    std::vector<std::pair<const std::string, Slot>*> candidates;
    for (auto& entry : slots_) {
      const Slot& slot = entry.second;
      if (!slot.subscription && now >= slot.not_before && now - slot.touched_at <= stale_after)
        candidates.push_back(&entry);
    }
    // The most recently touched documents get the free places first. Equal times keep the map's
    // key order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto* a, const auto* b) { return a->second.touched_at > b->second.touched_at; });
    for (auto* entry : candidates) {
      // Stopping at 24 of 32 queued leaves room for acknowledgements and unsubscribes, whose loss
      // would fail the client.
      if (active >= max_active || queue_.size() >= subscribe_below_queued) break;
      if (counter_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
      Slot& slot = entry->second;
      // The counter survives reconnections, so an identifier is not used again during the client's
      // life.
      const std::string id = "ds-" + std::to_string(++counter_);
      slot.subscription = id;
      slot.history_pending = false;
      if (slot.replica.cursor()) {
        // The page shows the last synchronised state, under its new subscription, while it resumes.
        auto value = shared_value(slot.replica.document_value(id));
        std::lock_guard lock(view.mutex);
        view.view.documents.insert_or_assign(entry->first, std::move(value));
      }
      std::optional<replication::Cursor> cursor = slot.replica.cursor();
      // A reset replica announces itself by a sequence no publisher reaches, so the host answers
      // with the whole state.
      if (cursor && slot.reset_since_apply) cursor->sequence = std::numeric_limits<std::uint64_t>::max();
      // The result can be ignored: the loop's check has just shown fewer than 24 queued.
      push(wc::SyncControl{id, request::Subscribe{slot.document, std::move(cursor), slot.replica.lower()}});
      ++active;
    }
  }

  std::vector<wc::ClientControl> out;
  while (!queue_.empty() && out.size() < per_call) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return out;
}

Outcome Client::packet(std::string_view bytes, ViewRef view) {
  // Without the magic the message may be meant for someone else; with it, a malformed header fails
  // the client.
  if (bytes.size() < packet_magic.size() || !bytes.starts_with(packet_magic)) return Outcome::NotHandled;
  if (!valid_packet_header(bytes)) return Outcome::Failed;
  const std::string id(bytes.substr(5, static_cast<std::uint8_t>(bytes[4])));
  auto slot = find_subscription(id);
  // Packets may still arrive for a subscription given up here, so an unknown identifier is no
  // error.
  if (slot == slots_.end()) return Outcome::Handled;

  auto accepted = assembly_.accept(bytes, clock_->now_mono());
  if (!accepted) return reset(id) ? Outcome::Failed : Outcome::Handled;
  // The packet was taken, but its batch is not complete yet.
  if (!*accepted) return Outcome::Handled;
  workspace_replication::document_wire::Delivery delivery = std::move(**accepted);

  // These are read before `apply` takes the batch away. The acknowledgement has to repeat the
  // cursor and lower bound exactly, as the host compares both with what it sent.
  const bool moves_window = delivery.batch.reset || delivery.batch.lower != delivery.batch.base_lower;
  const replication::Cursor cursor = delivery.batch.cursor;
  const replication::LowerBound lower = delivery.batch.lower;
  auto applied = slot->second.replica.apply(std::move(delivery.batch), delivery.delivery, delivery.digest);
  if (!applied) return reset(id) ? Outcome::Failed : Outcome::Handled;
  Slot& s = slot->second;
  s.failures = 0;
  s.reset_since_apply = false;
  if (moves_window) s.history_pending = false;
  if (*applied) {
    if (base::diag::tracing()) base::diag::trace("viewer: document applied " + slot->first);
    auto value = shared_value(s.replica.document_value(id));
    std::lock_guard lock(view.mutex);
    view.view.documents.insert_or_assign(slot->first, std::move(value));
    view.view.document_errors.erase(slot->first);
  }
  // Sent even when `apply` reported false and nothing was published: the host takes no further
  // sample for this subscription until the delivery is acknowledged.
  if (push(wc::SyncControl{id, request::Ack{delivery.delivery, cursor, lower}})) return Outcome::Failed;

  const std::string updated = slot->first;
  const std::string keep = notifications().key();
  // Evicts the longest untouched slots until the replicas fit in 64 MiB. The document just updated
  // and notifications are exempt; if only they remain, the loop ends above the limit.
  while (held_bytes() > state_limit) {
    auto oldest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->first == updated || it->first == keep) continue;
      if (oldest == slots_.end() || it->second.touched_at < oldest->second.touched_at) oldest = it;
    }
    if (oldest == slots_.end()) break;
    if (evict(oldest, view)) return Outcome::Failed;
  }
  return Outcome::Handled;
}

Outcome Client::fall_back() {
  // Only the first answer to the probe decides; a later refusal or page leaves the choice as it
  // is.
  if (support_ != SyncSupport::Unknown) return Outcome::Handled;
  support_ = SyncSupport::Unsupported;
  std::vector<Document> documents;
  for (const auto& [key, slot] : slots_) documents.push_back(slot.document);
  if (!slots_.contains(workspace().key())) documents.push_back(workspace());
  if (documents.size() > max_fallback_reads) documents.resize(max_fallback_reads);
  for (Document& document : documents) {
    // Taken before the document is moved into the request. The key doubles as the read's
    // identifier.
    std::string key = document.key();
    workspace_document::Request read{std::move(document), std::nullopt, 0, workspace_document::page_limit};
    if (push(wc::ReadControl{std::move(key), std::move(read)})) return Outcome::Failed;
  }
  return Outcome::Handled;
}

Outcome Client::response(const wc::Reply& reply, ViewRef view) {
  struct Visit {
    Client& client;
    ViewRef view;
    Outcome operator()(const wc::SyncCapabilities& capabilities) const {
      if (capabilities.id != wc::document_sync_probe || capabilities.version != 1) return Outcome::Failed;
      // The session repeats its probe to hear from the host: an answer after the first changes
      // nothing here, whatever it says.
      if (client.support_ != SyncSupport::Unknown) return Outcome::Handled;
      client.support_ = SyncSupport::Supported;
      // These three are followed from the start, without waiting for a read from the user
      // interface.
      for (const Document& document : {notifications(), workspace(), manager()})
        if (client.touch(document, view)) return Outcome::Failed;
      return Outcome::Handled;
    }
    Outcome operator()(const wc::HostClock&) const { return Outcome::NotHandled; }
    Outcome operator()(const wc::SessionRefused&) const { return Outcome::NotHandled; }
    Outcome operator()(const wc::CommandReceipt&) const { return Outcome::NotHandled; }
    Outcome operator()(const wc::CommandRefused& refused) const {
      return refused.id == wc::document_sync_probe ? client.fall_back() : Outcome::NotHandled;
    }
    Outcome operator()(const wc::DocumentPage& page) const {
      // The probe has the form of a workspace read, so a host that does not know the tag may
      // answer with a page. That counts as no support.
      return page.id == wc::document_sync_probe ? client.fall_back() : Outcome::NotHandled;
    }
    Outcome operator()(const wc::DocumentRefused& refused) const {
      if (refused.id == wc::document_sync_probe) return client.fall_back();
      auto slot = client.find_subscription(refused.id);
      // A refusal with the "ds-" prefix but no slot belongs to a subscription already dropped; any
      // other identifier is left to the session loop.
      if (slot == client.slots_.end())
        return refused.id.starts_with("ds-") ? Outcome::Handled : Outcome::NotHandled;
      Slot& s = slot->second;
      s.reset_since_apply = false;
      s.history_pending = false;
      s.subscription.reset();
      // Without this 5-second pause the next `outgoing` could subscribe again at once and be
      // refused again.
      s.not_before = client.clock_->now_mono() + refused_retry;
      client.assembly_.remove(refused.id);
      s.replica = replication::Replica(s.replica.binding(), s.document);
      std::lock_guard lock(view.mutex);
      view.view.documents.erase(slot->first);
      view.view.document_errors.insert_or_assign(slot->first, refused.detail);
      return Outcome::Handled;
    }
  };
  return std::visit(Visit{*this, view}, reply);
}

}  // namespace workspace_network::document_client
