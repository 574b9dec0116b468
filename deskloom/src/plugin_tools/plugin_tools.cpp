/*
 * Turns plugin entries, probe reports and tool results into the JSON an agent receives, and starts
 * plugin probes without waiting for them. start_check runs a probe on a worker and returns the
 * receiver of its result; start_probe stores that receiver in a Pending, together with the reply
 * and the data gathered so far, and queues it in jobs. The remaining helpers look a plugin up by
 * name, word the note after a check and decide whether an entry offers a tab.
 */
#include "plugin_tools/plugin_tools.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/worker.hpp"
#include "image_tools/image_tools.hpp"

namespace plugin_tools {

using base::json::Array;
using base::json::Object;

// Of the environment only the names are given, not the values; the arguments are given in full.
Value plugin_summary(const storage::WorkspacePlugin& entry) {
  Array args;
  for (const std::string& arg : entry.server.args) args.emplace_back(arg);
  Array env_keys;
  for (const auto& [key, value] : entry.server.env) env_keys.emplace_back(key);
  Array tools;
  for (const plugin_client::Tool& tool : entry.tools) tools.emplace_back(tool.name);
  Object out;
  out.emplace("args", std::move(args));
  out.emplace("command", entry.server.command);
  out.emplace("enabled", entry.enabled);
  out.emplace("env_keys", std::move(env_keys));
  out.emplace("id", entry.id);
  // A url alone decides the kind. An enabled entry that is not private and has both a url and a
  // command is therefore a "page" that is also "shared", while one with only a url is not shared.
  out.emplace("kind", entry.url.empty() ? "mcp" : "page");
  out.emplace("manifest", entry.manifest);
  out.emplace("name", entry.server.name);
  out.emplace("private", entry.private_);
  out.emplace("shared", entry.enabled && !entry.server.command.empty() && !entry.private_);
  out.emplace("tab", entry.panel);
  out.emplace("tools", std::move(tools));
  out.emplace("url", entry.url);
  return out;
}

Object report_value(const plugin_client::ProbeReport& report) {
  Array tools;
  for (const plugin_client::Tool& tool : report.tools) {
    Object entry;
    entry.emplace("description", tool.description);
    entry.emplace("name", tool.name);
    tools.emplace_back(std::move(entry));
  }
  Object out;
  out.emplace("panel", report.has_panel());
  out.emplace("protocol", report.protocol_version);
  out.emplace("server", report.server_name);
  out.emplace("tools", std::move(tools));
  out.emplace("version", report.server_version);
  return out;
}

// A failure takes the same shape as an answer: its error text becomes the one content item and
// "isError" is true.
Value tool_result_value(const base::Result<plugin_client::ToolContent>& result) {
  auto text_item = [](std::string_view text) { return Value(Object{{"text", text}, {"type", "text"}}); };
  Array content;
  content.emplace_back(text_item(result ? result->text : result.error()));
  if (result) {
    // What the bridge's reply line leaves for pictures once the text and the envelope are in.
    const std::size_t envelope = 1024;
    // Twice the text's size is set aside, as JSON escapes such as \n make two bytes of one: a text
    // of 1000 bytes reserves 1024 + 2000 = 3024. The min keeps the unsigned subtraction from
    // wrapping, so a very long text leaves a room of 0 and no picture fits.
    std::size_t room = local_tools::max_reply_line - std::min(local_tools::max_reply_line,
                                                              envelope + 2 * result->text.size());
    for (const Value& image : result->images) {
      const std::size_t size = base::json::to_compact(image).value_or("").size();
      // Pictures are fitted in order, and one too large does not stop later ones. With a room of
      // 500, sizes 300, 250 and 100 keep the first and the third, and a note stands in place of
      // the second.
      if (size < room) {
        room -= size;
        content.push_back(image);
      } else {
        content.emplace_back(text_item(fmt::format(
            "A picture of the answer was left out: {} bytes, more than an agent's tool answer carries", size)));
      }
    }
  }
  Object mcp;
  mcp.emplace("content", std::move(content));
  mcp.emplace("isError", !result.has_value());
  Object out;
  out.emplace("mcp", std::move(mcp));
  return out;
}

local_tools::OwnerReply owner_reply(const base::Result<Value>& result) { return image_tools::reply(result); }

// `workspace` is an index into `workspaces` and must be in range. The asked name is trimmed, then
// compared exactly, case included; the first match wins. The entry is returned as a copy, so
// changing it does not change the workspace.
base::Result<storage::WorkspacePlugin> plugin_named(const std::vector<storage::Workspace>& workspaces,
                                                    std::size_t workspace, std::string_view name) {
  const std::string_view trimmed = base::text::trim(name);
  for (const storage::WorkspacePlugin& entry : workspaces[workspace].plugins) {
    if (entry.server.name == trimmed) return entry;
  }
  return base::failf("No plugin named \"{}\" in this workspace", trimmed);
}

base::Receiver<base::Result<plugin_client::ProbeReport>> start_check(const plugins::PluginServer& server,
                                                                     const std::string& folder,
                                                                     base::WorkerGroup& workers,
                                                                     const std::function<void()>& wake) {
  auto [sender, receiver] = base::oneshot<base::Result<plugin_client::ProbeReport>>();
  // Set before the worker starts, so even a probe that ends at once finds the callback in place.
  if (wake) receiver.set_on_send(wake);
  // A receiver already dropped (the page moved on) makes the send fail, which is ignored.
  base::ignore(workers.start(
      "plugin-check",
      [](plugins::PluginServer server, std::string folder, base::OneshotSender<base::Result<plugin_client::ProbeReport>> out) {
        // Works on the lambda's own by-value parameters, not on the references start_check was
        // given.
        base::ignore(out.send(plugin_client::probe(server, folder, probe_limit)));
      },
      server, folder, std::move(sender)));
  // A structured binding is not moved implicitly on return, so the move is written out.
  return std::move(receiver);
}

void start_probe(const plugins::PluginServer& server, const std::string& folder, std::uint64_t workspace,
                 std::uint64_t plugin, bool adopt_tab, Object so_far, Reply reply, Jobs& jobs,
                 base::WorkerGroup& workers, const std::function<void()>& wake) {
  auto receiver = start_check(server, folder, workers, wake);
  Pending pending;
  pending.kind = PendingKind::Probe;
  // Nothing is answered in this function: the reply moves into the queued job and waits there with
  // the receiver.
  pending.reply = std::move(reply);
  pending.report = std::move(receiver);
  pending.workspace = workspace;
  pending.plugin = plugin;
  pending.so_far = std::move(so_far);
  pending.adopt_tab = adopt_tab;
  jobs.push_back(std::move(pending));
}

// The tab is mentioned only when both flags hold; with either false the note speaks of the tools
// alone.
std::string_view check_note(bool tab, bool has_panel) {
  if (tab && has_panel)
    return "The plugin answers and has a workspace tab. Agents launched from now on get its tools natively; use "
           "deskloom_plugin call to use them from this session.";
  return "The plugin answers. Agents launched from now on get its tools natively; use deskloom_plugin call to use them "
         "from this session.";
}

// An empty tool list counts as not known yet rather than as lacking, and an entry with a url never
// lacks the tool, since it shows a page instead.
bool lacks_panel_tool(const storage::WorkspacePlugin& entry) {
  return entry.url.empty() && !entry.tools.empty() &&
         std::none_of(entry.tools.begin(), entry.tools.end(),
                      [](const plugin_client::Tool& tool) { return tool.name == plugin_panels::panel_tool; });
}

// An enabled entry with its tab switched on thus offers it even before any tools are recorded.
bool offers_tab(const storage::WorkspacePlugin& entry) {
  return entry.enabled && entry.panel && !lacks_panel_tool(entry);
}

// Fits only the lacks_panel_tool case; offers_tab is also false for a disabled entry or one with
// its tab off, where this reason would be untrue.
std::string no_tab_sentence(std::string_view name) {
  return fmt::format("Plugin \"{}\" offers no tab: none of its tools is {}", name, plugin_panels::panel_tool);
}

}  // namespace plugin_tools
