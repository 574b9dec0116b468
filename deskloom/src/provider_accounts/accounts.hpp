#pragma once
// Provider accounts of the settings page: the cards of the current folder, their sign-in checks
// (one probe thread at a time, every card again every 60 seconds), adding saved accounts, binding
// older ones to this environment, and the provider's own sign-in in a temporary terminal.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "account_cards/account_cards.hpp"
#include "accounts/accounts.hpp"
#include "agent_fleet/desks.hpp"
#include "agent_fleet/environment.hpp"
#include "agent_fleet/fleet.hpp"
#include "agent_fleet/terminals.hpp"
#include "base/clock.hpp"
#include "base/secret_bytes.hpp"
#include "base/worker.hpp"
#include "provider_maintenance/provider_maintenance.hpp"
#include "providers/command.hpp"
#include "settings_store/store.hpp"
#include "shell/forms.hpp"
#include "shell/shell_state.hpp"

namespace provider_accounts {

// What the accounts' upkeep keeps for this run only, and the clock of its checks.
struct AccountUpkeep {
  // API keys of saved API-key accounts, typed in for this run only.
  std::map<std::uint64_t, base::SecretText> session_api_keys;
  // Session-only API keys for Codex, Claude Code and Cursor when no account is chosen.
  base::SecretText api_key_inputs[3];
  // The clock of the account checks (tests move it by hand).
  const base::Clock* clock = &base::system_clock();
};

class Accounts {
 public:
  // What the accounts read and change beside the settings: the account cards (in the shell's
  // state, with the selection and the status lines) and the add-account and launch forms.
  struct Shell {
    shell::ShellState& state;
    shell::Forms& forms;
  };
  // The probes start on `workers`; a sign-in terminal is a launch of the terminal agents', at a
  // desk the rooms reserve, never while the installer runs.
  Accounts(settings_store::Store& store, const deskloom::Fleet& fleet, const deskloom::Discovery& discovery,
           const AccountUpkeep& upkeep, Shell shell, agent_fleet::Environment& environment,
           agent_fleet::Terminals& terminals, agent_fleet::Desks& desks,
           const provider_maintenance::Installer& installer, base::WorkerGroup& workers)
      : store_(store),
        fleet_(fleet),
        discovery_(discovery),
        upkeep_(upkeep),
        shell_(shell),
        environment_(environment),
        terminals_(terminals),
        desks_(desks),
        installer_(installer),
        workers_(workers) {}

  // The cards of the current folder in their order: located providers' existing logins, then the
  // saved accounts that may serve the folder.
  std::vector<account_cards::CardKey> card_keys() const;
  // Saved accounts bound to no environment that serve no other folder and nothing names.
  std::vector<accounts::ProviderAccount> older_profiles() const;
  // The probe upkeep of one frame, in two halves around the "Refresh accounts" button: the folder
  // check with a finished probe, then the refill and the next start.
  void probe_step_collect();
  void probe_step_schedule(bool refresh_requested);
  bool busy() const;
  // A sign-in method of the add-account form; false (status line set, settings as before) when
  // the account was not added.
  bool add_provider_account(deskloom::Provider provider, bool api_key);
  // "Use {} in this environment" of an older profile.
  void bind_older_profile(std::uint64_t account);
  // A structured agent still running, a terminal agent or a launch names the account.
  bool account_in_use(std::uint64_t account) const;
  // Opens the provider's own sign-in in a temporary terminal with the account's environment; a
  // refusal goes to the status line and starts nothing.
  void start_login_mode(deskloom::Provider provider, providers::Command command, std::optional<std::uint64_t> account,
                        bool device_code);

 private:
  settings_store::Store& store_;
  const deskloom::Fleet& fleet_;
  const deskloom::Discovery& discovery_;
  const AccountUpkeep& upkeep_;
  Shell shell_;
  agent_fleet::Environment& environment_;
  agent_fleet::Terminals& terminals_;
  agent_fleet::Desks& desks_;
  const provider_maintenance::Installer& installer_;
  base::WorkerGroup& workers_;
};

}  // namespace provider_accounts
