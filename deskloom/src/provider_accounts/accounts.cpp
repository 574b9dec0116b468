/*
 * Looks after the provider accounts: it checks them one at a time on a worker, adds and binds
 * them, and opens terminals for signing in. The checks share shell_.state.cards, where the collect
 * step clears or files what has arrived and the schedule step then starts the next probe, so
 * collect belongs first. Changes to the settings go through store_.commit, and most refusals are
 * reported through shell_.state.refuse.
 */
#include "provider_accounts/accounts.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"

namespace provider_accounts {

using Provider = deskloom::Provider;

namespace {

using account_cards::CardKey;

// Only the provider's sign-in arguments; start_login_mode appends them to those the command
// already has.
std::vector<std::string> login_arguments(Provider provider) {
  switch (provider) {
    case Provider::Codex: return {"login"};
    case Provider::Claude: return {"auth", "login", "--claudeai"};
    case Provider::Kiro: return {"login"};
    case Provider::Cursor: return {"login"};
    case Provider::OpenCode: return {"auth", "login"};
  }
  return {};
}

}  // namespace

// Lists what a refresh should check: first each located provider without an account, then each
// account available in the cards' folder. Accounts are not filtered by whether their provider was
// located; the schedule step files a "not located" result for those.
std::vector<CardKey> Accounts::card_keys() const {
  std::vector<CardKey> keys;
  for (const auto& [provider, command] : discovery_.providers) {
    if (command) keys.push_back(CardKey{provider, std::nullopt});
  }
  for (const accounts::ProviderAccount& account : store_.settings().accounts) {
    if (!accounts::available_in(store_.settings(), account, shell_.state.cards.folder)) continue;
    keys.push_back(CardKey{provider_catalog::from_structured(account.provider), account.id});
  }
  return keys;
}

// Finds accounts that would otherwise drop out of sight: no environment is recorded for them, they
// are not available in this folder, and no launch profile, conversation or session record names
// them. One reference from any of the three is enough to leave an account out.
std::vector<accounts::ProviderAccount> Accounts::older_profiles() const {
  auto named = [&](std::uint64_t id) {
    return std::any_of(store_.settings().profiles.begin(), store_.settings().profiles.end(),
                       [&](const storage::LaunchProfile& p) { return p.account_id == id; }) ||
           std::any_of(store_.settings().conversations.begin(), store_.settings().conversations.end(),
                       [&](const storage::ConversationProfile& c) { return c.runtime.account_id == id; }) ||
           std::any_of(store_.settings().session_history.begin(), store_.settings().session_history.end(),
                       [&](const storage::ProviderSessionRecord& r) { return r.account_id == id; });
  };
  std::vector<accounts::ProviderAccount> older;
  for (const accounts::ProviderAccount& account : store_.settings().accounts) {
    if (store_.settings().account_environments.contains(account.id)) continue;
    if (accounts::available_in(store_.settings(), account, shell_.state.cards.folder) || named(account.id)) continue;
    older.push_back(account);
  }
  return older;
}

bool Accounts::busy() const { return shell_.state.cards.in_flight.has_value() || !shell_.state.cards.queue.empty(); }

void Accounts::probe_step_collect() {
  const base::MonoTime now = upkeep_.clock->now_mono();
  // 1. Another folder: every result belongs to the old one. A probe still running ends on its
  // own; its send finds the channel closed.
  const std::string folder =
      shell_.state.selected_workspace < store_.settings().workspaces.size() ? store_.settings().workspaces[shell_.state.selected_workspace].directory : "";
  // The whole record is replaced, the time of the last refresh included, so the schedule step can
  // refill the queue for the new folder at once.
  if (folder != shell_.state.cards.folder) {
    shell_.state.cards = account_cards::Cards{};
    shell_.state.cards.folder = folder;
  }
  // 2. A finished probe.
  if (shell_.state.cards.in_flight) {
    // try_recv does not wait. Any error other than Closed means the probe is still running, and
    // in_flight is left for a later step.
    auto received = shell_.state.cards.in_flight->second.try_recv();
    if (received) {
      // The key is stored inside in_flight, so the result has to be filed before the reset.
      shell_.state.cards.results.insert_or_assign(shell_.state.cards.in_flight->first, account_cards::Checked{now, std::move(*received)});
      shell_.state.cards.in_flight.reset();
    } else if (received.error() == base::TryRecvError::Closed) {
      // The worker ended without sending. This is filed as a failed check; otherwise in_flight
      // would stay set and no further probe could start.
      shell_.state.cards.results.insert_or_assign(
          shell_.state.cards.in_flight->first,
          account_cards::Checked{now, base::fail(std::string(account_cards::stopped_text))});
      shell_.state.cards.in_flight.reset();
    }
  }
}

void Accounts::probe_step_schedule(bool refresh_requested) {
  const base::MonoTime now = upkeep_.clock->now_mono();
  // 3. The refill, counted from when the queue was last filled.
  if (!busy() &&
      (refresh_requested || !shell_.state.cards.last_refresh || now - *shell_.state.cards.last_refresh >= account_cards::refresh_interval)) {
    // Reached only when nothing is queued or running, so a refresh asked for in the middle of a
    // round does not queue the same keys twice.
    for (const CardKey& key : card_keys()) shell_.state.cards.queue.push_back(key);
    // Taken when the round begins, not when it ends: a round that lasts longer than the interval
    // is followed by the next as soon as it has drained.
    shell_.state.cards.last_refresh = now;
  }
  // 4. At most one probe starts, and none while one runs.
  if (shell_.state.cards.in_flight || shell_.state.cards.queue.empty()) return;
  const CardKey key = shell_.state.cards.queue.front();
  // Removed before the checks below, so a key that cannot be probed gets its failure filed and
  // does not hold up the ones behind it.
  shell_.state.cards.queue.pop_front();
  const auto located = std::find_if(discovery_.providers.begin(), discovery_.providers.end(),
                                    [&](const auto& entry) { return entry.first == key.provider && entry.second; });
  if (located == discovery_.providers.end()) {
    shell_.state.cards.results.insert_or_assign(key,
                                   account_cards::Checked{now, base::fail(std::string(account_cards::not_located_text))});
    return;
  }
  providers::Command command = *located->second;
  auto env = environment_.account_env(key.account, key.provider, command, shell_.state.selected_workspace);
  if (!env) {
    shell_.state.cards.results.insert_or_assign(key, account_cards::Checked{now, base::fail(env.error())});
    return;
  }
  auto [sender, receiver] = base::oneshot<account_cards::ProbeResult>();
  // The worker owns copies of all it needs and touches no member of this class, so the folder or
  // the settings may change while it runs.
  auto started = workers_.start("account-probe", [sender = std::move(sender), provider = key.provider,
                                                 command = std::move(command), env = std::move(*env),
                                                 folder = shell_.state.cards.folder]() mutable {
    auto result = account_status::probe(provider, command, folder, env);
    // The section was reset or closed: nobody waits for this result.
    base::ignore(sender.send(std::move(result)));
  });
  if (!started) {
    shell_.state.cards.results.insert_or_assign(key, account_cards::Checked{now, base::fail(started.error())});
    return;
  }
  // Stored only once the worker has started; after a failed start the next call is free to take
  // the next key.
  shell_.state.cards.in_flight.emplace(key, std::move(receiver));
}

// A blank name or a full list returns false without a message; a failed commit also reports its
// reason.
bool Accounts::add_provider_account(Provider provider, bool api_key) {
  // This is a view, so the form's name must stay untouched until the commit has copied it; it is
  // cleared further down.
  const std::string_view name = base::text::trim(shell_.forms.account.name);
  if (name.empty() || store_.settings().accounts.size() >= account_cards::max_accounts) return false;
  // Nothing of a refused or failed addition stays behind, the identifier it took included. The
  // account is picked, the form closed and a sign-in asked for only once the save has landed.
  std::uint64_t id = 0;
  auto added = store_.commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        id = next.allocate_agent_id();
        const std::string folder =
            shell_.state.selected_workspace < next.workspaces.size() ? next.workspaces[shell_.state.selected_workspace].directory : "";
        auto environment = accounts::environment(provider_catalog::to_structured(provider), folder);
        if (!environment) return base::fail(environment.error());
        // Recorded under the same id as the account itself, which also keeps the new account out
        // of older_profiles.
        next.account_environments.insert_or_assign(id, *environment);
        next.accounts.push_back(accounts::ProviderAccount{
            .api_key = api_key,
            .id = id,
            .name = std::string(base::text::first_chars(name, account_cards::max_account_name_chars)),
            .provider = provider_catalog::to_structured(provider)});
        return true;
      },
      {.unloaded = settings_store::SavePolicy::Unloaded::Refuse, .awaited = true});
  if (!added) {
    shell_.state.refuse(shell::Refusable::add_account, added.error());
    return false;
  }
  shell_.state.succeeded(shell::Refusable::add_account);
  shell_.forms.account.name.clear();
  shell_.forms.terminal.account = id;
  shell_.state.cards.add_form.reset();
  // Only a Kiro account without an API key asks for a sign-in straight away.
  if (provider == Provider::Kiro && !api_key) shell_.state.pending_sign_in = std::pair(Provider::Kiro, id);
  return true;
}

