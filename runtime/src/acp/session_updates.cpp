// Session updates of the ACP road: the turn stage that reports live updates as provider events and
// collects the reply, and the readable text of a tool's output.

#include <fmt/format.h>

#include "acp/acp_road.hpp"
#include "acp/detail.hpp"
#include "base/text.hpp"

namespace acp {

namespace json = boost::json;
using namespace detail;

namespace tool_output {

namespace {
// Turns the provider's session updates into events and visible state. handle_session_update()
// drops those of other sessions, passes live ones through turn_stage(), and then applies them to
// state_. turn_stage() queues tool, usage and text events and feeds the reply buffer. For a tool's
// output it calls tool_output::joined(), which has collect() gather readable strings from nested
// JSON within these limits.
constexpr std::size_t max_depth = 7;
// Caps both the pieces gathered in total and the elements visited in one array.
constexpr std::size_t max_pieces = 32;
constexpr std::size_t max_piece_bytes = 8192;
constexpr std::size_t max_output_bytes = 32'768;
}  // namespace

// Walks depth first and keeps only strings; numbers, booleans and nulls are passed over. For
// "content": [{"type": "text", "text": "ok"}] the array is depth 0, the object 1 and "ok" 2. A
// value at depth 7 is not read.
void collect(const json::value& value, std::size_t depth, std::vector<std::string>& pieces) {
  if (depth >= max_depth || pieces.size() >= max_pieces) return;
  if (const auto* text = value.if_string()) {
    std::string_view view(*text);
    if (base::text::is_blank(view)) return;
    std::string piece(base::text::cut_to_bytes(view, max_piece_bytes));
    // Text found under two keys, such as rawOutput and content, appears once. The comparison
    // follows the cut, so long texts that share their kept beginning also count as one.
    if (std::find(pieces.begin(), pieces.end(), piece) == pieces.end()) pieces.push_back(std::move(piece));
    return;
  }
  if (const auto* array = value.if_array()) {
    std::size_t taken = 0;
    for (const auto& element : *array) {
      if (taken++ >= max_pieces) break;
      collect(element, depth + 1, pieces);
    }
    return;
  }
  if (value.is_object()) {
    if (auto type = text_member(value, "type");
        type == "image" || type == "audio" || type == "resource" || type == "resource_link")
      return;
    // The order of the keys is the order of the output: errors come first and so are the last to
    // fall to the caps.
    for (auto key : {"error", "message", "reason", "detail", "stderr", "stdout", "text", "content", "output"})
      if (const auto* found = member(value, key)) collect(*found, depth + 1, pieces);
  }
}

std::optional<std::string> joined(const json::value& update) {
  std::vector<std::string> pieces;
  for (auto key : {"error", "rawOutput", "raw_output", "output", "content"})
    if (const auto* found = member(update, key)) collect(*found, 0, pieces);
  if (pieces.empty()) {
    // Only a failed tool gets a substitute sentence; otherwise nullopt tells the caller that there
    // is no output to report.
    if (text_member(update, "status") == "failed")
      return std::string("The provider reported that this tool failed without supplying an error message.");
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i];
  }
  // Needed besides the limit per piece, since 32 pieces of 8192 bytes would make 262,144. The
  // marker is added after the cut, so the result can exceed 32,768 bytes by its length.
  if (out.size() > max_output_bytes) {
    out.resize(base::text::cut_to_bytes(out, max_output_bytes).size());
    out += "\n[Tool output truncated]";
  }
  return out;
}

}  // namespace tool_output

namespace detail {

namespace {

// A missing or unknown status counts as Pending.
structured::ItemStatus item_state(const json::value& update) {
  auto status = text_member(update, "status");
  if (status == "in_progress" || status == "running") return structured::ItemStatus::Running;
  if (status == "completed") return structured::ItemStatus::Completed;
  if (status == "failed") return structured::ItemStatus::Failed;
  if (status == "cancelled") return structured::ItemStatus::Cancelled;
  return structured::ItemStatus::Pending;
}

}  // namespace

bool AcpRoad::load_outstanding() const {
  for (const auto& [id, entry] : pending_)
    if (std::holds_alternative<pending::LoadSession>(entry)) return true;
  return false;
}

void AcpRoad::handle_session_update(const json::value& frame) {
  static const json::value absent;
  const auto* params = member(frame, "params");
  const json::value& given = params ? *params : absent;
  // Another session's update must not reach this conversation's turn, nor its state.
  if (auto session = text_member(given, "sessionId"); session && session != state_.session_id) return;
  // While a session loads, the provider replays its history as updates. These reach only state_,
  // so that old messages are not reported as new events or added to a reply.
  if (!load_outstanding()) turn_stage(given);
  // The provider's end of the turn drops what waited for the user in it.
  if (update_kind(update_of(given)) == UpdateKind::TurnEnd) clear_permissions();
  state_.update(given, provider_display_name(provider_));
}

// Announces the turn before its first item or text. Without a bound turn the events are queued
// with no turn id.
void AcpRoad::turn_stage(const json::value& params) {
  const auto turn = current_turn();
  announce_turn_started();
  const auto& update = update_of(params);
  switch (update_kind(update)) {
    case UpdateKind::ToolCall: {
      auto id = first_text(update, {"toolCallId", "tool_call_id", "id"});
      if (!id) return;
      auto title = title_cut(text_member(update, "title").value_or("Using a tool"));
      push_event(structured::ItemStarted{*id, std::move(title), text_member(update, "kind").value_or("tool")}, turn);
      return;
    }
    case UpdateKind::ToolCallUpdate: {
      auto id = first_text(update, {"toolCallId", "tool_call_id", "id"});
      if (!id) return;
      // Stays empty when the update has no title, so the fallback "Using a tool" is not sent over
      // a title given earlier.
      std::optional<std::string> title;
      if (auto given = text_member(update, "title")) title = title_cut(*given);
      push_event(structured::ItemUpdated{item_state(update), std::move(title), tool_output::joined(update), *id}, turn);
      return;
    }
    case UpdateKind::UsageUpdate:
      push_event(structured::ContextUsage{unsigned_of(member(update, "used")), unsigned_of(member(update, "size"))},
                 turn);
      return;
    case UpdateKind::AgentMessageChunk: {
      auto text = chunk_text(update);
      if (!text || text->empty()) return;
      // Must come before the event, which moves the text away.
      collect_reply(*text, true);
      auto message = first_text(update, {"messageId", "message_id"}).value_or("assistant");
      // Chunks with one key form one message. The turn in the key keeps the fallback id
      // "assistant" of two turns apart; with no turn and no message id the key is
      // "acp:unbound:assistant".
      std::string key = active_turn_ ? fmt::format("acp:turn:{}:{}", structured::display(active_turn_->turn), message)
                                     : fmt::format("acp:unbound:{}", message);
      push_event(structured::MessageDelta{std::move(key), std::move(*text)}, turn);
      return;
    }
    default: return;
  }
}

}  // namespace detail

}  // namespace acp
