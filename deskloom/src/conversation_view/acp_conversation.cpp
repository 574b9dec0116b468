// The Agent Client Protocol adapter (Claude Code included): each poll carries the agent's session,
// model, effort and queued prompt to the provider, one request at a time.

#include <filesystem>
#include <utility>

#include "acp_claude/claude.hpp"
#include "base/json/access.hpp"
#include "base/text.hpp"
#include "conversation_view/adapters.hpp"
#include "conversation_view/chat_agent.hpp"

namespace conversation_view {

namespace fs = std::filesystem;

namespace {

using adapter_support::existing_absolute_file;
using adapter_support::refused;
using adapter_support::rollout_of;
using adapter_support::uncertain;

}  // namespace

// An empty `live` is a valid state: the agent then has no connection yet, and nearly every method
// answers for that case itself. `never_used` is the exception and needs a connection.
AcpConversation::AcpConversation(std::optional<acp::Conversation> live) : live_(std::move(live)) {}

AcpConversation::~AcpConversation() { live_.reset(); }

// One step runs in a fixed order: take in what the provider sent, open the session, then send the
// model, the effort and last the queued prompt. Each stage returns early while an earlier one is
// unfinished, so a prompt never overtakes the settings it should run under. With a connection,
// every path ends in `settle_exit`, which must stay true of any new return.
void AcpConversation::poll(ChatAgent& agent) {
  if (!live_) return;
  acp::Conversation& conversation = *live_;
  conversation.poll();
  acp::State& state = conversation.state();
  // A provider that exited settles what it left pending; this ends every path of the step.
  auto settle_exit = [&] {
    // Checked at the end of the step, after the received state was used. Marking the effort as
    // applied keeps a stopped agent from looking as if it still had one to send.
    if (!conversation.process_exited()) return;
    state.settle_stopped_configuration();
    agent.effort_applied = true;
    agent.stopped = true;
  };
  // The notice is moved out and cleared, so it reaches the console once and not again on the next
  // poll.
  if (state.effort_notice) {
    std::string notice = std::move(*state.effort_notice);
    state.effort_notice.reset();
    agent.console.note("Provider", notice);
  }
  // What the provider confirmed replaces what was asked for. Setting `effort_applied` with it
  // keeps the effort stage below from sending the same value back.
  if (state.confirmed_effort) {
    agent.effort = std::move(*state.confirmed_effort);
    state.confirmed_effort.reset();
    agent.effort_applied = true;
  }
  // A session is asked for once: `open_session` is cleared even when the request fails, so a
  // failing provider is not asked again on each poll. The error stays on the agent, and
  // `session_action` offers the explicit create or retry.
  if (state.initialized && agent.open_session && !state.busy && !state.session_id) {
    auto requested = agent.saved_session
                         ? conversation.load_session_at(*agent.saved_session, rollout_of(agent.account_switch))
                         : conversation.new_session();
    if (!requested) agent.error = requested.error();
    agent.open_session = false;
  }
  // The settings and the prompt below belong to a session and wait for a free provider; until then
  // they stay on the agent and are tried again on a later poll.
  if (!state.session_id || state.busy) return settle_exit();

  // A chosen model is taken off the agent before it is sent, so it is tried once. The clear after
  // the move matters, because a moved-from string need not be empty and this stage tests for
  // emptiness.
  if (!agent.pending_model.empty()) {
    agent.model = std::move(agent.pending_model);
    agent.pending_model.clear();
    // Providers offer the model in one of two ways. A configuration option of category "model"
    // wins; only without one is the separate model call used.
    const acp::ConfigOption* model_option = nullptr;
    for (const acp::ConfigOption& option : state.config_options) {
      if (base::text::equals_ignore_ascii_case(option.category, "model")) {
        model_option = &option;
        break;
      }
    }
    // Stays a success when the provider already runs the chosen model, so nothing is sent and the
    // agent is not paused.
    base::Status changed;
    if (model_option) {
      if (model_option->current != agent.model) changed = conversation.set_config_option(model_option->id, agent.model);
    } else if (state.current_model != agent.model) {
      changed = conversation.set_model(agent.model);
    }
    if (!changed) {
      agent.error = "Choose a model before continuing: " + changed.error();
      // Without the chosen model neither the handoff nor a queued prompt may go out, so the
      // handoff is dropped and the pause holds the prompt back.
      agent.handoff.reset();
      agent.paused = true;
    }
  }
  // Anything still waiting for its answer, such as the model change just sent, ends the step here.
  // The effort is matched against the options only once that has settled.
  if (!conversation.pending().empty()) return settle_exit();

  if (!agent.effort.empty() && !agent.effort_applied) {
    // Set before the attempt, so an effort that fails is reported once and not sent again on each
    // poll.
    agent.effort_applied = true;
    // Collects the effort options that list the wanted value. The inner break counts an option
    // once even if the value appears twice in it.
    std::vector<const acp::ConfigOption*> options;
    for (const acp::ConfigOption& option : state.config_options) {
      if (!acp_option_is_effort(option)) continue;
      for (const acp::ConfigChoice& choice : option.choices) {
        if (choice.value == agent.effort) {
          options.push_back(&option);
          break;
        }
      }
    }
    base::Status requested;
    // Kiro takes its effort through its own command, not a configuration option.
    if (agent.provider == ProviderKind::Kiro) {
      requested = conversation.request_effort(agent.effort);
    } else if (options.size() == 1) {
      requested = conversation.set_config_option(options.front()->id, agent.effort);
    } else {
      requested = base::fail("Provider does not advertise an unambiguous reasoning-effort setting for " + agent.effort);
    }
    if (!requested) {
      agent.error = requested.error();
      agent.handoff.reset();
      agent.paused = true;
    }
    // The prompt waits at least until the next poll, even when the effort request failed.
    return settle_exit();
  }

  // A setting the provider turned down pauses the agent again on each poll for as long as the
  // error stands. The handoff is dropped with its own message, and because it is then gone, that
  // message is written only once.
  if (!state.setting_error.empty()) {
    agent.paused = true;
    if (agent.handoff) {
      agent.error = "Model change failed. Choose a model and review the saved handoff before continuing.";
      agent.handoff.reset();
    }
    return settle_exit();
  }
  // A paused agent keeps its queued prompt. Otherwise the prompt leaves the queue before it is
  // sent, so a failed send marks its console row as failed and is not repeated by the next poll.
  if (!agent.paused && agent.queued_prompt) {
    std::string prompt = std::move(*agent.queued_prompt);
    agent.queued_prompt.reset();
    // The prompt shows as the user's row, as a message from the composer does.
    agent.console.queued(prompt);
    if (auto sent = conversation.send_prompt(prompt); sent) {
      agent.console.sent(prompt);
      agent.set_activity(prompt);
    } else {
      agent.console.failed(prompt);
      agent.error = sent.error();
    }
  }
  settle_exit();
}

std::vector<structured::ProviderEvent> AcpConversation::drain_events() {
  return live_ ? live_->drain_events() : std::vector<structured::ProviderEvent>{};
}

base::Status AcpConversation::send(const std::string& text) {
  if (!live_) return base::fail("Agent is starting");
  return live_->send_prompt(text);
}

base::Result<structured::LocalTurnId> AcpConversation::send_correlated(const std::string& text, std::uint8_t origin,
                                                                       std::uint64_t correlation) {
  if (!live_) return base::fail("Agent is starting");
  return live_->send_prompt_correlated(text, origin, correlation);
}

void AcpConversation::stop() {
  if (live_) live_->stop();
}

std::vector<std::pair<std::string, std::string>> AcpConversation::offered_models() const {
  return live_ ? live_->state().models : std::vector<std::pair<std::string, std::string>>{};
}

// Success means that the cancel was sent, not that the turn has ended; `working` and `idle` follow
// the state the provider reports later.
base::Result<std::string> AcpConversation::interrupt_turn() {
  if (!live_) return base::fail("Provider not connected");
  if (auto sent = live_->cancel(); !sent) return base::fail(sent.error());
  return std::string("Cancel sent to the ACP turn");
}

// Not the opposite of `working`: an agent without a connection, or with nothing under way but no
// session yet, is neither idle nor working.
bool AcpConversation::idle() const { return live_ && live_->state().session_id && !live_->state().busy; }

bool AcpConversation::working() const { return live_ && (live_->state().busy || !live_->pending().empty()); }

// Stricter than `idle` about what is left over: open permissions, settings or messages still
// waiting, and a model not yet sent all count as activity. No connection counts as quiet.
bool AcpConversation::quiet(const ChatAgent& agent) const {
  if (!live_) return true;
  const acp::State& state = live_->state();
  return !(state.busy || live_->active_turn() || !state.permissions.empty() || !state.pending_settings.empty() ||
           !state.queued.empty() || !agent.pending_model.empty());
}

// The view points into the connection's state, so it must not be kept past a change of the session
// or the end of the connection.
std::optional<std::string_view> AcpConversation::session() const {
  if (live_ && live_->state().session_id) return *live_->state().session_id;
  return std::nullopt;
}

// Needs a saved session besides an established one, so a newly created session does not count as
// loaded history.
bool AcpConversation::history_loaded(const ChatAgent& agent) const {
  return live_ && live_->state().session_established && agent.saved_session;
}

std::string AcpConversation::error() const { return live_ ? live_->state().error : std::string(); }

// A rejected setting comes before the general error, as it is the more specific cause.
std::string AcpConversation::setup_error() const {
  if (!live_) return {};
  if (!live_->state().setting_error.empty()) return live_->state().setting_error;
  return live_->state().error;
}

std::string AcpConversation::diagnostics() const { return live_ ? live_->diagnostics() : std::string(); }

bool AcpConversation::connected() const { return live_ && live_->state().initialized; }

std::string AcpConversation::decision_label() const {
  if (!live_ || live_->state().permissions.empty()) return {};
  return "Awaiting tool permission";
}

std::string AcpConversation::turn_label() const {
  if (!live_ || live_->state().activities.empty()) return {};
  return live_->state().activities.back();
}

std::vector<std::pair<std::string, std::string>> AcpConversation::messages() const {
  std::vector<std::pair<std::string, std::string>> all;
  if (!live_) return all;
  for (const auto& message : live_->state().messages) all.emplace_back(message.author, message.text);
  return all;
}

// Walks from the newest message back and takes the first one whose author is the provider's
// display name, so user messages and other rows in between are passed over. The text is cut to
// `chars`, and there is no value if the provider has not spoken.
std::optional<std::string> AcpConversation::latest_reply(std::size_t chars) const {
  if (!live_) return std::nullopt;
  const std::string_view author = acp::provider_display_name(live_->provider());
  const auto& list = live_->state().messages;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->author == author) return std::string(base::text::first_chars(it->text, chars));
  }
  return std::nullopt;
}

