/*
 * Runs version checks on background threads and keeps the newest one per tool and environment,
 * next to the small lookups that give a provider its texts, key variable and slot. ensure_check
 * starts a worker and stores the receiving end of its channel in `checks`. drain, called from the
 * frame, moves arrived answers into those entries without blocking, and check reads them. Workers
 * touch neither `checks` nor `workers_`: they hold their own copy of the sources, the sender and a
 * done flag, so the maps need no lock.
 */
#include "provider_maintenance/provider_maintenance.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/worker.hpp"

namespace provider_maintenance {

std::string environment_label(std::string_view environment) {
  if (environment == "linux") return "Linux";
  if (environment.starts_with("wsl:")) return fmt::format("WSL · {}", environment.substr(4));
  return std::string(environment);
}

std::string key(Provider provider, std::string_view environment) {
  return fmt::format("{}:{}", provider_catalog::executable_name(provider), environment);
}

std::string updating_text(Provider provider, std::string_view environment) {
  return fmt::format("Updating {} in {}…", provider_catalog::display_name(provider), environment_label(environment));
}

std::optional<std::string_view> api_key_variable(Provider provider) {
  switch (provider) {
    case Provider::Codex: return "OPENAI_API_KEY";
    case Provider::Claude: return "ANTHROPIC_API_KEY";
    case Provider::Cursor: return "CURSOR_API_KEY";
    case Provider::Kiro:
    case Provider::OpenCode: return std::nullopt;
  }
  return std::nullopt;
}

// Slots exist for the same providers as in api_key_variable; change the two switches together.
std::optional<std::size_t> api_key_slot(Provider provider) {
  switch (provider) {
    case Provider::Codex: return 0;
    case Provider::Claude: return 1;
    case Provider::Cursor: return 2;
    case Provider::Kiro:
    case Provider::OpenCode: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string_view> guide_address(Provider provider) {
  switch (provider) {
    case Provider::Kiro: return "https://kiro.dev/docs/cli/installation/";
    case Provider::Cursor: return "https://cursor.com/docs/cli/installation";
    default: return std::nullopt;
  }
}

std::string_view install_label(Provider provider) {
  return provider_catalog::npm_package(provider) ? "Install / update managed copy" : "Install / update with official installer";
}

// Quotes install_label so that the hint names the button as it is drawn. One failure gives only
// the hint; two give "Tried 2 times." before it.
std::string retry_check_hint(Provider provider, unsigned failures) {
  const std::string press = fmt::format("Press “{}” again to retry the check.", install_label(provider));
  return failures < 2 ? press : fmt::format("Tried {} times. {}", failures, press);
}

Maintenance::Maintenance() = default;

// The stop must come before the joins, or closing would wait for each check to run its full
// course. Destroying a thread that is still joinable would end the program.
Maintenance::~Maintenance() {
  stop_.request_stop();
  reap(true);
}

void Maintenance::reap(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Maintenance::has_version_check(Provider provider) const {
  return provider_updates::version_source(provider, sources).has_value();
}

bool Maintenance::ensure_check(Provider provider, std::string_view environment) {
  // The demonstration runs offline and locates no provider tool: there is nothing to check.
  if (host_ && host_->demonstration()) return false;
  // A check that can only fail is never made.
  if (!has_version_check(provider)) return false;
  const std::string name = key(provider, environment);
  const base::MonoTime now = clock->now_mono();
  // Age counts from the start, whatever the outcome: at 299 seconds a failed or unanswered check
  // still blocks a new one, at 300 it is replaced. An earlier retry needs drop_check first.
  if (auto found = checks.find(name); found != checks.end() && now - found->second.started < check_interval) {
    return false;
  }
  auto [sender, receiver] = base::oneshot<CheckResult>();
  Check fresh{std::nullopt, std::move(receiver), now};
  provider_updates::Sources given = sources;
  given.stop = stop_.get_token();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([sender = std::move(sender), provider, given = std::move(given), done]() mutable {
      base::name_this_thread("version-check");
      // An abandoned check (replaced after 300 seconds) finds its channel closed: nobody waits.
      base::ignore(sender.send(provider_updates::check_versions(provider, given)));
      // Set last, so that reap(false) joins only threads with nothing left to do and the frame
      // hardly waits.
      done->store(true);
    });
    workers_.push_back(Worker{std::move(thread), std::move(done)});
  } catch (const std::system_error& error) {
    // The failure is stored as an answer, so drain skips the entry and the error shows like that
    // of any failed check.
    fresh.receiver.reset();
    fresh.result = base::fail(fmt::format("could not start the check: {}", error.what()));
  }
  checks.insert_or_assign(name, std::move(fresh));
  ++started_;
  return true;
}

void Maintenance::drop_check(const std::string& name) { checks.erase(name); }

// The pointer lasts until the entry is dropped; a replacing check overwrites what it points to.
const Check* Maintenance::check(const std::string& name) const {
  auto found = checks.find(name);
  return found == checks.end() ? nullptr : &found->second;
}

Drained Maintenance::drain() {
  Drained drained;
  for (auto& [name, entry] : checks) {
    if (entry.result || !entry.receiver) continue;
    auto received = entry.receiver->try_recv();
    if (received) {
      entry.result = std::move(*received);
      entry.receiver.reset();
      drained.answered = true;
    } else if (received.error() == base::TryRecvError::Closed) {
      entry.result = base::fail(std::string(check_stopped_text));
      entry.receiver.reset();
      drained.answered = true;
    } else {
      drained.pending = true;
    }
  }
  reap(false);
  return drained;
}

}  // namespace provider_maintenance
