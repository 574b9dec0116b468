#pragma once
// The one type for the variables a child process gets: (name, value) pairs in the order they are
// set, a later pair overriding an earlier one of the same name (as `spawn` applies them). Every
// module that builds or reads a child's environment uses this type and its lookup.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::process {

using EnvPair = std::pair<std::string, std::string>;

// A list of pairs that overwrites its values before they go back to the allocator: a child's
// environment carries keys and tokens, and no copy of them should linger in freed memory once the
// list is dropped, cleared or replaced.
class EnvPairs : public std::vector<EnvPair> {
 public:
  using Base = std::vector<EnvPair>;
  using Base::Base;
  EnvPairs() = default;
  EnvPairs(std::initializer_list<EnvPair> pairs) : Base(pairs) {}
  EnvPairs(const EnvPairs&) = default;
  EnvPairs(EnvPairs&&) noexcept = default;
  EnvPairs& operator=(const EnvPairs& other);
  EnvPairs& operator=(EnvPairs&& other) noexcept;
  ~EnvPairs() { wipe_values(); }

  void clear() noexcept {
    wipe_values();
    Base::clear();
  }
  // Overwrites every value and leaves it empty; the names stay.
  void wipe_values() noexcept;
};

// The value of the first pair named `name` (exact comparison): every reader of a launch
// environment takes the first occurrence of a name.
// Nothing when no pair has the name. The pointer lives as long as the list is left unchanged.
const std::string* find_env(const EnvPairs& env, std::string_view name);
// True when some pair has the name, whatever its value (an empty value counts).
inline bool has_env(const EnvPairs& env, std::string_view name) { return find_env(env, name) != nullptr; }

}  // namespace base::process
