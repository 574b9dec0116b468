// The manager console of one workspace: its roles, the configuration of one manager's policy,
// worker templates, messages and queued deliveries, launches and outcomes. Also the pieces the
// pages share: the agent picker, the policy fields, the group header and the badge.

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "dictation_ui/dictation_ui.hpp"
#include "gui/context.hpp"
#include "manager_view/draw.hpp"
#include "theme/widgets.hpp"

namespace manager_view {

namespace {

using manager::DeliveryKind;
using manager::DeliveryState;
using manager::ManagerRecord;

// These tables are indexed by the enum's number, so their order must follow the enum. Lookups take
// the number modulo the table's length, which keeps them in range but makes an added value show an
// earlier name until the table and its modulus grow with it.
constexpr std::string_view kind_names[5] = {"UserInstruction", "Assignment", "Message", "Control", "Review"};
constexpr std::string_view state_names[9] = {"Queued", "Dispatching", "Sent", "Accepted", "Finished",
                                             "Failed", "Cancelled", "Uncertain", "Cancelling"};
constexpr std::string_view run_names[3] = {"Paused", "Running", "NeedsAttention"};
constexpr std::string_view mode_names[3] = {"OnDemand", "UntilComplete", "AlwaysAvailable"};

// Works through a generic visitor, so an alternative added to ManagerScope needs a workspace_id
// member as well.
base::WorkspaceId scope_workspace(const manager::ManagerScope& scope) {
  return std::visit([](const auto& s) { return s.workspace_id; }, scope);
}

std::string scope_name(const manager::ManagerScope& scope, const storage::Workspace& workspace) {
  if (const auto* group = std::get_if<manager::GroupScope>(&scope)) {
    // Ids and names are parallel lists matched by position; the double bound stops at the shorter
    // one.
    for (std::size_t i = 0; i < workspace.group_ids.size() && i < workspace.groups.size(); ++i) {
      if (workspace.group_ids[i] == group->group_id) return workspace.groups[i];
    }
  }
  return "Whole workspace";
}

std::string agent_name(std::span<const manager::AgentRecord> agents, std::uint64_t id) {
  for (const manager::AgentRecord& a : agents) {
    if (a.id.value == id) return a.display_name;
  }
  return "Unavailable agent";
}

std::string_view provider_name(manager::ProviderKind kind) {
  switch (kind) {
    case manager::ProviderKind::Codex: return "Codex";
    case manager::ProviderKind::Kiro: return "Kiro";
    case manager::ProviderKind::Cursor: return "Cursor";
    case manager::ProviderKind::OpenCode: return "OpenCode";
    // Also catches a kind that has no case of its own, so a new provider needs a case here to get
    // its own name.
    default: return "Claude";
  }
}

// The single path by which this console sends workspace commands. A failure replaces `status`; a
// success leaves the text there as it was, so a caller that must know the result passes `ok`.
void send(ManagerActions& actions, const workspace_commands::Action& action, std::optional<std::string>& status,
          bool* ok = nullptr) {
  const base::Status done = actions.action(action);
  if (!done) status = done.error();
  if (ok) *ok = static_cast<bool>(done);
}

void templates_panel(ManagerUi& ui, ManagerActions& actions, const ManagerProjection& projection,
                     const storage::Workspace& workspace, std::span<const manager::AgentRecord> agents,
                     std::optional<std::string>& status, bool editing) {
  draw::text("Save the selected agent's current provider/model as an approved launch template. Models are selected in "
             "its provider settings, never guessed.");
  draw::input("##template-name", "Template name", ui.template_name, 220);
  ImGui::SameLine();
  // This picker writes ui.message_recipient, the same field as the Recipient picker under
  // messages, so a choice made in one place changes the other.
  agent_picker("Template source", ui.message_recipient, agents, std::nullopt);
  if (draw::button("Save template from agent", editing)) {
    if (auto made = actions.make_template(ui.message_recipient, ui.template_name); !made) status = made.error();
  }
  // Stays null if the selected id belongs to no template of this workspace, and then no launch
  // button is drawn. It is settled before the combo below, so a template picked there reaches the
  // launch button on the next frame.
  const manager::WorkerTemplate* chosen = nullptr;
  for (const manager::WorkerTemplate& t : projection.snapshot.templates) {
    if (t.workspace_id != workspace.id) continue;
    if (ui.selected_template == t.id) chosen = &t;
    draw::text(fmt::format("{} · {} · {}", t.name, provider_name(t.provider), t.model.empty() ? "provider default" : t.model));
  }
  if (draw::begin_combo("Launch template", chosen ? chosen->name : "Select template", 220)) {
    for (const manager::WorkerTemplate& t : projection.snapshot.templates) {
      if (t.workspace_id != workspace.id) continue;
      // Two templates may have the same name, and ImGui derives an item's id from its label, so
      // the template's id is pushed to keep the entries apart.
      ImGui::PushID(static_cast<int>(t.id));
      if (draw::selectable(t.name, ui.selected_template == t.id)) ui.selected_template = t.id;
      ImGui::PopID();
    }
    draw::end_combo();
  }
  draw::input("##new-agent-name", "Agent name", ui.new_agent_name, 220);
  if (chosen) {
    ImGui::SameLine();
    // Trimming serves the check alone: a name of spaces is refused, but an accepted name is sent
    // as typed.
    if (draw::button("Launch agent", editing && !base::text::trim(ui.new_agent_name).empty())) {
      manager::LaunchWorker launch;
      launch.template_id = chosen->id;
      // The new agent's group comes from the template, not from the scope chosen elsewhere in the
      // console.
      launch.group_id = chosen->group_id;
      launch.display_name = ui.new_agent_name;
      send(actions, workspace_commands::Manager{manager::ManagerCommand(launch)}, status);
    }
  }
}

}  // namespace

void badge(std::string_view glyph, theme::Color colour, std::string_view label) {
  theme::with_item_spacing(ImVec2(5, ImGui::GetStyle().ItemSpacing.y), [&] {
    draw::text(glyph, colour, 12.0f);
    std::string upper(label);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which the bytes of non-ASCII text can be where char is signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    draw::same_line_text(upper, draw::TEXT, 10.0f);
  });
}

void agent_picker(const char* label, std::uint64_t& selected, std::span<const manager::AgentRecord> agents,
                  std::optional<base::GroupId> room) {
  std::string shown = "Choose agent";
  for (const manager::AgentRecord& a : agents) {
    // Looks through the whole list, including inactive agents and those of other rooms, so a
    // selection that is no longer on offer still shows its name. An id of 0 means nothing is
    // chosen.
    if (selected != 0 && a.id.value == selected) shown = a.display_name;
  }
  if (draw::begin_combo(label, shown, agent_picker_width)) {
    for (const manager::AgentRecord& a : agents) {
      // Without a room, active agents of every group are offered. Narrowing the room does not
      // reset `selected`, which may then name an agent missing from the list.
      if (!a.active || (room && a.group_id != *room)) continue;
      ImGui::PushID(static_cast<int>(a.id.value));
      if (draw::selectable(a.display_name, a.id.value == selected)) selected = a.id.value;
      ImGui::PopID();
    }
    draw::end_combo();
  }
}

// Edits `policy` in place and sends nothing. The console passes its working copy, ui.policy_edit,
// which goes out only with "Save policy".
void policy_fields(manager::ManagerPolicy& policy, const manager::SharedList<manager::ManagedTask>& tasks,
                   const manager::SharedList<manager::WorkerTemplate>& templates, base::WorkspaceId workspace) {
  draw::multiline("##policy-instructions", "Manager instructions / objective", policy.instructions, 3);
  static constexpr std::string_view mode_items[3] = {"On demand", "Until complete", "Always available"};
  if (draw::begin_combo("Operation", std::string(mode_names[static_cast<std::size_t>(policy.mode) % 3]))) {
    for (std::size_t i = 0; i < 3; ++i) {
      // The position in mode_items is cast straight to ManagerMode, so the items must stay in the
      // enum's order, as must mode_names, which supplies the closed box's text.
      if (draw::selectable(std::string(mode_items[i]), static_cast<std::size_t>(policy.mode) == i)) {
        policy.mode = static_cast<manager::ManagerMode>(i);
      }
    }
    draw::end_combo();
  }
  std::string objective = "None";
  // The title is looked up afresh on each call, so a renamed task shows its new title. If no task
  // has the stored id, the box reads "None" while the id stays set.
  if (policy.objective_task_id) {
    for (const manager::ManagedTask& t : tasks) {
      if (t.id == *policy.objective_task_id) objective = t.title;
    }
  }
  if (draw::begin_combo("Objective task", objective, 260)) {
    if (draw::selectable("None", !policy.objective_task_id)) policy.objective_task_id.reset();
    for (const manager::ManagedTask& t : tasks) {
      if (t.workspace_id != workspace) continue;
      ImGui::PushID(static_cast<int>(t.id.value));
      if (draw::selectable(t.title, policy.objective_task_id == t.id)) policy.objective_task_id = t.id;
      ImGui::PopID();
    }
    draw::end_combo();
  }
  constexpr float field = 90;
  auto drag = [](const char* label, std::uint32_t& value, std::uint32_t low, std::uint32_t high, const char* format) {
    ImGui::SetNextItemWidth(field);
    // AlwaysClamp makes the limits hold for values typed with Ctrl+click as well as for dragging.
    ImGui::DragScalar(label, ImGuiDataType_U32, &value, 0.25f, &low, &high, format, ImGuiSliderFlags_AlwaysClamp);
    // Applies even when the field is not touched: a stored worker limit of 0 becomes 1 as soon as
    // the fields are drawn.
    value = std::clamp(value, low, high);
  };
  // The row of limits wraps where the main area is narrow, each field whole with its label.
  auto next = [](const char* label) {
    // Measures the field about to be drawn, so this must run before `drag` and with the same
    // label. The `true` leaves out any part of the label after "##", which ImGui does not display.
    draw::next_in_row(field + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(label, nullptr, true).x);
  };
  drag("Workers", policy.max_active_workers, 1, 32, "%u");
  next("Run turns");
  drag("Run turns", policy.max_turns_per_run, 1, 50, "%u");
  next("Turns/min");
  drag("Turns/min", policy.max_turns_per_minute, 1, 10, "%u");
  next("Daily turns");
  drag("Daily turns", policy.daily_turn_allowance, 1, 10000, "%u");
  next("Peer hops");
  // The drag writes 32 bits while the policy keeps this limit in 8, so it works on a wider copy.
  // The upper limit of 64 makes the cast back lossless.
  std::uint32_t hops = policy.max_peer_hops;
  drag("Peer hops", hops, 1, 64, "%u");
  policy.max_peer_hops = static_cast<std::uint8_t>(hops);
  // Refers to the last submitted item, the "Peer hops" field; a widget placed in between would
  // take over the tooltip.
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("Messages allowed on one correlation chain before it counts as a loop; a manager's own message "
                      "reopens a chain");
  }
  bool scheduled = policy.schedule_minutes.has_value();
  if (draw::checkbox("Scheduled checks while Loomhall is open", scheduled)) {
    // Ticking starts at 10 minutes. Unticking discards the interval, so ticking again returns to
    // 10 and not to the earlier number.
    policy.schedule_minutes = scheduled ? std::optional<std::uint32_t>(10) : std::nullopt;
  }
  // Tests the policy again after the checkbox, so unticking hides the field in the same frame and
  // the empty optional is not dereferenced.
  if (policy.schedule_minutes) {
    draw::next_in_row(field);
    drag("##schedule", *policy.schedule_minutes, 1, 1440, "%u minutes");
  }
  draw::text("Allowed worker launch templates:");
  for (const manager::WorkerTemplate& t : templates) {
    if (t.workspace_id != workspace) continue;
    ImGui::PushID(static_cast<int>(t.id));
    auto& allowed = policy.allowed_templates;
    bool ticked = std::find(allowed.begin(), allowed.end(), t.id) != allowed.end();
    if (draw::checkbox(t.name.c_str(), ticked)) {
      // Erasing first and adding only when ticked keeps the id from appearing twice in the list.
      std::erase(allowed, t.id);
      if (ticked) allowed.push_back(t.id);
    }
    ImGui::PopID();
  }
}

