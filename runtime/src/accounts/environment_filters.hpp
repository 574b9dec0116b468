#pragma once
// Inherited variables that must not reach a provider process. Every starter of a provider process
// removes what these select from the environment it inherits, before it sets the child's own pairs,
// so a pair that the program itself hands to the child survives even when its name is listed.

#include <string>
#include <utility>
#include <vector>

#include "base/process/env_pairs.hpp"

namespace accounts {

using InheritedEnvironment = base::process::EnvPairs;

// While a candidate profile is active: shell start-up hooks, npm settings and provider
// credentials. Names are matched with ASCII letters upper-cased and returned as spelled, in order.
std::vector<std::string> candidate_removals(const InheritedEnvironment& inherited);

// For a process of a saved OpenCode account: OpenCode's own settings and every provider credential.
std::vector<std::string> opencode_removals(const InheritedEnvironment& inherited);

// The program's own environment as (name, value) pairs, in the order the system keeps them.
InheritedEnvironment current_environment();

}  // namespace accounts
