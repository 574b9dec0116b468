/*
 * Reads JSON-RPC messages line by line from one descriptor and writes each reply as a line to
 * another. `run` gets the session's credential once, then hands lines to `handle_line`, which
 * checks and parses the frame; `handle` picks the answer by method. `list_tools` and `call_tool`
 * each make one call to the owner through the credential's endpoint and reshape what comes back.
 * One message is finished before the next is read, so replies leave in the order of their
 * requests. The list builders near the end make the catalogue that `list_tools` reads.
 */
#include "mcp_server/mcp_server.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "base/fs/fd.hpp"
#include "base/text.hpp"
#include "coordination/tools.hpp"
#include "image_read/image_read.hpp"

namespace mcp_server {

using base::json::Array;
using base::json::Object;
using base::json::Value;

namespace {

constexpr std::size_t frame_limit = local_tools::max_request_line;
// An over-long line is read to its end but only this much of it is kept: enough for any frame
// within the limit together with white space around it.
constexpr std::size_t kept_line_limit = 4 * frame_limit;
constexpr std::string_view methods_text = "This server implements initialize, tools/list and tools/call";

// Shared by the whole process and mixed into fresh request ids, so two calls that read the same
// clock value still get different ids.
std::atomic<std::uint64_t> sequence{0};

// For failures of the protocol itself. `id` is the request's own, or null when the frame was
// refused before its id could be read.
Value error_reply(const Value& id, std::int64_t code, std::string_view message) {
  Object error;
  error.emplace("code", code);
  error.emplace("message", message);
  Object reply;
  reply.emplace("error", std::move(error));
  reply.emplace("id", id);
  reply.emplace("jsonrpc", "2.0");
  return Value(std::move(reply));
}

Value result_reply(const Value& id, Value result) {
  Object reply;
  reply.emplace("id", id);
  reply.emplace("jsonrpc", "2.0");
  reply.emplace("result", std::move(result));
  return Value(std::move(reply));
}

// A failed tool call goes out as an ordinary result with `isError` true, not through
// `error_reply`, so its text arrives as tool output.
Value tool_text(std::string_view text, bool is_error) {
  Object item;
  item.emplace("text", text);
  item.emplace("type", "text");
  Object result;
  result.emplace("content", Array{Value(std::move(item))});
  result.emplace("isError", is_error);
  return Value(std::move(result));
}

// A string `protocolVersion` from the client is echoed unchanged: asked for "2024-11-05", the
// reply says "2024-11-05". With none, or one of another type, the default stands. `message` must
// be an object, since `as_object` throws otherwise; `handle` has shown that by finding its "id".
Value initialize_result(const Value& message) {
  Value version("2025-11-25");
  if (const auto* params = message.as_object().if_contains("params"); params && params->is_object())
    if (const auto* asked = params->as_object().if_contains("protocolVersion"); asked && asked->is_string())
      version = *asked;
  Object tools;
  // `run` writes nothing except replies, so a client gets no notice when the list changes and must
  // ask again.
  tools.emplace("listChanged", false);
  Object capabilities;
  capabilities.emplace("tools", std::move(tools));
  Object server;
  server.emplace("name", "morvane-deskloom");
  server.emplace("version", "0.1.4");
  Object result;
  result.emplace("capabilities", std::move(capabilities));
  result.emplace("instructions",
                 "Deskloom app tools for this conversation. Authority is the same as this session's shell bridge; a "
                 "call outside your role is refused with a reason. Prefer deskloom_read_image for local PNG/JPEG image "
                 "reads: it resizes oversized images and returns JPEG image content without changing the original.");
  result.emplace("protocolVersion", std::move(version));
  result.emplace("serverInfo", std::move(server));
  return Value(std::move(result));
}

// Null stands for unreadable text because `member` finds nothing in it; callers then take their
// path for a missing field.
Value parse_or_null(std::string_view line) {
  auto parsed = base::json::parse(line);
  return parsed ? std::move(*parsed) : Value(nullptr);
}

// Gives null both for an absent key and for a value that is not an object, so lookups can be
// chained without type checks. A key that holds JSON null still gives a pointer. The pointer leads
// into `v` and lasts no longer than it.
const Value* member(const Value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(boost::json::string_view(key.data(), key.size())) : nullptr;
}

// Only a failed call to the owner becomes a JSON-RPC error. A reply that arrives without a
// `result.tools` array gives an empty list.
Value list_tools(const Value& id, const local_tools::Credential& credential) {
  auto line = local_tools::call_owner_at(credential.endpoint, credential.token, "deskloom_mcp_tools", Value(Object{}),
                                         "mcp-tools-list");
  if (!line) return error_reply(id, -32603, line.error());
  Value reply = parse_or_null(*line);
  Array entries;
  const Value* result = member(reply, "result");
  const Value* tools = result ? member(*result, "tools") : nullptr;
  if (tools && tools->is_array()) {
    for (const Value& tool : tools->as_array()) {
      const Value* name = member(tool, "name");
      // An entry without a string name could not be called, so it is left out and the rest of the
      // list survives.
      if (!name || !name->is_string()) continue;
      const Value* description = member(tool, "description");
      const Value* schema = member(tool, "inputSchema");
      Object entry;
      // Only these three members are passed on. A missing description becomes empty text and a
      // missing schema becomes one that accepts any object.
      entry.emplace("description", description && description->is_string() ? *description : Value(""));
      entry.emplace("inputSchema", schema ? *schema : Value(Object{{"type", "object"}}));
      entry.emplace("name", *name);
      entries.push_back(Value(std::move(entry)));
    }
  }
  Object listed;
  listed.emplace("tools", std::move(entries));
  return result_reply(id, Value(std::move(listed)));
}

Value call_tool(const Value& id, const Value& message, const local_tools::Credential& credential) {
  const Value* given = member(message, "params");
  // A copy that lives to the end of the call, because `name` and `given_arguments` point into it.
  // If "params" is not an object, the name lookup fails and the call is refused.
  const Value params = given ? *given : Value(Object{});
  const Value* name = member(params, "name");
  if (!name || !name->is_string()) return error_reply(id, -32602, "tools/call requires a tool name");
  const std::string tool(name->as_string());
  // This name is how `list_tools` asks the owner for the catalogue, so it is refused here before
  // anything is sent.
  if (tool == "deskloom_mcp_tools") return result_reply(id, tool_text("That name is not a Deskloom tool.", true));
  const Value* given_arguments = member(params, "arguments");
  const Value arguments = given_arguments ? *given_arguments : Value(Object{});
  auto line = local_tools::call_owner_at(credential.endpoint, credential.token, tool, arguments,
                                         call_request_id(tool, arguments));
  if (!line) return result_reply(id, tool_text(line.error(), true));
  auto parsed = base::json::parse(*line);
  const Value reply = parsed ? std::move(*parsed) : Value(nullptr);
  const Value* success = member(reply, "success");
  // Only a boolean true counts as success. A missing field, the text "true" or an unreadable reply
  // all make the call an error.
  const bool is_error = !(success && success->is_bool() && success->as_bool());
  const Value* result = member(reply, "result");
  // This tool's result is turned into MCP form by `image_read`, so it must be caught before the
  // general cases below. A failed conversion becomes error text.
  if (!is_error && tool == "deskloom_read_image") {
    auto image = image_read::mcp_result(result ? *result : Value(nullptr));
    if (!image) return result_reply(id, tool_text(image.error(), true));
    return result_reply(id, std::move(*image));
  }
  // A result that carries `mcp` with a `content` array is already in MCP form. The whole `mcp`
  // object goes out as it is, with its other members.
  if (!is_error && result) {
    const Value* mcp = member(*result, "mcp");
    const Value* content = mcp ? member(*mcp, "content") : nullptr;
    if (content && content->is_array()) return result_reply(id, *mcp);
  }
  // The fallback shows the owner's whole reply as text, including `success`. The parsed value was
  // moved into `reply`, so the text is made from there; a line that was not JSON is shown trimmed,
  // with `is_error` already true.
  std::string text = parsed ? base::json::to_compact(reply).value_or("") : std::string(base::text::trim(*line));
  return result_reply(id, tool_text(text, is_error));
}

// Appends to `out` and calls itself for nested values. Arrays keep their order, since order there
// has meaning: {"y":true,"x":[2,1]} becomes {x:[2,1],y:true}. Keys are neither quoted nor escaped,
// so the text is for hashing and not for parsing.
void append_canonical(std::string& out, const Value& value) {
  if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const Value& item : value.as_array()) {
      if (!first) out += ',';
      first = false;
      append_canonical(out, item);
    }
    out += ']';
  } else if (value.is_object()) {
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& m : value.as_object()) members.push_back(&m);
    // An object keeps its members in the order they were written. Sorting makes equal arguments
    // give the same text, and so the same request id, whatever order the client used. Pointers are
    // sorted so that no values are copied.
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    out += '{';
    bool first = true;
    for (const auto* m : members) {
      if (!first) out += ',';
      first = false;
      out.append(m->key().data(), m->key().size());
      out += ':';
      append_canonical(out, m->value());
    }
    out += '}';
  } else {
    base::json::TextWriter writer(out, false);
    writer.value(value);
  }
}

