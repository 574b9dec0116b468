// Terminal agents: launching (checked on the user-interface thread, started by a worker),
// taking launch results, restarting, removing, reserving desks and following the Claude Code
// session a terminal has open.

#include <filesystem>
#include <limits>
#include <thread>

#include "base/text.hpp"
#include "conversation_view/processes_list.hpp"
#include "deskloom.hpp"
#include "providers/discovery.hpp"
#include "terminal_history/history.hpp"

namespace deskloom {

namespace {

// Spaces out the session lookups of each terminal and also sets the clock of
// step_terminal_repaint, so that a due lookup finds a frame to run in.
constexpr auto session_probe_interval = std::chrono::seconds(5);

// The error_code form turns a missing or unreadable path into false instead of an exception.
bool is_directory(const std::string& folder) {
  std::error_code error;
  return !folder.empty() && std::filesystem::is_directory(folder, error);
}

// New output and the end of the output ask the window for a frame, so an idle window draws
// nothing. The waker stays valid after the window is gone, as the reader may outlive both.
void watch_terminal(gui::Context* context, terminal::Terminal& started) {
  if (context) started.set_wake([waker = context->waker()] { waker.wake(); });
}

}  // namespace

// Exited terminals count too, until remove_terminal_at takes them out of the list.
std::size_t Deskloom::retained_terminals() const { return fleet.pending_launches.size() + fleet.agents.size(); }

// Launches still starting count as running, so several launches in a row cannot slip past the
// limit before their processes exist. Two pending launches, three terminals of which one has
// exited, and one active conversation give 2 + 2 + 1 = 5.
std::size_t Deskloom::running_processes() const {
  std::size_t running = fleet.pending_launches.size();
  for (const Agent& agent : fleet.agents) running += agent.running() ? 1 : 0;
  for (const conversation_view::ChatAgent& agent : fleet.chat_agents) running += agent.stopped ? 0 : 1;
  return running;
}

void Deskloom::launch() {
  auto arguments = parse_form_args(forms.terminal.args);
  if (!arguments) {
    shell_state.status = "Arguments must be a JSON array of strings: " + arguments.error();
    return;
  }
  // Starting with the app depends on a saved profile, so that choice counts only together with
  // save_profile. A refusal leaves the form open.
  auto launched = launch_terminal_at(shell_state.selected_workspace, shell_state.selected_room, forms.terminal.name, forms.terminal.command,
                                     std::move(*arguments), forms.terminal.save_profile,
                                     forms.terminal.save_profile && forms.terminal.start_with_app, forms.terminal.account, forms.terminal.own_history);
  if (!launched) {
    shell_state.status = launched.error();
    return;
  }
  forms.terminal.open = false;
  // The new launch is in pending_launches by now: with one terminal there before it, the next
  // suggestion is Agent 3.
  forms.terminal.name = "Agent " + std::to_string(fleet.pending_launches.size() + fleet.agents.size() + 1);
}

// Checks on the calling thread and leaves only the start of the process to a worker. Success means
// the launch was handed over; whether the process started is learned later in step_launch_results.
// Until then the pending launch already counts towards the limits, the desks and the names in use.
base::Status Deskloom::launch_terminal_at(std::size_t workspace, std::size_t room, std::string name,
                                          std::string command, std::vector<std::string> arguments, bool save_profile,
                                          bool start_with_app, std::optional<std::uint64_t> account,
                                          std::optional<bool> own_history) {
  if (installer.provider) return base::fail("Wait for the provider installation to finish before launching.");
  if (retained_terminals() >= retained_terminal_limit) {
    return base::fail("Remove exited agents before adding more (64 retained maximum).");
  }
  if (running_processes() >= running_process_limit) {
    return base::fail("32 local processes are already running. Stop one before launching another.");
  }
  const std::string trimmed(base::text::trim(name));
  if (trimmed.empty()) return base::fail("Enter an agent name");
  const auto same_name = [&](std::size_t ws, const std::string& other) { return ws == workspace && other == trimmed; };
  // An exited terminal keeps its name until it is removed, and a pending launch already holds one.
  // The same name in another workspace is allowed.
  const bool taken =
      std::any_of(fleet.pending_launches.begin(), fleet.pending_launches.end(),
                  [&](const PendingLaunch& p) { return same_name(p.profile.workspace, p.profile.name); }) ||
      std::any_of(fleet.agents.begin(), fleet.agents.end(), [&](const Agent& a) { return same_name(a.workspace, a.name); });
  if (taken) return base::fail("That agent already has a desk. Select it to restart, or choose another name.");
  // May already raise and save the room's desks when a later check refuses.
  if (auto slots = ensure_launch_slots(workspace, room, 1); !slots) return slots;
  if (base::text::is_blank(command)) return base::fail("Choose or install a provider first");
  const std::string folder = workspace < settings().workspaces.size() ? settings().workspaces[workspace].directory : "";
  if (!is_directory(folder)) return base::fail("Choose an existing project folder");

  // A saved profile of the same name lends its id, history choice and last session, so launching
  // it again continues as the same agent. The values are copied out before record runs, since
  // found points into settings that record may change.
  std::uint64_t identity = 0;
  bool found_own_history = true;
  std::optional<std::string> last_session;
  if (const storage::LaunchProfile* found = find_profile(settings_, workspace, trimmed)) {
    identity = found->id;
    found_own_history = found->own_history;
    last_session = found->last_session;
  }
  // Zero stands for no id yet, also in a saved profile. The id is allocated inside record so that
  // the settings remember it as used.
  if (identity == 0) {
    record([&](storage::Settings& next) {
      identity = next.allocate_agent_id();
      return true;
    });
  }

  storage::LaunchProfile profile;
  profile.id = identity;
  profile.own_history = own_history.value_or(found_own_history);
  profile.account_id = account;
  profile.name = trimmed;
  profile.workspace = workspace;
  profile.group = room;
  profile.executable = std::move(command);
  profile.args = std::move(arguments);
  profile.startup = start_with_app;
  profile.last_session = std::move(last_session);

  auto provider = repair_terminal_command(profile);
  if (!provider) return base::fail(provider.error());
  // The process runs from the copy, while profile is what the agent keeps and what may be saved.
  // Anything added to start for this one run therefore does not pile up with each restart.
  storage::LaunchProfile start = profile;
  auto env = terminal_account_env(*provider, start);
  if (!env) return base::fail(env.error());
  std::optional<local_tools::Bridge> bridge;
  std::optional<base::fs::TempFolder> mcp_config;
  profile::EnvPairs final_env = terminal_tool_launch(*provider, workspace, std::move(*env), start, bridge, mcp_config);

  start_pending_launch(std::move(profile), providers::Command{std::move(start.executable), std::move(start.args)},
                       folder, std::move(final_env), *provider, save_profile, std::move(bridge), std::move(mcp_config));
  return base::ok();
}

void Deskloom::start_pending_launch(storage::LaunchProfile profile, providers::Command start, const std::string& folder,
                                    profile::EnvPairs env, std::optional<Provider> provider, bool save_profile,
                                    std::optional<local_tools::Bridge> bridge,
                                    std::optional<base::fs::TempFolder> mcp_config) {
  // A one-shot channel links the worker to the pending launch. The worker owns what it needs and
  // touches no member of this class. Its outcome waits in the channel until step_launch_results
  // asks, even if the process starts before the entry below is added.
  auto [sender, receiver] = base::oneshot<LaunchOutcome>();
  auto launched = workers.start("terminal-start", [sender = std::move(sender), program = std::move(start.program),
                                                   args = std::move(start.args), folder, env = std::move(env)]() mutable {
    auto started = terminal::Terminal::start_with_env(program, args, folder, env);
    // A window that no longer waits for the outcome has dropped its receiver: nothing to tell.
    if (started) {
      base::ignore(sender.send(LaunchOutcome(std::move(*started))));
    } else {
      base::ignore(sender.send(LaunchOutcome(std::move(started.error()))));
    }
  });
  // Without a worker the receiver finds its sender gone, and the launch reports that it ended.
  if (!launched) shell_state.status = "Launch could not start: " + launched.error();

  PendingLaunch pending;
  pending.profile = std::move(profile);
  pending.result = std::move(receiver);
  pending.save = save_profile;
  pending.provider = provider;
  // The bridge and the configuration folder travel with the launch and then with the agent; after
  // a failed start they go with the launch.
  pending.bridge = std::move(bridge);
  pending.mcp_config = std::move(mcp_config);
  fleet.pending_launches.push_back(std::move(pending));
}

void Deskloom::take_launch_result(std::size_t index, LaunchOutcome outcome) {
  // Taken out of the list before anything else, so that failure and success alike end the
  // reservation of its desk and name.
  PendingLaunch launch = std::move(fleet.pending_launches[index]);
  fleet.pending_launches.erase(fleet.pending_launches.begin() + static_cast<std::ptrdiff_t>(index));
  if (auto* error = std::get_if<std::string>(&outcome)) {
    shell_state.status = launch.profile.name + " failed to start: " + *error;
    return;
  }
  terminal::Terminal started = std::move(std::get<terminal::Terminal>(outcome));
  watch_terminal(context, started);
  // The smoke fixture's script waits for this line.
  if (self_test_started) {
    if (auto written = started.write("deskloom\n"); !written) shell_state.status = written.error();
  }
  if (launch.save && persistence) {
    record([&](storage::Settings& next) {
      // A profile with the same workspace and name is replaced even when the list is full; the
      // limit applies only to a new one. At the limit the terminal still runs and only its
      // settings go unsaved.
      if (storage::LaunchProfile* saved = find_profile(next, launch.profile.workspace, launch.profile.name)) {
        *saved = launch.profile;
      } else if (next.profiles.size() < saved_profile_limit) {
        next.profiles.push_back(launch.profile);
      } else {
        shell_state.status = "Launch settings were not saved: " + std::to_string(saved_profile_limit) +
                 " terminals are saved already. Forget one under Saved terminals to save this one.";
      }
      return true;
    });
  }
  Agent agent{.account = launch.profile.account_id,
              .terminal = std::move(started),
              .typed_line = {},
              .activity = {},
              .name = launch.profile.name,
              .executable = launch.profile.executable,
              .arguments = launch.profile.args,
              .last_session = launch.profile.last_session,
              .last_probe = std::nullopt,
              .workspace = static_cast<std::size_t>(launch.profile.workspace),
              .room = static_cast<std::size_t>(launch.profile.group),
              .identity = launch.profile.id,
              .own_history = launch.profile.own_history,
              .provider = launch.provider,
              .bridge = std::move(launch.bridge),
              .mcp_config = std::move(launch.mcp_config)};
  fleet.agents.push_back(std::move(agent));
  shell_state.selected_terminal = fleet.agents.size() - 1;
  shell_state.selected_chat.reset();
}

// A finished launch is erased and the next one slides into position i, so i advances only past
// launches that are still waiting.
void Deskloom::step_launch_results() {
  for (std::size_t i = 0; i < fleet.pending_launches.size();) {
    auto received = fleet.pending_launches[i].result.try_recv();
    if (received) {
      take_launch_result(i, std::move(*received));
      continue;
    }
    // Closed means the sender went away without an outcome, which also covers a worker that never
    // started.
    if (received.error() == base::TryRecvError::Closed) {
      fleet.pending_launches.erase(fleet.pending_launches.begin() + static_cast<std::ptrdiff_t>(i));
      shell_state.status = "Process startup worker disconnected";
      continue;
    }
    ++i;
  }
  // The worker does not wake the window, so a frame is asked for every 50 ms while a launch is
  // waiting.
  if (!fleet.pending_launches.empty()) context->request_repaint_after(0.050);
}

// Unlike a launch, this starts the process on the calling thread and keeps the agent's list
// position, desk, name and id. The terminal is replaced only after the start succeeded, so a
// failure leaves the ended one in place.
base::Status Deskloom::restart_terminal_at(std::size_t index) {
  if (index >= fleet.agents.size()) return base::fail("Terminal no longer exists");
  Agent& agent = fleet.agents[index];
  // Picks up an exit since the last poll, so that a terminal that has just ended is not refused as
  // running.
  agent.terminal.poll();
  if (agent.running()) return base::fail("Stop the terminal before restarting");
  // This terminal has ended and is not counted itself: the others may use all but one of the
  // allowed processes.
  if (running_processes() >= running_process_limit) {
    return base::fail("Stop a running process before restarting another (32 maximum).");
  }
  storage::LaunchProfile profile;
  profile.account_id = agent.account;
  profile.name = agent.name;
  profile.executable = agent.executable;
  profile.args = agent.arguments;
  profile.last_session = agent.last_session;
  profile.id = agent.identity;
  profile.workspace = agent.workspace;
  profile.group = agent.room;
  profile.own_history = agent.own_history;
  profile.startup = false;

  auto repaired = repair_terminal_command(profile);
  if (!repaired) return base::fail(repaired.error());
  std::optional<Provider> env_provider = agent.provider;
  // A terminal without a known provider but with an account takes the one recognised from its
  // command, for the account's environment only; the tool setup below still goes by
  // agent.provider.
  if (!env_provider && profile.account_id) env_provider = *repaired;
  storage::LaunchProfile start = profile;
  auto env = terminal_account_env(env_provider, start);
  if (!env) return base::fail(env.error());
  std::optional<local_tools::Bridge> bridge;
  std::optional<base::fs::TempFolder> mcp_config;
  profile::EnvPairs final_env =
      terminal_tool_launch(agent.provider, agent.workspace, std::move(*env), start, bridge, mcp_config);
  const std::string folder =
      agent.workspace < settings().workspaces.size() ? settings().workspaces[agent.workspace].directory : "";
  auto started = terminal::Terminal::start_with_env(start.executable, start.args, folder, final_env);
  if (!started) return base::fail(started.error());
  agent.terminal = std::move(*started);
  agent.bridge = std::move(bridge);
  // The ended process's configuration goes; the new one's stays with the agent.
  agent.mcp_config = std::move(mcp_config);
  watch_terminal(context, agent.terminal);
  agent.executable = profile.executable;
  agent.arguments = profile.args;
  return base::ok();
}

base::Status Deskloom::remove_terminal_at(std::size_t index) {
  if (index >= fleet.agents.size()) return base::fail("Terminal no longer exists");
  fleet.agents[index].terminal.poll();
  if (fleet.agents[index].running()) return base::fail("Stop the terminal before removing its desk");
  fleet.agents.erase(fleet.agents.begin() + static_cast<std::ptrdiff_t>(index));
  // Later terminals have moved down by one, so the view state has to learn which index went.
  shell_state.terminal_removed(index);
  return base::ok();
}

// Asks for the desks taken plus extra: 3 occupied and 1 extra make 4. The limit test subtracts
// because occupied + extra could wrap around to a small number. Storage that is not loaded refuses
// the change, and launch_terminal_at passes that refusal on.
base::Status Deskloom::ensure_launch_slots(std::size_t workspace, std::size_t room, std::uint64_t extra) {
  const std::uint64_t occupied = occupied_desks(workspace, room);
  if (occupied > std::numeric_limits<std::uint64_t>::max() - extra) return base::fail("Room slot limit exceeded");
  return commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        auto raised = next.ensure_room_slots(workspace, room, occupied + extra);
        if (!raised) return base::fail(raised.error());
        return *raised;
      },
      {.unloaded = SavePolicy::Unloaded::Refuse,
       .unsaved_in_self_test = true,
       .failed = "Could not save agent slot: ",
       .refusal = "Resolve workspace storage before adding agent slots"});
}

