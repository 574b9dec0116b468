// The application settings page as the application runs it: the page draws from the settings,
// the providers, the accounts and the installer, and what it asks for is carried out here after it.

#include <fmt/format.h>

#include "credential_store/credential_store.hpp"
#include "deskloom.hpp"

namespace app_shell {

namespace {

using deskloom::Deskloom;
using deskloom::Provider;

const providers::Command* located(const Deskloom& app, Provider provider) {
  for (const auto& [entry, command] : app.discovery.providers) {
    if (entry == provider && command) return &*command;
  }
  return nullptr;
}

void run_settings_action(Deskloom& app, const shell::SettingsAction& action);

void show_account_cards(Deskloom& app) {
  // Folder check and a finished probe first: the header row shows what is still running.
  app.accounts.probe_step_collect();
  const std::vector<account_cards::CardKey> keys = app.accounts.card_keys();
  std::vector<shell::OlderProfile> older;
  for (accounts::ProviderAccount& account : app.accounts.older_profiles()) {
    const bool in_use = app.accounts.account_in_use(account.id);
    older.push_back({std::move(account), in_use});
  }
  std::vector<shell::SettingsAction> actions;
  const bool refresh = shell::account_cards_header(older, app.accounts.busy(), actions);
  app.accounts.probe_step_schedule(refresh);
  shell::account_cards_body({keys, app.settings(), app.account_upkeep.clock->now_mono()}, app.shell_state, app.forms, app.account_upkeep.session_api_keys,
                            actions);
  for (const shell::SettingsAction& action : actions) run_settings_action(app, action);
  app.context->request_repaint_after(app.accounts.busy() ? 0.100 : 1.0);
}

}  // namespace

void settings_page(Deskloom& app) {
  ++app.frame_marks["application-settings"];
  std::vector<shell::SettingsAction> actions;
  const workspace_discovery::DiscoveryProjection* projection =
      app.workspace_discovery ? &app.workspace_discovery->projection() : nullptr;
  std::optional<workspace_network_view::Directory> remote;
  if (app.workspace_network) remote = app.workspace_network->directory(projection);
  const bool reveal_account = app.shell_state.reveal == shell::SettingsSection::product_account;
  if (reveal_account) app.shell_state.reveal = shell::SettingsSection::none;
  shell::settings_page_top(*app.context, app.login ? &app.login->controller() : nullptr, projection, remote ? &*remote : nullptr,
                           app.settings(), reveal_account, actions);
  // The campus choices of a frame are saved once, after all of them; a restore has saved already.
  bool campus_changed = false;
  for (const shell::SettingsAction& action : std::exchange(actions, {})) {
    if (std::holds_alternative<shell::SetReducedMotion>(action) || std::holds_alternative<shell::SetProviderColour>(action))
      campus_changed = true;
    if (std::holds_alternative<shell::RestoreProviderColours>(action)) campus_changed = false;
    run_settings_action(app, action);
  }
  if (campus_changed) app.save();
  show_account_cards(app);
  app.maintenance.follow_install_check();
  shell::InstallerView installer_view;
  installer_view.idle = !app.installer.running() && !app.installer.provider;
  if (app.installer.terminal) {
    installer_view.shown = true;
    installer_view.running = app.installer.running();
    installer_view.screen = app.installer.terminal->screen();
  }
  if (app.installer.started && app.installer.running()) {
    installer_view.elapsed_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(app.maintenance.clock->now_mono() - *app.installer.started).count();
  }
  shell::providers_and_installations(app.discovery.providers, app.discovery.rescan_results.has_value(), installer_view, app.shell_state, app.forms,
                                     app.account_upkeep.api_key_inputs, actions);
  for (const shell::SettingsAction& action : actions) run_settings_action(app, action);
}

namespace {

void run_settings_action(Deskloom& app, const shell::SettingsAction& action) {
  std::visit(
      [&]<class Action>(const Action& asked) {
        if constexpr (std::is_same_v<Action, shell::SignIn>) {
          const providers::Command* command = located(app, asked.provider);
          if (!command) {
            app.shell_state.refuse(shell::Refusable::sign_in,
                                   fmt::format("Locate {} first", provider_catalog::display_name(asked.provider)));
            return;
          }
          app.accounts.start_login_mode(asked.provider, *command, asked.account, asked.device_code);
        } else if constexpr (std::is_same_v<Action, shell::AddAccount>) {
          app.accounts.add_provider_account(asked.provider, asked.api_key);
        } else if constexpr (std::is_same_v<Action, shell::BindOlderProfile>) {
          app.accounts.bind_older_profile(asked.account);
        } else if constexpr (std::is_same_v<Action, shell::SaveSessionKey>) {
          auto saved = credential_store::save(asked.account, app.account_upkeep.session_api_keys[asked.account].str());
          if (saved) app.shell_state.succeeded(shell::Refusable::save_session_key);
          else app.shell_state.refuse(shell::Refusable::save_session_key, saved.error());
        } else if constexpr (std::is_same_v<Action, shell::RescanProviders>) {
          app.rescan();
        } else if constexpr (std::is_same_v<Action, shell::InstallProvider>) {
          app.maintenance.press_install(asked.provider, app.shell_state.selected_workspace);
        } else if constexpr (std::is_same_v<Action, shell::CancelInstallation>) {
          if (!app.installer.terminal) return;
          // The upkeep reports the ended process in a later frame; a kill that failed says why.
          app.shell_state.maintenance_message = "Cancelling installation…";
          app.shell_state.maintenance_provider = app.installer.provider;
          if (auto stopped = app.installer.terminal->stop(); !stopped) app.shell_state.maintenance_message = stopped.error();
        } else if constexpr (std::is_same_v<Action, shell::OpenAddress>) {
          if (auto opened = app.context->shell().open_url(asked.address); opened) {
            app.shell_state.succeeded(shell::Refusable::open_address);
          } else {
            app.shell_state.refuse(shell::Refusable::open_address, opened.error());
          }
        } else if constexpr (std::is_same_v<Action, shell::SetRemoteAdministration>) {
          app.record([&](storage::Settings& next) {
            next.remote_administration = asked.allowed;
            return true;
          });
        } else if constexpr (std::is_same_v<Action, shell::SetReducedMotion>) {
          app.record([&](storage::Settings& next) {
            next.campus_reduced_motion = asked.reduced;
            return false;
          });
        } else if constexpr (std::is_same_v<Action, shell::SetProviderColour>) {
          app.record([&](storage::Settings& next) {
            next.campus_provider_colors.insert_or_assign(asked.provider, asked.colour);
            return false;
          });
        } else if constexpr (std::is_same_v<Action, shell::RestoreProviderColours>) {
          app.record([](storage::Settings& next) {
            next.campus_provider_colors.clear();
            return true;
          });
        } else if constexpr (std::is_same_v<Action, shell::DiscoveryPanelAction>) {
          // The sign-in's current authority goes first; a refused action is dropped.
          if (app.workspace_discovery) app.workspace_discovery->apply(asked.action, app.login ? app.login->authority() : std::nullopt);
        } else if constexpr (std::is_same_v<Action, shell::OpenRemoteView>) {
          if (app.workspace_network) app.workspace_network->open(asked);
        }
      },
      action);
}

}  // namespace

}  // namespace app_shell
