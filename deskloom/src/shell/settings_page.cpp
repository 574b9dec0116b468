// The application settings page, drawn from what the application gives it; what it was asked
// for beyond the shell's state, the forms and the typed session keys it returns as actions.

#include "shell/settings_page.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <utility>
#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"
#include "campus_visuals/visuals.hpp"
#include "product_login_view/product_login_view.hpp"
#include "provider_maintenance/provider_maintenance.hpp"
#include "theme/controls.hpp"
#include "theme/kit.hpp"
#include "theme/provider_marks.hpp"
#include "theme/widgets.hpp"
#include "workspace_discovery_view/workspace_discovery_view.hpp"

namespace shell {

namespace {

using account_cards::CardKey;
using provider_catalog::Provider;

// Both ends of the text are handed over, so the view needs no terminating zero. The font and
// colour pushed here must be popped again, or they would leak into the items that follow.
void heading(std::string_view text, float size, theme::Color colour = theme::TEXT) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// The text is copied because "%s" needs a terminated string and a view may have none. Passing it
// as an argument also keeps a percent sign in it from being read as a format.
void small_text(std::string_view text, theme::Color colour = theme::TEXT_DIM) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  ImGui::TextWrapped("%s", std::string(text).c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void spinner() { theme::busy_arc(7.0f); }

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a provider is added. The last return serves only a value outside the enumeration.
std::string_view logo_key(Provider provider) {
  switch (provider) {
    case Provider::Codex: return "Codex";
    case Provider::Claude: return "Claude";
    case Provider::Kiro: return "Kiro";
    case Provider::Cursor: return "Cursor";
    case Provider::OpenCode: return "OpenCode";
  }
  return "Codex";
}

// One sign-in button of the add-account form. The api_key flag is passed on unchanged in the
// AddAccount action.
struct Method {
  Provider provider;
  const char* label;
  bool api_key;
};
// A provider may have several entries, and its buttons appear in the order given here. Codex and
// Claude have two each, the others one; a provider without an entry would get a name field and no
// button.
constexpr Method methods[] = {
    {Provider::Codex, "Codex login", false},       {Provider::Codex, "Codex API key", true},
    {Provider::Claude, "Claude login", false},     {Provider::Claude, "Claude API key", true},
    {Provider::Kiro, "Kiro login", false},         {Provider::Cursor, "Cursor API key", true},
    {Provider::OpenCode, "OpenCode login", false},
};

// Draws the name field and one button for each sign-in method of the provider. The AddAccount
// action carries only the provider and the kind of sign-in, so whoever handles it has to take the
// name from forms.account.name, which is left untouched here, as is the open form.
void add_account_form(const storage::Settings& settings, Forms& forms, Provider provider,
                      std::vector<SettingsAction>& actions) {
  ImGui::SetNextItemWidth(std::min(260.0f, std::max(ImGui::GetContentRegionAvail().x, 1.0f)));
  theme::input_text_with_hint("##add-account-name", "Account name, e.g. Personal", &forms.account.name);
  // A blank name or a full account list disables the buttons but not the field, so the user can go
  // on typing.
  const bool valid =
      !base::text::is_blank(forms.account.name) && settings.accounts.size() < account_cards::max_accounts;
  // The sign-in methods follow the name where they fit, else wrap under it, whole.
  for (const Method& method : methods) {
    if (method.provider != provider) continue;
    theme::same_line_if_fits(theme::button_width(method.label));
    ImGui::BeginDisabled(!valid);
    const bool clicked = theme::button(method.label);
    ImGui::EndDisabled();
    if (clicked) actions.emplace_back(AddAccount{provider, method.api_key});
  }
}

// Draws the provider's tile, its title with the number of cards, and the button that opens or
// closes its add-account form. The form itself is drawn by account_cards_body, which reads the
// same shell.cards.add_form.
void group_header(ShellState& shell, Provider provider, std::size_t count) {
  theme::vertical_space(6);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float right = at.x + ImGui::GetContentRegionAvail().x;
  ImGui::Dummy(ImVec2(34, 34));
  theme::provider_tile(ImGui::GetWindowDrawList(), ImRect(at, ImVec2(at.x + 34, at.y + 34)), logo_key(provider));
  ImGui::SameLine(0, 10);
  ImGui::BeginGroup();
  heading(fmt::format("{} accounts", provider_catalog::display_name(provider)), 16.0f);
  small_text(fmt::format("{} total", count));
  ImGui::EndGroup();
  const bool open = shell.cards.add_form == provider;
  const ImVec2 label = ImGui::CalcTextSize("+ Add account");
  const float width = label.x + 24;
  // SameLine counts from the window's content, not from the screen, so the window position is
  // taken off and the scroll added. If the result would be negative it becomes 0, which ImGui
  // takes as "right after the last item", here the title group.
  ImGui::SameLine(std::max(right - width - ImGui::GetWindowPos().x + ImGui::GetScrollX(), 0.0f));
  // The screen position keeps the button right-aligned but never left of where SameLine put it.
  // With right at 900 and a width of 140 it starts at 760. The vertical offset of 17 - 12 centres
  // a button 24 high on the tile of 34.
  ImGui::SetCursorScreenPos(ImVec2(std::max(right - width, ImGui::GetCursorScreenPos().x), at.y + 17 - 12));
  if (theme::ghost("+ Add account", theme::CYAN, open, true).clicked) {
    // add_form holds a single provider, so opening one group's form closes that of another, and
    // pressing the button of the open one empties it.
    shell.cards.add_form = open ? std::nullopt : std::optional<Provider>(provider);
  }
}

void older_profiles_body(const std::vector<OlderProfile>& older, std::vector<SettingsAction>& actions) {
  small_text("These older profiles have no saved workspace binding. Assign a profile to this workspace's "
             "environment, then sign in there if needed. Credentials are not transferred between Windows and WSL.");
  // The choice is kept until the loop is done, so a frame adds one BindOlderProfile at most.
  std::optional<std::uint64_t> bind;
  for (const OlderProfile& profile : older) {
    const accounts::ProviderAccount& account = profile.account;
    // The id keeps buttons with the same label apart when two profiles share a name. ImGui takes
    // an int here, so the account id is cut to its low 31 bits and stays non-negative.
    ImGui::PushID(static_cast<int>(account.id & 0x7fffffff));
    // A profile in use stays in the list, but its button cannot be pressed.
    ImGui::BeginDisabled(profile.in_use);
    const std::string label = fmt::format("Use {} in this environment", base::text::first_chars(account.name, 80));
    if (theme::button(label.c_str())) bind = account.id;
    ImGui::EndDisabled();
    ImGui::PopID();
  }
  if (bind) actions.emplace_back(BindOlderProfile{*bind});
}

// Drawn only for a provider whose executable was found, since it needs the command. The first
// button changes the forms and the shell directly, while the sign-in buttons only add actions for
// the caller to carry out.
void provider_sign_in_row(ShellState& shell, Forms& forms, Provider provider, const providers::Command& command,
                          std::vector<SettingsAction>& actions) {
  // Copies the found program and its arguments into the terminal form, opens that form and leaves
  // the settings page. The account chosen in the form is not changed.
  if (theme::button("Use this provider")) {
    forms.terminal.command = command.program;
    forms.terminal.args = format_form_args(command.args);
    forms.terminal.open = true;
    shell.settings_page_open = false;
  }
  // Kiro gets an explanation in place of the sign-in buttons, so this return must come before
  // them.
  if (provider == Provider::Kiro) {
    ImGui::SameLine();
    small_text("The existing computer login is shown above. To add another Kiro identity, use Kiro login under "
               "Provider accounts; Loomhall will open that named profile directly.");
    return;
  }
  // The sign-in buttons follow on the row where they fit, else on the next, whole.
  theme::same_line_if_fits(theme::button_width("Sign in with subscription"));
  // The empty account means that no saved account is named. The last value tells the device code
  // sign-in (true) from the usual one (false).
  if (theme::button("Sign in with subscription")) actions.emplace_back(SignIn{provider, std::nullopt, false});
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Opens the provider-owned browser sign-in flow in a temporary terminal desk");
  if (provider == Provider::Codex) {
    theme::same_line_if_fits(theme::button_width("Use device code instead"));
    if (theme::button("Use device code instead")) actions.emplace_back(SignIn{provider, std::nullopt, true});
  }
}

// Remembers where the last item was drawn, for the page's tests and hands.
void remember(ShellState& shell, Provider provider, std::string_view label) {
  // ImGui reports the rectangle of the last item submitted, so this has to be called right after
  // the item it is meant for, before any other is drawn.
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  // The key joins the provider's display name and the label with a colon, which keeps equally
  // labelled buttons of different rows apart. Drawing the same one again replaces its rectangle.
  shell.provider_buttons.insert_or_assign(fmt::format("{}:{}", provider_catalog::display_name(provider), label),
                                          gui::Rect{min.x, min.y, max.x, max.y});
}

// Plain text coloured and made clickable. A click only adds an OpenAddress action, with its own
// copy of the address because the view may not outlive the frame.
void web_link(std::string_view text, std::string_view address, std::vector<SettingsAction>& actions) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::CYAN));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (ImGui::IsItemClicked()) actions.emplace_back(OpenAddress{std::string(address)});
}

