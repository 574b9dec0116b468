// Codex homes and rollouts. A rollout is copied between account homes so that neither copy can be
// lost: an existing copy is kept when it already holds the history, replaced only when it is a
// strict prefix of the source, and the copy is refused when either file changes under it.

#include "codex_environment/codex_environment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/json.hpp>

#include "accounts/environment_filters.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/file.hpp"
#include "base/hash.hpp"
#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/text.hpp"
#include "profile/child_environment.hpp"
#include "profile/profile.hpp"
#include "providers/discovery.hpp"

namespace codex_environment {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view invalid_wsl_path = "Invalid WSL project path; select the project folder again.";

// Swaps single characters, so the length and all positions stay the same.
std::string replace_all(std::string text, char from, char to) {
  for (auto& c : text)
    if (c == from) c = to;
  return text;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string errno_text(int error) { return std::strerror(error); }

// The size and modification time of an open file; none when they cannot be read.
struct Stamp {
  off_t size = 0;
  std::optional<struct timespec> mtime;
  // Equality stands for "not changed in between": import_rollout takes a stamp before and after
  // copying and gives up when they differ. Times are compared to the nanosecond, and a missing
  // time equals only another missing one.
  bool operator==(const Stamp& other) const {
    if (size != other.size || mtime.has_value() != other.mtime.has_value()) return false;
    return !mtime || (mtime->tv_sec == other.mtime->tv_sec && mtime->tv_nsec == other.mtime->tv_nsec);
  }
};

base::Result<Stamp> stamp_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return base::fail(errno_text(errno));
  return Stamp{info.st_size, info.st_mtim};
}

// Reads up to `size` bytes at the current offset; fewer only at end of file.
base::Result<std::size_t> read_block(int fd, char* buffer, std::size_t size) {
  // read may deliver less than was asked for, so the loop goes on until the block is full. A call
  // interrupted by a signal is repeated. Callers can therefore take a count of 0 as the end of the
  // file.
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::read(fd, buffer + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::fail(errno_text(errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// write may accept just a part of the data; the pointer and the remaining size move on by what was
// taken until nothing is left.
base::Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return base::fail(errno_text(errno));
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return base::ok();
}

// The first line of the rollout, read through an 8192-byte buffer, at most 1 MiB.
base::Result<std::string> first_line(int fd) {
  std::string line;
  std::array<char, 8192> buffer{};
  // A longer line is not an error here but comes back cut at 1 MiB. The file offset ends up past
  // the line, at the end of the last block read, so later readers must seek back to the start.
  while (line.size() < 1'048'576) {
    auto got = read_block(fd, buffer.data(), std::min<std::size_t>(buffer.size(), 1'048'576 - line.size()));
    if (!got) return base::fail(got.error());
    if (*got == 0) break;
    std::string_view piece(buffer.data(), *got);
    auto newline = piece.find('\n');
    if (newline != std::string_view::npos) {
      line.append(piece.substr(0, newline));
      break;
    }
    line.append(piece);
  }
  if (!base::text::is_valid_utf8(line)) return base::fail("stream did not contain valid UTF-8");
  return line;
}

// Compares the first `length` bytes of two files in 64 KiB blocks from their starts.
base::Result<bool> same_prefix(int a, int b, off_t length) {
  // Moves the offsets of both files, which leaves them somewhere after the compared part;
  // import_rollout seeks again before it copies.
  if (::lseek(a, 0, SEEK_SET) < 0 || ::lseek(b, 0, SEEK_SET) < 0) return base::fail(errno_text(errno));
  std::vector<char> left(65'536), right(65'536);
  off_t remaining = length;
  while (remaining > 0) {
    // The last block is shorter: 150,000 bytes are compared as 65,536, 65,536 and 18,928.
    std::size_t want = static_cast<std::size_t>(std::min<off_t>(remaining, 65'536));
    auto got_left = read_block(a, left.data(), want);
    if (!got_left) return base::fail(got_left.error());
    auto got_right = read_block(b, right.data(), want);
    if (!got_right) return base::fail(got_right.error());
    // A short read means that a file is now smaller than when it was measured, which counts as a
    // difference.
    if (*got_left != want || *got_right != want) return false;
    if (std::memcmp(left.data(), right.data(), want) != 0) return false;
    remaining -= static_cast<off_t>(want);
  }
  return true;
}

}  // namespace

base::Result<std::optional<WslProject>> wsl_project(std::string_view path) {
  std::string slashes = replace_all(std::string(path), '/', '\\');
  // Only the comparison uses the lowered copy. Distribution and folders are cut from `slashes`,
  // because Linux paths depend on letter case.
  std::string lowered = base::text::ascii_lower(slashes);
  std::size_t prefix_length = 0;
  for (std::string_view prefix : {"\\\\wsl$\\", "\\\\wsl.localhost\\", "\\\\?\\unc\\wsl$\\", "\\\\?\\unc\\wsl.localhost\\"}) {
    if (lowered.starts_with(prefix)) {
      prefix_length = prefix.size();
      break;
    }
  }
  if (prefix_length == 0) return std::optional<WslProject>{};
  std::string rest = slashes.substr(prefix_length);
  auto separator = rest.find('\\');
  std::string distribution = rest.substr(0, separator);
  std::string tail = separator == std::string::npos ? std::string() : rest.substr(separator + 1);
  // The distribution later becomes an argument of wsl.exe, where a leading dash could be read as
  // an option. The character check below also keeps out spaces and quotes.
  if (distribution.empty() || distribution.front() == '-') return base::fail(std::string(invalid_wsl_path));
  for (char c : distribution)
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return base::fail(std::string(invalid_wsl_path));
  if (base::text::has_control(tail)) return base::fail(std::string(invalid_wsl_path));
  std::size_t start = 0;
  // Looks at the tail part by part and refuses "." and "..", so the inner path stays below the
  // folder it names. Empty parts, as after a trailing separator, are let through.
  while (start <= tail.size()) {
    auto end = tail.find('\\', start);
    std::string_view part = std::string_view(tail).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "." || part == "..") return base::fail(std::string(invalid_wsl_path));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // An empty tail gives "/", and the loop below stops at one character, so the root keeps its
  // slash.
  std::string inner = "/" + replace_all(tail, '\\', '/');
  while (inner.size() > 1 && inner.back() == '/') inner.pop_back();
  return std::optional<WslProject>(WslProject{distribution, inner});
}

// Translates a path saved on the host into one that this distribution can open. WSL paths must
// belong to the same distribution, compared without regard to case; drive paths go through /mnt;
// absolute Linux paths stay as they are.
base::Result<std::string> WslProject::provider_path(std::string_view path) const {
  auto project = wsl_project(path);
  if (!project) return base::fail(project.error());
  if (*project) {
    if (base::text::equals_ignore_ascii_case((*project)->distribution, distribution)) return (*project)->path;
    return base::fail("Saved conversation belongs to a different WSL distribution.");
  }
  std::string text(path);
  // Drops the long-path prefix, so \\?\C:\Work\a is treated like C:\Work\a and becomes
  // /mnt/c/Work/a.
  if (text.size() >= 4 && text.starts_with("\\\\?\\")) text = text.substr(4);
  text = replace_all(text, '\\', '/');
  if (text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' && text[2] == '/') {
    return "/mnt/" + std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])))) + "/" +
           text.substr(3);
  }
  // Two leading slashes mean a network share such as //server/share, which has no counterpart here
  // and is refused.
  if (text == "/" || (text.starts_with("/") && !text.starts_with("//"))) return text;
  return base::fail("Saved conversation path cannot be accessed from this WSL distribution.");
}

