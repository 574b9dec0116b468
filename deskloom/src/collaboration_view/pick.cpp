// The campus side of the collaboration graph: the topology the campus draws, and destination
// picking, which finishes a route composed on an agent card by a click on another agent's robot.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

#include "collaboration_view/draw.hpp"
#include "gui/context.hpp"
#include "gui/key_presses.hpp"
#include "theme/kit.hpp"

namespace collaboration_view {

namespace graph = collaboration_graph;
using namespace detail;

// Maps graph agents to campus occupants for drawing, and carries destination picking across frames
// in one CanvasPick kept in gui memory. prepare_pick checks that pick, draws the banner and hands
// the campus the possible targets; picked takes the click, asks for a role if the destination
// holds several, and returns the action once the route is saved. Both drop the pick when the
// page's key or revision differs or editing is off, so a route is not saved onto a graph other
// than the one it was composed on.
campus::Topology topology(const Graph& g, const std::vector<Participant>& participants) {
  campus::Topology t;
  auto first = [&](AgentId agent) -> const Participant* {
    for (const Participant& p : participants)
      if (p.agent == agent) return &p;
    return nullptr;
  };
  for (const Link& link : g.links) {
    const Participant* from = first(link.from);
    const Participant* to = first(link.to);
    // A link with an unseated end stays in the graph but gets no route. Captions are therefore
    // keyed by the position in `t.routes`, not in `g.links`: if the first link is skipped, the
    // second has index 0.
    if (!from || !to) continue;
    const std::size_t index = t.routes.size();
    t.routes.push_back(campus::Route{link, from->id, to->id, g.route_active(link)});
    const auto rule = std::find_if(g.rules.begin(), g.rules.end(), [&](const LinkRule& r) { return r.link == link; });
    if (rule != g.rules.end()) t.rule_captions.emplace(index, rule->caption());
  }
  for (const Participant& p : participants) {
    // A stored position counts only for the group it was made in; once the agent sits in another
    // room it is ignored.
    if (auto placed = g.positions.find(p.agent); placed != g.positions.end() && placed->second.group == p.group)
      t.placements.emplace(p.id, campus::desk_position(placed->second.x, placed->second.y));
    t.participants.insert(p.id);
    if (std::string summary = g.summary(p.agent); !summary.empty())
      t.summaries.emplace(p.id, std::move(summary));
    if (auto held = g.specialties.find(p.agent); held != g.specialties.end()) {
      std::vector<std::uint8_t> roles;
      for (Specialty role : held->second) roles.push_back(static_cast<std::uint8_t>(role));
      t.roles.emplace(p.id, std::move(roles));
    }
  }
  return t;
}

namespace {

gui::Memory& pick_memory() { return gui::current().memory(); }

bool fits(const CanvasPick& pick, const CardData& page) {
  return pick.card.key == page.key && pick.card.revision == page.revision && page.editable;
}

const Participant* participant_of(const CardData& page, AgentId agent) {
  for (const Participant& p : page.participants)
    if (p.agent == agent) return &p;
  return nullptr;
}

}  // namespace

// Compares the workspace key alone, so it can still be true for a pick of an older revision until
// prepare_pick or picked drops it.
bool picking(const std::string& key) {
  const CanvasPick* pick = pick_memory().find<CanvasPick>(pick_entry());
  return pick && pick->card.key == key;
}

void prepare_pick(const CardData& page, campus::Topology& t) {
  t.editor_key = page.key;
  t.selected_link = selected_link(page.key);
  CanvasPick* pick = pick_memory().find<CanvasPick>(pick_entry());
  if (!pick) return;
  if (!fits(*pick, page)) {
    pick_memory().erase(pick_entry());
    return;
  }
  const Participant* source = participant_of(page, pick->card.agent);
  if (!source || gui::take_key_presses(gui::current().events(), ImGuiKey_Escape, gui::no_modifiers)) {
    pick_memory().erase(pick_entry());
    return;
  }
  // The banner: the route's starting role, the hint and "Cancel link".
  bool cancel = false;
  ImGui::PushID("collaboration-pick-banner");
  if (pick->route.from_role) {
    const theme::Response icon = theme::allocate(ImVec2(28, 28), theme::Sense::Hover);
    icon_tinted(ImGui::GetWindowDrawList(), icon.rect, static_cast<unsigned>(*pick->route.from_role), theme::WHITE);
    ImGui::SameLine();
  }
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(accent));
  ImGui::TextUnformatted("Choose an agent on the canvas · hover to preview");
  ImGui::PopStyleColor();
  ImGui::SameLine();
  if (ImGui::GetContentRegionAvail().x < 100) ImGui::NewLine();
  cancel = ImGui::Button("Cancel link");
  ImGui::PopID();
  if (cancel) {
    pick_memory().erase(pick_entry());
    return;
  }
  const unsigned direction = pick->route.direction;
  campus::RoutePick hint;
  hint.source = source->id;
  // The source is left out by agent id, matching picked(), which does not accept a click on the
  // source as a destination.
  for (const Participant& p : page.participants)
    if (p.agent != pick->card.agent) hint.targets.insert(p.id);
  hint.two_way = direction == 0;
  hint.incoming = direction == 2;
  t.participants.clear();
  t.pick = std::move(hint);
}

