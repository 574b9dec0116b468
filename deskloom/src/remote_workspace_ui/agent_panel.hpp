#pragma once
// The panel of one remote agent in the Conversation tab: transcript with its rail, composer,
// status row, the agent's notice, its approvals and the "Provider state" section. Every edit is
// one action on the frame's list, carrying the generation and revision it was drawn from.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote_workspace_ui/page.hpp"
#include "remote_workspace_ui/readers.hpp"
#include "workspace_replication/records.hpp"

namespace remote_workspace_ui {

inline constexpr std::string_view effort_loading = "Provider effort state is loading";

// The agent as the replicated records know it, with the provider's readiness: without it the
// panel shows only the provider's raw state.
struct LiveAgent {
  std::uint64_t generation = 0;
  bool ready = false;
  bool busy = false;
};
std::optional<LiveAgent> live_agent(const workspace_network::RemoteView& view, std::uint64_t agent,
                                    const Value& provider);

// What a line the composer sent becomes: one action, or none (a bare effort command answers in
// the agent's notice; an effort command without a revision to carry is dropped).
std::optional<workspace_commands::Action> composer_action(const Value* provider, std::uint64_t agent,
                                                          std::uint64_t generation, const std::string& text,
                                                          std::string& notice);

// The model name of the status row, for providers without their own pickers.
std::string status_model(const Value& provider);

// The Kiro credits line.
std::string credits_text(const Value& provider);

// The answers a pending request offers as buttons: (label, choice) in order. Options when the
// host lists them (none for an empty list), nothing for a provider's question request, else
// approve and decline.
std::vector<std::pair<std::string, std::string>> answer_buttons(const Value& entry);
// What a pending request's card says first, as the local cards do: the amber heading, then the
// request's title (or, for Codex, the kind of request and the first line of what it runs).
inline constexpr std::string_view approval_required = "Approval required";
inline constexpr std::string_view permission_required = "Tool permission required";
inline constexpr std::string_view asks_question = "The agent has a question";
struct RequestHead {
  std::string_view heading;
  std::string text;
  std::optional<std::string> summary;
  bool operator==(const RequestHead&) const = default;
};
RequestHead request_head(const Value& entry);
// The form of questions a request carries, if any.
std::optional<Value> question_payload(const Value& entry);
// Whether a configuration option gets a drop-down of its own: effort-like options and the mode
// and model categories are chosen elsewhere.
bool option_has_own_picker(const Value& option);
// The provider's settings pickers inside "Provider state": at most one (setting, value) a frame,
// a later picker's choice replacing an earlier one.
std::optional<std::pair<std::string, std::string>> settings_pickers(std::uint64_t agent, const Value& state);

inline constexpr std::string_view account_state_changed =
    "Host account state changed; this draft retains its original revision.";
// The body of the "Account-switch policy" section: a draft that keeps the revision it was taken
// from, saved as one `account_policy` action. The eligible accounts offered are the host's saved
// accounts of the agent's provider, as the workspace document lists them.
void account_policy(Frame& frame, std::uint64_t agent, const Value& provider,
                    const std::vector<IdentifiedName>& provider_accounts);

// One pending request as a card; an answer is one `approval` carrying the request and binding.
void approval_card(Frame& frame, const Value& entry, std::uint64_t agent, std::uint64_t generation);

void agent_panel(Frame& frame, std::uint64_t agent, RemoteConsole& console);

}  // namespace remote_workspace_ui
