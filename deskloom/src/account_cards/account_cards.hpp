#pragma once
// The provider account cards of the settings page, their state between frames, the grid they are
// laid out in, and the provider account combo box of the terminal forms.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include "account_status/account_status.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/secret_bytes.hpp"
#include "providers/provider_catalog.hpp"
#include "storage/settings.hpp"

namespace account_cards {

using provider_catalog::Provider;

// One card: a provider's existing computer login (no account) or one saved account.
struct CardKey {
  Provider provider = Provider::Codex;
  std::optional<std::uint64_t> account;

  auto operator<=>(const CardKey&) const = default;
  bool operator==(const CardKey&) const = default;
};

using ProbeResult = base::Result<account_status::Snapshot>;

// A probe's result with the instant it arrived.
struct Checked {
  base::MonoTime at;
  ProbeResult result;
};

// The sign-in checks of the cards of one folder: at most one probe runs, the others wait in the
// queue; the queue is refilled with every card every 60 seconds.
struct Cards {
  std::optional<std::pair<CardKey, base::Receiver<ProbeResult>>> in_flight;
  std::string folder;
  std::deque<CardKey> queue;
  std::optional<base::MonoTime> last_refresh;
  std::map<CardKey, Checked> results;
  std::optional<Provider> add_form;
};

inline constexpr std::chrono::seconds refresh_interval{60};
inline constexpr std::size_t max_accounts = 32;
inline constexpr std::size_t max_account_name_chars = 80;
inline constexpr std::string_view stopped_text = "Account check stopped. Refresh to retry.";
inline constexpr std::string_view not_located_text = "Provider is not installed or located";

// The grid of one group: columns and the width of each card for the available width.
struct Grid {
  int columns = 1;
  float card_width = 140;
};
Grid grid_for(float available_width);
inline constexpr float card_gap = 12;
inline constexpr float card_min_height = 300;

// The sign-in identity a result names, in ASCII lower case: the Codex account's "email", or for
// the other tools the first "email:" line of the status text that holds an "@".
std::optional<std::string> snapshot_identity(bool not_codex, const Checked* checked);

// What the user asked of a card in this frame.
enum class CardAction { None, UseForNewAgents, SignIn, SignInWithDeviceCode, SaveInVault };

struct CardInput {
  CardKey key;
  std::string title;
  const Checked* checked = nullptr;
  bool api_key = false;
  bool in_use = false;
  float width = 140;
  base::MonoTime now;
  // The account's session key (API-key accounts only), and where its field was drawn.
  base::SecretText* session_key = nullptr;
  ImRect* session_key_field = nullptr;
};

// Draws one card with its frame at the layout cursor; returns the rectangle it took.
std::pair<CardAction, ImRect> card(const CardInput& input);

// Offers "Existing CLI login" and the saved accounts of the provider that may serve the
// workspace's folder; true when the selection changed in this frame.
bool terminal_account_picker(const storage::Settings& settings, std::size_t workspace,
                             std::optional<provider_catalog::Provider> provider,
                             std::optional<std::uint64_t>& selection);

// The text the picker shows for a selection.
std::string picker_text(const storage::Settings& settings, std::optional<std::uint64_t> selection);

}  // namespace account_cards
