// The application settings page: the account-wide choices, the provider accounts with their
// cards and checks, and the providers found on this computer with their sign-in row. Product
// sign-in, devices and remote workspaces join the page with their subsystems.

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "account_cards/account_cards.hpp"
#include "campus_visuals/visuals.hpp"
#include "base/text.hpp"
#include "credential_store/credential_store.hpp"
#include "deskloom.hpp"
#include "product_login_view/product_login_view.hpp"
#include "provider_maintenance/provider_maintenance.hpp"
#include "theme/controls.hpp"
#include "theme/kit.hpp"
#include "theme/provider_marks.hpp"
#include "theme/widgets.hpp"

namespace deskloom {

namespace {

using account_cards::CardKey;

void space(float height) { ImGui::Dummy(ImVec2(0, height)); }

void heading(std::string_view text, float size, theme::Color colour = theme::TEXT) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void small_text(std::string_view text, theme::Color colour = theme::TEXT_DIM) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  ImGui::TextWrapped("%s", std::string(text).c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void spinner() { theme::busy_arc(7.0f); }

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

struct Method {
  Provider provider;
  const char* label;
  bool api_key;
};
constexpr Method methods[] = {
    {Provider::Codex, "Codex login", false},       {Provider::Codex, "Codex API key", true},
    {Provider::Claude, "Claude login", false},     {Provider::Claude, "Claude API key", true},
    {Provider::Kiro, "Kiro login", false},         {Provider::Cursor, "Cursor API key", true},
    {Provider::OpenCode, "OpenCode login", false},
};

const providers::Command* located(const Deskloom& app, Provider provider) {
  for (const auto& [entry, command] : app.providers) {
    if (entry == provider && command) return &*command;
  }
  return nullptr;
}

void sign_in(Deskloom& app, Provider provider, std::optional<std::uint64_t> account, bool device_code) {
  const providers::Command* command = located(app, provider);
  if (!command) {
    app.status = fmt::format("Locate {} first", provider_catalog::display_name(provider));
    return;
  }
  app.start_account_login_mode(provider, *command, account, device_code);
}

void add_account_form(Deskloom& app, Provider provider) {
  ImGui::SetNextItemWidth(260);
  theme::input_text_with_hint("##add-account-name", "Account name, e.g. Personal", &app.forms.account.name);
  const bool valid = !base::text::is_blank(app.forms.account.name) &&
                     app.settings().accounts.size() < account_cards::max_accounts;
  for (const Method& method : methods) {
    if (method.provider != provider) continue;
    ImGui::SameLine();
    ImGui::BeginDisabled(!valid);
    const bool clicked = theme::button(method.label);
    ImGui::EndDisabled();
    if (clicked) app.add_provider_account(provider, method.api_key);
  }
}

void group_header(Deskloom& app, Provider provider, std::size_t count) {
  space(6);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float right = at.x + ImGui::GetContentRegionAvail().x;
  ImGui::Dummy(ImVec2(34, 34));
  theme::provider_tile(ImGui::GetWindowDrawList(), ImRect(at, ImVec2(at.x + 34, at.y + 34)), logo_key(provider));
  ImGui::SameLine(0, 10);
  ImGui::BeginGroup();
  heading(fmt::format("{} accounts", provider_catalog::display_name(provider)), 16.0f);
  small_text(fmt::format("{} total", count));
  ImGui::EndGroup();
  const bool open = app.shell_state.cards.add_form == provider;
  const ImVec2 label = ImGui::CalcTextSize("+ Add account");
  const float width = label.x + 24;
  ImGui::SameLine(std::max(right - width - ImGui::GetWindowPos().x + ImGui::GetScrollX(), 0.0f));
  ImGui::SetCursorScreenPos(ImVec2(std::max(right - width, ImGui::GetCursorScreenPos().x), at.y + 17 - 12));
  if (theme::ghost("+ Add account", theme::CYAN, open, true).clicked) {
    app.shell_state.cards.add_form = open ? std::nullopt : std::optional<Provider>(provider);
  }
}

void older_profiles_body(Deskloom& app, const std::vector<accounts::ProviderAccount>& older) {
  small_text("These older profiles have no saved workspace binding. Assign a profile to this workspace's "
             "environment, then sign in there if needed. Credentials are not transferred between Windows and WSL.");
  std::optional<std::uint64_t> bind;
  for (const accounts::ProviderAccount& account : older) {
    ImGui::PushID(static_cast<int>(account.id & 0x7fffffff));
    ImGui::BeginDisabled(app.account_in_use(account.id));
    const std::string label = fmt::format("Use {} in this environment", base::text::first_chars(account.name, 80));
    if (theme::button(label.c_str())) bind = account.id;
    ImGui::EndDisabled();
    ImGui::PopID();
  }
  if (bind) app.bind_older_profile(*bind);
}

void provider_sign_in_row(Deskloom& app, Provider provider, const providers::Command& command) {
  if (theme::button("Use this provider")) {
    app.forms.terminal.command = command.program;
    app.forms.terminal.args = format_form_args(command.args);
    app.forms.terminal.open = true;
    app.shell_state.settings_page_open = false;
  }
  ImGui::SameLine();
  if (provider == Provider::Kiro) {
    small_text("The existing computer login is shown above. To add another Kiro identity, use Kiro login under "
               "Provider accounts; Loomhall will open that named profile directly.");
    return;
  }
  if (theme::button("Sign in with subscription")) app.start_account_login_mode(provider, command, std::nullopt, false);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Opens the provider-owned browser sign-in flow in a temporary terminal desk");
  if (provider == Provider::Codex) {
    ImGui::SameLine();
    if (theme::button("Use device code instead")) app.start_account_login_mode(provider, command, std::nullopt, true);
  }
}

// Remembers where the last item was drawn, for the page's tests and hands.
void remember(Deskloom& app, Provider provider, std::string_view label) {
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  app.shell_state.provider_buttons.insert_or_assign(
      fmt::format("{}:{}", provider_catalog::display_name(provider), label), gui::Rect{min.x, min.y, max.x, max.y});
}

void web_link(std::string_view text, std::string_view address, Deskloom& app) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::CYAN));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (ImGui::IsItemClicked()) {
    if (auto opened = app.context->shell().open_url(std::string(address)); !opened) app.status = opened.error();
  }
}

