// Provider events and the application's own notes become transcript rows. Events about items
// or turns not seen yet make provisional rows that move into place once their start arrives.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/text.hpp"
#include "structured_console/console.hpp"

namespace structured_console {
namespace {

using structured::ItemStatus;

std::string_view item_status_word(ItemStatus status) {
  switch (status) {
    case ItemStatus::Pending: return "pending";
    case ItemStatus::Running: return "running";
    case ItemStatus::Completed: return "completed";
    case ItemStatus::Failed: return "failed";
    case ItemStatus::Cancelled: return "cancelled";
  }
  // Reached only for a value outside the enumeration, which then reads as pending.
  return "pending";
}

bool is_active(ItemStatus status) { return status == ItemStatus::Pending || status == ItemStatus::Running; }

std::optional<std::uint64_t> turn_of(const structured::ProviderEvent& event) {
  return event.turn ? std::optional<std::uint64_t>(event.turn->value) : std::nullopt;
}

std::string_view outcome_name(structured::TurnOutcome outcome) { return structured::turn_outcome_debug(outcome); }

// Whole units without hours: 59 gives "Worked for 59s", 60 gives "Worked for 1m 0s" and 3700 gives
// "Worked for 61m 40s".
std::string worked_for(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("Worked for {}s", seconds);
  return fmt::format("Worked for {}m {}s", seconds / 60, seconds % 60);
}

constexpr std::string_view kContinuedNote =
    "Continued on its own: background work from the previous turn (a subagent or its task notification) kept "
    "going without a new prompt.";

}  // namespace

// Only a turn that on_turn_started recorded as manager control in the current epoch is hidden. An
// event without a turn, or with one that has no record, counts as visible.
bool Console::turn_hidden(const std::optional<std::uint64_t>& turn) const {
  if (!turn) return false;
  auto record = turns.find({epoch, *turn});
  return record != turns.end() && record->second.hidden;
}

// Sources are prefixed, "t:" for messages and "i:" for items, so equal ids of the two kinds do not
// meet. The result is empty for an unknown source and also when find_row does not find the row
// that the entry names.
std::optional<std::size_t> Console::sourced_row(const std::string& source) const {
  auto entry = sources.find({epoch, source});
  if (entry == sources.end()) return std::nullopt;
  return find_row(entry->second);
}

// `seq` must be fresh from take_seq, since the row's id is built from it. `ordinal` may be shared:
// it is what groups a row with the others of its turn.
Row Console::agent_row(const structured::ProviderEvent& event, std::uint64_t seq, std::uint64_t ordinal,
                       std::optional<std::uint64_t> turn) const {
  Row row;
  row.id = fmt::format("row-{}", seq);
  row.name = display_name;
  row.author = Author::Agent;
  row.epoch = epoch;
  row.key = RowKey{epoch, ordinal, 1, seq};
  row.at_ms = event.provider_time_ms;
  row.turn = turn;
  return row;
}

std::size_t Console::insert_sourced(Row row, const std::string& source) {
  row.compose();
  row.source = source;
  // The row's id is stored rather than its index, because inserts and rekeying can shift rows. It
  // has to be read before the row is moved into insert_row.
  sources[{epoch, source}] = row.id;
  return insert_row(std::move(row));
}

// Stands in for an item whose start has not been seen. `start_missing` is what later lets
// on_item_started fill in the title and panel and move the row to its turn.
std::size_t Console::provisional_row(const structured::ProviderEvent& event, std::uint64_t seq,
                                     const std::string& item, Panel panel, bool active,
                                     std::optional<std::string> status) {
  std::uint64_t ordinal = seq;
  std::optional<std::uint64_t> turn;
  if (event.provider_turn) {
    // An existing entry is kept, so early events of one provider turn share the first one's
    // ordinal: events at seq 7 and 9 both get ordinal 7. The turn number is filled in once an
    // event brings it.
    auto [entry, inserted] = turn_ids.try_emplace({epoch, *event.provider_turn}, turn_of(event), seq);
    if (!inserted && !entry->second.first) entry->second.first = turn_of(event);
    turn = entry->second.first;
    ordinal = entry->second.second;
  }
  Row row = agent_row(event, seq, ordinal, turn);
  row.panel = panel;
  row.severity = Severity::Neutral;
  row.active = active;
  row.start_missing = true;
  row.placement_fixed = false;
  row.status = std::move(status);
  return insert_sourced(std::move(row), "i:" + item);
}

void Console::event(const structured::ProviderEvent& event) {
  // Counted for each event, including the kinds that add no row here.
  ++changes;
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, structured::Ready>) {
          last_outcome.reset();
        } else if constexpr (std::is_same_v<Kind, structured::TurnStarted>) {
          on_turn_started(event, kind);
        } else if constexpr (std::is_same_v<Kind, structured::MessageDelta>) {
          on_message(event, kind.item, kind.text, false);
        } else if constexpr (std::is_same_v<Kind, structured::Message>) {
          on_message(event, kind.item, kind.text, true);
        } else if constexpr (std::is_same_v<Kind, structured::ItemStarted>) {
          on_item_started(event, kind);
        } else if constexpr (std::is_same_v<Kind, structured::ItemUpdated>) {
          on_item_changed(event, kind.status, kind.title, kind.output, kind.item);
        } else if constexpr (std::is_same_v<Kind, structured::ItemCompleted>) {
          on_item_changed(event, kind.status, kind.title, kind.output, kind.item);
        } else if constexpr (std::is_same_v<Kind, structured::CommandOutputDelta>) {
          on_output_delta(event, kind);
        } else if constexpr (std::is_same_v<Kind, structured::TurnCompleted>) {
          on_turn_completed(event, kind);
        } else if constexpr (std::is_same_v<Kind, structured::Notice>) {
          note_row("error", kind.text, Author::Local, Severity::Bad);
        } else if constexpr (std::is_same_v<Kind, structured::Closed>) {
          note_row("closed", kind.reason, Author::Local, Severity::Bad);
        }
        // Approvals (requested, resolved) and context usage are drawn by the conversation panel.
      },
      event.kind);
}

