/*
 * Turns the host's provider and workspace documents into the selected agent's card, and the user's
 * answers into actions queued on the frame. card_inputs reads the JSON once into plain values with
 * fallbacks; card_status and card_abilities derive from them what is shown and what may be done.
 * agent_card first settles the agent's draft against the host, then draws, and only after drawing
 * reads the outcomes and pushes actions. The agent is not changed here: drafts in the frame's
 * state keep an edited name or picked room on show until the host's documents catch up.
 */
#include "remote_workspace_ui/agent_card.hpp"

#include <imgui.h>

#include "base/text.hpp"
#include "collaboration_view/collaboration_view.hpp"
#include "collaboration_view/header_card.hpp"
#include "conversation_view/account_picker.hpp"
#include "conversation_view/panel.hpp"
#include "remote_workspace_ui/agent_panel.hpp"
#include "theme/room_combo.hpp"
#include "theme/controls.hpp"

namespace remote_workspace_ui {

namespace {

namespace wc = workspace_commands;
namespace surface = workspace_document::surface;

// Counted in bytes after trimming, not in letters, so a name with accented letters reaches the
// limit sooner. The sentence in name_length_refused states the same range and has to change with
// it.
constexpr std::size_t max_name_bytes = 100;

// The list is read as a whole: a missing member, another type or an array that cannot be converted
// all give an empty list, so callers cannot tell these cases apart.
template <class T>
std::vector<T> list_of(const Value& value) {
  if (!value.is_array()) return {};
  auto read = base::json::from_value<std::vector<T>>(Value(value));
  return read ? std::move(*read) : std::vector<T>{};
}

// One entry that is not a boolean discards the whole list. Skipping just that entry would move the
// later flags onto the wrong rooms: [true, 1, false] gives an empty list, not {true, false}.
std::vector<bool> flags_of(const Value& value) {
  std::vector<bool> flags;
  const auto* array = value.if_array();
  if (!array) return flags;
  for (const Value& entry : *array) {
    if (!entry.is_bool()) return {};
    flags.push_back(entry.get_bool());
  }
  return flags;
}

// All or nothing as well: an entry that is not an array of exactly two texts empties the result.
std::vector<std::pair<std::string, std::string>> text_pairs(const Value& value) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto* array = value.if_array();
  if (!array) return pairs;
  for (const Value& entry : *array) {
    const auto* pair = entry.if_array();
    if (!pair || pair->size() != 2) return {};
    auto first = text((*pair)[0]);
    auto second = text((*pair)[1]);
    if (!first || !second) return {};
    pairs.emplace_back(std::move(*first), std::move(*second));
  }
  return pairs;
}

// The role of the agent's campus row, when the host seats it.
std::optional<campus_visuals::Role> seated_role(const Value& campus, std::uint64_t agent) {
  const auto* rooms = campus.if_array();
  if (!rooms) return std::nullopt;
  for (const Value& room : *rooms) {
    const auto* rows = room.if_array();
    if (!rows) continue;
    for (const Value& row : *rows) {
      // The first row naming the agent ends the search, whatever its role. A row without a
      // readable "agent" yields no number, which compares unequal to every id.
      if (count(member(row, "agent")) == agent) return campus_role(member(row, "role"));
    }
  }
  return std::nullopt;
}

// Gives the position of an id, the first one if it occurs twice. No id and an unknown id both give
// none, so callers need no separate test for an agent without a room.
std::optional<std::size_t> index_of(const std::vector<std::uint64_t>& ids, std::optional<std::uint64_t> id) {
  if (!id) return std::nullopt;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == *id) return i;
  }
  return std::nullopt;
}

// Either source is enough for a workspace manager, the provider document's flag or the campus
// role, and that rank is tested first. An agent flagged as workspace manager but seated as group
// manager therefore counts as workspace manager.
conversation_view::ManagerRole manager_role(const CardInputs& inputs) {
  using conversation_view::ManagerRole;
  if (inputs.workspace_manager || inputs.role == campus_visuals::Role::WorkspaceManager) return ManagerRole::Workspace;
  if (inputs.role == campus_visuals::Role::GroupManager) return ManagerRole::Room;
  return ManagerRole::None;
}

