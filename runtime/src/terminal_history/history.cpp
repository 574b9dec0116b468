#include "terminal_history/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/fs/fault.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/file.hpp"
#include "base/text.hpp"
#include "profile/profile.hpp"
#include "terminal_history/logins.hpp"

namespace fs = std::filesystem;

namespace terminal_history {
namespace {

constexpr std::string_view config_variable = "CLAUDE_CONFIG_DIR";
constexpr std::string_view project_variable = "CLAUDE_CODE_PROJECT_DIR_NAME";

std::unexpected<std::string> cannot_prepare(std::string_view cause) {
  return base::failf("Cannot prepare this terminal's history: {}", cause);
}

std::string path_text(const fs::path& path) { return base::text::to_utf8_lossy(path.native()); }

// Something is at the path itself (a dangling link counts).
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool exists_followed(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// Moves an entry without ever replacing one at the destination: a conversation that appeared
// there since the checks stays intact and the move fails instead. Returns the errno, or 0.
int move_entry(const fs::path& from, const fs::path& to) {
  if (int injected = base::fs::fault::take(base::fs::fault::Step::Rename, to.native())) return injected;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace flag: test, then rename.
  if (entry_exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int make_link(const fs::path& link, const fs::path& target) {
  return ::symlink(target.c_str(), link.c_str()) == 0 ? 0 : errno;
}

std::string os_text(int error) { return base::fs::os_error_text(error); }

struct Move {
  fs::path from;
  fs::path to;
};

std::optional<std::vector<fs::path>> list_all(const fs::path& folder, std::string& failure) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  std::vector<fs::path> entries;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) {
    failure = ec.message();
    return std::nullopt;
  }
  return entries;
}

// A folder that both histories hold and that is not one conversation's tool results (Claude Code
// keeps e.g. its "memory" there): its entries are merged, and only entries that both hold clash.
bool mergeable(const fs::path& from, const fs::path& to) {
  auto name = from.filename().native();
  return real_folder(from) && real_folder(to) && !is_session_id(name);
}

std::string duplicate_sentence(const fs::path& name) {
  return fmt::format("Two histories for this terminal contain {}. Both were preserved; resolve the duplicate before "
                     "restarting.",
                     path_text(name));
}

// Plans every move of a migration from `link` into `folder` and refuses before anything moves.
base::Result<std::pair<std::vector<Move>, std::vector<fs::path>>> plan_migration(const fs::path& link,
                                                                                  const fs::path& folder) {
  std::string failure;
  auto entries = list_all(link, failure);
  if (!entries) return cannot_prepare(failure);
  std::vector<Move> moves;
  std::vector<fs::path> merged;
  for (const auto& entry : *entries) {
    fs::path target = folder / entry.filename();
    if (!entry_exists(target)) {
      moves.push_back({entry, target});
      continue;
    }
    if (!mergeable(entry, target)) return base::fail(duplicate_sentence(entry.filename()));
    auto children = list_all(entry, failure);
    if (!children) return cannot_prepare(failure);
    for (const auto& child : *children) {
      if (entry_exists(target / child.filename())) {
        return base::fail(duplicate_sentence(entry.filename() / child.filename()));
      }
      moves.push_back({child, target / child.filename()});
    }
    merged.push_back(entry);
  }
  return std::pair{std::move(moves), std::move(merged)};
}

// Puts moved entries back in reverse order; the first failure's errno, or 0.
int move_back(const std::vector<Move>& moves, std::size_t count, bool stop_at_failure) {
  for (std::size_t i = count; i-- > 0;) {
    std::error_code ec;
    fs::create_directories(moves[i].from.parent_path(), ec);
    int error = move_entry(moves[i].to, moves[i].from);
    if (error && stop_at_failure) return error;
  }
  return 0;
}

base::Status migrate_into_existing(const fs::path& link, const fs::path& folder) {
  auto plan = plan_migration(link, folder);
  if (!plan) return base::fail(plan.error());
  const auto& [moves, merged] = *plan;

  for (std::size_t i = 0; i < moves.size(); ++i) {
    if (int error = move_entry(moves[i].from, moves[i].to)) {
      move_back(moves, i, false);
      return cannot_prepare(os_text(error));
    }
  }
  for (const auto& emptied : merged) {
    if (::rmdir(emptied.c_str()) != 0) return cannot_prepare(os_text(errno));
  }
  if (::rmdir(link.c_str()) != 0) return cannot_prepare(os_text(errno));

  int link_error = make_link(link, folder);
  if (!link_error) return base::ok();
  if (::mkdir(link.c_str(), 0777) != 0) return cannot_prepare(os_text(errno));
  if (int error = move_back(moves, moves.size(), true)) return cannot_prepare(os_text(error));
  return cannot_prepare(os_text(link_error));
}

base::Status migrate_into_new(const fs::path& link, const fs::path& folder) {
  if (folder.parent_path().empty()) return base::fail("Invalid history path");
  if (auto made = base::fs::create_folders(folder.parent_path()); !made) return cannot_prepare(made.error());
  if (int error = move_entry(link, folder)) return cannot_prepare(os_text(error));
  int link_error = make_link(link, folder);
  if (!link_error) return base::ok();
  if (int restore_error = move_entry(folder, link)) {
    return base::failf("History remains at {}. Link failed: {}; restoring its old location failed: {}",
                       path_text(folder), os_text(link_error), os_text(restore_error));
  }
  return cannot_prepare(os_text(link_error));
}

}  // namespace

std::optional<fs::path> terminal_folder(std::uint64_t terminal_id) {
  if (terminal_id == 0) return std::nullopt;
  auto dirs = profile::project_dirs();
  if (!dirs) return std::nullopt;
  return dirs->data_local_dir / "terminal-history" / "claude" / project_name(terminal_id);
}

std::string project_name(std::uint64_t terminal_id) { return "terminal-" + std::to_string(terminal_id); }

base::Status attach_history(const fs::path& link, const fs::path& folder, const std::vector<std::string>& live) {
  if (exists_followed(link) && exists_followed(folder)) {
    std::error_code ec;
    fs::path resolved_link = fs::canonical(link, ec);
    if (ec) return cannot_prepare(ec.message());
    fs::path resolved_folder = fs::canonical(folder, ec);
    if (ec) return cannot_prepare(ec.message());
    if (resolved_link == resolved_folder) return base::ok();
  }

  std::error_code ec;
  auto link_type = fs::symlink_status(link, ec).type();
  if (link_type == fs::file_type::not_found) {
    if (auto made = base::fs::create_folders(folder); !made) return cannot_prepare(made.error());
    if (link.parent_path().empty()) return base::fail("Invalid account history path");
    if (auto made = base::fs::create_folders(link.parent_path()); !made) return cannot_prepare(made.error());
    if (int error = make_link(link, folder)) return cannot_prepare(os_text(error));
    return base::ok();
  }
  if (ec) return cannot_prepare(ec.message());
  if (link_type != fs::file_type::directory) {
    return base::failf("Terminal history path points somewhere unexpected: {}", path_text(link));
  }

  for (const auto& session : live) {
    if (entry_exists(link / (session + ".jsonl"))) {
      return base::fail("Stop the Claude process using this terminal's history before migrating it.");
    }
  }
  if (!entry_exists(folder)) return migrate_into_new(link, folder);
  return migrate_into_existing(link, folder);
}

base::Status prepare(std::uint64_t terminal_id, profile::EnvPairs& env) {
  if (terminal_id == 0) return base::fail("Terminal history requires a stable terminal ID");
  auto child = profile::child_environment(env);
  if (!child) return base::fail(child.error());
  std::optional<fs::path> chosen;
  if (const std::string* given = base::process::find_env(*child, config_variable)) chosen = fs::path(*given);
  if (!chosen) chosen = default_config_dir();
  if (!chosen) return base::fail("Cannot locate the existing Claude login directory");
  auto history = terminal_folder(terminal_id);
  if (!history) return base::fail("Cannot locate terminal history");
  if (auto checked = profile::validate_data_directory(*chosen); !checked) return checked;
  if (auto checked = profile::validate_data_directory(*history); !checked) return checked;

  std::string project = project_name(terminal_id);
  std::vector<fs::path> config_dirs{*chosen};
  for (auto& [account, path] : account_config_dirs()) config_dirs.push_back(path);
  std::sort(config_dirs.begin(), config_dirs.end());
  config_dirs.erase(std::unique(config_dirs.begin(), config_dirs.end()), config_dirs.end());
  for (const auto& config_dir : config_dirs) {
    if (auto checked = profile::validate_data_directory(config_dir); !checked) return checked;
    fs::path link = config_dir / "projects" / project;
    if (!exists_followed(link)) continue;
    if (auto attached = attach_history(link, *history, live_sessions(config_dir)); !attached) return attached;
  }
  if (auto attached = attach_history(*chosen / "projects" / project, *history, {}); !attached) return attached;

  std::erase_if(env, [](const auto& pair) { return pair.first == config_variable || pair.first == project_variable; });
  env.emplace_back(std::string(config_variable), path_text(*chosen));
  env.emplace_back(std::string(project_variable), project);
  return base::ok();
}

base::Status move_transcript(const fs::path& from, const fs::path& to, std::string_view session) {
  if (!is_session_id(session)) return base::fail("Not a Claude Code session id");
  std::string file = std::string(session) + ".jsonl";
  if (!regular_file_at(from / file)) return base::fail("The conversation's transcript is no longer there");
  if (auto made = base::fs::create_folders(to); !made) {
    return base::failf("Cannot create the terminal's history folder: {}", made.error());
  }
  if (entry_exists(to / file)) return base::fail("The terminal already holds that conversation");
  if (int error = move_entry(from / file, to / file)) return base::failf("Cannot move the transcript: {}", os_text(error));
  fs::path tools = from / std::string(session);
  std::error_code ec;
  if (fs::is_directory(tools, ec)) {
    if (int error = move_entry(tools, to / std::string(session))) {
      return base::failf("The transcript moved but its tool results did not: {}", os_text(error));
    }
  }
  return base::ok();
}

base::Result<bool> reclaim(std::uint64_t terminal_id, std::string_view session) {
  auto history = terminal_folder(terminal_id);
  if (!history) return base::fail("Cannot locate terminal history");
  if (!is_session_id(session)) return base::fail("Not a Claude Code session id");
  if (regular_file_at(*history / (std::string(session) + ".jsonl"))) return false;
  std::vector<fs::path> config_dirs;
  for (auto& login : logins()) config_dirs.push_back(login.config_dir);
  auto found = locate_in(config_dirs, session);
  if (!found) return false;
  auto live = live_sessions(found->config_dir);
  if (std::find(live.begin(), live.end(), session) != live.end()) {
    return base::fail(
        "This terminal's last conversation is still open in another running Claude Code process. Close it there, "
        "then restart this terminal.");
  }
  if (auto moved = move_transcript(found->folder, *history, session); !moved) return base::fail(moved.error());
  return true;
}

std::optional<fs::path> terminal_folder(const storage::LaunchProfile& launch) {
  return terminal_folder(launch.id);
}

base::Status prepare(const storage::LaunchProfile& launch, profile::EnvPairs& env) {
  return prepare(launch.id, env);
}

base::Result<bool> reclaim(const storage::LaunchProfile& launch, std::string_view session) {
  return reclaim(launch.id, session);
}

std::vector<std::string> resume_args(const std::vector<std::string>& args, const fs::path& folder,
                                     const std::optional<std::string>& last) {
  auto any = [&](auto predicate) { return std::any_of(args.begin(), args.end(), predicate); };
  bool chosen = any([](const std::string& arg) {
    return arg == "-r" || arg == "--resume" || arg.starts_with("--resume=") || arg == "--session-id" ||
           arg.starts_with("--session-id=");
  });
  if (chosen) return args;
  bool continues = any([](const std::string& arg) { return arg == "-c" || arg == "--continue"; });
  bool prints = any([](const std::string& arg) { return arg == "-p" || arg == "--print"; });
  if (!continues && prints) return args;

  std::vector<std::string> result;
  for (const auto& arg : args) {
    if (arg != "-c" && arg != "--continue") result.push_back(arg);
  }
  std::optional<std::string> session;
  if (last && is_session_id(*last) && regular_file_at(folder / (*last + ".jsonl"))) {
    session = *last;
  } else if (auto transcripts = list_transcripts(folder); !transcripts.empty()) {
    session = transcripts.front().id;
  }
  if (!session) return result;
  result.push_back("--resume");
  result.push_back(path_text(folder / (*session + ".jsonl")));
  return result;
}

}  // namespace terminal_history