// The same distribution and path give the same ID each time, so the environment/info request and
// later turns name the same environment. Hashing a JSON array keeps the two fields apart: "a" with
// "bc" differs from "ab" with "c". A change to the text form would change the IDs.
std::string WslProject::environment_id() const {
  json::array pair{json::value(distribution), json::value(path)};
  return "morvane-wsl-v2-" + base::hex16(base::fnv1a64(base::json::compact_text(pair)));
}

// Replaces any "environments" already in the parameters with this single one, whose working folder
// is also its sole workspace root.
void WslProject::bind(json::object& params) const {
  json::object environment;
  environment["cwd"] = path;
  environment["environmentId"] = environment_id();
  environment["runtimeWorkspaceRoots"] = json::array{json::value(path)};
  params["environments"] = json::array{std::move(environment)};
}

// The reverse of wsl_project: in Ubuntu, /home/me becomes \\wsl$\Ubuntu\home\me. A path that does
// not start with a slash is returned unchanged.
std::string WslProject::host_path(std::string_view inner) const {
  if (!inner.starts_with("/")) return std::string(inner);
  return "\\\\wsl$\\" + distribution + replace_all(std::string(inner), '/', '\\');
}

// Returns the name of the account folder, or an empty string when neither an isolated account nor
// a profile is active; resume_home then uses the ordinary .codex folder. An active profile puts
// its own ID in front and falls back to "codex-0".
base::Result<std::string> account_name(const EnvPairs& environment) {
  std::string name;
  if (base::process::find_env(environment, profile::isolated_account_variable)) {
    const std::string* home = base::process::find_env(environment, "CODEX_HOME");
    if (!home) return base::fail("Missing selected Codex account home");
    std::string normalized = replace_all(*home, '\\', '/');
    // The name is the last part of CODEX_HOME: C:\accounts\codex-2 gives "codex-2". A trailing
    // separator leaves an empty part, which the next check refuses.
    std::string last = normalized.substr(normalized.rfind('/') == std::string::npos ? 0 : normalized.rfind('/') + 1);
    if (last.size() < 6 || !last.starts_with("codex-")) return base::fail("Invalid selected Codex account home");
    std::string_view digits = std::string_view(last).substr(6);
    if (digits.empty()) return base::fail("Invalid selected Codex account identity");
    // Digits alone are allowed after the prefix, because the name becomes a folder in the path
    // built by resume_home.
    for (char c : digits)
      if (c < '0' || c > '9') return base::fail("Invalid selected Codex account identity");
    name = last;
  }
  if (const auto* candidate = profile::active()) {
    return "candidate-" + candidate->id() + "/" + (name.empty() ? std::string("codex-0") : name);
  }
  return name;
}

