// The current view's requests: a workspace action sent as a command, a document asked for, and
// older transcript rows of a conversation. Each puts one control on the view's channel without
// waiting, or fails with the sentence the page shows.

#include <array>
#include <limits>

#include "base/trace.hpp"
#include "base/hash.hpp"
#include "base/json/codec.hpp"
#include "workspace_network/workspace_network.hpp"

namespace workspace_network {

namespace {

// How long a command stays open, counted in host time from the moment it is submitted; the
// resulting deadline becomes the first part of the command's id.
constexpr std::uint64_t deadline_window_ms = 60000;
// Compared with the compact JSON of the whole command; text of exactly this size still passes.
constexpr std::size_t max_command_bytes = 2096128;
// Bounds only the page at offset 0; the viewer's session asks for the following pages itself, with
// a limit of its own.
constexpr std::uint64_t first_page_limit = 12288;

// Compares against the maximum less `b`, which cannot wrap, so the overflow is found before
// adding. With `b` = 10 and `a` five below the maximum, the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The host's time now, from its last clock sample and the time since it was observed.
std::uint64_t host_now_ms(const HostClockSample& sample, base::MonoTime now) {
  // Whole seconds and the remainder are converted apart and then joined: 2.5 s gives 2 * 1000 +
  // 500000000 / 1000000 = 2500 ms. An elapsed time of zero or less counts as 0, because a negative
  // count cast to unsigned would become a huge one.
  const auto elapsed = now - sample.observed_at;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  const std::uint64_t ms = elapsed.count() <= 0 ? 0
                                                : saturating_add(static_cast<std::uint64_t>(seconds.count()) * 1000,
                                                                 static_cast<std::uint64_t>(nanos.count()) / 1000000);
  return saturating_add(sample.host_ms, ms);
}

// Accepts exactly four non-negative integers, whichever integer kind the JSON value holds them in.
// A wrong length, a negative number or another type yields none, which `request_older` answers as
// having no older messages.
std::optional<std::array<std::uint64_t, 4>> lower_bound_of(const base::json::Value& before) {
  if (!before.is_array() || before.as_array().size() != 4) return std::nullopt;
  std::array<std::uint64_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& item = before.as_array()[i];
    if (item.is_uint64()) out[i] = item.as_uint64();
    else if (item.is_int64() && item.as_int64() >= 0) out[i] = static_cast<std::uint64_t>(item.as_int64());
    else return std::nullopt;
  }
  return out;
}

}  // namespace

// Success means the command is queued, not that it was sent or accepted. The returned id is the
// key under which the session later stores the host's receipt or refusal in the view's `replies`.
// Every check reads the one copy of the view taken here, so the clock and the incarnation belong
// together.
base::Result<std::string> WorkspaceNetwork::submit(wc::Action action) {
  const RemoteView current = view();
  if (!(current.status.size() >= 9 && current.connected()) || current.host_incarnation.empty())
    return base::fail("Remote workspace is not connected");
  std::array<std::uint8_t, 16> random{};
  if (!base::fill_random(random)) return base::fail("Cannot allocate command identity");
  // The first sample arrives with a `HostClock` reply, so a fresh connection can reach this point
  // without one.
  if (!current.host_clock) return base::fail("Waiting for host state");

  // The deadline is in the host's time, so a wrong wall clock on the viewer does not shift it. A
  // sample of 1000 ms observed 500 ms ago gives 61500, and an id starting with "61500-".
  const std::uint64_t deadline = saturating_add(host_now_ms(*current.host_clock, clock_->now_mono()), deadline_window_ms);
  std::string id = std::to_string(deadline) + "-";
  static constexpr char digits[] = "0123456789abcdef";
  // Two digits for each byte, high half first, keep leading zeros: 0x0a becomes "0a", and the
  // random part is 32 characters long.
  for (std::uint8_t byte : random) {
    id += digits[byte >> 4];
    id += digits[byte & 0x0f];
  }
  // The id is copied because it is still needed for the return value after the command has been
  // moved into the queue.
  wc::Command command{2, id, current.remote_workspace_id, current.host_incarnation, std::move(action)};
  auto text = base::json::to_compact(command);
  if (!text) return base::fail("Invalid command");
  if (text->size() > max_command_bytes) return base::fail("Command exceeds size limit");
  if (!has_current_controls_) return base::fail("Remote viewer is closed");
  if (!current_controls_.try_send(wc::CommandControl{std::move(command)})) return base::fail("Remote command queue is full");
  base::diag::trace("viewer: command queued");
  return id;
}

// The document's key serves as the read's id, and the pages that come back are matched by it.
// Success means only queued: the session drops a first page whose read is already pending.
base::Status WorkspaceNetwork::request_document(const workspace_document::Document& document) {
  std::string key = document.key();
  if (!has_current_controls_) return base::fail("Remote viewer closed");
  wc::ReadControl read{std::move(key), workspace_document::Request{document, std::nullopt, 0, first_page_limit}};
  if (!current_controls_.try_send(std::move(read))) return base::fail("Remote request queue full");
  return base::ok();
}

// The loaded document itself says where to continue: its `_sync` member names the synchronization
// id and, in `before`, the bound below which older rows are requested.
base::Status WorkspaceNetwork::request_older(const workspace_document::Document& document) {
  const RemoteView current = view();
  if (!(current.status.size() >= 9 && current.connected())) return base::fail("Remote viewer is disconnected");
  auto found = current.documents.find(document.key());
  // An entry may be present but null; that counts as not loaded too.
  if (found == current.documents.end() || !found->second) return base::fail("Conversation has not loaded");
  const base::json::Value& value = *found->second;
  // `sync`, `id` and `before` point into the document, which `current` keeps alive even if the
  // session replaces the view's entry meanwhile.
  const base::json::Object* sync = nullptr;
  if (value.is_object()) {
    if (auto* member = value.as_object().if_contains("_sync"); member && member->is_object()) sync = &member->as_object();
  }
  const base::json::Value* id = sync ? sync->if_contains("id") : nullptr;
  if (!id || !id->is_string()) return base::fail("Host does not support history paging");
  const base::json::Value* before = sync->if_contains("before");
  // A missing `before` and a malformed one end in the same answer.
  auto lower = before ? lower_bound_of(*before) : std::nullopt;
  if (!lower) return base::fail("No older retained messages");
  if (!has_current_controls_) return base::fail("Remote viewer closed");
  wc::SyncControl control{std::string(id->as_string()), replication::request::History{*lower}};
  if (!current_controls_.try_send(std::move(control))) return base::fail("Remote request queue full");
  return base::ok();
}

}  // namespace workspace_network