// The session API key of a provider that takes one: held in memory for this run only, never
// saved, and put into the environment of the provider processes started from now on.
void session_key_row(ShellState& shell, base::SecretText (&provider_keys)[3], Provider provider) {
  // A provider that lacks either the slot or the variable gets a sentence about its own sign-in
  // and no field. The slot is used as an index into the three keys, so it must stay below 3.
  const auto slot = provider_maintenance::api_key_slot(provider);
  const auto variable = provider_maintenance::api_key_variable(provider);
  if (!slot || !variable) {
    small_text(fmt::format("Uses the {} account on this computer. Sign-in is managed by the provider.",
                           provider_catalog::display_name(provider)));
    return;
  }
  base::SecretText& key = provider_keys[*slot];
  const std::string hint = fmt::format("Optional {}", *variable);
  // 110 is kept free on the right for the "Clear key" button that shares the line, and the field
  // grows to 360 at most.
  ImGui::SetNextItemWidth(std::min(ImGui::GetContentRegionAvail().x - 110, 360.0f));
  theme::secret_input_with_hint("##session-api-key", hint.c_str(), &key);
  remember(shell, provider, "Session API key");
  ImGui::SameLine();
  // The state is read before the click is handled, so Begin and End of the disabled block always
  // match.
  ImGui::BeginDisabled(key.empty());
  const bool clear = theme::button("Clear key");
  ImGui::EndDisabled();
  remember(shell, provider, "Clear key");
  // Overwritten before it is let go, so that the key does not linger in freed memory.
  if (clear) key.clear();
  // Asked again after a possible clear, so the sentence fits the new state in the very frame of
  // the click.
  small_text(key.empty() ? "No API key set. Provider-owned sign-in remains available."
                         : "API key is held in memory for this Loomhall session only and injected into new provider "
                           "processes.");
}