// The three lists count differently: a chat agent until it is stopped, a terminal agent for as
// long as it is listed, even when it no longer runs, and a launch from the moment it is pending.
bool Accounts::account_in_use(std::uint64_t account) const {
  return std::any_of(fleet_.chat_agents.begin(), fleet_.chat_agents.end(),
                     [&](const conversation_view::ChatAgent& a) { return !a.stopped && a.account == account; }) ||
         std::any_of(fleet_.agents.begin(), fleet_.agents.end(), [&](const deskloom::Agent& a) { return a.account == account; }) ||
         std::any_of(fleet_.pending_launches.begin(), fleet_.pending_launches.end(),
                     [&](const deskloom::PendingLaunch& p) { return p.profile.account_id == account; });
}

// Records an environment for an account from the cards' folder. An unknown account, or one that an
// agent or pending launch uses, is left alone without a message.
void Accounts::bind_older_profile(std::uint64_t account) {
  const auto found = std::find_if(store_.settings().accounts.begin(), store_.settings().accounts.end(),
                                  [&](const accounts::ProviderAccount& a) { return a.id == account; });
  if (found == store_.settings().accounts.end() || account_in_use(account)) return;
  auto environment = accounts::environment(found->provider, shell_.state.cards.folder);
  if (!environment) {
    shell_.state.refuse(shell::Refusable::bind_account, environment.error());
    return;
  }
  // Never written over a settings file this run could not read.
  auto bound = store_.commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        next.account_environments.insert_or_assign(account, *environment);
        return true;
      },
      {.unloaded = settings_store::SavePolicy::Unloaded::Refuse, .awaited = true});
  if (bound) shell_.state.succeeded(shell::Refusable::bind_account);
  else shell_.state.refuse(shell::Refusable::bind_account, bound.error());
  // Forgetting the time lets the next idle schedule step check the cards again without waiting for
  // the interval.
  shell_.state.cards.last_refresh.reset();
}

