/*
 * Wipes values before assignment can release or reuse their storage, and finds pairs by linear
 * scan.
 */
#include "base/process/env_pairs.hpp"

#include "base/secret_bytes.hpp"

namespace base::process {

EnvPairs& EnvPairs::operator=(const EnvPairs& other) {
  // Assigning a list to itself must skip the wipe, which would empty the values about to be
  // copied.
  if (this != &other) {
    wipe_values();
    Base::operator=(other);
  }
  return *this;
}

EnvPairs& EnvPairs::operator=(EnvPairs&& other) noexcept {
  if (this != &other) {
    wipe_values();
    Base::operator=(std::move(other));
  }
  return *this;
}

void EnvPairs::wipe_values() noexcept {
  for (EnvPair& pair : *this) wipe(pair.second);
}

const std::string* find_env(const EnvPairs& env, std::string_view name) {
  for (const EnvPair& pair : env) {
    if (pair.first == name) return &pair.second;
  }
  return nullptr;
}

}  // namespace base::process
