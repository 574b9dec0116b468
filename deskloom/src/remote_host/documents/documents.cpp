// The one entry through which the host builds a document of a workspace: the workspace found and
// copied, the surface's builder, the provider maintenance state added to "provider", the members
// of every object put in key order (in the value, or as the text is written).

#include "remote_host/documents/documents.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>
#include <vector>

#include "conversation_view/chat_agent.hpp"
#include "agent_fleet/fleet.hpp"
#include "agent_card/agent_card.hpp"
#include "remote_host/documents/builders.hpp"
#include "storage/settings.hpp"

namespace remote_host::documents {

namespace detail {

namespace {

// The agent's recorded workspace position names this workspace; a position outside the list
// names none.
bool in_workspace(const Scope& scope, std::size_t position) {
  const auto& workspaces = scope.live.settings.workspaces;
  return position < workspaces.size() && workspaces[position].id == scope.id;
}

}  // namespace

std::optional<std::size_t> structured_position(const Scope& scope, std::uint64_t agent) {
  auto& agents = scope.live.fleet.chat_agents;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    if (agents[i].id.value == agent && in_workspace(scope, agents[i].workspace)) return i;
  }
  return std::nullopt;
}

conversation_view::ChatAgent* structured_agent(const Scope& scope, std::uint64_t agent) {
  auto position = structured_position(scope, agent);
  return position ? &scope.live.fleet.chat_agents[*position] : nullptr;
}

deskloom::Agent* terminal_agent(const Scope& scope, std::uint64_t terminal) {
  for (deskloom::Agent& agent : scope.live.fleet.agents) {
    if (agent.terminal.id() == terminal && in_workspace(scope, agent.workspace)) return &agent;
  }
  return nullptr;
}

std::optional<std::pair<std::size_t, storage::Workspace>> workspace_scope(const Live& live, base::WorkspaceId id) {
  const auto& workspaces = live.settings.workspaces;
  for (std::size_t i = 0; i < workspaces.size(); ++i) {
    if (workspaces[i].id == id) return std::pair<std::size_t, storage::Workspace>(i, workspaces[i]);
  }
  return std::nullopt;
}

Value room_at(const storage::Workspace& workspace, std::size_t room) {
  if (room >= workspace.group_ids.size()) return nullptr;
  return Value(workspace.group_ids[room].value);
}

}  // namespace detail

namespace {

using namespace workspace_document::surface;

detail::Built build(const detail::Scope& scope, const workspace_document::Document& document) {
  return std::visit(
      [&](const auto& s) -> detail::Built {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Notifications>) return detail::notifications(scope);
        else if constexpr (std::is_same_v<S, GitChanges>) return detail::git_listing(scope, std::nullopt);
        else if constexpr (std::is_same_v<S, GitDiff>) return detail::git_listing(scope, s.path);
        else if constexpr (std::is_same_v<S, Manager>) return detail::manager_projection(scope);
        else if constexpr (std::is_same_v<S, Workspace>) return detail::workspace_summary(scope);
        else if constexpr (std::is_same_v<S, Conversation>) return detail::conversation(scope, s.agent);
        else if constexpr (std::is_same_v<S, Diagnostics>) return detail::diagnostics(scope, s.agent);
        else if constexpr (std::is_same_v<S, Provider>) return detail::provider_document(scope, s.agent);
        else if constexpr (std::is_same_v<S, Approvals>) return detail::approvals(scope, s.agent);
        else if constexpr (std::is_same_v<S, Plans>) return detail::plans_listing(scope);
        else if constexpr (std::is_same_v<S, Plan>) return detail::plan_document(scope, s.name);
        else if constexpr (std::is_same_v<S, Terminal>) return detail::terminal_document(scope, s.agent, s.scroll);
        else if constexpr (std::is_same_v<S, Connections>) return detail::connections(scope);
        else if constexpr (std::is_same_v<S, Folders>) return detail::folders(scope, s.path);
        else if constexpr (std::is_same_v<S, Plugin>) return detail::plugin_tab(scope, s.plugin);
        else return detail::image(scope, s.agent, s.path);
      },
      document.surface);
}

}  // namespace

