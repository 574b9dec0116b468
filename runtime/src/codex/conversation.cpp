// Starting a Codex conversation, sending requests, binding it to a thread, and stopping it.

#include <sys/utsname.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "codex/conversation.hpp"
#include "codex/json_access.hpp"
#include "profile/child_environment.hpp"
#include "rpc_process/rpc_process.hpp"

namespace codex {

namespace json = boost::json;
using namespace detail;

namespace {

std::string operating_system_name() {
  struct utsname name {};
  if (::uname(&name) != 0) return "linux";
  return base::text::ascii_lower(name.sysname);
}

void redact_string(json::string& text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    std::string_view view(text.data(), text.size());
    if (view.find(secret) == std::string_view::npos) continue;
    text = redact_text(std::string(view), {secret});
  }
}

}  // namespace

std::string redact_text(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    std::string out;
    std::size_t start = 0;
    while (true) {
      auto found = text.find(secret, start);
      if (found == std::string::npos) break;
      out.append(text, start, found - start);
      out += "[redacted]";
      start = found + secret.size();
    }
    if (start == 0) continue;
    out.append(text, start, std::string::npos);
    text = std::move(out);
  }
  return text;
}

void redact_value(json::value& value, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return;
  if (auto* text = value.if_string()) {
    redact_string(*text, secrets);
  } else if (auto* array = value.if_array()) {
    for (auto& element : *array) redact_value(element, secrets);
  } else if (auto* object = value.if_object()) {
    for (auto& entry : *object) redact_value(entry.value(), secrets);
  }
}

