#pragma once
// A Claude Code terminal's own history: every login's project folder for the terminal is a link
// to one folder that belongs to the terminal alone, conversations that landed in a login's shared
// folder are moved back in, and a restart reopens the terminal's last conversation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "profile/child_environment.hpp"
#include "storage/launch_profile.hpp"

namespace terminal_history {

// "terminal-history/claude/terminal-<id>" below the profile's local data; none for id 0 or
// without profile directories.
std::optional<std::filesystem::path> terminal_folder(std::uint64_t terminal_id);

// "terminal-<id>": the project folder name Claude Code is told to write into.
std::string project_name(std::uint64_t terminal_id);

// Makes `link` a symbolic link to `folder`, first migrating what a real folder at `link` held.
// Every refusal comes before anything moves; a failure part-way moves the entries back.
base::Status attach_history(const std::filesystem::path& link, const std::filesystem::path& folder,
                            const std::vector<std::string>& live);

// Attaches the links of the chosen login and of every saved Claude account, then points the
// environment at the chosen login and the terminal's project folder.
base::Status prepare(std::uint64_t terminal_id, profile::EnvPairs& env);

// Moves a conversation (transcript and tool-result folder) from a project folder into `to`.
base::Status move_transcript(const std::filesystem::path& from, const std::filesystem::path& to,
                             std::string_view session);

// True when the conversation was moved into the terminal's history, false when it was home already
// or is nowhere to be found.
base::Result<bool> reclaim(std::uint64_t terminal_id, std::string_view session);

// The arguments to start with so that Claude Code continues the terminal's last conversation.
std::vector<std::string> resume_args(const std::vector<std::string>& args, const std::filesystem::path& folder,
                                     const std::optional<std::string>& last);

// The same operations for a terminal's launch profile, identified by its `id`.
std::optional<std::filesystem::path> terminal_folder(const storage::LaunchProfile& launch);
base::Status prepare(const storage::LaunchProfile& launch, profile::EnvPairs& env);
base::Result<bool> reclaim(const storage::LaunchProfile& launch, std::string_view session);

}  // namespace terminal_history
