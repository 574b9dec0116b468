#pragma once
// Terminal agents: launching (checked on the user-interface thread, started by a worker), taking
// launch results, restarting, removing, the saved terminals that start with the window, and the
// Claude Code session a terminal has open.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent_fleet/desks.hpp"
#include "agent_fleet/environment.hpp"
#include "agent_fleet/fleet.hpp"
#include "base/worker.hpp"
#include "gui/context.hpp"
#include "provider_maintenance/provider_maintenance.hpp"
#include "settings_store/store.hpp"

namespace agent_fleet {

class Terminals {
 public:
  // What the terminals' work changes beside the fleet (the status line, and the selection a
  // started terminal takes) and reads (the installer that holds launches back, and the frame's
  // context).
  struct Shell {
    std::string& status;
    // A launch failed after it was accepted: said in the status line as a refusal of launches,
    // which stays until a later launch succeeds; and that a launch succeeded.
    std::function<void(std::string)> launch_failed;
    std::function<void()> launch_succeeded;
    // A started launch's settings could not be kept under Saved terminals, said as a refusal that
    // stays until a later launch's settings are kept; and that they were kept.
    std::function<void(std::string)> settings_unsaved;
    std::function<void()> settings_saved;
    std::optional<std::size_t>& selected_terminal;
    std::optional<std::size_t>& selected_chat;
    const provider_maintenance::Installer& installer;
    gui::Context* const& context;
  };
  Terminals(settings_store::Store& store, Fleet& fleet, const Discovery& discovery, Desks& desks,
            Environment& environment, Shell shell, base::WorkerGroup& workers)
      : store_(store),
        fleet_(fleet),
        discovery_(discovery),
        desks_(desks),
        environment_(environment),
        shell_(shell),
        workers_(workers) {}

  base::Status launch_terminal_at(std::size_t workspace, std::size_t room, std::string name, std::string command,
                                  std::vector<std::string> arguments, bool save, bool start_with_app,
                                  std::optional<std::uint64_t> account, std::optional<bool> own_history);
  base::Status restart_terminal_at(std::size_t index);
  // Removes an ended terminal; the shell's selection follows it (`ShellState::terminal_removed`).
  base::Status remove_terminal_at(std::size_t index);
  // The terminal's Claude Code session, remembered in its saved profile.
  void remember_session(std::size_t index);
  std::size_t retained_terminals() const;
  // The name the launch form offers next: "Agent " and the number of launches in flight and
  // terminal agents plus one, or the first number after it whose name no launch in flight,
  // terminal agent, structured agent or saved terminal of any workspace has. Launch would refuse
  // the first two; the last two would be taken for that agent or that saved terminal.
  std::string suggested_name() const;
  std::size_t running_processes() const { return agent_fleet::running_processes(fleet_); }
  // Starts `start` for the profile on a worker thread; its outcome arrives as a pending launch.
  void start_pending_launch(storage::LaunchProfile profile, providers::Command start, const std::string& folder,
                            profile::EnvPairs env, std::optional<Provider> provider, bool save_profile,
                            std::optional<local_tools::Bridge> bridge = std::nullopt,
                            std::optional<base::fs::TempFolder> mcp_config = std::nullopt);
  // The saved terminals marked to start with the window, once.
  void start_with_app();

  // The frame's steps: launch results, terminal polls (and the session probe), and the repaint
  // the session probe needs.
  void step_launch_results();
  void step_poll();
  void step_repaint();

 private:
  void take_launch_result(std::size_t index, LaunchOutcome outcome);

  settings_store::Store& store_;
  Fleet& fleet_;
  const Discovery& discovery_;
  Desks& desks_;
  Environment& environment_;
  Shell shell_;
  base::WorkerGroup& workers_;
  // Launches accepted so far, and how many had been when the last one failed: only a start
  // accepted after a failure answers it (a start-up's other terminals do not hide it).
  std::uint64_t accepted_ = 0;
  std::uint64_t accepted_at_failure_ = 0;
  void launch_failed(std::string sentence);
};

}  // namespace agent_fleet