void section_header(std::uint8_t group, std::size_t shown, const manager::SharedList<manager::ManagedTask>& tasks,
                    std::span<const std::size_t> positions) {
  static constexpr theme::Color tones[3] = {theme::rgb(0x00EDFF), theme::rgb(0xFFB20A), theme::rgb(0xA0A0AA)};
  const theme::Color tone = tones[group % 3];
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // Reserves the space in the layout, since the draw list calls below do not move the cursor. `at`
  // has to be read before this line. The height is the same header_height that describe_rows adds
  // for a group that has cards.
  ImGui::Dummy(ImVec2(width, header_height));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(at, ImVec2(at.x + 2, at.y + header_height), theme::col(tone));
  list->AddRectFilled(ImVec2(at.x, at.y + header_height - 1), ImVec2(at.x + width, at.y + header_height),
                      theme::col(theme::rgb(0x202024)));
  ImFont* font = theme::font(gui::Family::Proportional, 14.0f);
  float x = at.x + 10;
  const float y = at.y + 9;
  // Draws one piece at x and moves x past it plus a gap of 8, so the calls' order is the order
  // from left to right. The text is also noted in last_frame() by hand, with its colour.
  auto put = [&](std::string_view text, theme::Color colour) {
    list->AddText(font, 14.0f, ImVec2(x, y), theme::col(colour), text.data(), text.data() + text.size());
    x += font->CalcTextSizeA(14.0f, FLT_MAX, 0, text.data(), text.data() + text.size()).x + 8;
    last_frame().texts.push_back({std::string(text), colour});
  };
  put(group_titles[group % 3], draw::TEXT);
  put(fmt::format("{}", shown), tone);
  // Only the last group mixes states that differ enough to be broken down, so the other two end
  // with their title and count.
  if (group != 2) return;
  // Follows the ranks that build_grid sorts this group by, so the counts read in the order of the
  // cards. A state that falls into group 2 later needs an entry here to be counted.
  for (ManagedTaskState s : {ManagedTaskState::Failed, ManagedTaskState::Cancelled, ManagedTaskState::Blocked,
                             ManagedTaskState::Todo, ManagedTaskState::Done}) {
    std::size_t n = 0;
    // The bounds test comes first, so a position beyond the list adds 0 and is not read. Two
    // failed tasks and one done task give n = 2, then 0 for the three states between, then 1.
    for (std::size_t i : positions) n += i < tasks.size() && tasks[i].state == s;
    if (n == 0) continue;
    const StateLook& l = look(s);
    put(fmt::format("{} {} {}", l.glyph, n, l.label), l.colour);
  }
}

