// The application's side of plugins: the shared plugin processes polled each frame, the
// `deskloom_plugin` tool with its operations on the workspace's plugin entries, calls of exposed
// plugin tools, and the answers completed in later frames.

#include <fmt/format.h>

#include "base/text.hpp"
#include "deskloom.hpp"
#include "image_tools/image_tools.hpp"
#include "mcp_server/mcp_server.hpp"
#include "plugins/handover.hpp"
#include "plugins/manifests.hpp"

namespace deskloom {

namespace {

using base::json::Object;
using base::json::Value;
using plugin_tools::Pending;
using plugin_tools::PendingKind;
using plugin_tools::Reply;

constexpr std::string_view list_note =
    "Enabled plugins are offered to agents launched from now on. Use call to use a plugin's tool right now; a plugin "
    "with a tab implements the verlith_panel tool.";
constexpr std::string_view unwritable = "Workspace storage is not writable; the plugin was not saved";

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(base::text::trim(*text)) : std::string();
}

Value sorted(Object object) {
  Value value(std::move(object));
  base::json::sort_keys(value);
  return value;
}

bool same_tools(const std::vector<plugin_client::Tool>& a, const std::vector<plugin_client::Tool>& b) { return a == b; }

}  // namespace

// --- each frame ---

void Deskloom::step_plugins() {
  if (!panels_wake_window && context) {
    panels.set_wake([waker = context->waker()] { waker.wake(); });
    panels_wake_window = true;
  }
  if (plugins_started_for != selected_workspace) {
    plugins_started_for = selected_workspace;
    start_shared_plugins(selected_workspace);
  }
  if (panels.empty()) return;
  if (panels.poll() && context) context->request_repaint();
  for (auto& [key, tools] : panels.take_fresh_tool_lists()) {
    auto saved = commit(
        [&](storage::Settings& next) -> base::Result<bool> {
          for (storage::Workspace& workspace : next.workspaces) {
            if (workspace.id.value != key.first) continue;
            for (storage::WorkspacePlugin& entry : workspace.plugins) {
              if (entry.id != key.second || same_tools(entry.tools, tools)) continue;
              entry.tools = tools;
              return true;
            }
          }
          return false;
        },
        saved_outside_self_test("Could not save the plugin tools: "));
    if (!saved) status = saved.error();
  }
  if (context && (panels.any_busy() || panels.any_live())) context->request_repaint_after(0.100);
}

