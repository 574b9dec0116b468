#pragma once
// The Plugins page's own state and the changes it makes to a workspace's plugin entries: the add
// and edit form as typed, the checks started from the page with their results, the removal being
// confirmed and the page's messages. The changes are plain functions of the settings, so that the
// part runs them inside its one settings writer and a refused save leaves nothing of them.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "plugin_client/plugin_client.hpp"
#include "storage/settings.hpp"

namespace plugin_tools {

// The switches of an entry's card.
enum class PluginFlag { enabled, panel, private_ };

// The add or edit form, its texts exactly as typed; nothing is read until "Save plugin".
struct PluginForm {
  // The entry being edited; none for a new plugin.
  std::optional<std::uint64_t> editing;
  std::string name_text;
  std::string command_text;
  // One argument a line.
  std::string args_text;
  // One KEY=value a line.
  std::string env_text;
  std::string url_text;
};

// A check started from the page: running while `running` is held, else finished with `result`.
struct PageProbe {
  std::optional<base::Receiver<base::Result<plugin_client::ProbeReport>>> running;
  base::MonoTime started{};
  std::optional<base::Result<plugin_client::ProbeReport>> result;
};

struct PluginsPage {
  // The workspace (by id) the state belongs to; another one resets it.
  std::optional<std::uint64_t> workspace;
  std::optional<PluginForm> form;
  // The entry whose removal is being confirmed.
  std::optional<std::uint64_t> confirm_remove;
  std::string notice;
  std::string error;
  std::map<std::uint64_t, PageProbe> probes;
  // Entries whose tab a successful check switched on while this state lasts: a user who switches
  // it off again is not overruled.
  std::set<std::uint64_t> panel_applied;

  // Binds the state to the workspace with that id, forgetting everything of another one.
  void bind(std::uint64_t workspace_id);
};

// The form for editing an entry: its texts as saved, the environment as sorted KEY=value lines.
PluginForm edit_form(const storage::WorkspacePlugin& entry);

// The environment of the form's text: one KEY=value a line (a carriage return before the line
// feed dropped), lines trimmed and blank ones skipped, the key trimmed and the value kept whole
// after the first "="; a later key replaces an earlier one. The refusal names the first line
// without "=".
base::Result<std::map<std::string, std::string>> read_environment(std::string_view text);
// The arguments of the form's text: one a line, trimmed, blank lines skipped.
std::vector<std::string> read_arguments(std::string_view text);

// What "Save plugin" did: the notice to show, or the refusal (nothing changed).
struct FormSaved {
  std::string notice;
};
// Saves the form into the workspace at `workspace`: the first refusal of the form's checks, in
// their order, or the entry added (with a fresh id) or edited.
base::Result<FormSaved> save_form(const PluginForm& form, storage::Settings& settings, std::size_t workspace);

// Adds the servers a ".mcp.json" import found to the workspace, skipping those whose name is taken
// and those past the plugin limit; the count added and the page's notice.
struct McpAdded {
  std::size_t added = 0;
  std::string notice;
};
McpAdded add_imported(const std::vector<plugins::PluginServer>& servers, std::vector<std::string> notes,
                      storage::Settings& settings, std::size_t workspace);

// The entry's command line as its card shows it: the command and each argument after a space,
// control characters as spaces, a line past 160 characters cut to 159 and "…".
std::string command_line(const plugins::PluginServer& server);

// A successful check's adoption into the entry: its tab switched on once while the page state
// lasts when the plugin offers one, and the tools it listed saved when they differ. True when the
// entry changed.
bool adopt_check(const plugin_client::ProbeReport& report, storage::WorkspacePlugin& entry,
                 std::set<std::uint64_t>& panel_applied);

// "Responds as {} {} · {} tool{}: {}".
std::string responds_as(const plugin_client::ProbeReport& report);

}  // namespace plugin_tools