base::Result<base::json::Value> document_value(Live& live, base::WorkspaceId workspace,
                                               const workspace_document::Document& document) {
  // Builders that start plugins or record observations may change the settings' list; they all
  // read this copy.
  const auto found = detail::workspace_scope(live, workspace);
  if (!found) return base::fail(std::string(workspace_gone));
  const detail::Scope scope{live, workspace, found->first, found->second};
  auto value = build(scope, document);
  if (!value) return value;
  if (const auto* provider = std::get_if<Provider>(&document.surface); provider && value->is_object()) {
    if (auto agent = detail::structured_position(scope, provider->agent); agent && live.provider_controls) {
      value->as_object()["maintenance"] = base::json::to_value(live.provider_controls(*agent));
    }
  }
  return value;
}

base::Result<base::json::Value> remote_document_value(Live& live, base::WorkspaceId workspace,
                                                      const workspace_document::Document& document) {
  auto value = document_value(live, workspace, document);
  if (value) base::json::sort_keys(*value);
  return value;
}

base::Result<std::string> remote_document(Live& live, base::WorkspaceId workspace,
                                          const workspace_document::Document& document) {
  auto value = document_value(live, workspace, document);
  if (!value) return base::fail(value.error());
  return snapshot_text(*value);
}

namespace {

// Writes `value` with the members of every object in ascending byte order of their keys. The
// members of all open objects wait in one list, each object's run sorted in place there, so an
// object costs no list of its own and a sorted one is not moved at all.
class SortedWriter {
 public:
  explicit SortedWriter(base::json::TextWriter& writer) : writer_(writer) {}

  void write(const base::json::Value& value) {
    if (value.is_object()) {
      const base::json::Object& object = value.get_object();
      const std::size_t start = waiting_.size();
      for (const auto& member : object) waiting_.push_back(&member);
      const auto first = waiting_.begin() + static_cast<std::ptrdiff_t>(start);
      const auto by_key = [](const Member* a, const Member* b) { return a->key() < b->key(); };
      if (!std::is_sorted(first, waiting_.end(), by_key)) std::sort(first, waiting_.end(), by_key);
      writer_.begin_object();
      // The list grows under nested objects: members are reached by index, never by iterator.
      for (std::size_t i = start; i < start + object.size(); ++i) {
        const Member* member = waiting_[i];
        writer_.key(std::string_view(member->key().data(), member->key().size()));
        write(member->value());
      }
      writer_.end_object();
      waiting_.resize(start);
    } else if (value.is_array()) {
      writer_.begin_array();
      for (const base::json::Value& item : value.get_array()) write(item);
      writer_.end_array();
    } else {
      writer_.value(value);
    }
  }

 private:
  using Member = boost::json::key_value_pair;
  base::json::TextWriter& writer_;
  std::vector<const Member*> waiting_;
};

// A document the snapshot cache could not page out is refused whole, never cut.
constexpr std::string_view too_large_to_page = "Document requires a streaming content view";

}  // namespace

base::Result<std::string> snapshot_text(const base::json::Value& value) {
  std::string text;
  text.reserve(128);
  base::json::TextWriter writer(text, false);
  SortedWriter(writer).write(value);
  if (!writer.ok()) return base::fail(std::string(cannot_encode));
  if (text.size() > workspace_document::snapshot_limit) return base::fail(std::string(too_large_to_page));
  return text;
}

base::Result<std::string> snapshot_text(const workspace_replication::documents::Json& value) {
  // Measured before a byte is written: the value keeps the length of its text.
  if (value.encoded_size() > workspace_document::snapshot_limit) return base::fail(std::string(too_large_to_page));
  return value.compact();
}

}  // namespace remote_host::documents