// Settles which prompt began the turn and gives the turn that prompt's ordinal, so that later rows
// of the turn are placed with it. The record and the turn_ids entry carry the ordinal on to those
// rows.
void Console::on_turn_started(const structured::ProviderEvent& event, const structured::TurnStarted& started) {
  last_outcome.reset();
  last_turn_summary.reset();
  activity.reset();
  const bool control = started.origin == structured::origin::manager_control;
  // The note takes its sequence number before the turn takes its ordinal below, so it stands ahead
  // of the turn's rows: note 11, ordinal 12.
  if (started.origin == structured::origin::continued) note_row("Deskloom", kContinuedNote, Author::Local, Severity::Ok);
  const std::optional<std::uint64_t> turn = turn_of(event);
  // A manager control turn never becomes the current turn here, so activity_line does not show it
  // as running work.
  if (control || !turn) current_turn.reset();
  else current_turn = TurnKey{epoch, *turn};
  std::uint64_t ordinal = take_seq();

  std::optional<std::string> first_prompt;
  if (started.correlation) {
    auto listed = correlated_prompts.find(*started.correlation);
    if (listed != correlated_prompts.end()) {
      // The list is taken out and erased, so a correlation is used up by the first turn that names
      // it. All its prompts join the turn, but only the first one decides the placement.
      std::vector<std::string> ids = std::move(listed->second);
      correlated_prompts.erase(listed);
      for (const auto& id : ids) {
        if (auto index = find_row(id)) {
          rows_[*index].turn = turn;
          ++rows_[*index].revision;
        }
      }
      if (!ids.empty()) first_prompt = ids.front();
    }
  } else if (!control && !pending_prompts.empty()) {
    first_prompt = pending_prompts.front();
    pending_prompts.pop_front();
  }
  std::optional<std::size_t> prompt_index = first_prompt ? find_row(*first_prompt) : std::nullopt;
  // With a prompt at ordinal 4 and a start that drew 9, the turn uses 4 and 9 stays unused.
  if (prompt_index) ordinal = rows_[*prompt_index].key.ordinal;

  ++turn_starts_;
  if (turn) {
    latest_turn_ = TurnKey{epoch, *turn};
    // A repeated start keeps the first start's times and ordinal; only `hidden` is written again.
    auto [record, inserted] = turns.try_emplace({epoch, *turn});
    if (inserted) {
      record->second.at_ms = event.provider_time_ms;
      record->second.started = clock_->now_mono();
      record->second.ordinal = ordinal;
    }
    record->second.hidden = control;
    // If early events already made an entry for this provider turn, try_emplace leaves that
    // entry's turn and ordinal as they are.
    if (started.provider_turn) turn_ids.try_emplace({epoch, *started.provider_turn}, turn, record->second.ordinal);
    if (prompt_index) {
      rows_[*prompt_index].turn = turn;
      ++rows_[*prompt_index].revision;
    }
  } else if (started.provider_turn) {
    // A start without a turn number still reserves the ordinal, so later events of this provider
    // turn can be placed by it.
    turn_ids.try_emplace({epoch, *started.provider_turn}, std::nullopt, ordinal);
  }
  // Eviction comes last because it can drop rows, after which `prompt_index` could point at the
  // wrong one.
  evict();
}