ThreadSettings thread_settings(const json::value& reply) {
  auto read = [&](std::string_view key) -> std::optional<std::string> {
    std::optional<std::string> text;
    const json::value* top = member(reply, key);
    if (top && top->is_string()) text = std::string(top->get_string());
    else text = text_at(reply, fmt::format("/thread/{}", key));
    if (!text) return std::nullopt;
    auto trimmed = base::text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  return ThreadSettings{read("model"), read("reasoningEffort")};
}

Conversation::Conversation() = default;
Conversation::Conversation(Conversation&&) noexcept = default;
Conversation& Conversation::operator=(Conversation&&) noexcept = default;
Conversation::~Conversation() = default;

base::Result<Conversation> Conversation::start(const providers::Command& command, const std::string& project) {
  return start_with_env(command, project, {});
}

base::Result<Conversation> Conversation::start_with_env(const providers::Command& command, const std::string& project,
                                                        const EnvPairs& environment) {
  return start_with_clock(command, project, environment, nullptr);
}

base::Result<Conversation> Conversation::start_with_clock(const providers::Command& command, const std::string& project,
                                                          const EnvPairs& environment,
                                                          std::shared_ptr<const base::Clock> clock) {
  auto child = profile::child_environment(environment);
  if (!child) return base::fail(child.error());
  // The transport builds the same child environment from the caller's pairs.
  auto process = RpcProcess::start_with_env(command, project, environment, clock);
  if (!process) return base::fail(process.error());

  Conversation conversation;
  conversation.process_ = std::make_unique<RpcProcess>(std::move(*process));
  conversation.clock_ = clock ? std::move(clock) : std::shared_ptr<const base::Clock>(&base::system_clock(), [](auto*) {});
  bool isolated = false;
  for (const auto& [name, value] : *child) {
    if ((name.find("KEY") != std::string::npos || name.find("TOKEN") != std::string::npos) && !value.empty())
      conversation.secrets.push_back(value);
    if (name == profile::isolated_account_variable || name == "CODEX_HOME")
      conversation.home_environment.emplace_back(name, value);
    if (name == profile::isolated_account_variable) isolated = true;
  }
  if (isolated) {
    for (const auto& [name, value] : *child) {
      if (name == "OPENAI_API_KEY") {
        conversation.login_api_key = value;
        break;
      }
    }
  }
  conversation.plugin_tools = plugin_tools_from_env(*child);
  conversation.project = project;
  conversation.environment_label = "Local \u00b7 " + operating_system_name();
  conversation.started_at = conversation.clock_->now_mono();
  conversation.environment_ready = true;

  json::object client{{"name", "morvane_deskloom"}, {"title", "Morvane Deskloom"}, {"version", "0.1.0"}};
  json::object params{{"capabilities", json::object{{"experimentalApi", true}}}, {"clientInfo", std::move(client)}};
  if (auto sent = conversation.request("initialize", std::move(params)); !sent) return base::fail(sent.error());
  return conversation;
}

base::Status Conversation::request(std::string_view method, json::value params) {
  if (pending.size() >= max_pending_requests)
    return base::fail("Too many pending provider requests; wait or reconnect");
  json::object message{{"id", next_request_id}, {"method", method}, {"params", std::move(params)}};
  if (auto sent = process_->send(std::move(message)); !sent) return sent;
  pending.emplace(next_request_id, std::string(method));
  ++next_request_id;
  return base::ok();
}

base::Status Conversation::send_raw(json::value message) { return process_->send(std::move(message)); }

base::Status Conversation::create_thread(const std::string& model, bool allow_edits) {
  chat.model = model;
  if (restoring)
    return base::fail("This agent is restoring a saved conversation. Retry resume; creating a replacement would lose its context.");
  if (!(chat.ready && environment_ready && !chat.busy && !chat.thread_id))
    return base::fail("Conversation is not ready for thread creation");
  if (!chat.turn_block.empty()) return base::fail(chat.turn_block);
  register_deskloom_tools();
  json::object params{{"approvalPolicy", "on-request"},
                      {"cwd", project},
                      {"sandbox", allow_edits ? "workspace-write" : "read-only"}};
  if (permissions) {
    params["approvalPolicy"] = approval_policy(*permissions);
    params["sandbox"] = thread_sandbox(*permissions);
  }
  if (!base::text::is_blank(model)) params["model"] = model;
  if (!dynamic_tools.empty()) params["dynamicTools"] = json::array(dynamic_tools.begin(), dynamic_tools.end());
  if (wsl_project) wsl_project->bind(params);
  if (auto sent = request("thread/start", std::move(params)); !sent) return sent;
  chat.busy = true;
  return base::ok();
}

base::Status Conversation::resume_thread_at(const std::string& thread_id, bool allow_edits,
                                            const std::optional<std::filesystem::path>& rollout) {
  if (restoring && *restoring != thread_id) return base::fail("Cannot replace the original conversation during resume.");
  restoring = thread_id;
  if (!(chat.ready && environment_ready && !chat.busy && !chat.thread_id)) return base::fail("Not ready to resume");
  if (!chat.turn_block.empty()) return base::fail(chat.turn_block);
  register_deskloom_tools();
  json::object params{{"approvalPolicy", "on-request"},
                      {"cwd", project},
                      {"dynamicTools", json::array(dynamic_tools.begin(), dynamic_tools.end())},
                      {"sandbox", allow_edits ? "workspace-write" : "read-only"},
                      {"threadId", thread_id}};
  if (permissions) {
    params["approvalPolicy"] = approval_policy(*permissions);
    params["sandbox"] = thread_sandbox(*permissions);
  }
  std::optional<std::filesystem::path> file = rollout;
  if (!file && legacy_home) {
    auto found = codex_environment::legacy_rollout(*legacy_home, thread_id);
    if (!found) return base::fail(found.error());
    if (*found) file = **found;
  }
  if (file) {
    std::error_code error;
    if (!file->is_absolute() || !std::filesystem::is_regular_file(*file, error))
      return base::fail("Saved Codex rollout is unavailable. The conversation was not replaced.");
    auto home = codex_environment::resume_home(account_wsl_project, home_environment);
    if (!home) return base::fail(home.error());
    auto imported = codex_environment::import_rollout(*home, *file, thread_id);
    if (!imported) return base::fail(imported.error());
    std::string path = *imported;
    if (account_wsl_project) {
      auto inner = account_wsl_project->provider_path(path);
      if (!inner) return base::fail(inner.error());
      path = *inner;
    }
    params["path"] = path;
  }
  if (auto sent = request("thread/resume", std::move(params)); !sent) return sent;
  restoring = thread_id;
  chat.busy = true;
  return base::ok();
}

void Conversation::stop() {
  bool was_exited = process_->exited;
  process_->stop();
  // The transport leaves the group alone when Codex had already ended by itself, but children it
  // started may still run in that group; they end with the conversation.
  if (!was_exited) process_->child.kill_group();
  tool_calls.clear();
  chat.approvals.clear();
  chat.ready = false;
  chat.busy = false;
  chat.turn_block.clear();
  uncertain_turn.reset();
}

void Conversation::stop_with(std::string text) {
  chat.last_error = std::move(text);
  stop();
}

std::string Conversation::diagnostics() const {
  return redact_text(base::text::to_utf8_lossy(process_->stderr_snapshot()), secrets);
}

void Conversation::settle_diagnostics(std::chrono::milliseconds limit) const {
  process_->stderr_tail.wait_finished(limit);
}

bool Conversation::exited() const { return process_->exited; }

int Conversation::process_id() const { return process_->pid(); }

void Conversation::push_event(structured::StructuredEventKind kind, std::optional<LocalTurnId> turn) {
  push_chronology(std::move(kind), turn, std::nullopt, std::nullopt, {});
}

void Conversation::push_chronology(structured::StructuredEventKind kind, std::optional<LocalTurnId> turn,
                                   std::optional<std::string> provider_turn,
                                   std::optional<std::uint64_t> provider_time_ms, structured::ItemDetail detail) {
  structured::ProviderEvent event{turn, provider_time_ms, std::move(detail), std::nullopt, std::move(provider_turn),
                                  std::move(kind)};
  events.push(std::move(event), chat.thread_id);
}

std::vector<structured::ProviderEvent> Conversation::drain_events() { return events.drain(); }

std::optional<LocalTurnId> Conversation::current_turn() const {
  if (!active_turn) return std::nullopt;
  return active_turn->local_turn;
}

void Conversation::refuse(const json::value& id, int code, std::string_view message) {
  (void)send_raw(json::object{{"error", json::object{{"code", code}, {"message", message}}}, {"id", id}});
}

}  // namespace codex
