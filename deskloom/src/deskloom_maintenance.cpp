// Provider maintenance of the application: the version checks behind a structured agent's
// provider controls, the update that runs in the installer terminal (refused, started, cancelled,
// stopped after 600 seconds, finished), and which agents must restart to use the updated tool.

#include <algorithm>

#include <fmt/format.h>

#include "account_cards/account_cards.hpp"
#include "account_switch/account_switch.hpp"
#include "accounts/accounts.hpp"
#include "deskloom.hpp"
#include "profile/profile.hpp"
#include "providers/discovery.hpp"

namespace deskloom {

namespace {

using conversation_view::ChatAgent;
using inspector_card::ProviderControls;
namespace maintenance_texts = provider_maintenance;

}  // namespace

// The result doubles as part of the maintenance key, so two agents of one provider share a check,
// an output and an outcome when this text is equal. A workspace index past the end is looked up
// with an empty folder, and a failed lookup gives an empty string instead of an error.
std::string Deskloom::provider_environment(Provider provider, std::size_t workspace) const {
  const std::string folder = workspace < settings().workspaces.size() ? settings().workspaces[workspace].directory : "";
  auto environment = accounts::environment(provider_catalog::to_structured(provider), folder);
  return environment ? *environment : std::string();
}

// True between the start of the terminal and its recorded exit. It turns false while the last
// output may still be arriving, which is why callers that must not overlap an installer also test
// installer.provider.
bool Deskloom::installer_running() const {
  return installer.terminal && !installer.terminal->exit_status().has_value();
}

void Deskloom::ensure_provider_check(Provider provider, const std::string& environment) {
  // The demonstration runs offline and locates no provider tool: there is nothing to check.
  if (demo_.on()) return;
  maintenance.ensure_check(provider, environment);
}

// Assembles the card from three sources kept under one key: the version check, the update now
// running, and the output and outcome of the last one. It asks for a check on the way, so it is
// more than a plain read. An index past the end returns default controls.
ProviderControls Deskloom::provider_controls(std::size_t index) {
  ProviderControls controls;
  if (index >= fleet.chat_agents.size()) return controls;
  const ChatAgent& agent = fleet.chat_agents[index];
  const Provider provider = provider_catalog::from_kind(agent.provider);
  const std::string environment = provider_environment(provider, agent.workspace);
  const std::string key = provider_maintenance::key(provider, environment);

  // 1–2. The check and what it says.
  ensure_provider_check(provider, environment);
  const provider_maintenance::Check* check = maintenance.check(key);
  std::string status_text;
  std::string label;
  bool possible = false;
  if (demo_.on()) {
    status_text = maintenance_texts::demonstration_status;
    label = maintenance_texts::demonstration_label;
  } else if (!check || !check->result) {
    // The result is an optional around a value-or-error: no result means the check is still under
    // way, `*check->result` tests for success and `**check->result` reaches the versions. The
    // order of the branches matters, because the later ones dereference the optional.
    status_text = maintenance_texts::checking_status;
    label = maintenance_texts::checking_label;
  } else if (*check->result) {
    const provider_updates::Versions& versions = **check->result;
    status_text = versions.status();
    possible = versions.update_available();
    label = possible ? maintenance_texts::update_label : maintenance_texts::up_to_date_label;
  } else {
    status_text = fmt::format("{}{}", maintenance_texts::check_failed_prefix, check->result->error());
    label = maintenance_texts::retry_label;
    // After a failed check the button stays usable as a retry, since start_provider_update answers
    // a failed check by asking again. For Cursor it stays disabled until a check succeeds.
    possible = provider != Provider::Cursor;
  }

  // 3–4. The running update, or what the last one left.
  const bool updating_here = maintenance.running && maintenance.running->provider == provider &&
                             maintenance.running->environment == environment;
  // Provider and environment must both match, so an update for one environment does not show as
  // running on agents of the same provider elsewhere.
  if (updating_here) {
    controls.updating = true;
    controls.can_cancel = true;
    controls.output = installer.terminal ? installer.terminal->screen() : std::string();
    controls.status = provider_maintenance::updating_text(provider, environment);
  } else {
    if (auto output = maintenance.outputs.find(key); output != maintenance.outputs.end()) {
      controls.output = output->second;
    }
    auto outcome = maintenance.outcomes.find(key);
    // The last outcome is put on its own line above the current check status, so the result of an
    // update stays readable after the new check answers. An empty outcome is skipped to avoid a
    // blank first line.
    controls.status = outcome != maintenance.outcomes.end() && !outcome->second.empty()
                          ? fmt::format("{}\n{}", outcome->second, status_text)
                          : status_text;
  }

  // 5–7.
  const bool installer_busy = installer_running() || installer.provider.has_value();
  controls.update_label = label;
  // installer.provider stays set from the start until step_installer has handled the end, so the
  // button also stays off in the short time after the process exits and before its result is
  // taken.
  controls.can_update = possible && persistence && !installer_busy;
  controls.restart_required = maintenance.restart_required.contains(agent.id.value);
  // An agent without a conversation yet is not held back here; one that has a conversation must be
  // able to load sessions, because the restart resumes the old one.
  const bool loads_sessions = !agent.conversation || agent.conversation->loads_sessions();
  controls.can_restart = !installer_busy && agent.error.empty() && account_switch::quiet(agent) && loads_sessions &&
                         agent.session_view().has_value();
  return controls;
}

// Refusals come first, the launch next and the bookkeeping last. An ok result does not prove that
// an installer runs: after a failed check it means that the check was asked for again.
base::Status Deskloom::start_provider_update(Provider provider, std::size_t workspace) {
  // 1–2.
  if (installer_running() || installer.provider) return base::fail(std::string(maintenance_texts::already_running_text));
  if (!persistence) return base::fail(std::string(maintenance_texts::storage_unavailable_text));
  // 3.
  auto install = provider_updates::Install::prepare(provider);
  if (!install) return base::fail(install.error());
  const std::string key = provider_maintenance::key(provider, install->environment);
  // 4. The version check decides; a failed one is retried instead.
  ensure_provider_check(provider, install->environment);
  const provider_maintenance::Check* check = maintenance.check(key);
  if (!check || !check->result) return base::fail(std::string(maintenance_texts::wait_for_check_text));
  if (!*check->result) {
    // The failed check has to be dropped first, so that the call below asks for a new one instead
    // of finding the old answer.
    maintenance.drop_check(key);
    ensure_provider_check(provider, install->environment);
    return base::ok();
  }
  if (!(*check->result)->update_available()) return base::fail(std::string(maintenance_texts::up_to_date_text));
  // 5.
  if (auto valid = profile::validate_child_environment({}); !valid) return valid;
  if (auto created = profile::create_data_directory(install->folder); !created) return created;
  // 6.
  auto terminal = terminal::Terminal::start(install->command.program, install->command.args, install->folder);
  // Until this point neither maintenance.running nor the installer fields have been touched, so a
  // terminal that fails to start leaves no half-begun update behind.
  if (!terminal) return base::fail(terminal.error());
  // 7. The agents that will have to restart once the new version is active.
  maintenance.affected.clear();
  // Agents with an error are left out, as are those whose workspace resolves to another
  // environment. Ids are stored, not positions, because the list of agents can change while the
  // installer runs.
  for (const ChatAgent& agent : fleet.chat_agents) {
    if (!agent.error.empty() || provider_catalog::from_kind(agent.provider) != provider) continue;
    if (provider_environment(provider, agent.workspace) != install->environment) continue;
    maintenance.affected.push_back(agent.id.value);
  }
  // 8.
  shell_state.maintenance_message = provider_maintenance::updating_text(provider, install->environment);
  maintenance.outcomes.insert_or_assign(key, shell_state.maintenance_message);
  // This moves the install away, so the key, the message and the affected agents, which all read
  // it, have to be worked out before this line.
  maintenance.running = std::move(*install);
  installer.terminal = std::move(*terminal);
  installer.provider = provider;
  installer.started = maintenance.clock->now_mono();
  return base::ok();
}

// At most one request is carried out per call: update goes before cancel, and cancel before
// restart. Failures end up in the status line.
void Deskloom::apply_provider_controls(std::size_t index, const ProviderControls& controls) {
  if (index >= fleet.chat_agents.size()) return;
  if (controls.update_requested) {
    const Provider provider = provider_catalog::from_kind(fleet.chat_agents[index].provider);
    if (auto started = start_provider_update(provider, fleet.chat_agents[index].workspace); !started) {
      shell_state.status = started.error();
    }
  } else if (controls.cancel_requested) {
    if (!installer.terminal) {
      shell_state.status = maintenance_texts::no_update_running_text;
    } else if (auto stopped = installer.terminal->stop(); !stopped) {
      shell_state.status = stopped.error();
    }
  } else if (controls.restart_requested) {
    // The id is read before the restart, so the mark that is erased belongs to the agent that was
    // asked for, even if its entry is replaced. A failed restart keeps the mark.
    const std::uint64_t id = fleet.chat_agents[index].id.value;
    if (auto restarted = restart_agent_and_resume(index); !restarted) {
      shell_state.status = restarted.error();
    } else {
      maintenance.restart_required.erase(id);
    }
  }
}

// Runs the installer one step further. The terminal object stays after the end so its screen can
// still be read, while clearing provider and started keeps an end from being handled twice.
void Deskloom::step_installer() {
  if (!installer.terminal) return;
  terminal::Terminal& term = *installer.terminal;
  term.poll();
  const std::string name = installer.provider ? std::string(provider_catalog::display_name(*installer.provider)) : std::string();
  // Empty means that nothing ended in this step, false a timeout or failed exit, and true a
  // successful exit.
  std::optional<bool> succeeded;
  // Ended: the exit is recorded and the screen holds the installer's last output.
  const bool ended = term.exit_status() && term.output_ended();
  const bool overdue = installer.started &&
                       maintenance.clock->now_mono() - *installer.started >= provider_maintenance::installer_limit;
  if (!term.exit_status() && overdue) {
    // 2. The deadline: the installer and everything it started are stopped.
    if (auto stopped = term.stop(); !stopped) {
      shell_state.maintenance_message =
          installer.provider ? fmt::format("{} installation timed out, but could not be stopped: {}", name, stopped.error())
                     : fmt::format("Installer timed out, but could not be stopped: {}", stopped.error());
    } else {
      // The limit is counted in seconds, so the 600 second deadline is shown as 600 / 60 = 10
      // minutes.
      shell_state.maintenance_message =
          installer.provider ? fmt::format("{} installation timed out after {} minutes and was stopped. Check the installer "
                                   "output below, then retry.",
                                   name, provider_maintenance::installer_limit.count() / 60)
                     : std::string("Installer timed out and was stopped.");
    }
    // Cleared even when stopping failed, so the stop is tried once and not in each step. In that
    // case installer_running still holds and keeps a second update from starting.
    installer.provider.reset();
    installer.started.reset();
    succeeded = false;
  } else if ((ended || (term.exit_status() && overdue)) && installer.provider) {
    // 3. It ended by itself (a process it left holding the terminal is not waited for past the
    // deadline).
    shell_state.maintenance_message =
        fmt::format("{} installation finished: {}. Review output below.", name, *term.exit_status());
    installer.provider.reset();
    installer.started.reset();
    // An exit without a known success value counts as a failure, so the new version is not
    // activated on a doubtful end.
    succeeded = term.exit_success().value_or(false);
  }
  // 4.
  if (succeeded && maintenance.running) finish_provider_update(*succeeded);
  // 5. Also while the last output of an ended installer is still being taken in.
  if (installer_running() || installer.provider) context->request_repaint_after(0.100);
}

// Closes the update that start_provider_update opened. The caller must have checked that
// maintenance.running is set.
void Deskloom::finish_provider_update(bool succeeded) {
  const provider_updates::Install install = std::move(*maintenance.running);
  // Moving out of an optional leaves it engaged, so without this reset the cards would go on
  // showing an update in progress.
  maintenance.running.reset();
  const std::string key = provider_maintenance::key(install.provider, install.environment);
  // The old check compared against the version before the update; dropping it makes the next card
  // ask again.
  maintenance.drop_check(key);
  const base::Result<std::string> result =
      succeeded ? install.activate() : base::Result<std::string>(base::fail(std::string(maintenance_texts::update_failed_text)));
  if (installer.terminal) maintenance.outputs.insert_or_assign(key, installer.terminal->screen());
  if (result) {
    // Reached only when both the installer and the activation succeeded, so a failed update asks
    // no agent to restart.
    for (std::uint64_t id : maintenance.affected) maintenance.restart_required.insert(id);
    // The located command is refreshed so that later launches from the discovery list use the
    // newly installed tool.
    if (install.environment == "linux") {
      std::optional<providers::Command> located = providers::discover(install.provider);
      for (auto& [provider, command] : discovery.providers) {
        if (provider == install.provider) command = located;
      }
    }
  }
  // Running agents are never stopped by an update; they restart only when the user asks.
  maintenance.affected.clear();
  const std::string text = result ? *result : result.error();
  maintenance.outcomes.insert_or_assign(key, text);
  // Replaces the "installation finished" line that step_installer wrote a moment earlier, so the
  // user reads the outcome of the activation too.
  shell_state.maintenance_message = text;
  rescan();
}

// An answer redraws at once; with checks still pending, another frame is asked for 0.1 seconds
// later to look again.
void Deskloom::drain_provider_checks() {
  const provider_maintenance::Drained drained = maintenance.drain();
  if (drained.answered) context->request_repaint();
  else if (drained.pending) context->request_repaint_after(0.100);
}

}  // namespace deskloom