// The session API key of a provider that takes one: held in memory for this run only, never
// saved, and put into the environment of the provider processes started from now on.
void session_key_row(Deskloom& app, Provider provider) {
  const auto slot = provider_maintenance::api_key_slot(provider);
  const auto variable = provider_maintenance::api_key_variable(provider);
  if (!slot || !variable) {
    small_text(fmt::format("Uses the {} account on this computer. Sign-in is managed by the provider.",
                           provider_catalog::display_name(provider)));
    return;
  }
  base::SecretText& key = app.api_key_inputs[*slot];
  const std::string hint = fmt::format("Optional {}", *variable);
  ImGui::SetNextItemWidth(std::min(ImGui::GetContentRegionAvail().x - 110, 360.0f));
  theme::secret_input_with_hint("##session-api-key", hint.c_str(), &key);
  remember(app, provider, "Session API key");
  ImGui::SameLine();
  ImGui::BeginDisabled(key.empty());
  const bool clear = theme::button("Clear key");
  ImGui::EndDisabled();
  remember(app, provider, "Clear key");
  // Overwritten before it is let go, so that the key does not linger in freed memory.
  if (clear) key.clear();
  small_text(key.empty() ? "No API key set. Provider-owned sign-in remains available."
                         : "API key is held in memory for this Loomhall session only and injected into new provider "
                           "processes.");
}

void install_row(Deskloom& app, Provider provider) {
  const auto package = provider_catalog::npm_package(provider);
  if (package) small_text(fmt::format("Loomhall-managed npm package: {}", *package));
  else small_text("Runs the provider's official installation command with your user permissions.");
  const bool idle = !app.installer_running() && !app.installing;
  ImGui::BeginDisabled(!idle);
  const char* label = package ? "Install / update managed copy" : "Install / update with official installer";
  const bool clicked = theme::button(label);
  ImGui::EndDisabled();
  remember(app, provider, label);
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("Installer output stays visible below and can be cancelled; Loomhall rescans when it exits");
  }
  if (clicked) {
    if (auto started = app.start_provider_update(provider, app.shell_state.selected_workspace); !started) {
      app.shell_state.maintenance_message = started.error();
    }
  }
  if (auto guide = provider_maintenance::guide_address(provider)) {
    web_link(fmt::format("Review {} installation guide", provider_catalog::display_name(provider)), *guide, app);
  }
}

