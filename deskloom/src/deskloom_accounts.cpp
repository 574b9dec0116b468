// Provider accounts of the settings page: the cards of the current folder, their sign-in checks
// (one probe thread at a time, every card again every 60 seconds), adding saved accounts, binding
// older ones to this environment, and the provider's own sign-in in a temporary terminal.

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "base/text.hpp"
#include "deskloom.hpp"

namespace deskloom {

namespace {

using account_cards::CardKey;

// Arguments the sign-in appends to the provider's located command, so Claude's terminal runs its
// program with "auth login --claudeai". The switch has no default, which lets compiler warnings
// point out a new enumerator; a value outside the enum falls through to an empty list.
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

// An empty path, a missing folder and a path that cannot be examined all give false: the
// error_code overload reports a failed lookup through its argument instead of throwing.
bool is_directory(const std::string& folder) {
  std::error_code error;
  return !folder.empty() && std::filesystem::is_directory(folder, error);
}

}  // namespace

// The order here is the order of probing, because the refill copies this list into the queue as it
// stands. Located providers come first, each with no account, then the saved accounts. With two
// located providers and three usable accounts, five keys are queued.
std::vector<CardKey> Deskloom::account_card_keys() const {
  std::vector<CardKey> keys;
  for (const auto& [provider, command] : discovery.providers) {
    if (command) keys.push_back(CardKey{provider, std::nullopt});
  }
  for (const accounts::ProviderAccount& account : settings().accounts) {
    // Tested against the folder held by the cards, not the current selection, so the keys belong
    // to the same folder as the results stored beside them.
    if (!accounts::available_in(settings(), account, shell_state.cards.folder)) continue;
    keys.push_back(CardKey{provider_catalog::from_structured(account.provider), account.id});
  }
  return keys;
}

// Accounts that would otherwise have no place on the page: no environment recorded for them, not
// available in the cards' folder, and named by no launch profile, conversation or session record.
// The caller gets copies, which stay valid when the settings change.
std::vector<accounts::ProviderAccount> Deskloom::older_profiles() const {
  auto named = [&](std::uint64_t id) {
    return std::any_of(settings().profiles.begin(), settings().profiles.end(),
                       [&](const storage::LaunchProfile& p) { return p.account_id == id; }) ||
           std::any_of(settings().conversations.begin(), settings().conversations.end(),
                       [&](const storage::ConversationProfile& c) { return c.runtime.account_id == id; }) ||
           std::any_of(settings().session_history.begin(), settings().session_history.end(),
                       [&](const storage::ProviderSessionRecord& r) { return r.account_id == id; });
  };
  std::vector<accounts::ProviderAccount> older;
  for (const accounts::ProviderAccount& account : settings().accounts) {
    // An entry for any environment is enough to leave the account out, so binding one through
    // bind_older_profile removes it from this list.
    if (settings().account_environments.contains(account.id)) continue;
    if (accounts::available_in(settings(), account, shell_state.cards.folder) || named(account.id)) continue;
    older.push_back(account);
  }
  return older;
}

bool Deskloom::accounts_busy() const { return shell_state.cards.in_flight.has_value() || !shell_state.cards.queue.empty(); }

// First half of the probe cycle, numbered on into account_probe_step_schedule. Run it before that
// half: it switches the cards to the selected folder and frees in_flight, so the next probe can
// start in the same pass and for the right folder.
void Deskloom::account_probe_step_collect() {
  const base::MonoTime now = account_upkeep.clock->now_mono();
  // 1. Another folder: every result belongs to the old one. A probe still running ends on its
  // own; its send finds the channel closed.
  const std::string folder =
      shell_state.selected_workspace < settings().workspaces.size() ? settings().workspaces[shell_state.selected_workspace].directory : "";
  if (folder != shell_state.cards.folder) {
    // Replacing the whole struct drops the queue and last_refresh along with the results, so the
    // scheduling half sees no earlier refresh and refills at once for the new folder.
    shell_state.cards = account_cards::Cards{};
    shell_state.cards.folder = folder;
  }
  // 2. A finished probe.
  if (shell_state.cards.in_flight) {
    // A poll that does not wait. Besides a value or a closed channel there is a third outcome,
    // nothing sent yet, which matches neither branch and leaves the probe in flight for the next
    // pass.
    auto received = shell_state.cards.in_flight->second.try_recv();
    if (received) {
      // The key is read out of in_flight, so the reset has to come after this line. The stored
      // result may itself be a failure, and it replaces the card's previous one.
      shell_state.cards.results.insert_or_assign(shell_state.cards.in_flight->first, account_cards::Checked{now, std::move(*received)});
      shell_state.cards.in_flight.reset();
    } else if (received.error() == base::TryRecvError::Closed) {
      // The sender went away without sending. Recording a failure and clearing in_flight keeps the
      // cycle going; otherwise the dead probe would block each later key and each refill.
      shell_state.cards.results.insert_or_assign(
          shell_state.cards.in_flight->first,
          account_cards::Checked{now, base::fail(std::string(account_cards::stopped_text))});
      shell_state.cards.in_flight.reset();
    }
  }
}

void Deskloom::account_probe_step_schedule(bool refresh_requested) {
  const base::MonoTime now = account_upkeep.clock->now_mono();
  // 3. The refill, counted from when the queue was last filled.
  if (!accounts_busy() &&
      (refresh_requested || !shell_state.cards.last_refresh || now - *shell_state.cards.last_refresh >= account_cards::refresh_interval)) {
    for (const CardKey& key : account_card_keys()) shell_state.cards.queue.push_back(key);
    // Set even when no key was found, so an empty page does not rebuild its list on each pass.
    shell_state.cards.last_refresh = now;
  }
  // 4. At most one probe starts, and none while one runs.
  if (shell_state.cards.in_flight || shell_state.cards.queue.empty()) return;
  // A copy, since pop_front destroys the element.
  const CardKey key = shell_state.cards.queue.front();
  shell_state.cards.queue.pop_front();
  // Looked up again for each key: saved accounts are queued without asking whether their provider
  // was located, and discovery may have changed since the refill.
  const auto located = std::find_if(discovery.providers.begin(), discovery.providers.end(),
                                    [&](const auto& entry) { return entry.first == key.provider && entry.second; });
  if (located == discovery.providers.end()) {
    // A key that cannot be probed still gets a result, so its card shows the reason. in_flight
    // stays empty, and the next call moves on to the next key.
    shell_state.cards.results.insert_or_assign(key,
                                   account_cards::Checked{now, base::fail(std::string(account_cards::not_located_text))});
    return;
  }
  // The worker receives its own copy, so later changes to discovery.providers cannot affect a
  // running probe.
  providers::Command command = *located->second;
  auto env = environment.account_env(key.account, key.provider, command, shell_state.selected_workspace);
  if (!env) {
    shell_state.cards.results.insert_or_assign(key, account_cards::Checked{now, base::fail(env.error())});
    return;
  }
  auto [sender, receiver] = base::oneshot<account_cards::ProbeResult>();
  // The closure owns all it uses and touches no member of Deskloom; the one-shot channel is its
  // only way back. It is mutable because sending moves the result and uses the captured sender.
  auto started = workers.start("account-probe", [sender = std::move(sender), provider = key.provider,
                                                 command = std::move(command), env = std::move(*env),
                                                 folder = shell_state.cards.folder]() mutable {
    auto result = account_status::probe(provider, command, folder, env);
    // The section was reset or closed: nobody waits for this result.
    base::ignore(sender.send(std::move(result)));
  });
  if (!started) {
    shell_state.cards.results.insert_or_assign(key, account_cards::Checked{now, base::fail(started.error())});
    return;
  }
  // Stored only once the thread has started. From here accounts_busy is true until the collecting
  // half takes the result or finds the channel closed.
  shell_state.cards.in_flight.emplace(key, std::move(receiver));
}

// A blank name or a full list returns false without a message, while a failed commit also puts its
// error in the status line.
bool Deskloom::add_provider_account(Provider provider, bool api_key) {
  const std::string_view name = base::text::trim(forms.account.name);
  if (name.empty() || settings().accounts.size() >= account_cards::max_accounts) return false;
  // Nothing of a refused or failed addition stays behind, the identifier it took included.
  std::uint64_t id = 0;
  auto added = commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        id = next.allocate_agent_id();
        const std::string folder =
            shell_state.selected_workspace < next.workspaces.size() ? next.workspaces[shell_state.selected_workspace].directory : "";
        auto environment = accounts::environment(provider_catalog::to_structured(provider), folder);
        if (!environment) return base::fail(environment.error());
        // The binding is saved in the same commit as the account, so a new account never turns up
        // among the older profiles.
        next.account_environments.insert_or_assign(id, *environment);
        next.accounts.push_back(accounts::ProviderAccount{
            .api_key = api_key,
            .id = id,
            .name = std::string(base::text::first_chars(name, account_cards::max_account_name_chars)),
            .provider = provider_catalog::to_structured(provider)});
        return true;
      },
      {.unloaded = SavePolicy::Unloaded::Refuse});
  if (!added) {
    shell_state.status = added.error();
    return false;
  }
  // The trimmed name is a view into this string, so it may be cleared only after the commit has
  // copied it. After a failure the typed text stays in the form.
  forms.account.name.clear();
  forms.terminal.account = id;
  shell_state.cards.add_form.reset();
  if (provider == Provider::Kiro && !api_key) shell_state.pending_sign_in = std::pair(Provider::Kiro, id);
  return true;
}

