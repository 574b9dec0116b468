#include "account_cards/account_cards.hpp"

#include <imgui.h>

#include <algorithm>

#include "accounts/accounts.hpp"
#include "theme/kit.hpp"

namespace account_cards {

namespace {

storage::StructuredProvider account_provider(provider_catalog::Provider provider) {
  using P = provider_catalog::Provider;
  switch (provider) {
    case P::Codex: return storage::StructuredProvider::Codex;
    case P::Claude: return storage::StructuredProvider::Claude;
    case P::Kiro: return storage::StructuredProvider::Kiro;
    case P::Cursor: return storage::StructuredProvider::Cursor;
    case P::OpenCode: return storage::StructuredProvider::OpenCode;
  }
  return storage::StructuredProvider::Codex;
}

}  // namespace

std::string picker_text(const storage::Settings& settings, std::optional<std::uint64_t> selection) {
  if (!selection) return "Existing CLI login";
  for (const accounts::ProviderAccount& account : settings.accounts) {
    if (account.id == *selection) return account.name;
  }
  return "Saved account missing";
}

bool terminal_account_picker(const storage::Settings& settings, std::size_t workspace,
                             std::optional<provider_catalog::Provider> provider,
                             std::optional<std::uint64_t>& selection) {
  const std::optional<std::uint64_t> before = selection;
  const std::string shown = picker_text(settings, selection);
  ImGui::SetNextItemWidth(std::clamp(ImGui::GetContentRegionAvail().x, 120.0f, 320.0f));
  if (ImGui::BeginCombo("##Account", shown.c_str())) {
    if (ImGui::Selectable("Existing CLI login", !selection)) selection.reset();
    if (provider) {
      const std::string folder =
          workspace < settings.workspaces.size() ? settings.workspaces[workspace].directory : std::string();
      for (const accounts::ProviderAccount& account : settings.accounts) {
        if (account.provider != account_provider(*provider) || !accounts::available_in(settings, account, folder)) {
          continue;
        }
        ImGui::PushID(static_cast<int>(account.id));
        if (ImGui::Selectable(account.name.c_str(), selection == account.id)) selection = account.id;
        ImGui::PopID();
      }
    }
    ImGui::EndCombo();
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", shown.c_str());
  if (!provider) {
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::AMBER));
    ImGui::TextWrapped("Choose a recognized provider executable to select a saved account.");
    ImGui::PopStyleColor();
  }
  return selection != before;
}

}  // namespace account_cards
