/*
 * Builds the variable list for a child process and refuses overrides that would lead the child
 * outside the candidate root. Planning copies the caller's pairs, adds defaults for names the
 * caller left out and notes the folders those defaults need, without touching the disk beyond
 * inspection. A second step creates the folders and hands out the variables, so a refused plan
 * leaves nothing behind. The functions in detail take the root as an argument, and the public ones
 * pass the active root.
 */
#include "profile/child_environment.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "base/text.hpp"
#include "profile/profile.hpp"

namespace profile {

namespace fs = std::filesystem;

namespace {

// Variables that make a shell or a provider read configuration from outside the profile.
constexpr std::array<std::string_view, 8> refused_variables = {
    "ENV", "ZDOTDIR", "BASH_ENV", "NODE_OPTIONS", "OPENCODE_CONFIG", "OPENCODE_AUTH_JSON", "OPENCODE_CONFIG_DIR",
    "OPENCODE_CONFIG_CONTENT"};

struct DefaultVariable {
  const char* name;
  fs::path path;
};

// The order here is the order in which missing names are appended to the plan. Several names share
// a folder, such as TEMP, TMP and TMPDIR, which is why the plan's folder list can repeat itself.
std::vector<DefaultVariable> default_variables(const fs::path& root) {
  fs::path defaults = root / "data" / "provider-defaults";
  fs::path home = defaults / "home";
  return {
      {"HOME", home},
      {"USERPROFILE", home},
      {"APPDATA", home / "AppData/Roaming"},
      {"LOCALAPPDATA", home / "AppData/Local"},
      {"XDG_CONFIG_HOME", home / ".config"},
      {"XDG_DATA_HOME", home / ".local/share"},
      {"XDG_CACHE_HOME", home / ".cache"},
      {"XDG_STATE_HOME", home / ".local/state"},
      {"XDG_RUNTIME_DIR", defaults / "runtime"},
      {"TEMP", defaults / "tmp"},
      {"TMP", defaults / "tmp"},
      {"TMPDIR", defaults / "tmp"},
      {"CODEX_HOME", defaults / "codex-0"},
      {"KIRO_HOME", defaults / "kiro-0"},
      {"CURSOR_CONFIG_DIR", defaults / "cursor-0"},
      {"CLAUDE_CONFIG_DIR", defaults / "claude-0"},
      {"NPM_CONFIG_PREFIX", defaults / "npm/prefix"},
      {"NPM_CONFIG_CACHE", defaults / "npm/cache"},
  };
}

// Paths are handed to children as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& path) { return base::text::to_utf8_lossy(path.native()); }

}  // namespace

namespace detail {

base::Result<ChildEnvironmentPlan> child_environment_plan(const fs::path* candidate_root, const EnvPairs& overrides) {
  ChildEnvironmentPlan plan;
  // Without a root the overrides are not examined: an odd name or a duplicate passes here as
  // given.
  if (candidate_root == nullptr) {
    plan.variables = overrides;
    return plan;
  }
  const fs::path& root = *candidate_root;

  for (const auto& [name, value] : overrides) {
    // A child receives its environment as NAME=value C strings. A name "A=B" with value "c" would
    // be read as A holding "B=c", and a NUL byte would cut the entry short.
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return base::fail("Invalid candidate environment entry");
    }
    std::string upper = base::text::ascii_upper(name);
    // Names with these two prefixes are stored in upper case, so "npm_config_cache" is found by
    // the NPM_CONFIG_CACHE lookup below and collides with that spelling in the same overrides.
    // Other names keep their case.
    std::string normalised = (upper.starts_with("OPENCODE_") || upper.starts_with("NPM_CONFIG_")) ? upper : name;
    if (base::process::has_env(plan.variables, normalised)) return base::fail("Duplicate candidate environment key");
    // The comparison uses upper case for all names, so "zdotdir" is refused as well.
    if (std::ranges::find(refused_variables, base::text::ascii_upper(normalised)) != refused_variables.end()) {
      return base::fail("Shell/provider configuration overrides are not supported in candidate profiles");
    }
    plan.variables.emplace_back(std::move(normalised), value);
  }

  for (const DefaultVariable& variable : default_variables(root)) {
    // The pointer refers into plan.variables and must not be used after an append to it.
    if (const std::string* given = base::process::find_env(plan.variables, variable.name)) {
      // A caller's folder is checked but not added to the folder list, so child_environment does
      // not create it.
      if (auto checked = validate_data_directory(candidate_root, fs::path(*given)); !checked) {
        return base::fail(checked.error());
      }
      continue;
    }
    if (auto checked = validate_data_directory(candidate_root, variable.path); !checked) {
      return base::fail(checked.error());
    }
    plan.variables.emplace_back(variable.name, path_text(variable.path));
    plan.folders.push_back(variable.path);
  }

  fs::path npm = root / "data" / "provider-defaults" / "npm";
  const std::array<std::pair<const char*, fs::path>, 2> npm_files = {
      std::pair<const char*, fs::path>{"NPM_CONFIG_USERCONFIG", npm / "user.npmrc"},
      std::pair<const char*, fs::path>{"NPM_CONFIG_GLOBALCONFIG", npm / "global.npmrc"}};
  for (const auto& [name, default_path] : npm_files) {
    // These two name files, so they get a path check instead of a directory check, and a missing
    // default file is not created.
    fs::path checked_path = default_path;
    if (const std::string* given = base::process::find_env(plan.variables, name)) {
      checked_path = fs::path(*given);
    } else {
      plan.variables.emplace_back(name, path_text(default_path));
    }
    if (auto checked = validate_data_path(candidate_root, checked_path); !checked) return base::fail(checked.error());
    struct stat status {};
    // A file that does not exist yet passes, while a directory or device at that path is refused.
    if (::stat(checked_path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
      return base::fail("Candidate npm configuration must be an ordinary file");
    }
  }

  if (!base::process::has_env(plan.variables, isolated_account_variable)) {
    plan.variables.emplace_back(isolated_account_variable, "1");
  }
  return plan;
}

base::Result<EnvPairs> child_environment(const fs::path* candidate_root, const EnvPairs& overrides) {
  auto plan = child_environment_plan(candidate_root, overrides);
  if (!plan) return base::fail(plan.error());
  for (const fs::path& folder : plan->folders) {
    // Repeats the path checks just before creating, because the disk may have changed since
    // planning.
    if (auto made = create_data_directory(candidate_root, folder); !made) return base::fail(made.error());
  }
  // The explicit move is needed: a member of a local is not moved from implicitly on return.
  return std::move(plan->variables);
}

}  // namespace detail


base::Result<ChildEnvironmentPlan> child_environment_plan(const EnvPairs& overrides) {
  return detail::child_environment_plan(active_root(), overrides);
}

base::Result<EnvPairs> child_environment(const EnvPairs& overrides) {
  return detail::child_environment(active_root(), overrides);
}

base::Status validate_child_environment(const EnvPairs& overrides) {
  auto plan = detail::child_environment_plan(active_root(), overrides);
  if (!plan) return base::fail(plan.error());
  return base::ok();
}

}  // namespace profile