// Chat agents count until stopped, terminal agents as long as they are listed, even when no longer
// running, and launches from the moment they are pending.
bool Deskloom::account_in_use(std::uint64_t account) const {
  return std::any_of(fleet.chat_agents.begin(), fleet.chat_agents.end(),
                     [&](const conversation_view::ChatAgent& a) { return !a.stopped && a.account == account; }) ||
         std::any_of(fleet.agents.begin(), fleet.agents.end(), [&](const Agent& a) { return a.account == account; }) ||
         std::any_of(fleet.pending_launches.begin(), fleet.pending_launches.end(),
                     [&](const PendingLaunch& p) { return p.profile.account_id == account; });
}

// Does nothing for an unknown account or one in use, so an account's environment is not changed
// beneath an agent working with it.
void Deskloom::bind_older_profile(std::uint64_t account) {
  const auto found = std::find_if(settings().accounts.begin(), settings().accounts.end(),
                                  [&](const accounts::ProviderAccount& a) { return a.id == account; });
  if (found == settings().accounts.end() || account_in_use(account)) return;
  auto environment = accounts::environment(found->provider, shell_state.cards.folder);
  if (!environment) {
    shell_state.status = environment.error();
    return;
  }
  // Never written over a settings file this run could not read.
  auto bound = commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        next.account_environments.insert_or_assign(account, *environment);
        return true;
      },
      {.unloaded = SavePolicy::Unloaded::Refuse});
  if (!bound) shell_state.status = bound.error();
  // Makes the cards due again: the next scheduling pass with no probe running and an empty queue
  // refills without waiting for the interval. This happens after a failed save too.
  shell_state.cards.last_refresh.reset();
}

