#include "terminal_history/logins.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/fs/file.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"
#include "profile/profile.hpp"
#include "providers/discovery.hpp"

namespace fs = std::filesystem;

namespace terminal_history {
namespace {

constexpr std::size_t title_chars = 80;
constexpr std::size_t title_lines = 400;
constexpr std::size_t title_buffer = 8192;
// Session records are a few hundred bytes; a far larger file is not one.
constexpr std::size_t session_record_limit = 1 << 20;
constexpr std::int64_t largest_pid = 2147483647;

bool is_hex_or_hyphen(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// Lists a folder, skipping entries that cannot be read; none when it cannot be listed.
std::optional<std::vector<fs::directory_entry>> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  return entries;
}

std::optional<std::uint64_t> claude_account_number(std::string_view name) {
  constexpr std::string_view prefix = "claude-";
  if (!name.starts_with(prefix)) return std::nullopt;
  auto digits = name.substr(prefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

bool same_components(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (;; ++ia, ++ib) {
    while (ia != a.end() && ia->empty()) ++ia;
    while (ib != b.end() && ib->empty()) ++ib;
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
  }
}

bool transcript_before(const Transcript& a, const Transcript& b) {
  if (a.modified && b.modified) {
    if (*a.modified != *b.modified) return *a.modified > *b.modified;
  } else if (a.modified.has_value() != b.modified.has_value()) {
    return a.modified.has_value();
  }
  return a.id < b.id;
}

// The person's words of a transcript line, or none when the line is not a message of theirs.
std::optional<std::string> user_message_text(std::string_view line) {
  auto doc = base::json::parse(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto& object = doc->as_object();
  const auto* type = object.if_contains("type");
  if (!type || !type->is_string() || type->as_string() != "user") return std::nullopt;
  if (const auto* meta = object.if_contains("isMeta"); meta && meta->is_bool() && meta->as_bool()) {
    return std::nullopt;
  }
  const auto* message = object.if_contains("message");
  if (!message || !message->is_object()) return std::nullopt;
  const auto* content = message->as_object().if_contains("content");
  if (!content) return std::nullopt;
  if (content->is_string()) return std::string(content->as_string());
  if (!content->is_array()) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const auto& item : content->as_array()) {
    if (!item.is_object()) continue;
    const auto* item_type = item.as_object().if_contains("type");
    const auto* text = item.as_object().if_contains("text");
    if (!item_type || !item_type->is_string() || item_type->as_string() != "text") continue;
    if (!text || !text->is_string()) continue;
    if (!first) joined += ' ';
    joined += std::string_view(text->as_string());
    first = false;
  }
  return joined;
}

std::optional<WallTime> modification_time(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(since_epoch));
}

std::optional<base::json::Value> read_json_file(const fs::path& file) {
  auto bytes = base::fs::read_bounded(file, session_record_limit);
  if (!bytes) return std::nullopt;
  auto doc = base::json::parse(*bytes);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The "pid" of a session record when it is an integer in 0 ..= 2^31 − 1.
std::optional<std::int64_t> record_pid(const base::json::Object& record) {
  const auto* pid = record.if_contains("pid");
  if (!pid) return std::nullopt;
  std::int64_t value = 0;
  if (pid->is_int64()) {
    value = pid->as_int64();
  } else if (pid->is_uint64()) {
    if (pid->as_uint64() > static_cast<std::uint64_t>(largest_pid)) return std::nullopt;
    value = static_cast<std::int64_t>(pid->as_uint64());
  } else {
    return std::nullopt;
  }
  if (value < 0 || value > largest_pid) return std::nullopt;
  return value;
}

bool process_alive(std::int64_t pid) {
  // Signal 0 to pid 0 would ask about our own process group and always succeed; no process
  // has that id, so such a record can only be stale.
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace

bool is_session_id(std::string_view text) {
  return text.size() == 36 && std::all_of(text.begin(), text.end(), is_hex_or_hyphen);
}

std::optional<std::string> transcript_id(const fs::path& path) {
  const std::string name = path.filename().native();
  constexpr std::string_view extension = ".jsonl";
  if (!std::string_view(name).ends_with(extension)) return std::nullopt;
  std::string_view stem(name.data(), name.size() - extension.size());
  if (!base::text::is_valid_utf8(stem) || !is_session_id(stem)) return std::nullopt;
  return std::string(stem);
}

std::optional<fs::path> default_config_dir() {
  if (const char* configured = std::getenv("CLAUDE_CONFIG_DIR"); configured && *configured) {
    return fs::path(configured);
  }
  auto home = providers::home_dir();
  if (!home) return std::nullopt;
  return *home / ".claude";
}

std::optional<fs::path> account_config_dir(std::uint64_t account) {
  auto dirs = profile::project_dirs();
  if (!dirs) return std::nullopt;
  return dirs->data_local_dir / "accounts" / ("claude-" + std::to_string(account));
}

std::optional<fs::path> config_dir_for(std::optional<std::uint64_t> account) {
  return account ? account_config_dir(*account) : default_config_dir();
}

std::vector<std::pair<std::uint64_t, fs::path>> account_config_dirs() {
  std::vector<std::pair<std::uint64_t, fs::path>> found;
  auto dirs = profile::project_dirs();
  if (!dirs) return found;
  auto entries = list_folder(dirs->data_local_dir / "accounts");
  if (!entries) return found;
  for (const auto& entry : *entries) {
    const std::string name = entry.path().filename().native();
    if (!base::text::is_valid_utf8(name)) continue;
    if (auto number = claude_account_number(name)) found.emplace_back(*number, entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<Login> logins() {
  std::vector<Login> result;
  for (auto& [account, path] : account_config_dirs()) result.push_back(Login{account, path});
  if (auto fallback = default_config_dir()) {
    bool listed = std::any_of(result.begin(), result.end(),
                              [&](const Login& login) { return same_components(login.config_dir, *fallback); });
    if (!listed) result.push_back(Login{std::nullopt, *fallback});
  }
  return result;
}

std::string project_folder_name(std::string_view workspace) {
  std::string name;
  for (std::size_t at = 0; at < workspace.size();) {
    auto [character, length] = base::text::decode_at(workspace, at);
    bool keep = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                (character >= '0' && character <= '9');
    name += keep ? static_cast<char>(character) : '-';
    at += length;
  }
  return name;
}

bool has_transcript(const fs::path& folder) {
  auto entries = list_folder(folder);
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(),
                     [](const fs::directory_entry& entry) { return transcript_id(entry.path()).has_value(); });
}

std::string transcript_title(const fs::path& file) {
  std::ifstream in;
  std::vector<char> buffer(title_buffer);
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  in.open(file, std::ios::binary);
  if (!in) return "";
  std::string line;
  for (std::size_t count = 0; count < title_lines && std::getline(in, line); ++count) {
    if (!base::text::is_valid_utf8(line)) break;
    auto text = user_message_text(line);
    if (!text) continue;
    auto trimmed = base::text::trim(*text);
    if (trimmed.empty() || trimmed.starts_with('<')) continue;
    auto first_line = trimmed.substr(0, trimmed.find('\n'));
    if (first_line.ends_with('\r')) first_line.remove_suffix(1);
    return std::string(base::text::first_chars(base::text::trim(first_line), title_chars));
  }
  return "";
}

std::vector<Transcript> list_transcripts(const fs::path& folder) {
  std::vector<Transcript> transcripts;
  auto entries = list_folder(folder);
  if (!entries) return transcripts;
  for (const auto& entry : *entries) {
    auto id = transcript_id(entry.path());
    if (!id) continue;
    transcripts.push_back(Transcript{*id, transcript_title(entry.path()), modification_time(entry.path())});
  }
  std::sort(transcripts.begin(), transcripts.end(), transcript_before);
  return transcripts;
}

std::vector<std::string> live_sessions(const fs::path& config_dir) {
  std::vector<std::string> sessions;
  auto entries = list_folder(config_dir / "sessions");
  if (!entries) return sessions;
  for (const auto& entry : *entries) {
    if (entry.path().extension() != ".json") continue;
    auto record = read_json_file(entry.path());
    if (!record || !record->is_object()) continue;
    auto pid = record_pid(record->as_object());
    const auto* session = record->as_object().if_contains("sessionId");
    if (!pid || !session || !session->is_string()) continue;
    if (process_alive(*pid)) sessions.emplace_back(session->as_string());
  }
  return sessions;
}

std::optional<std::string> session_of_process(const fs::path& config_dir, std::uint32_t pid) {
  auto record = read_json_file(config_dir / "sessions" / (std::to_string(pid) + ".json"));
  if (!record || !record->is_object()) return std::nullopt;
  auto recorded = record_pid(record->as_object());
  const auto* session = record->as_object().if_contains("sessionId");
  if (!recorded || *recorded != static_cast<std::int64_t>(pid)) return std::nullopt;
  if (!session || !session->is_string() || !is_session_id(session->as_string())) return std::nullopt;
  return std::string(session->as_string());
}

std::optional<Located> locate_in(const std::vector<fs::path>& config_dirs, std::string_view session) {
  if (!is_session_id(session)) return std::nullopt;
  std::string file = std::string(session) + ".jsonl";
  for (const auto& config_dir : config_dirs) {
    auto entries = list_folder(config_dir / "projects");
    if (!entries) continue;
    for (const auto& entry : *entries) {
      const std::string name = entry.path().filename().native();
      // The terminals' own history links: a conversation there is already home.
      if (base::text::is_valid_utf8(name) && name.starts_with("terminal-")) continue;
      std::error_code ec;
      if (fs::is_regular_file(entry.path() / file, ec)) return Located{config_dir, entry.path()};
    }
  }
  return std::nullopt;
}

std::vector<SharedConversation> shared_conversations(std::string_view workspace) {
  std::vector<SharedConversation> found;
  std::string project = project_folder_name(workspace);
  for (const auto& login : logins()) {
    fs::path folder = login.config_dir / "projects" / project;
    for (auto& transcript : list_transcripts(folder)) {
      found.push_back(SharedConversation{login.account, login.config_dir, folder, std::move(transcript)});
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const SharedConversation& a, const SharedConversation& b) {
    return transcript_before(a.transcript, b.transcript);
  });
  return found;
}

}  // namespace terminal_history
