// The terminal document: a terminal agent's or a plugin tab's pseudo-terminal as the bytes that
// rebuild its screen on the viewer's emulator, copied at the scroll-back offset the viewer asked
// for without moving the host's own view of it.

#include <algorithm>

#include "agent_fleet/fleet.hpp"
#include "plugin_tools/plugins_part.hpp"
#include "remote_host/documents/builders.hpp"

namespace remote_host::documents {

using workspace_replication::documents::Json;

namespace detail {

namespace {

// The terminal a document names, with the members that do not come from its screen.
struct Named {
  const terminal::Terminal* terminal = nullptr;
  Object members;
};

base::Result<Named> named_terminal(const Scope& scope, std::uint64_t terminal) {
  Named named;
  Object& o = named.members;
  if (const deskloom::Agent* agent = terminal_agent(scope, terminal)) {
    named.terminal = &agent->terminal;
    o.emplace("activity", agent->activity);
    Array arguments;
    for (const std::string& argument : agent->arguments) arguments.emplace_back(argument);
    o.emplace("arguments", std::move(arguments));
    o.emplace("executable", agent->executable);
    o.emplace("name", agent->name);
    o.emplace("room", room_at(scope.copy, agent->room));
  } else {
    auto found = scope.live.plugins.terminals().by_id(terminal);
    if (!found || found->first->workspace != scope.id.value) return base::fail(std::string(terminal_gone));
    const plugin_terminals::Key& key = *found->first;
    named.terminal = &found->second->terminal;
    std::string plugin_name;
    for (const storage::WorkspacePlugin& plugin : scope.copy.plugins) {
      if (plugin.id == key.plugin) {
        plugin_name = plugin.server.name;
        break;
      }
    }
    o.emplace("activity", "");
    o.emplace("arguments", Array());
    o.emplace("executable", "");
    o.emplace("name", plugin_name + " \u00b7 " + key.block);
    o.emplace("plugin", key.plugin);
    o.emplace("room", nullptr);
  }
  const auto& exited = named.terminal->exit_status();
  o.emplace("exited", exited ? Value(*exited) : Value(nullptr));
  o.emplace("id", named.terminal->id());
  return named;
}

base::Result<terminal::Snapshot> copy_screen(const terminal::Terminal& terminal, std::uint64_t scroll) {
  return terminal.remote_snapshot(static_cast<std::size_t>(std::min<std::uint64_t>(scroll, max_terminal_scroll)));
}

}  // namespace

Built terminal_document(const Scope& scope, std::uint64_t terminal, std::uint64_t scroll) {
  auto named = named_terminal(scope, terminal);
  if (!named) return base::fail(named.error());
  auto snapshot = copy_screen(*named->terminal, scroll);
  if (!snapshot) return base::fail(snapshot.error());
  // Formatted after the screen lock is released: the copy is ours.
  const std::string bytes = snapshot->formatted();
  Array screen;
  screen.reserve(bytes.size());
  for (unsigned char byte : bytes) screen.emplace_back(static_cast<std::uint64_t>(byte));
  Object& o = named->members;
  o.emplace("screen", std::move(screen));
  o.emplace("scroll", static_cast<std::uint64_t>(snapshot->scrollback));
  o.emplace("size", Array{snapshot->rows, snapshot->columns});
  return Value(std::move(o));
}

}  // namespace detail

base::Result<Json> TerminalProjection::build(Live& live, base::WorkspaceId workspace, std::uint64_t terminal,
                                             std::uint64_t scroll) {
  auto found = detail::workspace_scope(live, workspace);
  if (!found) return base::fail(std::string(workspace_gone));
  const detail::Scope scope{live, workspace, found->first, found->second};
  auto named = detail::named_terminal(scope, terminal);
  if (!named) return base::fail(named.error());
  const terminal::Terminal& shown = *named->terminal;
  scroll = std::min<std::uint64_t>(scroll, max_terminal_scroll);

  // Read before the copy: a copy taken after it holds at least the changes it counts.
  const std::uint64_t revision = shown.screen_revision();
  auto kept = std::find_if(screens_.begin(), screens_.end(),
                           [&](const Screen& s) { return s.terminal == shown.id() && s.asked == scroll; });
  if (kept == screens_.end()) {
    if (screens_.size() >= max_kept_screens) {
      screens_.erase(std::min_element(screens_.begin(), screens_.end(),
                                      [](const Screen& a, const Screen& b) { return a.used < b.used; }));
    }
    screens_.push_back(Screen{shown.id(), scroll, 0, Json(), Json(), Json(), 0, {}});
    kept = screens_.end() - 1;
  }
  if (kept->size.is_null() || kept->revision != revision) {
    auto snapshot = detail::copy_screen(shown, scroll);
    if (!snapshot) {
      screens_.erase(kept);
      return base::fail(snapshot.error());
    }
    // One node for the screen's bytes, written as the array of their numbers.
    kept->revision = revision;
    kept->screen = Json::byte_array(snapshot->formatted(kept->rows));
    kept->scroll = Json::unsigned_integer(snapshot->scrollback);
    kept->size = Json::array({Json::unsigned_integer(snapshot->rows), Json::unsigned_integer(snapshot->columns)});
  }
  kept->used = ++uses_;

  std::vector<workspace_replication::documents::Member> members;
  members.reserve(named->members.size() + 3);
  for (const auto& member : named->members) {
    auto converted = Json::from_value(member.value());
    if (!converted) return base::fail(std::move(converted).error());
    members.push_back({std::string(member.key()), std::move(*converted)});
  }
  members.push_back({"screen", kept->screen});
  members.push_back({"scroll", kept->scroll});
  members.push_back({"size", kept->size});
  return Json::object(std::move(members));
}

}  // namespace remote_host::documents
