#pragma once
// Keeping the provider tools current while agents use them: one background version check per
// tool and environment (at most one every 300 seconds, answered over a one-shot channel that the
// frame drains without waiting), the update that runs in a visible installer terminal, and which
// running agents must restart once it succeeded. The part reaches the application's agents,
// settings and status lines only through `Host`, given to it once with the installer it drives.
//
//   maintenance.ensure_check(Provider::Codex, "linux");   // starts a check unless a fresh one exists
//   ... every frame: maintenance.drain();                  // stores what arrived
//   const Check* check = maintenance.check(key(Provider::Codex, "linux"));

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "agent_card/agent_card.hpp"
#include "base/result.hpp"
#include "providers/provider_catalog.hpp"
#include "providers/provider_updates.hpp"
#include "terminal/terminal.hpp"

namespace provider_maintenance {

using Provider = provider_catalog::Provider;
using CheckResult = base::Result<provider_updates::Versions>;

inline constexpr std::chrono::seconds check_interval{300};
inline constexpr std::chrono::seconds installer_limit{600};

inline constexpr std::string_view checking_status = "Checking CLI version…";
inline constexpr std::string_view checking_label = "Checking…";
// The offline demonstration's agents run a local script, not the provider's tool: no version is
// checked and nothing can be updated.
inline constexpr std::string_view demonstration_status = "Offline demonstration · the provider's CLI is not used";
inline constexpr std::string_view demonstration_label = "Not checked";
inline constexpr std::string_view update_label = "Update CLI";
inline constexpr std::string_view up_to_date_label = "Up to date";
inline constexpr std::string_view retry_label = "Retry check";
inline constexpr std::string_view check_failed_prefix = "Version check failed: ";
inline constexpr std::string_view check_stopped_text = "Version check stopped; retry.";
inline constexpr std::string_view already_running_text = "A provider update is already running.";
inline constexpr std::string_view storage_unavailable_text = "Settings storage is unavailable.";
inline constexpr std::string_view wait_for_check_text = "Checking CLI version; wait for the result before updating.";
inline constexpr std::string_view up_to_date_text = "CLI is already up to date.";
inline constexpr std::string_view update_failed_text =
    "Update failed or was cancelled. Running agents were kept; see installer output and retry.";
inline constexpr std::string_view no_update_running_text = "No provider update is running";

// The settings page's install button of a provider: the vendor's installer for Kiro CLI and
// Cursor, a managed npm copy for the others.
std::string_view install_label(Provider provider);
// Said on the provider's row under a failed check: the same button retries it. From the second
// failure in a row on, it counts them, so that a retry that failed the same way still shows.
std::string retry_check_hint(Provider provider, unsigned failures = 1);

// "Linux" for "linux", "WSL · {distribution}" for "wsl:{distribution}", anything else unchanged.
std::string environment_label(std::string_view environment);
// The executable name, ":" and the environment key: all per-tool state is kept under it.
std::string key(Provider provider, std::string_view environment);
// "Updating {display name} in {environment label}…".
std::string updating_text(Provider provider, std::string_view environment);

// The variable that carries a session API key typed on the settings page (Codex, Claude Code and
// Cursor), and that key's place among the application's three session keys.
std::optional<std::string_view> api_key_variable(Provider provider);
std::optional<std::size_t> api_key_slot(Provider provider);
// The vendor's installation guide for the tools installed by their own installer.
std::optional<std::string_view> guide_address(Provider provider);

// One version check: the answer once it arrived, the channel it arrives on, and when it started.
struct Check {
  std::optional<CheckResult> result;
  std::optional<base::Receiver<CheckResult>> receiver;
  base::MonoTime started;
};

// The provider installer beside the version checks: the provider being installed or updated, its
// terminal (kept after it ended, for its output) and when it started.
struct Installer {
  std::optional<Provider> provider;
  std::optional<terminal::Terminal> terminal;
  std::optional<base::MonoTime> started;
  // The installer terminal's process has not ended.
  bool running() const { return terminal && !terminal->exit_status().has_value(); }
};

// A structured agent as the provider controls see it.
struct AgentFacts {
  std::uint64_t id = 0;
  Provider provider = Provider::Codex;
  std::size_t workspace = 0;
  // The agent shows an error.
  bool failed = false;
  // Nothing is under way and its provider session can be resumed: a restart may start now.
  bool resumable = false;
};

// What the maintenance part may ask of the application.
class Host {
 public:
  virtual ~Host() = default;
  // The offline demonstration runs: no tool is located, checked or updated.
  virtual bool demonstration() const = 0;
  // The settings were loaded and changes are saved.
  virtual bool settings_writable() const = 0;
  // The folder of the workspace at that place; empty past the end.
  virtual std::string workspace_folder(std::size_t workspace) const = 0;
  // The structured agents in their order.
  virtual std::vector<AgentFacts> agents() const = 0;
  // Restarts the agent at that place on its own account, resuming its conversation.
  virtual base::Status restart_agent(std::size_t agent) = 0;
  // The provider controls' three requests, each a kind of action whose refusal the status line
  // keeps until a request of the same kind succeeds.
  enum class Request { update, cancel, restart };
  virtual void refuse(Request request, std::string line) = 0;
  virtual void succeeded(Request request) = 0;
  // Replaces the providers' maintenance message; `provider`: the one it is about, on whose row of
  // the settings page it is shown.
  virtual void maintenance_line(std::optional<Provider> provider, std::string line) = 0;
  // The tool was updated where the application locates it: the new location, then a rescan.
  virtual void relocated(Provider provider, std::optional<providers::Command> command) = 0;
  virtual void rescan() = 0;
  // Asks for a frame now, or after `seconds`.
  virtual void repaint_after(double seconds) = 0;
};

// What one drain of the checks found.
struct Drained {
  bool answered = false;  // a result arrived or a worker went away: repaint now
  bool pending = false;   // a check is still waiting: repaint after 100 ms
};

class Maintenance {
 public:
  Maintenance();
  // A part bound to the application it serves and the installer terminal it drives.
  Maintenance(Host& host, Installer& installer) : Maintenance() { bind(host, installer); }
  Maintenance(Maintenance&&) = delete;
  Maintenance& operator=(Maintenance&&) = delete;
  // Stops every check still running (its tool is killed with its process group) and waits for
  // its thread, so that no version check outlives the application.
  ~Maintenance();

