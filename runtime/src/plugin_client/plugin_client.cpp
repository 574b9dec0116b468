/*
 * Runs a plugin as a child process and speaks JSON-RPC with it, one message per line over its
 * stdin and stdout. A worker thread splits the output into lines, cuts each message down to what
 * the owner uses and queues it; the owner takes the queue in request, while it waits for an
 * answer, and in take_notifications. The two threads share the channel and the byte counters. One
 * request runs at a time: it writes, then consumes the queue until the answer with its own id
 * arrives, setting notifications aside. start_with_env completes the initialize handshake before
 * it hands out a client. When the reader ends, a closing sentence follows the messages already
 * queued.
 */
#include "plugin_client/plugin_client.hpp"

#include <atomic>
#include <deque>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/fs/fd.hpp"
#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/process/stderr_tail.hpp"
#include "base/text.hpp"
#include "base/worker.hpp"

namespace plugin_client {

namespace json = boost::json;
using base::json::access::member;

namespace {

// One item of the output queue: a message, or the reader's closing sentence; `bytes` is what the
// message's line weighed, counted in the queue until the owner takes it.
struct Line {
  // A string means that the reader has ended and sends nothing after it.
  std::variant<json::value, std::string> content;
  // Stays 0 for a closing sentence, so taking one leaves the counter unchanged.
  std::size_t bytes = 0;
};

// The bytes waiting in the queue, shared by the reader that adds them and the owner that takes
// them, with the most that ever waited.
struct QueuedBytes {
  // Relaxed order is enough for both counters: they guard no other data, and the lines themselves
  // travel through the channel.
  std::atomic<std::size_t> now{0};
  std::atomic<std::size_t> peak{0};

  // The owner must call this for each item it takes. Otherwise the count would only grow, and the
  // reader would in time report a flood with an empty queue.
  void taken(const Line& line) { now.fetch_sub(line.bytes, std::memory_order_relaxed); }
};

constexpr std::string_view refresh_method = "notifications/verlith/refresh";
// How long the output reader, at the end of the plugin's output, lets the error reader catch up,
// so that the lines a plugin wrote just before it exited explain its exit.
constexpr Millis stderr_settle{200};

std::string stderr_text(const base::process::StderrTail& tail) {
  // The loop below skips UTF-8 continuation bytes, which have the form 10xxxxxx. If the cut leaves
  // the A9 of a C3 A9 pair in front, A9 & C0 is 80 and it is skipped; a letter such as 61 gives 40
  // and stops the loop.
  std::string bytes = tail.snapshot();
  // The ring may have cut a character in two; start at the next character.
  std::size_t start = 0;
  while (start < bytes.size() && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) ++start;
  return std::string(base::text::trim(base::text::to_utf8_lossy(std::string_view(bytes).substr(start))));
}

// What the owner uses of a message, taken on the reader's thread so that a plugin's large
// messages never wait in the queue whole: a notification's method, a request's id, an answer
// whole; none for anything else.
std::optional<json::value> used_part(json::value message) {
  // The owner classifies each message again when it takes it, so the reduced objects must keep the
  // keys that decide the kind: a request its id and method, a notification its method and no id.
  switch (classify(message)) {
    case MessageKind::Answer:
      return message;
    case MessageKind::Notification: {
      const json::value* method = member(message, "method");
      return json::object{{"method", method ? *method : json::value(nullptr)}};
    }
    case MessageKind::Request:
      // Both members can be dereferenced untested, because classify returns Request only when the
      // two keys exist. The parameters are dropped, as the owner merely refuses the request.
      return json::object{{"id", *member(message, "id")}, {"method", *member(message, "method")}};
    case MessageKind::Other:
      break;
  }
  return std::nullopt;
}

// The body of the reader thread. It ends when the output ends or cannot be read, when a frame is
// too long, when too many bytes wait, or when the owner is gone.
void output_reader(base::fs::UniqueFd out, base::process::StderrTail tail, base::Sender<Line> lines,
                   std::shared_ptr<QueuedBytes> queued) {
  std::string line;
  std::vector<char> buffer(64 * 1024);
  // False once the reader must end: the owner is gone, or the plugin sent more than it reads.
  auto deliver = [&](std::string_view text) {
    auto message = read_line(text);
    if (!message) return true;
    auto used = used_part(std::move(*message));
    if (!used) return true;
    // The weight is the line as the plugin wrote it plus its line feed, not the size of the
    // reduced message: a 99-byte notification counts 100 even if only its method is queued.
    const std::size_t weight = text.size() + 1;
    // fetch_add returns the old value, so the weight is added once more to get the new total.
    // Counting comes before sending: if the owner could take the line first, its subtraction would
    // wrap the unsigned counter below zero.
    const std::size_t waiting = queued->now.fetch_add(weight, std::memory_order_relaxed) + weight;
    if (waiting > max_queued_bytes) {
      // The message is not queued, so nobody will subtract its weight later.
      queued->now.fetch_sub(weight, std::memory_order_relaxed);
      // Nobody reads the sentence once the client is gone.
      base::ignore(lines.send(Line{std::string(flood_sentence), 0}));
      return false;
    }
    // Raises the peak to the new total unless it is already higher. A failed exchange reloads
    // peak, so the loop condition compares against the current value.
    std::size_t peak = queued->peak.load(std::memory_order_relaxed);
    while (waiting > peak && !queued->peak.compare_exchange_weak(peak, waiting, std::memory_order_relaxed)) {
    }
    return lines.send(Line{std::move(*used), weight}).has_value();
  };
  for (;;) {
    auto got = base::fs::read_some(out.get(), buffer);
    if (!got || *got == 0) break;
    // A chunk can hold several lines or a part of one; line carries an unfinished start into the
    // next read. Reading "ab\ncd" delivers "ab" and keeps "cd", and a following "ef\n" delivers
    // "cdef".
    std::string_view chunk(buffer.data(), *got);
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      // Without a line feed, end is npos and the piece is the whole rest of the chunk.
      const std::string_view piece = chunk.substr(0, end);
      // A frame may hold 4 MiB with its line feed; collecting stops one byte past that.
      if (line.size() + piece.size() >= max_frame_bytes) {
        // Nobody reads the sentence once the client is gone.
        base::ignore(lines.send(Line{std::string("The plugin sent a frame over 4 MiB"), 0}));
        return;
      }
      line.append(piece);
      if (end == std::string_view::npos) break;
      if (!deliver(line)) return;
      line.clear();
      chunk.remove_prefix(end + 1);
    }
  }
  tail.wait_finished(stderr_settle);
  std::string reason = stderr_text(tail);
  // Sent after the last message, so the owner handles all that the plugin said before it learns of
  // the exit.
  std::string closing = reason.empty() ? "The plugin exited" : "The plugin exited: " + reason;
  // Nobody reads the sentence once the client is gone.
  base::ignore(lines.send(Line{std::move(closing), 0}));
}

}  // namespace

