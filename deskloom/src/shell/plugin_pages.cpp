// The workspace's Plugins page (page 6) and its plugin tabs (pages 100 and up). The page asks for
// the same operations the agents' `deskloom_plugin` tool has, so its refusals and checks are
// theirs; the application carries them out after the page. A tab draws its shared plugin's panel
// and hands its presses back.

#include <algorithm>
#include <imgui.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs/file.hpp"
#include "base/process/process.hpp"
#include "base/text.hpp"
#include "plugin_panel_view/plugin_panel_view.hpp"
#include "plugin_terminals/terminal_hosts.hpp"
#include "plugin_tools/plugin_tools.hpp"
#include "plugins/manifests.hpp"
#include "providers/provider_catalog.hpp"
#include "shell/shell.hpp"
#include "theme/controls.hpp"
#include "theme/kit.hpp"
#include "theme/widgets.hpp"

namespace shell {

namespace {

using base::json::Value;

void text_line(std::string_view text, theme::Color colour, float size = 13.5f) {
  plugin_panel_view::wrapped_text(text, colour, size);
}

// Whether the command field holds a whole command line that names no program ("python3
// server.py"): the field is the program alone, started as named, so such a plugin could only fail
// with "No such file or directory". A path is found from the workspace folder, where plugins
// start; a bare name on the program's PATH, as the start looks it up.
bool command_line_in_field(std::string_view typed, const std::string& folder) {
  const std::string command(base::text::trim(typed));
  if (command.find_first_of(" \t") == std::string::npos) return false;
  if (command.find('/') != std::string::npos) {
    std::error_code error;
    return !std::filesystem::exists(std::filesystem::path(folder) / command, error);
  }
  const char* path = std::getenv("PATH");
  return !base::process::find_program(command, path ? path : "").has_value();
}

// Asks for one `deskloom_plugin` operation; its answer shows as the page's notice.
void run(std::vector<PluginPageAction>& actions, std::string label, base::json::Object arguments) {
  actions.emplace_back(PluginOperation{std::move(label), std::move(arguments)});
}

void collect(plugin_tools::PluginsPart::Page& page) {
  auto& waiting = page.waiting;
  for (std::size_t k = 0; k < waiting.size();) {
    auto reply = waiting[k].second.try_recv();
    if (!reply && reply.error() == base::TryRecvError::Empty) {
      ++k;
      continue;
    }
    if (!reply) {
      page.error = waiting[k].first + ": no answer";
    } else if (reply->class_ == "failed") {
      page.error = reply->body.value_or("");
      page.notice.clear();
    } else {
      page.error.clear();
      std::string note;
      std::string check_error;
      if (reply->result && reply->result->is_object()) {
        const auto& object = reply->result->get_object();
        if (const Value* error = object.if_contains("check_error"); error && error->is_string())
          check_error = error->get_string();
        if (const Value* text = object.if_contains("note"); text && text->is_string()) note = text->get_string();
      }
      // A failed check's advice belongs with its error: the notice line is drawn as a success.
      if (!check_error.empty()) {
        page.error = note.empty() ? fmt::format("{}: {}", waiting[k].first, check_error)
                                  : fmt::format("{}: {}", waiting[k].first, base::text::join_sentences(check_error, note));
        page.notice.clear();
      } else {
        page.notice = note.empty() ? waiting[k].first + ": done" : waiting[k].first + ": " + note;
      }
    }
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(k));
  }
}

void entry_row(std::vector<PluginPageAction>& actions, const storage::WorkspacePlugin& entry, std::size_t index) {
  ImGui::PushID(static_cast<int>(index));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  ImGui::Indent(10);
  ImGui::Dummy(ImVec2(0, 2));
  text_line(entry.server.name, theme::TEXT, 15.0f);
  std::string line = entry.url.empty() ? entry.server.command : entry.url;
  for (const std::string& arg : entry.server.args) line += " " + arg;
  text_line(line, plugin_panel_view::secondary_colour, 12.5f);
  std::string facts = entry.enabled ? "enabled" : "disabled";
  if (entry.panel) facts += " · tab";
  if (entry.private_) facts += " · private";
  if (!entry.manifest.empty()) facts += " · " + entry.manifest;
  if (!entry.tools.empty()) {
    facts += " · tools:";
    for (const plugin_client::Tool& tool : entry.tools) facts += " " + tool.name;
  }
  text_line(facts, plugin_panel_view::secondary_colour, 12.5f);
  const std::string& name = entry.server.name;
  if (theme::button(entry.enabled ? "Disable" : "Enable"))
    run(actions, name, {{"operation", "update"}, {"name", name}, {"enabled", !entry.enabled}});
  ImGui::SameLine();
  if (theme::button(entry.panel ? "Hide tab" : "Show tab"))
    run(actions, name, {{"operation", "update"}, {"name", name}, {"panel", !entry.panel}});
  ImGui::SameLine();
  if (theme::button("Check")) run(actions, name, {{"operation", "check"}, {"name", name}});
  ImGui::SameLine();
  const bool tab = plugin_tools::offers_tab(entry);
  if (tab && theme::button("Open tab")) actions.emplace_back(OpenPluginTab{index});
  if (tab) ImGui::SameLine();
  if (theme::button("Remove")) run(actions, name, {{"operation", "remove"}, {"name", name}});
  if (entry.enabled && entry.panel && !tab) text_line(plugin_tools::no_tab_sentence(name), theme::TEXT_DIM, 12.5f);
  ImGui::Dummy(ImVec2(0, 2));
  ImGui::Unindent(10);
  ImGui::EndGroup();
  ImGui::GetWindowDrawList()->AddRect(at, ImVec2(at.x + std::max(ImGui::GetContentRegionAvail().x, 300.0f), ImGui::GetItemRectMax().y + 2),
                                      theme::col(theme::EDGE), 6.0f);
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::PopID();
}

void import_mcp_json(std::vector<PluginPageAction>& actions, plugin_tools::PluginsPart::Page& page,
                     const storage::Workspace& workspace) {
  const std::string path = (std::filesystem::path(workspace.directory) / ".mcp.json").string();
  auto text = base::fs::read_bounded(path, plugins::max_tab_manifest_bytes);
  if (!text) {
    page.error = "Could not read .mcp.json: " + text.error().sentence;
    return;
  }
  auto imported = plugins::import_mcp_json(*text);
  if (!imported) {
    page.error = ".mcp.json: " + imported.error();
    return;
  }
  for (const plugins::PluginServer& server : imported->plugins) {
    base::json::Object arguments{{"operation", "register"}, {"name", server.name}, {"command", server.command}};
    base::json::Array args;
    for (const std::string& arg : server.args) args.emplace_back(arg);
    base::json::Object env;
    for (const auto& [key, value] : server.env) env[key] = value;
    arguments["args"] = std::move(args);
    arguments["env"] = std::move(env);
    run(actions, server.name, std::move(arguments));
  }
  std::string left_out;
  for (const std::string& sentence : imported->left_out) left_out += (left_out.empty() ? "" : "; ") + sentence;
  if (!left_out.empty()) page.error = left_out;
}

}  // namespace

