/*
 * Turns chat decisions, remembered notices and changes in task state into the cards of one
 * workspace, hands them to the panel drawing, then applies the clicks that come back. The shell
 * state carries what outlasts a frame: the last seen task states, the notices, the expanded flag
 * and the status text. Since a click names its target by ids and not by pointers, carrying it out
 * starts with a new lookup, and a target that no longer matches ends in a refusal sentence.
 */
#include "notifications/strip.hpp"

#include <algorithm>

#include "shell/shell.hpp"

namespace notifications {

namespace ns = notification_strip;

namespace {

// Finds the running agent a card came from, or null. The id alone is not enough: a card made for
// generation 2 does not match the same id at generation 3. The agent stores its workspace as an
// index, so the index is range-checked and turned into an id before the comparison. The pointer
// refers into `agents` and holds only while that vector is unchanged.
conversation_view::ChatAgent* live_agent(std::vector<conversation_view::ChatAgent>& agents,
                                         const storage::Settings& settings, const ns::SourceAgent& source) {
  for (conversation_view::ChatAgent& agent : agents) {
    if (agent.stopped || agent.id != source.agent || agent.generation != source.generation) continue;
    if (agent.workspace < settings.workspaces.size() && settings.workspaces[agent.workspace].id == source.workspace) {
      return &agent;
    }
  }
  return nullptr;
}

}  // namespace

// Changes state although it reads like a query: each full pass replaces the remembered task
// states, so a second call compares against the states the first one stored. The early return
// leaves them as they were, and the next local pass compares with the states from before the
// pause.
std::vector<ns::NotificationCard> Strip::collect_cards() {
  std::vector<ns::NotificationCard> cards;
  if (remote_view_open() || shell_.selected_workspace >= store_.settings().workspaces.size()) return cards;
  const base::WorkspaceId workspace = store_.settings().workspaces[shell_.selected_workspace].id;
  ns::agent_cards(fleet_.chat_agents, shell_.selected_workspace, workspace, cards);

  std::vector<ns::TaskStamp> stamps;
  for (const manager::ManagedTask& task : managers_.tasks()) {
    if (task.workspace_id == workspace) stamps.push_back(ns::task_stamp(task));
  }
  // Must run before the states are replaced below, and before the notices are read, so that a new
  // notice already shows in this frame.
  for (const ns::TaskNotice& notice : ns::derive_task_notices(shell_.task_states, stamps)) {
    shell_.notices.insert(ns::notice_card(notice, workspace));
  }
  shell_.task_states.clear();
  for (const ns::TaskStamp& stamp : stamps) shell_.task_states.emplace(stamp.id, stamp.state);

  // The notices of other workspaces stay stored and are only passed over here.
  for (const auto& [key, entry] : shell_.notices.cards()) {
    if (entry.card.workspace == workspace) cards.push_back(entry.card);
  }
  return ns::filter_and_dedup(std::move(cards), workspace);
}

// Terminals, conversations and launches are counted over the whole fleet, whatever their
// workspace; `need_input` comes from the caller and covers the current workspace's cards only.
ns::Counts Strip::counts(std::size_t need_input) const {
  ns::Counts tally;
  tally.terminals = static_cast<std::size_t>(
      std::count_if(fleet_.agents.begin(), fleet_.agents.end(), [](const deskloom::Agent& agent) { return agent.running(); }));
  tally.conversations = static_cast<std::size_t>(std::count_if(
      fleet_.chat_agents.begin(), fleet_.chat_agents.end(), [](const conversation_view::ChatAgent& a) { return !a.stopped; }));
  tally.starting = fleet_.pending_launches.size();
  tally.need_input = need_input;
  return tally;
}

void Strip::draw_in(const gui::Rect& area) {
  std::vector<ns::NotificationCard> cards = collect_cards();
  ns::StripInputs inputs;
  // Counted before the cut, so cards hidden behind the toggle still count as needing input.
  inputs.counts = counts(ns::need_input(cards));
  inputs.hidden = ns::cut(cards, shell_.strip_expanded);
  // Only a pointer is passed, so `cards` has to outlive the drawing call.
  inputs.cards = &cards;
  inputs.expanded = shell_.strip_expanded;
  inputs.remote = remote_view_open();
  inputs.status = shell_.status;
  ns::StripOutputs drawn = ns::strip_panel(area, inputs);
  shell_.strip_layout = std::move(drawn.layout);

  // The cut for this frame is already made, so the toggle shows its effect in the next one.
  if (drawn.toggle_requested) shell_.strip_expanded = !shell_.strip_expanded;
  for (const ns::StripAction& action : drawn.actions) run_action(action);
  // Takes the copy that was drawn, because an action run just above may have replaced the shell's
  // status; the window then shows the text that was clicked.
  if (drawn.error_details_requested) shell_.error_details = inputs.status;
  ns::error_details_window(shell_.error_details);
}

void Strip::run_action(const ns::StripAction& action) {
  const base::WorkspaceId current = shell_.selected_workspace < store_.settings().workspaces.size()
                                        ? store_.settings().workspaces[shell_.selected_workspace].id
                                        : base::WorkspaceId();
  // While another device's workspace is shown, no local workspace is the current one.
  const bool remote = remote_view_open();
  // The range is tested again because an invalid selection leaves `current` default-constructed,
  // and an action with an equally default id would otherwise match it.
  const auto current_is = [&](base::WorkspaceId workspace) {
    return !remote && shell_.selected_workspace < store_.settings().workspaces.size() && workspace == current;
  };
  // An approval and a permission answer are one flow: the same checks in the same order, each
  // kind with its own sentences.
  struct Refusals {
    shell::Refusable kind;
    // In the order `respond` makes its checks; the first that fails gives the sentence.
    std::string_view workspace, source, pending, stale;
  };
  auto respond = [&](const ns::SourceAgent& source, const std::string& request, const std::string& binding,
                     const conversation_view::Response& response, const Refusals& refusals) {
    const auto refuse = [&](std::string sentence) { shell_.refuse(refusals.kind, std::move(sentence)); };
    if (!current_is(source.workspace)) {
      refuse(std::string(refusals.workspace));
      return;
    }
    conversation_view::ChatAgent* agent = live_agent(fleet_.chat_agents, store_.settings(), source);
    if (!agent) {
      refuse(std::string(refusals.source));
      return;
    }
    const bool approval = std::holds_alternative<codex::ApprovalDecision>(response);
    std::optional<conversation_view::Decision> pending;
    if (agent->conversation) {
      for (conversation_view::Decision& decision : agent->conversation->decisions()) {
        // Kind and request must both match: an approval for request "7" does not answer a
        // permission that is also numbered "7".
        if (decision.approval() == approval && decision.request == request) {
          pending = std::move(decision);
          break;
        }
      }
    }
    if (!pending) {
      refuse(std::string(refusals.pending));
      return;
    }
    // An empty binding is refused even if the action's is empty too, since two empty values prove
    // no match. A differing one means the request is no longer the one the card showed.
    if (pending->binding.empty() || pending->binding != binding) {
      refuse(std::string(refusals.stale));
      return;
    }
    if (auto sent = agent->conversation->respond(*pending, response); !sent) refuse(sent.error());
    else shell_.succeeded(refusals.kind);
  };
  if (const auto* approve = std::get_if<ns::strip_action::Approve>(&action)) {
    return respond(approve->source, approve->request, approve->binding, approve->decision,
                   {shell::Refusable::answer_approval, ns::refusal::approval_workspace, ns::refusal::approval_source, ns::refusal::approval_pending,
                    ns::refusal::approval_stale});
  }
  if (const auto* answer = std::get_if<ns::strip_action::AnswerPermission>(&action)) {
    return respond(answer->source, answer->request, answer->binding, answer->option,
                   {shell::Refusable::answer_permission, ns::refusal::permission_workspace, ns::refusal::permission_source,
                    ns::refusal::permission_pending, ns::refusal::permission_stale});
  }
  if (const auto* open = std::get_if<ns::strip_action::OpenConversation>(&action)) {
    if (!current_is(open->source.workspace)) {
      shell_.refuse(shell::Refusable::open_notice_conversation, std::string(ns::refusal::source_workspace));
      return;
    }
    // A stopped agent still has its conversation to open; only its identity and place count.
    for (std::size_t i = 0; i < fleet_.chat_agents.size(); ++i) {
      const conversation_view::ChatAgent& agent = fleet_.chat_agents[i];
      // Comparing the index is enough here, as `current_is` has already tied the selected
      // workspace to the card's.
      if (agent.id == open->source.agent && agent.generation == open->source.generation &&
          agent.workspace == shell_.selected_workspace) {
        // The terminal inspector stands over the structured one: it gives way, and its keys go.
        shell_.selected_chat = i;
        shell_.selected_terminal.reset();
        shell_.terminal_captured = false;
        shell_.succeeded(shell::Refusable::open_notice_conversation);
        return;
      }
    }
    shell_.refuse(shell::Refusable::open_notice_conversation, std::string(ns::refusal::source_gone));
    return;
  }
  if (const auto* open = std::get_if<ns::strip_action::OpenTask>(&action)) {
    if (!current_is(open->workspace)) {
      shell_.refuse(shell::Refusable::open_notice_task, std::string(ns::refusal::task_workspace));
      return;
    }
    if (!managers_.task(open->workspace, open->task.task)) {
      shell_.refuse(shell::Refusable::open_notice_task, std::string(ns::refusal::task_gone));
      return;
    }
    shell_.succeeded(shell::Refusable::open_notice_task);
    shell::open_managed_task(shell_, manager_ui_, open->task.task);
    return;
  }
  // Goes by key alone, so unlike the other actions it is not refused when the workspace has
  // changed.
  if (const auto* dismiss = std::get_if<ns::strip_action::Dismiss>(&action)) shell_.notices.dismiss(dismiss->key);
}

}  // namespace notifications