// Each check either sets the status line and returns or lets the next one run; nothing is launched
// until all have passed. Without an account, env stays empty.
void Deskloom::start_account_login_mode(Provider provider, providers::Command command,
                                        std::optional<std::uint64_t> account, bool device_code) {
  profile::EnvPairs env;
  if (account) {
    auto made = environment.account_env(account, provider, command, shell_state.selected_workspace);
    if (!made) {
      shell_state.status = made.error();
      return;
    }
    env = std::move(*made);
  }
  if (installer.provider) {
    shell_state.status = "Wait for the provider installation to finish before signing in.";
    return;
  }
  std::size_t running = fleet.pending_launches.size();
  for (const Agent& agent : fleet.agents) running += agent.running() ? 1 : 0;
  for (const conversation_view::ChatAgent& agent : fleet.chat_agents) running += agent.error.empty() ? 1 : 0;
  // Room for one more process is needed: with a limit of 8, seven running pass and eight are
  // refused. Retained terminals have a limit of their own.
  if (running > running_process_limit - 1 || terminals.retained_terminals() >= retained_terminal_limit) {
    shell_state.status = "Stop or remove an agent before opening a sign-in terminal.";
    return;
  }
  if (auto slots = rooms.ensure_launch_slots(shell_state.selected_workspace, shell_state.selected_room, 1); !slots) {
    shell_state.status = slots.error();
    return;
  }
  const std::string folder =
      shell_state.selected_workspace < settings().workspaces.size() ? settings().workspaces[shell_state.selected_workspace].directory : "";
  if (!is_directory(folder)) {
    shell_state.status = "Choose an existing project folder";
    return;
  }
  // Appended after the arguments the located command already carries. Codex with device_code ends
  // in "login --device-auth"; the other providers ignore the flag.
  for (std::string& argument : login_arguments(provider)) command.args.push_back(std::move(argument));
  if (provider == Provider::Codex && device_code) command.args.emplace_back("--device-auth");

  const std::string base_name = fmt::format("{} sign-in", provider_catalog::display_name(provider));
  // Pending launches are searched as well, because they are not yet in fleet.agents and two quick
  // sign-ins would otherwise share a name.
  auto taken = [&](const std::string& name) {
    return std::any_of(fleet.agents.begin(), fleet.agents.end(),
                       [&](const Agent& a) { return a.workspace == shell_state.selected_workspace && a.name == name; }) ||
           std::any_of(fleet.pending_launches.begin(), fleet.pending_launches.end(), [&](const PendingLaunch& p) {
             return p.profile.workspace == shell_state.selected_workspace && p.profile.name == name;
           });
  };
  std::string name = base_name;
  // The plain name is tried first, then numbers from 2: if "X sign-in" and "X sign-in 2" are
  // taken, the result is "X sign-in 3".
  for (std::size_t number = 2; taken(name); ++number) name = fmt::format("{} {}", base_name, number);

  storage::LaunchProfile profile;
  profile.name = std::move(name);
  profile.workspace = shell_state.selected_workspace;
  profile.group = shell_state.selected_room;
  // Program and arguments are copied into the profile here, before command is moved into the
  // launch below.
  profile.executable = command.program;
  profile.args = command.args;
  profile.account_id = provider == Provider::Claude ? account : std::nullopt;
  terminals.start_pending_launch(std::move(profile), std::move(command), folder, std::move(env), provider, false);
  shell_state.maintenance_message = fmt::format("Opening {}’s provider-owned subscription sign-in in a temporary terminal…",
                                    provider_catalog::display_name(provider));
}

}  // namespace deskloom
