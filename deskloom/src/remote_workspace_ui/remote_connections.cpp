// The Connections tab: the local connections page over the host's connections document. Owner
// operations become "connection" actions that quote the registration revision the document gave,
// so the host refuses one aimed at a registration that changed since. A pairing token leaves the
// page's form when "Pair and connect" is pressed and, once its command is queued, the page's own
// copy is overwritten: afterwards it exists only in the pending command.

#include "remote_workspace_ui/remote_connections.hpp"

#include <imgui.h>

#include "base/secret_bytes.hpp"

namespace remote_workspace_ui {

namespace {

namespace wc = workspace_commands;
namespace surface = workspace_document::surface;
using application_desktop::ConnectionView;
using application_desktop::OwnerAction;
using application_desktop::StatusEvent;

// A list member read whole, or nothing.
template <class T>
std::vector<T> rows_of(const Value& rows) {
  // One malformed row empties the whole list here, unlike the row-by-row readers used for the
  // manager's agents.
  if (!rows.is_array()) return {};
  auto read = base::json::from_value<std::vector<T>>(rows);
  return read ? std::move(*read) : std::vector<T>();
}

std::optional<std::string> text_or_none(const Value& document, std::string_view name) {
  return text(member(document, name));
}

// Submits the actions the connections page added from `first` on, in order, and wipes the tokens
// they carried.
void submit_connection_actions(Frame& frame, std::size_t first) {
  for (std::size_t i = first; i < frame.actions.size(); ++i) {
    wc::Action& action = frame.actions[i];
    // A failed submission does not stop the loop: the later actions are still sent, and the notice
    // keeps the sentence of the last failure.
    if (auto sent = frame.network.submit(action); !sent) frame.state.notice = sent.error();
    // The wipe has to follow submit, which still needs the token, and it runs whether or not the
    // submission succeeded.
    if (auto* connection = std::get_if<wc::Connection>(&action)) {
      if (auto* pair = std::get_if<wc::ConnectionPair>(&connection->action)) base::wipe(pair->token);
    }
  }
  // Entries before `first` belong to other parts of the page and stay. With first = 2 and four
  // actions, entries 2 and 3 are submitted and erased, while 0 and 1 remain.
  frame.actions.erase(frame.actions.begin() + static_cast<std::ptrdiff_t>(first), frame.actions.end());
}

}  // namespace

wc::ConnectionAction connection_action(OwnerAction action) {
  using K = OwnerAction::Kind;
  switch (action.kind) {
    case K::Pair: {
      wc::ConnectionPair pair;
      // A pair action that carries no pairing still becomes a ConnectionPair, with its fields left
      // at their defaults.
      if (action.pairing) {
        pair.endpoint = std::move(action.pairing->endpoint);
        // This makes a plain string copy of the token, the one submit_connection_actions later
        // overwrites.
        pair.token = std::string(action.pairing->connection_token.str());
        pair.expires = std::move(action.pairing->expires_at);
      }
      return pair;
    }
    case K::Reconnect: return wc::ConnectionReconnect{};
    case K::Disconnect: return wc::ConnectionDisconnect{};
    case K::Forget: return wc::ConnectionForget{};
    case K::CloseSession: return wc::ConnectionCloseSession{action.agent_id};
    case K::Deny: return wc::ConnectionDeny{action.agent_id};
    case K::Remove: return wc::ConnectionRemove{action.agent_id};
    case K::Regrant: return wc::ConnectionRegrant{action.agent_id};
  }
  // Each listed kind returns above, so only a value outside them gets here.
  return wc::ConnectionReconnect{};
}

std::vector<ConnectionView> RemoteConnections::connection_views(std::uint64_t workspace, std::uint64_t agent) const {
  if (workspace != workspace_) return {};
  std::vector<ConnectionView> views = rows_of<ConnectionView>(member(document_, "connections"));
  for (ConnectionView& view : views) {
    const auto& config = view.config;
    // Eligibility is worked out here for the agent asked about, replacing whatever the document
    // held. A denial wins: an agent in both the denied and the allowed set is not eligible, even
    // when all workspace agents are allowed.
    view.eligible = !config.denied_agents.contains(agent) &&
                    (config.allow_all_workspace_agents || config.allowed_agents.contains(agent));
  }
  return views;
}

std::vector<StatusEvent> RemoteConnections::status_events(std::uint64_t workspace) const {
  if (workspace != workspace_) return {};
  return rows_of<StatusEvent>(member(document_, "events"));
}

base::Status RemoteConnections::add_connection(application_desktop::ConnectionConfig config) {
  if (!enabled_) return base::fail(std::string(connections_unavailable));
  if (config.workspace_id != workspace_) return base::fail(std::string(connection_workspace_changed));
  // A trial run: the text is discarded, and only whether the configuration can be written matters.
  // The action then carries the value form.
  auto written = base::json::to_compact(config);
  if (!written) return base::fail(std::string(invalid_connection_metadata));
  actions_.push_back(wc::RegisterConnection{wc::SortedJson{base::json::to_value(config)}});
  return {};
}

base::Result<std::uint64_t> RemoteConnections::submit_owner(std::uint64_t workspace, OwnerAction action) {
  if (!enabled_) return base::fail(std::string(connections_unavailable));
  if (workspace != workspace_) return base::fail(std::string(connection_workspace_changed));
  // Revisions are keyed by connection id. Without one the action is refused here, since the host
  // would have nothing to compare.
  const auto revision = text(member(member(document_, "revisions"), action.connection_id));
  if (!revision) return base::fail(std::string(registration_revision_unavailable));
  // The id is copied out first because the whole action is moved into connection_action on the
  // next line.
  std::string connection = action.connection_id;
  actions_.push_back(wc::Connection{std::move(connection), *revision, connection_action(std::move(action))});
  // The number is a constant and identifies nothing; success means the action was queued.
  return std::uint64_t{0};
}

std::optional<std::string> RemoteConnections::startup_error() const { return text_or_none(document_, "startup_error"); }
std::optional<std::string> RemoteConnections::artifact_error() const { return text_or_none(document_, "artifact_error"); }
std::size_t RemoteConnections::pending_work() const {
  // A missing or non-numeric count reads as no pending work.
  return static_cast<std::size_t>(count(member(document_, "pending")).value_or(0));
}

void connections_tab(Frame& frame) {
  const SharedValue workspace = frame.document(surface::Workspace{});
  const SharedValue connections = frame.document(surface::Connections{});
  const auto workspace_id = count(member(member(workspace, "workspace"), "id"));
  // The tab stays blank until both the workspace id and the connections document are there. The
  // manager document is not required: without it the agent list is merely empty.
  if (!workspace_id || !connections) return;
  std::vector<application_view::AgentChoice> agents;
  for (const ManagerAgent& agent : manager_agents(member(frame.document(surface::Manager{}), "agents"))) {
    agents.push_back({agent.display_name, agent.id, agent.active});
  }
  // Marks where the page's own actions begin, so that only those are submitted and erased after it
  // is drawn.
  const std::size_t first = frame.actions.size();
  // The owner keeps references to the document and the action list; the local `connections`
  // pointer keeps the document alive while the page is shown.
  RemoteConnections owner(*connections, frame.actions, *workspace_id, frame.editing());
  ImGui::PushID("remote-connections");
  frame.state.connections_ui.show(owner, *workspace_id, agents);
  ImGui::PopID();
  submit_connection_actions(frame, first);
}

}  // namespace remote_workspace_ui