// A delta appends and a complete message replaces: "Hel" and "lo" followed by the complete "Hello"
// leave "Hello", not the text twice.
void Console::on_message(const structured::ProviderEvent& event, const std::string& item, const std::string& text,
                         bool complete) {
  // Checked before take_seq, so messages of a hidden turn use no sequence number and leave no row.
  if (turn_hidden(turn_of(event))) return;
  const std::uint64_t seq = take_seq();
  const std::string source = "t:" + item;
  if (auto index = sourced_row(source)) {
    edit_row(*index, [&](Row& row) {
      if (complete) {
        row.set_output(text);
        row.active = false;
      } else {
        row.push_output(text);
      }
    });
    // The complete text can be shorter than what was streamed, so offsets into this row are
    // checked against its new length.
    clamp_offsets(rows_[*index].id, rows_[*index].chars);
    bump();
    evict();
    return;
  }
  auto [ordinal, turn] = ordinal_for(event, seq);
  Row row = agent_row(event, seq, ordinal, turn);
  row.panel = Panel::Text;
  row.severity = Severity::Neutral;
  row.active = !complete;
  row.output = text;
  insert_sourced(std::move(row), source);
  bump();
  evict();
}

// A first start makes the row, a start after provisional events completes theirs, and a repeated
// start leaves the row as it is.
void Console::on_item_started(const structured::ProviderEvent& event, const structured::ItemStarted& started) {
  const std::uint64_t seq = take_seq();
  const std::string source = "i:" + started.item;
  const Panel panel =
      (started.item_type == "commandExecution" || started.item_type == "fileChange") ? Panel::Command : Panel::Tool;
  if (auto index = sourced_row(source)) {
    if (rows_[*index].start_missing) {
      auto [ordinal, turn] = ordinal_for(event, seq);
      // Status, activity, severity and output are left alone, because the events that came before
      // the start may already have set them, even to completed.
      edit_row(*index, [&](Row& row) {
        row.title = started.title;
        row.panel = panel;
        row.start_missing = false;
        row.placement_fixed = true;
        row.turn = turn;
        if (!row.at_ms) row.at_ms = event.provider_time_ms;
        structured::ItemDetail::merge(row.detail, event.detail);
        row.compose();
      });
      clamp_offsets(rows_[*index].id, rows_[*index].chars);
      // Only the ordinal changes; the row keeps its own seq. A provisional row at ordinal 20, seq
      // 20 whose turn has ordinal 12 moves to 12, 20. Rekeying comes after the edits because it
      // may change the row's index.
      const RowKey key{epoch, ordinal, 1, rows_[*index].key.seq};
      rekey(*index, key);
    }
  } else {
    auto [ordinal, turn] = ordinal_for(event, seq);
    Row row = agent_row(event, seq, ordinal, turn);
    row.panel = panel;
    row.severity = Severity::Neutral;
    row.title = started.title;
    row.status = "running";
    row.active = true;
    row.placement_fixed = true;
    row.start_missing = false;
    row.detail = event.detail;
    insert_sourced(std::move(row), source);
  }
  // Items of a hidden turn still get a row, but do not touch the activity text or the current
  // turn.
  if (!turn_hidden(turn_of(event))) {
    activity = started.title;
    // Lets the activity line show a turn whose start was not seen, from its first item on.
    if (!current_turn && event.turn) current_turn = TurnKey{epoch, event.turn->value};
  }
  bump();
  evict();
}

