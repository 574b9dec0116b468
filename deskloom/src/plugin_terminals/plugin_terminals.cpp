/*
 * Keeps one map of terminals and one of recent failed starts, both by key. `ensure` is the one
 * place that starts a terminal, and erasing its slot is what stops it. `poll` uses up the `drawn`
 * marks set since its last call to decide whose output may wake the window. The retain calls clear
 * both maps of keys that are no longer wanted.
 */
#include "plugin_terminals/plugin_terminals.hpp"

#include <algorithm>

#include "storage/settings.hpp"

namespace plugin_terminals {

base::Result<std::uint64_t> PluginTerminals::ensure(const Key& key, const std::string& command,
                                                    const std::vector<std::string>& args, const std::string& folder,
                                                    const base::process::EnvPairs& env) {
  if (auto found = slots_.find(key); found != slots_.end()) {
    // The folder and environment are not compared, so a change in them alone keeps the running
    // terminal.
    if (found->second.command == command && found->second.args == args) return found->second.terminal.id();
    // Dropping the slot kills the old command line's process group.
    slots_.erase(found);
  }
  const base::MonoTime now = clock_->now_mono();
  if (auto failed = failures_.find(key); failed != failures_.end()) {
    const Failure& last = failed->second;
    // After a failure at 10.0 s, a call at 10.4 s gets the stored error and one at 11.0 s tries
    // again. A changed command line is tried at once.
    if (last.command == command && last.args == args && now - last.at < retry_after) return base::fail(last.error);
    failures_.erase(failed);
  }
  // Counted after the old slot was erased, so a full tab can still replace one of its terminals:
  // 31 are left.
  if (in_tab(key.workspace, key.plugin) >= max_per_tab) return base::fail(std::string(too_many));
  auto started = terminal::Terminal::start_with_env(command, args, folder, env);
  if (!started) {
    failures_.insert_or_assign(key, Failure{command, args, now, started.error()});
    return base::fail(started.error());
  }
  // Given only at the start, so `set_wake` has to be called before the first terminal.
  if (wake_) started->set_wake(wake_);
  const std::uint64_t id = started->id();
  // Begins as drawn, so that the first `poll` leaves its output wakes on.
  slots_.emplace(key, Slot{std::move(*started), command, args, {}, false, true});
  return id;
}

Slot* PluginTerminals::get(const Key& key) {
  auto found = slots_.find(key);
  return found == slots_.end() ? nullptr : &found->second;
}

bool PluginTerminals::poll() {
  bool missed = false;
  for (auto& [key, slot] : slots_) {
    slot.terminal.poll();
    if (slot.terminal.set_output_wakes(slot.drawn)) missed = true;
    // Whoever draws the slot must set this again before the next `poll`.
    slot.drawn = false;
  }
  return missed;
}

bool PluginTerminals::any_running() const {
  return std::any_of(slots_.begin(), slots_.end(),
                     [](const auto& entry) { return !entry.second.terminal.exit_status().has_value(); });
}

template <typename Drop>
void PluginTerminals::drop_where(Drop drop) {
  std::erase_if(slots_, [&](const auto& entry) { return drop(entry.first); });
  // Forgotten too, so a block that comes back is tried without delay.
  std::erase_if(failures_, [&](const auto& entry) { return drop(entry.first); });
}

void PluginTerminals::retain_blocks(std::uint64_t workspace, std::uint64_t plugin,
                                    const std::vector<std::string>& blocks) {
  drop_where([&](const Key& key) {
    return key.workspace == workspace && key.plugin == plugin &&
           std::find(blocks.begin(), blocks.end(), key.block) == blocks.end();
  });
}

void PluginTerminals::retain_plugins(const storage::Settings& settings) {
  // True means drop.
  drop_where([&](const Key& key) {
    for (const storage::Workspace& workspace : settings.workspaces) {
      if (workspace.id.value != key.workspace) continue;
      for (const storage::WorkspacePlugin& entry : workspace.plugins) {
        if (entry.id == key.plugin) return !entry.enabled || !entry.panel;
      }
      return true;
    }
    return true;
  });
}

std::optional<std::pair<const Key*, Slot*>> PluginTerminals::by_id(std::uint64_t id) {
  for (auto& [key, slot] : slots_) {
    if (slot.terminal.id() == id) return std::pair<const Key*, Slot*>(&key, &slot);
  }
  return std::nullopt;
}

void PluginTerminals::focus_only(const Key& key) {
  // A key without a slot leaves no slot focused.
  for (auto& [other, slot] : slots_) slot.focused = other == key;
}

void PluginTerminals::keep_focus_in(std::optional<std::pair<std::uint64_t, std::uint64_t>> tab) {
  for (auto& [key, slot] : slots_) {
    if (!tab || key.workspace != tab->first || key.plugin != tab->second) slot.focused = false;
  }
}

Slot* PluginTerminals::focused() {
  for (auto& [key, slot] : slots_) {
    if (slot.focused) return &slot;
  }
  return nullptr;
}

bool PluginTerminals::any_focused() const {
  return std::any_of(slots_.begin(), slots_.end(), [](const auto& entry) { return entry.second.focused; });
}

// Ended terminals count as well while their slots remain.
std::size_t PluginTerminals::in_tab(std::uint64_t workspace, std::uint64_t plugin) const {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [&](const auto& entry) {
    return entry.first.workspace == workspace && entry.first.plugin == plugin;
  }));
}

}  // namespace plugin_terminals
