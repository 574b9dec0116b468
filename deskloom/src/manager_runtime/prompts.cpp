// The text that reaches an agent for a delivery, and the remote commands' prompts to show.

#include "manager_runtime/managers.hpp"

#include <set>
#include <variant>

#include <fmt/format.h>

#include "base/text.hpp"
#include "workspace_commands/workspace_commands.hpp"

namespace manager_runtime {

namespace {

using manager::AgentId;
using manager::DeliveryKind;

}  // namespace

// The context is built in steps: the graph's own text, one line for each linked partner, and then
// the handoff routes if the target has a role. Without a graph, only the header and the payload
// remain.
std::string delivery_prompt(const manager::ManagerSnapshot& s, const manager::Delivery& delivery,
                            const collaboration_graph::Graph* graph) {
  std::string context;
  const AgentId target = delivery.target_agent_id;
  if (graph) {
    context = graph->context(target);
    const std::set<AgentId> peers = graph->peers(target);
    for (const manager::AgentRecord& agent : s.agents) {
      // A peer seated in another workspace is left out, so the target is given partner names from
      // the delivery's workspace only.
      if (agent.workspace_id != delivery.workspace_id || !peers.contains(agent.id)) continue;
      context += fmt::format("Linked partner {}: exact deskloom_message agent name {}; specialties: {}; active: {}.\n",
                             agent.id.value, base::text::quoted(agent.display_name), graph->summary(agent.id),
                             agent.active ? "true" : "false");
    }
    if (s.role_index(target)) {
      const std::vector<collaboration_graph::LinkRule> rules = graph->handoff_rules();
      // Gives null for an unknown agent and for one in another workspace, so a link with such an
      // end gets no route line below.
      const auto member = [&](AgentId id) -> const manager::AgentRecord* {
        const manager::AgentRecord* agent = s.find_agent(id);
        return agent && agent->workspace_id == delivery.workspace_id ? agent : nullptr;
      };
      bool any_handoff = false;
      for (const collaboration_graph::Link& link : graph->links) {
        if (link.kind != collaboration_graph::LinkKind::Handoff) continue;
        // Set before the filters, so the closing advice is added even when every handoff link is
        // inactive or lacks an end in this workspace.
        any_handoff = true;
        const manager::AgentRecord* from = member(link.from);
        const manager::AgentRecord* to = member(link.to);
        if (!graph->route_active(link) || !from || !to) continue;
        context += fmt::format("Workspace handoff: {} (agent {}, room {}) -> {} (agent {}, room {}). {}\n",
                               base::text::quoted(from->display_name), from->id.value, from->group_id.value,
                               base::text::quoted(to->display_name), to->id.value, to->group_id.value,
                               link.route_label());
        for (const collaboration_graph::LinkRule& rule : rules) {
          // Rules are matched to the link by equality, and the break below stops at the first
          // match, so a link gets the text of one rule at most.
          if (!(rule.link == link)) continue;
          // A custom rule yields only a request to ask for clarification; its own text is not
          // passed on, so that the agent does not take a draft for a condition.
          if (rule.trigger == collaboration_graph::RuleTrigger::Custom) {
            context += "This link has an unresolved custom rule draft. Ask for clarification before using its draft "
                       "conditions.\n";
          } else {
            context += fmt::format(
                "Automatic task-event route: {}. {}. The host records handoff receipts and enforces retry/chain "
                "limits; inspect receipts before creating any successor.\n",
                rule.caption(), rule.text);
          }
          break;
        }
      }
      if (any_handoff) {
        context +=
            "Typed routes are executed by the host on matching task outcomes after required review. Inspect handoff "
            "receipts before intervening; do not create duplicate successors for waiting or delivered routes. Resolve "
            "escalated or cancelled routes explicitly within your authority, preserving completed tasks and evidence. "
            "Custom drafts remain guidance, not executable conditions or authority to start unrelated work.\n";
      }
    }
  }
  std::string header;
  // A message whose sender is no longer among the agents goes out without a header, as its name
  // could not be given for a reply.
  if (delivery.kind == DeliveryKind::Message && delivery.sender_agent_id) {
    if (const manager::AgentRecord* sender = s.find_agent(*delivery.sender_agent_id)) {
      const std::string name = base::text::quoted(sender->display_name);
      // The quoted name appears twice, once to tell who wrote and once as the argument for the
      // reply. A missing correlation id is given as a quoted empty text.
      header = fmt::format(
          "Incoming peer delivery {} from {}. To return findings, call deskloom_message with agent {}, correlation_id "
          "{}, and reply_to_delivery_id {}. Reply when useful; do not create acknowledgement loops.\n",
          delivery.id, name, name, base::text::quoted(delivery.correlation_id.value_or("")), delivery.id);
    }
  }
  return context + header + delivery.payload;
}

// The first matching receipt decides. With key "delivery-12" and no receipt for it in this
// workspace, the row is "delivery-12" itself.
std::string prompt_row(const manager::ManagerSnapshot& saved, base::WorkspaceId workspace, std::string_view key) {
  for (const workspace_commands::Receipt& receipt : saved.remote_commands) {
    if (receipt.prompt_binding == key && receipt.workspace == workspace.value)
      return workspace_commands::prompt_row_id(receipt);
  }
  return std::string(key);
}

std::vector<RemotePrompt> Managers::remote_prompts() {
  const std::uint64_t durable = durable_revision();
  // Before the first pass the mark is empty, which differs from 0, so that pass runs even when
  // nothing has been saved yet.
  if (remote_scan_mark_ == durable) return {};
  const bool first = !remote_scan_mark_;
  std::vector<RemotePrompt> shown;
  // Collected anew on each pass, so rows whose receipts have left the ledger, or no longer have a
  // matching outcome, are forgotten.
  std::set<std::string> rows;
  for (const workspace_commands::Receipt& receipt : saved_.remote_commands) {
    const auto* message = std::get_if<workspace_commands::Message>(&receipt.command.action);
    if (!message || (receipt.outcome != workspace_commands::Outcome::Queued &&
                     receipt.outcome != workspace_commands::Outcome::Completed))
      continue;
    std::string row = workspace_commands::prompt_row_id(receipt);
    // Say the first pass finds A still pending and B already sent: A is shown, and both are
    // remembered. If a later save adds C, the next pass shows C alone, pending or not.
    if (!remote_rows_.contains(row) && (!first || workspace_commands::prompt_pending(receipt, saved_))) {
      shown.push_back(RemotePrompt{row, base::WorkspaceId(receipt.workspace), message->agent, message->generation,
                                   message->text, receipt.prompt_binding});
    }
    // The row is remembered whether or not it was shown; otherwise the prompts held back on the
    // first pass would all appear on the second. Moving it is fine here because the prompt above
    // took a copy.
    rows.insert(std::move(row));
  }
  remote_scan_mark_ = durable;
  remote_rows_ = std::move(rows);
  return shown;
}

}  // namespace manager_runtime