void Deskloom::step_plugin_jobs() {
  if (plugin_jobs.empty()) return;
  plugin_tools::Jobs taken = std::move(plugin_jobs);
  plugin_jobs.clear();
  plugin_tools::Jobs waiting;
  for (Pending& record : taken) {
    switch (record.kind) {
      case PendingKind::Probe: {
        auto report = record.report.try_recv();
        if (!report && report.error() == base::TryRecvError::Empty) {
          waiting.push_back(std::move(record));
          break;
        }
        if (!report) {
          deliver_plugin_reply(std::move(record.reply), base::fail(std::string("The plugin check stopped unexpectedly")));
          break;
        }
        Object answer = std::move(record.so_far);
        if (!*report) {
          answer["check_error"] = report->error();
          answer["note"] = "The plugin did not answer the MCP handshake. Fix it and run check again; it stays registered.";
          deliver_plugin_reply(std::move(record.reply), sorted(std::move(answer)));
          break;
        }
        const plugin_client::ProbeReport& found = **report;
        bool tab = false;
        auto saved = commit(
            [&](storage::Settings& next) -> base::Result<bool> {
              for (storage::Workspace& workspace : next.workspaces) {
                if (workspace.id.value != record.workspace) continue;
                for (storage::WorkspacePlugin& entry : workspace.plugins) {
                  if (entry.id != record.plugin) continue;
                  bool changed = false;
                  if (record.adopt_tab && found.has_panel() && !entry.panel) {
                    entry.panel = true;
                    changed = true;
                  }
                  if (!same_tools(entry.tools, found.tools)) {
                    entry.tools = found.tools;
                    changed = true;
                  }
                  tab = entry.panel;
                  return changed;
                }
              }
              return false;
            },
            saved_outside_self_test("Could not save the plugin tab: "));
        if (!saved) {
          status = saved.error();
          // The settings kept what the file holds; the answer tells what they hold.
          tab = false;
          for (const storage::Workspace& workspace : settings().workspaces) {
            if (workspace.id.value != record.workspace) continue;
            for (const storage::WorkspacePlugin& entry : workspace.plugins) {
              if (entry.id == record.plugin) tab = entry.panel;
            }
          }
        }
        answer["check"] = plugin_tools::report_value(found);
        answer["tab"] = tab;
        answer["note"] = plugin_tools::check_note(tab, found.has_panel());
        deliver_plugin_reply(std::move(record.reply), sorted(std::move(answer)));
        break;
      }
      case PendingKind::Call:
      case PendingKind::SharedCall: {
        auto answer = record.answer.try_recv();
        if (!answer && answer.error() == base::TryRecvError::Empty) {
          waiting.push_back(std::move(record));
          break;
        }
        const bool shared = record.kind == PendingKind::SharedCall;
        if (!answer) {
          const std::string gone = fmt::format("{}: the plugin stopped before answering", record.label);
          if (shared) deliver_plugin_text(std::move(record.reply), base::fail(gone));
          else deliver_plugin_reply(std::move(record.reply), base::fail(gone));
          break;
        }
        if (shared) {
          deliver_plugin_text(std::move(record.reply), *answer);
        } else if (*answer) {
          Object value;
          value.emplace("text", **answer);
          value.emplace("tool", record.label);
          deliver_plugin_reply(std::move(record.reply), Value(std::move(value)));
        } else {
          deliver_plugin_reply(std::move(record.reply), base::fail(fmt::format("{}: {}", record.label, answer->error())));
        }
        break;
      }
    }
  }
  // Records made while answering (none today) follow the ones that kept waiting.
  for (Pending& made : plugin_jobs) waiting.push_back(std::move(made));
  plugin_jobs = std::move(waiting);
  if (!plugin_jobs.empty() && context) context->request_repaint_after(0.100);
}

// --- answers ---

void Deskloom::deliver_plugin_reply(Reply reply, const base::Result<Value>& result) {
  if (auto* bridge = std::get_if<plugin_tools::BridgeReply>(&reply)) {
    base::ignore(bridge->sender.send(plugin_tools::owner_reply(result)));
    return;
  }
  auto& codex_reply = std::get<plugin_tools::CodexReply>(reply);
  for (conversation_view::ChatAgent& agent : chat_agents) {
    if (agent.id != codex_reply.agent || agent.generation != codex_reply.generation || agent.stopped) continue;
    codex::Conversation* codex = agent.codex();
    if (!codex) return;
    if (auto finished = codex->finish_tool(codex_reply.call, result); !finished) status = finished.error();
    return;
  }
}

void Deskloom::deliver_plugin_text(Reply reply, const base::Result<std::string>& result) {
  if (auto* bridge = std::get_if<plugin_tools::BridgeReply>(&reply)) {
    base::ignore(bridge->sender.send(plugin_tools::owner_reply(plugin_tools::tool_result_value(result))));
    return;
  }
  auto& codex_reply = std::get<plugin_tools::CodexReply>(reply);
  for (conversation_view::ChatAgent& agent : chat_agents) {
    if (agent.id != codex_reply.agent || agent.generation != codex_reply.generation || agent.stopped) continue;
    codex::Conversation* codex = agent.codex();
    if (!codex) return;
    if (auto finished = codex->finish_tool_text(codex_reply.call, result); !finished) status = finished.error();
    return;
  }
}

// --- the agent tool ---

