#pragma once
// The commands that install a provider tool. Nothing is run here: the caller runs the command
// in a terminal in the given folder, with the active profile's environment.

#include <filesystem>

#include "base/result.hpp"
#include "providers/command.hpp"
#include "providers/provider_catalog.hpp"

namespace providers {

struct InstallCommand {
  Command command;
  // Where the command runs. Not created here: the starter creates it first.
  std::filesystem::path folder;
};

// npm providers into their managed folder; Kiro and Cursor through their vendors' installers.
base::Result<InstallCommand> install_command(provider_catalog::Provider provider);

// The npm install of the provider's package with `target` as npm's prefix.
base::Result<InstallCommand> install_command_at(provider_catalog::Provider provider,
                                                const std::filesystem::path& target);

// The installer line that bash runs for a vendor-installed provider; empty for npm providers.
std::string vendor_installer_line(provider_catalog::Provider provider);

}  // namespace providers
