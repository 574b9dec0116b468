// The plugins part's prompts: the tab files followed as the window opens, a prompt button's text
// sent to an agent, and the "New tab" prompt handed to the agent that builds the tab.

#include <fmt/format.h>

#include "base/text.hpp"
#include "plugin_panel_view/plugin_panel_view.hpp"
#include "plugin_tools/plugins_part.hpp"

namespace plugin_tools {

// Reads the tab files of each workspace under one save rule and folds the outcomes into a single
// line, so opening the window says at most one thing, and nothing when no plugin was switched off
// and no read failed.
void PluginsPart::sync_tab_manifests_at_start(bool self_test) {
  const SaveRule rule{.failed = "Could not save the workspace plugins: ", .unsaved = self_test};
  std::vector<std::string> changed;
  // Every workspace is read; of those whose files could not be, the last is told.
  std::optional<std::string> failure;
  for (std::size_t w = 0; w < host_->settings().workspaces.size(); ++w) {
    auto synced = sync_tab_manifests(w, SyncCause::StartUp, rule);
    // The name is looked up again by index after the sync, so no reference into the settings is
    // held across that call.
    const std::string& name = host_->settings().workspaces[w].name;
    if (!synced) failure = "Tab files could not be read: " + synced.error();
    else if (synced->switched_off > 0) changed.push_back(fmt::format("{} ({})", name, synced->switched_off));
  }
  std::string line;
  if (!changed.empty()) {
    line = "Plugins from tab files are new or changed in ";
    // The separator is left out for k = 0. Workspaces Alpha with 2 and Beta with 1 give "new or
    // changed in Alpha (2), Beta (1)"; a workspace with none switched off is not named.
    for (std::size_t k = 0; k < changed.size(); ++k) line += (k ? ", " : "") + changed[k];
    line += "; they stay switched off until you enable them on the Plugins page";
  }
  // A failure alone starts the line; after the list of changes it is joined with a semicolon.
  if (failure) line += (line.empty() ? "" : "; ") + *failure;
  if (!line.empty()) host_->say(std::move(line));
}

// Answers with the request that the caller should carry on with. Any action other than the prompt
// action comes back unchanged; a prompt action is sent to the agent here and replaced by its
// follow-up.
base::Result<plugin_panel::Request> PluginsPart::prompt_request(std::uint64_t workspace_id,
                                                                const plugin_panel::Request& request) {
  if (request.action != plugin_panel_view::prompt_action) return request;
  // A missing field and one that is not a string both read as empty, so the check on the prompt
  // below covers both.
  auto text = [&](std::string_view key) -> std::string {
    auto found = request.form.find(std::string(key));
    if (found == request.form.end() || !found->second.is_string()) return {};
    return std::string(found->second.get_string());
  };
  const std::string prompt(base::text::trim(text("prompt")));
  const std::string agent_name(base::text::trim(text("agent")));
  auto then = request.form.find("then");
  if (prompt.empty()) return base::fail(std::string("The button has no prompt to send"));
  // Stays empty when no workspace has this id; prompt_agent is then called without one.
  std::optional<std::size_t> workspace;
  for (std::size_t k = 0; k < host_->settings().workspaces.size(); ++k) {
    if (host_->settings().workspaces[k].id.value == workspace_id) workspace = k;
  }
  // The send comes before the follow-up is built, so a prompt that could not be sent does not set
  // off the action named by "then".
  if (auto sent = host_->prompt_agent(workspace, agent_name, prompt); !sent) return base::fail(sent.error());
  // Starts from a default request: the button's form is not carried over, and without a usable
  // "then" the action keeps its default.
  plugin_panel::Request follow;
  if (then != request.form.end() && then->second.is_string() && !then->second.get_string().empty())
    follow.action = std::string(then->second.get_string());
  return follow;
}

// Puts the user's words after the fixed instruction and hands both to the target chosen in
// tab_prompt_. The prompt closes only after a successful hand-over.
void PluginsPart::send_tab_request(const std::string& text) {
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
  TabPrompt& prompt = tab_prompt_;
  // The starting value is never reported: both branches that hand over replace it, and the last
  // one returns.
  base::Result<std::string> handed = base::fail(std::string());
  if (const auto* provider = std::get_if<structured::ProviderKind>(&prompt.choice)) {
    handed = host_->hand_tab_request(*provider, request);
  } else if (const auto* agent = std::get_if<std::size_t>(&prompt.choice)) {
    handed = host_->hand_tab_request(*agent, request);
  } else {
    return;
  }
  if (!handed) {
    // The prompt stays open with its text intact, so the user can read the error and try again.
    prompt.error = handed.error();
    return;
  }
  prompt.open = false;
  prompt.text.clear();
  host_->say(fmt::format("Tab request sent to {}. The tab appears in the strip when the agent registers it.", *handed));
}

}  // namespace plugin_tools