void Deskloom::remember_session(std::size_t index) {
  if (index >= fleet.agents.size()) return;
  const Agent& agent = fleet.agents[index];
  record([&](storage::Settings& next) {
    storage::LaunchProfile* profile = find_profile(next, agent.workspace, agent.name);
    // A terminal without a saved profile, or one whose session is already recorded, ends with
    // false, so there is nothing to save for it.
    if (!profile || profile->last_session == agent.last_session) return false;
    profile->last_session = agent.last_session;
    return true;
  });
}

// Each terminal is polled on each call, but the session is looked up only for running Claude
// terminals with an id, at most once per interval.
void Deskloom::step_poll_terminals() {
  const auto now = Clock::now();
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < fleet.agents.size(); ++i) {
    Agent& agent = fleet.agents[i];
    agent.terminal.poll();
    if (agent.provider != Provider::Claude || agent.identity == 0 || !agent.running()) continue;
    if (agent.last_probe && now - *agent.last_probe < session_probe_interval) continue;
    // Set before the lookup, so one that fails also waits for the interval instead of repeating in
    // the next frame.
    agent.last_probe = now;
    auto pid = agent.terminal.process_id();
    if (!pid) continue;
    auto config = terminal_history::config_dir_for(agent.account);
    if (!config) continue;
    auto session = terminal_history::session_of_process(*config, *pid);
    // A lookup without a result keeps the last known session instead of clearing it.
    if (session && session != agent.last_session) {
      agent.last_session = std::move(session);
      changed.push_back(i);
    }
  }
  // Saving waits until the loop is over; remember_session leaves the agent list alone, so the
  // collected indexes still fit.
  for (std::size_t i : changed) remember_session(i);
}

