// The start of programs that serve their agents' tools, and the bridge of a conversation that has
// no application behind it.

#include <cstdio>

#include "base/process/process.hpp"
#include "mcp_server/mcp_server.hpp"

namespace mcp_server {

void answer_without_owner(local_tools::Bridge& bridge) {
  while (auto call = bridge.calls().try_recv()) {
    local_tools::OwnerReply reply = call->tool == "deskloom_mcp_tools"
                                        ? tool_list_reply({})
                                        : local_tools::local_error("Deskloom tools are not served here", call->request_id);
    base::ignore(call->reply.send(std::move(reply)));  // a client that gave up cannot be told
  }
}

std::optional<int> run_client_mode(const std::vector<std::string>& args) {
  local_tools::declare_client_modes();
  if (args.size() < 2 || (args[1] != "--mcp-server" && args[1] != "--deskloom-tool")) return std::nullopt;
  base::process::ignore_sigpipe();
  base::Status status = args[1] == "--mcp-server"
                            ? run()
                            : local_tools::run_client(std::vector<std::string>(args.begin() + 2, args.end()));
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace mcp_server