// The hover text of the item just drawn, above it rather than under the pointer, where it would
// cover the line its row shows below the button; beside it where the window leaves no room above.
void hover_text_above_item(const char* text) {
  // The tooltip does not exist yet when its place is chosen, so its size is worked out from the
  // text and the window padding on both sides.
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 text_size = ImGui::CalcTextSize(text);
  const ImVec2 size(text_size.x + 2 * style.WindowPadding.x, text_size.y + 2 * style.WindowPadding.y);
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImVec2 at(min.x, min.y - style.ItemSpacing.y - size.y);
  // With an item at y 300, a tooltip 30 high and a spacing of 8, it goes to 262. For an item at y
  // 20 the result is -18, so it moves to the right of the item, level with its top.
  if (at.y < 0) at = ImVec2(max.x + style.ItemSpacing.x, min.y);
  // The inner max keeps the upper bound from falling below 0 when the text is wider than the
  // display, since std::clamp requires ordered bounds.
  at.x = std::clamp(at.x, 0.0f, std::max(ImGui::GetIO().DisplaySize.x - size.x, 0.0f));
  ImGui::SetNextWindowPos(at);
  ImGui::SetTooltip("%s", text);
}

// The line of sign-ins and installations on the row of the provider it is about. The row keeps
// the room the line took while the page stays open: a line that moves to another provider's row
// leaves this one as tall as it was, so that the rows below, and the button just pressed, stay
// where they were under the pointer.
void maintenance_line(const ShellState& shell, Provider provider) {
  // The value lives in the window's storage under an id that includes the provider pushed by the
  // caller, so each row remembers its own room. The reference holds only until another value is
  // added to that storage, so nothing that does so may be put between here and the last line.
  float& room = *ImGui::GetStateStorage()->GetFloatRef(ImGui::GetID("##maintenance-line-room"), 0.0f);
  // The remembered heights are dropped when the window appears again, so old messages leave no
  // gaps on a newly opened page.
  if (ImGui::IsWindowAppearing()) room = 0;
  const float top = ImGui::GetCursorPosY();
  if (shell.maintenance_provider == provider && !shell.maintenance_message.empty())
    ImGui::TextWrapped("%s", shell.maintenance_message.c_str());
  // Suppose a message took 40 and then moves to another row. Here used is 0 and room is 40; with
  // an item spacing of 8 the dummy is 32 high, and the spacing after it makes up the 40 again.
  const float used = ImGui::GetCursorPosY() - top;
  // Either no line or whole lines of text short: always more than the spacing a dummy adds.
  if (used < room) ImGui::Dummy(ImVec2(0, std::max(room - used - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
  // The room only grows, so a shorter message later does not pull up the rows below.
  room = std::max(room, used);
}

// There is one installer for all providers, so while it is not idle the install button of every
// row is disabled. The click only adds an action; progress shows in the row's line and in
// installer_output.
void install_row(ShellState& shell, const InstallerView& installer, Provider provider,
                 std::vector<SettingsAction>& actions) {
  const auto package = provider_catalog::npm_package(provider);
  if (package) small_text(fmt::format("Loomhall-managed npm package: {}", *package));
  else small_text("Runs the provider's official installation command with your user permissions.");
  ImGui::BeginDisabled(!installer.idle);
  const std::string label(provider_maintenance::install_label(provider));
  const bool clicked = theme::button(label.c_str());
  ImGui::EndDisabled();
  // This and the hover test below both refer to the last item, so nothing may be drawn between the
  // button and them.
  remember(shell, provider, label);
  // Without this flag ImGui reports no hover for a disabled item, and the hint would vanish while
  // an installation runs.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    hover_text_above_item("Installer output stays visible below and can be cancelled; Loomhall rescans when it exits");
  }
  if (clicked) actions.emplace_back(InstallProvider{provider});
  maintenance_line(shell, provider);
  if (auto guide = provider_maintenance::guide_address(provider)) {
    web_link(fmt::format("Review {} installation guide", provider_catalog::display_name(provider)), *guide, actions);
  }
}

// The installer terminal's screen below the providers, with its cancel button while it runs.
void installer_output(const InstallerView& installer, std::vector<SettingsAction>& actions) {
  // The elapsed time does not depend on shown, so it can stand without a screen below it. The
  // limit is divided in whole numbers: a count of 150 would read as 2 minutes.
  if (installer.elapsed_seconds) {
    small_text(fmt::format("Elapsed: {}s · automatic stop after {} minutes", *installer.elapsed_seconds,
                           provider_maintenance::installer_limit.count() / 60));
  }
  if (!installer.shown) return;
  // Only the spinner and the cancel button depend on running; the output stays readable after the
  // installer has ended, as long as shown is set.
  if (installer.running) {
    spinner();
    ImGui::SameLine();
    if (theme::button("Cancel installation")) actions.emplace_back(CancelInstallation{});
  }
  const std::string& screen = installer.screen;
  ImFont* mono = theme::font(gui::Family::Monospace, 12.0f);
  // As tall as the text, at most 180; a line wider than the area brings the sideways bar, whose
  // height is added so that a short output still needs no scrolling up and down.
  ImGui::PushFont(mono);
  // CalcTextSize measures with the current font, so the monospace font has to be pushed around it,
  // or the height would not fit the text drawn later.
  const ImVec2 text = ImGui::CalcTextSize(screen.c_str());
  ImGui::PopFont();
  const ImGuiStyle& style = ImGui::GetStyle();
  const float width = ImGui::GetContentRegionAvail().x;
  const bool sideways = text.x + 2 * style.WindowPadding.x > width;
  // With a padding of 8 and a bar of 14, text 100 high gives 130 with the bar and 116 without.
  // Text 10 high is raised to 64, and text 400 high is held at 180 and scrolls.
  const float height =
      std::clamp(text.y + 2 * style.WindowPadding.y + (sideways ? style.ScrollbarSize : 0.0f), 64.0f, 180.0f);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, theme::col(theme::RAISED));
  ImGui::BeginChild("installer-output", ImVec2(width, height), true, ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::PushFont(mono);
  // Drawn without formatting, so percent signs in the installer's output appear as they are.
  ImGui::TextUnformatted(screen.c_str());
  ImGui::PopFont();
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

// The campus colour of a provider the user has not recoloured.
theme::Color campus_default_color(std::string_view display_name) {
  return campus_visuals::provider_color(display_name);
}

// "Campus appearance": reduced motion and the robots' provider colours.
void campus_appearance(const storage::Settings& settings, std::vector<SettingsAction>& actions) {
  // The settings are read-only here, so the checkbox works on a copy and a change leaves as an
  // action.
  bool reduced = settings.campus_reduced_motion;
  if (theme::checkbox("Reduced motion · static campus badges", &reduced)) actions.emplace_back(SetReducedMotion{reduced});
  small_text("Robot colors follow the provider. Manager roles keep their distinct silhouettes.");
  for (provider_catalog::Provider provider : provider_catalog::all) {
    const std::string name(provider_catalog::display_name(provider));
    const auto& overrides = settings.campus_provider_colors;
    std::array<std::uint8_t, 3> shown;
    // Overrides are stored under the provider's display name, the same name that SetProviderColour
    // carries. A provider without one shows its default colour.
    if (auto stored = overrides.find(name); stored != overrides.end()) {
      shown = stored->second;
    } else {
      const theme::Color colour = campus_default_color(name);
      shown = {colour.r, colour.g, colour.b};
    }
    // The colour editor works with fractions from 0 to 1, while the settings hold bytes from 0 to
    // 255.
    float edited[3] = {shown[0] / 255.0f, shown[1] / 255.0f, shown[2] / 255.0f};
    // All the editors share one label, so the provider's name has to make their ids differ.
    ImGui::PushID(name.c_str());
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(name.c_str());
    ImGui::SameLine(140);
    // True in each frame in which the colour changes, so dragging in the picker can add an action
    // frame after frame.
    if (ImGui::ColorEdit3("##provider-color", edited, ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel)) {
      std::array<std::uint8_t, 3> colour;
      // Rounding instead of cutting off brings an untouched channel back to its own byte; 0.5
      // gives 127.5 and so 128. The clamp keeps the result within a byte before the cast.
      for (int i = 0; i < 3; ++i) colour[i] = static_cast<std::uint8_t>(std::lround(std::clamp(edited[i], 0.0f, 1.0f) * 255));
      actions.emplace_back(SetProviderColour{name, colour});
    }
    ImGui::PopID();
  }
  if (theme::button("Restore provider colors")) actions.emplace_back(RestoreProviderColours{});
}

}  // namespace

// Draws the page down to the "Provider accounts" heading. A null login, discovery or remote leaves
// out its panel. The account panel works on the login controller itself; changes to the settings
// leave as actions.
void settings_page_top(gui::Context& context, product_login::ProductLoginController* login,
                       const workspace_discovery::DiscoveryProjection* discovery,
                       const workspace_network_view::Directory* remote, const storage::Settings& settings,
                       bool reveal_account, std::vector<SettingsAction>& actions) {
  if (reveal_account) ImGui::SetScrollY(0.0f);
  heading("Application settings", 22.0f);
  theme::vertical_space(6);
  ImGui::Separator();
  // This applies to the next item only, so it has to stand directly before the account's section
  // header. It opens the section even if the user had folded it.
  if (reveal_account) ImGui::SetNextItemOpen(true);
  if (login && theme::section_header("Morvane product account", ImGuiTreeNodeFlags_DefaultOpen)) {
    product_login_view::product_login_panel(context, *login);
  }
  ImGui::Separator();
  small_text("Your Morvane account is separate from the provider accounts below.");
  if (discovery) {
    auto frame = workspace_discovery_view::workspace_discovery_panel(context, *discovery);
    if (frame.clicked) actions.emplace_back(DiscoveryPanelAction{*frame.clicked});
  } else {
    ImGui::Separator();
  }
  // The box edits a copy, so until the action has been carried out the next frame shows the stored
  // value again.
  bool administration = settings.remote_administration;
  if (theme::checkbox("Allow workspace administration from my signed-in devices", &administration) &&
      administration != settings.remote_administration) {
    actions.emplace_back(SetRemoteAdministration{administration});
  }
  small_text(remote_administration_help);
  if (remote) {
    if (auto opened = workspace_network_view::open_workspace_panel(*remote)) actions.emplace_back(std::move(*opened));
  }
  if (theme::section_header("Campus appearance")) campus_appearance(settings, actions);
  theme::vertical_space(10);
  heading("Provider accounts", 18.0f);
}

// Returns whether a refresh was asked for, unlike the older profiles' buttons, which add actions.
// While busy the button is disabled and a spinner stands beside it.
bool account_cards_header(const std::vector<OlderProfile>& older, bool busy, std::vector<SettingsAction>& actions) {
  // Older profiles, above the header row.
  if (!older.empty()) {
    if (theme::section_header("Older profiles without a saved environment")) older_profiles_body(older, actions);
  }
  ImGui::AlignTextToFramePadding();
  ImGui::PushFont(theme::font(gui::Family::Monospace, 13.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::CYAN));
  ImGui::TextUnformatted("CONNECTED ACCOUNTS");
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::SameLine();
  ImGui::BeginDisabled(busy);
  const bool refresh = theme::button("Refresh accounts");
  ImGui::EndDisabled();
  if (busy) {
    ImGui::SameLine();
    spinner();
  }
  small_text("Reads existing provider logins — no conversation or model prompt. Account details stay in these private "
             "settings.");
  small_text("Use for new agents selects the account new agents of that provider start with; already-running agents "
             "keep theirs.");
  return refresh;
}

// Sorts the cards into provider groups, then draws each group with its header, its add-account
// form if open, and its grid of cards. Choosing an account for new agents changes the form at
// once; the other card buttons add actions.
void account_cards_body(const AccountCardsInputs& inputs, ShellState& shell, Forms& forms,
                        std::map<std::uint64_t, base::SecretText>& account_keys, std::vector<SettingsAction>& actions) {
  const std::vector<CardKey>& keys = inputs.keys;
  // Groups in the order of their first card; the computer login is left out where a saved
  // account of the provider reports the same identity.
  auto saved_account = [&](std::uint64_t id) -> const accounts::ProviderAccount* {
    for (const accounts::ProviderAccount& account : inputs.settings.accounts) {
      if (account.id == id) return &account;
    }
    return nullptr;
  };
  // Null for a card that has no check result yet.
  auto checked = [&](const CardKey& key) -> const account_cards::Checked* {
    auto found = shell.cards.results.find(key);
    return found == shell.cards.results.end() ? nullptr : &found->second;
  };
  std::vector<std::pair<Provider, std::vector<CardKey>>> groups;
  std::vector<std::uint64_t> matching_login;
  for (const CardKey& key : keys) {
    if (!key.account) {
      // Say the Codex login and account 7 report the same identity and account 9 another. The
      // login's card is left out, 7 goes into matching_login, and the group shows 7 and 9.
      const auto identity = account_cards::snapshot_identity(key.provider != Provider::Codex, checked(key));
      bool replaced = false;
      // Without this test, a login and an account that both have no identity yet would compare
      // equal, and the login's card would disappear.
      if (identity) {
        // The search goes on after a match, so that every saved account with this identity is
        // recorded for in_use.
        for (const CardKey& other : keys) {
          if (!other.account || other.provider != key.provider) continue;
          if (account_cards::snapshot_identity(key.provider != Provider::Codex, checked(other)) == identity) {
            matching_login.push_back(*other.account);
            replaced = true;
          }
        }
      }
      if (replaced) continue;
    }
    // A linear search over a vector keeps the groups in the order in which they were first met,
    // which a map sorted by provider would not.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key.provider; });
    if (group == groups.end()) group = groups.insert(groups.end(), {key.provider, {}});
    group->second.push_back(key);
  }
  // An account chosen in the terminal form marks its card alone. With none chosen, the computer
  // login is in use, along with the saved accounts that stand in for its card.
  auto in_use = [&](const CardKey& key) {
    if (forms.terminal.account) return key.account == forms.terminal.account;
    return !key.account ||
           std::find(matching_login.begin(), matching_login.end(), *key.account) != matching_login.end();
  };

  // Both are rebuilt in each frame, so a card that is gone leaves no rectangle behind.
  shell.card_rects.clear();
  shell.session_key_fields.clear();
  for (const auto& [provider, members] : groups) {
    // Cards are numbered from 0 in each group, so the provider's id is needed to tell the first
    // card of one group from that of another.
    ImGui::PushID(static_cast<int>(provider));
    group_header(shell, provider, members.size());
    if (shell.cards.add_form == provider) {
      theme::vertical_space(4);
      add_account_form(inputs.settings, forms, provider, actions);
    }
    theme::vertical_space(6);
    const account_cards::Grid grid = account_cards::grid_for(ImGui::GetContentRegionAvail().x);
    for (std::size_t i = 0; i < members.size(); ++i) {
      const CardKey& key = members[i];
      // Each card but the first of its row continues the line. With three columns, cards 0, 3 and
      // 6 begin a row.
      if (i % static_cast<std::size_t>(grid.columns) != 0) ImGui::SameLine(0, account_cards::card_gap);
      const accounts::ProviderAccount* saved = key.account ? saved_account(*key.account) : nullptr;
      account_cards::CardInput input;
      input.key = key;
      // Also the title for a key whose account is no longer in the settings, because saved is null
      // then.
      input.title = saved ? saved->name : fmt::format("{} · existing login", provider_catalog::display_name(provider));
      input.checked = checked(key);
      input.api_key = saved && saved->api_key;
      input.in_use = in_use(key);
      input.width = grid.card_width;
      input.now = inputs.now;
      ImRect session_key_field;
      if (input.api_key) {
        // The first use creates an empty key for the account. Elements of a std::map keep their
        // address when others are added, so the pointer stays good. api_key is set only for a
        // saved account, so key.account has a value here.
        input.session_key = &account_keys[*key.account];
        input.session_key_field = &session_key_field;
      }
      ImGui::PushID(static_cast<int>(i));
      // The card writes the place of its key field through the pointer given above. That is a
      // local of this turn of the loop, so it is copied into the shell below.
      const auto [action, rect] = account_cards::card(input);
      ImGui::PopID();
      shell.card_rects.emplace_back(key, gui::Rect{rect.Min.x, rect.Min.y, rect.Max.x, rect.Max.y});
      if (input.session_key) {
        shell.session_key_fields.insert_or_assign(
            *key.account, gui::Rect{session_key_field.Min.x, session_key_field.Min.y, session_key_field.Max.x,
                                    session_key_field.Max.y});
      }
      switch (action) {
        case account_cards::CardAction::None: break;
        // On the computer login's card key.account is empty, so this clears the choice and new
        // agents go back to that login.
        case account_cards::CardAction::UseForNewAgents: forms.terminal.account = key.account; break;
        case account_cards::CardAction::SignIn: actions.emplace_back(SignIn{provider, key.account, false}); break;
        case account_cards::CardAction::SignInWithDeviceCode:
          actions.emplace_back(SignIn{provider, key.account, true});
          break;
        // The action names only the account; the typed key itself stays in account_keys.
        case account_cards::CardAction::SaveInVault: actions.emplace_back(SaveSessionKey{*key.account}); break;
      }
      // Closes a full row and also the last, unfilled one: with five cards in three columns, after
      // cards 2 and 4. The item spacing is taken off the gap because ImGui adds it between items
      // by itself.
      if (i % static_cast<std::size_t>(grid.columns) == static_cast<std::size_t>(grid.columns) - 1 ||
          i + 1 == members.size()) {
        theme::vertical_space(account_cards::card_gap - ImGui::GetStyle().ItemSpacing.y);
      }
    }
    theme::vertical_space(8);
    ImGui::PopID();
  }

  // Taking the request out of the shell while reading it makes sure it is sent once and not again
  // in the next frame.
  if (auto request = std::exchange(shell.pending_sign_in, std::nullopt))
    actions.emplace_back(SignIn{request->first, request->second, false});
  theme::vertical_space(10);
}

// Draws one framed card per provider with its key, sign-in and installation rows, then the
// installer's output. The list comes from the last scan, and its rows are shown even while a new
// scan runs.
void providers_and_installations(const LocatedProviders& providers, bool scanning, const InstallerView& installer,
                                 ShellState& shell, Forms& forms, base::SecretText (&provider_keys)[3],
                                 std::vector<SettingsAction>& actions) {
  ImGui::TextWrapped(
      "Codex and Kiro profiles use separate provider homes. Codex uses provider-managed credential storage; Kiro uses "
      "its supported KIRO_HOME profile override. Cursor profiles use API keys. OpenCode profiles keep provider-owned "
      "login and state in separate XDG directories. Claude Code profiles each get their own CLAUDE_CONFIG_DIR, the "
      "directory Claude Code documents for holding several logins; sign in to each through Claude Code's own browser "
      "flow, and Deskloom never reads or copies its credentials.");
  ImGui::Separator();
  // The request is cleared as it is met, or the page would jump back here in every frame. The
  // scroll goes to the current cursor position, so this must stay right above the heading.
  if (shell.reveal == SettingsSection::providers) {
    shell.reveal = SettingsSection::none;
    ImGui::SetScrollHereY(0.0f);
  }
  heading("Providers and installations", 12.0f, theme::TEXT_DIM);
  theme::vertical_space(6);
  if (scanning) {
    spinner();
    ImGui::SameLine();
    ImGui::TextUnformatted("Searching PATH and standard install locations…");
  }
  ImGui::BeginDisabled(scanning);
  if (theme::button("Rescan this computer")) actions.emplace_back(RescanProviders{});
  ImGui::EndDisabled();
  ImGui::TextWrapped("Use guided provider-owned subscription sign-in, or enter an optional session-only API key. Keys "
                     "are masked and never saved by Loomhall.");
  // Emptied before the rows, whose calls to remember fill it again for this frame.
  shell.provider_buttons.clear();
  for (const auto& [provider, command] : providers) {
    ImGui::PushID(static_cast<int>(provider));
    theme::vertical_space(4);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The card's height is known only once its content is laid out, so the slot is opened before
    // the content and painted after it.
    theme::Slots slots(list, 1);
    ImGui::SetCursorScreenPos(ImVec2(at.x + 16, at.y + 16));
    ImGui::BeginGroup();
    // The wrap position counts from the window, hence GetCursorPos and not the screen position. Of
    // the width, 16 is left free on either side: a card 600 wide wraps its text at 568.
    ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + std::max(width - 32, 1.0f));
    heading(provider_catalog::display_name(provider), 15.0f);
    session_key_row(shell, provider_keys, provider);
    // A provider that was not found gets no sign-in buttons, but still its key row and its
    // installation row.
    if (command) {
      ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::GREEN));
      ImGui::TextUnformatted("Executable found on this computer");
      ImGui::PopStyleColor();
      small_text(base::text::first_chars(command->program, 400));
      provider_sign_in_row(shell, forms, provider, *command, actions);
    } else {
      ImGui::TextUnformatted("Not found on this computer");
    }
    install_row(shell, installer, provider, actions);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    // After EndGroup the last item is the whole group, so this is the lower edge of all the
    // content plus the padding.
    const float bottom = ImGui::GetItemRectMax().y + 16;
    slots.paint(0);
    list->AddRect(at, ImVec2(at.x + width, bottom), theme::col(theme::HAIRLINE), 2.0f, 0, 1.0f);
    slots.finish();
    // The cursor goes back to the corner and one dummy claims the whole card, so that the next one
    // starts below the frame. From y 100 to a bottom of 300 the dummy is 200 high.
    ImGui::SetCursorScreenPos(at);
    ImGui::Dummy(ImVec2(width, bottom - at.y));
    ImGui::PopID();
  }
  small_text("Installs require internet and run downloaded npm/vendor installer code with your OS user permissions. "
             "Kiro and Cursor use provider-managed locations and may update your user PATH or shell profile. "
             "Sign-in remains provider-owned.");
  web_link("Get Node.js (includes npm)", "https://nodejs.org/en/download", actions);
  // A message with a provider is drawn in that provider's row by maintenance_line; only one
  // without a provider appears here, so none shows twice.
  if (!shell.maintenance_provider && !shell.maintenance_message.empty())
    ImGui::TextWrapped("%s", shell.maintenance_message.c_str());
  installer_output(installer, actions);
}

}  // namespace shell