void Deskloom::plugin_tool(std::size_t agent, const Value& arguments, Reply reply) {
  if (agent >= chat_agents.size()) {
    deliver_plugin_reply(std::move(reply), base::fail(std::string("The calling agent no longer exists")));
    return;
  }
  if (chat_agents[agent].stopped) {
    deliver_plugin_reply(std::move(reply), base::fail(std::string("Agent session is stopped")));
    return;
  }
  plugin_tool_in_workspace(chat_agents[agent].workspace, arguments, std::move(reply));
}

void Deskloom::plugin_tool_in_workspace(std::size_t workspace, const Value& arguments, Reply reply) {
  auto answer = plugin_tool_inner(workspace, arguments, reply);
  if (answer) deliver_plugin_reply(std::move(reply), *answer);
}

std::optional<base::Result<Value>> Deskloom::plugin_tool_inner(std::size_t index, const Value& arguments,
                                                                Reply& reply) {
  using Answer = std::optional<base::Result<Value>>;
  auto refuse = [](std::string text) -> Answer { return base::Result<Value>(base::fail(std::move(text))); };
  if (index >= settings().workspaces.size()) return refuse("The caller's workspace no longer exists");
  auto read = plugin_tools::read_operation(arguments);
  if (!read) return refuse("Invalid deskloom_plugin arguments: " + read.error());
  const plugin_tools::Operation& op = *read;
  const storage::Workspace& place = settings().workspaces[index];
  const std::string folder = place.directory;
  const std::uint64_t workspace_id = place.id.value;
  const std::string name = trimmed(op.name);
  std::function<void()> wake;
  if (context) wake = [waker = context->waker()] { waker.wake(); };

  // Writes the workspace's plugin list as `change` leaves it; nothing stays when it is refused.
  auto save_plugins = [&](const std::function<base::Result<bool>(storage::Settings&)>& change) {
    return commit(change, SavePolicy{.unloaded = SavePolicy::Unloaded::Refuse,
                                     .unsaved_in_self_test = true,
                                     .failed = "Could not save the workspace plugins: ",
                                     .refusal = unwritable});
  };

  if (op.operation == "list") {
    base::json::Array plugins;
    for (const storage::WorkspacePlugin& entry : place.plugins) plugins.push_back(plugin_tools::plugin_summary(entry));
    Object out;
    out.emplace("note", list_note);
    out.emplace("plugins", std::move(plugins));
    return base::Result<Value>(Value(std::move(out)));
  }

  if (op.operation == "scan") {
    auto summary = sync_tab_manifests(index);
    if (!summary) return refuse(summary.error());
    base::json::Array tabs;
    for (const storage::WorkspacePlugin& entry : settings().workspaces[index].plugins) {
      if (!entry.manifest.empty()) tabs.push_back(plugin_tools::plugin_summary(entry));
    }
    Object out;
    out.emplace("note", "Tabs defined by files are registered; run check on a new one to confirm it answers.");
    out.emplace("scanned", true);
    out.emplace("summary", *summary);
    out.emplace("tabs", std::move(tabs));
    return base::Result<Value>(Value(std::move(out)));
  }

  if (op.operation == "register") {
    const std::string command = trimmed(op.command);
    const std::string url = trimmed(op.url);
    if (url.empty() && command.empty())
      return refuse("Give the plugin a command (an MCP server to start) or a url (a web page tab)");
    storage::WorkspacePlugin entry;
    entry.url = url;
    entry.server.name = name;
    entry.server.command = command;
    entry.server.args = op.args.value_or(std::vector<std::string>{});
    entry.server.env = op.env.value_or(std::map<std::string, std::string>{});
    entry.enabled = true;
    entry.panel = op.panel.value_or(!url.empty());
    entry.private_ = op.private_.value_or(false);
    if (auto valid = entry.validate(); !valid) return refuse(valid.error());
    for (const storage::WorkspacePlugin& other : place.plugins) {
      if (other.server.name == name)
        return refuse(fmt::format("A plugin named \"{}\" already exists; use update or choose another name", name));
    }
    if (place.plugins.size() >= plugin_tools::max_plugins) return refuse("Each workspace supports up to 32 plugins");
    auto saved = save_plugins([&](storage::Settings& next) -> base::Result<bool> {
      entry.id = next.allocate_agent_id();
      next.workspaces[index].plugins.push_back(entry);
      return true;
    });
    if (!saved) return refuse(saved.error());
    Object answer;
    answer.emplace("id", entry.id);
    answer.emplace("name", name);
    answer.emplace("registered", true);
    if (command.empty()) {
      answer.emplace("kind", "page");
      answer.emplace("note", "The web page tab is in the workspace strip now. Use navigate, eval and page_text to drive it.");
      answer.emplace("tab", true);
      return base::Result<Value>(sorted(std::move(answer)));
    }
    plugin_tools::start_probe(entry.server, folder, workspace_id, entry.id, !op.panel.has_value(), std::move(answer),
                              std::move(reply), plugin_jobs, wake);
    return std::nullopt;
  }

  if (op.operation == "update") {
    const storage::WorkspacePlugin* stored = nullptr;
    std::size_t position = 0;
    for (std::size_t k = 0; k < place.plugins.size(); ++k) {
      if (place.plugins[k].server.name == name) {
        stored = &place.plugins[k];
        position = k;
        break;
      }
    }
    if (!stored) return refuse(fmt::format("No plugin named \"{}\" in this workspace", name));
    storage::WorkspacePlugin copy = *stored;
    if (op.command) copy.server.command = trimmed(op.command);
    if (op.args) copy.server.args = *op.args;
    if (op.env) copy.server.env = *op.env;
    if (op.panel) copy.panel = *op.panel;
    if (op.enabled) copy.enabled = *op.enabled;
    if (op.private_) copy.private_ = *op.private_;
    if (op.url) {
      copy.url = trimmed(op.url);
      if (!copy.url.empty()) copy.panel = op.panel.value_or(true);
    }
    if (auto valid = copy.validate(); !valid) return refuse(valid.error());
    const bool definition_changed = !(copy.server == stored->server) && !copy.server.command.empty();
    auto saved = save_plugins([&](storage::Settings& next) -> base::Result<bool> {
      next.workspaces[index].plugins[position] = copy;
      return true;
    });
    if (!saved) return refuse(saved.error());
    prune_plugin_panels();
    Object answer;
    answer.emplace("plugin", plugin_tools::plugin_summary(copy));
    answer.emplace("updated", true);
    if (definition_changed && copy.enabled) {
      plugin_tools::start_probe(copy.server, folder, workspace_id, copy.id, !op.panel.has_value(), std::move(answer),
                                std::move(reply), plugin_jobs, wake);
      return std::nullopt;
    }
    return base::Result<Value>(Value(std::move(answer)));
  }

  if (op.operation == "remove") {
    bool found = false;
    for (const storage::WorkspacePlugin& entry : place.plugins) found = found || entry.server.name == name;
    if (!found) return refuse(fmt::format("No plugin named \"{}\" in this workspace", name));
    auto saved = save_plugins([&](storage::Settings& next) -> base::Result<bool> {
      std::erase_if(next.workspaces[index].plugins,
                    [&](const storage::WorkspacePlugin& entry) { return entry.server.name == name; });
      return true;
    });
    if (!saved) return refuse(saved.error());
    prune_plugin_panels();
    Object answer;
    answer.emplace("name", name);
    answer.emplace("removed", true);
    return base::Result<Value>(Value(std::move(answer)));
  }

  // The operations on one existing entry.
  auto named = plugin_tools::plugin_named(settings().workspaces, index, name);
  if (!named) return refuse(named.error());
  const storage::WorkspacePlugin& entry = *named;

  if (op.operation == "check") {
    if (entry.server.command.empty()) {
      Object answer;
      answer.emplace("kind", "page");
      answer.emplace("name", entry.server.name);
      answer.emplace("note", "A web page tab has no process to check.");
      answer.emplace("url", entry.url);
      return base::Result<Value>(Value(std::move(answer)));
    }
    panels.close({workspace_id, entry.id});
    plugin_tools::start_probe(entry.server, folder, workspace_id, entry.id, true, Object(), std::move(reply),
                              plugin_jobs, wake);
    return std::nullopt;
  }

  if (op.operation == "call") {
    if (!entry.enabled)
      return refuse(fmt::format("Plugin \"{}\" is disabled; update it with enabled=true first", entry.server.name));
    if (entry.server.command.empty())
      return refuse(
          fmt::format("Plugin \"{}\" is a web page tab with no tools; use navigate, eval or page_text", entry.server.name));
    const std::string tool = trimmed(op.tool);
    if (tool.empty() || op.tool->size() > 256) return refuse("Name the plugin tool to call");
    Value call_arguments = base::json::Object();
    if (op.arguments) {
      if (!op.arguments->is_object()) return refuse("arguments must be a JSON object");
      call_arguments = *op.arguments;
    }
    const plugin_panels::Key key{workspace_id, entry.id};
    if (panels.process(key, entry.server, folder, false).stopped()) panels.restart(key, folder);
    plugin_panels::Panel* panel = panels.get_mut(key);
    if (!panel) return refuse("The plugin process is not available");
    Pending pending;
    pending.kind = PendingKind::Call;
    pending.answer = panel->call_tool(tool, std::move(call_arguments));
    if (wake) pending.answer.set_on_send(wake);
    pending.label = tool;
    pending.reply = std::move(reply);
    plugin_jobs.push_back(std::move(pending));
    return std::nullopt;
  }

  // "navigate", "eval" and "page_text" need a page tab, which this platform cannot show.
  if (op.operation == "navigate") {
    const std::string url = trimmed(op.url);
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      return refuse("navigate needs an http:// or https:// address");
  }
  if (op.operation == "eval" && base::text::trim(*op.script).empty()) return refuse("eval needs a script");
  return refuse(std::string(plugin_tools::page_notice));
}