bool AcpConversation::awaiting_decision() const { return live_ && !live_->state().permissions.empty(); }

// Each waiting permission becomes a decision identified by its id as compact JSON text. `respond`
// builds the same text to find the permission again, so the two must keep using the same
// conversion.
std::vector<Decision> AcpConversation::decisions() const {
  std::vector<Decision> all;
  if (!live_) return all;
  for (const acp::Permission& permission : live_->state().permissions) {
    Decision decision{.kind = DecisionKind::Permission,
                      .request = base::json::compact_text(permission.id),
                      .binding = live_->remote_approval_binding(permission.id),
                      .title = permission.title,
                      .params = nullptr,
                      .decisions = {},
                      .options = {},
                      .has_details = permission.details.has_value()};
    decision.options.reserve(permission.options.size());
    for (const acp::PermissionOption& option : permission.options) {
      decision.options.emplace_back(option.option_id, option.name);
    }
    all.push_back(std::move(decision));
  }
  return all;
}

// The decision may be older than the state, so it is looked up again among the permissions waiting
// now. One already answered or withdrawn gives the error, as does a response that does not hold an
// option id as a string.
base::Status AcpConversation::respond(const Decision& decision, const Response& response) {
  const auto* option = std::get_if<std::string>(&response);
  if (!live_ || !option) return base::fail("The request is no longer waiting");
  for (const acp::Permission& permission : live_->state().permissions) {
    if (base::json::compact_text(permission.id) != decision.request) continue;
    // A copy, so the id passed on does not depend on the list entry if the call changes the list.
    const boost::json::value id = permission.id;
    return live_->respond_permission(id, *option);
  }
  return base::fail("The request is no longer waiting");
}

