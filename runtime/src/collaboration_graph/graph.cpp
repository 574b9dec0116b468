/*
 * Keeps the rules of a collaboration graph and answers routing questions about it. Route identity
 * comes from the link key, which ignores labels, while a rule is tied to its link by full
 * equality, label included; most of the code turns on that difference. Editing steps make all
 * their checks before the first change, so a refusal leaves the graph as it was. Handoff queries
 * fall back to a default rule when none is stored, and a route counts as active only while both
 * ends hold the roles it names.
 */
#include "collaboration_graph/collaboration_graph.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace collaboration_graph {

namespace {

// An absent role sorts before every specialty.
bool end_less(AgentId agent_a, const std::optional<Specialty>& role_a, AgentId agent_b,
              const std::optional<Specialty>& role_b) {
  // Roles only break ties between ends with the same agent.
  if (agent_a != agent_b) return agent_a < agent_b;
  return role_a < role_b;
}

// Limits count bytes, not characters. Tab and newline are the only control characters let through,
// so a rule may span several lines.
bool rule_text_allowed(std::string_view text) {
  if (text.size() > max_rule_text) return false;
  size_t offset = 0;
  while (offset < text.size()) {
    auto [character, length] = base::text::decode_at(text, offset);
    if (character != U'\t' && character != U'\n' && base::text::is_control(character)) return false;
    offset += length;
  }
  return true;
}

// Stricter than rule text: no exception is made here for tab or newline, as a label is shown
// inside a one-line caption.
bool label_allowed(std::string_view label) {
  return label.size() <= max_link_label && !base::text::has_control(label);
}

}  // namespace

// Collaborate links A to B and B to A share one key, while handoffs in those two directions are
// separate routes. The directed flag also lets a handoff and a collaborate link exist between the
// same ends.
RouteKey Link::key() const {
  if (kind == LinkKind::Handoff) return RouteKey{from, from_role, to, to_role, true};
  // Equal ends keep their stored order.
  if (end_less(to, to_role, from, from_role)) return RouteKey{to, to_role, from, from_role, false};
  return RouteKey{from, from_role, to, to_role, false};
}

base::Status Graph::validate_with(const Graph* previous, const std::function<bool(AgentId)>& is_member) const {
  // Checked first, so the loops and searches below work on bounded collections.
  if (specialties.size() > max_graph_agents || positions.size() > max_graph_agents || links.size() > max_graph_links) {
    return base::fail("Limit: 512 agents and 1024 collaboration links per workspace");
  }
  for (const auto& [agent, set] : specialties) {
    if (previous != nullptr) {
      // Only an identical entry is exempt; altering the set of an agent who has left requires
      // membership again.
      auto before = previous->specialties.find(agent);
      if (before != previous->specialties.end() && before->second == set) continue;
    }
    if (!is_member(agent)) return base::fail("Specialty target is not in this workspace");
  }
  for (const auto& [agent, placement] : positions) {
    if (previous != nullptr) {
      auto before = previous->positions.find(agent);
      if (before != previous->positions.end() && before->second == placement) continue;
    }
    if (!is_member(agent)) return base::fail("Placement target is not in this workspace");
  }
  if (!rules.empty()) {
    std::size_t total = 0;
    for (const LinkRule& rule : rules) total += rule.text.size();
    if (total > max_rule_text_total) return base::fail("Total route rule text exceeds 64 KiB");
    // More rules than links must mean a repeated or unknown route, so this refuses before the
    // searches below.
    if (rules.size() > links.size()) return base::fail("Each route can have one rule");
    std::set<RouteKey> ruled;
    for (const LinkRule& rule : rules) {
      // The rule carries its own copy of the link, and it must match a stored link in full.
      // Relabelling a link without updating the copy in its rule makes the graph invalid.
      bool current = std::find(links.begin(), links.end(), rule.link) != links.end();
      // The insertion fails when an earlier rule already claimed the same key.
      if (!current || !ruled.insert(rule.link.key()).second) {
        return base::fail("Rule must identify one current unique route");
      }
      if (!rule_text_allowed(rule.text)) {
        return base::fail("Rule text must be at most 4096 bytes without control characters");
      }
      // An absent limit is accepted; 1 and 100 are both allowed.
      if (rule.max_attempts && (*rule.max_attempts < 1 || *rule.max_attempts > 100)) {
        return base::fail("Attempt limit must be between 1 and 100");
      }
    }
  }
  std::set<RouteKey> routes;
  for (const Link& link : links) {
    // Compared in full, so a new label alone makes the link count as changed. The exemption covers
    // membership only; the checks below apply to unchanged links too.
    bool unchanged = previous != nullptr &&
                     std::find(previous->links.begin(), previous->links.end(), link) != previous->links.end();
    if (!unchanged && (!is_member(link.from) || !is_member(link.to))) {
      return base::fail("Both linked agents must belong to this workspace");
    }
    if (link.from == link.to) {
      return base::fail("Choose two different agents; combine specialties on a single agent instead");
    }
    if (!label_allowed(link.label)) {
      return base::fail("Link labels must be at most 100 bytes without control characters");
    }
    // Links that differ only in label collide here, as do collaborate links with their ends
    // swapped.
    if (!routes.insert(link.key()).second) return base::fail("This role-to-role route already exists");
  }
  return base::ok();
}