// Finds the Codex home that a resumed conversation will use. For a WSL project the distribution
// itself is asked for its home folder, and the answer is returned as a \\wsl$ path, so callers on
// the host can open it.
base::Result<std::string> resume_home(const std::optional<WslProject>& project, const EnvPairs& environment) {
  auto child = profile::child_environment(environment);
  if (!child) return base::fail(child.error());
  if (project) {
    auto name = account_name(*child);
    if (!name) return base::fail(name.error());
    base::process::SpawnOptions options;
    options.program = "wsl.exe";
    options.args = {"--distribution", project->distribution, "--exec"};
    // The shell fails when HOME is unset or empty, which shows up in the exit status below. printf
    // adds no line break, so the check for control characters can be strict.
    const std::string print_home = "printf '%s' \"${HOME:?}\"";
    if (profile::active()) {
      // Unsetting these variables and starting bash with -p keeps start-up files named in the
      // environment from running, where they could print into the answer or change HOME.
      for (const char* word : {"/usr/bin/env", "-u", "BASH_ENV", "-u", "ENV", "-u", "NODE_OPTIONS", "/bin/bash", "-p", "-c"})
        options.args.emplace_back(word);
      // The launcher hands its environment on into the distribution: a candidate profile's
      // start-up hooks and credentials stay behind, as with every other start of a provider.
      options.env.remove = accounts::candidate_removals(accounts::current_environment());
    } else {
      options.args.emplace_back("/bin/bash");
      options.args.emplace_back("-lc");
    }
    options.args.push_back(print_home);
    options.stderr_mode = base::process::Stdio::Null;
    auto spawned = base::process::spawn(options);
    if (!spawned) return base::fail("Cannot resolve the WSL session store: " + spawned.error());
    std::string output;
    std::array<char, 4096> buffer{};
    while (true) {
      auto got = read_block(spawned->stdout_pipe().get(), buffer.data(), buffer.size());
      if (!got || *got == 0) break;
      output.append(buffer.data(), *got);
      // More than 64 KiB cannot be a home folder, so reading stops there instead of collecting
      // without limit.
      if (output.size() > 65'536) break;
    }
    auto status = spawned->wait();
    if (!base::text::is_valid_utf8(output)) return base::fail("Invalid WSL home directory");
    // The output is used only as an absolute path from a successful run; a greeting printed by a
    // login script before it fails the test for the leading slash.
    if (!status || !status->success() || output.empty() || !output.starts_with("/") || base::text::has_control(output))
      return base::fail("Cannot resolve the WSL session store");
    std::string home = name->empty() ? output + "/.codex" : output + "/.local/share/morvane-deskloom/accounts/" + *name;
    return project->host_path(home);
  }
  // Order of choice: the child's CODEX_HOME, then this process's own, then .codex in the user's
  // home. A relative result is refused, since it would depend on the current folder.
  std::optional<std::string> chosen;
  if (const std::string* value = base::process::find_env(*child, "CODEX_HOME")) chosen = *value;
  else if (const char* own = std::getenv("CODEX_HOME")) chosen = own;
  else if (auto user_home = providers::home_dir()) chosen = (*user_home / ".codex").string();
  if (!chosen || !fs::path(*chosen).is_absolute()) return base::fail("Codex session store is unavailable");
  return *chosen;
}

// Searches the sessions folder for the rollout whose name ends in this thread ID. An ID that is
// not 36 hex digits and dashes gives no match, not an error, so import_rollout falls back to the
// source's file name. A missing sessions folder also just means no match.
base::Result<std::optional<std::string>> legacy_rollout(const fs::path& home, const std::string& thread_id) {
  if (thread_id.size() != 36) return std::optional<std::string>{};
  for (char c : thread_id)
    if (!is_hex_digit(c) && c != '-') return std::optional<std::string>{};
  const std::string suffix = "-" + thread_id + ".jsonl";
  std::vector<std::pair<fs::path, int>> stack{{home / "sessions", 0}};
  std::size_t entries = 0;
  std::optional<std::string> found;
  while (!stack.empty()) {
    // Copied out of the stack, because pop_back destroys the element and later pushes may move the
    // others.
    auto [folder, depth] = stack.back();
    stack.pop_back();
    if (auto allowed = profile::validate_provider_path(folder); !allowed) return base::fail(allowed.error());
    std::error_code error;
    fs::directory_iterator iterator(folder, error);
    if (error) {
      if (error == std::errc::no_such_file_or_directory) continue;
      return base::fail("Cannot locate saved Windows conversation: " + error.message());
    }
    for (; iterator != fs::directory_iterator(); iterator.increment(error)) {
      if (error) return base::fail(error.message());
      const fs::path& entry = iterator->path();
      if (auto allowed = profile::validate_provider_path(entry); !allowed) return base::fail(allowed.error());
      // The count runs over all folders together and includes folders themselves; entry 20,001
      // ends the search with an error.
      if (++entries > 20'000) return base::fail("Saved conversation catalogue is too large to search automatically.");
      // Looks at the entry itself and does not follow links, so a linked folder is not entered and
      // a linked file is not a match.
      auto status = iterator->symlink_status(error);
      if (error) return base::fail(error.message());
      if (fs::is_directory(status)) {
        // The sessions folder has depth 0, so files are found up to three folders below it.
        if (depth < 3) stack.emplace_back(entry, depth + 1);
      } else if (fs::is_regular_file(status) && entry.filename().string().ends_with(suffix)) {
        // The search goes on after the first match just to notice a second one; choosing between
        // two histories here could continue the wrong one.
        if (found) return base::fail("Multiple rollouts match the saved conversation; no replacement was created.");
        found = entry.string();
      }
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so its
    // error has to be checked here.
    if (error) return base::fail(error.message());
  }
  return found;
}

// Brings a saved rollout into the given home and returns the path to use there. First the source
// is checked against the thread ID, then the destination is chosen and compared, and last the copy
// is written under a temporary name and renamed. Any refusal before the rename leaves an existing
// destination file as it was.
base::Result<std::string> import_rollout(const fs::path& home, const fs::path& rollout, const std::string& thread_id) {
  if (thread_id.empty() || thread_id.size() > 128) return base::fail("Invalid saved conversation ID");
  for (char c : thread_id)
    if (!is_ascii_alnum(c) && c != '-') return base::fail("Invalid saved conversation ID");
  if (auto allowed = profile::validate_provider_path(home); !allowed) return base::fail(allowed.error());
  if (auto allowed = profile::validate_provider_path(rollout); !allowed) return base::fail(allowed.error());

  base::fs::UniqueFd source(::open(rollout.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return base::fail("Cannot read saved conversation: " + errno_text(errno));
  // Taken before anything is read, so that a change at any time up to the end of the copy shows.
  auto source_stamp = stamp_of(source.get());
  if (!source_stamp) return base::fail(source_stamp.error());

  auto line = first_line(source.get());
  if (!line) return base::fail(line.error());
  auto meta = base::json::parse(*line);
  if (!meta) return base::fail("Invalid saved conversation metadata");
  const json::value* type = meta->is_object() ? meta->get_object().if_contains("type") : nullptr;
  boost::system::error_code pointer_error;
  const json::value* id = meta->find_pointer("/payload/id", pointer_error);
  // The first line must be a session_meta record whose payload carries the requested ID; the file
  // name alone is not accepted as proof.
  if (!type || !type->is_string() || type->get_string() != "session_meta" || !id || !id->is_string() ||
      id->get_string() != thread_id)
    return base::fail("Saved rollout does not match the original conversation. Resume stopped.");

  auto legacy = legacy_rollout(home, thread_id);
  if (!legacy) return base::fail(legacy.error());
  fs::path destination;
  // A rollout already in this home keeps its place, so no second file for the same thread appears
  // that legacy_rollout would later refuse as ambiguous.
  if (*legacy) {
    destination = **legacy;
  } else {
    std::string file_name = rollout.filename().string();
    if (!base::text::is_valid_utf8(file_name) || !file_name.starts_with("rollout-") ||
        !file_name.ends_with("-" + thread_id + ".jsonl"))
      return base::fail("Saved conversation has no canonical rollout filename");
    destination = home / "sessions" / "deskloom" / file_name;
  }
  if (auto allowed = profile::validate_provider_path(destination); !allowed) return base::fail(allowed.error());

  std::error_code error;
  // Source and destination are the same file, so there is nothing to copy. If the destination does
  // not exist the call reports an error, which here just means going on.
  if (fs::equivalent(rollout, destination, error) && !error) return destination.string();

  std::optional<Stamp> destination_stamp;
  auto destination_status = fs::status(destination, error);
  if (!error && fs::is_regular_file(destination_status)) {
    base::fs::UniqueFd existing(::open(destination.c_str(), O_RDONLY | O_CLOEXEC));
    if (!existing.valid()) return base::fail(errno_text(errno));
    auto existing_stamp = stamp_of(existing.get());
    if (!existing_stamp) return base::fail(existing_stamp.error());
    // Compares the length that both files share. With a source of 500 bytes and a copy of 300, the
    // first 300 must agree and the copy is then replaced; a copy of 800 that agrees over 500
    // already holds everything and is kept.
    auto same = same_prefix(source.get(), existing.get(), std::min(source_stamp->size, existing_stamp->size));
    if (!same) return base::fail(same.error());
    if (!*same) return base::fail("Saved conversation copies have diverged. Both histories were kept; resume stopped.");
    if (existing_stamp->size >= source_stamp->size) return destination.string();
    destination_stamp = *existing_stamp;
  }

  if (!destination.has_parent_path() || destination.parent_path().empty()) return base::fail("Invalid session store");
  fs::path parent = destination.parent_path();
  if (auto made = base::fs::create_folders(parent); !made) return base::fail(made.error());

  auto temporary_name = base::fs::temporary_name();
  if (!temporary_name) return base::fail(temporary_name.error());
  // Placed in the destination's own folder, because rename replaces a file in one step only within
  // one file system.
  fs::path temporary = parent / *temporary_name;
  // O_EXCL makes the call fail if the name is already taken, so no other file is overwritten. Mode
  // 0600 keeps the history private to the user.
  base::fs::UniqueFd copy(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!copy.valid()) return base::fail(errno_text(errno));
  // Closes and removes the temporary file before passing the error on; failures from here to the
  // rename go through it.
  auto discard = [&](std::string sentence) {
    copy.reset();
    ::unlink(temporary.c_str());
    return base::fail(std::move(sentence));
  };

  // first_line and same_prefix have moved the offset; without this the copy would lack its
  // beginning.
  if (::lseek(source.get(), 0, SEEK_SET) < 0) return discard(errno_text(errno));
  std::vector<char> buffer(65'536);
  while (true) {
    auto got = read_block(source.get(), buffer.data(), buffer.size());
    if (!got) return discard(got.error());
    if (*got == 0) break;
    if (auto put = write_all(copy.get(), buffer.data(), *got); !put) return discard(put.error());
  }
  // A turn still writing to the source could leave the copy with half a record, so a changed size
  // or time discards it.
  auto source_after = stamp_of(source.get());
  if (!source_after || !(*source_after == *source_stamp))
    return discard("Saved conversation changed during transfer; retry after the turn finishes.");
  // The prefix comparison holds only for the file as it was then. If the destination has since
  // grown, been replaced or vanished, renaming over it could lose entries.
  if (destination_stamp) {
    base::fs::UniqueFd existing(::open(destination.c_str(), O_RDONLY | O_CLOEXEC));
    auto existing_after = existing.valid() ? stamp_of(existing.get()) : base::Result<Stamp>(base::fail("gone"));
    if (!existing_after || !(*existing_after == *destination_stamp))
      return discard("Destination conversation changed during transfer; both histories were kept.");
  }
  // The data must be on disk before the rename gives it the final name; otherwise a crash could
  // leave that name on an incomplete file.
  if (::fsync(copy.get()) != 0) return discard(errno_text(errno));
  if (::rename(temporary.c_str(), destination.c_str()) != 0)
    return discard("Cannot save the original conversation in the selected account: " + errno_text(errno));
  return destination.string();
}

}  // namespace codex_environment
