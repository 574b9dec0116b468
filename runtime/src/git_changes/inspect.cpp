/*
 * Builds a change listing by running Git and parsing its status output, then adds a diff or a
 * preview for a selected file. inspect resolves the workspace and the repository root first,
 * because the scope, the Git commands and the preview checks depend on them. The filter overrides
 * come next, since the same list precedes both the status and the diff arguments. A selected path
 * is only compared with the parsed files, and the matching entry's own path is what gets used. A
 * failing step ends the inspection with a message and no partial listing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "base/fs/fd.hpp"
#include "base/fs/path_guard.hpp"
#include "base/text.hpp"
#include "git_changes/git_changes.hpp"
#include "git_changes/run_detail.hpp"

namespace git_changes {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view untracked_status = "??";

Result<stdfs::path> canonical_path(const stdfs::path& path) {
  std::error_code error;
  auto out = stdfs::canonical(path, error);
  if (error) return base::fail(base::fs::os_error_text(error.value()));
  return out;
}

// `inner` relative to `outer`, by whole components; none when it does not lie inside.
std::optional<stdfs::path> relative_inside(const stdfs::path& outer, const stdfs::path& inner) {
  // Comparing components keeps "/repo2" out of "/repo", which a plain text prefix would let in.
  // "/repo/src/x" gives "src/x"; equal paths give an empty path, which still counts as inside.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *o != *i) return std::nullopt;
  }
  stdfs::path rest;
  for (; i != inner.end(); ++i) {
    if (!i->empty()) rest /= *i;
  }
  return rest;
}

std::string slashed(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

Result<std::string> utf8_name(std::string_view bytes) {
  // A name is refused rather than repaired, because it is passed back to Git later and must match
  // byte for byte.
  if (!base::text::is_valid_utf8(bytes)) return base::fail("A Git filename is not UTF-8");
  return std::string(bytes);
}

// Filter drivers named in the repository's configuration run programs during status and diff.
// Each one is emptied for the command; a name that the command line cannot carry is refused.
Result<std::vector<std::string>> filter_overrides(const std::string& root) {
  auto outcome = detail::run_raw(root, {"config", "-z", "--name-only", "--get-regexp", "^filter\\."});
  if (!outcome) return base::fail(outcome.error());
  // Exit code 1 is Git's answer "no such key": no filter is configured.
  if (!outcome->timed_out && outcome->status.code == 1 && outcome->status.signal == 0) {
    return std::vector<std::string>{};
  }
  auto listed = detail::judge(std::move(*outcome));
  if (!listed) return base::fail(listed.error());
  std::set<std::string> drivers;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    std::string_view key = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The last dot ends the driver name, as the name may hold dots itself: "filter.my.tool.clean"
    // has it at 14 and gives "my.tool". A key with a single dot names no driver and is skipped.
    const auto dot = key.rfind('.');
    if (!key.starts_with("filter.") || dot == std::string_view::npos || dot < 7) continue;
    std::string name(key.substr(7, dot - 7));
    // Git splits a "-c" argument at the first "=", so such a name would set a different key and
    // leave the filter active.
    if (name.find_first_of("=\n") != std::string::npos) {
      return base::fail("The repository configures a filter that cannot be switched off for inspection");
    }
    // A driver usually has several keys; the set yields its overrides once.
    drivers.insert(std::move(name));
  }
  std::vector<std::string> args;
  for (const auto& name : drivers) {
    for (const char* part : {"clean", "smudge", "process"}) {
      args.push_back("-c");
      args.push_back("filter." + name + "." + part + "=");
    }
    args.push_back("-c");
    // Git treats a required filter without a working command as an error, so the emptied driver
    // must also become optional.
    args.push_back("filter." + name + ".required=false");
  }
  return args;
}

Result<std::string> diff_text(const std::string& root, const std::vector<std::string>& overrides, const File& file) {
  std::string text;
  // A file can have both staged and unstaged changes; each non-empty diff gets its own heading,
  // staged first.
  for (const bool staged : {true, false}) {
    std::vector<std::string> args = overrides;
    // External diff and textconv programs are configured apart from filters, so the overrides do
    // not cover them.
    args.insert(args.end(), {"diff", "--no-ext-diff", "--no-textconv", "--no-color"});
    if (staged) args.push_back("--cached");
    args.push_back("--");
    args.push_back(file.path);
    // Given the new name alone, Git would show a rename as a newly added file; with both names it
    // can pair them.
    if (file.old_path) args.push_back(*file.old_path);
    auto output = run(root, args);
    if (!output) return base::fail(output.error());
    if (output->empty()) continue;
    text += staged ? "Staged changes" : "Working tree changes";
    text += '\n';
    // File content may be in any encoding, so bytes that are not UTF-8 are replaced here instead
    // of failing the diff.
    text += base::text::to_utf8_lossy(*output);
    text += '\n';
  }
  if (text.empty()) return std::string("No text diff available (the file may have changed during refresh).");
  return text;
}

// The file is opened without following a final link and the opened file itself must lie inside the
// workspace, so a link swapped in after the checks cannot lead the read outside.
Result<std::string> untracked_preview(const stdfs::path& root, const stdfs::path& workspace, const std::string& path) {
  const stdfs::path joined = root / path;
  struct stat info {};
  if (::lstat(joined.c_str(), &info) != 0) return base::fail(base::fs::os_error_text(errno));
  // Checked before opening, because merely opening a device or pipe can have effects or wait.
  if (!S_ISREG(info.st_mode)) return base::fail("Preview unavailable for symlinks or special files");
  auto resolved = canonical_path(joined);
  if (!resolved) return base::fail(resolved.error());
  if (!relative_inside(workspace, *resolved)) return base::fail("File resolves outside the workspace");

  // The path may name something else by now. O_NONBLOCK keeps the open from waiting for a writer
  // if it has become a pipe.
  auto fd = base::fs::open_nofollow(joined, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::fail(fd.error());
  // Repeats the type check on the descriptor, which cannot be exchanged as the path can.
  if (::fstat(fd->get(), &info) != 0) return base::fail(base::fs::os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return base::fail("Preview unavailable for symlinks or special files");
  std::error_code error;
  // The link under /proc names the file actually opened, so a parent folder replaced by a link
  // shows up here.
  const auto opened = stdfs::read_symlink("/proc/self/fd/" + std::to_string(fd->get()), error);
  if (error) return base::fail(base::fs::os_error_text(error.value()));
  if (!relative_inside(workspace, opened)) return base::fail("File resolves outside the workspace");

  std::string bytes;
  char chunk[8192];
  // Reads on at exactly 1 MiB to tell a file of that size, which is accepted, from a longer one.
  // At most one chunk beyond the limit is held.
  while (bytes.size() <= max_preview) {
    auto got = base::fs::read_some(fd->get(), std::span<char>(chunk, sizeof chunk));
    if (!got) return base::fail(got.error());
    if (*got == 0) break;
    bytes.append(chunk, *got);
  }
  if (bytes.size() > max_preview) return base::fail("File preview exceeds 1 MiB");
  // A NUL byte is valid UTF-8, so it needs its own test to mark a file as binary.
  if (!base::text::is_valid_utf8(bytes) || bytes.find('\0') != std::string::npos) {
    return std::string("Binary file · text preview unavailable");
  }
  return "Untracked file · " + path + "\n\n" + bytes;
}

}  // namespace

Result<std::vector<File>> parse_status(std::string_view output) {
  std::vector<std::string_view> records;
  std::size_t at = 0;
  while (at < output.size()) {
    auto end = output.find('\0', at);
    if (end == std::string_view::npos) end = output.size();
    if (end > at) records.push_back(output.substr(at, end - at));
    at = end + 1;
  }
  std::vector<File> files;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto record = records[i];
    // The shortest record is two status characters, a space and one byte of path.
    if (record.size() < 4) return base::fail("Invalid Git status record");
    File file;
    if (!base::text::is_valid_utf8(record.substr(0, 2))) return base::fail("Invalid Git status");
    file.status = std::string(record.substr(0, 2));
    auto path = utf8_name(record.substr(3));
    if (!path) return base::fail(path.error());
    file.path = std::move(*path);
    if (file.status.find_first_of("RC") != std::string::npos) {
      // The source of a rename or copy is the next record, without a status of its own: "R
      // new.txt" is followed by "old.txt". Advancing i here keeps it from being read as a change.
      if (++i >= records.size()) return base::fail("Missing rename source");
      auto source = utf8_name(records[i]);
      if (!source) return base::fail(source.error());
      file.old_path = std::move(*source);
    }
    files.push_back(std::move(file));
  }
  return files;
}

Result<Listing> inspect(const std::string& folder, const std::optional<std::string>& selected) {
  auto workspace = canonical_path(folder);
  if (!workspace) return base::fail(workspace.error());
  auto top = run(workspace->string(), {"rev-parse", "--show-toplevel"});
  if (!top) return base::fail(top.error());
  if (!base::text::is_valid_utf8(*top)) return base::fail("Repository path is not UTF-8");
  while (!top->empty() && (top->back() == '\n' || top->back() == '\r')) top->pop_back();
  auto root = canonical_path(*top);
  if (!root) return base::fail(root.error());
  const auto inside = relative_inside(*root, *workspace);
  if (!inside) return base::fail("Workspace is outside repository");
  if (!base::text::is_valid_utf8(inside->string())) return base::fail("Workspace path is not UTF-8");

  Listing listing;
  listing.scope = slashed(inside->string());
  listing.root = base::text::to_utf8_lossy(root->string());
  auto overrides = filter_overrides(root->string());
  if (!overrides) return base::fail(overrides.error());
  std::vector<std::string> status_args = *overrides;
  // "--untracked-files=all" lists the files within a new folder instead of the folder alone, so
  // each can be selected. An empty scope becomes "." to cover the whole repository.
  status_args.insert(status_args.end(), {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--",
                                         listing.scope.empty() ? std::string(".") : listing.scope});
  auto status = run(root->string(), status_args);
  if (!status) return base::fail(status.error());
  auto files = parse_status(*status);
  if (!files) return base::fail(files.error());
  listing.files = std::move(*files);
  if (!selected) return listing;

  // Points into listing.files, which must not change until the text has been made.
  const File* file = nullptr;
  for (const auto& candidate : listing.files) {
    if (candidate.path == *selected) {
      file = &candidate;
      break;
    }
  }
  if (!file) return base::fail("File is no longer changed in this workspace");
  // Git has no earlier content to compare an untracked file with, so its text is read from disk.
  auto text = file->status == untracked_status ? untracked_preview(*root, *workspace, file->path)
                                               : diff_text(root->string(), *overrides, *file);
  if (!text) return base::fail(text.error());
  listing.text = std::move(*text);
  return listing;
}

}  // namespace git_changes
