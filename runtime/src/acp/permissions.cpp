// Answering a provider's permission request on the Agent Client Protocol road.

#include "acp/acp_road.hpp"
#include "acp/detail.hpp"

namespace acp::detail {

namespace json = boost::json;

base::Status AcpRoad::respond_permission(const json::value& id, std::string_view option_id) {
  auto option = permission_option(id, option_id);
  if (!option) return base::fail(std::move(option).error());
  if (!process_) return base::fail("Provider process has exited");
  json::object reply{{"jsonrpc", "2.0"},
                     {"id", id},
                     {"result", json::object{{"outcome", json::object{{"optionId", option_id}, {"outcome", "selected"}}}}}};
  // A refused answer leaves the request pending: the provider still waits for it.
  if (auto sent = process_->send(std::move(reply)); !sent)
    return base::fail("The answer was not sent: " + sent.error());
  settle_permission(id, (*option)->kind.starts_with("allow"));
  return {};
}

}  // namespace acp::detail
