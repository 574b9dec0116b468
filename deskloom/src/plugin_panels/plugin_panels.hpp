#pragma once
// The desktop's own copy of each shared plugin: one process per (workspace, plugin entry) that
// fills the plugin's tab with its panel document and runs the plugin's tools for agents that ask
// the application to call them.
//
// Threads: per panel one detached worker that alone owns the plugin's client and does every
// blocking exchange with it, and the panel's own tool bridge, through which the plugin calls the
// application's agent tools. The user-interface thread owns `Panel` and `Panels` and only ever
// takes what the workers queued, without waiting.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "base/worker.hpp"
#include "local_tools/local_tools.hpp"
#include "plugin_client/plugin_client.hpp"
#include "plugin_panel/view.hpp"
#include "storage/plugin_server.hpp"

namespace storage {
struct Settings;
}

namespace plugin_panels {

using Clock = std::chrono::steady_clock;
// (workspace id, plugin entry id).
using Key = std::pair<std::uint64_t, std::uint64_t>;
// The tool's text and pictures, or one sentence.
using ToolAnswer = base::Result<plugin_client::ToolContent>;

inline constexpr std::chrono::milliseconds start_limit{20000};
inline constexpr std::chrono::milliseconds list_limit{20000};
inline constexpr std::chrono::milliseconds call_limit{60000};
inline constexpr std::chrono::milliseconds job_wait{250};
inline constexpr std::chrono::seconds shown_for{3};
inline constexpr std::string_view panel_tool = "verlith_panel";

inline constexpr std::string_view exited = "The plugin exited";
inline constexpr std::string_view send_refused = "The plugin is no longer running. Use Retry to start it again.";
inline constexpr std::string_view call_refused = "The plugin is no longer running";
inline constexpr std::string_view stopped_text = "The plugin stopped. Use Retry to start it again.";

// The texts of a view's forms, by form id: under a field's name the text in the field, and under
// its seed key the initial value the plugin last sent for it.
using FormValues = std::map<std::string, std::map<std::string, std::string>>;

// The field's name, U+0000 and "seed".
std::string seed_key(std::string_view field);

// The form texts for a newly arrived view: every field of every form (cards and columns
// included) starts from its initial value; with `keep`, a text the user already has stays while
// the plugin sends the same initial value as before. Forms and fields that the view no longer has
// are forgotten.
FormValues seed_values(const plugin_panel::Blocks& blocks, const FormValues& old, bool keep);

// The cache key of an image block's picture: all of its data hashed.
std::uint64_t image_key(std::string_view data);
// The keys of the image blocks in the order the panel draws them (cards and columns descended).
std::vector<std::uint64_t> image_keys(const plugin_panel::Blocks& blocks);

// A view as the worker hands it over: its pictures' keys are hashed there, once per view.
struct ArrivedView {
  plugin_panel::View view;
  std::vector<std::uint64_t> image_keys;
};

struct ToolJob {
  std::string name;
  base::json::Value arguments;
  base::Sender<ToolAnswer> answer;
};
using Job = std::variant<plugin_panel::Request, ToolJob>;

// Kills the plugin's process while the worker still owns it, so that dropping a panel never
// waits behind a call that hangs.
struct ProcessGuard;

class Panel {
 public:
  // Starts the worker on one of `workers` (and with `render` asks for a first view). `wake` runs
  // on other threads whenever the worker or the bridge queued something. The worker ends once the
  // panel is dropped: its job queue closes and its plugin process is ended.
  static Panel start(base::WorkerGroup& workers, plugins::PluginServer server, std::string folder, bool render,
                     const std::function<void()>& wake = {});

  Panel(Panel&&) noexcept;
  Panel& operator=(Panel&&) noexcept;
  ~Panel();

  void send(plugin_panel::Request request);
  // The answer's queue rings the panel's wake once the answer is in it.
  base::Receiver<ToolAnswer> call_tool(std::string_view name, base::json::Value arguments);
  // {"busy", "error", "name", "plugin", "revision", "view"} for viewer devices.
  base::json::Value document(std::uint64_t plugin) const;
  // Not busy, no view and an error shown; or the worker has ended.
  bool stopped() const;
  bool worker_ended() const { return worker_done_; }

  plugins::PluginServer server;
  std::string error;
  std::string folder;
  std::optional<std::vector<plugin_client::Tool>> tools;
  std::optional<plugin_panel::View> view;
  std::vector<std::uint64_t> image_keys;
  Clock::time_point shown_at;
  Clock::time_point viewed_at;
  FormValues values;
  std::uint64_t revision = 1;
  bool tools_fresh = false;
  bool busy = false;
  bool auto_refresh = false;
  std::optional<local_tools::Bridge> bridge;

 private:
  friend class Panels;
  Panel() = default;
  // Collects what the worker queued; true when anything arrived or changed.
  bool poll(Clock::time_point now);

  base::Sender<Job> jobs_;
  base::Receiver<base::Result<ArrivedView>> views_;
  base::Receiver<std::vector<plugin_client::Tool>> tool_lists_;
  std::shared_ptr<ProcessGuard> guard_;
  bool worker_done_ = false;
  // Runs on other threads once something was queued for this panel (the window's waker).
  std::function<void()> wake_;
};

class Panels {
 public:
  // Runs on other threads after a panel's worker or bridge queued something (the window's waker).
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

  Panel& process(const Key& key, const plugins::PluginServer& server, const std::string& folder, bool render);
  Panel& open(const Key& key, const plugins::PluginServer& server, const std::string& folder);
  void restart(const Key& key, const std::string& folder);
  void close(const Key& key);
  const Panel* get(const Key& key) const;
  Panel* get_mut(const Key& key);

  bool poll();
  std::vector<std::pair<Key, local_tools::Call>> poll_calls();
  std::vector<std::pair<Key, std::vector<plugin_client::Tool>>> take_fresh_tool_lists();
  void retain_matching(const storage::Settings& settings);
  bool any_live() const;
  bool any_busy() const;
  std::size_t size() const { return panels_.size(); }
  bool empty() const { return panels_.empty(); }

 private:
  // The panels' workers: those of dropped panels are joined in `poll` once they have ended, the
  // rest after the panels themselves are gone.
  base::WorkerGroup workers_;
  std::map<Key, Panel> panels_;
  std::function<void()> wake_;
};

}  // namespace plugin_panels