// Serves both updates and completions; the status alone tells them apart. A missing title or
// output leaves the row's value, while a given output replaces the text rather than adding to it.
void Console::on_item_changed(const structured::ProviderEvent& event, ItemStatus status,
                              const std::optional<std::string>& title, const std::optional<std::string>& output,
                              const std::string& item) {
  const std::uint64_t seq = take_seq();
  const std::string source = "i:" + item;
  std::optional<std::size_t> found = sourced_row(source);
  const std::size_t index =
      found ? *found : provisional_row(event, seq, item, Panel::Tool, false, std::nullopt);
  edit_row(index, [&](Row& row) {
    if (title) row.title = *title;
    structured::ItemDetail::merge(row.detail, event.detail);
    row.active = is_active(status);
    if (output) row.output = *output;
    row.compose();
    row.status = std::string(item_status_word(status));
    // A missing exit code is not a failure. Completed with exit code 2 is Bad, with 0 or none it
    // is Ok, or Warn if output came after the row had gone inactive.
    const bool failed_exit = row.detail.exit_code && *row.detail.exit_code != 0;
    switch (status) {
      case ItemStatus::Completed:
        row.severity = failed_exit ? Severity::Bad : (row.late_output ? Severity::Warn : Severity::Ok);
        break;
      case ItemStatus::Failed: row.severity = Severity::Bad; break;
      case ItemStatus::Cancelled: row.severity = Severity::Warn; break;
      case ItemStatus::Pending:
      case ItemStatus::Running: row.severity = failed_exit ? Severity::Bad : Severity::Neutral; break;
    }
  });
  // Used only up to evict below, which can remove rows and leave the reference dangling.
  const Row& row = rows_[index];
  if (row.panel != Panel::Text && !turn_hidden(turn_of(event))) {
    activity = row.title;
    if (!current_turn && event.turn) current_turn = TurnKey{epoch, event.turn->value};
  }
  clamp_offsets(row.id, row.chars);
  bump();
  evict();
}

void Console::on_output_delta(const structured::ProviderEvent& event, const structured::CommandOutputDelta& delta) {
  const std::uint64_t seq = take_seq();
  const std::string source = "i:" + delta.item;
  std::optional<std::size_t> found = sourced_row(source);
  const std::size_t index =
      found ? *found : provisional_row(event, seq, delta.item, Panel::Command, true, std::string("running"));
  edit_row(index, [&](Row& row) {
    row.push_output(delta.text);
    // Output for a row that is no longer active marks it as late. The flag outlasts this event, so
    // a later completed status gives Warn instead of Ok.
    if (!row.active) {
      row.late_output = true;
      row.severity = Severity::Warn;
    }
  });
  clamp_offsets(rows_[index].id, rows_[index].chars);
  bump();
  evict();
}

