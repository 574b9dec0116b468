#pragma once
// The provider account combo box of the terminal forms.

#include <cstdint>
#include <optional>

#include "providers/provider_catalog.hpp"
#include "storage/settings.hpp"

namespace account_cards {

// Offers "Existing CLI login" and the saved accounts of the provider that may serve the
// workspace's folder; true when the selection changed in this frame.
bool terminal_account_picker(const storage::Settings& settings, std::size_t workspace,
                             std::optional<provider_catalog::Provider> provider,
                             std::optional<std::uint64_t>& selection);

// The text the picker shows for a selection.
std::string picker_text(const storage::Settings& settings, std::optional<std::uint64_t> selection);

}  // namespace account_cards
