// The transcript keeps a bounded display history: the oldest finished rows give way, the
// lookup maps stay small, and anchors never name a vanished row or point past a row's end.
// Trimming is a display matter only; the provider's own context is never touched.

#include <algorithm>

#include "structured_console/console.hpp"

namespace structured_console {

void Console::evict_row(std::size_t index) {
  Row victim = remove_row(index);
  expanded.erase(victim.id);
  // A row is entered in `sources` under its own source key only.
  if (victim.source) {
    auto entry = sources.find({victim.epoch, *victim.source});
    if (entry != sources.end() && entry->second == victim.id) sources.erase(entry);
  }
  std::erase(pending_prompts, victim.id);
  if (selection && (selection->first.id == victim.id || selection->second.id == victim.id)) selection.reset();
  if (scroll_anchor && scroll_anchor->first.id == victim.id) scroll_anchor.reset();
  link_cache_.erase(victim.id);
  trimmed = true;
  ++evictions_;
}

void Console::evict() {
  while (rows_.size() > kMaxRows || (!rows_.empty() && text_bytes_ > kMaxTextBytes)) {
    std::size_t victim = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (!rows_[i].active) {
        victim = i;
        break;
      }
    }
    evict_row(victim);
  }

  // Only an evicted row or a newer turn start can leave a turn entry unreferenced, so a map
  // found fully referenced is not scanned again until it grows, a row goes or a turn starts.
  const std::pair<std::size_t, std::uint64_t> turns_state{turns.size(), evictions_ + turn_starts_};
  if (turns.size() > kMaxTurns && turns_pinned_ != turns_state) {
    std::set<TurnKey> referenced;
    for (const auto& row : rows_)
      if (row.turn) referenced.insert({row.epoch, *row.turn});
    // The turn that started last has no rows yet; dropping its record would scatter its rows
    // into groups of their own and, for a manager control turn, show the messages it hides.
    if (latest_turn_) referenced.insert(*latest_turn_);
    while (turns.size() > kMaxTurns) {
      // The unreferenced entry with the smallest ordinal goes; referenced ones stay.
      auto chosen = turns.end();
      for (auto it = turns.begin(); it != turns.end(); ++it) {
        if (referenced.contains(it->first)) continue;
        if (chosen == turns.end() || it->second.ordinal < chosen->second.ordinal) chosen = it;
      }
      if (chosen == turns.end()) break;
      turns.erase(chosen);
    }
    turns_pinned_ = std::pair<std::size_t, std::uint64_t>{turns.size(), evictions_ + turn_starts_};
  }

  while (turn_ids.size() > kMaxTurnIds) {
    auto chosen = turn_ids.begin();
    for (auto it = turn_ids.begin(); it != turn_ids.end(); ++it)
      if (it->second.second < chosen->second.second) chosen = it;
    turn_ids.erase(chosen);
  }
}

void Console::clamp_offsets(std::string_view row_id, std::size_t length) {
  auto clamp = [&](Anchor& anchor) {
    if (anchor.id == row_id && anchor.character) anchor.character = std::min(*anchor.character, length);
  };
  if (selection) {
    clamp(selection->first);
    clamp(selection->second);
  }
  if (scroll_anchor) clamp(scroll_anchor->first);
}

}  // namespace structured_console