// The fallback label covers both an agent without an account and one whose account is not in the
// list for its provider.
std::string account_label(const CardInputs& inputs) {
  for (const IdentifiedName& account : inputs.accounts) {
    if (account.id == inputs.account) return account.name;
  }
  return "Existing provider login";
}

// The name field follows the host while no edit is open; an edit sent stays shown until the host
// has a name other than the one it started from.
void settle(PresentationDraft& draft, const CardInputs& inputs) {
  // Example: renaming "Ann" to "Bea" leaves started_from at "Ann". While the host still says "Ann"
  // the field shows "Bea"; once it says "Bea", or anything else, the edit is over and the next
  // line copies the host's name. With the field open the edit stays, so a rename arriving from the
  // host does not replace what is being typed.
  if (draft.started_from && !draft.open && *draft.started_from != inputs.name) draft.started_from.reset();
  if (!draft.started_from) draft.name = inputs.name;
  // A picked room is dropped once the host reports the agent in it; from then on the host's room
  // is shown.
  if (draft.room == inputs.room) draft.room.reset();
}

void session_controls(Frame& frame, std::uint64_t agent, const Value& provider, const CardInputs& inputs) {
  const Value& state = member(provider, "state");
  const auto on = [&](const Value& value) { return flag(value).value_or(false); };
  const bool ready = on(member(state, "ready"));
  const bool busy = on(member(state, "busy"));
  const bool has_resume = on(member(provider, "has_resume"));
  std::optional<conversation_view::ProviderSessionAction> action;
  ImGui::PushID("session-controls");
  ImGui::BeginDisabled(!frame.editing());
  if (is_codex(inputs.provider)) {
    // try_emplace fills the draft from the host's values only when the agent has none yet. Later
    // documents leave it alone, otherwise each frame would undo the user's choices.
    CodexSessionDraft& draft =
        frame.state.card_drafts.codex_sessions
            .try_emplace(agent, CodexSessionDraft{text(member(provider, "model")).value_or(std::string()),
                                                  on(member(provider, "allow_edits")),
                                                  on(member(provider, "coordination"))})
            .first->second;
    action = conversation_view::session_controls(ready, busy, on(member(state, "has_thread")), has_resume,
                                                 inputs.stopped, inputs.models, draft.model, draft.allow_edits,
                                                 draft.coordination);
  } else {
    action = conversation_view::acp_session_controls(ready, busy, on(member(state, "has_session")), has_resume,
                                                     inputs.stopped);
  }
  ImGui::EndDisabled();
  ImGui::PopID();
  if (action && frame.editing()) {
    // The generation and the provider document's revision go along, so the action names the state
    // of the agent the user was looking at.
    frame.actions.push_back(wc::ProviderSession{agent, inputs.generation,
                                                text(member(provider, "revision")).value_or(std::string()),
                                                session_action(*action)});
  }
}

}  // namespace

bool is_codex(std::string_view provider) {
  return provider.size() == 5 && base::text::equals_ignore_ascii_case(provider, "codex");
}

