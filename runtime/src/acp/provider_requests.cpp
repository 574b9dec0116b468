// Requests the provider sends to the program: permission requests are queued for the user, every
// other client method is refused.

#include <fmt/format.h>

#include "acp/acp_road.hpp"
#include "acp/detail.hpp"

namespace acp::detail {

namespace json = boost::json;

namespace {
json::value cancelled_outcome() { return json::object{{"outcome", json::object{{"outcome", "cancelled"}}}}; }
}  // namespace

void AcpRoad::handle_provider_request(const json::value& frame) {
  const json::value& id = *member(frame, "id");
  std::string method(member(frame, "method")->get_string());
  if (method != "session/request_permission") {
    send_error(id, -32601, "This client method is not supported by Deskloom");
    state_.error = fmt::format("Unsupported provider request: {}. Use terminal mode for this workflow.", method);
    return;
  }
  if (!state_.turn_block.empty()) {
    send_reply(id, cancelled_outcome());
    return;
  }
  static const json::value absent;
  const auto* params_member = member(frame, "params");
  const json::value& params = params_member ? *params_member : absent;
  std::string title = title_cut(text_at(params, "/toolCall/title").value_or("Provider tool permission"));
  const std::string request_text = id_text(id);
  // Consumers tie an approval to its turn: the turn is announced before its first approval.
  announce_turn_started();
  push_event(structured::ApprovalRequested{request_text, title}, current_turn());
  // A request refused below was already announced; announcing its end too keeps consumers from
  // showing an approval that can no longer be given.
  const auto refused = [&] { push_event(structured::ApprovalResolved{false, request_text}, current_turn()); };
  if (auto session = text_member(params, "sessionId"); session && session != state_.session_id) {
    send_error(id, -32602, "Permission does not match the active session");
    refused();
    return;
  }
  if (state_.permissions.size() >= max_permissions) {
    send_reply(id, cancelled_outcome());
    state_.error = "Provider permission queue is full";
    refused();
    return;
  }
  std::vector<PermissionOption> options;
  if (const auto* given = member(params, "options"); given && given->is_array()) {
    std::size_t read = 0;
    for (const auto& entry : given->get_array()) {
      if (read++ >= max_permission_options) break;
      auto option_id = text_member(entry, "optionId");
      auto name = text_member(entry, "name");
      if (!option_id || !name) continue;
      options.push_back(PermissionOption{*option_id, *name, text_member(entry, "kind").value_or("other")});
    }
  }
  if (options.empty()) {
    send_reply(id, cancelled_outcome());
    state_.error = "Provider requested permission without valid options";
    refused();
    return;
  }
  state_.permissions.push_back(Permission{id, std::move(title), std::move(options), std::nullopt});
}

void AcpRoad::cancel_permissions() {
  for (const auto& permission : state_.permissions) send_reply(permission.id, cancelled_outcome());
  clear_permissions();
}

}  // namespace acp::detail
