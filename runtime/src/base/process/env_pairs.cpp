#include "base/process/env_pairs.hpp"

namespace base::process {

const std::string* find_env(const EnvPairs& env, std::string_view name) {
  for (const EnvPair& pair : env) {
    if (pair.first == name) return &pair.second;
  }
  return nullptr;
}

}  // namespace base::process
