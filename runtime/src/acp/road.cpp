// What both roads of a conversation share: the poll's draining, the end of the stream, the
// request table, the event queue, the bound turn and its reply, and stopping.

#include "acp/road.hpp"

#include <algorithm>

#include "acp/detail.hpp"
#include "base/hash.hpp"
#include "base/json/json.hpp"
#include "base/secret_bytes.hpp"
#include "base/text.hpp"

namespace acp::detail {

namespace json = boost::json;

// Carries one conversation around a provider process. poll() takes inbound items and hands them to
// the virtual hooks of the derived road, while request() sends outward and files each id in
// pending_ and sent_at_, so that an answer can be matched to its request. What viewers should
// learn is queued by push_event() and leaves through drain_events(). A turn must be bound with
// bind_turn() before announce_turn_started() or collect_reply() has any effect, and take_reply()
// then empties the buffer. The end of the stream and the startup limit both finish in stop().
Road::~Road() = default;

// The cap keeps a provider that writes without pause from holding the caller here; what is left
// over waits for the next poll.
void Road::poll() {
  if (!process_) return;
  for (std::size_t handled = 0; handled < max_items_per_poll; ++handled) {
    auto item = process_->try_recv();
    if (!item) {
      // Only Closed ends the conversation. Any other receive error leaves this poll's draining
      // early and nothing more.
      if (item.error() == base::TryRecvError::Closed) end_stream("Provider protocol stream ended");
      break;
    }
    if (auto* frame = item->frame()) {
      handle_frame(std::move(frame->value));
    } else if (const auto* skipped = item->skipped()) {
      std::string description = process_->redact(skipped->summary.describe(skipped->unparsable));
      push_event(structured::Notice{description}, current_turn());
      state_.error = description;
      handle_skipped(*skipped, description);
    } else if (const auto* closed = item->closed()) {
      end_stream(process_->redact(closed->reason));
      // This leaves only the loop: after_drain() still runs on the stopped conversation, so an
      // override must cope with that.
      break;
    }
  }
  const base::MonoTime now = clock_->now_mono();
  after_drain(now);
  // Checked after the draining, so that frames handled in this very poll count first. An exited
  // process is left out, because its end is not a timeout.
  if (!state_.initialized && !process_->exited() && now - started_ > startup_limit) {
    state_.error = "Provider initialization timed out";
    stop();
  }
}

void Road::end_stream(std::string reason) {
  if (process_exited()) return;
  // A provider that dies mid-turn never answers the turn: it ends here, so that nothing waits
  // for it, and nothing of the user's stays pending either.
  clear_permissions();
  // Permissions are cleared before this call, so that their events still carry the id of the turn
  // being ended.
  end_turn(structured::TurnOutcome::Unknown);
  // The reason is copied here and moved on the next line; in the other order the event would get a
  // moved-from string.
  push_event(structured::Closed{reason}, std::nullopt);
  state_.error = std::move(reason);
  stop();
}

// process_ is kept, so process_exited() and diagnostics() still work afterwards. After
// end_stream() the permissions are already gone, and the second clearing announces nothing twice.
void Road::stop() {
  if (process_) process_->stop();
  clear_permissions();
  state_.settle_stopped_configuration();
  state_.turn_block.clear();
  // With turn_block lifted, nothing has to wait for the answer to a given-up prompt. The entry
  // leaves both maps together, because sent_at_ is keyed by the ids of pending_; other kinds of
  // entry stay.
  std::erase_if(pending_, [&](const auto& entry) {
    if (!std::holds_alternative<pending::GivenUpPrompt>(entry.second)) return false;
    sent_at_.erase(entry.first);
    return true;
  });
}

std::string Road::diagnostics() const {
  if (!process_) return {};
  // The raw output may hold a key the provider printed: only the redacted text is kept.
  std::string raw = process_->stderr_snapshot();
  std::string text = base::text::to_utf8_lossy(raw);
  base::wipe(raw);
  std::string redacted = process_->redact(text);
  base::wipe(text);
  return redacted;
}

void Road::push_event(structured::StructuredEventKind kind, std::optional<LocalTurnId> turn) {
  events_.push(structured::make_event(std::move(kind), turn), state_.session_id);
}

std::vector<structured::ProviderEvent> Road::drain_events() { return events_.drain(); }

base::Status Road::request(std::string_view method, json::value params, Pending entry) {
  // The same as size >= max_pending_requests: with one entry fewer the request passes and fills
  // the table, and the next one is refused.
  if (pending_.size() > max_pending_requests - 1) return base::fail("Too many pending provider requests; wait or reconnect");
  if (!process_) return base::fail("Provider process has exited");
  const std::uint64_t id = next_request_id_;
  base::json::sort_keys(params);
  json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  // Nothing is recorded until the send succeeds. A failed send uses up no id and leaves no entry,
  // so callers can return the error without cleaning up.
  if (auto sent = process_->send(std::move(message)); !sent) return sent;
  next_request_id_ = id + 1;
  pending_.emplace(id, std::move(entry));
  sent_at_[id] = clock_->now_mono();
  return {};
}

// The conversation's own server comes before the plugins. With neither, the result is an empty
// array, not null.
json::value Road::mcp_servers() const {
  json::array servers;
  if (mcp_server_) servers.push_back(plugins::acp_value(mcp_server_->as_plugin()));
  for (const auto& plugin : plugins_) servers.push_back(plugins::acp_value(plugin));
  return servers;
}

// The pointer leads into state_.permissions, so it must not be used after settle_permission() or
// clear_permissions().
const Permission* Road::pending_permission(const json::value& id) const {
  for (const Permission& permission : state_.permissions)
    if (permission.id == id) return &permission;
  return nullptr;
}

base::Result<const PermissionOption*> Road::permission_option(const json::value& id,
                                                              std::string_view option_id) const {
  const Permission* found = pending_permission(id);
  if (!found) return base::fail("Permission request is no longer pending");
  for (const PermissionOption& option : found->options)
    if (option.option_id == option_id) return &option;
  return base::fail("Permission option is not valid for this request");
}

// Callers look the request up first, because the event is queued even when no request has this id.
// `id` must not refer into state_.permissions: the erasing moves elements while it still compares
// against it.
void Road::settle_permission(const json::value& id, bool allowed) {
  push_event(structured::ApprovalResolved{allowed, id_text(id)}, current_turn());
  std::erase_if(state_.permissions, [&](const Permission& permission) { return permission.id == id; });
}

// Digest of what an approval refers to: session, turn, request id, and the title, options and
// details on offer, so a change in one of them gives another digest. Missing parts are written as
// null to keep their positions: without session or turn, an id 7 that is not pending is hashed as
// [null,null,7,null].
std::string Road::remote_approval_binding(const json::value& id) const {
  json::array parts;
  parts.push_back(state_.session_id ? json::value(*state_.session_id) : json::value(nullptr));
  parts.push_back(active_turn_ ? json::value(active_turn_->turn.value) : json::value(nullptr));
  parts.push_back(id);
  const Permission* found = pending_permission(id);
  if (!found) {
    parts.push_back(nullptr);
  } else {
    json::array options;
    for (const auto& option : found->options) options.push_back(json::array{option.option_id, option.name, option.kind});
    parts.push_back(json::array{json::value(found->title), std::move(options),
                                found->details ? *found->details : json::value(nullptr)});
  }
  return base::sha256_hex(sorted_compact_text(json::value(std::move(parts))));
}

base::Result<std::optional<LocalTurnId>> Road::steer(std::string_view) {
  return base::fail("This provider cannot take a message during a turn; wait or interrupt");
}

// A road that does not override this and reconcile_uncertain_turn() keeps its bound turn as it is.
void Road::abandon_uncertain_turn(bool) {}

void Road::reconcile_uncertain_turn() {}

base::Status Road::answer_questions(const json::value&, json::value) {
  return base::fail("This provider does not ask questions through Deskloom");
}

base::Status Road::request_effort(std::optional<std::string>) {
  return base::fail("This provider does not expose Kiro's effort command");
}

base::Status Road::background_task(const std::optional<std::string>&) {
  return base::fail("This provider does not expose its tasks");
}

base::Status Road::stop_task(std::string_view) { return base::fail("This provider does not expose its tasks"); }

std::optional<LocalTurnId> Road::current_turn() const {
  if (active_turn_) return active_turn_->turn;
  return std::nullopt;
}

base::Status Road::check_prompt(std::string_view text) const {
  if (!state_.initialized || state_.busy) return base::fail("Wait for the active turn to finish");
  if (!state_.turn_block.empty()) return base::fail(state_.turn_block);
  // The limit counts bytes, not characters, so text outside ASCII reaches it sooner. A prompt of
  // exactly max_prompt_bytes passes.
  if (text.size() > max_prompt_bytes || base::text::is_blank(text)) return base::fail("Enter a prompt up to 64 KiB");
  if (!state_.session_id) return base::fail("Create the conversation first");
  return {};
}

// `kind` is both a word in the sentences and the key in pending_settings, so it must match the key
// the setter writes, and it must not be empty, because substr(1) would throw.
base::Status Road::check_choice(std::string_view kind, const std::vector<std::pair<std::string, std::string>>& advertised,
                                std::string_view choice) const {
  if (!state_.session_id) return base::fail("No active session");
  if (state_.busy) return base::failf("Wait for the active turn to finish before changing {}", kind);
  // Only the first member of a pair is compared. An empty list refuses every choice. For "model"
  // the sentence starts with "M" + "odel".
  if (std::none_of(advertised.begin(), advertised.end(), [&](const auto& pair) { return pair.first == choice; }))
    return base::failf("{}{} is not advertised by this provider", base::text::ascii_upper(kind.substr(0, 1)),
                       kind.substr(1));
  if (state_.pending_settings.contains(std::string(kind)))
    return base::failf("A {} change is already awaiting provider acknowledgement", kind);
  return {};
}

// Cheap to call on each update: the flag lets one event through per bound turn, and bind_turn()
// resets it.
void Road::announce_turn_started() {
  if (!active_turn_ || turn_started_) return;
  turn_started_ = true;
  push_event(structured::TurnStarted{active_turn_->source, std::nullopt, active_turn_->correlation}, active_turn_->turn);
}

void Road::clear_permissions() {
  // The list is emptied before the first event is queued; clear() is needed because a moved-from
  // vector is not promised to be empty.
  auto dropped = std::move(state_.permissions);
  state_.permissions.clear();
  for (const auto& permission : dropped)
    push_event(structured::ApprovalResolved{false, id_text(permission.id)}, current_turn());
}

// The id goes back exactly as it came, since JSON-RPC matches a response to its request by it.
void Road::send_reply(const json::value& id, json::value result) {
  if (!process_) return;
  base::json::sort_keys(result);
  // A provider that cannot take the reply has gone; its end is reported apart.
  base::ignore(process_->send(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}));
}

