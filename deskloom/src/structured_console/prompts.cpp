// Prompt rows: shown as the user's rows before anyone knows whether the provider takes them,
// tied to the dispatch that carries them, and marked once with the outcome of that dispatch.

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json/json.hpp"
#include "structured_console/console.hpp"

namespace structured_console {
namespace {

// Puts a prompt in the transcript at once and settles its status when the send reports back. A row
// from queued_bound is tied to a binding key, by which sent_bound and failed_bound find it; a row
// from queued has no key, so sent finds it by its text. Both routes require the status to equal
// this constant, so the first outcome puts the row out of reach of later ones. A successful send
// ends in sent_row, which records the row id and adds the text to the history.
constexpr std::string_view kQueued = "queued";
// Must differ from kQueued: sent and bound_prompt compare the whole status, so a steered row is
// not taken for one awaiting its outcome.
constexpr std::string_view kSteering = "queued · read after the current tool call";
constexpr std::string_view kInstruction = "User instruction: ";

}  // namespace

Row Console::prompt_row(std::string id, RowKey key, std::string_view text, std::string status) const {
  Row row;
  row.id = std::move(id);
  row.key = key;
  row.epoch = epoch;
  row.author = Author::User;
  row.panel = Panel::Text;
  row.severity = Severity::Neutral;
  row.name = "You";
  row.output = std::string(text);
  row.active = false;
  row.status = std::move(status);
  row.compose();
  return row;
}

void Console::push_history(std::string text) {
  history.push_back(std::move(text));
  while (history.size() > kMaxHistory) history.pop_front();
  history_cursor.reset();
}

// History is left alone until sent_row. retained_row names the latest prompt queued this way, and
// only that row's failure can refill the draft.
void Console::queued_bound(std::string_view binding_key, std::string_view text) {
  const std::uint64_t n = take_seq();
  Row row = prompt_row(fmt::format("row-{}", n), RowKey{epoch, n, 0, n}, text, std::string(kQueued));
  // Copied before the move, because the id is still needed after evict, which may have removed the
  // row.
  const std::string id = row.id;
  insert_row(std::move(row));
  bump();
  evict();
  retained_text = std::string(text);
  if (draft == text) draft.clear();
  // Only the row just made is bound: when eviction took it, no other row may take its outcome.
  retained_row = id;
  if (find_row(id)) bind_prompt(binding_key, id);
}

void Console::queued(std::string_view text) {
  const std::uint64_t n = take_seq();
  insert_row(prompt_row(fmt::format("row-{}", n), RowKey{epoch, n, 0, n}, text, std::string(kQueued)));
  bump();
  evict();
}

std::string Console::steered(std::string_view text) {
  const std::uint64_t m = take_note_number();
  const std::uint64_t n = take_seq();
  // During a recorded turn of this epoch the row takes the turn's ordinal with lane 1: turn
  // ordinal 5 and sequence 12 give {epoch, 5, 1, 12}. Otherwise the ordinal is its own sequence
  // number.
  std::uint64_t ordinal = n;
  if (current_turn && current_turn->first == epoch) {
    if (auto record = turns.find(*current_turn); record != turns.end()) ordinal = record->second.ordinal;
  }
  Row row = prompt_row(fmt::format("local-{}", m), RowKey{epoch, ordinal, 1, n}, text, std::string(kSteering));
  std::string id = row.id;
  insert_row(std::move(row));
  if (draft == text) draft.clear();
  push_history(std::string(text));
  bump();
  evict();
  return id;
}

// Takes the id that steered returned; a row already evicted is ignored.
void Console::clear_steered_status(std::string_view row_id) {
  auto index = find_row(row_id);
  if (!index) return;
  rows_[*index].status.reset();
  ++rows_[*index].revision;
  bump();
  evict();
}

void Console::bind_prompt(std::string_view binding_key, std::string_view row_id) {
  // Bindings whose rows are gone are dropped here, so the map doesn't grow with evicted prompts.
  // Binding a key again points it at the newer row.
  for (auto it = bindings.begin(); it != bindings.end();) {
    if (find_row(it->second)) ++it;
    else it = bindings.erase(it);
  }
  bindings.insert_or_assign(std::string(binding_key), std::string(row_id));
}

std::optional<std::size_t> Console::bound_prompt(std::string_view binding_key) const {
  auto binding = bindings.find(binding_key);
  if (binding == bindings.end()) return std::nullopt;
  auto index = find_row(binding->second);
  // The binding outlives the outcome; it is the changed status that makes a second report for the
  // same key do nothing.
  if (!index || rows_[*index].status != kQueued) return std::nullopt;
  return index;
}

void Console::sent_bound(std::string_view binding_key, std::uint64_t correlation) {
  if (auto index = bound_prompt(binding_key)) {
    const std::string text = rows_[*index].output;
    sent_row(*index, text, true, correlation);
  }
}

void Console::sent(std::string_view text) {
  // The first match in row order wins, so two queued rows with the same text are settled one per
  // call. Rows with a binding are passed over, since their outcome comes by key.
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    if (row.author != Author::User || row.status != kQueued) continue;
    bool bound = false;
    for (const auto& [key, target] : bindings) bound = bound || target == row.id;
    if (bound || row.body != text) continue;
    sent_row(i, std::string(text), false, 0);
    return;
  }
}