// Three tools always need a fresh id, and `application_invoke` does when it has neither key.
// {"expected_revision":3} keeps the repeatable id, while {"idempotency_key":null} gets a fresh
// one, because null counts as absent.
bool fresh_id_needed(std::string_view tool, const Value& arguments) {
  if (tool == "application_connections" || tool == "application_actions" || tool == "application_observe") return true;
  if (tool != "application_invoke") return false;
  for (std::string_view key : {"idempotency_key", "expected_revision"}) {
    const Value* v = member(arguments, key);
    if (v && !v->is_null()) return false;
  }
  return true;
}

// The order is fixed: the given tools, the image tool, then the plugin tools.
local_tools::OwnerReply list_reply(std::vector<Value> list, const std::vector<Value>& plugin_tools) {
  list.push_back(image_read::tool_definition());
  for (const auto& tool : plugin_tools) list.push_back(tool);
  Object result;
  result.emplace("tools", Array(list.begin(), list.end()));
  local_tools::OwnerReply reply;
  reply.class_ = "applied";
  // Measured on a copy, before the next line moves `result` away; the other order would measure an
  // emptied object.
  reply.total_bytes = base::json::to_compact(Value(result)).value_or("").size();
  reply.result = Value(std::move(result));
  return reply;
}

}  // namespace

