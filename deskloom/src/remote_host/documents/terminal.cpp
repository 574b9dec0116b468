// The terminal document: a terminal agent's or a plugin tab's pseudo-terminal as the bytes that
// rebuild its screen on the viewer's emulator, copied at the scroll-back offset the viewer asked
// for without moving the host's own view of it.

#include <algorithm>

#include "agent_fleet/fleet.hpp"
#include "plugin_tools/plugins_part.hpp"
#include "remote_host/documents/builders.hpp"

namespace remote_host::documents::detail {

namespace {

// The members every terminal document carries, from the screen copy.
base::Result<Object> screen_members(const terminal::Terminal& terminal, std::uint64_t scroll) {
  auto snapshot = terminal.remote_snapshot(static_cast<std::size_t>(std::min<std::uint64_t>(scroll, max_terminal_scroll)));
  if (!snapshot) return base::fail(snapshot.error());
  // Formatted after the screen lock is released: the copy is ours.
  const std::string bytes = snapshot->formatted();
  Array screen;
  screen.reserve(bytes.size());
  for (unsigned char byte : bytes) screen.emplace_back(static_cast<std::uint64_t>(byte));
  Object o;
  const auto& exited = terminal.exit_status();
  o.emplace("exited", exited ? Value(*exited) : Value(nullptr));
  o.emplace("id", terminal.id());
  o.emplace("screen", std::move(screen));
  o.emplace("scroll", static_cast<std::uint64_t>(snapshot->scrollback));
  o.emplace("size", Array{snapshot->rows, snapshot->columns});
  return o;
}

}  // namespace

Built terminal_document(const Scope& scope, std::uint64_t terminal, std::uint64_t scroll) {
  if (const deskloom::Agent* agent = terminal_agent(scope, terminal)) {
    auto members = screen_members(agent->terminal, scroll);
    if (!members) return base::fail(members.error());
    Object& o = *members;
    o.emplace("activity", agent->activity);
    Array arguments;
    for (const std::string& argument : agent->arguments) arguments.emplace_back(argument);
    o.emplace("arguments", std::move(arguments));
    o.emplace("executable", agent->executable);
    o.emplace("name", agent->name);
    o.emplace("room", room_at(scope.copy, agent->room));
    return Value(std::move(o));
  }
  auto found = scope.live.plugins.terminals().by_id(terminal);
  if (!found || found->first->workspace != scope.id.value) return base::fail(std::string(terminal_gone));
  const plugin_terminals::Key& key = *found->first;
  auto members = screen_members(found->second->terminal, scroll);
  if (!members) return base::fail(members.error());
  std::string plugin_name;
  for (const storage::WorkspacePlugin& plugin : scope.copy.plugins) {
    if (plugin.id == key.plugin) {
      plugin_name = plugin.server.name;
      break;
    }
  }
  Object& o = *members;
  o.emplace("activity", "");
  o.emplace("arguments", Array());
  o.emplace("executable", "");
  o.emplace("name", plugin_name + " \u00b7 " + key.block);
  o.emplace("plugin", key.plugin);
  o.emplace("room", nullptr);
  return Value(std::move(o));
}

}  // namespace remote_host::documents::detail
