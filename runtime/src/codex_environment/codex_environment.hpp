#pragma once
// Where a Codex conversation's saved threads live: the Codex home a resumed conversation will
// use, the safe copy of a rollout between account homes, and projects inside a WSL distribution.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "base/process/env_pairs.hpp"
#include "base/result.hpp"

namespace codex_environment {

using base::process::EnvPairs;

// A project folder inside a WSL distribution, recognised by its network path.
struct WslProject {
  std::string distribution;
  std::string path;  // inside the distribution: "/" and the rest, no trailing "/"

  // The path as the Codex process inside the distribution sees it.
  base::Result<std::string> provider_path(std::string_view host_or_provider_path) const;
  // "morvane-wsl-v2-" and the FNV-1a 64 of the compact JSON [distribution, path].
  std::string environment_id() const;
  // Adds the project's environment to a request's params.
  void bind(boost::json::object& params) const;
  // The host's network path of a path inside the distribution.
  std::string host_path(std::string_view path) const;
  bool operator==(const WslProject&) const = default;
};

// A WSL network path as a project; none for any other path.
base::Result<std::optional<WslProject>> wsl_project(std::string_view path);

// The Codex account home's name for a child environment, "" for the user's own home.
base::Result<std::string> account_name(const EnvPairs& environment);
// The Codex home that a provider started with this environment uses.
base::Result<std::string> resume_home(const std::optional<WslProject>& project, const EnvPairs& environment);
// Copies a rollout into a home without losing either copy; the path of the rollout in the home.
base::Result<std::string> import_rollout(const std::filesystem::path& home, const std::filesystem::path& rollout,
                                         const std::string& thread_id);
// The rollout of a thread that an earlier copy placed in a home, if any.
base::Result<std::optional<std::string>> legacy_rollout(const std::filesystem::path& home, const std::string& thread_id);

}  // namespace codex_environment
