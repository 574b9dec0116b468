#include "base/process/env_pairs.hpp"

namespace base::process {

const std::string* find_env(const EnvPairs& env, std::string_view name) {
  for (auto pair = env.rbegin(); pair != env.rend(); ++pair) {
    if (pair->first == name) return &pair->second;
  }
  return nullptr;
}

}  // namespace base::process
