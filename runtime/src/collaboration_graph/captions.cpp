/*
 * Renders a graph as text: short captions for roles, rules and routes, and the collaboration
 * section of one agent's prompt. The context is built from the smaller captions, so a change to
 * one of them also changes what agents read. It lists the active routes that touch the agent, in
 * stored order, and adds to each handoff the rule that governs it. Nothing here changes the graph.
 */
#include <algorithm>

#include <fmt/format.h>

#include "collaboration_graph/collaboration_graph.hpp"

namespace collaboration_graph {

namespace {

std::string_view caption_arrow(LinkKind kind) { return kind == LinkKind::Handoff ? "→" : "↔"; }
// Starts a route's line in the context, between the two agent IDs; the route label later on the
// same line uses the caption arrow, as in "-> HANDOFF" followed by "Builder → Reviewer".
std::string_view context_arrow(LinkKind kind) { return kind == LinkKind::Handoff ? "-> HANDOFF" : "<->"; }

// Starts with a full stop because it ends the "Specialties: ..." sentence, and ends with a newline
// so that the first route begins on its own line.
constexpr std::string_view context_guidance =
    ". Use these as focus hints for the current assignment, not extra authority. Planner plans; Explorer gathers "
    "facts; Builder implements; Writer documents; Reviewer checks; Advisor recommends; Watcher monitors requested "
    "events; Orchestrator coordinates only within existing permissions. A specialty does not require you to perform "
    "unrelated work. Self-review is not independent approval.\nWorkflow links (agent IDs):\n";

// The leading newline ends the last route line, which carries none itself; the trailing blank line
// separates this section from text appended after it.
constexpr std::string_view context_closing =
    "\nUse deskloom_message to ask a linked partner for facts, context or review when useful, then use their answer "
    "to continue your task. Return requested findings to the sender using the same correlation_id and "
    "reply_to_delivery_id when provided. Choose the route matching the part of your work: Planner routes carry plans; "
    "Builder routes carry implementation; role-specific routes to different reviewers are independent. Only "
    "Collaborate links permit peer messaging in both directions. Typed handoff rules are executed by the host after "
    "matching task outcomes; submit results and record reviews normally, and inspect handoff receipts before "
    "creating successor work. Handoff arrows use the displayed default task-event rule unless a custom draft "
    "overrides it. The required review remains enforced; correction routes return work only after changes are "
    "requested. Escalate upstream defects to the manager/orchestrator for resolution. Handoff links do not grant "
    "manager authority, provider permissions or independent approval. Do not create automatic forwarding loops. "
    "Follow the user's current task and existing workspace permissions.\n\n";

}  // namespace

std::string_view specialty_caption(const std::optional<Specialty>& role) {
  if (!role) return "Any role";
  switch (*role) {
    case Specialty::Orchestrator: return "Orchestrator";
    case Specialty::Planner: return "Planner";
    case Specialty::Builder: return "Builder";
    case Specialty::Writer: return "Writer";
    case Specialty::Reviewer: return "Reviewer";
    case Specialty::Explorer: return "Explorer";
    case Specialty::Watcher: return "Watcher";
    case Specialty::Advisor: return "Advisor";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "Any role";
}

std::string_view trigger_caption(RuleTrigger trigger) {
  switch (trigger) {
    case RuleTrigger::Custom: return "Custom draft";
    case RuleTrigger::WorkReady: return "Work ready";
    case RuleTrigger::Approved: return "Approved";
    case RuleTrigger::ChangesRequested: return "Changes requested";
    case RuleTrigger::Blocked: return "Blocked";
  }
  return "Custom draft";
}

std::string Link::route_label() const {
  // The local string hides the member of the same name, so the member needs this-> below.
  std::string label = fmt::format("{} {} {}", specialty_caption(from_role), caption_arrow(kind), specialty_caption(to_role));
  if (!this->label.empty()) {
    label += " · ";
    label += this->label;
  }
  return label;
}

std::string LinkRule::caption() const {
  std::string text(trigger_caption(trigger));
  if (max_attempts) text += fmt::format(" · max {}", *max_attempts);
  return text;
}

std::string Graph::summary(AgentId agent) const {
  auto entry = specialties.find(agent);
  if (entry == specialties.end()) return {};
  std::string text;
  // The set iterates in enumeration order, so Reviewer and Planner give "Planner + Reviewer"
  // whichever was assigned first.
  for (Specialty specialty : entry->second) {
    if (!text.empty()) text += " + ";
    text += specialty_caption(specialty);
  }
  return text;
}

std::string Graph::context(AgentId agent) const {
  const std::string specialty_text = summary(agent);
  // Worked out once for all links; it also holds rules of inactive routes, which the loop below
  // never looks up.
  const std::vector<LinkRule> effective = handoff_rules();
  std::string lines;
  bool any_line = false;
  for (const Link& link : links) {
    // Routes count in both directions, so the receiver of a handoff sees it too. A route whose
    // roles are no longer held is left out.
    if ((link.from != agent && link.to != agent) || !route_active(link)) continue;
    if (any_line) lines += '\n';
    any_line = true;
    lines += fmt::format("{} {} {}: {}", link.from, context_arrow(link.kind), link.to, link.route_label());
    // The whole link is compared, label included. Collaborate links have no rule and stop at the
    // next line.
    auto rule = std::find_if(effective.begin(), effective.end(), [&](const LinkRule& r) { return r.link == link; });
    if (rule == effective.end()) continue;
    // A custom rule's text is withheld from the agent; only the note appears.
    if (rule->trigger == RuleTrigger::Custom) {
      lines += " [custom rule draft: not active]";
    } else {
      lines += "\nAutomatic task-event rule (host executed; inspect receipts before forwarding): ";
      // With the default rule towards a reviewer this reads "Work ready · max 3. " and then the
      // rule text.
      lines += rule->caption();
      lines += ". ";
      lines += rule->text;
    }
  }
  // Either a specialty or a route is enough to produce the section; an agent with routes only is
  // shown as "Unspecified".
  if (specialty_text.empty() && !any_line) return {};
  std::string text = fmt::format("Workspace collaboration context for agent {}:\nSpecialties: ", agent);
  text += specialty_text.empty() ? std::string_view("Unspecified") : std::string_view(specialty_text);
  text += context_guidance;
  text += lines;
  text += context_closing;
  return text;
}

}  // namespace collaboration_graph
