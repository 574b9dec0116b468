// The chat state: what the owner shows of a Codex conversation, changed by notifications and by
// the messages the other operations add, within its bounds.

#include <algorithm>

#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"
#include "codex/conversation.hpp"

namespace codex {

namespace json = boost::json;
using namespace base::json::access;

namespace {

// Control characters (Cc) are dropped, then the first `limit` characters are kept.
std::string strip_controls(std::string_view text, std::size_t limit) {
  // The limit counts kept characters, not bytes or dropped ones: with a limit of 3, "a", a tab and
  // "bcd" give "abc".
  std::string out;
  std::size_t kept = 0;
  std::size_t offset = 0;
  while (offset < text.size() && kept < limit) {
    auto [character, length] = base::text::decode_at(text, offset);
    if (!base::text::is_control(character)) {
      out.append(text.substr(offset, length));
      ++kept;
    }
    offset += length;
  }
  return out;
}

// Item and turn notifications must name this chat's thread. Others may leave the thread out, but
// must not name a different one. Before the chat has a thread, "account/updated" without a
// threadId passes while "turn/started" is dropped.
bool notification_concerns_thread(const ChatState& chat, std::string_view method, const json::value& params) {
  auto thread = text_member(params, "threadId");
  if (method.starts_with("item/") || method.starts_with("turn/")) {
    if (!chat.thread_id || !thread || *thread != *chat.thread_id) return false;
  }
  if (thread && (!chat.thread_id || *thread != *chat.thread_id)) return false;
  return true;
}

// Both sides must have a turn; two missing ones do not match here, unlike in
// matching_turn_or_none().
bool matching_turn(const ChatState& chat, const json::value& params) {
  auto turn = text_member(params, "turnId");
  return chat.turn_id && turn && *turn == *chat.turn_id;
}

bool matching_turn_or_none(const ChatState& chat, const json::value& params) {
  if (matching_turn(chat, params)) return true;
  return !text_member(params, "turnId") && !chat.turn_id;
}

bool is_usage_limit(const json::value* info) {
  return info && info->is_string() && base::text::equals_ignore_ascii_case(info->get_string(), "UsageLimitExceeded");
}

}  // namespace

void ChatState::recount() {
  message_bytes_ = 0;
  for (const auto& message : messages) message_bytes_ += message.text.size();
}

void ChatState::cut_oversized() {
  for (auto& message : messages) {
    if (message.text.size() <= max_message_bytes) continue;
    message.text = std::string(base::text::last_bytes(message.text, max_cut_message_bytes));
    message.cut = true;
    history_truncated = true;
  }
}

// Brings the history within its limits in three steps: each oversized message by itself, then the
// start of the newest, then whole messages from the oldest on. Each step that removes text sets
// history_truncated.
void ChatState::bound() {
  cut_oversized();
  recount();
  // A long newest message (a reply still streaming, or one just completed) gives up its start
  // before any earlier message goes: it alone made the history too long.
  if (!messages.empty() && message_bytes_ > max_message_bytes && messages.back().text.size() > max_cut_message_bytes) {
    Message& newest = messages.back();
    // Takes off just the excess, but never goes below max_cut_message_bytes. If the limit were
    // 1000, the cut size 300, the earlier messages 200 and the newest 900, the excess is 100, 800
    // bytes are kept and no message is dropped. With 900 earlier and a newest of 500, 300 are kept
    // and the loop below drops old messages.
    const std::size_t excess = message_bytes_ - max_message_bytes;
    const std::size_t keep = std::max(max_cut_message_bytes, newest.text.size() - std::min(excess, newest.text.size()));
    message_bytes_ -= newest.text.size();
    newest.text = std::string(base::text::last_bytes(newest.text, keep));
    // The size is measured again after the cut rather than taken to be `keep`.
    message_bytes_ += newest.text.size();
    newest.cut = true;
    history_truncated = true;
  }
  // message_bytes_ must agree with the list here: a total that was too high could stay over the
  // limit once the list is empty, and front() would then be undefined.
  while (messages.size() > max_messages || message_bytes_ > max_message_bytes) {
    message_bytes_ -= messages.front().text.size();
    messages.pop_front();
    history_truncated = true;
  }
}

void ChatState::add(std::string author, std::string text, std::optional<std::string> item_id) {
  // The owner may have edited the history directly since the last count, so bound() counts afresh.
  messages.push_back(Message{std::move(author), std::move(text), std::move(item_id)});
  bound();
}

void ChatState::notification(std::string_view method, const json::value& params) {
  if (!notification_concerns_thread(*this, method, params)) return;
  using Handler = void (ChatState::*)(const json::value&);
  // Names are matched in full, and a method that is not in this table changes nothing.
  static constexpr std::pair<std::string_view, Handler> handlers[] = {
      {"thread/tokenUsage/updated", &ChatState::on_token_usage},
      {"account/rateLimits/updated", &ChatState::on_rate_limits},
      {"account/updated", &ChatState::on_account_updated},
      {"serverRequest/resolved", &ChatState::on_request_resolved},
      {"turn/started", &ChatState::on_turn_started},
      {"turn/completed", &ChatState::on_turn_completed},
      {"error", &ChatState::on_error},
      {"item/started", &ChatState::on_item_started},
      {"item/completed", &ChatState::on_item_completed},
      {"item/agentMessage/delta", &ChatState::on_message_delta},
  };
  for (const auto& [name, handler] : handlers)
    if (method == name) return (this->*handler)(params);
}

void ChatState::on_token_usage(const json::value& params) {
  // Both figures are overwritten by each update, so values from two updates are never mixed.
  last_tokens = unsigned_of(at_pointer(params, "/tokenUsage/last/totalTokens"));
  context_window = unsigned_of(at_pointer(params, "/tokenUsage/modelContextWindow"));
}

void ChatState::on_rate_limits(const json::value& params) { rate_limits = copy_or_null(member(params, "rateLimits")); }

// The flags are cleared along with the data, so that neither still counts as read after the
// account has changed.
void ChatState::on_account_updated(const json::value&) {
  account = nullptr;
  rate_limits = nullptr;
  account_read = false;
  rate_limits_read = false;
}

// A request answered from here has already left the list, so a later notice about it finds nothing
// to remove.
void ChatState::on_request_resolved(const json::value& params) {
  json::value request = copy_or_null(member(params, "requestId"));
  std::erase_if(approvals, [&](const Approval& approval) { return approval.id == request; });
}

void ChatState::on_turn_started(const json::value& params) {
  usage_limited = false;
  auto turn = text_at(params, "/turn/id");
  // Must be compared before turn_id is overwritten. A repeated start of the same turn keeps its
  // items; a different turn begins with empty lists.
  if (turn != turn_id) {
    active_items.clear();
    completed_items.clear();
  }
  turn_id = std::move(turn);
  busy = true;
}

void ChatState::on_turn_completed(const json::value& params) {
  auto turn = text_at(params, "/turn/id");
  // A completion of another turn is ignored. When neither side has an id the two compare equal,
  // and the completion is applied.
  if (turn != turn_id) return;
  busy = false;
  if (is_usage_limit(at_pointer(params, "/turn/error/codexErrorInfo"))) {
    usage_limited = true;
  } else {
    // A limit reported earlier by on_error() survives a failed turn whose completion does not
    // repeat the reason; any other status clears it.
    usage_limited = usage_limited && text_at(params, "/turn/status") == "failed";
  }
  active_items.clear();
  turn_id.reset();
  // Requests still pending end with the turn, so a decision that comes later gets "Approval is no
  // longer pending".
  approvals.clear();
  if (auto message = text_at(params, "/turn/error/message")) last_error = std::move(*message);
}

void ChatState::on_error(const json::value& params) {
  if (!matching_turn(*this, params)) return;
  // Set either way: a later error of another kind in the same turn clears the flag.
  usage_limited = is_usage_limit(at_pointer(params, "/error/codexErrorInfo"));
  last_error = text_at(params, "/error/message").value_or("Provider reported an error");
}

void ChatState::on_item_started(const json::value& params) {
  if (!matching_turn(*this, params)) return;
  const json::value* item = member(params, "item");
  if (!item) return;
  auto id = text_member(*item, "id");
  if (!id) return;
  // A start that arrives after its item's completion is dropped; otherwise the item would stay
  // listed as active until the turn ends.
  if (std::find(completed_items.begin(), completed_items.end(), *id) != completed_items.end()) return;
  // A repeated start replaces the entry and moves it to the end, so an item is listed once. When
  // the list is full, the oldest entry makes room.
  std::erase_if(active_items, [&](const auto& entry) { return entry.first == *id; });
  if (active_items.size() >= max_active_items) active_items.pop_front();
  active_items.emplace_back(*id, item_activity(*item));
}

void ChatState::on_item_completed(const json::value& params) {
  if (!matching_turn(*this, params)) return;
  const json::value* item = member(params, "item");
  if (!item) return;
  auto id = text_member(*item, "id");
  if (id) {
    std::erase_if(active_items, [&](const auto& entry) { return entry.first == *id; });
    completed_items.push_back(*id);
    while (completed_items.size() > max_completed_items) completed_items.pop_front();
  }
  auto type = text_member(*item, "type");
  if (!type) return;
  if (*type == "agentMessage") {
    auto text = text_member(*item, "text");
    if (!id || !text) return;
    // If deltas have already built this message, the complete text replaces the pieces instead of
    // adding a second message.
    for (auto& message : messages) {
      if (message.item_id == *id) {
        message.text = std::move(*text);
        // The full text is back, so the mark goes; bound() sets it again if it has to cut.
        message.cut = false;
        bound();
        return;
      }
    }
    add("Codex", std::move(*text), *id);
  } else {
    // The line carries no item id, so later notifications cannot match it. A "webSearch" item
    // without a status reads "webSearch · completed".
    add("Activity", *type + " \u00b7 " + text_member(*item, "status").value_or("completed"));
  }
}

// Appends to the message with the same item id, or starts one with the first piece. Deltas are
// also taken when neither the chat nor the notification has a turn.
void ChatState::on_message_delta(const json::value& params) {
  if (!matching_turn_or_none(*this, params)) return;
  auto item_id = text_member(params, "itemId");
  auto delta = text_member(params, "delta");
  if (!item_id || !delta) return;
  // Searched from the end, where a streaming message normally is.
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (message->item_id == *item_id) {
      message->text += *delta;
      // Keeping a running total spares a recount of the whole history for each piece. The check
      // below also catches a single message that has grown too long, since the total includes it.
      message_bytes_ += delta->size();
      if (messages.size() > max_messages || message_bytes_ > max_message_bytes) bound();
      return;
    }
  }
  add("Codex", std::move(*delta), *item_id);
}

