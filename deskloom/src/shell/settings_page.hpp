#pragma once
// The application settings page: the account-wide choices, the provider accounts with their
// cards and checks, and the providers found on this computer with their sign-in row. It draws
// from what it is given, changes only the shell's state, the forms and the session keys typed
// into it, and returns what else was asked for, in the order it was asked; the application
// carries that out right after the page (app_shell/settings_page.cpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "account_cards/account_cards.hpp"
#include "storage/provider_account.hpp"
#include "base/clock.hpp"
#include "base/secret_bytes.hpp"
#include "gui/context.hpp"
#include "providers/provider_catalog.hpp"
#include "shell/dialogs.hpp"
#include "shell/forms.hpp"
#include "shell/shell_state.hpp"
#include "storage/settings.hpp"
#include "workspace_discovery/controller.hpp"
#include "workspace_network_view/workspace_network_view.hpp"

namespace product_login {
class ProductLoginController;
}

namespace shell {

// The provider's own sign-in for a saved account (none: the computer's login).
struct SignIn {
  provider_catalog::Provider provider;
  std::optional<std::uint64_t> account;
  bool device_code = false;
};
// A sign-in method of the add-account form, for the name typed in the form.
struct AddAccount {
  provider_catalog::Provider provider;
  bool api_key = false;
};
// "Use {} in this environment" of an older profile.
struct BindOlderProfile {
  std::uint64_t account = 0;
};
// "Save in vault" of an API-key account's card: its session key goes to the credential store.
struct SaveSessionKey {
  std::uint64_t account = 0;
};
struct RefreshAccounts {};
struct RescanProviders {};
// Installs or updates the provider for the selected workspace.
struct InstallProvider {
  provider_catalog::Provider provider;
};
struct CancelInstallation {};
struct OpenAddress {
  std::string address;
};
struct SetRemoteAdministration {
  bool allowed = false;
};
// Under the administration checkbox: what turning it on really allows, in plain words.
inline constexpr std::string_view remote_administration_help =
    "When this is on, your other signed-in devices can start programs and type into terminals on this computer.";
// The campus choices of one frame are saved together once they are all made; "Restore provider
// colors" saves at once.
struct SetReducedMotion {
  bool reduced = false;
};
struct SetProviderColour {
  std::string provider;
  std::array<std::uint8_t, 3> colour{};
};
struct RestoreProviderColours {};
// "Refresh" or "Retry" of the devices panel.
struct DiscoveryPanelAction {
  workspace_discovery::DiscoveryAction action;
};
// "Open view" of a remote workspace.
using OpenRemoteView = workspace_network_view::OpenRequest;
using SettingsAction = std::variant<SignIn, AddAccount, BindOlderProfile, SaveSessionKey, RefreshAccounts,
                                    RescanProviders, InstallProvider, CancelInstallation, OpenAddress,
                                    SetRemoteAdministration, SetReducedMotion, SetProviderColour,
                                    RestoreProviderColours, DiscoveryPanelAction, OpenRemoteView>;

// The session keys typed on the page: one per provider that takes one, and one per API-key
// account. Held in memory for this run only.
struct SessionKeys {
  base::SecretText (&providers)[3];
  std::map<std::uint64_t, base::SecretText>& accounts;
};

// The top of the page, down to the "Provider accounts" heading; `login` is none before the
// product sign-in exists, `discovery` before workspace discovery does, `remote` before the
// workspace network does. With `reveal_account` the page scrolls to its top with the product
// account's section open.
void settings_page_top(gui::Context& context, product_login::ProductLoginController* login,
                       const workspace_discovery::DiscoveryProjection* discovery,
                       const workspace_network_view::Directory* remote, const storage::Settings& settings,
                       bool reveal_account, std::vector<SettingsAction>& actions);

// What the header of the account cards shows.
struct OlderProfile {
  accounts::ProviderAccount account;
  // A structured agent, a terminal agent or a launch names it: it cannot be bound.
  bool in_use = false;
};
// The older profiles and the header row; `busy` while account checks run. True: "Refresh accounts".
bool account_cards_header(const std::vector<OlderProfile>& older, bool busy, std::vector<SettingsAction>& actions);

// The cards of `keys` in groups by provider, with each group's add-account form.
struct AccountCardsInputs {
  const std::vector<account_cards::CardKey>& keys;
  const storage::Settings& settings;
  base::MonoTime now;
};
void account_cards_body(const AccountCardsInputs& inputs, ShellState& shell, Forms& forms,
                        std::map<std::uint64_t, base::SecretText>& account_keys, std::vector<SettingsAction>& actions);

// The installer terminal as the page shows it.
struct InstallerView {
  // An installer terminal exists; its screen and whether its process still runs.
  bool shown = false;
  bool running = false;
  std::string screen;
  // Nothing installs now: a new installation may start.
  bool idle = true;
  // While the installer runs: the whole seconds since it started.
  std::optional<std::int64_t> elapsed_seconds;
};
// "Providers and installations": the located providers, the rescan while `scanning`, and the
// installer's output.
void providers_and_installations(const LocatedProviders& providers, bool scanning, const InstallerView& installer,
                                 ShellState& shell, Forms& forms, base::SecretText (&provider_keys)[3],
                                 std::vector<SettingsAction>& actions);

}  // namespace shell
