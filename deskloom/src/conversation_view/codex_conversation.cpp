// The Codex adapter: the conversation arrives from its start thread, then each poll carries the
// agent's session, effort, permissions and queued prompt to Codex's application server.

#include <filesystem>
#include <utility>

#include "base/json/access.hpp"
#include "base/text.hpp"
#include "conversation_view/adapters.hpp"
#include "conversation_view/chat_agent.hpp"

namespace conversation_view {

namespace {

using adapter_support::existing_absolute_file;
using adapter_support::refused;
using adapter_support::rollout_of;
using adapter_support::uncertain;

// ServerTool becomes a Permission, so Decision::approval() is false for it alone. Command leaves
// the switch and shares the final return with a value outside the enumeration.
DecisionKind decision_kind(codex::ApprovalKind kind) {
  switch (kind) {
    case codex::ApprovalKind::FileChange: return DecisionKind::FileChange;
    case codex::ApprovalKind::Questions: return DecisionKind::Questions;
    case codex::ApprovalKind::ServerTool: return DecisionKind::Permission;
    case codex::ApprovalKind::Command: break;
  }
  return DecisionKind::Command;
}

}  // namespace

CodexConversation::CodexConversation(std::optional<base::Receiver<CodexStart>> start, base::Worker starter)
    : starter_(std::move(starter)), start_(std::move(start)) {}

// The join comes last: by then the conversation and the receiving end of the start channel are
// gone, so a starter still at work has no one left to deliver to.
CodexConversation::~CodexConversation() {
  live_.reset();
  start_.reset();
  starter_.join();
}

// Takes the start's result at most once. A conversation fills live_, a string becomes the agent's
// error and stops it, and in both cases start_ is emptied so that later polls return at the first
// line. While nothing has arrived, start_ stays and the next poll looks again.
void CodexConversation::take_start(ChatAgent& agent) {
  if (!start_) return;
  auto received = start_->try_recv();
  if (received) {
    if (auto* conversation = std::get_if<codex::Conversation>(&*received)) {
      agent.error.clear();
      live_.reset();
      live_.emplace(std::move(*conversation));
      // A wake set before the conversation arrived was only stored by set_wake; it is handed over
      // here.
      if (wake_) live_->set_wake(wake_);
    } else {
      agent.error = std::move(std::get<std::string>(*received));
      agent.stopped = true;
    }
    // settled() also reads start_, so clearing it is what lets the agent go unpolled later.
    start_.reset();
  } else if (received.error() == base::TryRecvError::Closed) {
    agent.error = "Conversation startup disconnected";
    start_.reset();
    agent.stopped = true;
  }
}

// One frame's step, in a fixed order: receive the start, read what Codex sent, hand over effort
// and permissions, open a session if one is wanted, then send the queued prompt. Without a live
// conversation nothing is carried, and the agent's pending values wait for a later poll.
void CodexConversation::poll(ChatAgent& agent) {
  take_start(agent);
  if (!live_) return;
  codex::Conversation& conversation = *live_;
  conversation.poll();
  // Both settings are handed over again at each poll from the agent's fields. A setter that
  // changes only the conversation would therefore be overridden by the next poll unless the
  // agent's field is changed too.
  conversation.set_turn_effort(agent.effort);
  conversation.set_permissions(agent.permissions);
  agent.effort_applied = true;
  const codex::ChatState& chat = conversation.chat();
  // A session is opened only after the handshake, with no request running and no thread yet. The
  // tools are registered before the thread is requested. A saved session is resumed with its
  // rollout; otherwise a new thread starts with the pending model.
  if (chat.ready && agent.open_session && !chat.busy && !chat.thread_id) {
    conversation.register_deskloom_tools();
    auto requested = agent.saved_session ? conversation.resume_thread_at(*agent.saved_session, agent.allow_edits,
                                                                         rollout_of(agent.account_switch))
                                         : conversation.create_thread(agent.pending_model, agent.allow_edits);
    if (!requested) agent.error = requested.error();
    // Cleared on failure as well, so a refused request is not repeated every frame. RetryResume in
    // session_action sets it again.
    agent.open_session = false;
  }
  if (chat.thread_id && !chat.busy && agent.queued_prompt) {
    // The prompt leaves the agent before it is sent, so it is tried once: a failure is marked in
    // the console and in the agent's error, not queued again. The reset is needed because moving
    // out of an optional's value leaves the optional engaged.
    std::string prompt = std::move(*agent.queued_prompt);
    agent.queued_prompt.reset();
    agent.console.queued(prompt);
    if (auto sent = conversation.send_turn(prompt); sent) {
      agent.console.sent(prompt);
      agent.set_activity(prompt);
    } else {
      agent.console.failed(prompt);
      agent.error = sent.error();
    }
  }
  if (conversation.exited()) agent.stopped = true;
}

std::vector<structured::ProviderEvent> CodexConversation::drain_events() {
  return live_ ? live_->drain_events() : std::vector<structured::ProviderEvent>{};
}

base::Status CodexConversation::send(const std::string& text) {
  if (!live_) return base::fail("Agent is starting");
  return live_->send_turn(text);
}

base::Result<structured::LocalTurnId> CodexConversation::send_correlated(const std::string& text, std::uint8_t origin,
                                                                         std::uint64_t correlation) {
  if (!live_) return base::fail("Agent is starting");
  return live_->send_turn_correlated(text, origin, correlation);
}

void CodexConversation::stop() {
  if (live_) live_->stop();
}

std::vector<std::pair<std::string, std::string>> CodexConversation::offered_models() const {
  return live_ ? live_->chat().models : std::vector<std::pair<std::string, std::string>>{};
}

// Success means only that the interrupt was sent; whether the turn has ended shows in a later
// poll.
base::Result<std::string> CodexConversation::interrupt_turn() {
  if (!live_) return base::fail("Provider not connected");
  if (auto sent = live_->interrupt(); !sent) return base::fail(sent.error());
  return std::string("Interrupt sent to the Codex turn");
}

// This method and the next three use live_ without a check, so they may be called only while a
// conversation is live. The interface promises this by having dynamic_tools() return null
// otherwise.
std::optional<codex::ToolCall> CodexConversation::take_call() { return live_->take_tool_call(); }

base::Status CodexConversation::finish(const codex::ToolCall& call, const base::Result<boost::json::value>& outcome) {
  return live_->finish_tool(call, outcome);
}

base::Status CodexConversation::finish_text(const codex::ToolCall& call, const base::Result<std::string>& outcome) {
  return live_->finish_tool_text(call, outcome);
}

base::Status CodexConversation::receive_peer(std::string_view sender, std::string_view message) {
  return live_->receive_peer(sender, message);
}

// Not the opposite of working(): before a thread is open and with no request running, both are
// false.
bool CodexConversation::idle() const { return live_ && live_->chat().thread_id && !live_->chat().busy; }

bool CodexConversation::working() const { return live_ && live_->chat().busy; }

// Without a conversation this is true even while the start is still pending, so settled() tests
// live_ and start_ for itself.
bool CodexConversation::quiet(const ChatAgent&) const {
  if (!live_) return true;
  const codex::ChatState& chat = live_->chat();
  return !(chat.busy || chat.turn_id || live_->active_turn() || !chat.approvals.empty());
}

// Kept even when a conversation is live, since settled() refuses to rest without a wake and
// take_start needs it for a conversation that arrives later.
void CodexConversation::set_wake(std::function<void()> wake) {
  wake_ = std::move(wake);
  if (live_) live_->set_wake(wake_);
}

bool CodexConversation::settled(const ChatAgent& agent) const {
  // What the agent still has to carry to Codex is carried by a poll, and a waiting tool call is
  // taken by the frame; neither comes from Codex's next word.
  return wake_ && live_ && !start_ && quiet(agent) && live_->waits_on_codex() && live_->tool_calls().empty() &&
         live_->chat().thread_id && !agent.open_session && !agent.queued_prompt && !agent.outgoing_message &&
         !agent.handoff && agent.pending_model.empty();
}

// The view points into the conversation's own thread identifier, so a caller that keeps it beyond
// the current step should copy it.
std::optional<std::string_view> CodexConversation::session() const {
  if (live_ && live_->chat().thread_id) return *live_->chat().thread_id;
  return std::nullopt;
}

bool CodexConversation::history_loaded(const ChatAgent&) const { return live_ && live_->chat().resumed; }

std::string CodexConversation::error() const { return live_ ? live_->chat().last_error : std::string(); }

std::string CodexConversation::diagnostics() const { return live_ ? live_->diagnostics() : std::string(); }

bool CodexConversation::connected() const { return live_ && live_->chat().ready; }

std::string CodexConversation::decision_label() const {
  if (!live_ || live_->chat().approvals.empty()) return {};
  switch (live_->chat().approvals.front().kind) {
    case codex::ApprovalKind::FileChange: return "Awaiting file-change approval";
    case codex::ApprovalKind::Command: return "Awaiting command approval";
    case codex::ApprovalKind::Questions:
    case codex::ApprovalKind::ServerTool: return "Awaiting your answer";
  }
  return "Awaiting your answer";
}

std::string CodexConversation::turn_label() const {
  if (!live_ || live_->chat().active_items.empty()) return {};
  return live_->chat().active_items.back().second;
}

std::vector<std::pair<std::string, std::string>> CodexConversation::messages() const {
  std::vector<std::pair<std::string, std::string>> all;
  if (!live_) return all;
  for (const auto& message : live_->chat().messages) all.emplace_back(message.author, message.text);
  return all;
}

// Searches from the newest message back and skips other authors: if Codex wrote "Done" and the
// user then wrote "Thanks", a limit of 2 gives "Do". Empty when Codex has written nothing.
std::optional<std::string> CodexConversation::latest_reply(std::size_t chars) const {
  if (!live_) return std::nullopt;
  const auto& list = live_->chat().messages;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->author == "Codex") return std::string(base::text::first_chars(it->text, chars));
  }
  return std::nullopt;
}

