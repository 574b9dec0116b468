#include "rpc_process/rpc_process.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "accounts/environment_filters.hpp"
#include "base/diag.hpp"
#include "base/fs/fd.hpp"
#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "base/secret_bytes.hpp"
#include "base/worker.hpp"
#include "plugins/handover.hpp"
#include "profile/child_environment.hpp"
#include "profile/profile.hpp"

namespace rpc_process {
namespace {

constexpr std::string_view isolated_account = "MORVANE_ISOLATED_ACCOUNT";
constexpr std::string_view opencode_account = "MORVANE_OPENCODE_ACCOUNT";

std::shared_ptr<const base::Clock> system_clock_handle() {
  // The process's clock lives for the whole program; the handle only shares it.
  return std::shared_ptr<const base::Clock>(&base::system_clock(), [](const base::Clock*) {});
}

// The request id of a session-loading request, when the message is one and its id can be tracked.
std::optional<std::uint64_t> tracked_id(const boost::json::value& message) {
  auto method = base::json::text_member(message, "method");
  if (method != "thread/resume" && method != "session/load") return std::nullopt;
  return base::json::unsigned_of(base::json::member(message, "id"));
}

// Every string of a message overwritten in place: a request can carry a key.
void wipe_strings(boost::json::value& value) {
  if (auto* text = value.if_string()) {
    base::wipe(text->data(), text->capacity());
  } else if (auto* array = value.if_array()) {
    for (auto& element : *array) wipe_strings(element);
  } else if (auto* object = value.if_object()) {
    for (auto& entry : *object) wipe_strings(entry.value());
  }
}

// Writes each line as it comes; a line is overwritten once written, as it may carry a key.
void writer_loop(base::Receiver<std::string> queue, base::fs::UniqueFd stdin_pipe, base::Sender<Inbound> items) {
  while (auto text = queue.recv()) {
    auto written = base::fs::write_all(stdin_pipe.get(), *text);
    base::wipe(*text);
    if (!written) {
      // Nobody left to tell when the conversation has already dropped its receiver.
      base::ignore(items.send(Inbound{Inbound::Closed{"Provider write failed: " + written.error()}}));
      return;
    }
  }
}

void reader_loop(base::fs::UniqueFd stdout_pipe, std::shared_ptr<provider_frames::ResumeCell> resume_request,
                 std::shared_ptr<const base::Clock> clock, base::Sender<Inbound> items) {
  provider_frames::FrameReader reader(stdout_pipe.get(), std::move(resume_request), *clock);
  for (;;) {
    Inbound item = reader.next();
    const bool last = item.is_closed();
    if (!items.send(std::move(item))) return;
    if (last) return;
  }
}

}  // namespace

std::vector<std::string> inherited_removals(Form form, const EnvPairs& child_env, const EnvPairs& inherited,
                                            bool candidate_active) {
  std::vector<std::string> names;
  if (candidate_active) names = accounts::candidate_removals(inherited);
  if (base::process::has_env(child_env, isolated_account)) {
    if (form == Form::Codex) {
      names.insert(names.end(), {"OPENAI_API_KEY", "CODEX_API_KEY", "CODEX_ACCESS_TOKEN"});
    } else {
      names.insert(names.end(), {"CURSOR_API_KEY", "CURSOR_AUTH_TOKEN", "KIRO_API_KEY"});
    }
  }
  if (form == Form::Acp && base::process::has_env(child_env, opencode_account)) {
    auto opencode = accounts::opencode_removals(inherited);
    names.insert(names.end(), opencode.begin(), opencode.end());
  }
  return names;
}

base::Result<Transport> Transport::start(StartRequest request) {
  auto child_env = profile::child_environment(request.env);
  if (!child_env) return base::fail(child_env.error());

  std::error_code error;
  if (!std::filesystem::is_directory(request.folder, error)) return base::fail("Project folder does not exist");

  base::process::SpawnOptions options;
  options.program = request.command->program;
  options.args = request.command->args;
  options.args.insert(options.args.end(), request.extra_args.begin(), request.extra_args.end());
  if (request.form == Form::Codex) {
    auto plugins = plugins::codex_overrides_from_env(*child_env);
    for (const auto& notice : plugins.notices) base::diag::emitf("{}", notice);
    options.args.insert(options.args.end(), plugins.args.begin(), plugins.args.end());
    // Later pairs win when the child starts: the values the overrides name are the ones it gets.
    for (auto& pair : plugins.env) child_env->push_back(std::move(pair));
  }
  plugins::drop_oversized_plugin_entries(*child_env);
  options.cwd = request.folder;
  options.stdin_mode = base::process::Stdio::Pipe;
  options.stdout_mode = base::process::Stdio::Pipe;
  options.stderr_mode = base::process::Stdio::Pipe;
  options.env.inherit = true;
  options.env.remove = inherited_removals(request.form, *child_env, accounts::current_environment(),
                                          profile::active() != nullptr);
  options.env.set = *child_env;

  auto child = base::process::spawn(options);
  if (!child) return base::fail(child.error());

  Transport transport;
  transport.clock_ = request.clock ? std::move(request.clock) : system_clock_handle();
  transport.child_env_ = std::move(*child_env);
  transport.resume_request_ = std::make_shared<provider_frames::ResumeCell>(0);
  transport.child_ = std::move(*child);

  auto [writer_tx, writer_rx] = base::bounded<std::string>(writer_queue_capacity);
  auto [reader_tx, reader_rx] = base::bounded<Inbound>(reader_queue_capacity);
  transport.outbound_ = std::move(writer_tx);
  transport.inbound_ = std::move(reader_rx);

  // On a failure, dropping `transport` kills the group and closes the queues, which ends any
  // started thread.
  if (auto started = base::start_worker("rpc-writer", writer_loop, std::move(writer_rx), transport.child_.take_stdin(),
                                        reader_tx);
      !started) {
    return base::fail("Provider threads could not start: " + started.error());
  }
  if (auto started = base::start_worker("rpc-reader", reader_loop, transport.child_.take_stdout(),
                                        transport.resume_request_, transport.clock_, std::move(reader_tx));
      !started) {
    return base::fail("Provider threads could not start: " + started.error());
  }
  transport.stderr_tail_ = base::process::StderrTail(transport.child_.take_stderr(), stderr_tail_capacity);
  return transport;
}

Transport& Transport::operator=(Transport&& other) noexcept {
  if (this != &other) {
    stop();
    outbound_.close();
    inbound_.close();
    inbound_ = std::move(other.inbound_);
    outbound_ = std::move(other.outbound_);
    stderr_tail_ = std::move(other.stderr_tail_);
    resume_request_ = std::move(other.resume_request_);
    resume_sent_at_ = other.resume_sent_at_;
    child_ = std::move(other.child_);
    child_env_ = std::move(other.child_env_);
    clock_ = std::move(other.clock_);
    exited_ = other.exited_;
  }
  return *this;
}

Transport::~Transport() {
  stop();
  // The queues go after the child: the writer sees its queue close and the reader finds nobody
  // to hand items to.
  outbound_.close();
  inbound_.close();
}

bool Transport::fits(const boost::json::value& message) {
  auto text = base::json::to_compact(message);
  return text && text->size() <= send_limit;
}

base::Status Transport::send(boost::json::value message) {
  if (exited_ || !child_.valid()) return base::fail("Provider process has exited");
  auto text = base::json::to_compact(message);
  if (!text) return base::fail(text.error());
  std::optional<std::uint64_t> stored;
  if (auto id = tracked_id(message)) stored = *id == std::numeric_limits<std::uint64_t>::max() ? *id : *id + 1;
  wipe_strings(message);
  if (text->size() > send_limit) {
    base::wipe(*text);
    return base::fail("Request exceeds 1 MiB");
  }
  // The line in one allocation, so that no grown-out buffer keeps a copy of the text.
  std::string line;
  line.reserve(text->size() + 1);
  line.append(*text).push_back('\n');
  base::wipe(*text);

  if (stored) {
    resume_request_->store(*stored);
    resume_sent_at_ = clock_->now_mono();
  }
  auto queued = outbound_.try_send(std::move(line));
  if (!queued) {
    if (stored) {
      // Only our own value is taken back: a request tracked since then survives.
      std::uint64_t expected = *stored;
      resume_request_->compare_exchange_strong(expected, 0);
    }
    return base::failf("Provider command not queued: {}", base::to_text(queued.error()));
  }
  return base::ok();
}

base::Expected<Inbound, base::TryRecvError> Transport::try_recv() { return inbound_.try_recv(); }

std::optional<base::MonoTime> Transport::tracked_load_since() const {
  if (!resume_request_ || resume_request_->load() == 0) return std::nullopt;
  return resume_sent_at_;
}

bool Transport::stop_if_child_ended() {
  if (exited_ || !child_.valid()) return true;
  auto status = child_.try_wait();
  if (!(status && status->has_value())) return false;
  stop();
  return true;
}

void Transport::stop() {
  if (resume_request_) resume_request_->store(0);
  resume_sent_at_.reset();
  if (exited_) return;
  // The child handle knows whether its leader was already reaped; it never signals a group whose
  // id may have been reused since.
  child_.kill_and_reap();
  exited_ = true;
}

}  // namespace rpc_process

