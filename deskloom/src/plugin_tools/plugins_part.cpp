/*
 * Carries out the agents' plugin calls and the Plugins page's actions on the saved entries, the
 * shared plugin processes and the page tabs. An agent's call enters through tool_in_workspace or
 * shared_call and is either answered at once or leaves its reply in a record of jobs_, which
 * step_jobs polls in later frames. Settings change only through the host's commit, given a
 * function that edits the next settings and returns whether it changed them. Where entries may
 * have been dropped or redefined, prune follows the commit. The page's functions share page_, and
 * page_step collects the checks started from it.
 */
#include "plugin_tools/plugins_part.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/fs/file.hpp"
#include "base/text.hpp"
#include "plugins/handover.hpp"
#include "plugins/manifests.hpp"

namespace plugin_tools {

namespace {

using base::json::Object;
using base::json::Value;

constexpr std::string_view list_note =
    "Enabled plugins are offered to agents launched from now on. Use call to use a plugin's tool right now; a plugin "
    "with a tab implements the verlith_panel tool.";
// Given as the refusal sentence by both the agent tool and the page.
constexpr std::string_view unwritable = "Workspace storage is not writable; the plugin was not saved";

// A missing text and a blank one both come out empty; an operation that must tell them apart, as
// update does, tests the optional itself.
std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(base::text::trim(*text)) : std::string();
}

// Gives an answer one key order however it was put together: a finished check adds "check", "tab"
// and "note" to an object that register may have begun with "id", "name" and "registered".
Value sorted(Object object) {
  Value value(std::move(object));
  base::json::sort_keys(value);
  return value;
}

bool same_tools(const std::vector<plugin_client::Tool>& a, const std::vector<plugin_client::Tool>& b) { return a == b; }

}  // namespace

// --- each frame ---

void PluginsPart::step_processes(std::size_t selected_workspace) {
  PluginHost& host = *host_;
  // The host may have no waker yet, so it is asked again in each frame until it gives one. The
  // terminals get a copy before the panels take the original.
  if (!wakes_window_) {
    if (std::function<void()> wake = host.waker()) {
      terminals_.set_wake(wake);
      panels_.set_wake(std::move(wake));
      wakes_window_ = true;
    }
  }
  // A page tab that was not drawn since the last frame is closed.
  page_tabs_.sweep();
  // Shared processes are started when the selection changes, not in every frame; prepare_launch
  // starts them as well before an agent is launched.
  if (started_for_ != selected_workspace) {
    started_for_ = selected_workspace;
    start_shared(host.settings(), selected_workspace);
  }
  // The terminals wake the window for their output and their end; a terminal that was not drawn
  // while output came is drawn now that it is shown again.
  if (terminals_.poll()) host.repaint_after(0);
  if (panels_.empty()) return;
  if (panels_.poll()) host.repaint_after(0);
  // Each list comes with its workspace id and entry id. The entry is looked up again in the next
  // settings: if it is gone, or holds the same tools already, the change returns false and nothing
  // needs writing.
  for (auto& [key, tools] : panels_.take_fresh_tool_lists()) {
    auto saved = host.commit(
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
        SaveRule{.failed = "Could not save the plugin tools: "});
    if (saved) host.succeeded(PluginHost::Request::save_tools);
    else host.refuse(PluginHost::Request::save_tools, saved.error());
  }
  // Busy or live panels are polled about ten times a second, without relying on a wake from them.
  if (panels_.any_busy() || panels_.any_live()) host.repaint_after(0.100);
}

