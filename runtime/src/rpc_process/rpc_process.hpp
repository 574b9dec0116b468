#pragma once
// One provider process spoken to with newline-delimited JSON over its standard streams. The child
// leads its own process group; a writer thread (queue of 32 messages), a reader thread (queue of 16
// items) and a standard-error thread carry the bytes, so the owner never waits on the child.
//
// Two forms share this design: `codex::RpcProcess` for Codex and `acp::RpcProcess` for the Agent
// Client Protocol providers and Claude Code. They differ in their extra arguments, the credentials
// they strip from the inherited environment and redaction.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/process/process.hpp"
#include "base/process/stderr_tail.hpp"
#include "base/result.hpp"
#include "provider_frames/provider_frames.hpp"
#include "providers/command.hpp"

namespace rpc_process {

using base::process::EnvPairs;
using provider_frames::Inbound;

inline constexpr std::size_t writer_queue_capacity = 32;
inline constexpr std::size_t reader_queue_capacity = 16;
inline constexpr std::size_t stderr_tail_capacity = 16384;
// Longest compact JSON text `send` accepts.
inline constexpr std::size_t send_limit = 1'048'576;

enum class Form : std::uint8_t { Codex, Acp };

// The state and behaviour both forms share. Owned by one thread (the user-interface thread); its
// fields are its own, so every kill and reap of the child happens in `stop`. Move-only; dropping
// it runs `stop`, then releases the queues so that the threads end by themselves.
class Transport {
 public:
  Transport(Transport&& other) noexcept = default;
  Transport& operator=(Transport&& other) noexcept;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport();

  // Queues one message without waiting; the message is consumed on every path.
  base::Status send(boost::json::value message);
  // True when `send` would accept the message's size: its compact text is at most `send_limit`
  // bytes. Lets a caller shrink an answer before it is refused.
  [[nodiscard]] static bool fits(const boost::json::value& message);
  // Kills the child's whole group and the child, and reaps it: the one place that does either.
  // Forgets the tracked session-loading request on every call; never fails; safe to call again.
  void stop();
  // Asks, without waiting, whether the child has ended; when it has, stops the transport (which
  // ends whatever the child left running in its group) and answers true.
  bool stop_if_child_ended();

  // The next reader item without waiting, or whether the queue is merely empty or closed for good.
  base::Expected<Inbound, base::TryRecvError> try_recv();
  // How many reader items wait to be taken.
  std::size_t waiting_items() const { return inbound_.size(); }
  // Runs `wake` on the reader thread after each item it queues (the closing sentence included), so
  // that an owner waiting for the provider's next word need not look for it on a clock.
  void set_wake(std::function<void()> wake) { inbound_.set_on_send(std::move(wake)); }
  // The child's last standard-error bytes, oldest first (raw: a character may be cut at the front).
  std::string stderr_snapshot() const { return stderr_tail_.snapshot(); }
  // Waits up to `limit` for the standard-error reader to reach the end of the stream.
  bool settle_stderr(std::chrono::milliseconds limit) const { return stderr_tail_.wait_finished(limit); }
  // True once `stop` ran: the child is gone and `send` fails.
  bool exited() const { return exited_; }
  pid_t pid() const { return child_.pid(); }
  // 0 while no session-loading request is tracked, else its id plus 1 (saturating).
  std::uint64_t tracked_load() const { return resume_request_ ? resume_request_->load() : 0; }
  // When the tracked session-loading request was queued, while its reply has not arrived.
  std::optional<base::MonoTime> tracked_load_since() const;

 protected:
  Transport() = default;

  struct StartRequest {
    Form form = Form::Codex;
    const providers::Command* command = nullptr;
    std::filesystem::path folder;
    EnvPairs env;
    std::vector<std::string> extra_args;  // after the command's own
    // Measures the frame reader's resume grace and stamps `resume_sent_at_`; none: the system clock.
    std::shared_ptr<const base::Clock> clock;
  };
  static base::Result<Transport> start(StartRequest request);

  // The complete child environment, kept for the ACP form's secrets.
  const EnvPairs& child_env() const { return child_env_; }

 private:
  // Receiving end of the reader queue: frames, skipped frames and the closing sentence.
  base::Receiver<Inbound> inbound_;
  // Messages travel as their compact text: exactly the bytes that `send` measured.
  base::Sender<std::string> outbound_;
  // The last 16384 bytes of the child's standard error.
  base::process::StderrTail stderr_tail_;
  // 0 while no session-loading request is tracked, else its id plus 1 (saturating).
  std::shared_ptr<provider_frames::ResumeCell> resume_request_;
  // When the tracked session-loading request was queued.
  std::optional<base::MonoTime> resume_sent_at_;
  base::process::Child child_;
  EnvPairs child_env_;
  std::shared_ptr<const base::Clock> clock_;
  bool exited_ = false;
};

// Names removed from the inherited environment of a provider child, in the order the starter
// applies them: candidate-profile removals, the form's credentials under a saved account, and
// (ACP form) OpenCode's removals under a saved OpenCode account.
std::vector<std::string> inherited_removals(Form form, const EnvPairs& child_env, const EnvPairs& inherited,
                                            bool candidate_active);

}  // namespace rpc_process

namespace codex {

// The Codex application server over its standard streams.
class RpcProcess : public rpc_process::Transport {
 public:
  // Runs `command` with "app-server", "--stdio" and the plugin arguments in `folder`.
  static base::Result<RpcProcess> start_with_env(const providers::Command& command,
                                                 const std::filesystem::path& folder, rpc_process::EnvPairs env,
                                                 std::shared_ptr<const base::Clock> clock = nullptr);

  RpcProcess(RpcProcess&&) noexcept = default;
  RpcProcess& operator=(RpcProcess&&) noexcept = default;

 private:
  explicit RpcProcess(rpc_process::Transport&& transport) : Transport(std::move(transport)) {}
};

}  // namespace codex

namespace acp {

// An Agent Client Protocol provider or Claude Code over its standard streams.
class RpcProcess : public rpc_process::Transport {
 public:
  // Runs `command` followed by `args` in `folder`.
  static base::Result<RpcProcess> start(const providers::Command& command, const std::filesystem::path& folder,
                                        rpc_process::EnvPairs env, std::vector<std::string> args,
                                        std::shared_ptr<const base::Clock> clock = nullptr);

  RpcProcess(RpcProcess&&) noexcept = default;
  RpcProcess& operator=(RpcProcess&&) noexcept = default;

  // The text with every secret value replaced by "[REDACTED]".
  std::string redact(std::string_view text) const;
  // The values of the child environment worth hiding, in list order.
  const std::vector<base::SecretText>& secrets() const { return secrets_; }

 private:
  explicit RpcProcess(rpc_process::Transport&& transport) : Transport(std::move(transport)) {}

  std::vector<base::SecretText> secrets_;
};

}  // namespace acp