void Console::on_turn_completed(const structured::ProviderEvent& event, const structured::TurnCompleted& completed) {
  last_outcome = completed.outcome;
  const std::optional<std::uint64_t> turn = turn_of(event);
  // A copy, so that the start times and ordinal stay usable after note_row has inserted and
  // evicted.
  std::optional<TurnRecord> record;
  if (turn) {
    if (auto found = turns.find({epoch, *turn}); found != turns.end()) record = found->second;
    // Closes the turn's rows even if an item's own completion never came. Only "running" turns
    // into "ended"; other statuses such as "failed" stay.
    for (auto& row : rows_) {
      if (row.epoch != epoch || row.turn != turn) continue;
      ++row.revision;
      row.active = false;
      if (row.status == "running") row.status = "ended";
    }
  }
  std::string name = "turn";
  std::string text;
  Severity severity = Severity::Ok;
  using structured::TurnOutcome;
  if (completed.outcome == TurnOutcome::Completed) {
    if (record) {
      std::uint64_t seconds = 0;
      // Provider times are used when both ends have one: 1000 to 66500 ms is 65 s, "Worked for 1m
      // 5s". The comparison keeps the unsigned difference from wrapping when the end is not after
      // the start. Otherwise the monotonic clock measures from the recorded start.
      if (event.provider_time_ms && record->at_ms) {
        seconds = *event.provider_time_ms > *record->at_ms ? (*event.provider_time_ms - *record->at_ms) / 1000 : 0;
      } else {
        const auto elapsed = clock_->now_mono() - record->started;
        seconds = elapsed.count() > 0
                      ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())
                      : 0;
      }
      text = worked_for(seconds);
    } else {
      text = "Work completed";
    }
  } else {
    severity = (completed.outcome == TurnOutcome::Cancelled || completed.outcome == TurnOutcome::LimitReached)
                   ? Severity::Warn
                   : Severity::Bad;
    if (completed.origin == structured::origin::manager_control) {
      name = "manager";
      text = fmt::format("Manager turn ended {}; no completed decision to apply.", outcome_name(completed.outcome));
    } else {
      text = std::string(outcome_name(completed.outcome));
    }
  }
  last_turn_summary = text;
  activity.reset();
  current_turn.reset();
  const std::string id = note_row(name, text, Author::Local, severity);
  // The note was added under its own ordinal; this moves it in with its turn's rows. It is looked
  // up by id because note_row evicts, so the row may have shifted or gone.
  if (record) {
    if (auto index = find_row(id)) {
      rows_[*index].turn = turn;
      rekey(*index, RowKey{epoch, record->ordinal, 1, rows_[*index].key.seq});
    }
  }
}

// Returns the id rather than an index, which the eviction at the end could make stale. The row's
// own seq serves as its ordinal, so it is placed as the newest until a caller rekeys it.
std::string Console::note_row(std::string_view name, std::string_view text, Author author, Severity severity) {
  const std::uint64_t m = take_note_number();
  const std::uint64_t n = take_seq();
  Row row;
  row.id = fmt::format("local-{}", m);
  row.key = RowKey{epoch, n, 1, n};
  row.epoch = epoch;
  row.name = std::string(name);
  row.author = author;
  row.severity = severity;
  row.panel = Panel::Text;
  row.output = std::string(text);
  row.compose();
  std::string id = row.id;
  insert_row(std::move(row));
  bump();
  evict();
  return id;
}

// Author and severity are read from the name. "You" and "you · queued" are the user's, and
// "Network Error" is Bad. The user and severity tests ignore ASCII case and outer blanks, but the
// display name must match exactly.
std::string Console::note(std::string_view name, std::string_view text) {
  const std::string n = base::text::ascii_lower(base::text::trim(name));
  Author author = Author::Local;
  if (n == "you" || n.starts_with("you ·")) author = Author::User;
  else if (name == display_name) author = Author::Agent;
  const Severity severity =
      (n.find("error") != std::string::npos || n.starts_with("not sent")) ? Severity::Bad : Severity::Neutral;
  return note_row(name, text, author, severity);
}