void PluginsPart::step_jobs() {
  PluginHost& host = *host_;
  if (jobs_.empty()) return;
  // The records are taken out first, so that one appended to jobs_ while an answer is delivered
  // cannot disturb this loop. A moved-from vector has no promised content, hence the clear.
  Jobs taken = std::move(jobs_);
  jobs_.clear();
  Jobs waiting;
  for (Pending& record : taken) {
    switch (record.kind) {
      case PendingKind::Probe: {
        // Three outcomes are told apart here and in the cases below: Empty means the work still
        // runs and the record is kept, any other error means the sender is gone, and a value may
        // itself be a failure.
        auto report = record.report.try_recv();
        if (!report && report.error() == base::TryRecvError::Empty) {
          waiting.push_back(std::move(record));
          break;
        }
        if (!report) {
          deliver_reply(std::move(record.reply), base::fail(std::string("The plugin check stopped unexpectedly")));
          break;
        }
        Object answer = std::move(record.so_far);
        // A plugin that fails its check does not fail the call: the answer keeps what was done so
        // far, such as "registered", and adds the error beside it.
        if (!*report) {
          answer["check_error"] = report->error();
          answer["note"] = "The plugin did not answer the MCP handshake. Fix it and run check again; it stays registered.";
          deliver_reply(std::move(record.reply), sorted(std::move(answer)));
          break;
        }
        const plugin_client::ProbeReport& found = **report;
        bool tab = false;
        // The workspace and the entry are found by id, since the list may have changed while the
        // check ran. If the entry was removed meanwhile, nothing is saved and tab stays false, yet
        // the report is still delivered.
        auto saved = host.commit(
            [&](storage::Settings& next) -> base::Result<bool> {
              for (storage::Workspace& workspace : next.workspaces) {
                if (workspace.id.value != record.workspace) continue;
                for (storage::WorkspacePlugin& entry : workspace.plugins) {
                  if (entry.id != record.plugin) continue;
                  bool changed = false;
                  // adopt_tab is false when the caller gave "panel" in the arguments; that choice
                  // then stands even if the plugin offers a panel tool.
                  if (record.adopt_tab && found.has_panel() && !entry.panel) {
                    entry.panel = true;
                    changed = true;
                  }
                  if (!same_tools(entry.tools, found.tools)) {
                    entry.tools = found.tools;
                    changed = true;
                  }
                  // Set before returning whether or not anything changed, because the answer
                  // reports the tab's state, not the change.
                  tab = entry.panel;
                  return changed;
                }
              }
              return false;
            },
            SaveRule{.failed = "Could not save the plugin tab: "});
        if (saved) host.succeeded(PluginHost::Request::check);
        if (!saved) {
          host.refuse(PluginHost::Request::check, saved.error());
          // The settings kept what the file holds; the answer tells what they hold.
          tab = false;
          for (const storage::Workspace& workspace : host.settings().workspaces) {
            if (workspace.id.value != record.workspace) continue;
            for (const storage::WorkspacePlugin& entry : workspace.plugins) {
              if (entry.id == record.plugin) tab = entry.panel;
            }
          }
        }
        answer["check"] = plugin_tools::report_value(found);
        answer["tab"] = tab;
        answer["note"] = plugin_tools::check_note(tab, found.has_panel());
        deliver_reply(std::move(record.reply), sorted(std::move(answer)));
        break;
      }
      case PendingKind::Page: {
        auto result = record.page.try_recv();
        // The queue is looked at before the clock, so a result that has arrived is delivered even
        // when the limit has passed by the time of this frame.
        if (!result && result.error() == base::TryRecvError::Empty) {
          if (std::chrono::steady_clock::now() - record.made <= page_limit) {
            waiting.push_back(std::move(record));
          } else {
            // The sentence spells out 30 s by hand; a change of page_limit has to change it too.
            deliver_reply(std::move(record.reply),
                          base::fail(fmt::format("{}: the page did not answer within 30 s", record.label)));
          }
          break;
        }
        if (!result) {
          deliver_reply(std::move(record.reply),
                        base::fail(fmt::format("{}: the page tab went away before answering", record.label)));
          break;
        }
        // A result that is not JSON is given as the text it is.
        auto parsed = base::json::parse(*result);
        Object answer;
        answer.emplace("operation", record.label);
        // A result of {"n":1} is answered as an object and hello as the text "hello". The text is
        // moved out only on the branch where parsing failed, so neither value is used twice.
        answer.emplace("result", parsed ? std::move(*parsed) : Value(std::move(*result)));
        deliver_reply(std::move(record.reply), Value(std::move(answer)));
        break;
      }
      // Both kinds wait on the same type of answer and differ in delivery: a shared call goes out
      // in the tool-result form, a call of the agent tool as an object with the text and the
      // tool's name.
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
          if (shared) deliver_text(std::move(record.reply), base::fail(gone));
          else deliver_reply(std::move(record.reply), base::fail(gone));
          break;
        }
        if (shared) {
          deliver_text(std::move(record.reply), *answer);
        } else if (*answer) {
          // Only the text is passed on here; pictures travel through tool_result_value, which the
          // shared calls use.
          Object value;
          value.emplace("text", (*answer)->text);
          value.emplace("tool", record.label);
          deliver_reply(std::move(record.reply), Value(std::move(value)));
        } else {
          // The failure is prefixed with the tool's name, while a shared call's failure is passed
          // on just as the plugin gave it.
          deliver_reply(std::move(record.reply), base::fail(fmt::format("{}: {}", record.label, answer->error())));
        }
        break;
      }
    }
  }
  // Records made while answering (none today) follow the ones that kept waiting.
  for (Pending& made : jobs_) waiting.push_back(std::move(made));
  jobs_ = std::move(waiting);
  // A record may have been made without a waker, and a page that passes its limit sends nothing at
  // all, so waiting records are looked at again after 0.1 s.
  if (!jobs_.empty()) host.repaint_after(0.100);
}

// --- answers ---

void PluginsPart::deliver_reply(Reply reply, const base::Result<Value>& result) {
  PluginHost& host = *host_;
  // The reply is taken by value and used up by this one answer. Reply has two alternatives, so
  // what is not a bridge reply is a Codex one; a third alternative would make the std::get below
  // throw.
  if (auto* bridge = std::get_if<BridgeReply>(&reply)) {
    base::ignore(bridge->sender.send(owner_reply(result)));
    return;
  }
  host.finish_codex(std::get<CodexReply>(reply), result);
}