void Console::sent_row(std::size_t index, const std::string& text, bool bound, std::uint64_t correlation) {
  ++changes;
  Row& row = rows_[index];
  ++row.revision;
  row.status = std::string("sent");
  if (pending_prompts.size() >= kMaxPendingPrompts) pending_prompts.pop_front();
  if (bound) {
    // Room is made only for a new correlation; a known one just gets another row id in its list.
    if (correlated_prompts.size() >= kMaxCorrelated && !correlated_prompts.contains(correlation)) {
      correlated_prompts.erase(correlated_prompts.begin());
    }
    correlated_prompts[correlation].push_back(row.id);
  } else {
    pending_prompts.push_back(row.id);
  }
  push_history(text);
  // With no retained row set, equal text alone is enough to release the retained prompt.
  if ((!retained_row || *retained_row == row.id) && retained_text == text) {
    retained_row.reset();
    retained_text.reset();
  }
}

void Console::failed_bound(std::string_view binding_key, bool uncertain) {
  auto index = bound_prompt(binding_key);
  if (!index) return;
  Row& row = rows_[*index];
  if (retained_row == row.id) {
    row.status = uncertain ? "send outcome uncertain" : "not sent · draft retained";
    // Refilled only when the prompt surely did not go out, since resending after an uncertain
    // outcome could deliver it twice. A draft typed meanwhile is not overwritten.
    if (!uncertain && draft.empty()) draft = row.output;
  } else {
    row.status = uncertain ? "send outcome uncertain" : "not sent";
  }
  row.severity = Severity::Bad;
  ++row.revision;
  ++changes;
}

void Console::control_sent_bound(std::string_view payload, bool bound, std::uint64_t correlation) {
  // The machine-readable tail is the last non-empty line, from the end, that begins with "{".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The bound includes size(), so an empty payload or one ending in a newline yields a final empty
  // line, which the search below skips.
  while (start <= payload.size()) {
    const std::size_t end = payload.find('\n', start);
    lines.push_back(payload.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::optional<std::string_view> tail;
  for (auto line = lines.rbegin(); line != lines.rend() && !tail; ++line) {
    std::string_view text = *line;
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (!text.empty() && text.starts_with('{')) tail = text;
  }
  if (!tail) return;
  // Only the one tail is tried: if it doesn't parse, earlier lines that begin with "{" are not
  // considered.
  auto parsed = base::json::parse(*tail);
  if (!parsed || !parsed->is_object()) return;
  const auto* events = parsed->as_object().if_contains("events");
  if (!events || !events->is_array()) return;
  for (const auto& element : events->as_array()) {
    if (!element.is_object()) continue;
    const auto* summary = element.as_object().if_contains("summary");
    if (!summary || !summary->is_string()) continue;
    const std::string_view text(summary->as_string());
    if (text.size() < kInstruction.size() || !text.starts_with(kInstruction)) continue;
    const std::string instruction(text.substr(kInstruction.size()));
    const auto* id = element.as_object().if_contains("id");
    std::optional<std::uint64_t> event_id;
    // Boost.JSON holds a non-negative integer as int64 when it fits and as uint64 above that, so
    // both kinds are read. A negative id counts as none.
    if (id && id->is_int64() && id->get_int64() >= 0) event_id = static_cast<std::uint64_t>(id->get_int64());
    if (id && id->is_uint64()) event_id = id->get_uint64();
    // With id 7 and summary "User instruction: stop", a bound send settles key "event-7"; an
    // unbound one, or an event without a usable id, looks for a queued row reading "stop".
    if (bound && event_id) sent_bound(fmt::format("event-{}", *event_id), correlation);
    else sent(instruction);
  }
}

void Console::remote_submitted(std::string_view text) {
  if (draft == text) draft.clear();
  push_history(std::string(text));
}

}  // namespace structured_console
