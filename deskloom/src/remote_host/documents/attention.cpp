// What needs a viewer's attention in a workspace: the structured agents with their pending
// decisions and the tasks ("notifications"), one agent's transcript ("conversation"), its
// provider's diagnostics and the approval rows of its pending requests.

#include "base/json/codec.hpp"
#include "conversation_view/chat_agent.hpp"
#include "agent_fleet/fleet.hpp"
#include "remote_host/documents/builders.hpp"
#include "storage/settings.hpp"
#include "structured_console/document.hpp"

namespace remote_host::documents::detail {

namespace {

// Counts the same lists that approvals() turns into rows, so for an unchanged agent the number
// equals the length of that document. An agent with neither kind of conversation counts 0.
std::size_t pending_decisions(const conversation_view::ChatAgent& agent) {
  if (const codex::Conversation* codex = agent.codex()) return codex->chat().approvals.size();
  if (const acp::Conversation* acp = agent.acp()) return acp->state().permissions.size();
  return 0;
}

// The id is kept as JSON text so that its type survives: the number 7 gives 7, while the string
// "7" keeps its quotes, and the two cannot be confused. An id that cannot be encoded gives an
// empty text.
std::string request_text(const boost::json::value& id) {
  auto text = base::json::to_compact(id);
  return text ? std::move(*text) : std::string();
}

Value codex_row(const codex::Conversation& codex, const codex::Approval& approval) {
  Object row;
  row.emplace("binding", codex.remote_approval_binding(approval.id));
  row.emplace("details", approval.params);
  row.emplace("method", codex::approval_method(approval.kind));
  row.emplace("request", request_text(approval.id));
  return Value(std::move(row));
}

Value acp_row(const acp::Conversation& acp, const acp::Permission& permission) {
  Object row;
  row.emplace("binding", acp.remote_approval_binding(permission.id));
  Array options;
  for (const acp::PermissionOption& option : permission.options) {
    Object o;
    o.emplace("id", option.option_id);
    o.emplace("kind", option.kind);
    o.emplace("name", option.name);
    options.emplace_back(std::move(o));
  }
  row.emplace("options", std::move(options));
  // Only the "questions" member of the details is passed on. When the details are absent, are not
  // an object or hold no questions, the row has no such member at all, rather than a null one.
  if (permission.details && permission.details->is_object()) {
    if (const auto* questions = permission.details->as_object().if_contains("questions")) {
      row.emplace("questions", *questions);
    }
  }
  row.emplace("request", request_text(permission.id));
  row.emplace("title", permission.title);
  return Value(std::move(row));
}

}  // namespace

Built notifications(const Scope& scope) {
  const auto& workspaces = scope.live.settings.workspaces;
  Array agents;
  for (const conversation_view::ChatAgent& agent : scope.live.fleet.chat_agents) {
    // The position is checked against the list before it is used as an index. With two workspaces,
    // an agent recorded at position 2 is skipped instead of reading past the end.
    if (agent.workspace >= workspaces.size() || workspaces[agent.workspace].id != scope.id) continue;
    Object row;
    row.emplace("activity", agent.activity ? Value(*agent.activity) : Value(nullptr));
    row.emplace("approvals", pending_decisions(agent));
    row.emplace("generation", agent.generation);
    row.emplace("id", agent.id.value);
    row.emplace("name", agent.name);
    row.emplace("stopped", agent.stopped);
    agents.emplace_back(std::move(row));
  }
  Object value;
  value.emplace("agents", std::move(agents));
  value.emplace("tasks", task_rows(scope));
  return Value(std::move(value));
}

Built conversation(const Scope& scope, std::uint64_t agent) {
  const conversation_view::ChatAgent* found = structured_agent(scope, agent);
  if (!found) return base::fail(std::string(conversation_inactive));
  // The console's document is written as text and parsed again to obtain the value type that
  // builders return. A failure in either step gives the same sentence, and no partial conversation
  // is returned.
  auto text = base::json::to_compact(found->console.remote_document());
  if (!text) return base::fail(std::string(cannot_project));
  auto value = base::json::parse(*text);
  if (!value) return base::fail(std::string(cannot_project));
  return std::move(*value);
}

Built diagnostics(const Scope& scope, std::uint64_t agent) {
  const conversation_view::ChatAgent* found = structured_agent(scope, agent);
  if (!found) return base::fail(std::string(agent_not_in_workspace));
  std::string text;
  // An agent that has neither conversation leaves the text empty, which yields a document with
  // empty diagnostics, not a failure.
  if (const codex::Conversation* codex = found->codex()) text = codex->diagnostics();
  else if (const acp::Conversation* acp = found->acp()) text = acp->diagnostics();
  // The hook is optional, and calling an empty std::function would throw, hence the test. It has
  // to run before the text is moved into the value below.
  if (scope.live.redact) text = scope.live.redact(text);
  Object value;
  value.emplace("diagnostics", std::move(text));
  return Value(std::move(value));
}

// An agent with nothing pending gives an empty array; only an agent not found in this workspace is
// a failure. The two kinds of row differ: Codex rows carry "method" and "details", ACP rows carry
// "title", "options" and sometimes "questions".
Built approvals(const Scope& scope, std::uint64_t agent) {
  const conversation_view::ChatAgent* found = structured_agent(scope, agent);
  if (!found) return base::fail(std::string(agent_not_in_workspace));
  Array rows;
  if (const codex::Conversation* codex = found->codex()) {
    for (const codex::Approval& approval : codex->chat().approvals) rows.push_back(codex_row(*codex, approval));
  } else if (const acp::Conversation* acp = found->acp()) {
    for (const acp::Permission& permission : acp->state().permissions) rows.push_back(acp_row(*acp, permission));
  }
  return Value(std::move(rows));
}

}  // namespace remote_host::documents::detail