// The installer terminal's screen below the providers, with its cancel button while it runs.
void installer_output(Deskloom& app) {
  if (!app.installer_terminal) return;
  const bool running = app.installer_running();
  if (running) {
    spinner();
    ImGui::SameLine();
    if (theme::button("Cancel installation")) {
      if (auto stopped = app.installer_terminal->stop(); !stopped)
        app.shell_state.maintenance_message = stopped.error();
    }
  }
  const std::string screen = app.installer_terminal->screen();
  ImFont* mono = theme::font(gui::Family::Monospace, 12.0f);
  const float height = std::clamp(mono->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, screen.c_str()).y + 16, 64.0f, 240.0f);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, theme::col(theme::RAISED));
  ImGui::BeginChild("installer-output", ImVec2(ImGui::GetContentRegionAvail().x, height), true,
                    ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::PushFont(mono);
  ImGui::TextUnformatted(screen.c_str());
  ImGui::PopFont();
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

void providers_and_installations(Deskloom& app) {
  heading("Providers and installations", 12.0f, theme::TEXT_DIM);
  space(6);
  const bool scanning = app.rescan_results.has_value();
  if (scanning) {
    spinner();
    ImGui::SameLine();
    ImGui::TextUnformatted("Searching PATH and standard install locations…");
  }
  ImGui::BeginDisabled(scanning);
  if (theme::button("Rescan this computer")) app.rescan();
  ImGui::EndDisabled();
  ImGui::TextWrapped("Use guided provider-owned subscription sign-in, or enter an optional session-only API key. Keys "
                     "are masked and never saved by Loomhall.");
  // A copy: "Use this provider", sign-ins and installs change the application while the list is drawn.
  const auto entries = app.providers;
  app.shell_state.provider_buttons.clear();
  for (const auto& [provider, command] : entries) {
    ImGui::PushID(static_cast<int>(provider));
    space(4);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImDrawList* list = ImGui::GetWindowDrawList();
    theme::Slots slots(list, 1);
    ImGui::SetCursorScreenPos(ImVec2(at.x + 16, at.y + 16));
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + std::max(width - 32, 1.0f));
    heading(provider_catalog::display_name(provider), 15.0f);
    session_key_row(app, provider);
    if (command) {
      ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::GREEN));
      ImGui::TextUnformatted("Executable found on this computer");
      ImGui::PopStyleColor();
      small_text(base::text::first_chars(command->program, 400));
      provider_sign_in_row(app, provider, *command);
    } else {
      ImGui::TextUnformatted("Not found on this computer");
    }
    install_row(app, provider);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    const float bottom = ImGui::GetItemRectMax().y + 16;
    slots.paint(0);
    list->AddRect(at, ImVec2(at.x + width, bottom), theme::col(theme::HAIRLINE), 2.0f, 0, 1.0f);
    slots.finish();
    ImGui::SetCursorScreenPos(at);
    ImGui::Dummy(ImVec2(width, bottom - at.y));
    ImGui::PopID();
  }
  small_text("Installs require internet and run downloaded npm/vendor installer code with your OS user permissions. "
             "Kiro and Cursor use provider-managed locations and may update your user PATH or shell profile. "
             "Sign-in remains provider-owned.");
  web_link("Get Node.js (includes npm)", "https://nodejs.org/en/download", app);
  if (!app.shell_state.maintenance_message.empty())
    ImGui::TextWrapped("%s", app.shell_state.maintenance_message.c_str());
  installer_output(app);
}

}  // namespace

