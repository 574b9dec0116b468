// Answering a provider's permission request on the Agent Client Protocol road.

#include "acp/acp_road.hpp"
#include "acp/detail.hpp"

namespace acp::detail {

namespace json = boost::json;

base::Status AcpRoad::respond_permission(const json::value& id, std::string_view option_id) {
  auto found = std::find_if(state_.permissions.begin(), state_.permissions.end(),
                            [&](const Permission& permission) { return permission.id == id; });
  if (found == state_.permissions.end()) return base::fail("Permission request is no longer pending");
  auto option = std::find_if(found->options.begin(), found->options.end(),
                             [&](const PermissionOption& candidate) { return candidate.option_id == option_id; });
  if (option == found->options.end()) return base::fail("Permission option is not valid for this request");
  if (!process_) return base::fail("Provider process has exited");
  json::object reply{{"jsonrpc", "2.0"},
                     {"id", id},
                     {"result", json::object{{"outcome", json::object{{"optionId", option_id}, {"outcome", "selected"}}}}}};
  // A refused answer leaves the request pending: the provider still waits for it.
  if (auto sent = process_->send(std::move(reply)); !sent)
    return base::fail("The answer was not sent: " + sent.error());
  const bool allowed = option->kind.starts_with("allow");
  push_event(structured::ApprovalResolved{allowed, id_text(id)}, current_turn());
  std::erase_if(state_.permissions, [&](const Permission& permission) { return permission.id == id; });
  return {};
}

}  // namespace acp::detail
