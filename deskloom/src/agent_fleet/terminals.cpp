/*
 * Runs terminal agents from launch to removal. A launch is checked on the calling thread, its
 * process is started by a worker, and the entry waits in fleet_.pending_launches until
 * step_launch_results moves it to fleet_.agents or reports the failure. A restart instead starts
 * the process directly and swaps it into the existing agent. Saved launch profiles, matched by
 * workspace and name, carry the identity, the history choice and the last session from one launch
 * to the next. Polling refreshes that session for Claude terminals, and start_with_app uses the
 * profiles to bring marked terminals back.
 */
#include "agent_fleet/terminals.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <thread>

#include "base/text.hpp"
#include "providers/discovery.hpp"
#include "terminal_history/history.hpp"
#include "terminal_history/logins.hpp"

namespace agent_fleet {

namespace {

// Used both as the least time between two probes of an agent and as the delay of the frame
// requested for the next one. If the frame delay were longer, probes in an idle window would come
// later than this interval allows.
constexpr auto session_probe_interval = std::chrono::seconds(5);

// New output and the end of the output ask the window for a frame, so an idle window draws
// nothing. The waker stays valid after the window is gone, as the reader may outlive both.
void watch_terminal(gui::Context* context, terminal::Terminal& started) {
  if (context) started.set_wake([waker = context->waker()] { waker.wake(); });
}

}  // namespace

// Launches still waiting for their process count too, so several quick launches cannot pass the
// retained limit before their results arrive.
std::size_t Terminals::retained_terminals() const { return fleet_.pending_launches.size() + fleet_.agents.size(); }

std::string Terminals::suggested_name() const {
  // Compared as a launch compares names: exactly, the form's name being trimmed. The places are
  // not compared, as the next launch may go to another workspace.
  const auto in_use = [&](const std::string& name) {
    const auto named = [&](const auto& item) { return item.name == name; };
    return std::any_of(fleet_.pending_launches.begin(), fleet_.pending_launches.end(),
                       [&](const PendingLaunch& launch) { return launch.profile.name == name; }) ||
           std::any_of(fleet_.agents.begin(), fleet_.agents.end(), named) ||
           std::any_of(fleet_.chat_agents.begin(), fleet_.chat_agents.end(), named) ||
           std::any_of(store_.settings().profiles.begin(), store_.settings().profiles.end(), named);
  };
  // Counting starts after the retained terminals and goes up to the first free name: with 2
  // retained and "Agent 3" in use, the result is "Agent 4". The loop ends because only finitely
  // many names are taken.
  for (std::size_t number = retained_terminals() + 1;; ++number) {
    std::string name = "Agent " + std::to_string(number);
    if (!in_use(name)) return name;
  }
}

// Returning ok means that the launch was accepted, not that the process runs; its outcome comes
// through step_launch_results. The refusals made here add no pending launch.
base::Status Terminals::launch_terminal_at(std::size_t workspace, std::size_t room, std::string name,
                                          std::string command, std::vector<std::string> arguments, bool save_profile,
                                          bool start_with_app, std::optional<std::uint64_t> account,
                                          std::optional<bool> own_history) {
  if (shell_.installer.provider) return base::fail("Wait for the provider installation to finish before launching.");
  // Two separate limits apply: this one includes agents that have exited but still keep their
  // desk, while the next counts running processes. With 64 exited agents a launch is refused here
  // even though nothing runs.
  if (retained_terminals() >= retained_terminal_limit) {
    return base::fail("Remove exited agents before adding more (64 retained maximum).");
  }
  if (running_processes() >= running_process_limit) {
    return base::fail("32 local processes are already running. Stop one before launching another.");
  }
  const std::string trimmed(base::text::trim(name));
  if (trimmed.empty()) return base::fail("Enter an agent name");
  // A name is unique per workspace, not overall: "Agent 1" may exist in two workspaces. Pending
  // launches are compared as well, or a double click could start two agents under one name.
  const auto same_name = [&](std::size_t ws, const std::string& other) { return ws == workspace && other == trimmed; };
  const bool taken =
      std::any_of(fleet_.pending_launches.begin(), fleet_.pending_launches.end(),
                  [&](const PendingLaunch& p) { return same_name(p.profile.workspace, p.profile.name); }) ||
      std::any_of(fleet_.agents.begin(), fleet_.agents.end(), [&](const Agent& a) { return same_name(a.workspace, a.name); });
  if (taken) return base::fail("That agent already has a desk. Select it to restart, or choose another name.");
  // May already raise and save the room's desks when a later check refuses.
  if (auto slots = desks_.ensure_launch_slots(workspace, room, 1); !slots) return slots;
  if (base::text::is_blank(command)) return base::fail("Choose or install a provider first");
  const std::string folder = workspace < store_.settings().workspaces.size() ? store_.settings().workspaces[workspace].directory : "";
  if (!project_folder_exists(folder)) return base::fail("Choose an existing project folder");

  std::uint64_t identity = 0;
  bool found_own_history = true;
  std::optional<std::string> last_session;
  // A saved profile with this workspace and name passes on its identity and last session, so the
  // relaunched terminal continues as the same agent. An identity of 0 stands for none, in a
  // profile as well, and leads to a new one below.
  if (const storage::LaunchProfile* found = find_profile(store_.settings(), workspace, trimmed)) {
    identity = found->id;
    found_own_history = found->own_history;
    last_session = found->last_session;
  }
  if (identity == 0) {
    store_.record([&](storage::Settings& next) {
      identity = next.allocate_agent_id();
      return true;
    });
  }

  storage::LaunchProfile profile;
  profile.id = identity;
  // The caller's explicit choice wins, then the saved profile's, and a terminal with neither gets
  // its own history.
  profile.own_history = own_history.value_or(found_own_history);
  profile.account_id = account;
  profile.name = trimmed;
  profile.workspace = workspace;
  profile.group = room;
  profile.executable = std::move(command);
  profile.args = std::move(arguments);
  profile.startup = start_with_app;
  profile.last_session = std::move(last_session);

  auto provider = environment_.repair_terminal_command(profile);
  if (!provider) return base::fail(provider.error());
  // From here two versions exist. profile, with its repaired command, is what is saved and shown,
  // while start goes through the account and tool steps and is what runs. Keeping them apart keeps
  // launch-only arguments out of the saved profile.
  storage::LaunchProfile start = profile;
  auto env = environment_.terminal_account_env(*provider, start);
  if (!env) return base::fail(env.error());
  std::optional<local_tools::Bridge> bridge;
  std::optional<base::fs::TempFolder> mcp_config;
  profile::EnvPairs final_env = environment_.terminal_tool_launch(*provider, workspace, std::move(*env), start, bridge, mcp_config);

  // The bridge and the configuration folder travel with the pending launch and not with the
  // worker, so they last as long as the launch or the agent that takes them over.
  start_pending_launch(std::move(profile), providers::Command{std::move(start.executable), std::move(start.args)},
                       folder, std::move(final_env), *provider, save_profile, std::move(bridge), std::move(mcp_config));
  return base::ok();
}

void Terminals::start_pending_launch(storage::LaunchProfile profile, providers::Command start, const std::string& folder,
                                    profile::EnvPairs env, std::optional<Provider> provider, bool save_profile,
                                    std::optional<local_tools::Bridge> bridge,
                                    std::optional<base::fs::TempFolder> mcp_config) {
  auto [sender, receiver] = base::oneshot<LaunchOutcome>();
  // The worker owns its copies of the program, arguments, folder and environment and touches no
  // member of this class, so the fleet needs no lock. The one-shot channel is its only way back.
  auto launched = workers_.start("terminal-start", [sender = std::move(sender), program = std::move(start.program),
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
  if (!launched) launch_failed("Launch could not start: " + launched.error());

  PendingLaunch pending;
  pending.profile = std::move(profile);
  pending.result = std::move(receiver);
  pending.save = save_profile;
  pending.provider = provider;
  pending.bridge = std::move(bridge);
  pending.mcp_config = std::move(mcp_config);
  // Numbers launches in the order they were accepted, for take_launch_result to compare with the
  // latest failure.
  pending.accepted = ++accepted_;
  fleet_.pending_launches.push_back(std::move(pending));
}

void Terminals::launch_failed(std::string sentence) {
  // Marks the launches accepted so far, so that a late success among them is not taken as newer
  // than this failure.
  accepted_at_failure_ = accepted_;
  shell_.launch_failed(std::move(sentence));
}

void Terminals::take_launch_result(std::size_t index, LaunchOutcome outcome) {
  // Moved out before the erase, which shifts later launches down. On a failed start this local is
  // the last holder of the bridge and the configuration folder, and they go when it returns.
  PendingLaunch launch = std::move(fleet_.pending_launches[index]);
  fleet_.pending_launches.erase(fleet_.pending_launches.begin() + static_cast<std::ptrdiff_t>(index));
  if (auto* error = std::get_if<std::string>(&outcome)) {
    launch_failed(launch.profile.name + " failed to start: " + *error);
    return;
  }
  // Only a launch accepted after the latest failure reports success. If launches 4 and 5 are
  // pending and 5 fails, the mark is 5: a later success of 4 stays quiet, while one of launch 6 is
  // reported.
  if (launch.accepted > accepted_at_failure_) shell_.launch_succeeded();
  terminal::Terminal started = std::move(std::get<terminal::Terminal>(outcome));
  watch_terminal(shell_.context, started);
  // The smoke fixture's script waits for this line.
  if (store_.in_self_test()) {
    if (auto written = started.write("deskloom\n"); !written) shell_.status = written.error();
  }
  if (launch.save && store_.persistent()) {
    store_.record([&](storage::Settings& next) {
      // A profile with the same workspace and name is overwritten, so relaunching works even when
      // the list is full. Only a new name needs room, and without it the terminal still runs, just
      // unsaved.
      if (storage::LaunchProfile* saved = find_profile(next, launch.profile.workspace, launch.profile.name)) {
        *saved = launch.profile;
      } else if (next.profiles.size() < saved_profile_limit) {
        next.profiles.push_back(launch.profile);
      } else {
        shell_.settings_unsaved("Launch settings were not saved: " + std::to_string(saved_profile_limit) +
                                " terminals are saved already. Forget one under Saved terminals to save this one.");
        return true;
      }
      shell_.settings_saved();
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
  fleet_.agents.push_back(std::move(agent));
  // The new agent is the last in the list. Clearing the chat selection leaves this terminal as the
  // one selected.
  shell_.selected_terminal = fleet_.agents.size() - 1;
  shell_.selected_chat.reset();
}

void Terminals::step_launch_results() {
  // The index moves on only when the entry stays. Taking a result or dropping a closed launch
  // erases position i, and the next launch slides into it.
  for (std::size_t i = 0; i < fleet_.pending_launches.size();) {
    auto received = fleet_.pending_launches[i].result.try_recv();
    if (received) {
      take_launch_result(i, std::move(*received));
      continue;
    }
    // Closed means the sender went away without a result, as when no worker could be started. A
    // launch that is merely still starting falls through and is asked again on a later frame.
    if (received.error() == base::TryRecvError::Closed) {
      fleet_.pending_launches.erase(fleet_.pending_launches.begin() + static_cast<std::ptrdiff_t>(i));
      launch_failed("Process startup worker disconnected");
      continue;
    }
    ++i;
  }
  if (!fleet_.pending_launches.empty()) shell_.context->request_repaint_after(0.050);
}

// Starts the process on the calling thread and changes the stored command, bridge and
// configuration only after success. A failed restart therefore leaves the ended terminal and its
// output in place. The agent keeps its index, name and identity.
base::Status Terminals::restart_terminal_at(std::size_t index) {
  if (index >= fleet_.agents.size()) return base::fail("Terminal no longer exists");
  Agent& agent = fleet_.agents[index];
  // Polled first so that a process which has just ended is seen as ended and does not block the
  // restart.
  agent.terminal.poll();
  if (agent.running()) return base::fail("Stop the terminal before restarting");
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

  auto repaired = environment_.repair_terminal_command(profile);
  if (!repaired) return base::fail(repaired.error());
  std::optional<Provider> env_provider = agent.provider;
  // An agent of unknown provider that has an account still needs that provider's environment, so
  // the one recognised from its command is used for this step. The tool launch below keeps to
  // agent.provider.
  if (!env_provider && profile.account_id) env_provider = *repaired;
  storage::LaunchProfile start = profile;
  auto env = environment_.terminal_account_env(env_provider, start);
  if (!env) return base::fail(env.error());
  std::optional<local_tools::Bridge> bridge;
  std::optional<base::fs::TempFolder> mcp_config;
  profile::EnvPairs final_env =
      environment_.terminal_tool_launch(agent.provider, agent.workspace, std::move(*env), start, bridge, mcp_config);
  const std::string folder =
      agent.workspace < store_.settings().workspaces.size() ? store_.settings().workspaces[agent.workspace].directory : "";
  auto started = terminal::Terminal::start_with_env(start.executable, start.args, folder, final_env);
  if (!started) return base::fail(started.error());
  agent.terminal = std::move(*started);
  agent.bridge = std::move(bridge);
  // The ended process's configuration goes; the new one's stays with the agent.
  agent.mcp_config = std::move(mcp_config);
  watch_terminal(shell_.context, agent.terminal);
  // Takes the repaired command from profile, not from start; otherwise arguments added for one
  // launch would be stored and added again at the next restart.
  agent.executable = profile.executable;
  agent.arguments = profile.args;
  return base::ok();
}

// Takes away the agent and what it owns, while its saved launch profile stays. Agents behind it
// move down by one, so indexes taken earlier no longer fit.
base::Status Terminals::remove_terminal_at(std::size_t index) {
  if (index >= fleet_.agents.size()) return base::fail("Terminal no longer exists");
  fleet_.agents[index].terminal.poll();
  if (fleet_.agents[index].running()) return base::fail("Stop the terminal before removing its desk");
  fleet_.agents.erase(fleet_.agents.begin() + static_cast<std::ptrdiff_t>(index));
  return base::ok();
}

void Terminals::remember_session(std::size_t index) {
  if (index >= fleet_.agents.size()) return;
  const Agent& agent = fleet_.agents[index];
  store_.record([&](storage::Settings& next) {
    storage::LaunchProfile* profile = find_profile(next, agent.workspace, agent.name);
    // Returning false reports no change, both for a terminal that was never saved and for a
    // session already on record.
    if (!profile || profile->last_session == agent.last_session) return false;
    profile->last_session = agent.last_session;
    return true;
  });
}

void Terminals::step_poll() {
  const auto now = Clock::now();
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < fleet_.agents.size(); ++i) {
    Agent& agent = fleet_.agents[i];
    agent.terminal.poll();
    // The session lookup applies only to a running Claude terminal with an identity; the others
    // are just polled.
    if (agent.provider != Provider::Claude || agent.identity == 0 || !agent.running()) continue;
    if (agent.last_probe && now - *agent.last_probe < session_probe_interval) continue;
    // Set before the lookup, so a probe that finds no process id, folder or session also waits the
    // full interval instead of being repeated in each frame.
    agent.last_probe = now;
    auto pid = agent.terminal.process_id();
    if (!pid) continue;
    auto config = terminal_history::config_dir_for(agent.account);
    if (!config) continue;
    auto session = terminal_history::session_of_process(*config, *pid);
    // An empty answer does not erase the last known session, which may still be wanted after the
    // process ends.
    if (session && session != agent.last_session) {
      agent.last_session = std::move(session);
      changed.push_back(i);
    }
  }
  // Saved after the loop, once per agent whose session changed, so the settings are not touched
  // while the agents are being walked.
  for (std::size_t i : changed) remember_session(i);
}

void Terminals::step_repaint() {
  // Terminals wake the window for their output and their end; only the session probe of a
  // Claude Code terminal needs a frame on a clock.
  for (const Agent& agent : fleet_.agents) {
    if (agent.provider == Provider::Claude && agent.identity != 0 && agent.running()) {
      shell_.context->request_repaint_after(std::chrono::duration<double>(session_probe_interval).count());
      // One request is enough: the frame it brings polls all the terminals.
      return;
    }
  }
}

void Terminals::start_with_app() {
  // The flag is set before the first launch, so a second call does nothing even when some launches
  // failed.
  if (fleet_.start_with_app_done) return;
  fleet_.start_with_app_done = true;
  // A copy: launching may save and so touch the list.
  const std::vector<storage::LaunchProfile> saved = store_.settings().profiles;
  for (const storage::LaunchProfile& profile : saved) {
    if (!profile.startup || profile.workspace >= store_.settings().workspaces.size()) continue;
    std::optional<Provider> provider;
    // The provider is recognised by an exact match of program and arguments with a discovered
    // command. A profile with extra arguments does not match and is left to
    // managed_command_provider, which may also find none.
    for (const auto& [candidate, command] : discovery_.providers) {
      if (command && command->program == profile.executable && command->args == profile.args) {
        provider = candidate;
        break;
      }
    }
    if (!provider) provider = providers::managed_command_provider(profile.executable, profile.args);
    std::vector<std::string> arguments = profile.args;
    if (provider == Provider::Claude) {
      // Assumed true when no history folder can be determined, so the terminal still tries to
      // continue. Only a known folder without a transcript starts afresh.
      bool transcript = true;
      if (auto folder = terminal_history::terminal_folder(profile)) transcript = terminal_history::has_transcript(*folder);
      static constexpr std::string_view resuming[] = {"-c", "-r", "-p", "--print", "--resume", "--continue"};
      const bool resumes = std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) {
        return std::find(std::begin(resuming), std::end(resuming), a) != std::end(resuming);
      });
      // Added only when the saved arguments do not already choose how to resume: an empty list
      // becomes "--continue", while one containing "--resume" stays as it is.
      if (!resumes && transcript) arguments.emplace_back("--continue");
    } else if (provider == Provider::Codex && arguments.empty()) {
      arguments = {"resume", "--last"};
    }
    // The profile is saved already; starting it with the application does not save it again.
    auto launched = launch_terminal_at(profile.workspace, profile.group, profile.name, profile.executable,
                                       std::move(arguments), false, true, profile.account_id, profile.own_history);
    // A refusal is reported under the profile's name and the loop goes on, so one bad profile does
    // not hold back the rest.
    if (!launched) launch_failed(profile.name + " did not start with the app: " + launched.error());
  }
}

}  // namespace agent_fleet
