// Starting Claude Code in its stream-JSON mode: the command line, the child environment, the
// session identity and the transcript a session leaves behind.

#include <stdlib.h>

#include <cstdlib>

#include <fmt/format.h>

#include "acp_claude/claude.hpp"
#include "base/fs/file.hpp"
#include "base/hash.hpp"
#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"

namespace acp::claude {

namespace json = boost::json;

namespace {

// The id becomes a file name in transcript_path. With only letters, digits and hyphens allowed, it
// can hold no dot or path separator and so cannot point outside the project folder.
bool plain_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// Takes a decoded character, not a byte, so letters outside ASCII, such as "é", do not count.
bool ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Builds the folder name under "projects" for a working directory: trailing separators go, and
// each character other than an ASCII letter or digit becomes a hyphen. "/home/me/my.app/" gives
// "-home-me-my-app".
std::string encode_folder(std::string_view folder) {
  std::size_t end = folder.size();
  while (end > 0 && (folder[end - 1] == '/' || folder[end - 1] == '\\')) --end;
  // A root keeps one separator: "/" would otherwise become an empty name and gives "-", while
  // "C:\" keeps its backslash and gives "C--".
  if (end == 0 && !folder.empty()) end = 1;
  else if (end < folder.size() && end > 0 && folder[end - 1] == ':') end += 1;
  std::string_view trimmed = folder.substr(0, end);
  std::string out;
  for (std::size_t at = 0; at < trimmed.size();) {
    auto [character, length] = base::text::decode_at(trimmed, at);
    out += ascii_alnum(character) ? static_cast<char>(character) : '-';
    // Moves on by the whole encoded character, so a two-byte "é" gives one hyphen and not two.
    at += length;
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> permission_modes() {
  return {{"default", "Ask before tools"},
          {"acceptEdits", "Accept file edits"},
          {"plan", "Plan only"},
          {"auto", "Auto (classifier)"}};
}

base::Result<std::string> new_session_id() {
  std::array<std::uint8_t, 16> bytes{};
  // Without random bytes there is no id at all; a predictable one is never returned.
  if (!base::fill_random(bytes)) return base::fail("Cannot allocate a session identity");
  // Marks a version 4 UUID: the upper half of byte 6 becomes 4, so 0xAB turns into 0x4B. The next
  // line sets the variant bits, so 0xFF in byte 8 turns into 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string hex = base::to_hex(std::span<const std::uint8_t>(bytes));
  // The 32 hex digits are split 8-4-4-4-12, the form is_uuid in the resume code expects.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

base::Result<base::fs::TempFolder> write_mcp_config(std::string_view text) {
  auto folder = base::fs::TempFolder::create("deskloom-claude");
  if (!folder) return base::fail("Cannot prepare the MCP configuration for Claude Code");
  // The file name must match the one Road::mcp_config appends, because only the folder is
  // returned.
  if (auto written = base::fs::write_atomic(*folder / "mcp.json", text); !written)
    return base::fail("Cannot prepare the MCP configuration for Claude Code: " + written.error());
  return std::move(*folder);
}

// Builds the arguments for both a new and a resumed session. When resuming, the reference may be a
// transcript path and not an id, as load_session_at does when the file exists.
std::vector<std::string> protocol_args(std::string_view session_reference, bool resume,
                                       const std::optional<std::filesystem::path>& mcp_config) {
  std::vector<std::string> args{"-p",
                                "--output-format",
                                "stream-json",
                                "--input-format",
                                "stream-json",
                                "--verbose",
                                "--include-partial-messages",
                                "--forward-subagent-text",
                                "--permission-prompt-tool",
                                "stdio",
                                "--permission-mode",
                                "default"};
  // Name and value form a single argument, so a reference that begins with a hyphen is not read as
  // another option.
  args.push_back((resume ? "--resume=" : "--session-id=") + std::string(session_reference));
  if (mcp_config) {
    args.push_back("--mcp-config");
    args.push_back(mcp_config->string());
  }
  return args;
}

EnvPairs session_environment(std::string_view folder, const EnvPairs& env) {
  return claude_session_environment(folder, env);
}

// The environment given for the session comes before this process's own variable, and both come
// before the home folder. The relative ".claude" at the end never leads to a transcript, since
// transcript_path demands an absolute path.
std::string config_dir(const EnvPairs& env) {
  for (const auto& [name, value] : env)
    if (name == "CLAUDE_CONFIG_DIR") return value;
  if (const char* own = std::getenv("CLAUDE_CONFIG_DIR")) return own;
  if (const char* home = std::getenv("HOME")) return (std::filesystem::path(home) / ".claude").string();
  return ".claude";
}

std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& config_dir, std::string_view folder,
                                                     std::string_view session_id) {
  if (!plain_id(session_id)) return std::nullopt;
  auto path = config_dir / "projects" / encode_folder(folder) / (std::string(session_id) + ".jsonl");
  std::error_code error;
  // The error_code form reports a missing or unreadable path as false and does not throw, so such
  // cases end in nullopt.
  if (!path.is_absolute() || !std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

// "auto" is the choice that clears the override, which is expressed as an empty value.
std::string confirmed_effort_value(std::string_view value) { return value == "auto" ? std::string() : std::string(value); }

// Maps the name the process reports to one of the offered choices. The current choice is kept if
// it fits, then the most specific match is taken, and a name that matches nothing is returned as
// reported.
std::string reported_model_choice(const std::vector<std::pair<std::string, std::string>>& models,
                                  std::string_view current, std::string_view reported) {
  const std::string report = base::text::ascii_lower(reported);
  const auto matches = [&](std::string_view id) {
    if (id == reported) return true;
    // "default" is no part of a model name, so it matches only when reported literally.
    if (id == "default") return false;
    return report.find(base::text::ascii_lower(id)) != std::string::npos;
  };
  for (const auto& [id, name] : models)
    if (id == current) {
      // A current "default" stays whatever model is reported, because the user's choice was the
      // default and not that model.
      if (current == "default" || matches(current)) return std::string(current);
      break;
    }
  std::optional<std::string> best;
  for (const auto& [id, name] : models)
    if (matches(id) && (!best || id.size() >= best->size())) best = id;
  return best ? *best : std::string(reported);
}

// The limit counts bytes of the text alone. The ellipsis comes on top with three bytes in UTF-8,
// so a limit of 80 can give 83.
std::string bounded(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(base::text::cut_to_bytes(text, limit)) + "…";
}

std::vector<ConfigChoice> Wire::effort_choices(std::string_view model) const {
  std::vector<std::string> levels;
  if (auto found = effort_levels.find(std::string(model)); found != effort_levels.end() && !found->second.empty()) {
    levels = found->second;
  } else {
    // A model without known levels is offered the levels of all models, each once in the order
    // first met: "low, high" and "high, max" give "low, high, max".
    for (const auto& [value, list] : effort_levels)
      for (const auto& level : list)
        if (std::find(levels.begin(), levels.end(), level) == levels.end()) levels.push_back(level);
  }
  // "auto" comes first and is offered even when no level is known; confirmed_effort_value turns it
  // into an empty value.
  std::vector<ConfigChoice> choices{
      {"auto", "Model default",
       "Clears the session override; Claude Code uses the model's default or your saved effort level."}};
  for (const auto& level : levels) choices.push_back({level, level, ""});
  return choices;
}

}  // namespace acp::claude