bool Deskloom::shared_plugin_call(std::size_t index, std::string_view tool, const Value& arguments, Reply& reply) {
  if (index >= settings().workspaces.size()) return false;
  const storage::Workspace& place = settings().workspaces[index];
  const std::vector<plugins::ExposedTool> exposed = plugins::exposed_tools(place.plugins);
  const plugins::ExposedTool* match = nullptr;
  for (const plugins::ExposedTool& candidate : exposed) {
    if (candidate.name == tool) {
      match = &candidate;
      break;
    }
  }
  if (!match) return false;
  const storage::WorkspacePlugin* entry = nullptr;
  for (const storage::WorkspacePlugin& candidate : place.plugins) {
    if (candidate.id == match->plugin_id) entry = &candidate;
  }
  if (!entry) return false;
  const plugins::PluginServer server = entry->server;
  const std::string folder = place.directory;
  const plugin_panels::Key key{place.id.value, entry->id};
  Value call_arguments = base::json::Object();
  if (arguments.is_object() && !arguments.get_object().empty()) call_arguments = arguments;
  if (panels.process(key, server, folder, false).stopped()) panels.restart(key, folder);
  plugin_panels::Panel* panel = panels.get_mut(key);
  if (!panel) {
    deliver_plugin_text(std::move(reply), base::fail(std::string("The plugin process is not available")));
    return true;
  }
  Pending pending;
  pending.kind = PendingKind::SharedCall;
  pending.answer = panel->call_tool(match->tool, std::move(call_arguments));
  if (context) pending.answer.set_on_send([waker = context->waker()] { waker.wake(); });
  pending.label = std::string(tool);
  pending.reply = std::move(reply);
  plugin_jobs.push_back(std::move(pending));
  return true;
}