// Fills in details for command executions; any other item gets a default ItemDetail.
structured::ItemDetail item_detail(const json::value& item) {
  structured::ItemDetail detail;
  if (text_member(item, "type") != "commandExecution") return detail;
  if (auto command = text_member(item, "command")) detail.command = strip_controls(*command, 4096);
  if (auto cwd = text_member(item, "cwd")) detail.cwd = strip_controls(*cwd, 4096);
  detail.exit_code = signed_of(member(item, "exitCode"));
  detail.duration_ms = unsigned_of(member(item, "durationMs"));
  return detail;
}

// A command execution is titled by the first of its command actions if that has a known type, and
// otherwise like any other item. An action of type "read" with path "a.txt" gives "Reading:
// a.txt", and without a path "Reading: file".
std::string item_activity(const json::value& item) {
  // A title is a fixed text, or a prefix and a member of the item (with a fallback when absent).
  struct Title {
    std::string_view type;
    std::string_view prefix;
    std::string_view pointer;  // empty: the prefix alone
    std::string_view fallback;
  };
  static constexpr Title action_titles[] = {{"read", "Reading: ", "/path", "file"},
                                            {"search", "Searching files: ", "/query", "query"},
                                            {"listFiles", "Listing: ", "/path", "files"}};
  static constexpr Title item_titles[] = {{"webSearch", "Searching: ", "/query", "web"},
                                          {"reasoning", "Reasoning", "", ""},
                                          {"agentMessage", "Writing response", "", ""},
                                          {"contextCompaction", "Compacting context", "", ""},
                                          {"fileChange", "Editing: ", "/changes/0/path", "files"},
                                          {"dynamicToolCall", "Tool: ", "/tool", "application action"},
                                          {"commandExecution", "Running: ", "/command", "command"}};
  const auto title_of = [](const Title& title, const json::value& source) {
    // The empty pointer is handled first because in JSON Pointer it would refer to the whole item.
    if (title.pointer.empty()) return std::string(title.prefix);
    return std::string(title.prefix) + text_at(source, title.pointer).value_or(std::string(title.fallback));
  };
  auto type = text_member(item, "type");
  std::string title;
  if (type == "commandExecution") {
    const json::value* actions = member(item, "commandActions");
    if (actions && actions->is_array() && !actions->get_array().empty()) {
      const json::value& first = actions->get_array().front();
      auto action = text_member(first, "type");
      for (const auto& candidate : action_titles)
        if (action == candidate.type) title = title_of(candidate, first);
    }
  }
  // Also reached by a command whose first action has an unknown type, which then reads "Running: "
  // and the command. The general title stays when no entry matches.
  if (title.empty()) {
    title = "Processing provider item";
    for (const auto& candidate : item_titles)
      if (type == candidate.type) title = title_of(candidate, item);
  }
  // The limit covers the prefix too: "Running: " takes 9 characters and leaves 151 for the
  // command. Line breaks are dropped without a space in their place.
  return strip_controls(title, 160);
}

}  // namespace codex