namespace codex {

base::Result<RpcProcess> RpcProcess::start_with_env(const providers::Command& command,
                                                    const std::filesystem::path& folder, rpc_process::EnvPairs env,
                                                    std::shared_ptr<const base::Clock> clock) {
  StartRequest request;
  request.form = rpc_process::Form::Codex;
  request.command = &command;
  request.folder = folder;
  request.env = std::move(env);
  request.extra_args = {"app-server", "--stdio"};
  request.clock = std::move(clock);
  auto transport = Transport::start(std::move(request));
  if (!transport) return base::fail(transport.error());
  return RpcProcess(std::move(*transport));
}

}  // namespace codex

namespace acp {

base::Result<RpcProcess> RpcProcess::start(const providers::Command& command, const std::filesystem::path& folder,
                                           rpc_process::EnvPairs env, std::vector<std::string> args,
                                           std::shared_ptr<const base::Clock> clock) {
  StartRequest request;
  request.form = rpc_process::Form::Acp;
  request.command = &command;
  request.folder = folder;
  request.env = std::move(env);
  request.extra_args = std::move(args);
  request.clock = std::move(clock);
  auto transport = Transport::start(std::move(request));
  if (!transport) return base::fail(transport.error());
  RpcProcess process(std::move(*transport));
  for (const auto& [name, value] : process.child_env()) {
    // Values such as "1" or "true" are not secrets, and hiding them would garble every text.
    if (base::diag::is_registrable_secret(value)) process.secrets_.emplace_back(value);
  }
  return process;
}

std::string RpcProcess::redact(std::string_view text) const { return base::diag::redact_secrets(text, secrets_); }

}  // namespace acp
