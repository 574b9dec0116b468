/*
 * Turns the form's typed texts, an import's servers and a finished check's report into changes of
 * a workspace's plugin entries, and entries and reports back into text for the page. save_form and
 * add_imported edit the settings handed to them in place, and refuse or skip before touching the
 * entry concerned. Both compare names through name_taken, hold the limit max_plugins and draw new
 * ids from the settings. adopt_check also writes the page's set of tabs it has switched on.
 */
#include "plugin_tools/plugins_page.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "plugin_tools/plugin_tools.hpp"

namespace plugin_tools {

namespace {

// The lines of a typed text: a line ends at a line feed, and a carriage return before it goes.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the text, which must outlive them. For example "a\r\nb\n" gives "a", "b"
  // and an empty last line, which both readers below skip.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// An edited entry passes its own id as except, so saving it under its old name is no clash. The
// comparison is exact, letter case included.
bool name_taken(const storage::Workspace& workspace, std::string_view name, std::optional<std::uint64_t> except) {
  for (const storage::WorkspacePlugin& other : workspace.plugins) {
    if (other.server.name == name && (!except || other.id != *except)) return true;
  }
  return false;
}

}  // namespace

void PluginsPage::bind(std::uint64_t workspace_id) {
  // The same id changes nothing, so page_step can bind on every call without losing a half-typed
  // form.
  if (workspace == workspace_id) return;
  *this = PluginsPage{};
  workspace = workspace_id;
}

PluginForm edit_form(const storage::WorkspacePlugin& entry) {
  PluginForm form;
  form.editing = entry.id;
  form.name_text = entry.server.name;
  form.command_text = entry.server.command;
  form.url_text = entry.url;
  for (const std::string& arg : entry.server.args) form.args_text += (form.args_text.empty() ? "" : "\n") + arg;
  // The map keeps its keys in order.
  for (const auto& [key, value] : entry.server.env) {
    if (!form.env_text.empty()) form.env_text += "\n";
    form.env_text += key + "=" + value;
  }
  return form;
}

base::Result<std::map<std::string, std::string>> read_environment(std::string_view text) {
  std::map<std::string, std::string> env;
  for (std::string_view raw : lines_of(text)) {
    const std::string_view line = base::text::trim(raw);
    if (line.empty()) continue;
    const std::size_t sign = line.find('=');
    if (sign == std::string_view::npos) return base::failf("Environment line \"{}\" is not KEY=value", line);
    // With the line "KEY = a=b" the key is "KEY" and the value " a=b": the split is at the first
    // sign, and only the key is trimmed again.
    env[std::string(base::text::trim(line.substr(0, sign)))] = std::string(line.substr(sign + 1));
  }
  return env;
}

std::vector<std::string> read_arguments(std::string_view text) {
  std::vector<std::string> args;
  for (std::string_view raw : lines_of(text)) {
    const std::string_view arg = base::text::trim(raw);
    if (!arg.empty()) args.emplace_back(arg);
  }
  return args;
}

base::Result<FormSaved> save_form(const PluginForm& form, storage::Settings& settings, std::size_t index) {
  storage::Workspace& workspace = settings.workspaces.at(index);
  auto env = read_environment(form.env_text);
  if (!env) return base::fail(env.error());
  storage::WorkspacePlugin candidate;
  candidate.url = std::string(base::text::trim(form.url_text));
  candidate.server.name = std::string(base::text::trim(form.name_text));
  candidate.server.command = std::string(base::text::trim(form.command_text));
  candidate.server.args = read_arguments(form.args_text);
  candidate.server.env = std::move(*env);
  candidate.enabled = true;
  // An address makes the entry a web page even when a command is typed too. A new plugin with a
  // command alone is saved without a tab, which a check or the card's switch can turn on later.
  const bool page = !candidate.url.empty();
  candidate.panel = page;
  if (candidate.url.empty() && candidate.server.command.empty())
    return base::fail(std::string("Enter a command to start, or a web page address"));
  if (auto valid = candidate.validate(); !valid) return base::fail(valid.error());
  const std::string& name = candidate.server.name;
  if (name_taken(workspace, name, form.editing))
    return base::failf("A plugin named \"{}\" already exists in this workspace", name);
  if (form.editing) {
    storage::WorkspacePlugin* edited = nullptr;
    for (storage::WorkspacePlugin& entry : workspace.plugins) {
      if (entry.id == *form.editing) edited = &entry;
    }
    if (!edited) return base::fail(std::string("The plugin being edited was removed"));
    // Only the definition, the address and, for a web page, the tab switch are written; the entry
    // keeps its id, its other switches, its tools and its manifest. Clearing the address leaves
    // the tab switch as it was.
    edited->server = candidate.server;
    edited->url = candidate.url;
    if (page) edited->panel = true;
  } else {
    if (workspace.plugins.size() >= max_plugins) return base::fail(std::string("Each workspace supports up to 32 plugins"));
    // Drawn after the last refusal, so a form that is refused uses up no id.
    candidate.id = settings.allocate_agent_id();
    workspace.plugins.push_back(std::move(candidate));
  }
  return FormSaved{page ? "Web page tab saved. Find it in the navigation strip."
                        : "Plugin saved. Agents started from now on get its tools."};
}

McpAdded add_imported(const std::vector<plugins::PluginServer>& servers, std::vector<std::string> notes,
                      storage::Settings& settings, std::size_t index) {
  McpAdded out;
  for (const plugins::PluginServer& server : servers) {
    storage::Workspace& workspace = settings.workspaces.at(index);
    // Tested against the list as it grows, so of two servers with one name in the same import the
    // second is skipped.
    if (name_taken(workspace, server.name, std::nullopt)) {
      notes.push_back(server.name + " (already added)");
    } else if (workspace.plugins.size() >= max_plugins) {
      notes.push_back(server.name + " (workspace limit reached)");
    } else {
      storage::WorkspacePlugin entry;
      entry.id = settings.allocate_agent_id();
      entry.server = server;
      entry.enabled = true;
      settings.workspaces.at(index).plugins.push_back(std::move(entry));
      ++out.added;
    }
  }
  std::string skipped;
  for (const std::string& note : notes) skipped += (skipped.empty() ? "" : ", ") + note;
  out.notice = fmt::format("Imported {} plugin{}{}", out.added, out.added == 1 ? "" : "s",
                           skipped.empty() ? "" : " · skipped: " + skipped);
  return out;
}

std::string command_line(const plugins::PluginServer& server) {
  std::string line = server.command;
  for (const std::string& arg : server.args) line += " " + arg;
  std::string shown;
  std::size_t count = 0;
  // Steps by whole characters, since the count and the cut below are in characters, not bytes; a
  // control character becomes one space and so still counts as one.
  for (std::size_t at = 0; at < line.size();) {
    const auto [character, length] = base::text::decode_at(line, at);
    if (base::text::is_control(character)) shown += ' ';
    else shown.append(line, at, length);
    at += length;
    ++count;
  }
  // 160 characters are shown whole; 161 become 159 and the ellipsis, again 160.
  if (count <= 160) return shown;
  return std::string(base::text::first_chars(shown, 159)) + "…";
}

bool adopt_check(const plugin_client::ProbeReport& report, storage::WorkspacePlugin& entry,
                 std::set<std::uint64_t>& panel_applied) {
  bool changed = false;
  // An id enters the set only when a check really switched the tab on; a tab that was on already
  // is not remembered here.
  if (report.has_panel() && !entry.panel && !panel_applied.contains(entry.id)) {
    panel_applied.insert(entry.id);
    entry.panel = true;
    changed = true;
  }
  if (entry.tools != report.tools) {
    entry.tools = report.tools;
    changed = true;
  }
  return changed;
}

std::string responds_as(const plugin_client::ProbeReport& report) {
  std::string names;
  for (const plugin_client::Tool& tool : report.tools) names += (names.empty() ? "" : ", ") + tool.name;
  return fmt::format("Responds as {} {} · {} tool{}: {}", report.server_name, report.server_version,
                     report.tools.size(), report.tools.size() == 1 ? "" : "s", names.empty() ? "none" : names);
}

}  // namespace plugin_tools