// Each check that fails reports its reason and returns before a terminal is opened. `command` is
// this method's own copy, so the arguments added below do not reach the discovered one.
void Accounts::start_login_mode(Provider provider, providers::Command command, std::optional<std::uint64_t> account,
                                bool device_code) {
  profile::EnvPairs env;
  if (account) {
    auto made = environment_.account_env(account, provider, command, shell_.state.selected_workspace);
    if (!made) {
      shell_.state.refuse(shell::Refusable::sign_in, made.error());
      return;
    }
    env = std::move(*made);
  }
  if (installer_.provider) {
    shell_.state.refuse(shell::Refusable::sign_in, "Wait for the provider installation to finish before signing in.");
    return;
  }
  // Pending launches count as running, since each is about to take a process.
  std::size_t running = fleet_.pending_launches.size();
  for (const deskloom::Agent& agent : fleet_.agents) running += agent.running() ? 1 : 0;
  for (const conversation_view::ChatAgent& agent : fleet_.chat_agents) running += agent.error.empty() ? 1 : 0;
  // Leaves room for the sign-in's own process: with a limit of 8, 7 running pass and 8 are
  // refused.
  if (running > deskloom::running_process_limit - 1 || terminals_.retained_terminals() >= deskloom::retained_terminal_limit) {
    shell_.state.refuse(shell::Refusable::sign_in, "Stop or remove an agent before opening a sign-in terminal.");
    return;
  }
  if (auto slots = desks_.ensure_launch_slots(shell_.state.selected_workspace, shell_.state.selected_room, 1); !slots) {
    shell_.state.refuse(shell::Refusable::sign_in, slots.error());
    return;
  }
  const std::string folder =
      shell_.state.selected_workspace < store_.settings().workspaces.size() ? store_.settings().workspaces[shell_.state.selected_workspace].directory : "";
  if (!agent_fleet::project_folder_exists(folder)) {
    shell_.state.refuse(shell::Refusable::sign_in, "Choose an existing project folder");
    return;
  }
  for (std::string& argument : login_arguments(provider)) command.args.push_back(std::move(argument));
  // The flag follows "login", giving "login --device-auth"; for other providers device_code has no
  // effect.
  if (provider == Provider::Codex && device_code) command.args.emplace_back("--device-auth");

  const std::string base_name = fmt::format("{} sign-in", provider_catalog::display_name(provider));
  auto taken = [&](const std::string& name) {
    return std::any_of(fleet_.agents.begin(), fleet_.agents.end(),
                       [&](const deskloom::Agent& a) { return a.workspace == shell_.state.selected_workspace && a.name == name; }) ||
           std::any_of(fleet_.pending_launches.begin(), fleet_.pending_launches.end(), [&](const deskloom::PendingLaunch& p) {
             return p.profile.workspace == shell_.state.selected_workspace && p.profile.name == name;
           });
  };
  std::string name = base_name;
  // Numbering starts at 2: if the plain name and the one ending in 2 are taken, the loop stops at
  // 3. Names are compared within the selected workspace only, pending launches included.
  for (std::size_t number = 2; taken(name); ++number) name = fmt::format("{} {}", base_name, number);

  storage::LaunchProfile profile;
  profile.name = std::move(name);
  profile.workspace = shell_.state.selected_workspace;
  profile.group = shell_.state.selected_room;
  // Program and arguments are copied here because the command itself is moved into the launch
  // below.
  profile.executable = command.program;
  profile.args = command.args;
  // Only a Claude profile keeps the account id; for the other providers the account still takes
  // effect through `env`.
  profile.account_id = provider == Provider::Claude ? account : std::nullopt;
  terminals_.start_pending_launch(std::move(profile), std::move(command), folder, std::move(env), provider, false);
  shell_.state.maintenance_message = fmt::format("Opening {}’s provider-owned subscription sign-in in a temporary terminal…",
                                    provider_catalog::display_name(provider));
  shell_.state.maintenance_provider = provider;
  shell_.state.succeeded(shell::Refusable::sign_in);
}

}  // namespace provider_accounts