void Road::send_error(const json::value& id, std::int64_t code, std::string_view message) {
  if (!process_) return;
  // A provider that cannot take the refusal has gone; its end is reported apart.
  base::ignore(process_->send(
      json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", json::object{{"code", code}, {"message", message}}}}));
}

// Clears the flags and text of the turn before, which would otherwise run into the new reply. The
// start is not announced here.
void Road::bind_turn(ActiveTurn turn) {
  active_turn_ = turn;
  turn_started_ = false;
  reply_overflowed_ = false;
  reply_.clear();
}

void Road::collect_reply(std::string_view chunk, bool report_overflow) {
  if (!active_turn_ || reply_overflowed_ || chunk.empty()) return;
  // An overlong reply is dropped whole, not cut: with 10 bytes of room left, a chunk of 10 is
  // kept, while one of 11 discards everything. The flag then holds off later chunks, so that no
  // reply starts in its middle.
  if (reply_.size() + chunk.size() > max_reply_bytes) {
    reply_overflowed_ = true;
    reply_.clear();
    reply_.shrink_to_fit();
    if (report_overflow) state_.error = std::string(reply_overflow_error);
    return;
  }
  reply_.append(chunk);
}

std::optional<std::string> Road::take_reply() {
  std::optional<std::string> taken;
  // Overflow is tested first, because the buffer is empty then and would pass for no reply. A
  // second call returns nullopt.
  if (reply_overflowed_) taken = std::string(reply_overflow_final);
  else if (!reply_.empty()) taken = std::move(reply_);
  reply_.clear();
  reply_overflowed_ = false;
  return taken;
}

}  // namespace acp::detail
