#pragma once
// The collaboration views: an agent's collaboration card with its "Links" pop-up (route list and
// route editor), destination picking on the campus and the "LINK DETAILS" panel with its rule
// editor. None of them changes the settings: each frame they are drawn from one `CardData` built
// by the page and give back at most one workspace action ("agent_specialties" or
// "collaboration") made against the revision they were drawn from; the page executes it on the
// local workspace or sends it to the remote host.
//
// Their state lives in the toolkit's per-widget memory and is never saved: one rule editor, one
// rule-editor request, one destination pick and one canvas click slot for the whole application,
// and a draft, a route editor and a "links-open" flag per card identity. User-interface thread
// only.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/ids.hpp"
#include "base/image.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "campus/topology.hpp"
#include "collaboration_graph/collaboration_graph.hpp"
#include "theme/palette.hpp"
#include "manager_state/remote_action.hpp"

struct ImDrawList;
struct ImRect;

namespace collaboration_view {

using base::AgentId;
using base::GroupId;
using collaboration_graph::Graph;
using collaboration_graph::Link;
using collaboration_graph::LinkRule;
using collaboration_graph::Specialty;
using workspace_commands::Action;

// One agent seated in the workspace's rooms; callers list them room by room.
struct Participant {
  std::string name;
  std::string room;  // empty when unknown
  AgentId agent;
  std::uint64_t id = 0;  // the agent's occupant key on the campus
  GroupId group;
  bool operator==(const Participant&) const = default;
};

// What one card, or the workspace-level route tools, are drawn from in one frame.
struct CardData {
  // "local:" and the workspace identifier, or "remote:" and the remote workspace's key.
  std::string key;
  Graph graph;
  // The workspace configuration revision `graph` was read at; sent back as "expected_revision".
  std::string revision;
  std::vector<Participant> participants;
  AgentId agent;  // the card's own agent; 0 for the workspace-level tools
  bool editable = false;
  bool operator==(const CardData&) const = default;
};

// The edit state of one agent card.
struct CardDraft {
  std::string revision;
  Graph graph;  // the working copy
  std::string notice;
  // The graph sent for saving and when it was sent.
  std::optional<std::pair<Graph, base::MonoTime>> pending;
};

// A route composed on a card before its destination is picked.
struct RouteEditor {
  std::optional<AgentId> target;
  std::string name;
  std::optional<Link> editing;  // the stored route being edited; none for a new one
  // 0 collaborate with the target; 1 hand off to the target; 2 receive from the target.
  unsigned direction = 0;
  std::optional<Specialty> from_role;  // at the card's agent's end
  std::optional<Specialty> to_role;    // at the target's end
  bool operator==(const RouteEditor&) const = default;
};

// The open rule editor.
struct RuleEditor {
  std::string key;
  std::string revision;
  LinkRule draft;
  LinkRule loaded;
  std::string message;
};

// Asks the panel of the view with that key to open the editor for that route (the campus writes
// it too, for a clicked route).
using RuleRequest = campus::RuleEditorRequest;

// A destination pick in progress.
struct CanvasPick {
  CardData card;  // its agent is the route's source
  RouteEditor route;
  std::string message;
};

// --- memory entries ---
std::uint32_t rule_editor_entry();
std::uint32_t rule_request_entry();
std::uint32_t pick_entry();
std::uint32_t canvas_click_entry();
// The identity a card keeps its state under: the same for every card of one agent.
std::uint32_t card_identity(AgentId agent);
// The card identity combined with "route-editor" or "links-open".
std::uint32_t card_entry(std::uint32_t card, std::string_view what);

// The campus reports a click on a pickable agent's robot; `picked` takes it in the next frame.
void record_canvas_click(std::uint64_t occupant);
// Asks the link details panel of view `key` to open the route's rule.
void request_rules(const std::string& key, const Link& link);

// --- colours ---
inline constexpr theme::Color accent = theme::rgb(0x00EDFF);
inline constexpr theme::Color amber = theme::rgb(0xFFB20A);
inline constexpr theme::Color caption_text = theme::rgb(0xF4F4F5);
// The role's colour; the any-role colour for none.
theme::Color role_color(std::optional<Specialty> role);

// --- route saving and rule commits ---
// Adds the composed route to `graph`, or replaces the edited one (its rule moves with it), and
// checks the whole result; a refusal leaves `graph` as it was.
base::Status save_route(Graph& graph, const RouteEditor& route, AgentId card_agent,
                        const std::vector<Participant>& participants);
// The "collaboration" action that stores the editor's draft as its route's rule.
base::Result<Action> commit_rule(const CardData& card, const RuleEditor& editor);
// The action that saves `graph` made from `card`'s revision.
Action collaboration_action(const CardData& card, Graph graph);

// The participants of a remote workspace document ("campus" rooms of occupants, "workspace").
std::vector<Participant> remote_people(const base::json::Value& document);

// --- the card (identity card's foot) ---
// Draws the specialty icons, "Links" with its pop-up and the pending spinner; at most one action
// a frame, only when the card is editable.
std::optional<Action> card(const CardData& data, const base::Clock& clock = base::system_clock());

// --- the route panel of the "Links" pop-up ---
float route_popup_width(const CardData& data, const Graph& graph);
void routes(const CardData& data, CardDraft& draft, std::uint32_t identity);

// --- link details ---
std::optional<Action> link_rules(const CardData& data);
bool editing_rules(const std::string& key);
std::optional<Link> selected_link(const std::string& key);
// The standard description of a trigger.
std::string_view trigger_description(collaboration_graph::RuleTrigger trigger);
// Applies the form's trigger choice: the text follows when it was empty or the previous standard.
void choose_trigger(LinkRule& draft, collaboration_graph::RuleTrigger trigger);
// The two control rows of the route editor's panels.
void link_details_header(bool& close);
void picked_agent_buttons(std::optional<AgentId>& picked, bool& cancel);

// --- destination picking ---
bool picking(const std::string& key);
// The collaboration part of the campus topology: routes between seated agents, rule captions,
// free desk positions, movable agents, specialty summaries and specialties. Pure.
campus::Topology topology(const Graph& graph, const std::vector<Participant>& participants);
// Draws the pick banner while a pick for this page is in progress and fills the topology's
// route editor key, selected route and pick; a pick that no longer fits the page is removed.
void prepare_pick(const CardData& page, campus::Topology& topology);
// The destination the campus reported (or `clicked`), and the saved route's action.
std::optional<Action> picked(const CardData& page, std::optional<std::uint64_t> clicked = std::nullopt);

// --- role tiles and art ---
bool role_choice(std::string_view grid, std::optional<Specialty>& selected, const Graph& graph, AgentId agent);
void plate(ImDrawList* painter, const ImRect& box, theme::Color tint, bool selected, bool hovered);
void icon_tinted(ImDrawList* painter, const ImRect& box, unsigned icon, theme::Color tint);
// The route glyph: 0 two-way, 1 forward, 2 backward.
void route_art(ImDrawList* painter, const ImRect& box, unsigned shape, theme::Color colour);

}  // namespace collaboration_view