std::vector<PluginPageAction> plugins(plugin_tools::PluginsPart& part, const storage::Workspace* selected) {
  std::vector<PluginPageAction> actions;
  auto& page = part.page();
  collect(page);
  ImGui::PushFont(theme::font(gui::Family::Proportional, 18.0f));
  ImGui::TextUnformatted("Plugins");
  ImGui::PopFont();
  text_line("A plugin is any program that speaks the Model Context Protocol over standard input and output. Every agent "
            "started in this workspace afterwards gets its tools; a plugin with the verlith_panel tool also gets a tab.",
            theme::TEXT_DIM);
  if (!selected) {
    text_line("Choose a workspace in the sidebar to see its plugins.", theme::TEXT_DIM);
    return actions;
  }
  if (!page.error.empty()) text_line(page.error, plugin_panel_view::error_colour);
  if (!page.notice.empty()) text_line(page.notice, theme::GREEN);
  if (!page.waiting.empty()) text_line("Checking…", theme::TEXT_DIM);
  ImGui::Dummy(ImVec2(0, 6));
  // The page changes nothing while it is drawn: its requests are carried out after it.
  const storage::Workspace& workspace = *selected;
  if (workspace.plugins.empty()) text_line("No plugins yet.", theme::TEXT_DIM);
  for (std::size_t i = 0; i < workspace.plugins.size(); ++i) entry_row(actions, workspace.plugins[i], i);

  ImGui::Dummy(ImVec2(0, 8));
  text_line("Add a plugin", theme::TEXT, 15.0f);
  text_line("Name", theme::TEXT_DIM, theme::SMALL_SIZE);
  // The fields keep their widths as far as the main area has them (an inspector narrows it).
  const auto field_width = [](float width) { return std::min(width, ImGui::GetContentRegionAvail().x); };
  ImGui::SetNextItemWidth(field_width(260));
  theme::input_text_with_hint("##plugin-name", "mail", &page.name);
  text_line("Command (program name on PATH, or a full path) for an MCP server plugin", theme::TEXT_DIM,
            theme::SMALL_SIZE);
  ImGui::SetNextItemWidth(field_width(420));
  theme::input_text_with_hint("##plugin-command", "python3", &page.command);
  if (command_line_in_field(page.command, workspace.directory)) {
    text_line(fmt::format("No program is named “{}”. Put the program alone here and each argument on its own line "
                          "in the box below.",
                          base::text::trim(page.command)),
              theme::AMBER, theme::SMALL_SIZE);
  }
  text_line("Arguments, one per line (no shell quoting)", theme::TEXT_DIM, theme::SMALL_SIZE);
  theme::input_text_multiline("##plugin-args", &page.args, ImVec2(field_width(420), 54));
  if (theme::button("Add plugin")) {
    base::json::Array args;
    std::size_t start = 0;
    while (start <= page.args.size()) {
      std::size_t end = page.args.find('\n', start);
      if (end == std::string::npos) end = page.args.size();
      const std::string_view arg = base::text::trim(std::string_view(page.args).substr(start, end - start));
      if (!arg.empty()) args.emplace_back(arg);
      start = end + 1;
    }
    base::json::Object arguments{{"operation", "register"}, {"name", page.name}, {"command", page.command}};
    arguments["args"] = std::move(args);
    run(actions, std::string(base::text::trim(page.name)), std::move(arguments));
  }
  // The row of buttons wraps where the main area is narrow.
  theme::same_line_if_fits(theme::button_width("Rescan tab files"));
  if (theme::button("Rescan tab files")) actions.emplace_back(RescanTabFiles{});
  theme::same_line_if_fits(theme::button_width("Import .mcp.json"));
  if (theme::button("Import .mcp.json")) import_mcp_json(actions, page, workspace);
  theme::same_line_if_fits(theme::button_width("+ tab"));
  if (theme::button("+ tab")) {
    part.tab_prompt().open = true;
    part.tab_prompt().error.clear();
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Describe a tab; an agent builds it into this workspace");
  return actions;
}

PluginTabOutcome plugin_tab(gui::Context& context, plugin_tools::PluginsPart& part,
                            const storage::Workspace* selected, std::size_t index) {
  PluginTabOutcome outcome;
  if (!selected) return outcome;
  const storage::Workspace& workspace = *selected;
  if (index >= workspace.plugins.size()) return outcome;
  const storage::WorkspacePlugin entry = workspace.plugins[index];
  if (!entry.enabled || !entry.panel) return outcome;
  outcome.shown = true;
  if (!plugin_tools::offers_tab(entry)) {
    text_line(entry.server.name, theme::TEXT, 18.0f);
    text_line(plugin_tools::no_tab_sentence(entry.server.name), theme::TEXT_DIM);
    return outcome;
  }
  if (entry.server.command.empty()) {
    text_line(entry.server.name, theme::TEXT, 18.0f);
    text_line(entry.url, plugin_panel_view::secondary_colour);
    text_line(plugin_tools::page_notice, theme::TEXT_DIM);
    return outcome;
  }
  const plugin_panels::Key key{workspace.id.value, entry.id};
  outcome.key = key;
  plugin_panels::Panel& panel = part.panels().process(key, entry.server, workspace.directory, true);
  panel.shown_at = plugin_panels::Clock::now();
  if (!panel.view && !panel.busy && panel.error.empty()) panel.send(plugin_panel::Request{});
  if (panel.view && (!panel.view->html.empty() || !panel.view->url.empty())) {
    text_line(entry.server.name, theme::TEXT, 18.0f);
    text_line(plugin_tools::page_notice, theme::TEXT_DIM);
    return outcome;
  }
  ImGui::BeginChild("plugin-panel", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  const plugin_panel_view::PanelDisplay display{entry.server.name, panel.error,
                                                panel.view ? &*panel.view : nullptr, panel.busy, panel.image_keys};
  plugin_terminals::DesktopPanelHost terminals(context, part.terminals(), workspace.directory, key.first,
                                               key.second);
  outcome.request = plugin_panel_view::render(display, panel.values, &terminals);
  terminals.finish(panel.view ? &*panel.view : nullptr);
  if (panel.stopped()) {
    if (theme::button("Retry")) {
      part.panels().restart(key, workspace.directory);
      outcome.request.reset();
    }
  }
  ImGui::EndChild();
  return outcome;
}

std::vector<TabBuilder> tab_builders(std::span<const conversation_view::ChatAgent> agents, std::size_t workspace,
                                     std::span<const std::pair<deskloom::Provider, std::optional<providers::Command>>> providers) {
  std::vector<TabBuilder> choices;
  for (std::size_t k = 0; k < agents.size(); ++k) {
    const auto& agent = agents[k];
    if (agent.workspace != workspace || agent.stopped) continue;
    const bool busy = agent.queued_prompt.has_value() || (agent.conversation && agent.conversation->working());
    choices.push_back({fmt::format("{} · {}{}", agent.name, conversation_view::provider_label(agent.provider), busy ? " · busy" : ""), k, busy});
  }
  for (structured::ProviderKind kind : structured::all_provider_kinds) {
    const deskloom::Provider provider = provider_catalog::from_kind(kind);
    for (const auto& [located, command] : providers) {
      if (located == provider && command) choices.push_back({fmt::format("New {} agent", provider_catalog::display_name(provider)), kind, false});
    }
  }
  return choices;
}

std::optional<std::string> tab_prompt_dialog(plugin_tools::PluginsPart::TabPrompt& prompt,
                                             const std::vector<TabBuilder>& choices) {
  if (!prompt.open) return std::nullopt;
  struct Template {
    const char* label;
    const char* text;
  };
  static constexpr Template templates[] = {
      {"Log viewer", "Make a tab called \"logs\" that tails the newest log file in this workspace in an embedded terminal, with a button to clear the file and a status line showing its size."},
      {"Repo status board", "Make a tab called \"repo\" showing the git status of this workspace: a badge row (branch, ahead/behind, dirty files), a table of changed files with their status, and a bar chart of commits per day for the last two weeks. Refresh every 10 seconds."},
      {"Service health", "Make a tab called \"health\" that checks a list of HTTP endpoints I keep in .verlith/tabs/health/endpoints.json, shows each as a row with its status code and latency, a line chart of latency over time, and refreshes every 15 seconds."},
      {"Notes", "Make a tab called \"notes\" where I can add notes with a priority, listed in a table newest first, stored in a JSON file in the tab folder, with tools note_add and note_list so agents can use them too."},
      {"Web page", "Make a tab called \"preview\" that shows , a local development address (a loopback web server on port 3000),  as a page, and tell me how to change the address later."},
      {"Dashboard page", "Make a tab called \"dashboard\" as a full HTML page with its own styling: cards for each agent in this workspace (use deskloom_workspace), their status, and a button per agent that sends it the prompt \"what are you working on?\"."},
  };
  if (std::holds_alternative<std::monostate>(prompt.choice)) {
    for (const TabBuilder& choice : choices) {
      if (std::holds_alternative<std::size_t>(choice.value) && !choice.busy) {
        prompt.choice = choice.value;
        break;
      }
    }
    if (std::holds_alternative<std::monostate>(prompt.choice)) {
      for (const TabBuilder& choice : choices) {
        if (std::holds_alternative<structured::ProviderKind>(choice.value)) {
          prompt.choice = choice.value;
          break;
        }
      }
    }
  }
  ImGui::SetNextWindowSize(ImVec2(560, 0), ImGuiCond_Appearing);
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  if (!ImGui::Begin("New tab", &prompt.open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::End();
    return std::nullopt;
  }
  text_line("Describe the tab. An agent writes it into .verlith/tabs/<name>/ in this workspace, registers it, and it "
            "appears in the strip.",
            theme::TEXT);
  ImGui::Dummy(ImVec2(0, 4));
  text_line("Start from:", plugin_panel_view::secondary_colour);
  for (const Template& t : templates) {
    ImGui::SameLine();
    if (ImGui::SmallButton(t.label)) prompt.text = t.text;
  }
  theme::input_text_multiline_with_hint("##tab-text", "A tab that shows… with a button that…", &prompt.text, ImVec2(-1, 90));
  ImGui::Dummy(ImVec2(0, 6));
  text_line("Who builds it", theme::TEXT);
  for (std::size_t k = 0; k < choices.size(); ++k) {
    if (k) ImGui::SameLine();
    if (theme::radio_button(choices[k].label.c_str(), prompt.choice == choices[k].value)) prompt.choice = choices[k].value;
  }
  if (!prompt.error.empty()) text_line(prompt.error, theme::CYAN);
  ImGui::Dummy(ImVec2(0, 6));
  const bool ready = !base::text::trim(prompt.text).empty() && !std::holds_alternative<std::monostate>(prompt.choice);
  ImGui::BeginDisabled(!ready);
  const bool build = theme::button("Build tab");
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (theme::button("Cancel")) prompt.open = false;
  ImGui::End();
  if (build && ready) return std::string(base::text::trim(prompt.text));
  return std::nullopt;
}

}  // namespace shell