// Reads the connection without a check, so the caller must have made sure there is one. A prompt
// still queued or on its way out counts as use, though the provider has not seen it.
bool AcpConversation::never_used(const ChatAgent& agent) const {
  const acp::State& state = live_->state();
  return live_->fresh_session() && !state.busy && !live_->active_turn() && state.permissions.empty() &&
         state.queued.empty() && !agent.queued_prompt && !agent.outgoing_message;
}

// Decides what another account would need to carry on: nothing for an untouched session, else the
// session id and, for Kiro and Claude, the file that holds it. Failing here leaves the agent as it
// is, since the method only reads.
base::Result<ResumeTarget> AcpConversation::resume_target(const ChatAgent& agent) const {
  if (!live_) return base::fail("ACP connection is unavailable");
  const acp::State& state = live_->state();
  ResumeTarget target;
  // Comes before the test for session loading, because an untouched session can simply be created
  // anew, even with a provider that cannot load one.
  if (state.session_id && never_used(agent)) {
    target.before_first_prompt = true;
    return target;
  }
  if (!live_->can_load_session()) {
    return base::fail(
        "This ACP provider does not advertise saved-session loading; account was not switched and no handoff was "
        "created.");
  }
  if (!state.session_id) return base::fail("ACP has no session to resume yet");
  target.session = *state.session_id;
  // The saved file the provider keeps of the session: the conversation's own knowledge first, then
  // what the policy remembers. Kiro resumes from its session file, Claude Code from its transcript.
  auto saved_file = [&]() -> std::optional<std::string> {
    if (agent.provider == ProviderKind::Claude) {
      if (const acp::claude::Wire* wire = live_->claude_wire(); wire && wire->transcript_path) {
        return wire->transcript_path;
      }
    } else if (agent.provider == ProviderKind::Kiro) {
      if (auto file = live_->session_file(*state.session_id)) return file;
    }
    return agent.account_switch.rollout_path;
  };
  if (agent.provider == ProviderKind::Kiro) {
    std::optional<std::string> file = saved_file();
    if (!file) return base::fail("The original Kiro session file is unavailable; the existing account and session were kept.");
    fs::path path(*file);
    // The target names the file of the same name with the extension json: a saved "/s/a.jsonl"
    // becomes "/s/a.json". It is this path, not the saved one, that is checked for existence.
    path.replace_extension("json");
    if (!existing_absolute_file(path)) {
      return base::fail("The original Kiro session file is unavailable; the existing account and session were kept.");
    }
    target.file = base::text::to_utf8_lossy(path.native());
  } else if (agent.provider == ProviderKind::Claude) {
    std::optional<std::string> file = saved_file();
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

std::optional<std::string> AcpConversation::found_session_file() const {
  if (!live_ || !live_->state().session_id) return std::nullopt;
  return live_->session_file(*live_->state().session_id);
}

// Without a connection the answer is yes, so loading is ruled out only once a connected provider
// fails to offer it.
bool AcpConversation::loads_sessions() const { return !live_ || live_->can_load_session(); }

// Looks in the same order as the model stage of `poll`, option first, so the model reported is the
// one a change would replace. The view points into the connection's state.
std::optional<std::string_view> AcpConversation::reported_model() const {
  if (!live_) return std::nullopt;
  for (const acp::ConfigOption& option : live_->state().config_options) {
    if (base::text::equals_ignore_ascii_case(option.category, "model")) return option.current;
  }
  if (!live_->state().current_model.empty()) return live_->state().current_model;
  return std::nullopt;
}

// Has a value only until the next `poll`, which moves the confirmed effort over to the agent.
std::optional<std::string_view> AcpConversation::reported_effort() const {
  if (live_ && live_->state().confirmed_effort) return *live_->state().confirmed_effort;
  return std::nullopt;
}

// The error kind tells how far the action got: `refused` means nothing was sent to the provider,
// `uncertain` that the request itself returned an error.
EffectResult AcpConversation::session_action(ChatAgent& agent, ProviderSessionAction action) {
  using namespace session_action;
  if (!std::holds_alternative<AcpCreate>(action) && !std::holds_alternative<AcpRetry>(action)) {
    return std::unexpected(refused("This provider does not use Codex session setup"));
  }
  if (!live_) return std::unexpected(refused("Provider is not an ACP session"));
  const acp::State& state = live_->state();
  // The conditions under which `poll` opens a session are tested again, as the state may have
  // moved on since the action was offered.
  if (!state.initialized || state.busy || state.session_id) {
    return std::unexpected(refused("Provider is no longer ready for session setup"));
  }
  base::Status requested;
  if (std::holds_alternative<AcpCreate>(action)) {
    // Creating is refused while a saved session exists, so that a new one does not take the place
    // of the conversation to be resumed; retry in turn needs that saved session.
    if (agent.saved_session) return std::unexpected(refused("Retry the original saved session first"));
    requested = live_->new_session();
  } else {
    if (!agent.saved_session) return std::unexpected(refused("No saved session to retry"));
    requested = live_->load_session_at(*agent.saved_session, rollout_of(agent.account_switch));
  }
  if (!requested) return std::unexpected(uncertain(requested.error()));
  return {};
}

}  // namespace conversation_view
