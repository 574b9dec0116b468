// The collaboration views' records in memory, route saving, rule commits, the participants of a
// remote workspace document and what the views of a local workspace are drawn from.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "collaboration_view/draw.hpp"
#include "collaboration_view/local.hpp"
#include "conversation_view/chat_agent.hpp"
#include "gui/context.hpp"
#include "manager_tools/collaboration.hpp"
#include "office/campus_action.hpp"
#include "storage/settings.hpp"

namespace collaboration_view {

namespace graph = collaboration_graph;

// Derives the keys of the views' records in gui memory and turns edits of a collaboration graph
// into actions. save_route and commit_rule both change a copy and have it validated against the
// graph it came from, so a refused edit leaves that graph as it was. collaboration_action pairs
// the new graph with the revision the card was drawn from. The participants that validation looks
// up come from a remote JSON document or from local settings and running agents, in one record
// type.
std::uint32_t rule_editor_entry() { return ImHashStr("collaboration-rule-editor"); }
std::uint32_t rule_request_entry() {
  return ImHashStr(campus::rule_editor_request_slot.data(), campus::rule_editor_request_slot.size());
}
std::uint32_t pick_entry() { return ImHashStr("collaboration-canvas-pick"); }
std::uint32_t canvas_click_entry() {
  return ImHashStr(campus::canvas_click_slot.data(), campus::canvas_click_slot.size());
}

// Hashes the id itself rather than asking the ImGui ID stack, so code outside the card's window
// gets the same identity. picked() relies on this when it erases the card's route editor.
std::uint32_t card_identity(AgentId agent) {
  const std::uint64_t value = agent.value;
  return ImHashData(&value, sizeof value, ImHashStr("agent-card-collaboration"));
}

std::uint32_t card_entry(std::uint32_t card, std::string_view what) {
  return ImHashData(what.data(), what.size(), card);
}

void record_canvas_click(std::uint64_t occupant) { gui::current().memory().put(canvas_click_entry(), occupant); }

void request_rules(const std::string& key, const Link& link) {
  gui::current().memory().put(rule_request_entry(), RuleRequest{key, link});
}

// The colours follow the numeric order of Specialty, and index 8 is for no role. Specialty's
// values must therefore stay within 0 to 7; a value of 8 would take the no-role colour and 9 would
// read past the array.
theme::Color role_color(std::optional<Specialty> role) {
  static constexpr theme::Color colours[9] = {
      theme::rgb(0xA78BFA), theme::rgb(0x60A5FA), theme::rgb(0xFB923C), theme::rgb(0xF472B6), theme::rgb(0x34D399),
      theme::rgb(0x22D3EE), theme::rgb(0x818CF8), theme::rgb(0xFBBF24), theme::rgb(0x00EDFF)};
  return colours[role ? static_cast<std::size_t>(*role) : 8];
}

bool detail::has_link(const Graph& g, const Link& link) {
  return std::find(g.links.begin(), g.links.end(), link) != g.links.end();
}

base::Status save_route(Graph& g, const RouteEditor& route, AgentId card_agent,
                        const std::vector<Participant>& participants) {
  if (!route.target) return base::fail("Choose another agent");
  const AgentId a = card_agent;
  const AgentId b = *route.target;
  Link link;
  link.label = std::string(base::text::trim(route.name));
  // Direction 2 points at the card's agent, so ends and roles swap together: card agent 5 with
  // target 9 gives a handoff from 9 to 5, and the editor's from_role, which belongs to agent 5,
  // becomes the link's to_role.
  if (route.direction == 2) {
    link.from = b;
    link.to = a;
    link.kind = graph::LinkKind::Handoff;
    link.from_role = route.to_role;
    link.to_role = route.from_role;
  } else {
    link.from = a;
    link.to = b;
    link.kind = route.direction == 0 ? graph::LinkKind::Collaborate : graph::LinkKind::Handoff;
    link.from_role = route.from_role;
    link.to_role = route.to_role;
  }
  Graph candidate = g;
  // An edited link is removed and its rules are pointed at the new one, so they survive a change
  // of name, direction or role. This has to come before `link` is moved into the candidate below.
  if (route.editing) {
    std::erase(candidate.links, *route.editing);
    for (LinkRule& rule : candidate.rules)
      if (rule.link == *route.editing) rule.link = link;
  }
  candidate.links.push_back(std::move(link));
  // The card's own agent is accepted even when it is not among the participants; any other agent
  // must be one of them.
  auto valid = candidate.validate_with(&g, [&](AgentId agent) {
    return agent == card_agent ||
           std::any_of(participants.begin(), participants.end(), [&](const Participant& p) { return p.agent == agent; });
  });
  if (!valid) return valid;
  g = std::move(candidate);
  return base::ok();
}

Action collaboration_action(const CardData& card, Graph g) {
  return workspace_commands::Collaboration{card.revision, std::move(g)};
}

base::Result<Action> commit_rule(const CardData& card, const RuleEditor& editor) {
  if (!card.editable || editor.key != card.key || editor.revision != card.revision)
    return base::fail("Workspace changed or editing access is unavailable. Reopen the link to edit its current rule.");
  if (!detail::has_link(card.graph, editor.draft.link)) return base::fail("This link no longer exists.");
  Graph copy = card.graph;
  // Dropping the link's earlier rule first leaves the draft as its one rule, whether it was new or
  // edited.
  std::erase_if(copy.rules, [&](const LinkRule& rule) { return rule.link == editor.draft.link; });
  copy.rules.push_back(editor.draft);
  auto valid = copy.validate_with(&card.graph, [&](AgentId agent) {
    return std::any_of(card.participants.begin(), card.participants.end(),
                       [&](const Participant& p) { return p.agent == agent; });
  });
  if (!valid) return base::fail(valid.error());
  return collaboration_action(card, std::move(copy));
}

namespace {

// Accepts a null pointer, so an if_contains result can be passed straight in. A JSON integer may
// be held as signed or unsigned; 7 is taken in either form, while -1, a string or a floating-point
// value gives nothing.
std::optional<std::uint64_t> whole(const base::json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace

std::vector<Participant> remote_people(const base::json::Value& document) {
  std::vector<Participant> people;
  const auto* root = document.if_object();
  if (!root) return people;
  const auto* campus = root->if_contains("campus");
  if (!campus || !campus->is_array()) return people;
  // Room names and group ids are parallel to the campus rooms by index. A missing name leaves the
  // room text empty, but without a group id everyone in that room is left out below.
  const base::json::Array* groups = nullptr;
  const base::json::Array* group_ids = nullptr;
  if (const auto* workspace = root->if_contains("workspace"); workspace && workspace->is_object()) {
    if (const auto* v = workspace->get_object().if_contains("groups"); v && v->is_array()) groups = &v->get_array();
    if (const auto* v = workspace->get_object().if_contains("group_ids"); v && v->is_array())
      group_ids = &v->get_array();
  }
  const base::json::Array& rooms = campus->get_array();
  // `r` counts entries that are not arrays too, which keeps the later rooms lined up with their
  // names and ids.
  for (std::size_t r = 0; r < rooms.size(); ++r) {
    if (!rooms[r].is_array()) continue;
    const std::optional<std::uint64_t> group = group_ids && r < group_ids->size() ? whole(&(*group_ids)[r]) : std::nullopt;
    std::string room;
    if (groups && r < groups->size() && (*groups)[r].is_string()) room = std::string((*groups)[r].get_string());
    for (const base::json::Value& element : rooms[r].get_array()) {
      const auto* occupant = element.if_object();
      if (!occupant) continue;
      const auto agent = whole(occupant->if_contains("agent"));
      const auto id = whole(occupant->if_contains("id"));
      const auto* name = occupant->if_contains("name");
      if (!agent || !id || !name || !name->is_string() || !group) continue;
      people.push_back(Participant{std::string(name->get_string()), room, AgentId(*agent), *id, GroupId(*group)});
    }
  }
  return people;
}

// --- a local workspace ---

std::vector<Participant> local_participants(const storage::Settings& settings,
                                            const std::vector<conversation_view::ChatAgent>& agents,
                                            std::size_t workspace) {
  std::vector<Participant> people;
  if (workspace >= settings.workspaces.size()) return people;
  const storage::Workspace& place = settings.workspaces[workspace];
  for (std::size_t room = 0; room < place.groups.size(); ++room) {
    const base::GroupId group = room < place.group_ids.size() ? place.group_ids[room] : base::GroupId();
    for (std::size_t i = 0; i < agents.size(); ++i) {
      const conversation_view::ChatAgent& agent = agents[i];
      if (agent.workspace != workspace || agent.group != group) continue;
      // The occupant id comes from the position in the whole `agents` vector, not in the room: the
      // agent at index 2 gets structured_key_base + 2 wherever it sits.
      people.push_back({agent.name, place.groups[room], agent.id, office::structured_key_base + i, group});
    }
    // Kept conversations that are not running sit at their desks too.
    for (std::size_t i = 0; i < settings.conversations.size(); ++i) {
      const storage::ConversationProfile& kept = settings.conversations[i];
      if (kept.workspace_id != place.id || kept.group_id != group) continue;
      // The search covers running agents in every room and workspace, so a conversation whose
      // agent runs elsewhere does not get a second seat here.
      const bool running = std::any_of(agents.begin(), agents.end(), [&](const conversation_view::ChatAgent& agent) {
        return agent.id.value == kept.agent_id.value;
      });
      if (running) continue;
      people.push_back({kept.name, place.groups[room], kept.agent_id, office::saved_key_base + i, group});
    }
  }
  return people;
}

CardData local_card(const storage::Settings& settings, const std::vector<conversation_view::ChatAgent>& agents,
                    std::size_t workspace, base::AgentId agent, bool editable) {
  CardData data;
  if (workspace >= settings.workspaces.size()) return data;
  const storage::Workspace& place = settings.workspaces[workspace];
  // The key and the revision are what commit_rule and the canvas pick compare to tell whether an
  // edit still belongs to this card; workspace id 3 gives "local:3".
  data.key = fmt::format("local:{}", place.id.value);
  data.graph = place.collaboration;
  data.revision = manager_tools::workspace_configuration_revision(place);
  data.participants = local_participants(settings, agents, workspace);
  data.agent = agent;
  data.editable = editable;
  return data;
}

}  // namespace collaboration_view
