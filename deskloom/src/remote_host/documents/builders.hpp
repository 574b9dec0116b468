#pragma once
// The builders of the document surfaces, one per surface, and the lookups they share. Each is
// given the workspace as found by the dispatch: its identifier, its position in the settings'
// list and a copy of its entry taken before any builder ran, so that a builder that changes live
// state cannot disturb what it reads.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json/json.hpp"
#include "base/result.hpp"
#include "remote_host/documents/documents.hpp"
#include "storage/workspace.hpp"

namespace conversation_view {
class ChatAgent;
}
namespace deskloom {
struct Agent;
}

namespace remote_host::documents::detail {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using Built = base::Result<Value>;

// A number, or null for none (and, for a real number, for one that is not finite).
inline Value optional_number(const std::optional<std::uint64_t>& n) { return n ? Value(*n) : Value(nullptr); }
inline Value optional_real(const std::optional<double>& n) {
  return n && std::isfinite(*n) ? Value(*n) : Value(nullptr);
}

struct Scope {
  Live& live;
  base::WorkspaceId id;
  std::size_t position = 0;
  const storage::Workspace& copy;
};

// The workspace's position in the settings' list and a copy of its entry; none when it is gone.
std::optional<std::pair<std::size_t, storage::Workspace>> workspace_scope(const Live& live, base::WorkspaceId id);

// The first structured agent with that identifier whose recorded workspace is this one.
conversation_view::ChatAgent* structured_agent(const Scope& scope, std::uint64_t agent);
// The position of that agent in the application's list, under the same rule.
std::optional<std::size_t> structured_position(const Scope& scope, std::uint64_t agent);
// The first terminal agent of this workspace whose terminal has that identifier.
deskloom::Agent* terminal_agent(const Scope& scope, std::uint64_t terminal);

// The room identifier at a room position, or null past the end of the workspace's rooms.
Value room_at(const storage::Workspace& workspace, std::size_t room);

Built workspace_summary(const Scope& scope);
Built manager_projection(const Scope& scope);
Built provider_document(const Scope& scope, std::uint64_t agent);
Built notifications(const Scope& scope);
Built conversation(const Scope& scope, std::uint64_t agent);
Built diagnostics(const Scope& scope, std::uint64_t agent);
Built approvals(const Scope& scope, std::uint64_t agent);
Built terminal_document(const Scope& scope, std::uint64_t terminal, std::uint64_t scroll);
Built plans_listing(const Scope& scope);
Built plan_document(const Scope& scope, std::string_view name);
Built git_listing(const Scope& scope, const std::optional<std::string>& selected);
Built folders(const Scope& scope, std::string_view path);
Built image(const Scope& scope, std::uint64_t agent, std::string_view path);
Built plugin_tab(const Scope& scope, std::uint64_t plugin);
Built connections(const Scope& scope);

// The rows of the workspace document (saved records, terminals, plugins, providers), of the
// notifications document (tasks) and the campus of the workspace document.
Array kept_agent_rows(const Scope& scope);
Array terminal_profile_rows(const Scope& scope);
Array history_rows(const Scope& scope);
Array terminal_rows(const Scope& scope);
Array plugin_rows(const storage::Workspace& workspace);
Array provider_rows(const Scope& scope);
Array task_rows(const Scope& scope);
Array campus_rows(const Scope& scope);

}  // namespace remote_host::documents::detail