void PluginsPart::deliver_text(Reply reply, const plugin_panels::ToolAnswer& result) {
  PluginHost& host = *host_;
  if (auto* bridge = std::get_if<BridgeReply>(&reply)) {
    base::ignore(bridge->sender.send(owner_reply(tool_result_value(result))));
    return;
  }
  // A Codex tool answer is text alone.
  base::Result<std::string> text = base::fail(result ? std::string() : result.error());
  // A good answer was given an empty failure as its starting value above, and that is replaced
  // here before the host sees it.
  if (result) text = result->text;
  host.finish_codex_text(std::get<CodexReply>(reply), text);
}

// --- the agent tool ---

void PluginsPart::tool_in_workspace(std::size_t workspace, const Value& arguments, Reply reply) {
  PluginHost& host = *host_;
  // tool_inner gets the reply by reference and moves from it only on the paths that return
  // nothing. Whenever it returns an answer the reply is still whole and is spent here; a new
  // operation has to keep to this.
  auto answer = tool_inner(workspace, arguments, reply);
  if (answer) deliver_reply(std::move(reply), *answer);
  // The answers' step ran earlier in this frame: a record made now is first looked at in a later
  // one, which nothing else may ask for.
  else host.repaint_after(0.100);
}

std::optional<base::Result<Value>> PluginsPart::tool_inner(std::size_t index,
                                                           const Value& arguments, Reply& reply) {
  PluginHost& host = *host_;
  // These are the host's settings as they stand now. Operations that read entries after a commit
  // ask the host again or use their own copies.
  const storage::Settings& settings = host.settings();
  using Answer = std::optional<base::Result<Value>>;
  auto refuse = [](std::string text) -> Answer { return base::Result<Value>(base::fail(std::move(text))); };
  if (index >= settings.workspaces.size()) return refuse("The caller's workspace no longer exists");
  auto read = plugin_tools::read_operation(arguments);
  if (!read) return refuse("Invalid deskloom_plugin arguments: " + read.error());
  const plugin_tools::Operation& op = *read;
  const storage::Workspace& place = settings.workspaces[index];
  // Copied, like the id and the name below, because they are still used after a commit, when the
  // host's settings may have been replaced.
  const std::string folder = place.directory;
  const std::uint64_t workspace_id = place.id.value;
  const std::string name = trimmed(op.name);
  // May be empty, so it is tested before it is set on a receiver.
  const std::function<void()> wake = host.waker();

  // Writes the workspace's plugin list as `change` leaves it; nothing stays when it is refused or
  // its write fails. The agent is told the outcome of the write itself, so it waits for it.
  auto save_plugins = [&](const std::function<base::Result<bool>(storage::Settings&)>& change) {
    return host.commit(change, SaveRule{.failed = "Could not save the workspace plugins: ",
                                        .refusal = unwritable,
                                        .awaited = true});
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
    // Syncs as a scan that was asked for: tabs found in new files are enabled at once, unlike
    // those found at start-up.
    auto summary = sync_tab_manifests(index);
    if (!summary) return refuse(summary.error());
    base::json::Array tabs;
    // Read from the host again, so the entries just added are included. Entries with an empty
    // manifest were not defined by a file and are left out.
    for (const storage::WorkspacePlugin& entry : host.settings().workspaces[index].plugins) {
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
    // Either one is enough, and both may be given; the command then decides below that the plugin
    // is checked.
    if (url.empty() && command.empty())
      return refuse("Give the plugin a command (an MCP server to start) or a url (a web page tab)");
    storage::WorkspacePlugin entry;
    entry.url = url;
    entry.server.name = name;
    entry.server.command = command;
    entry.server.args = op.args.value_or(std::vector<std::string>{});
    entry.server.env = op.env.value_or(std::map<std::string, std::string>{});
    entry.enabled = true;
    // Without "panel" a url turns the tab on and a command alone leaves it off until the check.
    // With panel=false the tab stays off, because start_probe below is then told not to adopt one.
    entry.panel = op.panel.value_or(!url.empty());
    entry.private_ = op.private_.value_or(false);
    // The checks run before the commit, so each has its own sentence and a refused registration
    // never reaches the settings writer.
    if (auto valid = entry.validate(); !valid) return refuse(valid.error());
    for (const storage::WorkspacePlugin& other : place.plugins) {
      if (other.server.name == name)
        return refuse(fmt::format("A plugin named \"{}\" already exists; use update or choose another name", name));
    }
    if (place.plugins.size() >= plugin_tools::max_plugins) return refuse("Each workspace supports up to 32 plugins");
    auto saved = save_plugins([&](storage::Settings& next) -> base::Result<bool> {
      // The captured entry receives the id, so the answer and the check record below name the
      // entry that was saved.
      entry.id = next.allocate_agent_id();
      next.workspaces[index].plugins.push_back(entry);
      return true;
    });
    if (!saved) return refuse(saved.error());
    Object answer;
    answer.emplace("id", entry.id);
    answer.emplace("name", name);
    answer.emplace("registered", true);
    // Without a command there is no process to check, so a web page is answered at once.
    if (command.empty()) {
      answer.emplace("kind", "page");
      answer.emplace("note", "The web page tab is in the workspace strip now. Use navigate, eval and page_text to drive it.");
      answer.emplace("tab", true);
      return base::Result<Value>(sorted(std::move(answer)));
    }
    // The answer so far and the reply move into the record, and the call is answered when
    // step_jobs sees the report.
    plugin_tools::start_probe(entry.server, folder, workspace_id, entry.id, !op.panel.has_value(), std::move(answer),
                              std::move(reply), jobs_, checks_, wake);
    return std::nullopt;
  }

  if (op.operation == "update") {
    // Points into the host's settings and is read only before the commit; afterwards the copy
    // takes its place.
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
    // Changes go to a copy, so a refusal leaves the entry alone. The given name only selects the
    // entry: an update cannot rename it.
    storage::WorkspacePlugin copy = *stored;
    if (op.command) copy.server.command = trimmed(op.command);
    if (op.args) copy.server.args = *op.args;
    if (op.env) copy.server.env = *op.env;
    if (op.panel) copy.panel = *op.panel;
    if (op.enabled) copy.enabled = *op.enabled;
    if (op.private_) copy.private_ = *op.private_;
    if (op.url) {
      copy.url = trimmed(op.url);
      // A new address turns the tab on unless the caller says otherwise; an empty one clears the
      // address and leaves the tab switch alone.
      if (!copy.url.empty()) copy.panel = op.panel.value_or(true);
    }
    if (auto valid = copy.validate(); !valid) return refuse(valid.error());
    // Worked out before the save, while stored still shows the old definition. Changes to switches
    // or to the address alone do not count and start no check.
    const bool definition_changed = !(copy.server == stored->server) && !copy.server.command.empty();
    // The tools a check found belong to the definition it checked: a tab asked of that same
    // program, which offers no panel tool, would show only the tool's absence.
    if (copy.panel && !stored->panel && !definition_changed && plugin_tools::lacks_panel_tool(copy)) {
      // Reached, for example, with panel=true alone after a check listed tools without the panel
      // tool. The same request with a new command passes, and the new check tells what that
      // program offers.
      return refuse(plugin_tools::no_tab_sentence(name));
    }
    auto saved = save_plugins([&](storage::Settings& next) -> base::Result<bool> {
      // The place found above still holds: nothing between the search and this commit changes the
      // list.
      next.workspaces[index].plugins[position] = copy;
      return true;
    });
    if (!saved) return refuse(saved.error());
    // Runs after the save, so that it works from the entry's new state and not the old one.
    prune(host.settings());
    Object answer;
    answer.emplace("plugin", plugin_tools::plugin_summary(copy));
    answer.emplace("updated", true);
    // A disabled plugin is saved without being started, even when its command changed.
    if (definition_changed && copy.enabled) {
      plugin_tools::start_probe(copy.server, folder, workspace_id, copy.id, !op.panel.has_value(), std::move(answer),
                                std::move(reply), jobs_, checks_, wake);
      return std::nullopt;
    }
    return base::Result<Value>(Value(std::move(answer)));
  }

  if (op.operation == "remove") {
    bool found = false;
    // Looked up before the commit, so a wrong name gets its own sentence instead of a removal that
    // removes nothing.
    for (const storage::WorkspacePlugin& entry : place.plugins) found = found || entry.server.name == name;
    if (!found) return refuse(fmt::format("No plugin named \"{}\" in this workspace", name));
    auto saved = save_plugins([&](storage::Settings& next) -> base::Result<bool> {
      std::erase_if(next.workspaces[index].plugins,
                    [&](const storage::WorkspacePlugin& entry) { return entry.server.name == name; });
      return true;
    });
    if (!saved) return refuse(saved.error());
    prune(host.settings());
    Object answer;
    answer.emplace("name", name);
    answer.emplace("removed", true);
    return base::Result<Value>(Value(std::move(answer)));
  }

  // The operations on one existing entry.
  auto named = plugin_tools::plugin_named(settings.workspaces, index, name);
  if (!named) return refuse(named.error());
  // plugin_named returns a copy, so the entry stays readable whatever the calls below do to the
  // settings.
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
    // The check runs the plugin on a worker of its own, so the shared process is closed first; a
    // later call asks panels_ for one again.
    panels_.close({workspace_id, entry.id});
    // Adoption is always on here: "check" may switch the tab on even if it was switched off
    // before.
    plugin_tools::start_probe(entry.server, folder, workspace_id, entry.id, true, Object(), std::move(reply),
                              jobs_, checks_, wake);
    return std::nullopt;
  }

  if (op.operation == "call") {
    if (!entry.enabled)
      return refuse(fmt::format("Plugin \"{}\" is disabled; update it with enabled=true first", entry.server.name));
    if (entry.server.command.empty())
      return refuse(
          fmt::format("Plugin \"{}\" is a web page tab with no tools; use navigate, eval or page_text", entry.server.name));
    const std::string tool = trimmed(op.tool);
    // A missing tool gives an empty text and stops at the first test, so the optional is read only
    // when it holds a value. The limit counts the bytes as given, spaces around the name included.
    if (tool.empty() || op.tool->size() > 256) return refuse("Name the plugin tool to call");
    // Left-out arguments reach the plugin as an empty object, not as null.
    Value call_arguments = base::json::Object();
    if (op.arguments) {
      if (!op.arguments->is_object()) return refuse("arguments must be a JSON object");
      call_arguments = *op.arguments;
    }
    const plugin_panels::Key key{workspace_id, entry.id};
    // A plugin whose process ended earlier is restarted here, so one crash does not fail the calls
    // after it. The panel is fetched only afterwards and tested, since it may still be missing.
    if (panels_.process(key, entry.server, folder, false).stopped()) panels_.restart(key, folder);
    plugin_panels::Panel* panel = panels_.get_mut(key);
    if (!panel) return refuse("The plugin process is not available");
    Pending pending;
    pending.kind = PendingKind::Call;
    pending.answer = panel->call_tool(tool, std::move(call_arguments));
    // Only shortens the wait: without a waker the record is still polled by step_jobs.
    if (wake) pending.answer.set_on_send(wake);
    pending.label = tool;
    pending.reply = std::move(reply);
    jobs_.push_back(std::move(pending));
    return std::nullopt;
  }

  if (op.operation == "navigate") {
    const std::string url = trimmed(op.url);
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      return refuse("navigate needs an http:// or https:// address");
    if (auto shown = page_navigate(index, entry.id, url); !shown) return refuse(shown.error());
    Object answer;
    answer.emplace("name", entry.server.name);
    answer.emplace("navigated", true);
    answer.emplace("url", url);
    return base::Result<Value>(sorted(std::move(answer)));
  }

  // "eval" and "page_text": the script's result comes from the page tab.
  std::string_view script = page_text_script;
  if (op.operation == "eval") {
    // The optional is read without a test here, which relies on read_operation having refused an
    // eval that has no script. Only blank scripts are left to catch.
    if (base::text::trim(*op.script).empty()) return refuse("eval needs a script");
    script = *op.script;
  }
  // The script is a view, into the constant or into the arguments read above, and both live until
  // this call returns.
  auto result = page_evaluate(index, entry.id, script);
  if (!result) return refuse(result.error());
  Pending pending;
  pending.kind = PendingKind::Page;
  pending.page = std::move(*result);
  if (wake) pending.page.set_on_send(wake);
  pending.label = op.operation;
  pending.reply = std::move(reply);
  // The page limit counts from here. Only page records use it; plugin calls and checks have no
  // time limit in step_jobs.
  pending.made = std::chrono::steady_clock::now();
  jobs_.push_back(std::move(pending));
  return std::nullopt;
}