// Clearing the target keeps the pick alive for another click, while `cancel` ends it.
void picked_agent_buttons(std::optional<AgentId>& picked, bool& cancel) {
  if (ImGui::Button("Choose another agent")) picked.reset();
  ImGui::SameLine();
  if (ImGui::Button("Cancel")) cancel = true;
}

std::optional<Action> picked(const CardData& page, std::optional<std::uint64_t> clicked) {
  // The recorded click is copied out and erased at once, even when no pick is stored. Otherwise a
  // click made before a pick began could choose its destination, and one click would count again
  // in the next frame.
  if (!clicked) {
    if (const std::uint64_t* slot = pick_memory().find<std::uint64_t>(canvas_click_entry())) clicked = *slot;
    pick_memory().erase(canvas_click_entry());
  }
  CanvasPick* stored = pick_memory().find<CanvasPick>(pick_entry());
  if (!stored) return std::nullopt;
  if (!fits(*stored, page)) {
    pick_memory().erase(pick_entry());
    return std::nullopt;
  }
  CanvasPick pick = *stored;
  const AgentId source = pick.card.agent;
  bool ready = false;
  if (clicked) {
    const auto hit = std::find_if(page.participants.begin(), page.participants.end(),
                                  [&](const Participant& p) { return p.id == *clicked && p.agent != source; });
    pick.route.to_role.reset();
    if (hit != page.participants.end()) {
      pick.route.target = hit->agent;
      const auto held = page.graph.specialties.find(hit->agent);
      // With no roles the route goes to any role, and a single role is taken as it is. With two or
      // more, `ready` stays false and the window below asks, frame after frame, until a tile is
      // clicked.
      if (held == page.graph.specialties.end() || held->second.empty()) {
        ready = true;
      } else if (held->second.size() == 1) {
        pick.route.to_role = *held->second.begin();
        ready = true;
      }
    } else {
      // A click on the source or on nobody drops the target, but the pick goes on.
      pick.route.target.reset();
    }
    pick.message.clear();
  }

  bool done = false;
  std::optional<Action> result;
  if (pick.route.target) {
    const Participant* destination = participant_of(page, *pick.route.target);
    if (!destination) {
      done = true;
    } else if (!ready) {
      // The destination holds several roles: the user chooses one in the window.
      // The window's identity: the pick entry's with "destination".
      const std::string title =
          "Choose destination role###" + std::to_string(ImHashStr("destination", 0, pick_entry()));
      const ImVec2 display = ImGui::GetIO().DisplaySize;
      ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.4f), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
      ImGui::SetNextWindowSizeConstraints(ImVec2(360, 0), ImVec2(FLT_MAX, FLT_MAX));
      ImGui::Begin(title.c_str(), nullptr,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
      ImGui::TextUnformatted(destination->name.c_str());
      small_text(destination->room);
      small_text("Click a role to connect");
      if (role_choice("destination-tiles", pick.route.to_role, page.graph, destination->agent)) ready = true;
      if (!pick.message.empty()) coloured_line(amber, pick.message);
      bool cancel = false;
      picked_agent_buttons(pick.route.target, cancel);
      if (cancel) done = true;
      ImGui::End();
      if (!pick.route.target) ready = false;
    }
  }
  if (ready && !done && pick.route.target) {
    Graph changed = page.graph;
    if (auto saved = save_route(changed, pick.route, source, page.participants); saved) {
      result = collaboration_action(page, std::move(changed));
      done = true;
    } else {
      // The pick is kept with the message. In the next frame `ready` starts false and the target
      // is still set, so the role window opens and shows it, even for a destination without roles.
      pick.message = saved.error();
    }
  }
  // Erased only after a save: a cancelled pick leaves the route composed on the card.
  if (result) pick_memory().erase(card_entry(card_identity(source), "route-editor"));
  if (done) pick_memory().erase(pick_entry());
  else pick_memory().put(pick_entry(), std::move(pick));
  return result;
}

}  // namespace collaboration_view
