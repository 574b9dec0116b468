#pragma once
// A workspace's plans: plain Markdown files "plans/<name>.md" directly inside the workspace
// folder. Titles come from the first heading; the identity for concurrent editing is the content
// revision of the file's bytes. Writes are compare-and-set on that revision and replace the file
// atomically.
//
// Every operation is a synchronous function of the workspace folder text that keeps nothing
// between calls: each resolves and checks the plans folder again. Only a real folder named
// "plans" directly inside the workspace and regular files directly inside it are ever read or
// written; links are refused. Once checked, the plans folder is opened and every further step
// goes through its descriptor, so a link swapped in between the check and the write cannot take
// the write out of the folder. A refusal is one sentence and changes nothing on disk, except that
// `write` may have created the empty plans folder, and that a failed flush of the folder after the
// rename is reported although the new content is in place.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "plans/names.hpp"

namespace plans {

inline constexpr std::string_view folder_name = "plans";
inline constexpr std::size_t max_plan_bytes = 262144;
inline constexpr std::size_t max_listed = 200;
inline constexpr std::size_t max_collected = 10000;
inline constexpr std::uint64_t min_chunk = 4;
inline constexpr std::uint64_t max_chunk = 32768;

struct Document {
  std::string name;
  std::string title;
  std::string revision;
  std::string content;
  bool operator==(const Document&) const = default;
};

struct Chunk {
  std::string name;
  std::string title;     // of the whole file
  std::string revision;  // of the whole file
  std::string content;   // the slice
  std::uint64_t total_bytes = 0;
  std::uint64_t offset = 0;
  std::uint64_t next_offset = 0;
  std::uint64_t effective_limit = 0;
  bool eof = false;
};

// Size and modification time (whole seconds since the Unix epoch, 0 when unknown or before it).
struct Stat {
  std::uint64_t bytes = 0;
  std::uint64_t modified = 0;
  bool operator==(const Stat&) const = default;
};

struct Entry {
  std::string name;
  std::string title;
  std::optional<std::string> revision;  // none when the content cannot be read
  std::uint64_t bytes = 0;
  std::uint64_t modified = 0;
  bool operator==(const Entry&) const = default;
};

struct Listing {
  std::vector<Entry> entries;  // ascending by name, at most 200
  bool truncated = false;
};

struct Row {
  std::string name;
  std::uint64_t bytes = 0;
  std::uint64_t modified = 0;
  Stat stat() const { return {bytes, modified}; }
  bool operator==(const Row&) const = default;
};

struct Rows {
  std::vector<Row> rows;
  bool truncated = false;
};

struct Names {
  std::vector<std::string> names;  // ascending by bytes, at most 200
  bool truncated = false;
};

struct Created {
  std::string revision;
  bool operator==(const Created&) const = default;
};
struct Replaced {
  std::string revision;
  bool operator==(const Replaced&) const = default;
};
// Nothing was written.
struct WriteConflict {
  std::string current_revision;
  bool content_matches = false;  // the file already holds exactly the bytes to be written
  bool operator==(const WriteConflict&) const = default;
};
using WriteOutcome = std::variant<Created, Replaced, WriteConflict>;

struct Appended {
  std::string revision;
  bool operator==(const Appended&) const = default;
};
// Nothing was written.
struct AppendConflict {
  std::string current_revision;
  bool operator==(const AppendConflict&) const = default;
};
using AppendOutcome = std::variant<Appended, AppendConflict>;

// The canonical plans folder; none when it is absent and `create` is false.
base::Result<std::optional<std::filesystem::path>> root(std::string_view workspace_folder, bool create);

// True when `candidate` is `parent` plus exactly the one normal component `last`.
bool is_direct_child(const std::filesystem::path& parent, const std::filesystem::path& candidate,
                     std::string_view last);

// The title from the first 4096 bytes; neither the size nor UTF-8 is required.
base::Result<std::string> title(std::string_view workspace_folder, std::string_view name);

// Plan names only (no content, no metadata beyond the file type), for frequent polling.
base::Result<Names> names(std::string_view workspace_folder);
// One plan with its title and revision; none for an absent folder or file, an invalid name or
// an entry that is not a plain file. A refusal concerns the plans folder itself.
base::Result<std::optional<Entry>> entry(std::string_view workspace_folder, std::string_view name);
base::Result<std::optional<Stat>> stat(std::string_view workspace_folder, std::string_view name);
// Every listed plan read once for its title and revision.
base::Result<Listing> list_hashed(std::string_view workspace_folder);
// Sizes and times only.
base::Result<Rows> list_metadata(std::string_view workspace_folder);
// The workspace folder joined with "plans", as display text; nothing is checked.
std::string folder_display(std::string_view workspace_folder);

base::Result<Document> load(std::string_view workspace_folder, std::string_view name);
// A slice that starts and ends on character boundaries; the limit is held to 4..32768 bytes.
base::Result<Chunk> read(std::string_view workspace_folder, std::string_view name, std::uint64_t offset,
                         std::uint64_t limit);
// Creates (no expected revision, or an empty one) or replaces (the expected revision matches).
base::Result<WriteOutcome> write(std::string_view workspace_folder, std::string_view name, std::string_view content,
                                 std::optional<std::string_view> expected_revision);
// Adds the text on a line of its own, at the expected revision.
base::Result<AppendOutcome> append(std::string_view workspace_folder, std::string_view name, std::string_view text,
                                   std::optional<std::string_view> expected_revision);
// Removes the plan's file.
base::Status delete_plan(std::string_view workspace_folder, std::string_view name);

namespace detail {
struct Folder;
}

// The plans folder checked and opened once, for a batch of reading calls such as a catalogue
// rescan: each call on it looks at one entry and resolves nothing again.
class OpenedFolder {
 public:
  // None when the workspace has no plans folder.
  static base::Result<std::optional<OpenedFolder>> open(std::string_view workspace_folder);
  OpenedFolder(OpenedFolder&&) noexcept;
  OpenedFolder& operator=(OpenedFolder&&) noexcept;
  ~OpenedFolder();

  base::Result<Names> names() const;
  // One metadata call; none for an absent file; a link or other non-file is refused.
  base::Result<std::optional<Stat>> stat(std::string_view name) const;
  // As `entry`: none for an invalid name or anything that is not a readable plain file.
  std::optional<Entry> entry(std::string_view name) const;

 private:
  explicit OpenedFolder(std::unique_ptr<detail::Folder> folder);
  std::unique_ptr<detail::Folder> folder_;
};

}  // namespace plans
