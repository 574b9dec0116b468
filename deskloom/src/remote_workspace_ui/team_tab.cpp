// The Team tab: the host's floor drawn by the local campus from the workspace document, its
// gestures turned into workspace actions for the host, navigation to other tabs, or refusals.

#include <imgui.h>

#include <functional>
#include <string>

#include "campus/campus.hpp"
#include "collaboration_view/collaboration_view.hpp"
#include "remote_workspace_ui/page.hpp"
#include "remote_workspace_ui/workspace_menu.hpp"
#include "storage/workspace.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/widgets.hpp"

namespace remote_workspace_ui {

namespace {

namespace wc = workspace_commands;
namespace surface = workspace_document::surface;

// Kept agents are numbered from here on the campus; running agents below it.
constexpr std::uint64_t kept_base = 100000;

// The wheel's provider choices in its own order, and the host's names for them.
constexpr structured::ProviderKind wheel_kinds[] = {structured::ProviderKind::Codex, structured::ProviderKind::Claude,
                                                    structured::ProviderKind::Kiro, structured::ProviderKind::Cursor,
                                                    structured::ProviderKind::OpenCode};

// The number is an index into wheel_kinds, so the two must keep the same order: "Kiro CLI" gives
// 2, and wheel_kinds[2] is Kiro. A name that is not listed here gives none, which leaves that
// provider off the wheel.
std::optional<std::uint8_t> wheel_provider(std::string_view name) {
  if (name == "Codex") return 0;
  if (name == "Claude" || name == "Claude Code") return 1;
  if (name == "Kiro" || name == "Kiro CLI") return 2;
  if (name == "Cursor") return 3;
  if (name == "OpenCode") return 4;
  return std::nullopt;
}

// One workspace document as the gesture handlers need it. It holds references to the document and
// the workspace, and its rows point into the document, so both must outlive it.
struct Floor {
  const Value& document;
  const storage::Workspace& workspace;
  std::string revision;
  // The campus row of each occupant identifier.
  std::map<std::uint64_t, const Value*> rows;
};

// Null for an occupant the document does not seat; callers test for it before they read the row.
const Value* row_of(const Floor& floor, std::uint64_t occupant) {
  auto found = floor.rows.find(occupant);
  return found == floor.rows.end() ? nullptr : found->second;
}

// The campus speaks of rooms by position, the host by identifier. With group_ids {4, 9}, position
// 1 gives 9 and position 2 gives none, so a gesture on a position without an identifier is never
// sent with a wrong room.
std::optional<std::uint64_t> room_id(const Floor& floor, std::size_t room) {
  if (room >= floor.workspace.group_ids.size()) return std::nullopt;
  return floor.workspace.group_ids[room].value;
}

// The common gate of the room edits: without editing the user gets a notice and nothing is queued.
// The action carries the floor's revision, so that it names the state the gesture was made on.
void room_action(Frame& frame, const Floor& floor, wc::RoomAction action) {
  if (!frame.editing()) {
    frame.state.notice = std::string(rooms_unavailable);
    return;
  }
  frame.actions.push_back(wc::Room{floor.revision, std::move(action)});
}

// The saved profile of a kept agent: its revision, when the host lists the agent.
std::optional<std::string> kept_revision(const Floor& floor, std::uint64_t agent) {
  const auto* kept = member(floor.document, "kept_agents").if_array();
  if (!kept) return std::nullopt;
  for (const Value& row : *kept) {
    auto id = count(member(row, "agent_id"));
    // The identifier may stand on the row itself or inside its profile; the row's own one is
    // preferred.
    if (!id) id = count(member(member(row, "profile"), "agent_id"));
    // A listed agent without a readable revision gives an empty string. That differs from none,
    // which tells the caller that the agent is not listed and that no action should be queued.
    if (id == agent) return text(member(row, "revision")).value_or(std::string());
  }
  return std::nullopt;
}

// Highlights the occupant first, even when it has no row, then goes by its number. From kept_base
// up, say 100003, it is a kept agent: the click queues an action and changes no tab. Below that,
// an agent opens its conversation and a terminal opens the Terminal tab.
void click_occupant(Frame& frame, const Floor& floor, std::uint64_t occupant) {
  WorkspaceState& state = frame.state;
  state.highlighted = occupant;
  state.refresh_main.reset();
  const Value* row = row_of(floor, occupant);
  if (!row) return;
  // The row's agent field is the host's identifier, which is what actions and selections carry;
  // the occupant number serves only to find the row and to tell kept agents from running ones.
  const auto agent = count(member(*row, "agent"));
  if (occupant >= kept_base) {
    if (!frame.editing() || !agent) return;
    if (auto revision = kept_revision(floor, *agent)) {
      frame.actions.push_back(wc::SavedAgent{*agent, std::move(*revision), false});
    }
    return;
  }
  if (agent) {
    state.selected_agent = *agent;
    state.focus_composer = true;
    state.tab = RemoteTab::Conversation;
  } else if (auto terminal = count(member(*row, "terminal"))) {
    state.selected_terminal = *terminal;
    state.tab = RemoteTab::Terminal;
  }
}

// Carries out one campus gesture by queuing an action, by changing the page state to navigate or
// to ask for confirmation, or by setting a notice. The gesture must come from the same document as
// the floor, since its room positions and occupant numbers are looked up there.
void handle(Frame& frame, const Floor& floor, const campus::CampusAction& action) {
  WorkspaceState& state = frame.state;
  std::visit(
      [&](const auto& act) {
        using T = std::decay_t<decltype(act)>;
        if constexpr (std::is_same_v<T, campus::PlaceAgent>) {
          if (!frame.editing()) return;
          // Only an explicit true lets a placement through; an absent flag is refused with the
          // notice, just as false is.
          if (flag(member(floor.document, "agent_placement")) != std::optional<bool>(true)) {
            state.notice = std::string(placement_unavailable);
            return;
          }
          const Value* row = row_of(floor, act.agent);
          const auto agent = row ? count(member(*row, "agent")) : std::nullopt;
          const auto room = room_id(floor, act.room);
          // Both must resolve: a placement needs an occupant with an agent and a room with an
          // identifier, so dragging a terminal's occupant queues nothing.
          if (!agent || !room) return;
          frame.actions.push_back(wc::AgentPlacement{*agent, *room, campus::desk_x(act.position),
                                                     campus::desk_y(act.position), floor.revision});
        } else if constexpr (std::is_same_v<T, campus::AssignWorkspaceManager>) {
          state.manager_room.reset();
          // Zero means no manager, so the tab does not open on one that was chosen earlier for
          // another room.
          state.selected_manager = 0;
          state.tab = RemoteTab::Managers;
        } else if constexpr (std::is_same_v<T, campus::AssignRoomManager>) {
          const auto room = room_id(floor, act.room);
          if (!room) return;
          state.manager_room = *room;
          state.selected_manager = 0;
          state.tab = RemoteTab::Managers;
        } else if constexpr (std::is_same_v<T, campus::OpenAgent>) {
          click_occupant(frame, floor, act.agent);
        } else if constexpr (std::is_same_v<T, campus::AddAgent>) {
          // A position without an identifier leaves the launch form with no room chosen, but the
          // tab still opens.
          state.terminal_room = room_id(floor, act.room);
          state.tab = RemoteTab::Terminal;
        } else if constexpr (std::is_same_v<T, campus::StartAgent>) {
          const auto room = room_id(floor, act.room);
          // The provider number indexes the five-entry table on the next line, so 5 and above must
          // stop here.
          if (!room || act.provider >= std::size(wheel_kinds)) return;
          frame.actions.push_back(wc::StartAgent{*room, wheel_kinds[act.provider], state.host_account, floor.revision});
        } else if constexpr (std::is_same_v<T, campus::RenameRoom>) {
          if (const auto room = room_id(floor, act.room)) room_action(frame, floor, wc::RoomRename{*room, act.name});
        } else if constexpr (std::is_same_v<T, campus::SetRoomSeats>) {
          if (const auto room = room_id(floor, act.room)) room_action(frame, floor, wc::RoomSeats{*room, act.seats});
        } else if constexpr (std::is_same_v<T, campus::PlaceRoom>) {
          if (const auto room = room_id(floor, act.room)) room_action(frame, floor, wc::RoomPlace{*room, act.frame});
        } else if constexpr (std::is_same_v<T, campus::ResetArrangement>) {
          room_action(frame, floor, wc::RoomTidy{});
        } else if constexpr (std::is_same_v<T, campus::DeleteRoom>) {
          // Never sent by the gesture: the confirmation above the floor sends it.
          if (const auto room = room_id(floor, act.room)) state.pending_room_delete = std::pair(*room, floor.revision);
        } else {
          // A compile-time check on the chain above: an action type added to the variant fails to
          // build here until it gets a branch of its own. An account switch has no effect on this
          // floor.
          static_assert(std::is_same_v<T, campus::SwitchAccount>);
        }
      },
      action);
}

void account_choice(Frame& frame, const Floor& floor) {
  const std::vector<IdentifiedName> accounts = identified_names(member(floor.document, "accounts"));
  std::string preview = "Default provider account";
  for (const IdentifiedName& account : accounts) {
    if (frame.state.host_account == account.id) preview = account.name;
  }
  ImGui::SetNextItemWidth(260);
  if (theme::begin_combo("Host provider account", preview.c_str())) {
    if (ImGui::Selectable("Default provider account", !frame.state.host_account)) frame.state.host_account.reset();
    for (const IdentifiedName& account : accounts) {
      // Accounts may share a name, so the identifier keeps their entries apart for ImGui.
      ImGui::PushID(static_cast<int>(account.id));
      if (ImGui::Selectable(account.name.c_str(), frame.state.host_account == account.id)) {
        frame.state.host_account = account.id;
      }
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
}

// The floor's routes, placements and roles from the host's graph and the agents its document seats,
// by the builder the desktop's own office uses; a viewer that may not edit moves no desk.
campus::Topology topology(const Frame& frame, const Floor& floor) {
  campus::Topology topology =
      collaboration_view::topology(floor.workspace.collaboration, collaboration_view::remote_people(floor.document));
  if (!frame.editing()) topology.participants.clear();
  return topology;
}

// Gathers the rows of all rooms into one map, so that an occupant is found without knowing its
// room. A room that is not a list and a row without an identifier are passed over, and the first
// row wins when an identifier repeats.
Floor floor_of(const Value& document, const storage::Workspace& workspace) {
  Floor floor{document, workspace, text(member(document, "revision")).value_or(std::string()), {}};
  if (const auto* rooms = member(document, "campus").if_array()) {
    for (const Value& room : *rooms) {
      if (const auto* rows = room.if_array()) {
        for (const Value& row : *rows) {
          if (auto id = count(member(row, "id"))) floor.rows.emplace(*id, &row);
        }
      }
    }
  }
  return floor;
}

// The floor's side of the page's collaboration view, before the floor: a route begun on an agent's
// card is finished here by a click on another agent's robot (the pick banner and its outlines),
// and the link details panel edits a route's rule. Either may answer one collaboration action.
// Without editing the floor carries no route editing at all.
void route_tools(Frame& frame, const Value& document, const storage::Workspace& workspace,
                 const std::string& revision, campus::Topology& routes) {
  collaboration_view::CardData page;
  page.key = "remote:" + frame.view.remote_workspace_id;
  page.graph = workspace.collaboration;
  page.revision = revision;
  page.participants = collaboration_view::remote_people(document);
  page.editable = frame.editing();
  collaboration_view::prepare_pick(page, routes);
  std::optional<wc::Action> action = collaboration_view::link_rules(page);
  // Asked only when the link panel gave nothing, so at most one collaboration action leaves here
  // per frame and the panel's comes first.
  if (!action) action = collaboration_view::picked(page);
  // Tested after the calls above, so that it undoes whatever they left: without editing the
  // returned action is dropped and the routes lose their editor key, selected link and pick before
  // the floor is drawn.
  if (!frame.editing()) {
    routes.editor_key.reset();
    routes.selected_link.reset();
    routes.pick.reset();
    return;
  }
  if (action) frame.actions.push_back(std::move(*action));
}

}  // namespace

// Lets code outside this tab hand in a gesture and have it take the same path as one made here.
// The temporary floor lives until handle returns, which is as long as its references are needed.
void floor_action(Frame& frame, const Value& document, const storage::Workspace& workspace,
                  const campus::CampusAction& action) {
  handle(frame, floor_of(document, workspace), action);
}

std::size_t floor_number(std::string_view view_key) {
  // Equal keys give equal numbers while the program runs. The standard library does not promise
  // the same hash in another run, so the number must not be stored.
  return std::hash<std::string>{}("remote:" + std::string(view_key));
}

void team_tab(Frame& frame) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 24.0f));
  ImGui::TextUnformatted("Team");
  ImGui::PopFont();
  const SharedValue document = frame.document(surface::Workspace{});
  if (!document) return;
  auto workspace = read_as<storage::Workspace>(member(*document, "workspace"));
  if (!workspace) return;
  // The floor, and the campus input further down, refer to the document and workspace held by this
  // function; neither may be replaced before the gesture is handled.
  const Floor floor = floor_of(*document, *workspace);
  const Value& campus_value = member(*document, "campus");