  // The application this part serves and the installer terminal it drives; a part never bound
  // only keeps checks.
  void bind(Host& host, Installer& installer) {
    host_ = &host;
    installer_ = &installer;
  }

  // Whether the provider's published version can be read at all (Cursor's cannot): only then is
  // its version checked before an install, and its install button otherwise runs the official
  // installer straight away.
  bool has_version_check(Provider provider) const;
  // Makes sure a check for the key exists that started less than 300 seconds ago; otherwise
  // starts one on a worker thread. True when one was started. The demonstration checks nothing,
  // nor is a provider without a version check checked.
  bool ensure_check(Provider provider, std::string_view environment);
  // Forgets the key's check (after an update, or for a retry); a running one is left to finish.
  void drop_check(const std::string& key);
  const Check* check(const std::string& key) const;
  // Takes every answer that arrived; a closed channel stores "Version check stopped; retry.".
  Drained drain();
  // Checks started so far (each start counts once).
  std::uint64_t checks_started() const { return started_; }

  // --- the application's provider controls (bound) ---
  // The environment key of a provider for a workspace's folder; empty when it cannot be resolved.
  std::string provider_environment(Provider provider, std::size_t workspace) const;
  // The maintenance state of a structured agent's provider for its inspector; ensures its check.
  inspector_card::ProviderControls provider_controls(std::size_t agent);
  // Installs or updates the tool in the installer terminal; a refusal changes nothing. When the
  // version check holds the update up (it is still running, or it failed and was started again),
  // `held` is given the check's environment. A provider without a version check is installed
  // at once.
  base::Status start_provider_update(Provider provider, std::size_t workspace, std::string* held = nullptr);
  // The settings page's install button of `provider`: starts the update, or says on the
  // provider's row why not. A press that the version check held up leaves a line that follows
  // the check until it answered, so that the row never says "Checking" once nothing checks.
  void press_install(Provider provider, std::size_t workspace);
  // Tells the answer of the check that the last press waits on, once it came; each frame of the
  // settings page.
  void follow_install_check();
  // Carries out the one request the inspector set; a refusal goes to the status line.
  void apply_provider_controls(std::size_t agent, const inspector_card::ProviderControls& controls);
  // The frame's step: the installer's end, its deadline and what the update left.
  void step_installer();
  // Stores the version checks' answers; called once a frame after the local drawing.
  void drain_provider_checks();

  // --- state, in the order the application describes it ---
  // The agents that the running update will require to restart.
  std::vector<std::uint64_t> affected;
  // The staged install of the running update.
  std::optional<provider_updates::Install> running;
  // key → the last outcome of an update for that key.
  std::map<std::string, std::string> outcomes;
  // key → the installer's last screen, kept after the update ended.
  std::map<std::string, std::string> outputs;
  // Agents that must restart to use an updated tool; not saved.
  std::set<std::uint64_t> restart_required;
  std::map<std::string, Check> checks;

  // The clock of the 300 and 600 second limits, and where published versions are read; tests
  // set their own.
  const base::Clock* clock = &base::system_clock();
  provider_updates::Sources sources;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap(bool all);
  void finish_provider_update(bool succeeded);

  Host* host_ = nullptr;
  Installer* installer_ = nullptr;
  // The provider and environment whose check the settings page's last install press waits on.
  std::optional<std::pair<Provider, std::string>> awaited_;
  // key → how many checks that presses waited on failed since the last that answered.
  std::map<std::string, unsigned> failed_checks_;

  std::stop_source stop_;
  std::vector<Worker> workers_;
  std::uint64_t started_ = 0;
};

}  // namespace provider_maintenance