// The generation is required because the card's actions carry it. The workspace document is
// optional: without it the rooms and accounts stay empty and the provider's values are still
// shown.
std::optional<CardInputs> card_inputs(const Value* provider, const Value* workspace, std::uint64_t agent) {
  if (!provider) return std::nullopt;
  const auto generation = count(member(*provider, "generation"));
  if (!generation) return std::nullopt;
  const Value& state = member(*provider, "state");
  CardInputs in;
  in.generation = *generation;
  in.name = text(member(*provider, "name")).value_or(in.name);
  in.provider = text(member(*provider, "provider")).value_or(in.provider);
  in.busy = flag(member(state, "busy")).value_or(false);
  in.stopped = flag(member(*provider, "stopped")).value_or(false);
  // An empty error text counts as no error; otherwise card_status would show Error for an agent
  // that has none.
  if (auto error = text(member(state, "error")); error && !error->empty()) in.error = std::move(error);
  in.environment = text(member(*provider, "environment")).value_or(in.environment);
  in.room = count(member(*provider, "group"));
  in.workspace_manager = flag(member(*provider, "workspace_manager")).value_or(false);
  in.account = count(member(*provider, "account_id"));
  // "update_label" may be left out (it then reads "Update CLI"); every other member is required.
  Value maintenance = member(*provider, "maintenance");
  // The label is added to a local copy, since the document itself is read-only here.
  if (auto* controls = maintenance.if_object(); controls && !controls->contains("update_label"))
    (*controls)["update_label"] = "";
  // If the controls still cannot be read, the default ones stay in place and the rest of the card
  // is unaffected.
  if (auto controls = read_as<inspector_card::ProviderControls>(maintenance)) in.maintenance = std::move(*controls);
  in.revision = text(member(*provider, "revision")).value_or(std::string());
  in.models = text_pairs(member(state, "models"));

  // Takes the place of an absent workspace document, so that the reads below run into their
  // fallbacks without a branch of their own.
  static const Value null;
  const Value& document = workspace ? *workspace : null;
  const Value& record = member(document, "workspace");
  in.role = seated_role(member(document, "campus"), agent);
  in.directory = text(member(record, "directory")).value_or(std::string());
  in.rooms = list_of<std::string>(member(record, "groups"));
  in.room_ids = list_of<std::uint64_t>(member(record, "group_ids"));
  in.room_has_space = flags_of(member(document, "room_has_space"));
  // Keeps one flag per room, as the room chooser indexes both lists by the same position. Three
  // rooms with two flags become three times false rather than a guess at which flag is missing.
  if (in.room_has_space.size() != in.rooms.size()) in.room_has_space.assign(in.rooms.size(), false);
  // Has to follow the reading of in.provider, which selects the accounts.
  in.accounts = provider_accounts(member(document, "accounts"), in.provider);
  in.workspace_revision = text(member(document, "revision")).value_or(std::string());
  return in;
}

// The order of the tests is the precedence. A stopped agent with an error shows Stopped, and a
// busy one with an error shows Error, in which case card_abilities offers no interrupt.
theme::inspector::InspectorStatus card_status(const CardInputs& inputs) {
  using theme::inspector::InspectorStatus;
  if (inputs.stopped) return InspectorStatus::Stopped;
  if (inputs.error) return InspectorStatus::Error;
  if (inputs.busy) return InspectorStatus::Running;
  return InspectorStatus::Idle;
}

CardAbilities card_abilities(const CardInputs& inputs, bool editing) {
  CardAbilities abilities;
  abilities.interrupt = editing && card_status(inputs) == theme::inspector::InspectorStatus::Running;
  abilities.controls = editing && !inputs.stopped;
  abilities.maintenance = inputs.maintenance;
  // The host's permission is only narrowed, not widened: without editing both abilities are off,
  // and with it they stay what the host said.
  abilities.maintenance.can_update = abilities.maintenance.can_update && editing;
  abilities.maintenance.can_restart = abilities.maintenance.can_restart && editing;
  // agent_card sends only update and restart requests, so cancelling is not offered.
  abilities.maintenance.can_cancel = false;
  return abilities;
}

// The name is trimmed before it is compared, so adding blanks around "Ann" is no change. Without a
// chosen room the agent's present room is used. The length of the name is not checked here but by
// agent_card before the call.
std::optional<wc::AgentPresentation> presentation_action(std::uint64_t agent, const CardInputs& inputs,
                                                         const std::string& expected_name,
                                                         const std::string& edited_name,
                                                         std::optional<std::uint64_t> chosen_room) {
  const std::string name(base::text::trim(edited_name));
  const std::optional<std::uint64_t> room = chosen_room ? chosen_room : inputs.room;
  if (name == inputs.name && room == inputs.room) return std::nullopt;
  // This also catches an agent with neither a chosen nor a present room, so the dereference of
  // room below has a value. The value 0 stands for the old room when the agent had none.
  if (!index_of(inputs.room_ids, room)) return std::nullopt;
  return wc::AgentPresentation{agent, inputs.generation, expected_name, name, inputs.room.value_or(0), *room};
}

wc::ProviderSessionAction session_action(const conversation_view::ProviderSessionAction& action) {
  namespace sa = conversation_view::session_action;
  return std::visit(
      [](const auto& a) -> wc::ProviderSessionAction {
        using T = std::decay_t<decltype(a)>;
        // The last branch takes every alternative not named before it, so a new kind of session
        // action needs its own branch above it.
        if constexpr (std::is_same_v<T, sa::AcpCreate>) return wc::SessionAcpCreate{};
        else if constexpr (std::is_same_v<T, sa::AcpRetry>) return wc::SessionAcpRetry{};
        else if constexpr (std::is_same_v<T, sa::RetryResume>) return wc::SessionRetryResume{};
        else if constexpr (std::is_same_v<T, sa::Create>) return wc::SessionCreate{a.model, a.allow_edits, a.coordination};
        else return wc::SessionDisableCoordination{};
      },
      action);
}

