// Starting a Codex conversation, sending requests, binding it to a thread, and stopping it.

#include <sys/utsname.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/json/access.hpp"
#include "base/text.hpp"
#include "codex/conversation.hpp"
#include "plugins/handover.hpp"
#include "profile/child_environment.hpp"
#include "rpc_process/rpc_process.hpp"

namespace codex {

namespace json = boost::json;
using namespace base::json::access;

namespace {

// The name goes into the environment label in lower case, so a kernel that reports "Linux" gives
// "linux". When `uname` fails the label still gets a name, "linux".
std::string operating_system_name() {
  struct utsname name {};
  if (::uname(&name) != 0) return "linux";
  return base::text::ascii_lower(name.sysname);
}

}  // namespace

// Fixes the marker, so that diagnostics and JSON values show the same text in place of a secret.
std::string redact_text(std::string_view text, std::span<const base::SecretText> secrets) {
  return base::diag::redact_secrets(text, secrets, redacted_marker);
}

// Walks the value recursively and edits it in place. Numbers, booleans and nulls fall through all
// three branches unchanged, and with no secrets the walk is skipped altogether.
void redact_value(json::value& value, std::span<const base::SecretText> secrets) {
  if (secrets.empty()) return;
  if (auto* text = value.if_string()) {
    const std::string_view view(text->data(), text->size());
    // Searching first leaves a string without any secret untouched instead of rebuilding it. Empty
    // secrets must be passed over here, because `find` reports an empty needle in every text.
    if (std::none_of(secrets.begin(), secrets.end(),
                     [&](const auto& secret) { return !secret.empty() && view.find(secret.str()) != view.npos; }))
      return;
    *text = redact_text(view, secrets);
  } else if (auto* array = value.if_array()) {
    for (auto& element : *array) redact_value(element, secrets);
  } else if (auto* object = value.if_object()) {
    for (auto& entry : *object) redact_value(entry.value(), secrets);
  }
}

ThreadSettings thread_settings(const json::value& reply) {
  // A string at the top level of the reply wins over the same key under "thread", even when it is
  // blank. With {"model": " ", "thread": {"model": "m"}} the result is none, not "m". The nested
  // member is read only when the top-level one is missing or not a string.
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

// The special members are defaulted here rather than in the header, where `RpcProcess` is only
// forward-declared and the `unique_ptr` holding it could not be destroyed.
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
  // This copy of the environment is read below for secrets, home variables, the login key and
  // plugin tools. It is built before the process starts, so a rejected environment launches
  // nothing.
  auto child = profile::child_environment(environment);
  if (!child) return base::fail(child.error());
  // The transport builds the same child environment from the caller's pairs.
  auto process = RpcProcess::start_with_env(command, project, environment, clock);
  if (!process) return base::fail(process.error());

  Conversation conversation;
  conversation.process_ = std::make_unique<RpcProcess>(std::move(*process));
  // The system clock is not owned here, so its pointer gets a deleter that does nothing; the
  // default one would try to free an object that was not allocated for it.
  conversation.clock_ = clock ? std::move(clock) : std::shared_ptr<const base::Clock>(&base::system_clock(), [](auto*) {});
  bool isolated = false;
  for (const auto& [name, value] : *child) {
    // Secrets are found by variable name, with a case-sensitive substring match: OPENAI_API_KEY
    // and a name ending in _TOKEN both count. The values collected here are what `diagnostics`
    // later replaces.
    if ((name.find("KEY") != std::string::npos || name.find("TOKEN") != std::string::npos) && !value.empty())
      conversation.secrets_.emplace_back(value);
    // Kept for `resume_thread_at`, which needs these variables to find the home that a saved
    // rollout is imported into.
    if (name == profile::isolated_account_variable || name == "CODEX_HOME")
      conversation.home_environment_.emplace_back(name, value);
    if (name == profile::isolated_account_variable) isolated = true;
  }
  // The API key is kept for a login only when the environment names an isolated account. Otherwise
  // `login_api_key_` stays empty, even if the key is set.
  if (isolated) {
    if (const std::string* key = base::process::find_env(*child, "OPENAI_API_KEY")) {
      conversation.login_api_key_.emplace(*key);
    }
  }
  conversation.plugin_tools_ = plugins::tools_from_env(*child);
  conversation.project_ = project;
  conversation.environment_label_ = "Local \u00b7 " + operating_system_name();
  conversation.started_at_ = conversation.clock_->now_mono();
  conversation.environment_ready_ = true;

  json::object client{{"name", "morvane_deskloom"}, {"title", "Morvane Deskloom"}, {"version", "0.1.0"}};
  json::object params{{"capabilities", json::object{{"experimentalApi", true}}}, {"clientInfo", std::move(client)}};
  // The request is queued without waiting for its reply, so the returned conversation is not ready
  // yet and creating or resuming a thread is refused at first. If sending fails, the local
  // conversation is destroyed together with the process it owns.
  if (auto sent = conversation.request("initialize", std::move(params), pending::Initialize{}); !sent)
    return base::fail(sent.error());
  return conversation;
}

// Setting a project makes `create_thread` and `resume_thread_at` refuse until the environment is
// marked ready again. Passing none marks it ready at once.
void Conversation::set_wsl_project(std::optional<codex_environment::WslProject> project) {
  // Codex's execution environment is verified again before anything runs in a new one.
  environment_ready_ = !project;
  wsl_project_ = std::move(project);
}

void Conversation::offer_tool(json::value definition) { dynamic_tools_.push_back(std::move(definition)); }

std::optional<ToolCall> Conversation::take_tool_call() {
  if (tool_calls_.empty()) return std::nullopt;
  ToolCall call = std::move(tool_calls_.front());
  tool_calls_.pop_front();
  return call;
}

// Gives each request the next id and files its kind under that id, which is how a later reply is
// matched. With 32 requests pending, the next one is refused before anything is sent.
base::Status Conversation::request(std::string_view method, json::value params, Pending entry) {
  if (pending_.size() >= max_pending_requests)
    return base::fail("Too many pending provider requests; wait or reconnect");
  json::object message{{"id", next_request_id_}, {"method", method}, {"params", std::move(params)}};
  if (auto sent = process_->send(std::move(message)); !sent) return sent;
  // Recorded only after the send succeeded. A failed send therefore leaves no entry waiting for a
  // reply that cannot come, and its id is used again by the next request.
  pending_.emplace(next_request_id_, std::move(entry));
  ++next_request_id_;
  return base::ok();
}

// Adds no id and no pending entry, and the limit on pending requests does not apply. That suits
// replies, which expect no answer.
base::Status Conversation::send_raw(json::value message) { return process_->send(std::move(message)); }

base::Status Conversation::create_thread(const std::string& model, bool allow_edits) {
  chat_.model = model;
  // Any earlier call to `resume_thread_at` sets this, including one that failed, so a new thread
  // cannot quietly take the place of the saved one.
  if (restoring_)
    return base::fail("This agent is restoring a saved conversation. Retry resume; creating a replacement would lose its context.");
  if (!(chat_.ready && environment_ready_ && !chat_.busy && !chat_.thread_id))
    return base::fail("Conversation is not ready for thread creation");
  if (!chat_.turn_block.empty()) return base::fail(chat_.turn_block);
  register_deskloom_tools();
  json::object params{{"approvalPolicy", "on-request"},
                      {"cwd", project_},
                      {"sandbox", allow_edits ? "workspace-write" : "read-only"}};
  // A chosen permission mode replaces both defaults, and `allow_edits` then has no effect.
  if (permissions_) {
    params["approvalPolicy"] = approval_policy(*permissions_);
    params["sandbox"] = thread_sandbox(*permissions_);
  }
  if (!base::text::is_blank(model)) params["model"] = model;
  if (!dynamic_tools_.empty()) params["dynamicTools"] = json::array(dynamic_tools_.begin(), dynamic_tools_.end());
  if (wsl_project_) wsl_project_->bind(params);
  if (auto sent = request("thread/start", std::move(params), pending::ThreadStart{}); !sent) return sent;
  // Set only once the request is on its way, so a failed send leaves the conversation free for
  // another try. While it is set, a second create or resume is refused.
  chat_.busy = true;
  return base::ok();
}

base::Status Conversation::resume_thread_at(const std::string& thread_id, bool allow_edits,
                                            const std::optional<std::filesystem::path>& rollout) {
  if (restoring_ && *restoring_ != thread_id) return base::fail("Cannot replace the original conversation during resume.");
  // Set before the readiness checks, so even a refused attempt ties the conversation to this
  // thread. After a failed resume of "t1", "t1" may be retried, while "t2" and a new thread are
  // both refused.
  restoring_ = thread_id;
  if (!(chat_.ready && environment_ready_ && !chat_.busy && !chat_.thread_id)) return base::fail("Not ready to resume");
  if (!chat_.turn_block.empty()) return base::fail(chat_.turn_block);
  register_deskloom_tools();
  json::object params{{"approvalPolicy", "on-request"},
                      {"cwd", project_},
                      {"dynamicTools", json::array(dynamic_tools_.begin(), dynamic_tools_.end())},
                      {"sandbox", allow_edits ? "workspace-write" : "read-only"},
                      {"threadId", thread_id}};
  if (permissions_) {
    params["approvalPolicy"] = approval_policy(*permissions_);
    params["sandbox"] = thread_sandbox(*permissions_);
  }
  // An explicit rollout takes precedence, and the legacy home is searched only without one. A
  // failed search ends the resume, but a search that finds nothing carries on with the thread id
  // alone.
  std::optional<std::filesystem::path> file = rollout;
  if (!file && legacy_home_) {
    auto found = codex_environment::legacy_rollout(*legacy_home_, thread_id);
    if (!found) return base::fail(found.error());
    if (*found) file = **found;
  }
  if (file) {
    std::error_code error;
    // A relative path is refused because its meaning would depend on the current directory. The
    // `error_code` overload turns a file system error into the same refusal instead of an
    // exception.
    if (!file->is_absolute() || !std::filesystem::is_regular_file(*file, error))
      return base::fail("Saved Codex rollout is unavailable. The conversation was not replaced.");
    auto home = codex_environment::resume_home(account_wsl_project_, home_environment_);
    if (!home) return base::fail(home.error());
    auto imported = codex_environment::import_rollout(*home, *file, thread_id);
    if (!imported) return base::fail(imported.error());
    std::string path = *imported;
    // The import returns a path as this program sees it. When the account lives in a WSL project,
    // Codex must be given the path as seen from inside it.
    if (account_wsl_project_) {
      auto inner = account_wsl_project_->provider_path(path);
      if (!inner) return base::fail(inner.error());
      path = *inner;
    }
    params["path"] = path;
  }
  if (auto sent = request("thread/resume", std::move(params), pending::ThreadResume{}); !sent) return sent;
  restoring_ = thread_id;
  chat_.busy = true;
  return base::ok();
}

// The active turn is left in place, so the events that `clear_approvals` pushes still carry its
// id. Messages and `last_error` are kept too.
void Conversation::stop() {
  process_->stop();
  tool_calls_.clear();
  clear_approvals();
  chat_.ready = false;
  chat_.busy = false;
  chat_.turn_block.clear();
  uncertain_turn_.reset();
}

// The text survives because `stop` does not clear `last_error`.
void Conversation::stop_with(std::string text) {
  chat_.last_error = std::move(text);
  stop();
}

void Conversation::clear_approvals() {
  // The list is moved out and emptied before the first event is pushed. The explicit `clear` is
  // needed because a moved-from deque has no guaranteed content.
  auto dropped = std::move(chat_.approvals);
  chat_.approvals.clear();
  for (const auto& approval : dropped) push_event(structured::ApprovalResolved{false, compact_text(approval.id)}, current_turn());
}

// Compares an earlier copy of the list with the current one by request id. If 1, 2 and 3 were
// waiting and only 2 still is, events go out for 1 and 3.
void Conversation::announce_dropped(const std::deque<Approval>& before) {
  for (const auto& approval : before) {
    bool waiting = std::any_of(chat_.approvals.begin(), chat_.approvals.end(),
                               [&](const Approval& still) { return still.id == approval.id; });
    if (!waiting) push_event(structured::ApprovalResolved{false, compact_text(approval.id)}, current_turn());
  }
}

std::string Conversation::diagnostics() const {
  // The raw output may hold a key the provider printed: only the redacted text is kept.
  std::string raw = process_->stderr_snapshot();
  std::string text = base::text::to_utf8_lossy(raw);
  // Both intermediate buffers are wiped as soon as the next form exists, since either may contain
  // an unredacted key.
  base::wipe(raw);
  std::string redacted = redact_text(text, secrets_);
  base::wipe(text);
  return redacted;
}

void Conversation::settle_diagnostics(std::chrono::milliseconds limit) const { process_->settle_stderr(limit); }

bool Conversation::exited() const { return process_->exited(); }

void Conversation::set_wake(std::function<void()> wake) { process_->set_wake(std::move(wake)); }

// An exited process gives false, so a caller does not go on waiting for one that will send nothing
// more. After `stop` the result is false as well, because `ready` is cleared.
bool Conversation::waits_on_codex() const {
  return !process_->exited() && chat_.ready && environment_ready_ && process_->tracked_load() == 0 &&
         process_->waiting_items() == 0;
}

int Conversation::process_id() const { return process_->pid(); }

void Conversation::push_event(structured::StructuredEventKind kind, std::optional<LocalTurnId> turn) {
  push_chronology(std::move(kind), turn, std::nullopt, std::nullopt, {});
}

void Conversation::push_chronology(structured::StructuredEventKind kind, std::optional<LocalTurnId> turn,
                                   std::optional<std::string> provider_turn,
                                   std::optional<std::uint64_t> provider_time_ms, structured::ItemDetail detail) {
  // The fields are filled by position, in an order that differs from this function's parameters:
  // time and detail come before the provider's turn, and the kind comes last.
  structured::ProviderEvent event{turn, provider_time_ms, std::move(detail), std::nullopt, std::move(provider_turn),
                                  std::move(kind)};
  events_.push(std::move(event), chat_.thread_id);
}

std::vector<structured::ProviderEvent> Conversation::drain_events() { return events_.drain(); }

// None outside a turn; events pushed then belong to no local turn.
std::optional<LocalTurnId> Conversation::current_turn() const {
  if (!active_turn_) return std::nullopt;
  return active_turn_->local_turn;
}

void Conversation::refuse(const json::value& id, int code, std::string_view message) {
  // A provider that cannot take the refusal has gone; its end is reported apart.
  base::ignore(send_raw(json::object{{"error", json::object{{"code", code}, {"message", message}}}, {"id", id}}));
}

}  // namespace codex