std::string canonical_json(const Value& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

std::string call_request_id(std::string_view tool, const Value& arguments) {
  std::string identity(tool);
  // The separator keeps the name and the arguments apart, so that two different pairs cannot join
  // into the same text.
  identity += '\x1f';
  identity += canonical_json(arguments);
  std::string id = "mcp-" + local_tools::digest(identity);
  if (!fresh_id_needed(tool, arguments)) return id;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as zero.
  const long long nanoseconds =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t n = sequence.fetch_add(1);
  // The counter starts at zero in each process, so the process id tells processes apart and the
  // time tells apart runs that reuse a process id.
  const std::string fresh = std::to_string(::getpid()) + '\x1f' + std::to_string(nanoseconds) + '\x1f' + std::to_string(n);
  return id + "-r" + local_tools::digest(fresh);
}

// A message that is not an object, such as an array of requests, has no "id" here and gets no
// reply. An "id" of null is present and is answered. A method that is missing or not a string ends
// as the unknown-method error.
std::optional<Value> handle(const Value& message, const local_tools::Credential& credential) {
  const Value* id = member(message, "id");
  if (!id) return std::nullopt;
  const Value* method_value = member(message, "method");
  const std::string method = method_value && method_value->is_string() ? std::string(method_value->as_string()) : "";
  if (method == "initialize") return result_reply(*id, initialize_result(message));
  // The protocol's liveness check: an empty result.
  if (method == "ping") return result_reply(*id, Value(Object{}));
  if (method == "tools/list") return list_tools(*id, credential);
  if (method == "tools/call") return call_tool(*id, message, credential);
  return error_reply(*id, -32601, methods_text);
}

std::optional<Value> handle_line(std::string_view line, const local_tools::Credential& credential) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = base::text::trim(line);
  if (line.empty()) return std::nullopt;
  // The limit applies after trimming, so surrounding white space does not count, and before
  // parsing, so an oversized frame costs no parse. The id is still unread, hence null.
  if (line.size() > frame_limit) return error_reply(Value(nullptr), -32600, "Frame exceeds the Deskloom bridge request bound");
  auto parsed = base::json::parse(line);
  if (!parsed) return error_reply(Value(nullptr), -32700, "Frame is not valid JSON");
  return handle(*parsed, credential);
}

