#pragma once
// Finding what to run for each provider tool. Everything here reads PATH, the home folder,
// the active profile and the file system at the moment of the call; nothing is cached, so
// a rescan after an install sees the new state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "providers/command.hpp"
#include "providers/provider_catalog.hpp"

namespace providers {

using Provider = provider_catalog::Provider;

// The absolute entries of PATH in order (duplicates kept), then the user's usual tool
// folders below the home folder.
std::vector<std::filesystem::path> search_dirs();

// The first folder/name that is a regular file (links followed) with any execute bit.
std::optional<std::filesystem::path> executable_in(std::string_view name,
                                                   const std::vector<std::filesystem::path>& folders);

// Drops the Windows long-path prefixes so that saved commands compare equal however written.
std::string normalize_windows_command_path(std::string_view text);

// The path as text (invalid UTF-8 replaced), normalised as above.
std::string command_path(const std::filesystem::path& path);

// The folder of the installs this program manages itself, below the profile's local data.
base::Result<std::filesystem::path> managed_root();

// The command of the provider's npm package installed in a "node_modules" folder.
std::optional<Command> package_command(Provider provider, const std::filesystem::path& modules,
                                       const std::vector<std::filesystem::path>& search);

std::optional<Command> discover(Provider provider);

struct ManagedCommand {
  Provider provider;
  // The managed script is the first argument of a "node" program rather than the program.
  bool script_in_first_argument = false;
};

std::optional<ManagedCommand> managed_command_at(const std::filesystem::path& root,
                                                 std::string_view program,
                                                 const std::vector<std::string>& args);

std::optional<Provider> managed_command_provider(std::string_view program,
                                                 const std::vector<std::string>& args);

struct RepairedCommand {
  Provider provider;
  Command command;
};

// Nothing to repair (not a managed command, or no managed root), the command to run, or
// the sentence telling the user that the managed install is gone.
base::Result<std::optional<RepairedCommand>> repair_managed_command(
    std::string_view program, const std::vector<std::string>& args);

// The user's home folder: HOME when set and not empty, else the user database's entry.
std::optional<std::filesystem::path> home_dir();

}  // namespace providers

namespace provider_updates {

// The active revision's "node_modules" folder named by the provider folder's
// "active-version" file; its existence is not tested.
std::optional<std::filesystem::path> active_modules(const std::filesystem::path& provider_folder);

// A revision name: 1 to 100 ASCII letters, digits or "-".
bool valid_revision(std::string_view name);

}  // namespace provider_updates