void Deskloom::start_shared_plugins(std::size_t index) {
  if (index >= settings().workspaces.size()) return;
  const storage::Workspace& place = settings().workspaces[index];
  for (const storage::WorkspacePlugin& entry : place.plugins) {
    if (!entry.enabled || entry.server.command.empty() || entry.private_) continue;
    panels.process({place.id.value, entry.id}, entry.server, place.directory, false);
  }
}

std::vector<Value> Deskloom::plugin_tool_definitions(std::size_t index) const {
  if (index >= settings().workspaces.size()) return {};
  return plugins::tool_definitions(plugins::exposed_tools(settings().workspaces[index].plugins));
}

void Deskloom::prepare_plugin_launch(profile::EnvPairs& env, std::size_t index) {
  if (index >= settings().workspaces.size()) return;
  start_shared_plugins(index);
  plugins::prepare_agent_environment(env, settings().workspaces[index].plugins);
}

void Deskloom::prune_plugin_panels() { panels.retain_matching(settings()); }

// --- tab files ---

base::Result<std::string> Deskloom::sync_tab_manifests(std::size_t index) {
  if (index >= settings().workspaces.size()) return base::fail(std::string("The workspace no longer exists"));
  const std::string folder = settings().workspaces[index].directory;
  const std::vector<plugins::FoundTab> found = plugins::scan_tab_manifests(folder);
  std::size_t added = 0, updated = 0, removed = 0;
  std::vector<std::string> problems;
  auto saved = commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        std::vector<storage::WorkspacePlugin>& entries = next.workspaces[index].plugins;
        const std::size_t before = entries.size();
        std::erase_if(entries, [&](const storage::WorkspacePlugin& entry) {
          if (entry.manifest.empty()) return false;
          return std::none_of(found.begin(), found.end(), [&](const plugins::FoundTab& tab) { return tab.path == entry.manifest; });
        });
        removed = before - entries.size();
        for (const plugins::FoundTab& tab : found) {
          if (const auto* error = std::get_if<std::string>(&tab.manifest)) {
            problems.push_back(fmt::format("{}/tab.json: {}", tab.path, *error));
            continue;
          }
          const plugins::TabManifest& manifest = std::get<plugins::TabManifest>(tab.manifest);
          auto resolved = manifest.resolve(folder, tab.path);
          if (!resolved) {
            problems.push_back(fmt::format("{}/tab.json: {}", tab.path, resolved.error()));
            continue;
          }
          const std::string url(base::text::trim(manifest.url));
          auto same_file = std::find_if(entries.begin(), entries.end(),
                                        [&](const storage::WorkspacePlugin& entry) { return entry.manifest == tab.path; });
          if (same_file != entries.end()) {
            if (same_file->server == *resolved && same_file->url == url && same_file->panel == manifest.panel &&
                same_file->private_ == manifest.private_)
              continue;
            same_file->server = *resolved;
            same_file->url = url;
            same_file->panel = manifest.panel;
            same_file->private_ = manifest.private_;
            ++updated;
            continue;
          }
          auto same_name = std::find_if(entries.begin(), entries.end(), [&](const storage::WorkspacePlugin& entry) {
            return entry.server.name == resolved->name;
          });
          if (same_name != entries.end()) {
            if (same_name->manifest.empty())
              problems.push_back(fmt::format("{}: a plugin named \"{}\" was added by hand; remove it to use the file",
                                             tab.path, resolved->name));
            continue;
          }
          if (entries.size() >= plugin_tools::max_plugins) {
            problems.push_back(fmt::format("{}: workspace plugin limit reached", tab.path));
            continue;
          }
          storage::WorkspacePlugin entry;
          entry.id = next.allocate_agent_id();
          entry.enabled = true;
          entry.panel = manifest.panel;
          entry.private_ = manifest.private_;
          entry.url = url;
          entry.manifest = tab.path;
          entry.server = *resolved;
          entries.push_back(std::move(entry));
          ++added;
        }
        return added + updated + removed > 0;
      },
      saved_outside_self_test(""));
  if (!saved) return base::fail(saved.error());
  if (added + updated + removed > 0) prune_plugin_panels();
  std::string summary = fmt::format("{} added, {} updated, {} removed", added, updated, removed);
  if (!problems.empty()) {
    summary += " · ";
    for (std::size_t k = 0; k < problems.size(); ++k) summary += (k ? "; " : "") + problems[k];
  }
  return summary;
}

