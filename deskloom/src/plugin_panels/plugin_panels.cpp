/*
 * Runs each plugin on a worker thread and passes everything between it and the interface thread
 * through queues: jobs go in, views and tool lists come out. `Panel::start` makes the queues and
 * gives the worker its ends. The worker loops in `serve` until the plugin or the panel is gone,
 * and `work` then closes its ends in a fixed order. `Panel::poll` empties the other ends without
 * waiting and turns what it finds into the panel's state. A `ProcessGuard`, shared by both
 * threads, lets a dropped panel kill a plugin that its worker is still waiting on.
 */
#include "plugin_panels/plugin_panels.hpp"

#include <signal.h>

#include <mutex>

#include "base/hash.hpp"
#include "base/worker.hpp"
#include "plugin_panel/files.hpp"
#include "storage/settings.hpp"

namespace plugin_panels {

using plugin_panel::View;

// Held by a shared pointer on both sides, so it outlives whichever ends first. The mutex keeps the
// kill and the forgetting of `pid` apart: once a process is reaped the system may give its number
// to another.
struct ProcessGuard {
  std::mutex mutex;
  int pid = 0;
  bool dropped = false;

  // The worker's side: records the running plugin; false when the panel is already gone.
  bool hold(int process) {
    // If `drop` ran while the plugin was still starting, it had no process to kill. The refusal
    // here makes `serve` return instead, which destroys the client.
    std::lock_guard lock(mutex);
    if (dropped) return false;
    pid = process;
    return true;
  }
  // The worker's side, before it drops the client (which reaps the process).
  void release() {
    std::lock_guard lock(mutex);
    pid = 0;
  }
  // The panel's side: the process has not been reaped while `pid` is set.
  void drop() {
    std::lock_guard lock(mutex);
    dropped = true;
    // The negative number signals the whole process group, the second call the process itself in
    // case it leads no such group. Zero must not get through: `kill(0, ...)` would signal the
    // application's own group.
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }
};

namespace {

void collect_image_keys(const plugin_panel::Blocks& blocks, std::vector<std::uint64_t>& out) {
  for (const plugin_panel::Block& block : blocks) {
    if (const auto* image = std::get_if<plugin_panel::block::Image>(&block.kind)) {
      out.push_back(image_key(image->data));
    } else if (const auto* card = std::get_if<plugin_panel::block::Card>(&block.kind)) {
      collect_image_keys(card->blocks, out);
    } else if (const auto* columns = std::get_if<plugin_panel::block::Columns>(&block.kind)) {
      for (const plugin_panel::Blocks& column : columns->columns) collect_image_keys(column, out);
    }
  }
}

// Fills the one `out` through all levels of nesting, so forms with the same id share an entry and
// the later field of a name wins.
void seed_blocks(const plugin_panel::Blocks& blocks, const FormValues& old, bool keep, FormValues& out) {
  for (const plugin_panel::Block& block : blocks) {
    if (const auto* form = std::get_if<plugin_panel::block::Form>(&block.kind)) {
      auto& texts = out[form->id];
      const auto kept = old.find(form->id);
      for (const plugin_panel::Field& field : form->fields) {
        const std::string seed = seed_key(field.name);
        std::string text = field.value;
        // A typed text stands only as long as the plugin's initial value for it does.
        if (keep && kept != old.end()) {
          const auto typed = kept->second.find(field.name);
          const auto seeded = kept->second.find(seed);
          // With "Bob" typed over the initial value "Ann", a view that sends "Ann" again keeps
          // "Bob", while one that sends "Cid" shows "Cid".
          if (typed != kept->second.end() && seeded != kept->second.end() && seeded->second == field.value) {
            text = typed->second;
          }
        }
        texts.insert_or_assign(field.name, std::move(text));
        // Stored for the next view, which compares its own initial value with this one.
        texts.insert_or_assign(seed, field.value);
      }
    } else if (const auto* card = std::get_if<plugin_panel::block::Card>(&block.kind)) {
      seed_blocks(card->blocks, old, keep, out);
    } else if (const auto* columns = std::get_if<plugin_panel::block::Columns>(&block.kind)) {
      for (const plugin_panel::Blocks& column : columns->columns) seed_blocks(column, old, keep, out);
    }
  }
}

base::Result<ArrivedView> run_view_job(plugin_client::McpClient& client, const plugin_panel::Request& request,
                                       const std::string& folder) {
  auto answer = client.call_tool(panel_tool, request.as_arguments(), call_limit);
  if (!answer) return base::fail(answer.error());
  auto view = View::parse(*answer);
  if (!view) return base::fail(view.error());
  plugin_panel::expand_files(*view, folder);
  plugin_panel::embed_images(*view, folder);
  ArrivedView arrived{std::move(*view), {}};
  // Hashed after both passes have worked on the view, so the keys fit the data that is handed
  // over. Read from `arrived`, because `view` has been moved from.
  arrived.image_keys = image_keys(arrived.view.blocks);
  return arrived;
}

// Why the worker ended, for the page: the client's own sentence when it stopped reading a plugin
// that sent more than it reads, else that the plugin exited.
std::string ended_sentence(const plugin_client::McpClient& client) {
  const std::optional<std::string>& said = client.exit_message();
  if (said && *said == plugin_client::flood_sentence) return *said;
  return std::string(exited);
}

// Takes the channel ends by reference, so they are still open when it returns and `work` can close
// them in order. The client is a local, so it is gone before that.
void serve(plugins::PluginServer server, std::string folder, base::process::EnvPairs env,
           base::Sender<base::Result<ArrivedView>>& views, base::Sender<std::vector<plugin_client::Tool>>& tool_lists,
           base::Receiver<Job>& jobs, const std::shared_ptr<ProcessGuard>& guard) {
  auto started = plugin_client::McpClient::start_with_env(server, folder, env, start_limit);
  if (!started) {
    base::ignore(views.send(base::fail(started.error())));
    return;
  }
  plugin_client::McpClient client = std::move(*started);
  if (!guard->hold(client.pid())) return;
  // A failed listing is not reported: the panel's `tools` stays unset and the plugin still serves
  // jobs.
  if (auto listed = client.list_tools(list_limit)) base::ignore(tool_lists.send(std::move(*listed)));
  while (true) {
    // The wait is bounded so that a worker without jobs still looks every 250 ms for a refresh the
    // plugin asked for and for a plugin that has exited.
    auto job = jobs.recv_for(job_wait);
    if (!job) {
      if (job.error() == base::RecvTimeoutError::Closed) break;
      if (client.refresh_requested()) {
        if (!views.send(run_view_job(client, plugin_panel::Request{}, folder))) break;
        continue;
      }
      if (client.is_alive()) continue;
      base::ignore(views.send(base::fail(ended_sentence(client))));
      break;
    }
    if (auto* request = std::get_if<plugin_panel::Request>(&*job)) {
      auto result = run_view_job(client, *request, folder);
      // Read before the result is moved into the queue.
      const bool failed = !result.has_value();
      if (!views.send(std::move(result))) break;
      // The error itself has already gone to the page, so no second sentence is sent. A failed
      // request to a plugin that still runs does not end the worker.
      if (failed && !client.is_alive()) break;
    } else {
      ToolJob& tool = std::get<ToolJob>(*job);
      auto answer = client.call_tool_content(tool.name, std::move(tool.arguments), call_limit);
      const bool failed = !answer.has_value();
      // A caller that no longer waits for its answer is no reason to stop serving the panel.
      base::ignore(tool.answer.send(std::move(answer)));
      if (failed && !client.is_alive()) {
        // The tool's error went to its caller's own queue, so the page has to be told separately
        // that the plugin ended.
        base::ignore(views.send(base::fail(ended_sentence(client))));
        break;
      }
    }
  }
  // The client is dropped (and its process reaped) only after the guard forgot the process.
  guard->release();
}

void work(plugins::PluginServer server, std::string folder, base::process::EnvPairs env,
          base::Sender<base::Result<ArrivedView>> views, base::Sender<std::vector<plugin_client::Tool>> tool_lists,
          base::Receiver<Job> jobs, std::shared_ptr<ProcessGuard> guard) {
  serve(std::move(server), std::move(folder), std::move(env), views, tool_lists, jobs, guard);
  // The job queue closes before the view queue: a panel that sees its worker ended can no
  // longer hand it a job.
  jobs.close();
  tool_lists.close();
  // `Panel::poll` takes the closing of this queue as the end of the worker.
  views.close();
}

}  // namespace

std::uint64_t image_key(std::string_view data) { return base::siphash13(data); }

std::vector<std::uint64_t> image_keys(const plugin_panel::Blocks& blocks) {
  std::vector<std::uint64_t> keys;
  collect_image_keys(blocks, keys);
  return keys;
}

std::string seed_key(std::string_view field) {
  std::string key(field);
  // Appended as a character, since an empty-looking literal would add nothing. Field "a" gives six
  // bytes: "a", the zero byte and "seed", so a field that is itself named "seed" does not clash
  // with it.
  key += '\0';
  key += "seed";
  return key;
}

// Builds a new map and leaves `old` alone, so a caller may assign the result to the very map it
// passed in.
FormValues seed_values(const plugin_panel::Blocks& blocks, const FormValues& old, bool keep) {
  FormValues out;
  seed_blocks(blocks, old, keep, out);
  return out;
}

// Gives back a panel even when no worker could be started; the reason is then in its `error`.
Panel Panel::start(base::WorkerGroup& workers, plugins::PluginServer server, std::string folder, bool render,
                   const std::function<void()>& wake) {
  Panel panel;
  auto [job_sender, job_receiver] = base::unbounded<Job>();
  auto [view_sender, view_receiver] = base::unbounded<base::Result<ArrivedView>>();
  auto [list_sender, list_receiver] = base::unbounded<std::vector<plugin_client::Tool>>();
  // Set before the worker exists, so nothing can be queued without a wake.
  if (wake) {
    view_receiver.set_on_send(wake);
    list_receiver.set_on_send(wake);
  }
  // The bridge is given this list first, and only then is it moved to the worker, which starts the
  // plugin with it.
  base::process::EnvPairs env;
  // A bridge that cannot start leaves the plugin without the application's tools; it says nothing.
  if (auto bridge = local_tools::Bridge::start(env, wake)) panel.bridge = std::move(*bridge);
  panel.guard_ = std::make_shared<ProcessGuard>();
  panel.wake_ = wake;
  auto launched = workers.start("plugin", work, server, folder, std::move(env), std::move(view_sender),
                                std::move(list_sender), std::move(job_receiver), panel.guard_);
  // Without a worker every channel end it would have held is gone: the panel reads as ended.
  if (!launched) panel.error = launched.error();
  panel.jobs_ = std::move(job_sender);
  panel.views_ = std::move(view_receiver);
  panel.tool_lists_ = std::move(list_receiver);
  panel.server = std::move(server);
  panel.folder = std::move(folder);
  const Clock::time_point now = Clock::now();
  panel.shown_at = now;
  panel.viewed_at = now;
  // The request may be queued before the plugin runs: it waits until `serve` has started the
  // client and asked for its tools.
  if (render && launched) {
    base::ignore(panel.jobs_.send(plugin_panel::Request{}));
    panel.busy = true;
  }
  return panel;
}

// Moving empties the source's `guard_`, so the destructor of a moved-from panel kills nothing.
Panel::Panel(Panel&&) noexcept = default;
// Written out because the panel being replaced must first have its plugin killed, which a
// defaulted assignment would not do. A new member has to be added to this list by hand.
Panel& Panel::operator=(Panel&& other) noexcept {
  if (this != &other) {
    if (guard_) guard_->drop();
    server = std::move(other.server);
    error = std::move(other.error);
    folder = std::move(other.folder);
    tools = std::move(other.tools);
    view = std::move(other.view);
    image_keys = std::move(other.image_keys);
    shown_at = other.shown_at;
    viewed_at = other.viewed_at;
    values = std::move(other.values);
    revision = other.revision;
    tools_fresh = other.tools_fresh;
    busy = other.busy;
    auto_refresh = other.auto_refresh;
    bridge = std::move(other.bridge);
    jobs_ = std::move(other.jobs_);
    views_ = std::move(other.views_);
    tool_lists_ = std::move(other.tool_lists_);
    guard_ = std::move(other.guard_);
    worker_done_ = other.worker_done_;
    wake_ = std::move(other.wake_);
  }
  return *this;
}

Panel::~Panel() {
  // The job queue closes with this object, so an idle worker ends at once; one inside a call
  // finds its plugin killed here.
  if (guard_) guard_->drop();
}

void Panel::send(plugin_panel::Request request) {
  // Marks the request as one somebody asked for, whose answer resets the forms. `poll` sets the
  // flag again after sending its own timed request.
  auto_refresh = false;
  if (jobs_.send(std::move(request))) {
    busy = true;
  } else {
    error = std::string(send_refused);
    ++revision;
  }
}

base::Receiver<ToolAnswer> Panel::call_tool(std::string_view name, base::json::Value arguments) {
  auto [sender, receiver] = base::unbounded<ToolAnswer>();
  // Armed before the worker can see the job: an answer that came before its wake was set would
  // wake nobody, and an idle window would not look at it again.
  if (wake_) receiver.set_on_send(wake_);
  // The sender is copied, not moved, so that a refused job can still be answered below through the
  // same queue. The caller therefore gets a receiver in either case.
  ToolJob job{std::string(name), std::move(arguments), sender};
  if (!jobs_.send(Job(std::move(job)))) base::ignore(sender.send(base::fail(std::string(call_refused))));
  return std::move(receiver);
}

base::json::Value Panel::document(std::uint64_t plugin) const {
  base::json::Object out;
  out.emplace("busy", busy);
  out.emplace("error", error);
  out.emplace("name", server.name);
  out.emplace("plugin", plugin);
  out.emplace("revision", revision);
  if (view) out.emplace("view", view->to_value());
  else out.emplace("view", nullptr);
  return out;
}

// The first case also holds for a plugin that still runs but has only given an error so far. It
// shows a failed start too, before any `poll`.
bool Panel::stopped() const {
  // A worker that has ended has dropped its job queue, which shows before its last view is polled.
  return (!busy && !view && !error.empty()) || worker_done_ || jobs_.is_closed();
}

bool Panel::poll(Clock::time_point now) {
  bool changed = false;
  while (true) {
    auto list = tool_lists_.try_recv();
    if (!list) break;
    tools = std::move(*list);
    tools_fresh = true;
    changed = true;
  }
  while (true) {
    auto item = views_.try_recv();
    if (!item) {
      if (item.error() == base::TryRecvError::Closed) worker_done_ = true;
      break;
    }
    changed = true;
    ++revision;
    if (*item) {
      // Typed texts are kept for views that came unasked or from the timed refresh; the answer to
      // a request made through `send` starts the forms afresh. This must run before `busy` is
      // cleared and before the view is moved away.
      values = seed_values((*item)->view.blocks, values, !busy || auto_refresh);
      view = std::move((*item)->view);
      image_keys = std::move((*item)->image_keys);
      error.clear();
      busy = false;
      viewed_at = now;
    } else {
      // The last good view and its form texts stay beside the error.
      error = item->error();
      busy = false;
    }
  }
  // No answer can come any more, so without this the panel would stay busy forever. An error that
  // is already there is kept.
  if (worker_done_ && busy) {
    busy = false;
    if (error.empty()) error = std::string(stopped_text);
    ++revision;
    changed = true;
  }
  // With `refresh_every` 5, a view from second 10 and a panel last shown at 14, second 15 sends a
  // request: 1 is within 3, and 5 has been reached. Last shown at 11, it would send none.
  if (view && view->refresh_every != 0 && !busy && now - shown_at <= shown_for &&
      now - viewed_at >= std::chrono::seconds(view->refresh_every)) {
    // Moved on before the answer arrives, so a refresh that fails also waits a full interval.
    viewed_at = now;
    send(plugin_panel::Request{});
    // Has to follow `send`, which clears it.
    auto_refresh = true;
  }
  return changed;
}

// Only a changed server replaces a panel; another folder does not, and `render` counts only for a
// new one. The reference stays valid until the entry is erased, as map nodes do not move.
Panel& Panels::process(const Key& key, const plugins::PluginServer& server, const std::string& folder, bool render) {
  if (auto found = panels_.find(key); found != panels_.end() && !(found->second.server == server)) {
    panels_.erase(found);
  }
  auto found = panels_.find(key);
  if (found == panels_.end()) found = panels_.emplace(key, Panel::start(workers_, server, folder, render, wake_)).first;
  return found->second;
}

Panel& Panels::open(const Key& key, const plugins::PluginServer& server, const std::string& folder) {
  Panel& panel = process(key, server, folder, true);
  // Meant for a panel that was started without `render`. One that shows an error is left alone and
  // needs `restart`.
  if (!panel.view && !panel.busy && panel.error.empty()) panel.send(plugin_panel::Request{});
  return panel;
}

void Panels::restart(const Key& key, const std::string& folder) {
  auto found = panels_.find(key);
  if (found == panels_.end()) return;
  // Moved out so that its server can be read for the new start. The old plugin is killed when
  // `old` goes out of scope, after the new panel has taken its place, and typed form texts go with
  // it.
  Panel old = std::move(found->second);
  found->second = Panel::start(workers_, old.server, folder, true, wake_);
}

void Panels::close(const Key& key) { panels_.erase(key); }

const Panel* Panels::get(const Key& key) const {
  auto found = panels_.find(key);
  return found == panels_.end() ? nullptr : &found->second;
}

Panel* Panels::get_mut(const Key& key) {
  auto found = panels_.find(key);
  return found == panels_.end() ? nullptr : &found->second;
}

bool Panels::poll() {
  workers_.reap();
  const Clock::time_point now = Clock::now();
  bool changed = false;
  // The call stands left of `||`, so that an earlier change does not keep later panels from being
  // polled.
  for (auto& [key, panel] : panels_) changed = panel.poll(now) || changed;
  return changed;
}

std::vector<std::pair<Key, local_tools::Call>> Panels::poll_calls() {
  std::vector<std::pair<Key, local_tools::Call>> calls;
  for (auto& [key, panel] : panels_) {
    if (!panel.bridge) continue;
    while (auto call = panel.bridge->calls().try_recv()) calls.emplace_back(key, std::move(*call));
  }
  return calls;
}

std::vector<std::pair<Key, std::vector<plugin_client::Tool>>> Panels::take_fresh_tool_lists() {
  std::vector<std::pair<Key, std::vector<plugin_client::Tool>>> lists;
  for (auto& [key, panel] : panels_) {
    if (!panel.tools_fresh) continue;
    // Cleared so that each list is handed out once. The panel keeps its own copy in `tools`.
    panel.tools_fresh = false;
    if (panel.tools) lists.emplace_back(key, *panel.tools);
  }
  return lists;
}

void Panels::retain_matching(const storage::Settings& settings) {
  // True means erase: a panel stays only if its workspace and entry are found, the entry is
  // enabled and its server is the one the panel was started with.
  std::erase_if(panels_, [&](const auto& item) {
    const auto& [key, panel] = item;
    for (const storage::Workspace& workspace : settings.workspaces) {
      if (workspace.id.value != key.first) continue;
      for (const storage::WorkspacePlugin& entry : workspace.plugins) {
        if (entry.id == key.second) return !(entry.enabled && entry.server == panel.server);
      }
      return true;
    }
    return true;
  });
}

bool Panels::any_live() const {
  const Clock::time_point now = Clock::now();
  for (const auto& [key, panel] : panels_) {
    // The view and time tests that `poll` uses for its timed refresh, without the one for `busy`.
    if (panel.view && panel.view->refresh_every != 0 && now - panel.shown_at <= shown_for) return true;
  }
  return false;
}

bool Panels::any_busy() const {
  for (const auto& [key, panel] : panels_) {
    if (panel.busy) return true;
  }
  return false;
}

}  // namespace plugin_panels
