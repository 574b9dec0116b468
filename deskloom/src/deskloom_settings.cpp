// The application settings page as the application runs it: the page draws from the settings,
// the providers, the accounts and the installer, and what it asks for is carried out here after it.

#include <fmt/format.h>

#include "credential_store/credential_store.hpp"
#include "deskloom.hpp"

namespace deskloom {

namespace {

// Null both for a provider without an entry and for one whose entry holds no command. The pointer
// leads into discovery.providers, so it must be used before that list changes.
const providers::Command* located(const Deskloom& app, Provider provider) {
  for (const auto& [entry, command] : app.discovery.providers) {
    if (entry == provider && command) return &*command;
  }
  return nullptr;
}

}  // namespace

// Works in two rounds: what the upper part asks for is carried out before the account cards and
// the installer are drawn, so they can already show its effect; what the lower part asks for
// follows at the end.
void Deskloom::application_settings_page() {
  ++frame_marks["application-settings"];
  std::vector<shell::SettingsAction> actions;
  const workspace_discovery::DiscoveryProjection* projection =
      workspace_discovery ? &workspace_discovery->projection() : nullptr;
  std::optional<workspace_network_view::Directory> remote;
  if (workspace_network) remote = workspace_network->directory(projection);
  shell::settings_page_top(*context, login ? &login->controller() : nullptr, projection, remote ? &*remote : nullptr,
                           settings(), actions);
  // The campus choices of a frame are saved once, after all of them; a restore has saved already.
  bool campus_changed = false;
  // Emptying actions here lets the lower part fill the same list again without the first round's
  // requests being run twice.
  for (const shell::SettingsAction& action : std::exchange(actions, {})) {
    if (std::holds_alternative<shell::SetReducedMotion>(action) || std::holds_alternative<shell::SetProviderColour>(action))
      campus_changed = true;
    // The order decides: a colour followed by a restore needs no further save, while a restore
    // followed by a colour sets the flag again and is saved below.
    if (std::holds_alternative<shell::RestoreProviderColours>(action)) campus_changed = false;
    run_settings_action(action);
  }
  if (campus_changed) save();
  show_account_cards();
  shell::InstallerView installer_view;
  // An installer that has ended but kept its terminal is still shown with its screen, only no
  // longer as running.
  installer_view.idle = !installer.running() && !installer.provider;
  if (installer.terminal) {
    installer_view.shown = true;
    installer_view.running = installer.running();
    installer_view.screen = installer.terminal->screen();
  }
  shell::providers_and_installations(discovery.providers, discovery.rescan_results.has_value(), installer_view, shell_state, forms,
                                     account_upkeep.api_key_inputs, actions);
  for (const shell::SettingsAction& action : actions) run_settings_action(action);
}

void Deskloom::show_account_cards() {
  // Folder check and a finished probe first: the header row shows what is still running.
  account_probe_step_collect();
  const std::vector<account_cards::CardKey> keys = account_card_keys();
  std::vector<shell::OlderProfile> older;
  for (accounts::ProviderAccount& account : older_profiles()) {
    // Asked before the account is moved into the list, as its id should not be read afterwards.
    const bool in_use = account_in_use(account.id);
    older.push_back({std::move(account), in_use});
  }
  // Header and body share this list, and it is run only after both are drawn, so no request in it
  // changes settings or accounts in the middle of drawing the cards.
  std::vector<shell::SettingsAction> actions;
  const bool refresh = shell::account_cards_header(older, accounts_busy(), actions);
  account_probe_step_schedule(refresh);
  shell::account_cards_body({keys, settings(), account_upkeep.clock->now_mono()}, shell_state, forms, account_upkeep.session_api_keys,
                            actions);
  for (const shell::SettingsAction& action : actions) run_settings_action(action);
  // Ten frames a second while account work is running, one a second otherwise. This is asked after
  // the actions, as they may have started some.
  context->request_repaint_after(accounts_busy() ? 0.100 : 1.0);
}

// The action's type picks the branch at compile time, and a type without one is passed over
// silently, so a new action needs its branch here. A return inside a branch leaves only the
// visitor.
void Deskloom::run_settings_action(const shell::SettingsAction& action) {
  std::visit(
      [&]<class Action>(const Action& asked) {
        if constexpr (std::is_same_v<Action, shell::SignIn>) {
          const providers::Command* command = located(*this, asked.provider);
          if (!command) {
            shell_state.status = fmt::format("Locate {} first", provider_catalog::display_name(asked.provider));
            return;
          }
          start_account_login_mode(asked.provider, *command, asked.account, asked.device_code);
        } else if constexpr (std::is_same_v<Action, shell::AddAccount>) {
          add_provider_account(asked.provider, asked.api_key);
        } else if constexpr (std::is_same_v<Action, shell::BindOlderProfile>) {
          bind_older_profile(asked.account);
        } else if constexpr (std::is_same_v<Action, shell::SaveSessionKey>) {
          auto saved = credential_store::save(asked.account, account_upkeep.session_api_keys[asked.account].str());
          // Success clears the status line, so the message of an earlier failed attempt does not
          // linger.
          shell_state.status = saved ? "" : saved.error();
        } else if constexpr (std::is_same_v<Action, shell::RescanProviders>) {
          rescan();
        } else if constexpr (std::is_same_v<Action, shell::InstallProvider>) {
          if (auto started = maintenance.start_provider_update(asked.provider, shell_state.selected_workspace); !started)
            shell_state.maintenance_message = started.error();
        } else if constexpr (std::is_same_v<Action, shell::CancelInstallation>) {
          if (!installer.terminal) return;
          if (auto stopped = installer.terminal->stop(); !stopped) shell_state.maintenance_message = stopped.error();
        } else if constexpr (std::is_same_v<Action, shell::OpenAddress>) {
          if (auto opened = context->shell().open_url(asked.address); !opened) shell_state.status = opened.error();
        } else if constexpr (std::is_same_v<Action, shell::SetRemoteAdministration>) {
          // True has record save this choice at once, as no caller saves it later.
          record([&](storage::Settings& next) {
            next.remote_administration = asked.allowed;
            return true;
          });
        } else if constexpr (std::is_same_v<Action, shell::SetReducedMotion>) {
          // False leaves the saving to application_settings_page, which saves once however many
          // campus choices its first round held.
          record([&](storage::Settings& next) {
            next.campus_reduced_motion = asked.reduced;
            return false;
          });
        } else if constexpr (std::is_same_v<Action, shell::SetProviderColour>) {
          record([&](storage::Settings& next) {
            next.campus_provider_colors.insert_or_assign(asked.provider, asked.colour);
            return false;
          });
        } else if constexpr (std::is_same_v<Action, shell::RestoreProviderColours>) {
          record([](storage::Settings& next) {
            next.campus_provider_colors.clear();
            return true;
          });
        } else if constexpr (std::is_same_v<Action, shell::DiscoveryPanelAction>) {
          // The sign-in's current authority goes first; a refused action is dropped.
          if (workspace_discovery) workspace_discovery->apply(asked.action, login ? login->authority() : std::nullopt);
        } else if constexpr (std::is_same_v<Action, shell::OpenRemoteView>) {
          if (workspace_network) workspace_network->open(asked);
        }
      },
      action);
}

}  // namespace deskloom
