// The JSON form of an administration request.

#include "base/json/ids_codec.hpp"
#include "manager_admin/manager_admin.hpp"

namespace manager_admin {

using base::json::field;

// Both readers below decode through this one table, so a member added to the struct must be listed
// here too; deny_unknown makes a misspelt name a refusal instead of a dropped setting.
inline auto json_record(base::json::tag<Request>) {
  return base::json::record<Request>(field("operation", &Request::operation), field("room", &Request::room),
                                     field("expected_revision", &Request::expected_revision),
                                     field("agent", &Request::agent), field("policy", &Request::policy))
      .named("Request")
      .deny_unknown();
}

base::Result<Request> read_request(const base::json::Value& arguments) {
  return base::json::from_value<Request>(arguments);
}

// Takes raw text, where the overload above starts from a value already parsed.
base::Result<Request> read_request(std::string_view text) { return base::json::read<Request>(text); }

}  // namespace manager_admin

BASE_JSON_DEFINE_CODEC(manager_admin::Request)