// Reads the projection, keeps its form fields in `ui` and sends changes through `actions`; errors
// come back in `status`. Buttons that send something take `editing`, whereas "Console" and
// "Configure" change local state alone and do without it.
void manager_console(ManagerUi& ui, ManagerActions& actions, const ManagerProjection& projection,
                     const storage::Workspace& workspace, const std::string& scope_key,
                     std::span<const manager::AgentRecord> agents, std::optional<std::uint64_t>& open_agent,
                     std::optional<std::string>& status, bool editing) {
  const manager::ManagerSnapshot& snapshot = projection.snapshot;
  draw::text("Managers coordinate tasks; provider permissions stay unchanged. No manager auto-approves tools.");
  if (draw::button("Pause all workspace dispatch", editing)) {
    // Gathers the agent and role revision of each manager in this workspace, so the pause goes out
    // as one action and not as one per role.
    workspace_commands::PauseWorkspace pause;
    for (const ManagerRecord& m : snapshot.managers) {
      if (scope_workspace(m.scope) == workspace.id) pause.roles.emplace_back(m.agent_id.value, m.role_revision);
    }
    send(actions, pause, status);
  }
  // The scope and agent of an assignment.
  std::string scope_shown = "Whole workspace";
  for (std::size_t i = 0; i < workspace.group_ids.size() && i < workspace.groups.size(); ++i) {
    if (ui.assign_scope == workspace.group_ids[i]) scope_shown = workspace.groups[i];
  }
  if (draw::begin_combo("Manager scope", scope_shown, 170)) {
    if (draw::selectable("Whole workspace", !ui.assign_scope)) ui.assign_scope.reset();
    for (std::size_t i = 0; i < workspace.group_ids.size() && i < workspace.groups.size(); ++i) {
      // Group names may repeat, so the position serves as the id.
      ImGui::PushID(static_cast<int>(i));
      if (draw::selectable(workspace.groups[i], ui.assign_scope == workspace.group_ids[i])) {
        ui.assign_scope = workspace.group_ids[i];
      }
      ImGui::PopID();
    }
    draw::end_combo();
  }
  // Until the user chooses an agent, the box shows the chosen scope's manager, as it does once
  // one was assigned here: a page opened after a restart names the manager that is listed below.
  if (ui.assign_agent == 0) {
    const manager::ManagerScope chosen = ui.assign_scope
                                             ? manager::ManagerScope(manager::GroupScope{workspace.id, *ui.assign_scope})
                                             : manager::ManagerScope(manager::WorkspaceScope{workspace.id});
    // The result is written into ui.assign_agent, which ends the prefill: a later change of scope
    // leaves the agent as it is. If the scope has no manager, the field stays 0 and the search
    // runs again next frame.
    for (const ManagerRecord& m : snapshot.managers) {
      if (m.scope == chosen) ui.assign_agent = m.agent_id.value;
    }
  }
  // The row wraps where the main area is narrow, so that the picker and the button stay whole.
  draw::next_in_row(draw::combo_width("Manager agent", agent_picker_width));
  agent_picker("Manager agent", ui.assign_agent, agents, ui.assign_scope);
  draw::next_in_row(draw::button_width("Assign / replace manager"));
  if (draw::button("Assign / replace manager", editing)) {
    manager::ManagerScope scope = ui.assign_scope
                                      ? manager::ManagerScope(manager::GroupScope{workspace.id, *ui.assign_scope})
                                      : manager::ManagerScope(manager::WorkspaceScope{workspace.id});
    // Stays 0 when the scope has no manager yet; otherwise it is the revision of the role being
    // replaced, as this snapshot shows it.
    std::uint64_t expected = 0;
    for (const ManagerRecord& m : snapshot.managers) {
      if (m.scope == scope) {
        expected = m.role_revision;
        break;
      }
    }
    // Role covers assigning, removing and saving a policy: an agent without a policy assigns, no
    // agent removes, and an agent with a policy saves it.
    send(actions, workspace_commands::Role{scope, expected, base::AgentId(ui.assign_agent), std::nullopt}, status);
  }
  // The way to a first manager is said only while no agent of the scope could take the role.
  const bool pickable = std::any_of(agents.begin(), agents.end(), [&](const manager::AgentRecord& a) {
    // The same test as in agent_picker, so the hint below appears exactly when the picker has
    // nothing to offer. Change the two together.
    return a.active && (!ui.assign_scope || a.group_id == *ui.assign_scope);
  });
  if (!pickable) draw::small("Launch a structured agent from the Office first.");
  draw::small("Replacing a manager transfers outstanding reviews to the selected replacement, unless it would review "
              "its own work.");
  for (const ManagerRecord& m : snapshot.managers) {
    if (scope_workspace(m.scope) != workspace.id) continue;
    // The buttons below have the same labels for every manager; the agent's id keeps ImGui from
    // treating them as one button.
    ImGui::PushID(static_cast<int>(m.agent_id.value));
    ImGui::Dummy(ImVec2(0, 3));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 3));
    draw::text(fmt::format("{} manager · {} · {}", scope_name(m.scope, workspace), agent_name(agents, m.agent_id.value),
                           run_names[static_cast<std::size_t>(m.state) % 3]),
               draw::CYAN, 14.5f);
    if (draw::button("Console")) open_agent = m.agent_id.value;
    draw::next_in_row(draw::button_width("Configure"));
    if (draw::button("Configure")) {
      // Takes a copy of the policy together with the revision it came from. Edits then survive a
      // new snapshot, and the save sends the revision the user started from. Pressing "Configure"
      // again, here or on another manager, replaces unsaved edits.
      ui.configuring_agent = m.agent_id.value;
      ui.configuring_revision = m.role_revision;
      ui.policy_edit = m.policy;
    }
    // Every state but Running offers "Start / resume", so a manager that needs attention is
    // resumed with the same button as a paused one.
    const bool running = m.state == manager::ManagerRunState::Running;
    const char* run = running ? "Pause dispatch" : "Start / resume";
    draw::next_in_row(draw::button_width(run));
    if (draw::button(run, editing)) {
      send(actions, workspace_commands::RoleRunning{m.agent_id, m.role_revision, !running}, status);
    }
    draw::next_in_row(draw::button_width("Remove role"));
    if (draw::button("Remove role", editing)) {
      send(actions, workspace_commands::Role{m.scope, m.role_revision, std::nullopt, std::nullopt}, status);
    }
    draw::small(fmt::format("{} · {}/{} run turns · {}/{} today · cost telemetry not guaranteed",
                            mode_names[static_cast<std::size_t>(m.policy.mode) % 3], m.turns_this_run,
                            m.policy.max_turns_per_run, m.turns_today, m.policy.daily_turn_allowance));
    std::size_t shown = 0;
    // Shows the first five open events of this manager in list order; acknowledged events and
    // those of other managers do not use up the five.
    for (const manager::PendingManagerEvent& e : snapshot.pending_events) {
      if (shown == 5) break;
      if (e.manager_id != m.agent_id || e.acknowledged) continue;
      draw::text(e.summary, draw::SOFT);
      ++shown;
    }
    ImGui::PopID();
  }
  // One configuration is open at a time, drawn below the list of managers; configuring_agent is 0
  // while it is closed.
  if (ui.configuring_agent != 0) {
    theme::frame(theme::Margin{6, 6, 6, 6}, 0, [&] {
      draw::strong("Manager configuration", 14.0f);
      policy_fields(ui.policy_edit, snapshot.tasks, snapshot.templates, workspace.id);
      if (draw::button("Save policy", editing)) {
        const ManagerRecord* record = nullptr;
        // The record is looked up at the moment of saving because the role may have gone since
        // "Configure" was pressed. In that case the panel stays open with its edits and only the
        // status changes.
        for (const ManagerRecord& m : snapshot.managers) {
          if (m.agent_id.value == ui.configuring_agent) record = &m;
        }
        if (!record) {
          status = "Manager role is no longer available";
        } else {
          bool ok = false;
          send(actions,
               workspace_commands::Role{record->scope, ui.configuring_revision, base::AgentId(ui.configuring_agent),
                                        ui.policy_edit},
               status, &ok);
          // Closes the panel only on success, so a refused save keeps the user's edits on screen.
          if (ok) ui.configuring_agent = 0;
        }
      }
    });
  }
  if (draw::section("Worker templates")) templates_panel(ui, actions, projection, workspace, agents, status, editing);
  if (draw::section("Messages and queued deliveries")) {
    agent_picker("Recipient", ui.message_recipient, agents, std::nullopt);
    // A multi-line field scrolls in a child window that would cover a button inside it, so the
    // microphone stands in the room kept beside the field's bottom-right corner. A finished
    // dictation queues the message as the button would.
    constexpr float kMicrophoneRoom = 36.0f;
    draw::multiline("##manager-message", "Message", ui.message_text, 4, true, kMicrophoneRoom);
    bool dictated_send = false;
    // Without a current gui context there is no microphone; dictated_send then stays false and the
    // button remains the one way to send.
    if (gui::has_current()) {
      // This and the rectangle below describe the last submitted item, so they must directly
      // follow the multiline field. The rectangle is widened to the right by the room reserved
      // there, so that it includes the microphone's place.
      const bool focused = ImGui::IsItemActive();
      const ImRect field(ImGui::GetItemRectMin(), ImVec2(ImGui::GetItemRectMax().x + kMicrophoneRoom,
                                                         ImGui::GetItemRectMax().y));
      std::uint64_t generation = 0;
      for (const manager::AgentRecord& a : agents) {
        // The recipient's generation becomes part of the dictation target along with its id; it
        // stays 0 when the recipient is not among the agents.
        if (a.id.value == ui.message_recipient) generation = a.generation;
      }
      // Named by the field's own id: after a multi-line field the last item is its group.
      const dictation::Target target = dictation::Target::make(
          scope_key, ui.message_recipient, fmt::format("manager-message-{}", ImGui::GetID("##manager-message")),
          generation);
      dictated_send = dictation_ui::microphone(gui::current(), ui.message_text, target, true, focused, field).send;
    }
    // A finished dictation does not pass through the button, so `editing` is tested for it
    // separately. The text is cleared only once the message is queued; after an error it stays for
    // another try.
    if (draw::button("Queue message", editing) || (editing && dictated_send)) {
      if (auto queued = actions.message(ui.message_recipient, ui.message_text); queued) ui.message_text.clear();
      else status = queued.error();
    }
    draw::input("##console-rationale", "Cancellation rationale (required to remove a queued assignment)", ui.rationale,
                ImGui::GetContentRegionAvail().x);
    std::size_t shown = 0;
    const manager::SharedList<manager::Delivery>& deliveries = snapshot.deliveries;
    // Walks from the end of the list; k runs one above the position because an unsigned index
    // could not drop below 0 to end the loop. The limit of 50 counts rows shown, not deliveries
    // skipped.
    for (std::size_t k = deliveries.size(); k > 0 && shown < 50; --k) {
      const manager::Delivery& delivery = deliveries[k - 1];
      if (delivery.workspace_id != workspace.id || delivery.state == DeliveryState::Finished) continue;
      ++shown;
      ImGui::PushID(static_cast<int>(delivery.id));
      draw::text(fmt::format("{} · {} · {}", agent_name(agents, delivery.target_agent_id.value),
                             kind_names[static_cast<std::size_t>(delivery.kind) % 5],
                             state_names[static_cast<std::size_t>(delivery.state) % 9]));
      if (delivery.last_error) draw::text(*delivery.last_error, draw::LIGHT_RED);
      // The state is tested first, so the button is not submitted at all for other deliveries.
      if (delivery.state == DeliveryState::Uncertain && draw::button("Explicit retry (may repeat work)", editing)) {
        send(actions, workspace_commands::Delivery{delivery.id, DeliveryState::Uncertain, std::nullopt, true, ""},
             status);
      }
      if (delivery.state == DeliveryState::Queued) {
        // Only an assignment needs a rationale before it can be removed. The one field above
        // serves every row, and its text is sent with whichever delivery is removed.
        const bool allowed =
            editing && (delivery.kind != DeliveryKind::Assignment || !base::text::trim(ui.rationale).empty());
        if (draw::button("Remove queued", allowed, "Enter a required cancellation reason above.")) {
          // Stays empty when the delivery has no task or the projection does not find it;
          // otherwise the command carries the revision the user was looking at.
          std::optional<std::uint64_t> revision;
          if (delivery.task_id) {
            if (const ManagedTask* task = projection.task(*delivery.task_id)) revision = task->revision;
          }
          send(actions, workspace_commands::Delivery{delivery.id, DeliveryState::Queued, revision, false, ui.rationale},
               status);
        }
      }
      ImGui::PopID();
    }
  }
  if (draw::section("Launch queue and outcomes")) {
    for (const manager::LaunchIntent& launch : snapshot.launches) {
      ImGui::PushID(static_cast<int>(launch.id));
      // Only a worker launch has a name to show; for another kind of effect the row consists of
      // its error and the cancel button, where they apply.
      if (const auto* worker = std::get_if<manager::LaunchWorker>(&launch.effect)) {
        draw::text(fmt::format("{} · {}", worker->display_name, state_names[static_cast<std::size_t>(launch.state) % 9]));
      }
      if (launch.error) draw::text(*launch.error, draw::LIGHT_RED);
      if (launch.state == DeliveryState::Queued && draw::button("Cancel queued launch", editing)) {
        send(actions, workspace_commands::CancelLaunch{launch.id}, status);
      }
      ImGui::PopID();
    }
    std::size_t shown = 0;
    // Goes backwards from the end and stops after 30 outcomes of managers among `agents`; outcomes
    // of others are passed over without counting.
    for (std::size_t k = snapshot.outcomes.size(); k > 0 && shown < 30; --k) {
      const manager::CommandOutcome& outcome = snapshot.outcomes[k - 1];
      const bool ours = std::any_of(agents.begin(), agents.end(),
                                    [&](const manager::AgentRecord& a) { return a.id == outcome.manager_id; });
      if (!ours) continue;
      ++shown;
      draw::text(outcome.message, outcome.success ? draw::GREEN : draw::ROSE);
    }
    // The counter is reused for the second list, so it must restart at 0 or the outcomes above
    // would use up its limit of 10.
    shown = 0;
    for (std::size_t k = snapshot.audit.size(); k > 0 && shown < 10; --k) {
      const manager::AuditRecord& record = snapshot.audit[k - 1];
      if (record.action != "request_help") continue;
      ++shown;
      draw::text(record.detail);
    }
  }
}

}  // namespace manager_view
