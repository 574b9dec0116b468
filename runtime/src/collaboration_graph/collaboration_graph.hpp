#pragma once
// The collaboration graph of one workspace: which specialties each agent holds, the routes between
// agents, the rule of each handoff route, and where agents are placed in the rooms. It is stored
// whole under a workspace's "collaboration" key.
//
// A graph changes either by one editing step (add_link, remove_link, set_specialties, place),
// which checks that step and changes nothing when it refuses, or by being replaced whole after
// validate_with. Whether agents and rooms belong to the workspace is the caller's knowledge,
// passed in as flags. The queries and captions are pure and never fail.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "base/json/ids_codec.hpp"
#include "base/result.hpp"

namespace collaboration_graph {

using base::AgentId;
using base::GroupId;

// The order is the sort order of specialty sets and of route ends.
enum class Specialty : std::uint8_t { Orchestrator, Planner, Builder, Writer, Reviewer, Explorer, Watcher, Advisor };

enum class LinkKind : std::uint8_t { Collaborate, Handoff };

enum class RuleTrigger : std::uint8_t { Custom, WorkReady, Approved, ChangesRequested, Blocked };

// The identity of a route; the label plays no part in it.
struct RouteKey {
  AgentId first_agent;
  std::optional<Specialty> first_role;
  AgentId second_agent;
  std::optional<Specialty> second_role;
  bool directed = false;

  auto operator<=>(const RouteKey&) const = default;
};

struct Link {
  AgentId from;
  AgentId to;
  std::string label;
  LinkKind kind = LinkKind::Collaborate;
  std::optional<Specialty> from_role;
  std::optional<Specialty> to_role;

  bool operator==(const Link&) const = default;

  // Handoff: (from, from_role, to, to_role, directed). Collaborate: the two ends in ascending
  // order (agent first, then role, an absent role first), undirected.
  RouteKey key() const;
  // "Builder → Reviewer", "Any role ↔ Any role", "Planner → Builder · nightly plan".
  std::string route_label() const;
};

struct LinkRule {
  Link link;
  std::string text;
  RuleTrigger trigger = RuleTrigger::Custom;
  std::optional<std::uint16_t> max_attempts;

  bool operator==(const LinkRule&) const = default;

  // "Work ready · max 3", "Custom draft".
  std::string caption() const;
};

struct Placement {
  GroupId group;
  std::uint16_t x = 0;
  std::uint16_t y = 0;

  bool operator==(const Placement&) const = default;
};

struct Graph {
  std::map<AgentId, std::set<Specialty>> specialties;
  std::vector<Link> links;
  std::vector<LinkRule> rules;
  std::map<AgentId, Placement> positions;

  bool operator==(const Graph&) const = default;

  // Whether the whole graph may be stored for a workspace. Entries equal to those of `previous`
  // are not re-checked for membership, so an agent who has left does not block other changes.
  base::Status validate_with(const Graph* previous, const std::function<bool(AgentId)>& is_member) const;

  // --- editing steps ---
  // Appends the link; no rule is made, so a new handoff route follows its default rule.
  base::Status add_link(Link link, bool from_is_member, bool to_is_member);
  // Removes the one stored link of the target's route (its label plays no part) and that link's
  // stored rules; returns the link as it was stored.
  base::Result<Link> remove_link(const Link& target);
  // Replaces the agent's set; an empty set removes its entry. Links are left as they are.
  base::Status set_specialties(AgentId agent, std::set<Specialty> set, bool is_member);
  // `seated_in_room`: the placement's room belongs to the workspace and the agent sits in it.
  base::Status place(AgentId agent, Placement placement, bool seated_in_room);

  // --- routing queries ---
  // Every role the link names is held by the agent at that end.
  bool route_active(const Link& link) const;
  // For a stored handoff link: its first stored rule, else its default rule; otherwise none.
  std::optional<LinkRule> handoff_rule(const Link& link) const;
  // One rule per stored handoff link, in link order.
  std::vector<LinkRule> handoff_rules() const;
  // The rule of a route without a stored one: work ready towards a reviewer, changes requested
  // from a reviewer back to a builder, approved otherwise; always at most 3 attempts.
  static LinkRule default_handoff_rule(Link link);
  // The agents joined to this one by an active collaborate route.
  std::set<AgentId> peers(AgentId agent) const;

  // --- captions ---
  // The agent's specialties joined by " + " ("Planner + Reviewer"); empty without an entry.
  std::string summary(AgentId agent) const;
  // The collaboration section of the agent's prompt; empty when it has neither specialties nor
  // an active route.
  std::string context(AgentId agent) const;

