#pragma once
// The runtime side of the agent tool `deskloom_plan`: its request record, the request's shape
// check and the dispatcher that carries out listing, reading, writing and appending on the plan
// files. The desktop's plan tool owns the call: it answers "status" and "links" itself, guards
// complete plans, and records written plans in the plan index; the dispatcher knows nothing of
// the index and holds no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/result.hpp"

namespace coordination {

inline constexpr std::size_t max_call_content_bytes = 8192;
inline constexpr std::size_t max_expected_revision_bytes = 32;
inline constexpr std::uint64_t default_read_limit = 32768;

// The arguments of one `deskloom_plan` call. Empty texts count as not given.
struct Plan {
  std::string operation;
  std::string name;
  std::string title;
  std::string content;
  std::string expected_revision;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> limit;

  // The shape check, run first by plan_dispatch; the first failing rule gives its sentence.
  base::Status validate() const;
};

inline auto json_record(base::json::tag<Plan>) {
  using base::json::field;
  return base::json::record<Plan>(field("operation", &Plan::operation), field("name", &Plan::name).or_default(),
                                  field("title", &Plan::title).or_default(),
                                  field("content", &Plan::content).or_default(),
                                  field("expected_revision", &Plan::expected_revision).or_default(),
                                  field("offset", &Plan::offset).or_default(), field("limit", &Plan::limit))
      .named("Plan")
      .deny_unknown();
}

// Carries out one call on the workspace folder's plans. `may_write` is the conversation's
// workspace-edit choice. The answer's object keys are in ascending byte order; a conflict is an
// answer ("status": "conflict"), not a refusal. Runs on the user-interface thread and blocks it
// for the file operations.
base::Result<base::json::Value> plan_dispatch(std::string_view workspace_folder, bool may_write, const Plan& plan);

}  // namespace coordination
