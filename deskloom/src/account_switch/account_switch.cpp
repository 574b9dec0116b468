// What an account switch reads of an agent, the policy editor and the saved conversation update.

#include "account_switch/account_switch.hpp"

#include <imgui.h>

#include <algorithm>
#include <filesystem>

#include "accounts/accounts.hpp"
#include "acp_claude/claude.hpp"
#include "base/text.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/widgets.hpp"

namespace account_switch {

namespace {

namespace fs = std::filesystem;
using conversation_view::ChatAgent;
using structured::ProviderKind;

bool existing_absolute_file(const fs::path& path) {
  std::error_code ignored;
  return path.is_absolute() && fs::is_regular_file(path, ignored);
}

// The session of an ACP agent has seen no prompt and nothing waits on it.
bool never_used(const ChatAgent& agent) {
  const acp::Conversation& conversation = *agent.acp;
  const acp::State& state = conversation.state();
  return conversation.fresh_session() && !state.busy && !conversation.active_turn() && state.permissions.empty() &&
         state.queued.empty() && !agent.queued_prompt && !agent.outgoing_message;
}

// The saved file the provider keeps of the session: the conversation's own knowledge first, then
// what the policy remembers.
std::optional<std::string> acp_file(const ChatAgent& agent, const std::string& session) {
  if (agent.provider == ProviderKind::Claude) {
    if (const acp::claude::Wire* wire = agent.acp->claude_wire(); wire && wire->transcript_path) {
      return wire->transcript_path;
    }
  } else if (agent.provider == ProviderKind::Kiro) {
    if (auto file = agent.acp->session_file(session)) return file;
  }
  return agent.account_switch.rollout_path;
}

void small_text(std::string_view text) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 11.5f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

}  // namespace

std::vector<AccountChoice> account_choices(const storage::Settings& settings, storage::StructuredProvider provider,
                                           std::string_view folder) {
  std::vector<AccountChoice> choices;
  for (const accounts::ProviderAccount& account : settings.accounts) {
    if (account.provider != provider || !accounts::available_in(settings, account, folder)) continue;
    choices.emplace_back(account.id, account.api_key ? account.name + std::string(api_billing_suffix) : account.name);
  }
  return choices;
}

std::string account_label(const storage::Settings& settings, std::optional<std::uint64_t> account) {
  if (account) {
    for (const accounts::ProviderAccount& saved : settings.accounts) {
      if (saved.id == *account) return saved.name;
    }
  }
  return std::string(existing_login_label);
}

bool quiet(const ChatAgent& agent) {
  if (!agent.effort.empty() && !agent.effort_applied) return false;
  if (agent.queued_prompt || agent.outgoing_message) return false;
  if (agent.codex) {
    const codex::ChatState& chat = agent.codex->chat();
    if (chat.busy || chat.turn_id || agent.codex->active_turn() || !chat.approvals.empty()) return false;
  }
  if (agent.acp) {
    const acp::State& state = agent.acp->state();
    if (state.busy || agent.acp->active_turn() || !state.permissions.empty() || !state.pending_settings.empty() ||
        !state.queued.empty() || !agent.pending_model.empty()) {
      return false;
    }
  }
  return true;
}

base::Result<ResumeTarget> resume_target(const ChatAgent& agent) {
  ResumeTarget target;
  if (agent.provider != ProviderKind::Codex) {
    if (!agent.acp) return base::fail("ACP connection is unavailable");
    const acp::State& state = agent.acp->state();
    if (state.session_id && never_used(agent)) {
      target.before_first_prompt = true;
      return target;
    }
    if (!agent.acp->can_load_session()) {
      return base::fail(
          "This ACP provider does not advertise saved-session loading; account was not switched and no handoff was "
          "created.");
    }
    if (!state.session_id) return base::fail("ACP has no session to resume yet");
    target.session = *state.session_id;
    if (agent.provider == ProviderKind::Kiro) {
      std::optional<std::string> file = acp_file(agent, *state.session_id);
      if (!file) return base::fail("The original Kiro session file is unavailable; the existing account and session were kept.");
      fs::path path(*file);
      path.replace_extension("json");
      if (!existing_absolute_file(path)) {
        return base::fail("The original Kiro session file is unavailable; the existing account and session were kept.");
      }
      target.file = base::text::to_utf8_lossy(path.native());
    } else if (agent.provider == ProviderKind::Claude) {
      std::optional<std::string> file = acp_file(agent, *state.session_id);
      if (file && existing_absolute_file(*file)) {
        target.file = *file;
      } else if (never_used(agent)) {
        return ResumeTarget{.session = std::nullopt, .file = {}, .before_first_prompt = true};
      } else {
        return base::fail("The original Claude transcript is unavailable; the existing account and session were kept.");
      }
    }
    return target;
  }
  const std::optional<std::string> thread = agent.codex ? agent.codex->chat().thread_id : std::nullopt;
  if (!thread) return base::fail("Codex has no session to resume yet");
  std::optional<std::string> rollout = agent.codex->chat().rollout_path;
  if (!rollout) rollout = agent.account_switch.rollout_path;
  if (!rollout) {
    return base::fail("Codex has not exposed its saved rollout yet. No account switch or handoff was performed.");
  }
  if (!existing_absolute_file(*rollout)) {
    return base::fail("The original Codex rollout is unavailable; the existing session was kept.");
  }
  target.session = *thread;
  target.file = *rollout;
  return target;
}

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
    bool ticked = std::find(policy.eligible.begin(), policy.eligible.end(), id) != policy.eligible.end();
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