void Deskloom::show_account_cards() {
  // Folder check and a finished probe first: the header row shows what is still running.
  account_probe_step_collect();
  const std::vector<CardKey> keys = account_card_keys();

  // Older profiles, above the header row.
  if (const auto older = older_profiles(); !older.empty()) {
    if (theme::section_header("Older profiles without a saved environment")) older_profiles_body(*this, older);
  }

  // Header row.
  const bool busy = accounts_busy();
  bool refresh = false;
  ImGui::AlignTextToFramePadding();
  ImGui::PushFont(theme::font(gui::Family::Monospace, 13.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::CYAN));
  ImGui::TextUnformatted("CONNECTED ACCOUNTS");
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::SameLine();
  ImGui::BeginDisabled(busy);
  refresh = theme::button("Refresh accounts");
  ImGui::EndDisabled();
  if (busy) {
    ImGui::SameLine();
    spinner();
  }
  small_text("Reads existing provider logins — no conversation or model prompt. Account details stay in these private "
             "settings.");
  small_text("Use for new agents selects the account new agents of that provider start with; already-running agents "
             "keep theirs.");
  account_probe_step_schedule(refresh);

  // Groups in the order of their first card; the computer login is left out where a saved
  // account of the provider reports the same identity.
  auto saved_account = [&](std::uint64_t id) -> const accounts::ProviderAccount* {
    for (const accounts::ProviderAccount& account : settings().accounts) {
      if (account.id == id) return &account;
    }
    return nullptr;
  };
  auto checked = [&](const CardKey& key) -> const account_cards::Checked* {
    auto found = shell_state.cards.results.find(key);
    return found == shell_state.cards.results.end() ? nullptr : &found->second;
  };
  std::vector<std::pair<Provider, std::vector<CardKey>>> groups;
  std::vector<std::uint64_t> matching_login;
  for (const CardKey& key : keys) {
    if (!key.account) {
      const auto identity = account_cards::snapshot_identity(key.provider != Provider::Codex, checked(key));
      bool replaced = false;
      if (identity) {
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
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key.provider; });
    if (group == groups.end()) group = groups.insert(groups.end(), {key.provider, {}});
    group->second.push_back(key);
  }
  auto in_use = [&](const CardKey& key) {
    if (forms.terminal.account) return key.account == forms.terminal.account;
    return !key.account ||
           std::find(matching_login.begin(), matching_login.end(), *key.account) != matching_login.end();
  };

  shell_state.card_rects.clear();
  shell_state.session_key_fields.clear();
  const base::MonoTime now = account_clock->now_mono();
  for (const auto& [provider, members] : groups) {
    ImGui::PushID(static_cast<int>(provider));
    group_header(*this, provider, members.size());
    if (shell_state.cards.add_form == provider) {
      space(4);
      add_account_form(*this, provider);
    }
    space(6);
    const account_cards::Grid grid = account_cards::grid_for(ImGui::GetContentRegionAvail().x);
    for (std::size_t i = 0; i < members.size(); ++i) {
      const CardKey& key = members[i];
      if (i % static_cast<std::size_t>(grid.columns) != 0) ImGui::SameLine(0, account_cards::card_gap);
      const accounts::ProviderAccount* saved = key.account ? saved_account(*key.account) : nullptr;
      account_cards::CardInput input;
      input.key = key;
      input.title = saved ? saved->name : fmt::format("{} · existing login", provider_catalog::display_name(provider));
      input.checked = checked(key);
      input.api_key = saved && saved->api_key;
      input.in_use = in_use(key);
      input.width = grid.card_width;
      input.now = now;
      ImRect session_key_field;
      if (input.api_key) {
        input.session_key = &session_api_keys[*key.account];
        input.session_key_field = &session_key_field;
      }
      ImGui::PushID(static_cast<int>(i));
      const auto [action, rect] = account_cards::card(input);
      ImGui::PopID();
      shell_state.card_rects.emplace_back(key, gui::Rect{rect.Min.x, rect.Min.y, rect.Max.x, rect.Max.y});
      if (input.session_key) {
        shell_state.session_key_fields.insert_or_assign(
            *key.account, gui::Rect{session_key_field.Min.x, session_key_field.Min.y, session_key_field.Max.x,
                                    session_key_field.Max.y});
      }
      switch (action) {
        case account_cards::CardAction::None: break;
        case account_cards::CardAction::UseForNewAgents: forms.terminal.account = key.account; break;
        case account_cards::CardAction::SignIn: sign_in(*this, provider, key.account, false); break;
        case account_cards::CardAction::SignInWithDeviceCode: sign_in(*this, provider, key.account, true); break;
        case account_cards::CardAction::SaveInVault: {
          auto saved_key = credential_store::save(*key.account, session_api_keys[*key.account].str());
          status = saved_key ? "" : saved_key.error();
          break;
        }
      }
      if (i % static_cast<std::size_t>(grid.columns) == static_cast<std::size_t>(grid.columns) - 1 ||
          i + 1 == members.size()) {
        space(account_cards::card_gap - ImGui::GetStyle().ItemSpacing.y);
      }
    }
    space(8);
    ImGui::PopID();
  }

  if (auto request = std::exchange(shell_state.pending_sign_in, std::nullopt))
    sign_in(*this, request->first, request->second, false);
  context->request_repaint_after(accounts_busy() ? 0.100 : 1.0);
  space(10);
}

