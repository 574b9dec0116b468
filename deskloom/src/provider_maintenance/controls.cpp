// The provider controls of the application's structured agents: the version checks behind them,
// the update that runs in the installer terminal (refused, started, cancelled, stopped after 600
// seconds, finished), and which agents must restart to use the updated tool.

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "profile/profile.hpp"
#include "provider_maintenance/provider_maintenance.hpp"
#include "providers/discovery.hpp"

namespace provider_maintenance {

namespace {

using inspector_card::ProviderControls;
namespace maintenance_texts = provider_maintenance;

}  // namespace

std::string Maintenance::provider_environment(Provider provider, std::size_t workspace) const {
  const std::string folder = host_->workspace_folder(workspace);
  auto environment = accounts::environment(provider_catalog::to_structured(provider), folder);
  return environment ? *environment : std::string();
}

ProviderControls Maintenance::provider_controls(std::size_t index) {
  ProviderControls controls;
  const std::vector<AgentFacts> agents = host_->agents();
  if (index >= agents.size()) return controls;
  const AgentFacts& agent = agents[index];
  const Provider provider = agent.provider;
  const std::string environment = provider_environment(provider, agent.workspace);
  const std::string key = provider_maintenance::key(provider, environment);

  // 1–2. The check and what it says.
  ensure_check(provider, environment);
  const Check* check = this->check(key);
  std::string status_text;
  std::string label;
  bool possible = false;
  if (host_->demonstration()) {
    status_text = maintenance_texts::demonstration_status;
    label = maintenance_texts::demonstration_label;
  } else if (!has_version_check(provider)) {
    // Nothing can tell this provider's version, so no check is made: the card says why, as a
    // check would, and offers no retry. The settings page's install button runs its installer.
    status_text = fmt::format("{}{}", maintenance_texts::check_failed_prefix, provider_updates::unsupported_text);
    label = maintenance_texts::retry_label;
    possible = false;
  } else if (!check || !check->result) {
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
    possible = true;
  }

  // 3–4. The running update, or what the last one left.
  const bool updating_here = running && running->provider == provider && running->environment == environment;
  if (updating_here) {
    controls.updating = true;
    controls.can_cancel = true;
    controls.output = installer_->terminal ? installer_->terminal->screen() : std::string();
    controls.status = updating_text(provider, environment);
  } else {
    if (auto output = outputs.find(key); output != outputs.end()) {
      controls.output = output->second;
    }
    auto outcome = outcomes.find(key);
    controls.status = outcome != outcomes.end() && !outcome->second.empty()
                          ? fmt::format("{}\n{}", outcome->second, status_text)
                          : status_text;
  }

  // 5–7.
  const bool installer_busy = installer_->running() || installer_->provider.has_value();
  controls.update_label = label;
  controls.can_update = possible && host_->settings_writable() && !installer_busy;
  controls.restart_required = restart_required.contains(agent.id);
  controls.can_restart = !installer_busy && !agent.failed && agent.resumable;
  return controls;
}

base::Status Maintenance::start_provider_update(Provider provider, std::size_t workspace, std::string* held) {
  // 1–2.
  if (installer_->running() || installer_->provider) return base::fail(std::string(maintenance_texts::already_running_text));
  if (!host_->settings_writable()) return base::fail(std::string(maintenance_texts::storage_unavailable_text));
  // 3.
  auto install = provider_updates::Install::prepare(provider);
  if (!install) return base::fail(install.error());
  const std::string key = provider_maintenance::key(provider, install->environment);
  // 4. The version check decides; a failed one is retried instead. A provider whose version
  // nothing can check is left to its official installer, which knows whether it has work to do.
  if (has_version_check(provider)) {
    ensure_check(provider, install->environment);
    const Check* check = this->check(key);
    if (!check || !check->result) {
      if (held) *held = install->environment;
      return base::fail(std::string(maintenance_texts::wait_for_check_text));
    }
    if (!*check->result) {
      drop_check(key);
      ensure_check(provider, install->environment);
      if (held) *held = install->environment;
      return base::ok();
    }
    if (!(*check->result)->update_available()) return base::fail(std::string(maintenance_texts::up_to_date_text));
  }
  // 5.
  if (auto valid = profile::validate_child_environment({}); !valid) return valid;
  if (auto created = profile::create_data_directory(install->folder); !created) return created;
  // 6.
  auto terminal = terminal::Terminal::start(install->command.program, install->command.args, install->folder);
  if (!terminal) return base::fail(terminal.error());
  // 7. The agents that will have to restart once the new version is active.
  affected.clear();
  for (const AgentFacts& agent : host_->agents()) {
    if (agent.failed || agent.provider != provider) continue;
    if (provider_environment(provider, agent.workspace) != install->environment) continue;
    affected.push_back(agent.id);
  }
  // 8.
  const std::string message = provider_maintenance::updating_text(provider, install->environment);
  host_->maintenance_line(provider, message);
  outcomes.insert_or_assign(key, message);
  running = std::move(*install);
  installer_->terminal = std::move(*terminal);
  installer_->provider = provider;
  installer_->started = clock->now_mono();
  return base::ok();
}

void Maintenance::press_install(Provider provider, std::size_t workspace) {
  awaited_.reset();
  std::string held;
  auto started = start_provider_update(provider, workspace, &held);
  if (!held.empty()) awaited_.emplace(provider, held);
  if (!started) {
    host_->maintenance_line(provider, started.error());
  } else if (awaited_) {
    // The failed check was started again: the row says so until its answer comes.
    host_->maintenance_line(provider, std::string(maintenance_texts::checking_status));
  }
  follow_install_check();
}

void Maintenance::follow_install_check() {
  if (!awaited_) return;
  const auto& [provider, environment] = *awaited_;
  // A check dropped meanwhile (an update ended) is started again rather than waited on forever.
  ensure_check(provider, environment);
  const std::string key = provider_maintenance::key(provider, environment);
  const Check* check = this->check(key);
  if (!check || !check->result) return;
  const CheckResult& result = *check->result;
  std::string line = result ? result->status() : fmt::format("{}{}", maintenance_texts::check_failed_prefix, result.error());
  if (!result) line += "\n" + retry_check_hint(provider, ++failed_checks_[key]);
  else failed_checks_.erase(key);
  const Provider told = provider;
  awaited_.reset();
  host_->maintenance_line(told, std::move(line));
}

void Maintenance::apply_provider_controls(std::size_t index, const ProviderControls& controls) {
  const std::vector<AgentFacts> agents = host_->agents();
  if (index >= agents.size()) return;
  if (controls.update_requested) {
    if (auto started = start_provider_update(agents[index].provider, agents[index].workspace); !started) {
      host_->refuse(Host::Request::update, started.error());
    } else {
      host_->succeeded(Host::Request::update);
    }
  } else if (controls.cancel_requested) {
    if (!installer_->terminal) {
      host_->refuse(Host::Request::cancel, std::string(maintenance_texts::no_update_running_text));
    } else if (auto stopped = installer_->terminal->stop(); !stopped) {
      host_->refuse(Host::Request::cancel, stopped.error());
    } else {
      host_->succeeded(Host::Request::cancel);
    }
  } else if (controls.restart_requested) {
    const std::uint64_t id = agents[index].id;
    if (auto restarted = host_->restart_agent(index); !restarted) {
      host_->refuse(Host::Request::restart, restarted.error());
    } else {
      host_->succeeded(Host::Request::restart);
      restart_required.erase(id);
    }
  }
}

void Maintenance::step_installer() {
  Installer& installer = *installer_;
  if (!installer.terminal) return;
  terminal::Terminal& term = *installer.terminal;
  std::string message;
  term.poll();
  const std::optional<Provider> installed = installer.provider;
  const std::string name = installed ? std::string(provider_catalog::display_name(*installed)) : std::string();
  std::optional<bool> succeeded;
  // Ended: the exit is recorded and the screen holds the installer's last output.
  const bool ended = term.exit_status() && term.output_ended();
  const bool overdue = installer.started &&
                       clock->now_mono() - *installer.started >= provider_maintenance::installer_limit;
  if (!term.exit_status() && overdue) {
    // 2. The deadline: the installer and everything it started are stopped.
    if (auto stopped = term.stop(); !stopped) {
      message =
          installer.provider ? fmt::format("{} installation timed out, but could not be stopped: {}", name, stopped.error())
                     : fmt::format("Installer timed out, but could not be stopped: {}", stopped.error());
    } else {
      message =
          installer.provider ? fmt::format("{} installation timed out after {} minutes and was stopped. Check the installer "
                                   "output below, then retry.",
                                   name, provider_maintenance::installer_limit.count() / 60)
                     : std::string("Installer timed out and was stopped.");
    }
    installer.provider.reset();
    installer.started.reset();
    succeeded = false;
  } else if ((ended || (term.exit_status() && overdue)) && installer.provider) {
    // 3. It ended by itself (a process it left holding the terminal is not waited for past the
    // deadline).
    message =
        fmt::format("{} installation finished: {}. Review output below.", name, *term.exit_status());
    installer.provider.reset();
    installer.started.reset();
    succeeded = term.exit_success().value_or(false);
  }
  if (!message.empty()) host_->maintenance_line(installed, std::move(message));
  // 4.
  if (succeeded && running) finish_provider_update(*succeeded);
  // 5. Also while the last output of an ended installer is still being taken in.
  if (installer.running() || installer.provider) host_->repaint_after(0.100);
}

void Maintenance::finish_provider_update(bool succeeded) {
  const provider_updates::Install install = std::move(*running);
  running.reset();
  const std::string key = provider_maintenance::key(install.provider, install.environment);
  drop_check(key);
  const base::Result<std::string> result =
      succeeded ? install.activate() : base::Result<std::string>(base::fail(std::string(maintenance_texts::update_failed_text)));
  if (installer_->terminal) outputs.insert_or_assign(key, installer_->terminal->screen());
  if (result) {
    for (std::uint64_t id : affected) restart_required.insert(id);
    if (install.environment == "linux") host_->relocated(install.provider, providers::discover(install.provider));
  }
  // Running agents are never stopped by an update; they restart only when the user asks.
  affected.clear();
  const std::string text = result ? *result : result.error();
  outcomes.insert_or_assign(key, text);
  host_->maintenance_line(install.provider, text);
  host_->rescan();
}

void Maintenance::drain_provider_checks() {
  const Drained drained = drain();
  if (drained.answered) host_->repaint_after(0);
  else if (drained.pending) host_->repaint_after(0.100);
}

}  // namespace provider_maintenance