// --- page tabs ---

namespace {

constexpr std::string_view no_page_tab = "This plugin has no tab; register it with a url or turn its tab on";

// The place of the entry with id `plugin` in the workspace, when it shows a tab; else why not.
base::Result<std::size_t> tab_place(const storage::Workspace& workspace, std::uint64_t plugin) {
  for (std::size_t k = 0; k < workspace.plugins.size(); ++k) {
    const storage::WorkspacePlugin& entry = workspace.plugins[k];
    if (entry.id != plugin) continue;
    // Leaves the loop for the same sentence an unknown id gets: in both cases there is no tab to
    // show.
    if (!entry.panel) break;
    // A switched-off plugin's tab is not in the strip: showing it would show the campus.
    if (!entry.enabled)
      return base::failf("Plugin \"{}\" is disabled; update it with enabled=true first", entry.server.name);
    return k;
  }
  return base::fail(std::string(no_page_tab));
}

}  // namespace

base::Result<base::Receiver<std::string>> PluginsPart::page_evaluate(std::size_t index, std::uint64_t plugin,
                                                                     std::string_view script) {
  PluginHost& host = *host_;
  if (index >= host.settings().workspaces.size()) return base::fail(std::string("The caller's workspace no longer exists"));
  const storage::Workspace& workspace = host.settings().workspaces[index];
  // An open tab runs the script right away, without the tests of tab_place. step_processes closes
  // tabs that were not drawn, so what is found here was on screen recently.
  if (const PageTab* open = page_tabs_.find({workspace.id.value, plugin})) return open->evaluate(script);
  auto place = tab_place(workspace, plugin);
  if (!place) return base::fail(place.error());
  // A page that is only opening cannot answer yet, so no record is made: the tab is brought up and
  // the agent is told to try again.
  host.show_plugin_tab(index, *place);
  return base::fail(std::string("The page tab was not open; it is opening now, retry in a moment"));
}