// --- prompt buttons and the tab prompt ---

base::Result<plugin_panel::Request> Deskloom::plugin_prompt_request(std::uint64_t workspace_id,
                                                                    const plugin_panel::Request& request) {
  if (request.action != "verlith:prompt") return request;
  auto text = [&](std::string_view key) -> std::string {
    auto found = request.form.find(std::string(key));
    if (found == request.form.end() || !found->second.is_string()) return {};
    return std::string(found->second.get_string());
  };
  const std::string prompt(base::text::trim(text("prompt")));
  const std::string agent_name(base::text::trim(text("agent")));
  auto then = request.form.find("then");
  if (prompt.empty()) return base::fail(std::string("The button has no prompt to send"));
  std::optional<std::size_t> workspace;
  for (std::size_t k = 0; k < settings().workspaces.size(); ++k) {
    if (settings().workspaces[k].id.value == workspace_id) workspace = k;
  }
  std::optional<std::size_t> target;
  if (!agent_name.empty()) {
    for (std::size_t k = 0; k < chat_agents.size() && !target; ++k) {
      if (workspace && chat_agents[k].workspace == *workspace && !chat_agents[k].stopped && chat_agents[k].name == agent_name)
        target = k;
    }
    if (!target) return base::failf("No running agent named \"{}\" in this workspace", agent_name);
  } else {
    if (selected_chat && *selected_chat < chat_agents.size() && workspace &&
        chat_agents[*selected_chat].workspace == *workspace && !chat_agents[*selected_chat].stopped)
      target = selected_chat;
    if (!target) return base::fail(std::string("Select an agent in this workspace, or give the button an agent name"));
  }
  if (auto sent = chat_agents[*target].send_task(prompt); !sent) return base::fail(sent.error());
  plugin_panel::Request follow;
  if (then != request.form.end() && then->second.is_string() && !then->second.get_string().empty())
    follow.action = std::string(then->second.get_string());
  return follow;
}

