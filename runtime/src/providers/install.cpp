/*
 * Builds the command line and working folder that install a provider tool, and runs neither. npm
 * providers pass from install_command to install_command_at, which finds node and npm's own script
 * in the search folders and points npm's prefix at the target; the others get a bash line that
 * pipes curl into bash. With a profile active, the folders to be written are validated before a
 * command is returned. Failures come back as sentences for the user.
 */
#include "providers/install.hpp"

#include <system_error>

#include "profile/profile.hpp"
#include "providers/discovery.hpp"

namespace fs = std::filesystem;

namespace providers {
namespace {

constexpr const char* npm_cli_below = "node_modules/npm/bin/npm-cli.js";

// The error_code overload does not throw, so a missing or unreadable path simply answers false.
bool installed_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The npm client script to run with node: the canonical target of "npm" when that is a
// JavaScript file, else the first npm-cli.js below a search folder.
std::optional<fs::path> npm_cli_script(const fs::path& node, const std::vector<fs::path>& search) {
  // With no "npm" in the search folders, the guess is npm's usual place beside node: /opt/n/node
  // gives /opt/n/node_modules/npm/bin/npm-cli.js.
  fs::path npm = executable_in("npm", search).value_or(node.parent_path() / npm_cli_below);
  std::error_code ec;
  // This resolves links and fails for a missing file. A link "npm" to npm-cli.js yields the
  // script, while a shell wrapper has no .js extension and leaves the choice to the loop.
  fs::path canonical = fs::canonical(npm, ec);
  if (!ec && canonical.extension() == ".js") return canonical;
  for (const auto& folder : search) {
    fs::path candidate = folder / npm_cli_below;
    if (installed_file_at(candidate)) return candidate;
  }
  return std::nullopt;
}

base::Result<InstallCommand> vendor_install_command(Provider provider) {
  const auto* candidate = profile::active();
  fs::path folder;
  if (candidate) {
    folder = candidate->root() / "data" / "provider-install";
    if (auto checked = profile::validate_data_directory(folder); !checked) return base::fail(checked.error());
  }
  auto search = search_dirs();
  // Only curl's presence matters here: the installer line names it plainly and bash looks it up
  // again.
  if (!executable_in("curl", search)) {
    return base::fail("curl is required by the provider's official installer. Install curl and retry.");
  }
  auto bash = executable_in("bash", search);
  if (!bash) return base::fail("bash is required by the provider's official installer");
  if (!candidate) {
    auto home = home_dir();
    if (!home) return base::fail("Cannot locate the user home directory for installation");
    folder = *home;
  }
  // Without pipefail the pipeline's status would be that of the last bash, which succeeds on empty
  // input, so a failed download would count as an install.
  Command command{command_path(*bash), {"-o", "pipefail", "-c", vendor_installer_line(provider)}};
  return InstallCommand{std::move(command), std::move(folder)};
}

}  // namespace

std::string vendor_installer_line(Provider provider) {
  switch (provider) {
    case Provider::Kiro: return "curl -fsSL https://cli.kiro.dev/install | bash";
    case Provider::Cursor: return "curl https://cursor.com/install -fsS | bash";
    default: return "";
  }
}

base::Result<InstallCommand> install_command(Provider provider) {
  if (!provider_catalog::is_npm(provider)) return vendor_install_command(provider);
  auto root = managed_root();
  if (!root) return base::fail(root.error());
  return install_command_at(provider, *root / provider_catalog::executable_name(provider));
}

base::Result<InstallCommand> install_command_at(Provider provider, const fs::path& target) {
  auto package = provider_catalog::npm_package(provider);
  if (!package) return base::fail("Not an npm provider");
  // npm writes to both the target and the shared cache, so both must pass before a command naming
  // them is returned.
  if (profile::active()) {
    if (auto checked = profile::validate_data_directory(target); !checked) return base::fail(checked.error());
    auto root = managed_root();
    if (!root) return base::fail(root.error());
    if (auto checked = profile::validate_data_directory(*root / "download-cache"); !checked) {
      return base::fail(checked.error());
    }
  }
  auto search = search_dirs();
  auto node = executable_in("node", search);
  if (!node) {
    return base::fail(
        "Install Node.js with npm first, then rescan. Loomhall does not change your system toolchain.");
  }
  auto script = npm_cli_script(*node, search);
  if (!script) return base::fail("npm CLI not found. Install Node.js with npm and rescan.");
  auto root = managed_root();
  if (!root) return base::fail(root.error());

  // Node is the program and npm's script its first argument. The cache lies below the managed root
  // whatever the target is, so separate revisions share downloads. The package argument for Codex
  // becomes "@openai/codex@latest".
  Command command{command_path(*node),
                  {command_path(*script), "install", "--prefix", command_path(target), "--no-audit", "--no-fund",
                   "--no-progress", "--foreground-scripts", "--fetch-timeout=60000", "--fetch-retries=2",
                   "--fetch-retry-mintimeout=1000", "--fetch-retry-maxtimeout=10000", "--cache",
                   command_path(*root / "download-cache"), "--logs-max=3", std::string(*package) + "@latest"}};
  return InstallCommand{std::move(command), target};
}

}  // namespace providers