bool CodexConversation::awaiting_decision() const { return live_ && !live_->chat().approvals.empty(); }

std::vector<Decision> CodexConversation::decisions() const {
  std::vector<Decision> all;
  if (!live_) return all;
  for (const codex::Approval& approval : live_->chat().approvals) {
    // The compact text keeps a numeric identifier 7 apart from the string "7", and respond()
    // compares the same text. The parameters are a pointer into the conversation's approval, not a
    // copy, which is why a decision must not outlive the next poll.
    all.push_back(Decision{.kind = decision_kind(approval.kind),
                           .request = base::json::compact_text(approval.id),
                           .binding = live_->remote_approval_binding(approval.id),
                           .title = {},
                           .params = &approval.params,
                           .decisions = approval.decisions(),
                           .options = {},
                           .has_details = false});
  }
  return all;
}

// Looks the approval up again by its request text, because it may have been answered or withdrawn
// since the decision was listed. A response holding a string instead of an approval choice gets
// the same refusal.
base::Status CodexConversation::respond(const Decision& decision, const Response& response) {
  const auto* choice = std::get_if<codex::ApprovalDecision>(&response);
  if (!live_ || !choice) return base::fail("The request is no longer waiting");
  for (const codex::Approval& approval : live_->chat().approvals) {
    if (base::json::compact_text(approval.id) != decision.request) continue;
    // Copied so that the call does not depend on the list entry, which answering may remove.
    // Returning at once also keeps the loop from walking a changed list.
    const boost::json::value id = approval.id;
    return live_->approve_decision(id, *choice);
  }
  return base::fail("The request is no longer waiting");
}