void Console::manager_reply(std::string_view text) { note_row(display_name, text, Author::Agent, Severity::Neutral); }

void Console::set_name(std::string_view name) {
  if (name == display_name) return;
  ++changes;
  display_name = std::string(name);
}

void Console::set_provider(std::string_view label) {
  if (label == provider) return;
  ++changes;
  provider = std::string(label);
}

void Console::restore_history(const std::vector<std::pair<std::string, std::string>>& messages) {
  if (restored) return;
  // Set before the check below, so a restore that is turned down is not tried again.
  restored = true;
  for (const auto& row : rows_) {
    // A single user, local, tool or command row blocks the restore; agent text rows do not.
    if (row.author != Author::Agent || row.panel != Panel::Text) return;
  }
  for (const auto& [author, text] : messages) {
    const Author who = base::text::equals_ignore_ascii_case(author, "you") ? Author::User : Author::Agent;
    const std::string id = note_row(author, text, who, Severity::Neutral);
    // Ordinal 0 places the history ahead of rows with higher ordinals, and the kept seq holds the
    // messages in their given order.
    if (auto index = find_row(id)) rekey(*index, RowKey{epoch, 0, 1, rows_[*index].key.seq});
  }
}

// Marks the first queued user row with this text that no binding points to, or adds a new row if
// there is none. A marked row is no longer "queued", so a second failure of the same text reaches
// the next such row.
void Console::failed(std::string_view text) {
  // Text typed since the send is kept; the failed text returns only to an empty draft.
  if (draft.empty()) draft = std::string(text);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    Row& row = rows_[i];
    if (row.author != Author::User || row.status != "queued" || row.body != text) continue;
    bool bound = false;
    for (const auto& [key, target] : bindings) bound = bound || target == row.id;
    if (bound) continue;
    ++changes;
    ++row.revision;
    row.status = "not sent · draft retained";
    row.severity = Severity::Bad;
    return;
  }
  note_row("not sent · draft retained", text, Author::User, Severity::Bad);
}

// A retained row that is still bound fails through its binding, and the retained text is dropped.
// Otherwise the text, if there is one, goes through failed().
void Console::storage_failed() {
  std::optional<std::string> row_id = std::move(retained_row);
  // Moving from an optional leaves it engaged, so it has to be reset explicitly.
  retained_row.reset();
  if (row_id) {
    for (const auto& [key, target] : bindings) {
      if (target != *row_id) continue;
      retained_row = row_id;
      // A copy, since `key` refers into `bindings`, which the call may change; the loop is left
      // right after it.
      const std::string binding_key = key;
      failed_bound(binding_key, false);
      retained_text.reset();
      return;
    }
  }
  std::optional<std::string> text = std::move(retained_text);
  retained_text.reset();
  if (text) failed(*text);
}

// The flag is true while a turn runs and false for the summary of the last one. Seconds are worked
// out at each call, so the text advances only when it is asked for again.
std::optional<Console::Activity> Console::activity_line() const {
  if (current_turn) {
    auto record = turns.find(*current_turn);
    // A current turn taken from an item event may have no record, so there is no start to count
    // seconds from.
    if (record == turns.end()) return Activity{activity ? *activity : std::string("Working…"), true};
    const auto elapsed = clock_->now_mono() - record->second.started;
    const auto seconds = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 0);
    return Activity{activity ? fmt::format("{} · {}s", *activity, seconds) : fmt::format("Working · {}s", seconds), true};
  }
  if (last_turn_summary) return Activity{*last_turn_summary, false};
  return std::nullopt;
}

}  // namespace structured_console
