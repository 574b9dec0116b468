#pragma once
// Reading Claude Code's own folders: its logins (configuration folders), the transcripts of a
// project folder with their titles, the conversations held open by running processes, and where a
// conversation lies. Nothing here writes; what cannot be read counts as empty or absent.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace terminal_history {

using WallTime = std::chrono::system_clock::time_point;

// 36 characters, each a hexadecimal digit or a hyphen.
bool is_session_id(std::string_view text);

struct Transcript {
  std::string id;
  std::string title;  // at most 80 characters; empty when none was found
  std::optional<WallTime> modified;

  bool operator==(const Transcript&) const = default;
};

struct SharedConversation {
  std::optional<std::uint64_t> account;  // none for the default login
  std::filesystem::path config_dir;
  std::filesystem::path folder;
  Transcript transcript;
};

struct Login {
  std::optional<std::uint64_t> account;
  std::filesystem::path config_dir;

  bool operator==(const Login&) const = default;
};

// The session id of a transcript file "<id>.jsonl", or none.
std::optional<std::string> transcript_id(const std::filesystem::path& path);

std::optional<std::filesystem::path> default_config_dir();
std::optional<std::filesystem::path> account_config_dir(std::uint64_t account);
std::optional<std::filesystem::path> config_dir_for(std::optional<std::uint64_t> account);
std::vector<std::pair<std::uint64_t, std::filesystem::path>> account_config_dirs();
std::vector<Login> logins();

// The project folder name Claude Code gives a workspace: ASCII letters and digits kept,
// every other character one "-".
std::string project_folder_name(std::string_view workspace);

bool has_transcript(const std::filesystem::path& folder);
// Newest first; transcripts without a time last; equal times by id.
std::vector<Transcript> list_transcripts(const std::filesystem::path& folder);
std::string transcript_title(const std::filesystem::path& file);

std::vector<std::string> live_sessions(const std::filesystem::path& config_dir);
std::optional<std::string> session_of_process(const std::filesystem::path& config_dir, std::uint32_t pid);

struct Located {
  std::filesystem::path config_dir;
  std::filesystem::path folder;
};
std::optional<Located> locate_in(const std::vector<std::filesystem::path>& config_dirs, std::string_view session);

std::vector<SharedConversation> shared_conversations(std::string_view workspace);

}  // namespace terminal_history
