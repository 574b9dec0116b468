/*
 * Carries out the plan operations on a workspace folder: name check, opening the plans folder,
 * checking the file in it, then reading or replacing the file through the folder's descriptor.
 * Operations on a single plan's content refuse an absent folder, the listing and metadata calls
 * report it as empty, and writing creates it. Edits compare the caller's expected revision with
 * the hash of the bytes now on disk before they replace anything. A batch of reads can instead
 * hold one opened folder and skip the repeated resolving.
 */
#include "plans/plans.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/fs/file.hpp"
#include "base/text.hpp"
#include "plans/folder.hpp"

namespace plans {
namespace {

using base::fs::os_error_text;
using detail::Folder;

constexpr std::string_view no_folder_sentence = "This workspace has no plans folder yet";

// UTF-8 continuation bytes have the top bits 10: 0xA9 masks to 0x80 and matches, while the lead
// byte 0xC3 masks to 0xC0 and does not.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The plan's checked file in the existing plans folder, for the operations that refuse an
// absent folder. The name is checked first, so a bad name is refused before the folder is looked at.
struct Opened {
  Folder folder;
  std::string name;
  std::string file;
};

// Success does not mean that the plan exists, since the file check accepts an unused name. A
// missing file shows up only when the caller opens, reads or removes it.
base::Result<Opened> open_existing(std::string_view workspace_folder, std::string_view name) {
  auto valid = validate_name(name);
  if (!valid) return base::fail(std::move(valid.error()));
  auto folder = detail::open_root(workspace_folder, false);
  if (!folder) return base::fail(std::move(folder.error()));
  // Two layers are unwrapped here: the result holds a refusal, the optional inside it an absent
  // folder.
  if (!*folder) return base::fail(std::string(no_folder_sentence));
  auto file = detail::leaf(**folder, name);
  if (!file) return base::fail(std::move(file.error()));
  return Opened{std::move(**folder), std::move(*valid), std::move(*file)};
}

// The whole file as UTF-8 text.
base::Result<std::string> read_text(const Opened& plan) {
  auto bytes = detail::read_file(plan.folder, plan.file);
  if (!bytes) return base::fail(std::move(bytes.error().sentence));
  if (!base::text::is_valid_utf8(*bytes)) return base::failf("{}.md is not valid UTF-8 text", plan.name);
  return std::move(*bytes);
}

base::Status persist(const Folder& folder, const std::string& file, std::string_view bytes) {
  return base::fs::write_atomic_at(folder.fd.get(), folder.path, file, bytes);
}

}  // namespace

std::string folder_display(std::string_view workspace_folder) {
  return base::text::to_utf8_lossy((std::filesystem::path(workspace_folder) / folder_name).native());
}

base::Result<std::string> title(std::string_view workspace_folder, std::string_view name) {
  auto plan = open_existing(workspace_folder, name);
  if (!plan) return base::fail(std::move(plan.error()));
  // The file was checked a moment ago but may have been swapped since. O_NOFOLLOW refuses a link
  // put in its place, and O_NONBLOCK keeps the open from waiting on a FIFO.
  base::fs::UniqueFd fd(
      ::openat(plan->folder.fd.get(), plan->file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::fail(os_error_text(errno));
  std::string head(title_scan_bytes, '\0');
  std::size_t used = 0;
  // One read may return fewer bytes than asked for, so reading goes on until the buffer is full or
  // a read returns 0 at the end of the file.
  while (used < head.size()) {
    auto got = base::fs::read_some(fd.get(), std::span<char>(head.data() + used, head.size() - used));
    if (!got) return base::fail(std::move(got.error()));
    if (*got == 0) break;
    used += *got;
  }
  // Drops the zero fill behind a short file, which would otherwise be scanned as part of its text.
  head.resize(used);
  return derived_title(head, plan->name);
}

base::Result<Names> names(std::string_view workspace_folder) {
  auto folder = detail::open_root(workspace_folder, false);
  if (!folder) return base::fail(std::move(folder.error()));
  if (!*folder) return Names{};
  return detail::entry_names(**folder);
}

base::Result<std::optional<Entry>> entry(std::string_view workspace_folder, std::string_view name) {
  auto folder = detail::open_root(workspace_folder, false);
  if (!folder) return base::fail(std::move(folder.error()));
  if (!*folder) return std::optional<Entry>{};
  return detail::entry_at(**folder, name);
}

// Goes through the opened folder's own method, so a single lookup and a batch follow the same
// rules.
base::Result<std::optional<Stat>> stat(std::string_view workspace_folder, std::string_view name) {
  auto folder = OpenedFolder::open(workspace_folder);
  if (!folder) return base::fail(std::move(folder.error()));
  if (!*folder) return std::optional<Stat>{};
  return (*folder)->stat(name);
}

base::Result<Listing> list_hashed(std::string_view workspace_folder) {
  auto folder = detail::open_root(workspace_folder, false);
  if (!folder) return base::fail(std::move(folder.error()));
  if (!*folder) return Listing{};
  auto listed = detail::entry_names(**folder);
  if (!listed) return base::fail(std::move(listed.error()));
  Listing listing;
  listing.truncated = listed->truncated;
  for (const std::string& name : listed->names) {
    // A listed plan that yields no entry, for instance because it was deleted after the names were
    // collected, is left out without failing the listing. The result can therefore be shorter than
    // the list of names while the truncated flag stays false.
    if (auto found = detail::entry_at(**folder, name)) listing.entries.push_back(std::move(*found));
  }
  return listing;
}

base::Result<Rows> list_metadata(std::string_view workspace_folder) {
  auto folder = detail::open_root(workspace_folder, false);
  if (!folder) return base::fail(std::move(folder.error()));
  if (!*folder) return Rows{};
  auto listed = detail::entry_names(**folder);
  if (!listed) return base::fail(std::move(listed.error()));
  Rows rows;
  rows.truncated = listed->truncated;
  rows.rows.reserve(listed->names.size());
  // The loop variable is not const because the name is moved into its row. The file name for the
  // metadata call has to be built before that move.
  for (std::string& name : listed->names) {
    int error = 0;
    auto st = detail::stat_at(**folder, name + ".md", error);
    if (!st) continue;
    const Stat sizes = detail::to_stat(*st);
    rows.rows.push_back(Row{std::move(name), sizes.bytes, sizes.modified});
  }
  return rows;
}

base::Result<Document> load(std::string_view workspace_folder, std::string_view name) {
  auto plan = open_existing(workspace_folder, name);
  if (!plan) return base::fail(std::move(plan.error()));
  auto text = read_text(*plan);
  if (!text) return base::fail(std::move(text.error()));
  // A braced list is evaluated from left to right, so the title and revision are computed before
  // the text is moved out. Moving the content to an earlier position would derive them from a
  // moved-from string.
  Document document{plan->name, derived_title(*text, plan->name), revision(*text), std::move(*text)};
  return document;
}

// Reads the whole file for each slice, since the title, the revision and the UTF-8 check cover all
// of it. A caller paging through a plan can compare revisions between slices to notice an edit.
base::Result<Chunk> read(std::string_view workspace_folder, std::string_view name, std::uint64_t offset,
                         std::uint64_t limit) {
  auto plan = open_existing(workspace_folder, name);
  if (!plan) return base::fail(std::move(plan.error()));
  auto text = read_text(*plan);
  if (!text) return base::fail(std::move(text.error()));
  const std::uint64_t total = text->size();
  // An offset equal to the size is accepted and gives an empty slice with eof set, so an empty
  // plan can be read from 0.
  if (offset > total) return base::failf("Offset {} is past the end of {}.md ({} bytes)", offset, plan->name, total);
  if (offset > 0 && offset < total && is_continuation((*text)[offset]))
    return base::failf(
        "Offset {} is inside a multi-byte character; use next_offset from the previous read or start at 0", offset);
  // The lower bound equals the longest UTF-8 character, 4 bytes. A slice that starts on a boundary
  // thus holds at least one whole character, and paging moves forward even when the limit is 0.
  const std::uint64_t effective = std::clamp(limit, min_chunk, max_chunk);
  std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - effective ? total : offset + effective;
  // After the end is held to the file size, it moves back to a character boundary. With "abcdé" (6
  // bytes), offset 0 and limit 5, byte 5 is the second half of "é", so the slice ends at 4 and the
  // next one starts there.
  end = std::min(end, total);
  while (end > offset && end < total && is_continuation((*text)[end])) --end;

  Chunk chunk;
  chunk.name = plan->name;
  chunk.title = derived_title(*text, plan->name);
  chunk.revision = revision(*text);
  chunk.content = text->substr(offset, end - offset);
  chunk.total_bytes = total;
  chunk.offset = offset;
  chunk.next_offset = end;
  chunk.effective_limit = effective;
  chunk.eof = end >= total;
  return chunk;
}

// The name and the size are checked before the folder is opened, because opening it here may
// create it. A stale revision is a successful result holding a conflict; the other refusals are
// errors.
base::Result<WriteOutcome> write(std::string_view workspace_folder, std::string_view name, std::string_view content,
                                 std::optional<std::string_view> expected_revision) {
  auto valid = validate_name(name);
  if (!valid) return base::fail(std::move(valid.error()));
  if (content.size() > max_plan_bytes)
    return base::failf("A plan holds at most {} KiB; this content is {} KiB", max_plan_bytes / 1024,
                       content.size() / 1024);
  auto folder = detail::open_root(workspace_folder, true);
  if (!folder) return base::fail(std::move(folder.error()));
  auto file = detail::leaf(**folder, name);
  if (!file) return base::fail(std::move(file.error()));

  // Stays empty only when the file is missing. Any other read failure ends the call, so a file
  // that cannot be read is not taken for a free name and overwritten.
  std::optional<std::string> current;
  if (auto bytes = detail::read_file(**folder, *file)) {
    current = std::move(*bytes);
  } else if (!bytes.error().missing) {
    return base::fail(std::move(bytes.error().sentence));
  }

  if (expected_revision && !expected_revision->empty()) {
    if (!current) return base::failf("No plan named {} exists; omit expected_revision to create it", *valid);
    const std::string current_revision = revision(*current);
    // Matching bytes still count as a conflict when the revision is stale. The flag lets a caller
    // that repeats a write see that its content is already in place.
    if (*expected_revision != current_revision) return WriteOutcome{WriteConflict{current_revision, *current == content}};
    if (auto persisted = persist(**folder, *file, content); !persisted) return base::fail(std::move(persisted.error()));
    return WriteOutcome{Replaced{revision(content)}};
  }
  // Without an expected revision only creation is allowed; an existing plan is left untouched.
  if (current) return base::failf("A plan named {} already exists; supply its expected_revision to replace it", *valid);
  if (auto persisted = persist(**folder, *file, content); !persisted) return base::fail(std::move(persisted.error()));
  return WriteOutcome{Created{revision(content)}};
}

base::Result<AppendOutcome> append(std::string_view workspace_folder, std::string_view name, std::string_view text,
                                   std::optional<std::string_view> expected_revision) {
  auto valid = validate_name(name);
  if (!valid) return base::fail(std::move(valid.error()));
  if (base::text::is_blank(text)) return base::fail("Provide text to append");
  if (!expected_revision || expected_revision->empty())
    return base::fail("Append requires expected_revision; read the plan first");
  auto plan = open_existing(workspace_folder, name);
  if (!plan) return base::fail(std::move(plan.error()));
  int error = 0;
  // Looking first lets an absent plan be refused by name instead of with the general read failure.
  if (!detail::stat_at(plan->folder, plan->file, error)) return base::failf("No plan named {} exists", plan->name);
  auto current = detail::read_file(plan->folder, plan->file);
  if (!current) return base::fail(std::move(current.error().sentence));

  // The revision is taken before the next step moves the bytes out of the result.
  const std::string current_revision = revision(*current);
  if (*expected_revision != current_revision) return AppendOutcome{AppendConflict{current_revision}};
  std::string next = std::move(*current);
  // Both "a" and "a\n" followed by "b" become "a\nb\n". An empty plan gets no leading newline.
  if (!next.empty() && !next.ends_with('\n')) next += '\n';
  next += text;
  if (!next.ends_with('\n')) next += '\n';
  // Measured after the newlines are added, so they count towards the limit.
  if (next.size() > max_plan_bytes) return base::failf("Appending would exceed the {} KiB plan limit", max_plan_bytes / 1024);
  if (auto persisted = persist(plan->folder, plan->file, next); !persisted) return base::fail(std::move(persisted.error()));
  return AppendOutcome{Appended{revision(next)}};
}

base::Status delete_plan(std::string_view workspace_folder, std::string_view name) {
  auto plan = open_existing(workspace_folder, name);
  if (!plan) return base::fail(std::move(plan.error()));
  // No revision is asked for. With flags 0 the call removes a name that is not a directory, and a
  // plan that does not exist is reported here through errno.
  if (::unlinkat(plan->folder.fd.get(), plan->file.c_str(), 0) != 0)
    return base::failf("Could not delete {}.md: {}", plan->name, os_error_text(errno));
  return base::ok();
}

// The constructor, moves and destructor are defined here because the header only declares the
// folder type, and the unique_ptr needs the complete type to destroy it. A moved-from object holds
// a null pointer, so its reading methods must not be called.
OpenedFolder::OpenedFolder(std::unique_ptr<detail::Folder> folder) : folder_(std::move(folder)) {}
OpenedFolder::OpenedFolder(OpenedFolder&&) noexcept = default;
OpenedFolder& OpenedFolder::operator=(OpenedFolder&&) noexcept = default;
OpenedFolder::~OpenedFolder() = default;

base::Result<std::optional<OpenedFolder>> OpenedFolder::open(std::string_view workspace_folder) {
  auto folder = detail::open_root(workspace_folder, false);
  if (!folder) return base::fail(std::move(folder.error()));
  if (!*folder) return std::optional<OpenedFolder>{};
  // The object is built here and then moved into the optional, because the private constructor is
  // out of reach for the optional itself.
  return std::optional<OpenedFolder>(OpenedFolder(std::make_unique<detail::Folder>(std::move(**folder))));
}

base::Result<Names> OpenedFolder::names() const { return detail::entry_names(*folder_); }

base::Result<std::optional<Stat>> OpenedFolder::stat(std::string_view name) const {
  auto found = detail::leaf_stat(*folder_, name);
  if (!found) return base::fail(std::move(found.error()));
  if (!found->metadata) return std::optional<Stat>{};
  return std::optional<Stat>(detail::to_stat(*found->metadata));
}

std::optional<Entry> OpenedFolder::entry(std::string_view name) const { return detail::entry_at(*folder_, name); }

}  // namespace plans
