#pragma once
// The application's part for plugins: the shared plugin processes, the terminals of their tabs,
// the answers that wait for
// them or for plugin checks, the Plugins page's form and the "New tab" prompt, with the frame's
// two plugin steps and the `deskloom_plugin` operations.
//
// The part reaches the application only through `PluginHost`, given at construction: the settings
// and their one writer, the Codex agents that wait for answers and the agents a prompt goes to,
// the status line and the frame's waker.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/json/json.hpp"
#include "base/process/env_pairs.hpp"
#include "base/result.hpp"
#include "local_tools/local_tools.hpp"
#include "plugin_panels/plugin_panels.hpp"
#include "plugin_terminals/plugin_terminals.hpp"
#include "plugin_tools/plugin_tools.hpp"
#include "plugin_tools/plugins_page.hpp"
#include "storage/settings.hpp"
#include "structured/structured.hpp"

namespace plugin_tools {

// How a change of the plugin entries is saved: a failed save is `failed` followed by the reason;
// with `refusal`, a run whose settings were not loaded refuses the change with it instead of
// keeping it unsaved.
struct SaveRule {
  std::string_view failed;
  std::optional<std::string_view> refusal;
  // The change stays in memory only (the start of a self-test).
  bool unsaved = false;
  // The commit returns once the save is on disk, with its outcome.
  bool awaited = false;
};

// Why the tab files are read: the user or an agent asked, or the application starts. What the
// start finds new or changed in a project's files (a cloned repository's, say) is not run before
// the user has seen it: those entries are saved switched off.
enum class SyncCause { Asked, StartUp };

struct TabSync {
  std::string summary;
  // Entries the start switched off: new ones, and ones whose command, arguments or environment
  // the files changed.
  std::size_t switched_off = 0;
};

class PluginHost {
 public:
  virtual ~PluginHost() = default;
  virtual const storage::Settings& settings() const = 0;
  // Copies the settings, lets `change` edit them and saves as `rule` says; a refused change or a
  // failed save leaves nothing of it.
  virtual base::Status commit(const std::function<base::Result<bool>(storage::Settings&)>& change, SaveRule rule) = 0;
  // The running structured agent with the reply's identity and generation finishes its Codex
  // call; an agent that is gone or restarted gets nothing.
  virtual void finish_codex(const CodexReply& reply, const base::Result<Value>& result) = 0;
  virtual void finish_codex_text(const CodexReply& reply, const base::Result<std::string>& result) = 0;
  // Replaces the status line with a notice.
  virtual void say(std::string line) = 0;
  // Saving the tools a tab listed, and saving what a check found: each a kind of action whose
  // failure the status line keeps until one of the same kind succeeds.
  enum class Request { save_tools, check };
  virtual void refuse(Request request, std::string line) = 0;
  virtual void succeeded(Request request) = 0;
  // Wakes the frame loop from any thread; empty without a window.
  virtual std::function<void()> waker() const = 0;
  // Asks for a frame now, or after `seconds`.
  virtual void repaint_after(double seconds) = 0;
  // Sends a prompt button's text to the running structured agent of that name in the workspace
  // (none: the workspace is gone), or with no name to the selected agent when it runs there; the
  // refusal is the sentence for the panel.
  virtual base::Status prompt_agent(std::optional<std::size_t> workspace, std::string_view agent_name,
                                    const std::string& prompt) = 0;
  // Hands a tab request to the agent at that place, or to a new agent of the provider started in
  // the selected room: the agent's name, or the refusal.
  virtual base::Result<std::string> hand_tab_request(const std::variant<std::size_t, structured::ProviderKind>& to,
                                                     const std::string& request) = 0;
  // Shows the plugin tab of the entry at `entry` of the workspace at `workspace`: the workspace
  // becomes the selected one and the application's own pages give way to the tab.
  virtual void show_plugin_tab(std::size_t workspace, std::size_t entry) = 0;
};

class PluginsPart {
 public:
  explicit PluginsPart(PluginHost& host) : host_(&host) {}
  PluginsPart(const PluginsPart&) = delete;
  PluginsPart& operator=(const PluginsPart&) = delete;

  // The Plugins page's state.
  using Page = PluginsPage;
  // The "New tab" prompt: the user's description and who builds it (an agent's place, or a new
  // agent of a provider).
  struct TabPrompt {
    std::string text;
    std::string error;
    std::variant<std::monostate, std::size_t, structured::ProviderKind> choice;
    bool open = false;
  };

  plugin_panels::Panels& panels() { return panels_; }
  const plugin_panels::Panels& panels() const { return panels_; }
  plugin_terminals::PluginTerminals& terminals() { return terminals_; }
  PageTabs& page_tabs() { return page_tabs_; }
  Jobs& jobs() { return jobs_; }
  Page& page() { return page_; }
  TabPrompt& tab_prompt() { return tab_prompt_; }