base::Result<ResumeTarget> CodexConversation::resume_target(const ChatAgent& agent) const {
  const std::optional<std::string> thread = live_ ? live_->chat().thread_id : std::nullopt;
  if (!thread) return base::fail("Codex has no session to resume yet");
  std::optional<std::string> rollout = live_->chat().rollout_path;
  // The live conversation's path wins; the one remembered for an account switch serves only when
  // Codex has reported none.
  if (!rollout) rollout = agent.account_switch.rollout_path;
  if (!rollout) {
    return base::fail("Codex has not exposed its saved rollout yet. No account switch or handoff was performed.");
  }
  // The path must be absolute and the file present before a target is handed out, so a switch
  // never starts from a path that cannot be resumed.
  if (!existing_absolute_file(*rollout)) {
    return base::fail("The original Codex rollout is unavailable; the existing session was kept.");
  }
  ResumeTarget target;
  target.session = *thread;
  target.file = *rollout;
  return target;
}

std::optional<std::string> CodexConversation::rollout_file() const {
  return live_ ? live_->chat().rollout_path : std::nullopt;
}

base::Status CodexConversation::set_model(ChatAgent& agent, const std::string& chosen) {
  if (!live_) return base::fail("Provider is not ready");
  if (auto changed = live_->set_model(chosen); !changed) return changed;
  agent.model = chosen;
  // Read back because the new model may have settled on another effort; the next poll would
  // otherwise push the old one again. On failure the agent keeps both its old values.
  agent.effort = live_->effort();
  return base::ok();
}