namespace {

// The campus colour of a provider the user has not recoloured.
theme::Color campus_default_color(std::string_view display_name) {
  return campus_visuals::provider_color(display_name);
}

// "Campus appearance": reduced motion and the robots' provider colours; a change is saved once.
void campus_appearance(Deskloom& app) {
  bool changed = false;
  bool reduced = app.settings().campus_reduced_motion;
  if (theme::checkbox("Reduced motion · static campus badges", &reduced)) {
    app.record([&](storage::Settings& next) {
      next.campus_reduced_motion = reduced;
      return false;
    });
    changed = true;
  }
  small_text("Robot colors follow the provider. Manager roles keep their distinct silhouettes.");
  for (provider_catalog::Provider provider : provider_catalog::all) {
    const std::string name(provider_catalog::display_name(provider));
    const auto& overrides = app.settings().campus_provider_colors;
    std::array<std::uint8_t, 3> shown;
    if (auto stored = overrides.find(name); stored != overrides.end()) {
      shown = stored->second;
    } else {
      const theme::Color colour = campus_default_color(name);
      shown = {colour.r, colour.g, colour.b};
    }
    float edited[3] = {shown[0] / 255.0f, shown[1] / 255.0f, shown[2] / 255.0f};
    ImGui::PushID(name.c_str());
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(name.c_str());
    ImGui::SameLine(140);
    if (ImGui::ColorEdit3("##provider-color", edited, ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel)) {
      std::array<std::uint8_t, 3> colour;
      for (int i = 0; i < 3; ++i) colour[i] = static_cast<std::uint8_t>(std::lround(std::clamp(edited[i], 0.0f, 1.0f) * 255));
      app.record([&](storage::Settings& next) {
        next.campus_provider_colors.insert_or_assign(name, colour);
        return false;
      });
      changed = true;
    }
    ImGui::PopID();
  }
  if (theme::button("Restore provider colors")) {
    app.record([](storage::Settings& next) {
      next.campus_provider_colors.clear();
      return true;
    });
    return;
  }
  if (changed) app.save();
}

}  // namespace

void Deskloom::application_settings_page() {
  ++frame_marks["application-settings"];
  heading("Application settings", 22.0f);
  space(6);
  ImGui::Separator();
  if (login && theme::section_header("Morvane product account", ImGuiTreeNodeFlags_DefaultOpen)) {
    product_login_view::product_login_panel(*context, login->controller());
  }
  ImGui::Separator();
  small_text("Your Morvane account is separate from the provider accounts below.");
  bool administration = settings().remote_administration;
  if (theme::checkbox("Allow workspace administration from my signed-in devices", &administration) &&
      administration != settings().remote_administration) {
    record([&](storage::Settings& next) {
      next.remote_administration = administration;
      return true;
    });
  }
  if (theme::section_header("Campus appearance")) campus_appearance(*this);
  space(10);
  heading("Provider accounts", 18.0f);
  show_account_cards();
  ImGui::TextWrapped(
      "Codex and Kiro profiles use separate provider homes. Codex uses provider-managed credential storage; Kiro uses "
      "its supported KIRO_HOME profile override. Cursor profiles use API keys. OpenCode profiles keep provider-owned "
      "login and state in separate XDG directories. Claude Code profiles each get their own CLAUDE_CONFIG_DIR, the "
      "directory Claude Code documents for holding several logins; sign in to each through Claude Code's own browser "
      "flow, and Deskloom never reads or copies its credentials.");
  ImGui::Separator();
  providers_and_installations(*this);
}

}  // namespace deskloom
