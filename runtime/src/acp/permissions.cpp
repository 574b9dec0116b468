// Answering permission requests and questions, and the binding that ties a decision taken on
// another device to one exact pending request.

#include "acp/conversation.hpp"
#include "acp/detail.hpp"
#include "acp_claude/claude.hpp"
#include "base/hash.hpp"
#include "base/json/json.hpp"

namespace acp {

namespace json = boost::json;
using namespace detail;

base::Status Conversation::respond_permission(const json::value& id, std::string_view option_id) {
  if (claude_) return claude_respond_permission(id, option_id);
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
  if (auto sent = process_->send(std::move(reply)); !sent) return sent;
  const bool allowed = option->kind.starts_with("allow");
  push_event(structured::ApprovalResolved{allowed, id_text(id)}, current_turn());
  std::erase_if(state_.permissions, [&](const Permission& permission) { return permission.id == id; });
  return {};
}

base::Status Conversation::answer_questions(const json::value& id, json::value answers) {
  if (!claude_) return base::fail("This provider does not ask questions through Deskloom");
  return claude_answer_questions(id, std::move(answers));
}

std::string Conversation::remote_approval_binding(const json::value& id) const {
  json::array parts;
  parts.push_back(state_.session_id ? json::value(*state_.session_id) : json::value(nullptr));
  parts.push_back(active_turn_ ? json::value(active_turn_->turn.value) : json::value(nullptr));
  parts.push_back(id);
  auto found = std::find_if(state_.permissions.begin(), state_.permissions.end(),
                            [&](const Permission& permission) { return permission.id == id; });
  if (found == state_.permissions.end()) {
    parts.push_back(nullptr);
  } else {
    json::array options;
    for (const auto& option : found->options) options.push_back(json::array{option.option_id, option.name, option.kind});
    parts.push_back(json::array{json::value(found->title), std::move(options),
                                found->details ? *found->details : json::value(nullptr)});
  }
  json::value text_of_parts = std::move(parts);
  base::json::sort_keys(text_of_parts);
  auto text = base::json::to_compact(text_of_parts);
  return base::sha256_hex(text ? *text : json::serialize(text_of_parts));
}

}  // namespace acp