bool agent_card(Frame& frame, std::uint64_t agent) {
  WorkspaceState& state = frame.state;
  // Both handles are held until the end of the function, because rate_limits below refers into the
  // provider document while the card is drawn.
  const SharedValue provider = frame.document(surface::Provider{agent});
  const SharedValue workspace = frame.document(surface::Workspace{});
  const std::optional<CardInputs> inputs = card_inputs(provider.get(), workspace.get(), agent);
  if (!inputs) return false;
  const CardAbilities abilities = card_abilities(*inputs, frame.editing());
  PresentationDraft& draft = state.card_drafts.presentation[agent];
  settle(draft, *inputs);

  const conversation_view::RoomChoice places{inputs->rooms, inputs->room_has_space,
                                             manager_role(*inputs) == conversation_view::ManagerRole::Workspace};
  // Where no room is known, rooms.size() is passed on as the position: with three rooms that is 3,
  // one past the last, and so names none of them.
  const std::optional<std::size_t> room_index = index_of(inputs->room_ids, inputs->room);
  const std::string role =
      conversation_view::manager_role_text(manager_role(*inputs), &places, room_index.value_or(inputs->rooms.size()));

  std::optional<std::uint64_t> account_choice;
  conversation_view::AccountPicker picker;
  picker.selected = inputs->account;
  picker.label = account_label(*inputs);
  for (const IdentifiedName& account : inputs->accounts) picker.accounts.emplace_back(account.id, account.name);
  // The picker writes through this pointer while the header card is being drawn, so account_choice
  // has a value only after that and is read further down.
  picker.choice = &account_choice;

  collaboration_view::CardData collaboration;
  // The same key is used after drawing to ask whether people are being picked or rules edited for
  // this card, so the two places have to agree.
  collaboration.key = "remote:" + frame.view.remote_workspace_id;
  const Value& record = member(workspace, "workspace");
  if (auto graph = read_as<collaboration_graph::Graph>(member(record, "collaboration"))) {
    collaboration.graph = std::move(*graph);
  }
  collaboration.revision = inputs->workspace_revision;
  if (workspace) collaboration.participants = collaboration_view::remote_people(*workspace);
  collaboration.agent = base::AgentId(agent);
  collaboration.editable = abilities.controls;
  std::optional<wc::Action> collaboration_action;

  // A copy the card can write to: its request flags are set during drawing and read afterwards.
  inspector_card::ProviderControls controls = abilities.maintenance;
  const Value& rate_limits = member(member(provider, "state"), "rate_limits");
  inspector_card::HeaderCard card;
  card.provider = inputs->provider;
  card.name = inputs->name;
  card.environment = inputs->environment;
  card.folder = inputs->directory;
  card.manager_role = role;
  card.status = card_status(*inputs);
  card.can_interrupt = abilities.interrupt;
  card.can_retire = abilities.controls;
  // Captures locals by reference, which holds because the card is drawn and finished within this
  // call.
  card.account_chooser = [&](float width) {
    ImGui::BeginDisabled(!abilities.controls);
    conversation_view::account_combo_compact(picker, width);
    ImGui::EndDisabled();
  };
  card.controls = &controls;
  // The conditional selects which of the two fields is set: Codex limits go to account_limits,
  // those of other providers to plan_limits. Without limits neither is touched.
  if (!rate_limits.is_null()) (is_codex(inputs->provider) ? card.account_limits : card.plan_limits) = &rate_limits;

  // The agent's id is part of the ImGui id, so widget state does not carry over from one agent to
  // the next. The mask keeps the low 31 bits, which fit a non-negative int.
  ImGui::PushID("remote-agent-card");
  ImGui::PushID(static_cast<int>(agent & 0x7fffffff));
  inspector_card::CardOutcome outcome;
  {
    // The name takes edits only while the other controls do; "Interrupt" has its own rule.
    std::string* name = abilities.controls ? &draft.name : nullptr;
    inspector_card::CollaborationCardOutcome drawn =
        inspector_card::header_card_with_collaboration(std::move(card), name, &collaboration);
    outcome = drawn.card;
    collaboration_action = std::move(drawn.action);
  }
  auto push = [&](wc::Action action) { frame.actions.push_back(std::move(action)); };
  // started_from records the host's name at this moment. It is sent later as the expected name,
  // even if the host's name changes while the user types.
  if (outcome.rename_started) {
    draft.name = inputs->name;
    draft.started_from = inputs->name;
    draft.open = true;
  }
  if (outcome.rename_cancelled) {
    draft.started_from.reset();
    draft.open = false;
    draft.name = inputs->name;
  }
  if (outcome.rename_committed && draft.started_from) {
    draft.open = false;
    // Measured on the trimmed text: "  Ann  " counts 3 bytes, and 100 bytes pass while 101 are
    // refused. A refusal leaves a notice for the agent and returns the field to the host's name.
    const std::size_t bytes = base::text::trim(draft.name).size();
    if (bytes == 0 || bytes > max_name_bytes) {
      state.agent_notices[agent] = std::string(name_length_refused);
      draft.started_from.reset();
      // draft.room is passed along so that a rename made while a room move is still unconfirmed
      // keeps the picked room. After a successful push started_from stays set, which is what lets
      // settle keep the new name on show.
      draft.name = inputs->name;
    } else if (auto action = presentation_action(agent, *inputs, *draft.started_from, draft.name, draft.room)) {
      push(std::move(*action));
    } else {
      // Nothing to send, so the edit ends here and the field follows the host again.
      draft.started_from.reset();
    }
  }
  if (outcome.interrupt && abilities.interrupt) push(wc::AgentControl{agent, inputs->generation, true});
  if (outcome.retire && abilities.controls) state.card_drafts.retire_request = agent;
  // The request outlives the frame and is shown only while its agent is selected. No answer yet
  // keeps it open; either answer closes it, and a yes is sent only if the controls are still
  // allowed by then. In AgentControl the last value is true for interrupt and false for retire.
  if (state.card_drafts.retire_request == agent && state.selected_agent == agent) {
    if (auto answer = inspector_card::retire_confirmation(inputs->name)) {
      state.card_drafts.retire_request.reset();
      if (*answer && abilities.controls) push(wc::AgentControl{agent, inputs->generation, false});
    }
  }
  if (account_choice && abilities.controls) push(wc::SwitchAccount{agent, inputs->generation, *account_choice});
  // The last value tells the two requests apart: false for an update, true for a restart.
  if (controls.update_requested && controls.can_update) push(wc::ProviderMaintenance{agent, inputs->generation, false});
  if (controls.restart_requested && controls.can_restart) push(wc::ProviderMaintenance{agent, inputs->generation, true});
  if (collaboration_action && abilities.controls) push(std::move(*collaboration_action));
  if (collaboration_view::picking(collaboration.key) || collaboration_view::editing_rules(collaboration.key)) {
    state.tab = RemoteTab::Team;
  }

  // The room: a pick moves the agent at once, as on the local inspector.
  const std::size_t shown = draft.room ? index_of(inputs->room_ids, draft.room).value_or(inputs->rooms.size())
                                       : room_index.value_or(inputs->rooms.size());
  // The pick is a position among the room names, while the ids come from a list read separately.
  // With three names but two ids, picking the third does nothing.
  if (auto picked = theme::room_combo(inputs->rooms, inputs->room_has_space, shown, places.workspace_manager,
                                      abilities.controls);
      picked && *picked < inputs->room_ids.size()) {
    const std::uint64_t chosen = inputs->room_ids[*picked];
    // The host's name is passed as both the expected and the edited name, so a half-typed rename
    // is not sent along with a room move.
    if (auto action = presentation_action(agent, *inputs, inputs->name, inputs->name, chosen)) {
      draft.room = chosen;
      push(std::move(*action));
    }
  }
  if (theme::section_header("Account-switch policy")) account_policy(frame, agent, *provider, inputs->accounts);
  session_controls(frame, agent, *provider, *inputs);
  ImGui::PopID();
  ImGui::PopID();
  return true;
}

}  // namespace remote_workspace_ui
