#pragma once
// Moving a structured agent to another provider account without losing its conversation: what
// the switch reads of an agent (is it quiet, what does its provider resume from), the editor of an
// agent's switch policy, and the update of its saved conversation. The operations that replace the
// agent are `agent_accounts::Switcher`'s.
//
// User-interface thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ids.hpp"
#include "base/result.hpp"
#include "conversation_view/chat_agent.hpp"
#include "storage/account_switch.hpp"
#include "storage/settings.hpp"

namespace account_switch {

// An account offered for selection: its id and the label shown.
using AccountChoice = std::pair<std::uint64_t, std::string>;

inline constexpr std::string_view existing_login_label = "Existing provider login";
inline constexpr std::string_view api_billing_suffix = " · API billing";

// The saved accounts of the provider that may serve the folder, in the settings' order, each
// labelled with its name and " · API billing" when it bills through an API key.
std::vector<AccountChoice> account_choices(const storage::Settings& settings, storage::StructuredProvider provider,
                                           std::string_view folder);
// The saved account's name, or "Existing provider login" for none or an account no longer saved.
std::string account_label(const storage::Settings& settings, std::optional<std::uint64_t> account);

// The agent has nothing in flight that a switch would cut off: no reasoning effort waiting to be
// sent, no running turn or prompt being set up, no unanswered approval or permission request, no
// session setting being applied and no prompt queued.
bool quiet(const conversation_view::ChatAgent& agent);

// The session a switched agent resumes and the provider's saved file of it.
using ResumeTarget = conversation_view::ResumeTarget;

// Works the resume target out of the live agent; a refusal is the sentence shown to the user.
// Nothing is changed either way.
base::Result<ResumeTarget> resume_target(const conversation_view::ChatAgent& agent);

// Appends the ids to "attempted" (each only once); false when more than 32 would then be held,
// leaving the policy as it was.
bool note_attempts(storage::AccountSwitch& policy, std::optional<std::uint64_t> current,
                   std::optional<std::uint64_t> next);

// The policy editor, drawn into the current window; edits the policy in place. True only in the
// frame in which "Reset exhausted-account attempts" was clicked.
bool policy_fields(storage::AccountSwitch& policy, bool quota_detection_verified,
                   const std::vector<AccountChoice>& accounts);

// Writes the account, a copy of the policy and the session into the first saved conversation of
// the agent; no effect when none is saved.
void update_kept_switch(storage::Settings& settings, base::AgentId agent, std::optional<std::uint64_t> account,
                        const storage::AccountSwitch& policy, const std::optional<std::string>& session);

// The transcript notes of a completed switch.
inline constexpr std::string_view restart_title = "Provider restarted";
inline constexpr std::string_view restart_note =
    "Resuming the saved conversation with the updated provider. Previous commands are not replayed.";
inline constexpr std::string_view switch_title = "Account switch";
inline constexpr std::string_view fresh_note =
    "Account changed before the first prompt. Starting an empty session with the selected account; no conversation "
    "context was transferred or discarded.";
inline constexpr std::string_view codex_note =
    "Resuming the original Codex conversation with the selected account. Send a prompt once resume completes; "
    "previous commands are not replayed.";
inline constexpr std::string_view acp_note =
    "Loading the original ACP session with the selected account. If that account cannot access it, loading stops "
    "with an error; no new conversation or handoff is created.";
inline constexpr std::string_view limit_title = "Account limit";
inline constexpr std::string_view limit_note = "No untried eligible account remains. Choose an account to continue.";

}  // namespace account_switch