bool ProbeReport::has_panel() const {
  for (const Tool& tool : tools)
    if (tool.name == "verlith_panel") return true;
  return false;
}

// The presence of "method" decides first, whatever its type. With a method, an id makes a request
// and no id a notification. Without one, an id of 3 makes an answer, while -1, "3" or no id at all
// make Other. A non-negative id may be stored as either integer kind, so both are tested.
MessageKind classify(const json::value& message) {
  const json::object* object = message.if_object();
  if (!object) return MessageKind::Other;
  const json::value* id = object->if_contains("id");
  if (object->contains("method")) return id ? MessageKind::Request : MessageKind::Notification;
  if (id && (id->is_uint64() || (id->is_int64() && id->get_int64() >= 0))) return MessageKind::Answer;
  return MessageKind::Other;
}

// Invalid UTF-8 is replaced, not rejected. Blank lines and lines that are not JSON give none,
// which the reader skips, so stray log output on stdout does not end the session.
std::optional<json::value> read_line(std::string_view line) {
  std::string text = base::text::to_utf8_lossy(line);
  const std::string_view trimmed = base::text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  base::json::ReadLimits limits;
  limits.peer_text = true;
  auto parsed = base::json::parse(trimmed, limits);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Lives on the heap behind McpClient, so moving a client moves one pointer while the child, the
// queue and the counters stay in place.
struct McpClient::State {
  base::Receiver<Line> lines;
  std::shared_ptr<QueuedBytes> queued = std::make_shared<QueuedBytes>();
  // Notifications set aside while a request waited, oldest first, until take_notifications hands
  // them out.
  std::deque<json::value> notifications;
  std::string server_name;
  std::string server_version;
  std::string protocol_version;
  // Set when the owner takes the reader's closing sentence, in a request or in take_notifications.
  std::optional<std::string> exit_message;
  // The output reader closed while a request waited: the stream is gone for good.
  bool output_closed = false;
  // Goes up with each request and is not reused, which lets a late answer to an earlier request be
  // told apart.
  std::uint64_t next_id = 1;
  base::process::Child child;
  base::fs::UniqueFd stdin_end;

  // At the limit the oldest notification gives way to the new one, so a plugin that keeps
  // notifying cannot grow the list without bound.
  void keep(json::value notification) {
    if (notifications.size() == max_kept_notifications) notifications.pop_front();
    notifications.push_back(std::move(notification));
  }

  // The plugin's input is closed before the process is killed, and reaping it leaves no zombie.
  // This also runs when a start fails after the spawn, since the state already owns the child by
  // then.
  ~State() {
    stdin_end.reset();
    child.kill_and_reap();
  }
};

McpClient::McpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
McpClient::McpClient(McpClient&&) noexcept = default;
McpClient& McpClient::operator=(McpClient&&) noexcept = default;
McpClient::~McpClient() = default;

// The accessors read through state_, so they must not be called on a client that was moved from.
// Name and versions are empty strings when the plugin did not send them as strings.
const std::string& McpClient::server_name() const { return state_->server_name; }
const std::string& McpClient::server_version() const { return state_->server_version; }
const std::string& McpClient::protocol_version() const { return state_->protocol_version; }
const std::optional<std::string>& McpClient::exit_message() const { return state_->exit_message; }
int McpClient::pid() const { return state_->child.pid(); }
std::size_t McpClient::queued_bytes_peak() const { return state_->queued->peak.load(std::memory_order_relaxed); }

base::Result<McpClient> McpClient::start_with_env(const plugins::PluginServer& plugin,
                                                  const std::filesystem::path& folder,
                                                  const base::process::EnvPairs& extra, Millis limit) {
  if (auto valid = plugin.validate(); !valid) return base::fail(std::move(valid.error()));
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return base::fail("The workspace folder does not exist");

  base::process::SpawnOptions options;
  options.program = plugin.command;
  options.args = plugin.args;
  options.cwd = folder;
  options.env.set = extra;
  // The plugin's own variables are appended after the extra ones, so for a name in both lists the
  // plugin's pair comes later.
  for (const auto& [name, value] : plugin.env) options.env.set.emplace_back(name, value);
  options.stdin_mode = base::process::Stdio::Pipe;
  options.stdout_mode = base::process::Stdio::Pipe;
  options.stderr_mode = base::process::Stdio::Pipe;
  auto child = base::process::spawn(options);
  if (!child) return base::fail(fmt::format("Could not start {}: {}", plugin.command, child.error()));

  // The child moves into the state at once, so each error return below destroys the state and with
  // it ends the process.
  auto state = std::make_unique<State>();
  state->child = std::move(*child);
  state->stdin_end = state->child.take_stdin();
  auto out = state->child.take_stdout();
  auto err = state->child.take_stderr();
  if (!state->stdin_end) return base::fail("Plugin stdin unavailable");
  if (!out) return base::fail("Plugin stdout unavailable");
  if (!err) return base::fail("Plugin stderr unavailable");

  base::process::StderrTail tail(std::move(err), stderr_tail_bytes);
  auto [sender, receiver] = base::bounded<Line>(queue_capacity);
  state->lines = std::move(receiver);
  // The worker gets its own share of the counters, so they stay valid for it even if the client is
  // destroyed first.
  if (auto started =
          base::start_worker("plugin-output", output_reader, std::move(out), tail, std::move(sender), state->queued);
      !started) {
    return base::fail("Could not start " + plugin.command + ": " + started.error());
  }

  McpClient client(std::move(state));
  json::object params{{"capabilities", json::object{}},
                      {"clientInfo", json::object{{"name", "morvane_deskloom"}, {"version", "0.1.4"}}},
                      {"protocolVersion", "2025-06-18"}};
  // The handshake has a fixed order: initialize, its answer, then the initialized notification.
  // Only after that may other requests follow.
  auto answer = client.request("initialize", std::move(params), limit);
  if (!answer) return base::fail(std::move(answer.error()));
  // A missing or non-string field gives an empty string, so incomplete server information does not
  // fail the start.
  auto text_of = [&](const json::value* value) {
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
  };
  const json::value* info = member(*answer, "serverInfo");
  client.state_->server_name = text_of(info ? member(*info, "name") : nullptr);
  client.state_->server_version = text_of(info ? member(*info, "version") : nullptr);
  client.state_->protocol_version = text_of(member(*answer, "protocolVersion"));
  if (auto sent = client.notify("notifications/initialized", json::object{}); !sent)
    return base::fail(std::move(sent.error()));
  return client;
}

base::Status McpClient::write(const json::value& message) {
  // JSON escapes line feeds inside strings, so the one appended here is the only one in the text
  // and marks the end of the message.
  std::string text = base::json::access::sorted_compact_text(message);
  text.push_back('\n');
  if (auto written = base::fs::write_all(state_->stdin_end.get(), text); !written)
    return base::fail("Could not write to the plugin: " + written.error());
  return base::ok();
}

// Carries no id, which in JSON-RPC means that no answer will come.
base::Status McpClient::notify(std::string_view method, json::value params) {
  return write(json::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

base::Result<json::value> McpClient::request(std::string_view method, json::value params, Millis limit) {
  const std::uint64_t id = state_->next_id++;
  if (auto sent = write(json::object{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
      !sent) {
    return base::fail(std::move(sent.error()));
  }
  // Fixed once, after the write: notifications and stale answers that arrive meanwhile do not
  // extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto item = state_->lines.recv_until(deadline);
    if (!item) {
      // A time-out leaves the client usable. The answer may still arrive and is then skipped by
      // its id.
      if (item.error() == base::RecvTimeoutError::Timeout)
        return base::fail(fmt::format("The plugin did not answer {} within {} s", method,
                                      std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      // The channel is closed and empty, as happens when the closing sentence was already taken by
      // an earlier call.
      state_->output_closed = true;
      return base::fail("The plugin exited");
    }
    state_->queued->taken(*item);
    if (auto* closing = std::get_if<std::string>(&item->content)) {
      state_->output_closed = true;
      // Copied here and moved on the next line: the sentence is kept for exit_message and also
      // returned as the error.
      state_->exit_message = *closing;
      return base::fail(std::move(*closing));
    }
    json::value& message = std::get<json::value>(item->content);
    switch (classify(message)) {
      case MessageKind::Notification:
        state_->keep(std::move(message));
        break;
      case MessageKind::Request: {
        // -32601 is JSON-RPC's "method not found". Replying with the plugin's own id keeps it from
        // waiting for an answer that would never come.
        json::value refusal = json::object{
            {"error", json::object{{"code", -32601}, {"message", "Deskloom does not serve this request"}}},
            {"id", *member(message, "id")},
            {"jsonrpc", "2.0"}};
        if (auto sent = write(refusal); !sent) return base::fail(std::move(sent.error()));
        break;
      }
      case MessageKind::Answer: {
        const auto answered = base::json::access::unsigned_of(member(message, "id"));
        // Skips answers to earlier requests. If request 4 timed out and request 5 now waits, a
        // late answer 4 is dropped and the loop goes on until 5 arrives.
        if (!answered || *answered != id) break;
        // An error wins over a result. Without a text message inside, the sentence reads for
        // example "tools/list: error".
        if (const json::value* error = member(message, "error")) {
          const json::value* text = member(*error, "message");
          return base::fail(fmt::format("{}: {}", method,
                                        text && text->is_string() ? std::string_view(text->get_string()) : "error"));
        }
        // An answer without a result counts as success with null, so callers must check the
        // members they need.
        const json::value* result = member(message, "result");
        return result ? *result : json::value(nullptr);
      }
      case MessageKind::Other:
        break;
    }
  }
}

// A result without a tools array gives an empty list, not an error. An element without a string
// name is skipped, and a missing description becomes an empty string.
base::Result<std::vector<Tool>> McpClient::list_tools(Millis limit) {
  auto result = request("tools/list", json::object{}, limit);
  if (!result) return base::fail(std::move(result.error()));
  std::vector<Tool> tools;
  const json::value* list = member(*result, "tools");
  if (!list || !list->is_array()) return tools;
  for (const json::value& element : list->get_array()) {
    const json::value* name = member(element, "name");
    if (!name || !name->is_string()) continue;
    const json::value* description = member(element, "description");
    tools.push_back(Tool{std::string(name->get_string()),
                         description && description->is_string() ? std::string(description->get_string()) : "",
                         base::json::access::copy_or_null(member(element, "inputSchema"))});
  }
  return tools;
}

// Returns the text alone; images in the result are dropped.
base::Result<std::string> McpClient::call_tool(std::string_view name, json::value arguments, Millis limit) {
  auto content = call_tool_content(name, std::move(arguments), limit);
  if (!content) return base::fail(std::move(content.error()));
  return std::move(content->text);
}

base::Result<ToolContent> McpClient::call_tool_content(std::string_view name, json::value arguments, Millis limit) {
  auto result = request("tools/call", json::object{{"arguments", std::move(arguments)}, {"name", name}}, limit);
  if (!result) return base::fail(std::move(result.error()));
  ToolContent out;
  // Tracks whether a piece was added, not whether the text is empty: the pieces "" and "a" give a
  // line feed followed by "a".
  bool first = true;
  if (const json::value* content = member(*result, "content"); content && content->is_array()) {
    for (const json::value& item : content->get_array()) {
      const json::value* type = member(item, "type");
      if (!type || !type->is_string()) continue;
      if (type->get_string() == "image") {
        const json::value* data = member(item, "data");
        const json::value* mime = member(item, "mimeType");
        // An image needs non-empty data and a type that starts with "image/"; otherwise it is left
        // out and the rest of the content still counts.
        if (!data || !data->is_string() || data->get_string().empty() || !mime || !mime->is_string() ||
            !std::string_view(mime->get_string()).starts_with("image/"))
          continue;
        // Rebuilt from the three known fields, so anything else the plugin attached is not passed
        // on.
        out.images.push_back(json::object{{"data", data->get_string()}, {"mimeType", mime->get_string()}, {"type", "image"}});
        continue;
      }
      const json::value* piece = member(item, "text");
      if (type->get_string() != "text" || !piece || !piece->is_string()) continue;
      if (!first) out.text.push_back('\n');
      first = false;
      out.text.append(piece->get_string().data(), piece->get_string().size());
    }
  }
  // Checked after the content is collected, because the text of a failed call is what explains the
  // failure.
  const json::value* is_error = member(*result, "isError");
  if (is_error && is_error->is_bool() && is_error->get_bool())
    return base::fail(out.text.empty() ? std::string("The tool reported an error") : std::move(out.text));
  return out;
}

// Empties the queue without waiting, then hands out the kept notifications, oldest first. An
// answer found here belongs to a request that already gave up, so it is dropped.
std::vector<json::value> McpClient::take_notifications() {
  for (;;) {
    auto item = state_->lines.try_recv();
    if (!item) break;
    state_->queued->taken(*item);
    if (auto* closing = std::get_if<std::string>(&item->content)) {
      state_->exit_message = std::move(*closing);
      break;
    }
    json::value& message = std::get<json::value>(item->content);
    if (classify(message) == MessageKind::Notification) state_->keep(std::move(message));
  }
  // The values are moved out, so the list must be cleared before it is used again.
  std::vector<json::value> out(std::make_move_iterator(state_->notifications.begin()),
                               std::make_move_iterator(state_->notifications.end()));
  state_->notifications.clear();
  return out;
}

// Takes all waiting notifications and discards the others; a caller that needs those must use
// take_notifications instead. Several refresh notifications since the last call give a single
// true.
bool McpClient::refresh_requested() {
  bool asked = false;
  for (const json::value& notification : take_notifications()) {
    const json::value* method = member(notification, "method");
    asked = asked || (method && method->is_string() && method->get_string() == refresh_method);
  }
  return asked;
}

bool McpClient::is_alive() {
  // Once the reader has ended the client counts as dead even if the process still runs, for
  // example after a flood, since no answer can arrive any more.
  if (state_->exit_message || state_->output_closed) return false;
  auto status = state_->child.try_wait();
  // Alive means that the status could be read and holds no exit yet; a failed check counts as not
  // alive.
  return status && !status->has_value();
}

// The limit applies to the initialize answer and the tool list separately, so the two waits can
// together take twice as long. The client is local, so the plugin is stopped when this returns, on
// success and on failure.
base::Result<ProbeReport> probe(const plugins::PluginServer& plugin, const std::filesystem::path& folder, Millis limit) {
  auto client = McpClient::start_with_env(plugin, folder, {}, limit);
  if (!client) return base::fail(std::move(client.error()));
  auto tools = client->list_tools(limit);
  if (!tools) return base::fail(std::move(tools.error()));
  return ProbeReport{client->server_name(), client->server_version(), client->protocol_version(), std::move(*tools)};
}

}  // namespace plugin_client