void Deskloom::send_tab_request(const std::string& text) {
  static constexpr std::string_view instruction =
      "You are building a custom tab for this Verlith workspace. A tab is a workspace plugin: either an MCP server over "
      "stdio (any language; a single Python file is typical) that implements an `verlith_panel` tool returning the tab's "
      "view, or just a web address. Views are JSON: {\"title\", \"blocks\": [...], \"refresh_every\": seconds} with blocks "
      "heading, text, markdown, status, table (rows may carry an action), button (action, or prompt+agent to message an "
      "agent), form, card, columns, divider, image (path in the workspace), meter, badges, chart (line/bar/scatter), canvas "
      "(shapes), terminal (a command run in a pseudo-terminal inside the tab) and file (a workspace file rendered by type). "
      "A view may instead carry \"html\" (a self-contained page; window.verlith.action(name, form) and "
      "window.verlith.call(tool, args) reach your tools) or \"url\". Deskloom calls verlith_panel with {} on open and "
      "{\"action\", \"form\"} on presses; return the whole view each time. Send the notification "
      "notifications/verlith/refresh to refresh the tab yourself.\n\n"
      "Steps: (1) create the folder .verlith/tabs/<name>/ in the workspace; put the plugin there, for example tab.py; (2) "
      "write .verlith/tabs/<name>/tab.json like {\"name\": \"<name>\", \"description\": \"...\", \"command\": \"python\", "
      "\"args\": [\"tab.py\"]} (or {\"name\": \"<name>\", \"url\": \"http://...\"} for a page); relative args resolve inside "
      "that folder; (3) call deskloom_plugin with {\"operation\": \"scan\"} so the tab is registered from the file, then "
      "{\"operation\": \"check\", \"name\": \"<name>\"} and fix anything it reports; (4) try it with deskloom_plugin call / "
      "page_text, and tell the user what the tab does and where its files are. Use deskloom_workspace when the tab needs to "
      "know about this workspace's agents. Use `python` as the command on Windows and `python3` elsewhere, or whichever "
      "interpreter the workspace already uses.\n\nThe user's request:\n";
  const std::string request = std::string(instruction) + text;
  std::string name;
  if (const auto* provider = std::get_if<structured::ProviderKind>(&tab_prompt.choice)) {
    auto started = start_structured_at(*provider, selected_workspace, selected_room, std::nullopt);
    if (!started) {
      tab_prompt.error = started.error();
      return;
    }
    auto index = chat_index(*started);
    if (!index) {
      tab_prompt.error = "The new agent is not listed";
      return;
    }
    chat_agents[*index].queued_prompt = request;
    name = chat_agents[*index].name;
  } else if (const auto* agent = std::get_if<std::size_t>(&tab_prompt.choice)) {
    if (*agent >= chat_agents.size()) {
      tab_prompt.error = "That agent is gone";
      return;
    }
    if (!chat_agents[*agent].conversation) {
      tab_prompt.error = "Agent is starting";
      return;
    }
    if (auto sent = chat_agents[*agent].send_task(request); !sent) {
      tab_prompt.error = sent.error();
      return;
    }
    name = chat_agents[*agent].name;
  } else {
    return;
  }
  tab_prompt.open = false;
  tab_prompt.text.clear();
  status = fmt::format("Tab request sent to {}. The tab appears in the strip when the agent registers it.", name);
}