local_tools::OwnerReply tool_list_reply(const std::vector<Value>& plugin_tools) {
  return list_reply(coordination::tools_for(), plugin_tools);
}

local_tools::OwnerReply terminal_tool_list_reply(const std::vector<Value>& plugin_tools) {
  std::vector<Value> kept;
  for (auto& tool : coordination::tools()) {
    // Refers into `tool`, so it must not be read after the move below. An entry without a string
    // "name" would throw here.
    const auto& name = tool.at("name").as_string();
    if (name == "deskloom_plugin" || name == "deskloom_workspace") kept.push_back(std::move(tool));
  }
  // `list_reply` adds the image tool for terminal agents too.
  return list_reply(std::move(kept), plugin_tools);
}

namespace {

// Reads one line at a time from a descriptor, keeping at most `kept_line_limit` bytes of it: a
// peer's frame of any length costs bounded memory, and the rest of an over-long line is read and
// dropped so that the next frame starts clean.
class LineReader {
 public:
  // The descriptor is borrowed: the reader never closes it.
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line (line feed included when there was one); none at the end of input. `over` is
  // set when bytes past the kept limit were dropped.
  base::Result<std::optional<std::string>> next(bool& over) {
    std::string line;
    over = false;
    // Tells a clean end of input from one in the middle of a line, so a last line without a line
    // feed is still returned.
    bool any = false;
    for (;;) {
      // Bytes after a line feed stay in the buffer for the next call, so one reader must serve the
      // descriptor for its whole life.
      if (begin_ == end_) {
        auto got = base::fs::read_some(fd_, std::span<char>(buffer_, sizeof buffer_));
        if (!got) return base::fail(got.error());
        if (*got == 0) return any ? std::optional<std::string>(std::move(line)) : std::nullopt;
        begin_ = 0;
        end_ = *got;
      }
      any = true;
      const char* start = buffer_ + begin_;
      const char* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      const std::size_t take = newline ? static_cast<std::size_t>(newline - start) + 1 : end_ - begin_;
      // The inner `min` keeps this unsigned subtraction from wrapping below zero.
      const std::size_t room = kept_line_limit - std::min(kept_line_limit, line.size());
      line.append(start, std::min(take, room));
      // With room for 10 bytes and 25 to take, 10 are kept, `over` is set and all 25 are consumed.
      // Later pieces find no room and are dropped until the line feed.
      if (take > room) over = true;
      begin_ += take;
      if (newline) return std::optional<std::string>(std::move(line));
    }
  }

 private:
  int fd_;
  char buffer_[65536];
  // The unread bytes are `buffer_[begin_, end_)`; equal values mean the buffer must be filled
  // again.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

base::Status run(int input_fd, int output_fd) {
  auto credential = local_tools::session_credential();
  if (!credential) return base::fail(credential.error());
  // On the heap because the reader holds a 64 KiB buffer, and outside the loop because that buffer
  // may already hold the next lines.
  auto reader = std::make_unique<LineReader>(input_fd);
  for (;;) {
    bool over = false;
    auto line = reader->next(over);
    if (!line) return base::fail(line.error());
    // The outer result tells of a read failure, the inner optional of the end of input, which is
    // success.
    if (!*line) return base::ok();
    // An over-long line was cut, so what is left must not reach the parser; it is refused without
    // being looked at.
    std::optional<Value> reply =
        over ? std::optional<Value>(error_reply(Value(nullptr), -32600, "Frame exceeds the Deskloom bridge request bound"))
             : handle_line(**line, *credential);
    if (!reply) continue;
    auto text = base::json::to_compact(*reply);
    if (!text) return base::fail(text.error());
    *text += '\n';
    if (auto written = base::fs::write_all(output_fd, *text); !written) return base::fail(written.error());
  }
}

}  // namespace mcp_server