// Without a web view the address is not loaded: the tab is shown with it in its address field.
base::Status PluginsPart::page_navigate(std::size_t index, std::uint64_t plugin, std::string_view url) {
  PluginHost& host = *host_;
  if (index >= host.settings().workspaces.size()) return base::fail(std::string("The caller's workspace no longer exists"));
  const storage::Workspace& workspace = host.settings().workspaces[index];
  // Tested before page_tabs_ is touched, so a disabled plugin or one without a tab is not given an
  // address.
  auto place = tab_place(workspace, plugin);
  if (!place) return base::fail(place.error());
  page_tabs_.navigate({workspace.id.value, plugin}, url);
  host.show_plugin_tab(index, *place);
  return {};
}

bool PluginsPart::shared_call(std::size_t index, std::string_view tool, const Value& arguments,
                              Reply& reply) {
  PluginHost& host = *host_;
  // False means the tool is none of this workspace's plugin tools and the reply is untouched,
  // still the caller's to answer. True means the reply was used, even when the call failed.
  if (index >= host.settings().workspaces.size()) return false;
  const storage::Workspace& place = host.settings().workspaces[index];
  // The same function names the tools in tool_definitions, so a name an agent was given leads back
  // to the plugin's id and to the tool's own name.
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
  // Arguments that are not an object, such as null, become an empty object here, while the "call"
  // operation refuses them.
  if (arguments.is_object() && !arguments.get_object().empty()) call_arguments = arguments;
  if (panels_.process(key, server, folder, false).stopped()) panels_.restart(key, folder);
  plugin_panels::Panel* panel = panels_.get_mut(key);
  if (!panel) {
    deliver_text(std::move(reply), base::fail(std::string("The plugin process is not available")));
    return true;
  }
  Pending pending;
  pending.kind = PendingKind::SharedCall;
  // The plugin is called with its own name for the tool; the label below keeps the exposed name,
  // which the agent knows and which the sentence about a stopped plugin shows.
  pending.answer = panel->call_tool(match->tool, std::move(call_arguments));
  if (std::function<void()> wake = host.waker()) pending.answer.set_on_send(std::move(wake));
  pending.label = std::string(tool);
  pending.reply = std::move(reply);
  jobs_.push_back(std::move(pending));
  // The record has to be looked at in a later frame, which may not come by itself when there is no
  // waker.
  host.repaint_after(0.100);
  return true;
}

