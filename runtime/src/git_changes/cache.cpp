#include <utility>

#include "base/worker.hpp"
#include "git_changes/git_changes.hpp"

namespace git_changes {
namespace {

using State = Cache::State;

SharedListing shared_placeholder() {
  static const SharedListing listing = std::make_shared<const Listing>(git_change_types::placeholder());
  return listing;
}

// Runs without the lock; stores the answer only when the key is still there.
void refresh(std::shared_ptr<State> state, Cache::Key key) {
  auto answer = state->inspector(key.first, key.second);
  auto listing = std::make_shared<const Listing>(answer ? std::move(*answer) : git_change_types::failure(answer.error()));
  std::lock_guard guard(state->lock);
  auto found = state->entries.find(key);
  if (found == state->entries.end()) return;
  found->second.listing = std::move(listing);
  found->second.updated = state->clock->now_mono();
  found->second.running = false;
}

// Drops the idle entry with the oldest answer; false when every entry is refreshing.
bool make_room(State& state) {
  auto oldest = state.entries.end();
  for (auto it = state.entries.begin(); it != state.entries.end(); ++it) {
    if (it->second.running) continue;
    if (oldest == state.entries.end() || it->second.updated < oldest->second.updated) oldest = it;
  }
  if (oldest == state.entries.end()) return false;
  state.entries.erase(oldest);
  return true;
}

}  // namespace

Cache::Cache(Inspector inspector, base::Clock& clock) : state_(std::make_shared<State>()) {
  state_->inspector = std::move(inspector);
  state_->clock = &clock;
}

SharedListing Cache::get(const std::string& folder, const std::optional<std::string>& selected) {
  Key key{folder, selected};
  std::lock_guard guard(state_->lock);
  const auto now = state_->clock->now_mono();
  auto found = state_->entries.find(key);
  if (found == state_->entries.end()) {
    if (state_->entries.size() >= cache_capacity && !make_room(*state_)) return shared_placeholder();
    // A new key counts as stale at once, so its first request starts the first inspection.
    found = state_->entries.emplace(key, Entry{shared_placeholder(), now - std::chrono::seconds(10), false}).first;
  }
  Entry& entry = found->second;
  if (!entry.running && now - entry.updated > fresh_for) {
    entry.running = true;
    auto started = base::start_worker("git-inspect", refresh, state_, std::move(key));
    // Without a thread the key stays stale and the next request tries again.
    if (!started) entry.running = false;
  }
  return entry.listing;
}

std::size_t Cache::size() const {
  std::lock_guard guard(state_->lock);
  return state_->entries.size();
}

std::size_t Cache::running() const {
  std::lock_guard guard(state_->lock);
  std::size_t count = 0;
  for (const auto& [key, entry] : state_->entries) count += entry.running ? 1 : 0;
  return count;
}

SharedListing cached(const std::string& folder, const std::optional<std::string>& selected) {
  static Cache cache;
  return cache.get(folder, selected);
}

}  // namespace git_changes