 private:
  // An absent role is held by everyone; a role only by an agent whose set contains it.
  bool holds(AgentId agent, const std::optional<Specialty>& role) const;
};

// "Builder", …, "Any role" for an absent role.
std::string_view specialty_caption(const std::optional<Specialty>& role);
// "Custom draft", "Work ready", "Approved", "Changes requested", "Blocked".
std::string_view trigger_caption(RuleTrigger trigger);

inline constexpr std::string_view noncanonical_agent_key = "Noncanonical agent map key";

inline auto json_enum(base::json::tag<Specialty>) {
  return base::json::enumeration<Specialty>({{Specialty::Orchestrator, "orchestrator"},
                                             {Specialty::Planner, "planner"},
                                             {Specialty::Builder, "builder"},
                                             {Specialty::Writer, "writer"},
                                             {Specialty::Reviewer, "reviewer"},
                                             {Specialty::Explorer, "explorer"},
                                             {Specialty::Watcher, "watcher"},
                                             {Specialty::Advisor, "advisor"}})
      .named("Specialty");
}

inline auto json_enum(base::json::tag<LinkKind>) {
  return base::json::enumeration<LinkKind>({{LinkKind::Collaborate, "collaborate"}, {LinkKind::Handoff, "handoff"}})
      .named("LinkKind");
}

inline auto json_enum(base::json::tag<RuleTrigger>) {
  return base::json::enumeration<RuleTrigger>({{RuleTrigger::Custom, "custom"},
                                               {RuleTrigger::WorkReady, "work_ready"},
                                               {RuleTrigger::Approved, "approved"},
                                               {RuleTrigger::ChangesRequested, "changes_requested"},
                                               {RuleTrigger::Blocked, "blocked"}})
      .named("RuleTrigger");
}

inline auto json_record(base::json::tag<Link>) {
  using base::json::field;
  return base::json::record<Link>(field("from", &Link::from), field("to", &Link::to), field("label", &Link::label),
                                  field("kind", &Link::kind).or_default(), field("from_role", &Link::from_role),
                                  field("to_role", &Link::to_role))
      .named("Link")
      .deny_unknown();
}

inline auto json_record(base::json::tag<LinkRule>) {
  using base::json::field;
  return base::json::record<LinkRule>(field("link", &LinkRule::link), field("text", &LinkRule::text),
                                      field("trigger", &LinkRule::trigger),
                                      field("max_attempts", &LinkRule::max_attempts))
      .named("LinkRule")
      .deny_unknown();
}

inline auto json_record(base::json::tag<Placement>) {
  using base::json::field;
  return base::json::record<Placement>(field("group", &Placement::group), field("x", &Placement::x),
                                       field("y", &Placement::y))
      .named("Placement")
      .deny_unknown();
}

inline auto json_record(base::json::tag<Graph>) {
  using base::json::field;
  return base::json::record<Graph>(
             field("specialties", &Graph::specialties).or_default().key_sentence(noncanonical_agent_key),
             field("links", &Graph::links).or_default(), field("rules", &Graph::rules).or_default(),
             field("positions", &Graph::positions).or_default().key_sentence(noncanonical_agent_key))
      .named("Graph")
      .deny_unknown();
}

inline constexpr std::size_t max_graph_agents = 512;
inline constexpr std::size_t max_graph_links = 1024;
inline constexpr std::size_t max_rule_text_total = 65536;
inline constexpr std::size_t max_rule_text = 4096;
inline constexpr std::size_t max_link_label = 100;

}  // namespace collaboration_graph

// A specialty set is written as an array in enumeration order; a repeated entry is kept once.
template <>
struct base::json::Codec<std::set<collaboration_graph::Specialty>> {
  static constexpr std::string_view expecting = "a sequence";
  static bool read(const Value& v, std::set<collaboration_graph::Specialty>& out, ReadContext& cx) {
    if (!v.is_array()) return cx.invalid_type(v, expecting);
    out.clear();
    const Array& items = v.get_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      collaboration_graph::Specialty specialty{};
      if (!Codec<collaboration_graph::Specialty>::read(items[i], specialty, cx)) return cx.at_index(i);
      out.insert(specialty);
    }
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const std::set<collaboration_graph::Specialty>& set) {
    s.begin_array();
    for (auto specialty : set) Codec<collaboration_graph::Specialty>::write(s, specialty);
    s.end_array();
  }
};