void PluginsPart::start_shared(const storage::Settings& settings, std::size_t index) {
  if (index >= settings.workspaces.size()) return;
  const storage::Workspace& place = settings.workspaces[index];
  for (const storage::WorkspacePlugin& entry : place.plugins) {
    // Web pages have no process to start. Private plugins are left out too, but the "call"
    // operation still starts one when it is asked for.
    if (!entry.enabled || entry.server.command.empty() || entry.private_) continue;
    panels_.process({place.id.value, entry.id}, entry.server, place.directory, false);
  }
}

std::vector<Value> PluginsPart::tool_definitions(const storage::Settings& settings, std::size_t index) {
  if (index >= settings.workspaces.size()) return {};
  return plugins::tool_definitions(plugins::exposed_tools(settings.workspaces[index].plugins));
}

void PluginsPart::prepare_launch(const storage::Settings& settings, base::process::EnvPairs& env, std::size_t index) {
  if (index >= settings.workspaces.size()) return;
  // The shared processes are asked for before the environment is prepared, so they are already
  // starting when the agent is launched.
  start_shared(settings, index);
  plugins::prepare_agent_environment(env, settings.workspaces[index].plugins);
}

// --- tab files ---

base::Result<std::string> PluginsPart::sync_tab_manifests(std::size_t index) {
  auto synced = sync_tab_manifests(index, SyncCause::Asked, SaveRule{});
  if (!synced) return base::fail(std::move(synced.error()));
  // The count of switched-off entries is dropped, as a scan that was asked for switches none off.
  return std::move(synced->summary);
}

