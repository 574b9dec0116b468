#pragma once
// The environment of every child process. Outside a candidate profile the caller's variables pass
// through unchanged; under one, every home, configuration, cache, state, runtime and temporary
// folder a child could find is pointed beneath <root>/data/provider-defaults.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/process/env_pairs.hpp"
#include "base/result.hpp"

namespace profile {

// (name, value) pairs, in the order they are to be set.
using base::process::EnvPairs;

inline constexpr const char* isolated_account_variable = "MORVANE_ISOLATED_ACCOUNT";

struct ChildEnvironmentPlan {
  EnvPairs variables;
  // Directories to create before the child starts, in order; repetitions allowed.
  std::vector<std::filesystem::path> folders;
};

base::Result<ChildEnvironmentPlan> child_environment_plan(const EnvPairs& overrides);
// Creates the plan's folders, then returns its variables.
base::Result<EnvPairs> child_environment(const EnvPairs& overrides);
// Reports what `child_environment` would refuse, creating nothing.
base::Status validate_child_environment(const EnvPairs& overrides);

namespace detail {
// The plan against an explicit candidate root (none: no candidate profile).
base::Result<ChildEnvironmentPlan> child_environment_plan(const std::filesystem::path* candidate_root,
                                                          const EnvPairs& overrides);
base::Result<EnvPairs> child_environment(const std::filesystem::path* candidate_root, const EnvPairs& overrides);
}  // namespace detail

}  // namespace profile