base::Status Graph::add_link(Link link, bool from_is_member, bool to_is_member) {
  if (!from_is_member || !to_is_member) return base::fail("Both linked agents must belong to this workspace");
  if (links.size() >= max_graph_links) return base::fail("Limit: 1024 collaboration links per workspace");
  if (link.from == link.to) {
    return base::fail("Choose two different agents; combine specialties on a single agent instead");
  }
  if (!label_allowed(link.label)) {
    return base::fail("Link labels must be at most 100 bytes without control characters");
  }
  // Roles must be held when the route is created. If one is dropped later, the link stays stored
  // but becomes inactive until the role returns.
  if (!holds(link.from, link.from_role) || !holds(link.to, link.to_role)) {
    return base::fail("Assign each selected specialty before creating its route");
  }
  // Taken before the link is moved into the list below.
  const RouteKey key = link.key();
  if (std::any_of(links.begin(), links.end(), [&](const Link& stored) { return stored.key() == key; })) {
    return base::fail("This role-to-role route already exists");
  }
  links.push_back(std::move(link));
  return base::ok();
}

base::Result<Link> Graph::remove_link(const Link& target) {
  const RouteKey key = target.key();
  // The list size stands for "not found yet", since no valid index equals it.
  std::size_t found = links.size();
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (links[i].key() != key) continue;
    // The scan goes on after a match so that a second one is noticed before anything is erased. A
    // graph that passed validate_with has no such duplicates.
    if (found != links.size()) {
      return base::fail("Collaboration route identity is ambiguous; remove it in the inspector");
    }
    found = i;
  }
  if (found == links.size()) return base::fail("Collaboration route not found");
  Link removed = std::move(links[found]);
  links.erase(links.begin() + static_cast<std::ptrdiff_t>(found));
  // Rules are matched against the stored link, not the target, whose label may differ. This is why
  // the link is moved out before its slot is erased.
  std::erase_if(rules, [&](const LinkRule& rule) { return rule.link == removed; });
  return removed;
}

base::Status Graph::set_specialties(AgentId agent, std::set<Specialty> set, bool is_member) {
  if (!is_member) return base::fail("Selected agent is not in this workspace");
  auto entry = specialties.find(agent);
  // Clearing comes before the limit check, so it works on a full graph, and it succeeds even when
  // there was no entry.
  if (set.empty()) {
    if (entry != specialties.end()) specialties.erase(entry);
    return base::ok();
  }
  // The limit stops new entries only; with 512 stored, an agent already among them can still
  // change its set.
  if (entry == specialties.end() && specialties.size() >= max_graph_agents) {
    return base::fail("Limit: 512 specialty entries per workspace");
  }
  specialties[agent] = std::move(set);
  return base::ok();
}

base::Status Graph::place(AgentId agent, Placement placement, bool seated_in_room) {
  if (!seated_in_room) return base::fail("Placement target is not in this workspace room");
  if (!positions.contains(agent) && positions.size() >= max_graph_agents) {
    return base::fail("Limit: 512 agent placements per workspace");
  }
  // An agent has one placement, so placing it again, even in another room, replaces the old one.
  positions[agent] = placement;
  return base::ok();
}

bool Graph::holds(AgentId agent, const std::optional<Specialty>& role) const {
  if (!role) return true;
  auto entry = specialties.find(agent);
  return entry != specialties.end() && entry->second.contains(*role);
}

bool Graph::route_active(const Link& link) const { return holds(link.from, link.from_role) && holds(link.to, link.to_role); }

std::optional<LinkRule> Graph::handoff_rule(const Link& link) const {
  // The link must be stored exactly as given; one with a different label gets no rule, not even
  // the default.
  if (link.kind != LinkKind::Handoff || std::find(links.begin(), links.end(), link) == links.end()) return std::nullopt;
  for (const LinkRule& rule : rules)
    if (rule.link == link) return rule;
  return default_handoff_rule(link);
}

std::vector<LinkRule> Graph::handoff_rules() const {
  std::vector<LinkRule> found;
  for (const Link& link : links)
    if (auto rule = handoff_rule(link)) found.push_back(std::move(*rule));
  return found;
}

LinkRule Graph::default_handoff_rule(Link link) {
  LinkRule rule;
  // The order matters: Reviewer to Reviewer matches here and gets the work-ready rule. An absent
  // role equals no specialty, so a route between two "Any role" ends falls through to the approved
  // rule.
  if (link.to_role == Specialty::Reviewer) {
    rule.trigger = RuleTrigger::WorkReady;
    rule.text = "Send a submitted result to an independent reviewer; this does not accept the result.";
  } else if (link.from_role == Specialty::Reviewer && link.to_role == Specialty::Builder) {
    rule.trigger = RuleTrigger::ChangesRequested;
    rule.text = "Return the result and review feedback to the destination when changes are requested.";
  } else {
    rule.trigger = RuleTrigger::Approved;
    rule.text = "Pass the reviewed result to the destination only after an accepted review.";
  }
  rule.max_attempts = 3;
  // Moved last, because the branches above still read the link's roles.
  rule.link = std::move(link);
  return rule;
}

std::set<AgentId> Graph::peers(AgentId agent) const {
  std::set<AgentId> partners;
  for (const Link& link : links) {
    // Handoffs never make two agents peers. Several routes to the same partner yield one entry in
    // the set.
    if (link.kind != LinkKind::Collaborate || !route_active(link)) continue;
    if (link.from == agent) partners.insert(link.to);
    else if (link.to == agent) partners.insert(link.from);
  }
  return partners;
}

}  // namespace collaboration_graph