base::Result<TabSync> PluginsPart::sync_tab_manifests(std::size_t index, SyncCause cause, SaveRule rule) {
  PluginHost& host = *host_;
  if (index >= host.settings().workspaces.size()) return base::fail(std::string("The workspace no longer exists"));
  const std::string folder = host.settings().workspaces[index].directory;
  // The files are read before the commit, so the change itself works from one fixed result.
  const std::vector<plugins::FoundTab> found = plugins::scan_tab_manifests(folder);
  std::size_t added = 0, updated = 0, removed = 0, switched_off = 0;
  std::vector<std::string> problems;
  // At start-up a new tab file, or one whose command, arguments or environment changed, leaves its
  // plugin switched off until someone enables it. A scan that was asked for enables new ones and
  // leaves the switch of known ones alone.
  const bool at_start = cause == SyncCause::StartUp;
  auto saved = host.commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        std::vector<storage::WorkspacePlugin>& entries = next.workspaces[index].plugins;
        const std::size_t before = entries.size();
        // Removal comes first, so the places it frees count for the limit below. A file that is
        // present but unreadable as a manifest is still in found, so its entry stays with its old
        // definition.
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
          // Trimmed before it is compared and stored, so spaces around the address do not look
          // like a change at each scan.
          const std::string url(base::text::trim(manifest.url));
          auto same_file = std::find_if(entries.begin(), entries.end(),
                                        [&](const storage::WorkspacePlugin& entry) { return entry.manifest == tab.path; });
          // The path identifies the entry: a changed file updates it in place, and its id and
          // listed tools are kept. An unchanged file is passed over and not counted.
          if (same_file != entries.end()) {
            if (same_file->server == *resolved && same_file->url == url && same_file->panel == manifest.panel &&
                same_file->private_ == manifest.private_)
              continue;
            // A reference to the old definition, so the comparison has to come before the
            // assignment below. A new name, address or tab switch alone does not switch the plugin
            // off.
            const plugins::PluginServer& was = same_file->server;
            if (at_start && same_file->enabled &&
                (was.command != resolved->command || was.args != resolved->args || was.env != resolved->env)) {
              same_file->enabled = false;
              ++switched_off;
            }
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
            // Only a clash with an entry added by hand is reported; a name held by another file's
            // entry is passed over.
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
          entry.enabled = !at_start;
          // Adds one at start-up and nothing otherwise.
          switched_off += at_start;
          entry.panel = manifest.panel;
          entry.private_ = manifest.private_;
          entry.url = url;
          entry.manifest = tab.path;
          entry.server = *resolved;
          entries.push_back(std::move(entry));
          ++added;
        }
        // Problems alone change no entry, so they reach the summary without a write.
        if (added + updated + removed == 0) return false;
        // Checked here as well as by the save: a run that keeps its change unsaved must not hold
        // settings that no save would accept (a tab renamed onto another entry's name).
        if (auto valid = next.validate(); !valid) return base::fail(std::move(valid.error()));
        return true;
      },
      rule);
  if (!saved) return base::fail(saved.error());
  if (added + updated + removed > 0) prune(host.settings());
  std::string summary = fmt::format("{} added, {} updated, {} removed", added, updated, removed);
  if (!problems.empty()) {
    summary += " · ";
    // With one tab added and one past the limit the summary reads "1 added, 0 updated, 0 removed ·
    // tabs/x: workspace plugin limit reached"; further problems follow after "; ".
    for (std::size_t k = 0; k < problems.size(); ++k) summary += (k ? "; " : "") + problems[k];
  }
  return TabSync{std::move(summary), switched_off};
}

// --- the Plugins page ---

namespace {

// The entry with that id in the workspace at that place.
storage::WorkspacePlugin* entry_with_id(storage::Settings& settings, std::size_t workspace, std::uint64_t plugin) {
  // The pointer leads into the settings passed in, so it is good only inside the change that
  // looked it up. A workspace that is gone gives null, just as a missing entry does.
  if (workspace >= settings.workspaces.size()) return nullptr;
  for (storage::WorkspacePlugin& entry : settings.workspaces[workspace].plugins) {
    if (entry.id == plugin) return &entry;
  }
  return nullptr;
}

}  // namespace

bool PluginsPart::change_from_page(const std::function<base::Result<bool>(storage::Settings&)>& change) {
  auto saved = host_->commit(change, SaveRule{.failed = "Could not save the workspace plugins: ", .refusal = unwritable});
  // True means only that the commit gave no error, not that something changed. An old error is
  // left standing on success; the callers that want it gone clear it themselves.
  if (!saved) {
    page_.error = saved.error();
    return false;
  }
  // Processes, tab terminals and tabs of entries gone, switched off or redefined go with them.
  prune(host_->settings());
  return true;
}

void PluginsPart::page_step(std::size_t workspace) {
  PluginHost& host = *host_;
  if (workspace >= host.settings().workspaces.size()) return;
  // Bound before the loop, so the checks read below belong to this workspace; those of another one
  // are forgotten with their receivers.
  page_.bind(host.settings().workspaces[workspace].id.value);
  bool running = false;
  for (auto& [plugin, probe] : page_.probes) {
    if (!probe.running) continue;
    auto got = probe.running->try_recv();
    if (!got && got.error() == base::TryRecvError::Empty) {
      running = true;
      continue;
    }
    // Letting go of the receiver marks the check as finished, so its result is taken and adopted
    // only once.
    probe.running.reset();
    if (!got) {
      probe.result = base::Result<plugin_client::ProbeReport>(base::fail(std::string("The check stopped unexpectedly")));
      continue;
    }
    probe.result = std::move(*got);
    // A failed check keeps its result for the page but changes no entry.
    if (!*probe.result) continue;
    const plugin_client::ProbeReport& report = **probe.result;
    const std::uint64_t id = plugin;
    change_from_page([&](storage::Settings& next) -> base::Result<bool> {
      storage::WorkspacePlugin* entry = entry_with_id(next, workspace, id);
      // The entry may have been removed while the check ran; null then counts as no change.
      return entry && adopt_check(report, *entry, page_.panel_applied);
    });
  }
  if (running) host.repaint_after(0.25);
}

