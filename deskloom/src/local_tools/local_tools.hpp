#pragma once
// The per-agent tool bridge and its line protocol. Every agent started with access to the
// application's tools gets one `Bridge`: a loopback listener and one thread that serves its
// connections side by side, each with its own deadline: it reads one request line per connection,
// checks the token and the request id, hands the call to the user-interface thread and writes back
// one bounded reply line. Connections that have not shown the token are bounded, the oldest
// dropped first. The shell tool client ("--deskloom-tool") and
// the MCP server mode are the two clients; both make one exchange per call with `call_owner_at`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/json/json.hpp"
#include "base/process/env_pairs.hpp"
#include "base/result.hpp"

namespace application_connections {
struct ApplicationRuntimeError;
}

namespace local_tools {

// Sizes that both sides gate, line feed included.
inline constexpr std::size_t max_request_line = 65536;
inline constexpr std::size_t max_reply_line = 262144;
inline constexpr std::size_t max_arguments = 65536;
inline constexpr std::size_t max_request_id = 128;
inline constexpr std::size_t call_queue_capacity = 8;

// The answer to one call. "applied", "failed" or "uncertain"; shaping treats any other class as
// "uncertain".
struct OwnerReply {
  std::string class_;  // the reply's "class"
  std::string receipt;
  std::string digest;
  std::optional<std::string> body;
  std::optional<base::json::Value> result;
  std::uint64_t total_bytes = 0;
  // The reply line written ahead, for an answer that goes to several calls: the bridge sends
  // these bytes as they are, and every copy shares them.
  std::shared_ptr<const std::string> line;
};

// One accepted request, moved from a bridge thread to the user-interface thread. Answer it at most
// once with `reply.send`; dropping it unanswered tells the agent that the outcome is unknown.
struct Call {
  base::OneshotSender<OwnerReply> reply;
  std::string request_id;
  std::string tool;
  base::json::Value arguments;
};

// How long the bridge waits for the owner's answer: `reply_waits` waits of `reply_wait` each
// (about 30 seconds). Tests shorten it to fill the queue with unanswered calls.
struct ReplyWaits {
  std::chrono::milliseconds reply_wait{100};
  int reply_waits = 300;
};

// Whether this program answers the two client modes ("--mcp-server", "--deskloom-tool") that
// agents run as the running executable. A bridge hands its agent the running executable for them,
// so it starts only in a program that has declared it: a program that does not answer them (a
// test program) would otherwise be started again in full by every agent it starts.
void declare_client_modes();
bool client_modes_declared();

class Bridge {
 public:
  // Refused unless the program declared its client modes. Listens on loopback, appends "MORVANE_DESKLOOM_ENDPOINT", "MORVANE_DESKLOOM_TOKEN" and
  // "MORVANE_DESKLOOM_EXE" to `env` (the child's environment, in that order) and starts the
  // bridge thread. `wake` runs on the bridge thread after each queued call, so that an idle
  // window wakes to answer it. Failures are the system's text.
  static base::Result<Bridge> start(base::process::EnvPairs& env, std::function<void()> wake,
                                    ReplyWaits waits = {});

  Bridge(Bridge&&) noexcept;
  Bridge& operator=(Bridge&&) noexcept;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  // Stops the thread and waits for it; queued calls are discarded.
  ~Bridge();

  // The calls waiting for the owner; take them with try_recv each frame.
  base::Receiver<Call>& calls() { return calls_; }

  struct Shared;

 private:
  Bridge(base::Receiver<Call> calls, std::shared_ptr<Shared> shared, base::Receiver<bool> finished);
  void stop();

  base::Receiver<Call> calls_;
  std::shared_ptr<Shared> shared_;
  base::Receiver<bool> finished_;
};

// The reply to a call of one of the application tools.
OwnerReply application_reply(const base::Expected<base::json::Value, application_connections::ApplicationRuntimeError>& outcome);

// The bridge's own refusal: "uncertain" when the text says the outcome is unknown, not confirmed
// or closed, else "failed"; receipt "uncommitted:<id>" when the id is known.
OwnerReply local_error(std::string_view text, std::optional<std::string_view> request_id);

// The reply line's value: the result or failure text inline, or the compact outcome object when
// the line would reach `max_reply_line`.
base::json::Value bounded_response(const OwnerReply& reply);

// The compact text of a reply line, line feed included: the prewritten line when there is one.
std::string reply_line(const OwnerReply& reply);

// The same answer for several calls: `reply` with its line written once, and the copies that send
// that line. A copy carries the class, receipt, digest and size but neither body nor result.
OwnerReply prewritten(OwnerReply reply);
OwnerReply line_copy(const OwnerReply& reply);

// An "applied" reply of `value` with its line written once: the value's compact text is written a
// single time and gives the digest, the size and the line. The reply keeps the value.
OwnerReply prewritten_applied(base::json::Value value);

// 16 lower-case hexadecimal digits of the text's 64-bit FNV-1a hash.
std::string digest(std::string_view text);

struct Credential {
  std::string endpoint;
  std::string token;
};

// The endpoint and token from the environment the bridge gave this process.
base::Result<Credential> session_credential();

// One exchange: the reply line exactly as received (line feed included), or a failure text that
// says whether the effect may exist.
base::Result<std::string> call_owner_at(std::string_view endpoint, std::string_view token, std::string_view tool,
                                        const base::json::Value& arguments, std::string_view request_id);

// The request line's checks on the bridge side: the request, or the refusal text and whether the
// request id was known. Exposed for the fuzz target.
struct Request {
  std::string token;
  std::string request_id;
  std::string tool;
  base::json::Value arguments;
};
struct Refusal {
  std::string text;
  std::optional<std::string> request_id;
};
base::Expected<Request, Refusal> check_request(std::string_view line, std::string_view token);

// "--deskloom-tool TOOL JSON_ARGUMENTS REQUEST_ID": one call; the reply line goes to standard
// output. `input_fd` is read when JSON_ARGUMENTS is "-".
base::Status run_client(const std::vector<std::string>& args, int input_fd = 0, int output_fd = 1);

}  // namespace local_tools
