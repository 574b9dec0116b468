// Feeds arbitrary bytes to the tool bridge's request check, its reply shaping and the MCP
// server's frame handling, and checks their promises: a request is accepted only with the token
// and an id of 1 to 128 bytes, every reply line stays within its bound and reads back as JSON,
// and a message without "id" is never answered.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "local_tools/local_tools.hpp"
#include "mcp_server/mcp_server.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view token = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto request = local_tools::check_request(bytes, token);
  if (request) {
    require(request->token == token);
    require(!request->request_id.empty() && request->request_id.size() <= local_tools::max_request_id);
    require(bytes.size() <= local_tools::max_request_line);
  }
  const local_tools::OwnerReply refusal =
      request ? local_tools::local_error("Tool outcome not confirmed; retry only with the SAME request ID",
                                         request->request_id)
              : local_tools::local_error(request.error().text, request.error().request_id);
  for (const local_tools::OwnerReply& reply : {refusal, local_tools::OwnerReply{}}) {
    const std::string line = local_tools::reply_line(reply);
    require(line.size() <= local_tools::max_reply_line && line.ends_with('\n'));
    require(base::json::parse(line).has_value());
  }
  if (request) {
    local_tools::OwnerReply applied;
    applied.class_ = "applied";
    applied.result = request->arguments;
    const std::string line = local_tools::reply_line(applied);
    require(line.size() <= local_tools::max_reply_line);
  }

  // The endpoint is not an address, so tool calls end before any connection is tried.
  const local_tools::Credential nowhere{"fuzz", "t"};
  auto reply = mcp_server::handle_line(bytes, nowhere);
  auto message = base::json::parse(bytes);
  if (message && (!message->is_object() || !message->as_object().contains("id"))) require(!reply);
  if (reply) require(base::json::to_compact(*reply).has_value());
  return 0;
}
