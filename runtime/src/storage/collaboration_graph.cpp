/*
 * Validates a collaboration graph and returns the first failure as text for the user, changing
 * nothing. validate_with runs from cheap to costly: size limits first, then agents with
 * specialties or positions, then rules, then links. Rules and links are both told apart by
 * Link::key, which folds the two directions of an undirected link into one route. A previous
 * graph, when given, waives the membership test for entries that did not change.
 */
#include "storage/collaboration_graph.hpp"

#include "base/text.hpp"

namespace collaboration_graph {

namespace {

// An absent role sorts before every specialty.
bool end_less(AgentId agent_a, const std::optional<Specialty>& role_a, AgentId agent_b,
              const std::optional<Specialty>& role_b) {
  // The role only breaks a tie between equal agents.
  if (agent_a != agent_b) return agent_a < agent_b;
  return role_a < role_b;
}

// The limit counts bytes, not characters; tab and newline are the only control characters
// accepted.
bool rule_text_allowed(std::string_view text) {
  if (text.size() > max_rule_text) return false;
  size_t offset = 0;
  while (offset < text.size()) {
    auto [character, length] = base::text::decode_at(text, offset);
    if (character != U'\t' && character != U'\n' && base::text::is_control(character)) return false;
    // Advancing by the decoded length judges a multi-byte character once, as a whole.
    offset += length;
  }
  return true;
}

bool label_allowed(std::string_view label) {
  return label.size() <= max_link_label && !base::text::has_control(label);
}

}  // namespace

RouteKey Link::key() const {
  // A handoff keeps its direction, so 3 to 7 and 7 to 3 are two routes. Any other kind is sorted:
  // 7 to 3 gets the key of 3 to 7.
  if (kind == LinkKind::Handoff) return RouteKey{from, from_role, to, to_role, true};
  // Equal ends keep their stored order.
  if (end_less(to, to_role, from, from_role)) return RouteKey{to, to_role, from, from_role, false};
  return RouteKey{from, from_role, to, to_role, false};
}

base::Status Graph::validate_with(const Graph* previous, const std::function<bool(AgentId)>& is_member) const {
  if (specialties.size() > max_graph_agents || positions.size() > max_graph_agents || links.size() > max_graph_links) {
    return base::fail("Limit: 512 agents and 1024 collaboration links per workspace");
  }
  for (const auto& [agent, set] : specialties) {
    // Without this skip, an agent that has since left the workspace would block unrelated edits to
    // the graph. With no previous graph every entry is tested.
    if (previous != nullptr) {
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
    if (rules.size() > links.size()) return base::fail("Each route can have one rule");
    std::set<RouteKey> ruled;
    for (const LinkRule& rule : rules) {
      // The rule's link is matched by equality, not by key; the set of keys then refuses a second
      // rule for the same route.
      bool current = std::find(links.begin(), links.end(), rule.link) != links.end();
      if (!current || !ruled.insert(rule.link.key()).second) {
        return base::fail("Rule must identify one current unique route");
      }
      if (!rule_text_allowed(rule.text)) {
        return base::fail("Rule text must be at most 4096 bytes without control characters");
      }
      // An absent limit passes, as do 1 and 100 themselves.
      if (rule.max_attempts && (*rule.max_attempts < 1 || *rule.max_attempts > 100)) {
        return base::fail("Attempt limit must be between 1 and 100");
      }
    }
  }
  std::set<RouteKey> routes;
  for (const Link& link : links) {
    bool unchanged = previous != nullptr &&
                     std::find(previous->links.begin(), previous->links.end(), link) != previous->links.end();
    // Being unchanged waives membership only; the checks below still run for each link.
    if (!unchanged && (!is_member(link.from) || !is_member(link.to))) {
      return base::fail("Both linked agents must belong to this workspace");
    }
    if (link.from == link.to) {
      return base::fail("Choose two different agents; combine specialties on a single agent instead");
    }
    if (!label_allowed(link.label)) {
      return base::fail("Link labels must be at most 100 bytes without control characters");
    }
    // Two undirected links with swapped ends collide here, while a handoff between the same ends
    // has a key of its own.
    if (!routes.insert(link.key()).second) return base::fail("This role-to-role route already exists");
  }
  return base::ok();
}

}  // namespace collaboration_graph
