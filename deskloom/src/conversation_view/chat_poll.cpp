// The agent's step of the frame and its session actions: the first carries the user's pending
// choices to the provider one at a time, the second set up a session on request. Both return at
// once; the provider's answers arrive through later polls.

#include <filesystem>
#include <utility>

#include "base/text.hpp"
#include "conversation_view/chat_agent.hpp"

namespace conversation_view {

namespace {

// Gives the session calls the rollout file noted by an account switch, or nothing when none was
// noted. Every call that loads or resumes a saved session passes it along.
std::optional<std::filesystem::path> rollout_of(const storage::AccountSwitch& account_switch) {
  if (!account_switch.rollout_path) return std::nullopt;
  return std::filesystem::path(*account_switch.rollout_path);
}

// Marks a session action turned down by a check made here, before any request was made. The other
// kind, below, is for a request that was made and reported failure.
EffectFailure refused(std::string text) { return {EffectFailure::Kind::Refused, std::move(text)}; }
EffectFailure uncertain(std::string text) { return {EffectFailure::Kind::Uncertain, std::move(text)}; }

}  // namespace

// Checks the start channel without waiting. An empty but open channel matches neither branch, so
// the next frame simply looks again. A conversation that arrives is polled further down in the
// same call.
void ChatAgent::poll() {
  if (codex_start) {
    auto received = codex_start->try_recv();
    if (received) {
      if (auto* conversation = std::get_if<codex::Conversation>(&*received)) {
        error.clear();
        codex.reset();
        codex.emplace(std::move(*conversation));
      } else {
        error = std::move(std::get<std::string>(*received));
        stopped = true;
      }
      // The channel carries a single result, so it is dropped once read; a later poll would
      // otherwise treat the spent channel as a start still under way.
      codex_start.reset();
    } else if (received.error() == base::TryRecvError::Closed) {
      error = "Conversation startup disconnected";
      codex_start.reset();
      stopped = true;
    }
  }
  if (acp) poll_acp();
  if (codex) poll_codex();
}

// Works as a ladder: open the session, then model, then effort, then prompt. Each early return
// leaves the lower steps to a later poll, so a prompt is not sent ahead of the settings chosen for
// it.
void ChatAgent::poll_acp() {
  acp::Conversation& conversation = *acp;
  conversation.poll();
  acp::State& state = conversation.state();
  // A provider that exited settles what it left pending; this ends every path of the step.
  auto settle_exit = [&] {
    // Does nothing while the process runs. After an exit no answer can confirm an effort any more,
    // so it is marked applied; otherwise the agent would go on counting as working.
    if (!conversation.process_exited()) return;
    state.settle_stopped_configuration();
    effort_applied = true;
    stopped = true;
  };
  // Moved out and reset so that the notice is written to the console once and not again every
  // frame.
  if (state.effort_notice) {
    std::string notice = std::move(*state.effort_notice);
    state.effort_notice.reset();
    console.note("Provider", notice);
  }
  // The provider's confirmed value replaces the chosen one. This comes before the effort step
  // below, which then finds it applied and does not request it again.
  if (state.confirmed_effort) {
    effort = std::move(*state.confirmed_effort);
    state.confirmed_effort.reset();
    effort_applied = true;
  }
  if (state.initialized && open_session && !state.busy && !state.session_id) {
    auto requested = saved_session ? conversation.load_session_at(*saved_session, rollout_of(account_switch))
                                   : conversation.new_session();
    if (!requested) error = requested.error();
    // Cleared even when the request failed, so a failing open is tried once and not repeated every
    // frame.
    open_session = false;
  }
  if (!state.session_id || state.busy) return settle_exit();

  if (!pending_model.empty()) {
    model = std::move(pending_model);
    pending_model.clear();
    const acp::ConfigOption* model_option = nullptr;
    for (const acp::ConfigOption& option : state.config_options) {
      // The first option in the model category wins, whatever the case of its category name.
      // Without one, the conversation's own model call is used instead. Either way no request is
      // made when the model is already current.
      if (base::text::equals_ignore_ascii_case(option.category, "model")) {
        model_option = &option;
        break;
      }
    }
    base::Status changed;
    if (model_option) {
      if (model_option->current != model) changed = conversation.set_config_option(model_option->id, model);
    } else if (state.current_model != model) {
      changed = conversation.set_model(model);
    }
    if (!changed) {
      error = "Choose a model before continuing: " + changed.error();
      handoff.reset();
      // A refused model holds back the queued prompt, which is sent only while the agent is not
      // paused, so the task does not run on a model the user did not choose.
      paused = true;
    }
  }
  if (!conversation.pending().empty()) return settle_exit();

  if (!effort.empty() && !effort_applied) {
    // Set before the request is made, so that a refusal is reported once instead of being
    // requested again in each poll.
    effort_applied = true;
    std::vector<const acp::ConfigOption*> options;
    for (const acp::ConfigOption& option : state.config_options) {
      if (!acp_option_is_effort(option)) continue;
      for (const acp::ConfigChoice& choice : option.choices) {
        if (choice.value == effort) {
          options.push_back(&option);
          // Counts an option once, even if it lists the value twice, because the number of
          // matching options decides below.
          break;
        }
      }
    }
    base::Status requested;
    if (provider == ProviderKind::Kiro) {
      requested = conversation.request_effort(effort);
    } else if (options.size() == 1) {
      requested = conversation.set_config_option(options.front()->id, effort);
    } else {
      requested = base::fail("Provider does not advertise an unambiguous reasoning-effort setting for " + effort);
    }
    if (!requested) {
      error = requested.error();
      handoff.reset();
      paused = true;
    }
    return settle_exit();
  }

  if (!state.setting_error.empty()) {
    paused = true;
    // The error text is set only while a handoff is held, and the handoff is dropped with it, so
    // later polls keep the agent paused without writing the text again.
    if (handoff) {
      error = "Model change failed. Choose a model and review the saved handoff before continuing.";
      handoff.reset();
    }
    return settle_exit();
  }
  if (!paused && queued_prompt) {
    // Taken out of the queue before sending, so a failed send is shown as failed and not repeated
    // on the next frame.
    std::string prompt = std::move(*queued_prompt);
    queued_prompt.reset();
    // The prompt shows as the user's row, as a message from the composer does.
    console.queued(prompt);
    if (auto sent = conversation.send_prompt(prompt); sent) {
      console.sent(prompt);
      set_activity(prompt);
    } else {
      console.failed(prompt);
      error = sent.error();
    }
  }
  settle_exit();
}

// Effort and permissions are handed over on every poll, ahead of any thread or turn started below,
// so no separate request has to be awaited and the effort counts as applied at once.
void ChatAgent::poll_codex() {
  codex::Conversation& conversation = *codex;
  conversation.poll();
  conversation.set_turn_effort(effort);
  conversation.set_permissions(permissions);
  effort_applied = true;
  const codex::ChatState& chat = conversation.chat();
  if (chat.ready && open_session && !chat.busy && !chat.thread_id) {
    conversation.register_deskloom_tools();
    auto requested = saved_session
                         ? conversation.resume_thread_at(*saved_session, allow_edits, rollout_of(account_switch))
                         : conversation.create_thread(pending_model, allow_edits);
    if (!requested) error = requested.error();
    open_session = false;
  }
  if (chat.thread_id && !chat.busy && queued_prompt) {
    std::string prompt = std::move(*queued_prompt);
    queued_prompt.reset();
    console.queued(prompt);
    if (auto sent = conversation.send_turn(prompt); sent) {
      console.sent(prompt);
      set_activity(prompt);
    } else {
      console.failed(prompt);
      error = sent.error();
    }
  }
  if (conversation.exited()) stopped = true;
}

// Checks the agent's state first and changes nothing when it refuses. A saved session decides
// between the two setups: creating is refused while one exists, retrying is refused without one.
EffectResult ChatAgent::apply_session_action(ProviderSessionAction action) {
  using namespace session_action;
  if (stopped) return std::unexpected(refused("Agent is stopped"));
  if (std::holds_alternative<AcpCreate>(action) || std::holds_alternative<AcpRetry>(action)) {
    if (!acp) return std::unexpected(refused("Provider is not an ACP session"));
    const acp::State& state = acp->state();
    if (!state.initialized || state.busy || state.session_id) {
      return std::unexpected(refused("Provider is no longer ready for session setup"));
    }
    base::Status requested;
    if (std::holds_alternative<AcpCreate>(action)) {
      if (saved_session) return std::unexpected(refused("Retry the original saved session first"));
      requested = acp->new_session();
    } else {
      if (!saved_session) return std::unexpected(refused("No saved session to retry"));
      requested = acp->load_session_at(*saved_session, rollout_of(account_switch));
    }
    if (!requested) return std::unexpected(uncertain(requested.error()));
    return {};
  }
  if (!codex) return std::unexpected(refused("This provider does not use Codex session setup"));
  const codex::ChatState& chat = codex->chat();
  if (std::holds_alternative<RetryResume>(action)) {
    if (!chat.ready || chat.busy || chat.thread_id || !saved_session) {
      return std::unexpected(refused("Saved session is no longer ready for retry"));
    }
    error.clear();
    // Sends nothing itself: the next poll sees the flag and resumes the saved session, by the same
    // path as the first attempt.
    open_session = true;
    return {};
  }
  if (auto* create = std::get_if<Create>(&action)) {
    if (!chat.ready || chat.busy || chat.thread_id || saved_session) {
      return std::unexpected(refused("Provider is no longer ready to create a conversation"));
    }
    // An empty model skips the check and is passed on as it is; a named one must be among those
    // the provider listed.
    if (!create->model.empty()) {
      bool advertised = false;
      for (const auto& entry : chat.models) advertised = advertised || entry.first == create->model;
      if (!advertised) return std::unexpected(refused("Model is not advertised by this provider"));
    }
    model = std::move(create->model);
    // The mode changes only when it contradicts the edit choice. With edits allowed, FullAccess
    // stays and ReadOnly becomes Workspace; with edits off, Auto becomes ReadOnly. An unset mode
    // stays unset.
    if (permissions && (*permissions != Permissions::ReadOnly) != create->allow_edits) {
      permissions = create->allow_edits ? Permissions::Workspace : Permissions::ReadOnly;
    }
    codex->set_permissions(permissions);
    allow_edits = create->allow_edits;
    coordination = create->coordination;
    if (auto created = codex->create_thread(model, allow_edits); !created) {
      return std::unexpected(uncertain(created.error()));
    }
    return {};
  }
  // Switching the coordination tools off.
  if (!chat.thread_id || !coordination) {
    return std::unexpected(refused("Workspace coordination is not enabled for this session"));
  }
  coordination = false;
  // Answers each tool call already waiting with a failure, so none is left open after the switch.
  while (auto call = codex->take_tool_call()) {
    // A provider that cannot take the refusal has gone; its end is reported apart.
    (void)codex->finish_tool_text(*call, base::fail("Coordination disabled by user"));
  }
  return {};
}

base::Status ChatAgent::set_session_model(const std::string& chosen) {
  if (!codex) return base::fail("Provider is not ready");
  if (auto changed = codex->set_model(chosen); !changed) return changed;
  model = chosen;
  // Read back from the conversation, since the next poll hands this field over as the turn effort
  // and would otherwise put the earlier value back.
  effort = codex->effort();
  return base::ok();
}

base::Result<std::string> ChatAgent::set_session_effort(const std::string& chosen) {
  if (!codex) return base::fail("Provider is not ready");
  auto applied = codex->set_effort(chosen);
  if (!applied) return applied;
  // Stores the value the conversation returned, which is also what the caller gets, rather than
  // the text that was asked for.
  effort = *applied;
  effort_applied = true;
  return applied;
}

// Accepts just these four spellings, case included; any other leaves the agent unchanged. Edits
// follow from the mode: "read_only" turns them off, the other three turn them on.
base::Status ChatAgent::set_session_permissions(std::string_view mode) {
  std::optional<Permissions> chosen;
  if (mode == "read_only") chosen = Permissions::ReadOnly;
  else if (mode == "workspace") chosen = Permissions::Workspace;
  else if (mode == "auto") chosen = Permissions::Auto;
  else if (mode == "full_access") chosen = Permissions::FullAccess;
  if (!chosen) return base::fail("Unknown Codex permissions mode");
  if (!codex) return base::fail("Provider is not ready");
  codex->set_permissions(chosen);
  permissions = chosen;
  allow_edits = *chosen != Permissions::ReadOnly;
  return base::ok();
}

}  // namespace conversation_view