  account_choice(frame, floor);
  room_creation_row(frame, floor.revision);
  room_delete_confirmation(frame);
  ImGui::Dummy(ImVec2(0, 4));

  std::vector<std::vector<campus::Occupant>> rooms = campus_rooms(campus_value);
  // Occupants and groups come from separate parts of the document, but the campus gets them as
  // parallel lists. With three groups and two occupant lists an empty third is added; lists beyond
  // the groups are dropped.
  rooms.resize(workspace->groups.size());
  campus::Topology routes = topology(frame, floor);
  // Must come before the floor is drawn, because it changes the routes that the input points to.
  route_tools(frame, *document, *workspace, floor.revision, routes);
  std::vector<campus::WheelEntry> wheel;
  if (const auto* providers = member(*document, "providers").if_array()) {
    for (const Value& row : *providers) {
      const auto name = text(member(row, "name"));
      const auto provider = name ? wheel_provider(*name) : std::nullopt;
      // Only a known provider that is explicitly marked available gets an entry; the others are
      // left out of the wheel rather than shown as disabled.
      if (provider && flag(member(row, "available")) == std::optional<bool>(true)) wheel.push_back({*provider, true});
    }
  }
  campus::Input input;
  input.workspace = floor_number(frame.view.remote_workspace_id);
  input.room_names = &workspace->groups;
  input.seats = &workspace->seats;
  input.frames = &workspace->room_frames;
  input.rooms = &rooms;
  input.topology = &routes;
  input.selected = frame.state.highlighted;
  input.wheel_entries = &wheel;
  // A negative height means the remaining space less that amount, which keeps the footer's room
  // free under the floor.
  ImGui::BeginChild("##remote-floor", ImVec2(0, -frame.footer), false, ImGuiWindowFlags_NoBackground);
  const std::optional<campus::CampusAction> action = campus::show_with_topology(input);
  ImGui::EndChild();
  // Handled once the child window is closed, against the floor that was just drawn, so the
  // gesture's positions still match its rooms.
  if (action) handle(frame, floor, *action);
}

}  // namespace remote_workspace_ui