  // --- the frame ---
  // The shared plugin processes: the selected workspace's are started when the selection
  // changes, the processes are polled and fresh tool lists are saved into their entries; the
  // tabs' terminals are polled.
  void step_processes(std::size_t selected_workspace);
  // The answers whose check or plugin call finished are delivered; the rest keep waiting.
  void step_jobs();

  // --- the agent tool ---
  // A call of `deskloom_plugin` made from the workspace at that place; the answer goes to
  // `reply`, now or in a later frame.
  void tool_in_workspace(std::size_t workspace, const Value& arguments, Reply reply);
  // The immediate answer or refusal; none when a pending record answers later (it took `reply`).
  std::optional<base::Result<Value>> tool_inner(std::size_t workspace, const Value& arguments,
                                                Reply& reply);
  // A call of an exposed plugin tool: true when the name is one of the workspace's, and the answer
  // then comes through `reply` (moved out); false leaves `reply` to the caller.
  bool shared_call(std::size_t workspace, std::string_view tool, const Value& arguments,
                   Reply& reply);
  void deliver_reply(Reply reply, const base::Result<Value>& result);
  void deliver_text(Reply reply, const plugin_panels::ToolAnswer& result);

  // --- processes and launches ---
  // Every shared plugin of the workspace has its process (an index past the end does nothing).
  void start_shared(const storage::Settings& settings, std::size_t workspace);
  static std::vector<Value> tool_definitions(const storage::Settings& settings, std::size_t workspace);
  // The launch step of an agent's environment: the workspace's private plugins and the tool
  // definitions of its shared ones, whose processes are started here.
  void prepare_launch(const storage::Settings& settings, base::process::EnvPairs& env, std::size_t workspace);
  // Closes the processes whose entries are gone or changed, and the tab terminals and page tabs of
  // entries gone, disabled or without their tab.
  void prune(const storage::Settings& settings) {
    panels_.retain_matching(settings);
    terminals_.retain_plugins(settings);
    page_tabs_.retain(settings);
  }
  // Makes the workspace's entries made from tab files follow ".verlith/tabs": the summary, or the
  // refusal of the save.
  base::Result<std::string> sync_tab_manifests(std::size_t workspace);
  base::Result<TabSync> sync_tab_manifests(std::size_t workspace, SyncCause cause, SaveRule rule);
  // Every workspace follows its tab files as the window opens; entries the files added or whose
  // command the files changed stay switched off, and the status line says so. A self-test keeps
  // the changes in memory.
  void sync_tab_manifests_at_start(bool self_test);

  // --- the Plugins page ---
  // Before the page draws the workspace at that place: the page is bound to it, and the checks
  // that finished are taken, a successful one saved into its entry. While one runs, frames come
  // every 250 ms.
  void page_step(std::size_t workspace);
  // The page's changes of the workspace's entries; a refusal or a failed save becomes the page's
  // error and changes nothing.
  void save_page_form(std::size_t workspace);
  void set_plugin_flag(std::size_t workspace, std::uint64_t plugin, PluginFlag flag, bool value);
  void remove_from_page(std::size_t workspace, std::uint64_t plugin);
  void import_mcp_json(std::size_t workspace);
  // Starts a check of the entry's saved definition; its result shows on the entry's card.
  void check_from_page(std::size_t workspace, std::uint64_t plugin);

  // --- page tabs ---
  // Runs a script in the page tab of the plugin entry with id `plugin` in the workspace at
  // `workspace`: the receiver of its result, or the refusal. A tab that is not open is shown, to
  // be asked again.
  base::Result<base::Receiver<std::string>> page_evaluate(std::size_t workspace, std::uint64_t plugin,
                                                          std::string_view script);
  // Opens an address in that page tab: its tab is shown, or the refusal.
  base::Status page_navigate(std::size_t workspace, std::uint64_t plugin, std::string_view url);

  // --- prompt buttons and the tab prompt ---
  // A panel request as the plugin gets it: unchanged, or, for a prompt button, sent to an agent
  // and followed by this request; or the sentence that replaces the panel's error line.
  base::Result<plugin_panel::Request> prompt_request(std::uint64_t workspace_id, const plugin_panel::Request& request);
  // Hands the described tab to the prompt's chosen agent; the refusal goes to the prompt's error.
  void send_tab_request(const std::string& text);

 private:
  PluginHost* host_;
  plugin_panels::Panels panels_;
  plugin_terminals::PluginTerminals terminals_;
  PageTabs page_tabs_;
  Jobs jobs_;
  Page page_;
  TabPrompt tab_prompt_;
  // Runs a change of the page through the one writer: false, with the page's error set, when it
  // was refused or not saved.
  bool change_from_page(const std::function<base::Result<bool>(storage::Settings&)>& change);

  // The workspace whose shared plugins the frame last started; whether the panels wake the window.
  std::optional<std::size_t> started_for_;
  bool wakes_window_ = false;
  // The plugin checks, each bounded by the check's time limit; joined first when the part goes.
  base::WorkerGroup checks_;
};

}  // namespace plugin_tools
