// What an account switch reads of an agent, the policy editor and the saved conversation update.

#include "account_switch/account_switch.hpp"

#include <imgui.h>

#include <algorithm>
#include <filesystem>

#include "accounts/accounts.hpp"
#include "base/text.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/widgets.hpp"

namespace account_switch {

using conversation_view::ChatAgent;

namespace {

// The precision bounds the read to the view's length, so the text needs neither a terminating zero
// nor a copy.
void small_text(std::string_view text) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 11.5f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

}  // namespace

// Keeps the order of the saved accounts. Accounts billed by API key carry a suffix in their label,
// which makes them recognisable in the policy editor's list.
std::vector<AccountChoice> account_choices(const storage::Settings& settings, storage::StructuredProvider provider,
                                           std::string_view folder) {
  std::vector<AccountChoice> choices;
  for (const accounts::ProviderAccount& account : settings.accounts) {
    if (account.provider != provider || !accounts::available_in(settings, account, folder)) continue;
    choices.emplace_back(account.id, account.api_key ? account.name + std::string(api_billing_suffix) : account.name);
  }
  return choices;
}

// An id that is not found gets the same label as no account at all, so the label alone cannot tell
// the two apart.
std::string account_label(const storage::Settings& settings, std::optional<std::uint64_t> account) {
  if (account) {
    for (const accounts::ProviderAccount& saved : settings.accounts) {
      if (saved.id == *account) return saved.name;
    }
  }
  return std::string(existing_login_label);
}

// A chosen effort not yet applied, or a prompt still waiting to go out, counts as activity even if
// the conversation itself is idle. An agent without a conversation can be quiet although
// resume_target fails for it, so a switch needs both answers.
bool quiet(const ChatAgent& agent) {
  if (!agent.effort.empty() && !agent.effort_applied) return false;
  if (agent.queued_prompt || agent.outgoing_message) return false;
  return !agent.conversation || agent.conversation->quiet(agent);
}

base::Result<ResumeTarget> resume_target(const ChatAgent& agent) {
  if (!agent.conversation) return base::fail("Agent is starting");
  return agent.conversation->resume_target(agent);
}

// Works on a copy, so a refusal leaves the policy untouched. Empty ids (the existing login) and
// ids already listed add nothing: {3} with current 3 and next 7 becomes {3, 7}. A full list
// therefore still accepts accounts it already holds.
bool note_attempts(storage::AccountSwitch& policy, std::optional<std::uint64_t> current,
                   std::optional<std::uint64_t> next) {
  std::vector<std::uint64_t> attempted = policy.attempted;
  for (const std::optional<std::uint64_t>& id : {current, next}) {
    if (id && std::find(attempted.begin(), attempted.end(), *id) == attempted.end()) attempted.push_back(*id);
  }
  if (attempted.size() > storage::max_switch_accounts) return false;
  policy.attempted = std::move(attempted);
  return true;
}

// Edits the policy in place. The return value reports just the click on the reset button; changed
// checkboxes have to be noticed by comparing the policy.
bool policy_fields(storage::AccountSwitch& policy, bool quota_detection_verified,
                   const std::vector<AccountChoice>& accounts) {
  ImGui::PushID("account-switch-policy");
  ImGui::BeginDisabled(!quota_detection_verified);
  theme::checkbox("Automatically switch and continue on a provider-confirmed quota error", &policy.automatic);
  ImGui::EndDisabled();
  if (!quota_detection_verified) {
    small_text(
        "Automatic quota detection is not verified for this ACP provider. Manual switching is available for "
        "configured accounts.");
  }
  theme::checkbox("Allow automatic use of selected paid API-key accounts", &policy.allow_paid);
  small_text(
      "Eligible accounts, in priority order (selection order). Each is attempted once; provider tool approvals "
      "remain unchanged.");
  for (const auto& [id, label] : accounts) {
    // The order of `eligible` is the priority, so a ticked account goes to the end: unticking and
    // ticking 3 in {3, 7} gives {7, 3}. Eligible ids without a row here are kept.
    bool ticked = std::find(policy.eligible.begin(), policy.eligible.end(), id) != policy.eligible.end();
    // ImGui takes an int, so the upper half of the id is folded into the lower one and still
    // influences the row's identity.
    ImGui::PushID(static_cast<int>(id ^ (id >> 32)));
    if (theme::checkbox(label.c_str(), &ticked)) {
      if (ticked) policy.eligible.push_back(id);
      else std::erase(policy.eligible, id);
    }
    ImGui::PopID();
  }
  const bool reset = theme::button("Reset exhausted-account attempts");
  if (reset) policy.attempted.clear();
  ImGui::PopID();
  return reset;
}

// Changes the first conversation saved for the agent, and nothing if there is none. Without a
// session the thread id is emptied, so the previous account's thread does not stay paired with the
// new account.
void update_kept_switch(storage::Settings& settings, base::AgentId agent, std::optional<std::uint64_t> account,
                        const storage::AccountSwitch& policy, const std::optional<std::string>& session) {
  for (storage::ConversationProfile& saved : settings.conversations) {
    if (saved.agent_id != agent) continue;
    saved.runtime.account_id = account;
    saved.runtime.switch_ = policy;
    saved.runtime.restore = true;
    saved.thread_id = session.value_or(std::string());
    return;
  }
}

}  // namespace account_switch