void Deskloom::step_terminal_repaint() {
  // Terminals wake the window for their output and their end; only the session probe of a
  // Claude Code terminal needs a frame on a clock.
  for (const Agent& agent : fleet.agents) {
    if (agent.provider == Provider::Claude && agent.identity != 0 && agent.running()) {
      context->request_repaint_after(std::chrono::duration<double>(session_probe_interval).count());
      return;
    }
  }
}

void Deskloom::start_with_app_terminals() {
  if (fleet.start_with_app_done) return;
  // Set before the first launch, so terminals that fail to start are not tried again on the next
  // call.
  fleet.start_with_app_done = true;
  // A copy: launching may save and so touch the list.
  const std::vector<storage::LaunchProfile> saved = settings().profiles;
  for (const storage::LaunchProfile& profile : saved) {
    if (!profile.startup || profile.workspace >= settings().workspaces.size()) continue;
    std::optional<Provider> provider;
    for (const auto& [candidate, command] : discovery.providers) {
      // Only an exact match of program and arguments with a discovered command settles the
      // provider here; otherwise it is recognised from the command below.
      if (command && command->program == profile.executable && command->args == profile.args) {
        provider = candidate;
        break;
      }
    }
    if (!provider) provider = providers::managed_command_provider(profile.executable, profile.args);
    std::vector<std::string> arguments = profile.args;
    if (provider == Provider::Claude) {
      // Stays true when no folder can be determined, so continuing is then still tried.
      bool transcript = true;
      if (auto folder = terminal_history::terminal_folder(profile)) transcript = terminal_history::has_transcript(*folder);
      static constexpr std::string_view resuming[] = {"-c", "-r", "-p", "--print", "--resume", "--continue"};
      const bool resumes = std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) {
        return std::find(std::begin(resuming), std::end(resuming), a) != std::end(resuming);
      });
      // Arguments holding one of the listed flags stay as they are: --resume abc is left alone,
      // while --model x gains --continue, unless the folder has no transcript to continue.
      if (!resumes && transcript) arguments.emplace_back("--continue");
    } else if (provider == Provider::Codex && arguments.empty()) {
      // Reached only when there are no arguments, so a Codex command saved with its own arguments
      // runs unchanged.
      arguments = {"resume", "--last"};
    }
    // The profile is saved already; starting it with the application does not save it again.
    auto launched = launch_terminal_at(profile.workspace, profile.group, profile.name, profile.executable,
                                       std::move(arguments), false, true, profile.account_id, profile.own_history);
    // One failure does not stop the remaining terminals; a later failure replaces the message of
    // an earlier one.
    if (!launched) shell_state.status = profile.name + " did not start with the app: " + launched.error();
  }
}

void Deskloom::processes_page() {
  std::vector<conversation_view::TerminalProcess> terminals;
  terminals.reserve(fleet.agents.size());
  // The rows follow fleet.agents without gaps, since the picked index is used directly as a
  // terminal index.
  for (const Agent& agent : fleet.agents) terminals.push_back({agent.name, agent.workspace, agent.running()});
  const auto picked = conversation_view::processes_list(shell_state.selected_workspace, terminals, fleet.chat_agents,
                                                        shell_state.shell_layout.process_rows);
  if (!picked) return;
  if (const auto* terminal = std::get_if<conversation_view::PickTerminal>(&*picked)) {
    shell_state.selected_terminal = terminal->index;
    shell_state.selected_chat.reset();
  } else {
    shell_state.selected_chat = std::get<conversation_view::PickConversation>(*picked).index;
    shell_state.selected_terminal.reset();
  }
  shell_state.terminal_captured = false;
}

}  // namespace deskloom
