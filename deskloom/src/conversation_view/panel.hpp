#pragma once
// The pieces drawn around a structured agent's transcript: the dismissible error, the question
// form, the session setup controls and the request cards. Immediate mode, user-interface thread.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "theme/kit.hpp"
#include "theme/panel_kit.hpp"

#include "conversation_view/chat_agent.hpp"
#include "agent_card/agent_card.hpp"

namespace conversation_view {

// The identity card's status chip for the agent's state.
theme::inspector::InspectorStatus inspector_status(AgentState state);

// The frame of a card in the bottom block, tinted toward `accent` (amber for what waits for the
// user, cyan for the background tasks). With `full_width` the card spans the available width and
// its content ends inside the frame: wrapped lines and section headers stop at its inner edge.
void request_frame(theme::Color accent, const std::function<void()>& content, bool full_width = false);

// An error line in rose with "Dismiss"; dismissing empties the text. Nothing when it is empty.
void dismissible_error(std::string& text);

// One form of questions; returns the answers ({id: {"answers": [...]}}) in the frame in which
// "Send answers" is clicked. Drafts are keyed by the form id so that two forms never mix.
std::optional<boost::json::value> question_form(const std::string& form_id, const boost::json::value& payload,
                                                std::map<std::string, std::string>& drafts);
// The answers the form would send now (what "Send answers" returns).
boost::json::value question_answers(const std::string& form_id, const boost::json::value& payload,
                                    const std::map<std::string, std::string>& drafts);

// Setup of a Codex session: the retry of a saved thread, or the form that creates a new one.
std::optional<ProviderSessionAction> session_controls(bool ready, bool busy, bool session_known, bool saved_session,
                                                      bool stopped,
                                                      const std::vector<std::pair<std::string, std::string>>& models,
                                                      std::string& model, bool& allow_edits, bool& coordination);
// Setup of an ACP or Claude Code session.
std::optional<ProviderSessionAction> acp_session_controls(bool ready, bool busy, bool session_known,
                                                          bool saved_session, bool stopped);

// What the composer's submitted text does: "/effort" commands are handled here, a message into a
// running Claude Code turn is steered into it, anything else waits in `outgoing_message`.
void codex_submission(ChatAgent& agent, std::string text);
void acp_submission(ChatAgent& agent, std::string text);
// The rename signals of the identity card: a start remembers the name; Escape puts it back; a
// commit keeps the trimmed name when it has 1 to 100 bytes and remembers the old one in
// `renamed_from` for the application's check, else puts the old one back and says why in the
// agent's error.
void apply_rename(ChatAgent& agent, const inspector_card::CardOutcome& card);

// The limits the identity card draws as compact tracks: a Codex conversation's account rate
// limits; the usage windows another provider's conversation reports, as plan limits, only once
// it has reported them (Claude Code does; the Agent Client Protocol has no such report).
struct UsageLimits {
  const boost::json::value* account = nullptr;
  const boost::json::value* plan = nullptr;
};
UsageLimits usage_limits(const ChatAgent& agent);

// A Claude Code session with a turn running that can take a message now.
bool accepts_steering(const acp::Conversation& conversation);

// The button, hover and answer texts of each Codex decision.
struct DecisionText {
  std::string_view button;
  std::string_view hover;
};
DecisionText decision_text(codex::ApprovalDecision decision);
// "Run a command", "Change files" or "Answer the agent".
std::string_view request_kind(std::string_view method);
// The first line of the first of "command", "reason", "cwd", "grantRoot" that is a string.
std::optional<std::string> request_summary(const boost::json::value& params);

}  // namespace conversation_view
