/*
 * Draws provider account cards and the account combo box for terminals with Dear ImGui, in
 * immediate mode: nothing is kept here between frames. A card is given its whole state in a
 * CardInput, shows the last check of that login, and hands the click back as a CardAction for the
 * caller to carry out; it starts no sign-in and stores no key itself. Codex results are read from
 * JSON, while the other providers' results are plain status text. The same split decides how an
 * identity is taken from a result, so accounts can be compared by e-mail.
 */
#include "account_cards/account_cards.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "base/text.hpp"
#include "notification_strip/strip_view.hpp"
#include "theme/controls.hpp"
#include "theme/kit.hpp"
#include "theme/widgets.hpp"
#include "usage_view/usage_view.hpp"

namespace account_cards {

namespace {

constexpr float small_size = 12.0f;
// Longest text of a provider or a failure a card shows; it is wrapped inside the card as well.
constexpr std::size_t max_shown_chars = 1200;

// The copy supplies the terminating zero that "%s" needs and a string_view lacks. Passing the text
// as an argument, not as the format, keeps a percent sign in it literal.
void small_text(std::string_view text, theme::Color colour = theme::TEXT_DIM) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, small_size));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  ImGui::TextWrapped("%s", std::string(text).c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// Unlike small_text, this cuts the text to max_shown_chars before wrapping, so a very long status
// or error cannot stretch the card without limit.
void wrapped(std::string_view text, theme::Color colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  ImGui::TextWrapped("%s", std::string(base::text::first_chars(text, max_shown_chars)).c_str());
  ImGui::PopStyleColor();
}

// One line cut with "…" to the width: names, e-mails and plans never widen a card.
void one_line(std::string_view text, float size, theme::Color colour, float width) {
  // The text is measured at the same size as the font pushed below; a different size there would
  // make the cut miss the width. TextUnformatted then draws it as one unwrapped line.
  const std::string shown = notification_strip::ellipsized_text(text, size, colour, width);
  ImGui::PushFont(theme::font(gui::Family::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  ImGui::TextUnformatted(shown.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// Null both for a value that is not an object and for an absent key, so callers can probe provider
// JSON of any shape. The pointer refers into `object` and must not outlive it.
const boost::json::value* member(const base::json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  return object.get_object().if_contains(key);
}

std::optional<std::string> string_member(const base::json::Value& object, std::string_view key) {
  const boost::json::value* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// Whole seconds, rounded down: 59.9 s shows 59. A check stamped later than `now` counts as 0
// instead of showing a negative age.
void checked_ago(base::MonoTime at, base::MonoTime now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
  small_text(fmt::format("Checked {} seconds ago", std::max<long long>(seconds, 0)));
}

// Handles three shapes of `account`: null (nobody signed in), an object whose "unavailable" is
// true, and everything else as an identity. Missing or wrongly typed fields just drop their line,
// and the quota bars and credits follow in every case.
void codex_result(const account_status::Snapshot& snapshot, float width) {
  const base::json::Value& account = snapshot.account;
  if (account.is_null()) {
    wrapped("No account reported. Use the sign-in controls below.", theme::AMBER);
  } else if (const boost::json::value* unavailable = member(account, "unavailable");
             unavailable && unavailable->is_bool() && unavailable->get_bool()) {
    wrapped("Account details unavailable from this provider version.", theme::AMBER);
  } else {
    // The identity row: kind, e-mail and plan, each on its own line when the card is narrow.
    const std::string kind = string_member(account, "type").value_or("Provider account");
    one_line("● " + kind, 14.0f, theme::GREEN, width);
    if (auto email = string_member(account, "email")) one_line(*email, 14.0f, theme::TEXT, width);
    if (auto plan = string_member(account, "planType")) one_line(*plan, 14.0f, theme::PINK, width);
  }
  // The bars fill what is left of the line; the card's width is the line's end.
  theme::with_right_edge(ImGui::GetCursorScreenPos().x + width, [&] { usage_view::quota_bars(snapshot.rate_limits); });
  // An "unlimited" of true wins over a balance. A balance counts only as a JSON string and is
  // shown as received: "12.50" gives "Credits · 12.50 remaining", while a number falls through to
  // the not-reported line.
  const boost::json::value* credits = member(snapshot.rate_limits, "credits");
  const boost::json::value* unlimited = credits && credits->is_object() ? credits->get_object().if_contains("unlimited")
                                                                        : nullptr;
  const boost::json::value* balance = credits && credits->is_object() ? credits->get_object().if_contains("balance")
                                                                      : nullptr;
  if (unlimited && unlimited->is_bool() && unlimited->get_bool()) {
    one_line("Credits · unlimited (provider reported)", 14.0f, theme::TEXT, width);
  } else if (balance && balance->is_string()) {
    one_line(fmt::format("Credits · {} remaining", std::string_view(balance->get_string())), 14.0f, theme::TEXT,
             width);
  } else {
    small_text("Credit balance not reported through this connection.");
  }
}

}  // namespace

Grid grid_for(float available_width) {
  const float w = std::max(available_width - 10.0f, 140.0f);
  // A column needs 200 units plus the gap of 12, and the gap added to w makes up for the last
  // column having none after it. For 700 available, w is 690, 702 / 212 gives 3 columns, and each
  // card is floor((690 - 24) / 3) = 222 wide. For 100 available, w is raised to 140, the division
  // gives 0, and the clamp makes it one column of 140.
  const int columns = std::clamp(static_cast<int>(std::floor((w + card_gap) / 212.0f)), 1, 5);
  const float width = std::max(std::floor((w - static_cast<float>(columns - 1) * card_gap) / columns), 140.0f);
  return Grid{columns, width};
}

// No value means the identity is unknown: no check yet, a failed check, or no usable e-mail.
// Callers must not treat two such results as the same account. Lower case lets differently
// capitalised spellings compare equal.
std::optional<std::string> snapshot_identity(bool not_codex, const Checked* checked) {
  if (!checked || !checked->result) return std::nullopt;
  const account_status::Snapshot& snapshot = *checked->result;
  if (!not_codex) {
    auto email = string_member(snapshot.account, "email");
    if (!email) return std::nullopt;
    const std::string_view trimmed = base::text::trim(*email);
    if (trimmed.empty()) return std::nullopt;
    return base::text::ascii_lower(trimmed);
  }
  std::string_view rest = snapshot.summary;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The test for npos ends the loop on the last line: npos + 1 wraps to 0, so without it `rest`
    // would stay the same and be scanned forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::text::trim(line);
    const std::size_t colon = line.find(':');
    // The key ends at the first colon and ignores case and surrounding blanks, so " Email : A@B"
    // yields "a@b". A line such as "Email: none" is passed over and the search goes on, since a
    // later line may hold the address.
    if (colon == std::string_view::npos) continue;
    if (base::text::ascii_lower(base::text::trim(line.substr(0, colon))) != "email") continue;
    const std::string_view value = base::text::trim(line.substr(colon + 1));
    if (value.empty() || value.find('@') == std::string_view::npos) continue;
    return base::text::ascii_lower(value);
  }
  return std::nullopt;
}

std::pair<CardAction, ImRect> card(const CardInput& input) {
  CardAction action = CardAction::None;
  // 24 is the padding of 12 on both sides, so a card of 140 leaves 116 for content. The floor of 1
  // keeps the width positive, because ImGui reads a negative item width as a distance from the
  // right edge.
  const float content_width = std::max(input.width - 24.0f, 1.0f);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImDrawList* list = ImGui::GetWindowDrawList();
  // The frame's height is known only once the content has been laid out, yet its fill has to lie
  // beneath that content. A slot is therefore set aside now and painted at the end.
  theme::Slots slots(list, 1);
  ImGui::SetCursorScreenPos(ImVec2(origin.x + 12, origin.y + 12));
  ImGui::BeginGroup();
  // The wrap position is window-local, hence GetCursorPos here although the card is placed in
  // screen coordinates.
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + content_width);
  ImGui::PushItemWidth(content_width);

  one_line(input.title, 15.0f, theme::TEXT, content_width);
  small_text(input.api_key ? "API key" : input.key.account ? "Provider sign-in" : "Existing computer login");
  ImGui::Dummy(ImVec2(0, 4));
  // A null `checked` means that no result has arrived yet; an arrived result is either an error,
  // shown as its text, or a snapshot.
  if (!input.checked) {
    small_text("Checking existing login…");
  } else if (!input.checked->result) {
    wrapped(input.checked->result.error(), theme::AMBER);
  } else if (input.key.provider != Provider::Codex) {
    wrapped(input.checked->result->summary, theme::TEXT);
    small_text(input.key.provider == Provider::Kiro
                   ? "Credit balance unavailable through the connected status command; per-turn credits are not a "
                     "remaining balance."
                   : "Account limits and credit balance are not exposed by this status command.");
    checked_ago(input.checked->at, input.now);
  } else {
    codex_result(*input.checked->result, content_width);
    checked_ago(input.checked->at, input.now);
  }

  ImGui::Dummy(ImVec2(0, 6));
  if (theme::ghost("Use for new agents", theme::VIOLET, input.in_use, true).clicked) {
    action = CardAction::UseForNewAgents;
  }
  if (input.key.account && input.api_key && input.session_key) {
    theme::secret_input_with_hint("##session-key", "Session-only key", input.session_key);
    // The item rectangle belongs to the last item submitted, so this must directly follow the
    // input field.
    if (input.session_key_field) *input.session_key_field = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    // An empty key cannot be saved: the button is drawn disabled and gives no click.
    ImGui::BeginDisabled(input.session_key->empty());
    if (theme::button("Save in OS vault")) action = CardAction::SaveInVault;
    ImGui::EndDisabled();
  } else if (input.key.account) {
    if (theme::button("Sign in")) action = CardAction::SignIn;
    if (input.key.provider == Provider::Codex) {
      if (theme::button("Use device code instead")) action = CardAction::SignInWithDeviceCode;
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("Alternative if browser-link sign-in is unavailable");
    }
  }

  ImGui::PopItemWidth();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float content_height = ImGui::GetItemRectSize().y;
  // The content is padded by 24 again and the height never falls below card_min_height: content of
  // 200 gives 300, content of 320 gives 344.
  const ImRect rect(origin, ImVec2(origin.x + input.width,
                                   origin.y + std::max(content_height, card_min_height - 24.0f) + 24.0f));
  slots.paint(0);
  list->AddRectFilled(rect.Min, rect.Max, theme::col(theme::RAISED), 12.0f);
  theme::stroke_inside(list, rect, 12.0f, 1.0f, input.in_use ? theme::VIOLET : theme::EDGE);
  slots.finish();
  // The cursor goes back to the origin and one dummy item claims the full rectangle, so the layout
  // advances by the card's size and not by that of its content.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(rect.GetSize());
  return {action, rect};
}

// An id that is no longer among the saved accounts gets its own text, so a stale selection is not
// mistaken for the existing login.
std::string picker_text(const storage::Settings& settings, std::optional<std::uint64_t> selection) {
  if (!selection) return "Existing CLI login";
  for (const accounts::ProviderAccount& account : settings.accounts) {
    if (account.id == *selection) return account.name;
  }
  return "Saved account missing";
}

// Without a provider the list offers the existing login alone, but a selection made earlier is
// left as it is until the user picks that entry. `before` is what the return value is compared
// with, so choosing the current entry again returns false.
bool terminal_account_picker(const storage::Settings& settings, std::size_t workspace,
                             std::optional<provider_catalog::Provider> provider,
                             std::optional<std::uint64_t>& selection) {
  const std::optional<std::uint64_t> before = selection;
  const std::string shown = picker_text(settings, selection);
  ImGui::SetNextItemWidth(std::clamp(ImGui::GetContentRegionAvail().x, 120.0f, 320.0f));
  if (ImGui::BeginCombo("##Account", shown.c_str())) {
    if (ImGui::Selectable("Existing CLI login", !selection)) selection.reset();
    if (provider) {
      // A workspace index out of range gives an empty folder instead of reading past the list.
      const std::string folder =
          workspace < settings.workspaces.size() ? settings.workspaces[workspace].directory : std::string();
      for (const accounts::ProviderAccount& account : settings.accounts) {
        if (account.provider != provider_catalog::to_structured(*provider) || !accounts::available_in(settings, account, folder)) {
          continue;
        }
        // ImGui derives a row's identity from its label, so the account id is pushed to keep
        // accounts with equal names apart.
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