base::Result<std::string> CodexConversation::set_effort(ChatAgent& agent, const std::string& chosen) {
  if (!live_) return base::fail("Provider is not ready");
  auto applied = live_->set_effort(chosen);
  if (!applied) return applied;
  // Stores the effort the conversation returned, not the one asked for, so that the next poll
  // repeats the accepted value.
  agent.effort = *applied;
  agent.effort_applied = true;
  return applied;
}

// Reaches the conversation only. The caller must also store the mode in the agent, as poll() hands
// over agent.permissions each time.
base::Status CodexConversation::set_permissions(std::optional<codex::Permissions> permissions) {
  if (!live_) return base::fail("Provider is not ready");
  live_->set_permissions(permissions);
  return base::ok();
}

// Each refusal comes before the first write to the agent, in keeping with Refused meaning that
// nothing changed. The ACP actions are turned away before live_ is tested, so their message does
// not depend on the start. What remains after the other branches is DisableCoordination.
EffectResult CodexConversation::session_action(ChatAgent& agent, ProviderSessionAction action) {
  using namespace session_action;
  if (std::holds_alternative<AcpCreate>(action) || std::holds_alternative<AcpRetry>(action)) {
    return std::unexpected(refused("Provider is not an ACP session"));
  }
  if (!live_) return std::unexpected(refused("This provider does not use Codex session setup"));
  codex::Conversation& conversation = *live_;
  const codex::ChatState& chat = conversation.chat();
  if (std::holds_alternative<RetryResume>(action)) {
    if (!chat.ready || chat.busy || chat.thread_id || !agent.saved_session) {
      return std::unexpected(refused("Saved session is no longer ready for retry"));
    }
    agent.error.clear();
    // Sends nothing itself: the next poll sees the flag and resumes the saved session under the
    // same conditions tested above.
    agent.open_session = true;
    return {};
  }
  if (auto* create = std::get_if<Create>(&action)) {
    if (!chat.ready || chat.busy || chat.thread_id || agent.saved_session) {
      return std::unexpected(refused("Provider is no longer ready to create a conversation"));
    }
    // An empty model means the provider's default and skips the check; any other must equal an
    // advertised identifier.
    if (!create->model.empty()) {
      bool advertised = false;
      for (const auto& entry : chat.models) advertised = advertised || entry.first == create->model;
      if (!advertised) return std::unexpected(refused("Model is not advertised by this provider"));
    }
    agent.model = std::move(create->model);
    // Changes the mode only when it contradicts the edit choice. With edits allowed, Full access
    // or Auto stays and Read-only becomes Workspace; without edits, all but Read-only become
    // Read-only. An unset mode stays unset.
    if (agent.permissions && (*agent.permissions != Permissions::ReadOnly) != create->allow_edits) {
      agent.permissions = create->allow_edits ? Permissions::Workspace : Permissions::ReadOnly;
    }
    conversation.set_permissions(agent.permissions);
    agent.allow_edits = create->allow_edits;
    agent.coordination = create->coordination;
    if (auto created = conversation.create_thread(agent.model, agent.allow_edits); !created) {
      return std::unexpected(uncertain(created.error()));
    }
    return {};
  }
  // Switching the coordination tools off.
  if (!chat.thread_id || !agent.coordination) {
    return std::unexpected(refused("Workspace coordination is not enabled for this session"));
  }
  agent.coordination = false;
  // Calls already waiting are each answered with a refusal, so that Codex is not left waiting for
  // their results. The loop ends when no call is left.
  while (auto call = conversation.take_tool_call()) {
    // A provider that cannot take the refusal has gone; its end is reported apart.
    (void)conversation.finish_tool_text(*call, base::fail("Coordination disabled by user"));
  }
  return {};
}

bool CodexConversation::usage_limited() const { return live_ && live_->chat().usage_limited; }

}  // namespace conversation_view
