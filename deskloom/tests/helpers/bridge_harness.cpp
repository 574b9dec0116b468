// A tool bridge with a scripted owner, run as its own process by the tests: it starts a Bridge,
// prints its endpoint and token, and answers each call by the script given as argument 1 (a JSON
// object from tool name to answer). Each call is printed as one JSON line. It ends when its
// standard input ends.
//
// Answers: {"class": "applied", "result": ...}, {"class": "failed", "body": "..."}, or
// {"mode": "never"} (the call is kept unanswered) and {"mode": "drop"} (dropped unanswered).
// A tool without an entry is answered "applied" with an echo of the call; "deskloom_mcp_tools"
// gets the structured agents' tool list ("--terminal" after the script: the terminal list).

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/fs/file.hpp"
#include "base/json/json.hpp"
#include "local_tools/local_tools.hpp"
#include "mcp_server/mcp_server.hpp"

namespace {

using base::json::Object;
using base::json::Value;

void print_line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

local_tools::OwnerReply scripted(const Value& answer) {
  local_tools::OwnerReply reply;
  const Object& object = answer.as_object();
  reply.class_ = object.contains("class") ? std::string(object.at("class").as_string()) : "applied";
  if (object.contains("receipt")) reply.receipt = object.at("receipt").as_string();
  if (object.contains("body")) {
    reply.body = std::string(object.at("body").as_string());
    reply.digest = local_tools::digest(*reply.body);
    reply.total_bytes = reply.body->size();
  }
  if (object.contains("result")) {
    reply.result = object.at("result");
    const std::string text = base::json::to_compact(*reply.result).value_or("");
    reply.digest = local_tools::digest(text);
    reply.total_bytes = text.size();
  }
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  // The agents of the tests that use it run the real executable for their tools; the one this
  // bridge names is never printed.
  local_tools::declare_client_modes();
  Value script = Value(Object{});
  if (argc > 1 && std::string(argv[1]) != "-") {
    auto text = base::fs::read_bounded(argv[1], 1 << 20);
    if (!text) return 2;
    auto parsed = base::json::parse(*text);
    if (!parsed || !parsed->is_object()) return 2;
    script = std::move(*parsed);
  }
  const bool terminal = argc > 2 && std::string(argv[2]) == "--terminal";

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  base::process::EnvPairs env;
  auto bridge = local_tools::Bridge::start(env, [wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });
  if (!bridge) {
    std::fprintf(stderr, "%s\n", bridge.error().c_str());
    return 1;
  }
  for (const auto& [name, value] : env)
    if (name != "MORVANE_DESKLOOM_EXE") print_line(name + "=" + value);
  print_line("READY");

  std::vector<local_tools::Call> kept;
  for (;;) {
    pollfd entries[2] = {{0, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) continue;
    if (entries[0].revents != 0) {
      char byte;
      if (::read(0, &byte, 1) <= 0) break;
    }
    std::uint64_t count;
    [[maybe_unused]] ssize_t drained = ::read(wake, &count, sizeof count);
    while (auto call = bridge->calls().try_recv()) {
      print_line(base::json::to_compact(Value(Object{{"arguments", call->arguments},
                                                     {"request_id", call->request_id},
                                                     {"tool", call->tool}}))
                     .value_or("{}"));
      const Value* answer = script.as_object().if_contains(call->tool);
      if (answer && answer->is_object() && answer->as_object().contains("mode")) {
        if (answer->as_object().at("mode") == "never") kept.push_back(std::move(*call));
        continue;  // "drop": the call ends here unanswered
      }
      local_tools::OwnerReply reply;
      if (answer && answer->is_object()) {
        reply = scripted(*answer);
      } else if (call->tool == "deskloom_mcp_tools") {
        reply = terminal ? mcp_server::terminal_tool_list_reply({}) : mcp_server::tool_list_reply({});
      } else {
        reply = scripted(Value(Object{
            {"result", Object{{"arguments", call->arguments}, {"request_id", call->request_id}, {"tool", call->tool}}}}));
      }
      base::ignore(call->reply.send(std::move(reply)));  // a bridge that stopped waiting has answered itself
    }
  }
  ::close(wake);
  return 0;
}
