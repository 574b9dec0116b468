/*
 * Selects the names of inherited variables to drop before a provider process starts, and reads the
 * inherited environment itself. Both removal functions run their own name test through one shared
 * helper and only return names; the caller does the removing.
 */
#include "accounts/environment_filters.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace accounts {
namespace {

std::string upper_ascii(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

constexpr std::array<std::string_view, 14> candidate_names = {
    "ENV",           "ZDOTDIR",       "BASH_ENV",           "NPM_TOKEN",         "NODE_OPTIONS",
    "NODE_AUTH_TOKEN", "OPENAI_API_KEY", "CODEX_API_KEY",   "CODEX_ACCESS_TOKEN", "ANTHROPIC_API_KEY",
    "CLAUDE_CODE_OAUTH_TOKEN", "CURSOR_API_KEY", "CURSOR_AUTH_TOKEN", "KIRO_API_KEY",
};

// None of these matches a prefix or suffix tested in opencode_removals, so each has to be listed.
constexpr std::array<std::string_view, 7> opencode_names = {
    "AWS_PROFILE",           "AWS_CONFIG_FILE",       "AWS_ACCESS_KEY_ID",
    "AWS_SESSION_TOKEN",     "AWS_SECRET_ACCESS_KEY", "AWS_SHARED_CREDENTIALS_FILE",
    "GOOGLE_APPLICATION_CREDENTIALS",
};

bool listed(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

template <class Selects>
std::vector<std::string> select(const InheritedEnvironment& inherited, Selects selects) {
  std::vector<std::string> names;
  for (const auto& [name, value] : inherited) {
    // The test sees "NPM_CONFIG_REGISTRY" while the result keeps "npm_config_registry", because
    // removal needs the exact spelling where names are case-sensitive.
    if (selects(upper_ascii(name))) names.push_back(name);
  }
  return names;
}

}  // namespace

std::vector<std::string> candidate_removals(const InheritedEnvironment& inherited) {
  return select(inherited, [](const std::string& name) {
    // Bash exports shell functions under names that begin with BASH_FUNC_, so no fixed list could
    // cover them.
    return listed(name, candidate_names) || name.starts_with("NPM_CONFIG_") || name.starts_with("BASH_FUNC_");
  });
}

std::vector<std::string> opencode_removals(const InheritedEnvironment& inherited) {
  return select(inherited, [](const std::string& name) {
    return name.starts_with("OPENCODE_") || name.ends_with("_API_KEY") || name.ends_with("_API_TOKEN") ||
           name.ends_with("_ACCESS_TOKEN") || listed(name, opencode_names);
  });
}

InheritedEnvironment current_environment() {
  InheritedEnvironment pairs;
  // The pointer can be null, for example after clearenv.
  if (environ == nullptr) return pairs;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    // An entry without "=" cannot be passed on by name; leave it out.
    if (eq == std::string_view::npos) continue;
    // Only the first "=" splits, so "A=b=c" becomes "A" and "b=c".
    pairs.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace accounts