void PluginsPart::save_page_form(std::size_t workspace) {
  if (!page_.form) return;
  const PluginForm form = *page_.form;
  std::string notice;
  const bool saved = change_from_page([&](storage::Settings& next) -> base::Result<bool> {
    auto done = save_form(form, next, workspace);
    if (!done) return base::fail(done.error());
    // Held back until the commit has succeeded, so a refused save shows no notice of success.
    notice = done->notice;
    return true;
  });
  // After a refusal the form stays open with its texts, beside the error that change_from_page
  // set.
  if (!saved) return;
  // An earlier check spoke of the old definition. If it is still running its receiver goes too,
  // and its report is never adopted.
  if (form.editing) page_.probes.erase(*form.editing);
  page_.form.reset();
  page_.error.clear();
  page_.notice = std::move(notice);
}

void PluginsPart::set_plugin_flag(std::size_t workspace, std::uint64_t plugin, PluginFlag flag, bool value) {
  change_from_page([&](storage::Settings& next) -> base::Result<bool> {
    storage::WorkspacePlugin* entry = entry_with_id(next, workspace, plugin);
    if (!entry) return false;
    bool& field = flag == PluginFlag::enabled ? entry->enabled : flag == PluginFlag::panel ? entry->panel : entry->private_;
    // A switch set to the value it already has returns false and asks for no write.
    if (field == value) return false;
    field = value;
    return true;
  });
}

void PluginsPart::remove_from_page(std::size_t workspace, std::uint64_t plugin) {
  const bool removed = change_from_page([&](storage::Settings& next) -> base::Result<bool> {
    if (workspace >= next.workspaces.size()) return false;
    return std::erase_if(next.workspaces[workspace].plugins,
                         [&](const storage::WorkspacePlugin& entry) { return entry.id == plugin; }) > 0;
  });
  if (!removed) return;
  // State that names the removed entry goes with it; a form still editing it could only be refused
  // by save_form. A form for a new plugin holds no id and so never matches.
  page_.probes.erase(plugin);
  page_.confirm_remove.reset();
  if (page_.form && page_.form->editing == plugin) page_.form.reset();
}

void PluginsPart::import_mcp_json(std::size_t workspace) {
  const storage::Settings& settings = host_->settings();
  if (workspace >= settings.workspaces.size()) return;
  const std::filesystem::path path = std::filesystem::path(settings.workspaces[workspace].directory) / ".mcp.json";
  // The read is bounded by the limit for tab files, and the sentence below names it as 1 MiB by
  // hand, so the two have to change together.
  auto text = base::fs::read_bounded(path, plugins::max_tab_manifest_bytes);
  if (!text) {
    page_.error = text.error().kind == base::fs::ReadFailureKind::TooLarge
                      ? ".mcp.json is larger than 1 MiB"
                      : "Could not read .mcp.json: " + text.error().sentence;
    return;
  }
  auto imported = plugins::import_mcp_json(*text);
  if (!imported) {
    page_.error = imported.error();
    return;
  }
  McpAdded added;
  const bool saved = change_from_page([&](storage::Settings& next) -> base::Result<bool> {
    // The import's own left-out notes open the list of skipped servers, and add_imported appends
    // the names taken and those past the limit.
    added = add_imported(imported->plugins, imported->left_out, next, workspace);
    return added.added > 0;
  });
  if (!saved) return;
  page_.error.clear();
  page_.notice = added.notice;
}

void PluginsPart::check_from_page(std::size_t workspace, std::uint64_t plugin) {
  const storage::Settings& settings = host_->settings();
  if (workspace >= settings.workspaces.size()) return;
  for (const storage::WorkspacePlugin& entry : settings.workspaces[workspace].plugins) {
    // An entry without a command has no process, so asking to check it does nothing.
    if (entry.id != plugin || entry.server.command.empty()) continue;
    PageProbe probe;
    probe.running = plugin_tools::start_check(entry.server, settings.workspaces[workspace].directory, checks_, host_->waker());
    probe.started = base::mono_now();
    // Replaces an earlier check of the same plugin together with its receiver, so a late older
    // report cannot overwrite the newer one. Unlike the agent's "check", this leaves the shared
    // process running.
    page_.probes[plugin] = std::move(probe);
    host_->repaint_after(0.25);
  }
}

}  // namespace plugin_tools