// --- calls from terminal agents and plugin processes ---

void Deskloom::answer_workspace_call(std::size_t workspace, local_tools::Call& call) {
  auto answer = [&](const base::Result<Value>& result) { base::ignore(call.reply.send(plugin_tools::owner_reply(result))); };
  if (call.tool == "deskloom_mcp_tools") {
    start_shared_plugins(workspace);
    base::ignore(call.reply.send(mcp_server::terminal_tool_list_reply(plugin_tool_definitions(workspace))));
    return;
  }
  if (call.tool == "deskloom_workspace") {
    if (workspace < settings().workspaces.size()) answer(workspace_snapshot_value(workspace));
    else answer(base::fail(std::string("Tool caller workspace no longer exists")));
    return;
  }
  if (call.tool == "deskloom_plugin") {
    plugin_tool_in_workspace(workspace, call.arguments, plugin_tools::BridgeReply{std::move(call.reply)});
    return;
  }
  if (call.tool == "deskloom_read_image") {
    if (workspace < settings().workspaces.size())
      image_tools::dispatch(settings().workspaces[workspace].directory, std::move(call.arguments), std::move(call.reply));
    else answer(base::fail(std::string("Tool caller workspace no longer exists")));
    return;
  }
  Reply reply = plugin_tools::BridgeReply{std::move(call.reply)};
  if (shared_plugin_call(workspace, call.tool, call.arguments, reply)) return;
  call.reply = std::move(std::get<plugin_tools::BridgeReply>(reply).sender);
  answer(base::fail(fmt::format(
      "{} is available to structured agents only; a terminal session or plugin has deskloom_plugin, deskloom_workspace "
      "and deskloom_read_image",
      call.tool)));
}

}  // namespace deskloom
