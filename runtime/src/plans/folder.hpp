#pragma once
// The checked plans folder, held open: every plan operation resolves it again, then works
// through its descriptor.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/fd.hpp"
#include "base/result.hpp"
#include "plans/plans.hpp"

namespace plans::detail {

struct Folder {
  base::fs::UniqueFd fd;
  std::filesystem::path path;  // canonical
};

// `root`, then the folder opened as a directory without following a final link. None when the
// folder is absent and not created.
base::Result<std::optional<Folder>> open_root(std::string_view workspace_folder, bool create);

// The checked file name "<name>.md" inside the folder: the plan may not exist yet, but when
// something of that name exists it must be a regular file.
base::Result<std::string> leaf(const Folder& folder, std::string_view name);

// The file's whole content, at most 256 KiB, read without following a link.
struct ReadFailure {
  bool missing = false;
  std::string sentence;
};
base::Expected<std::string, ReadFailure> read_file(const Folder& folder, const std::string& file_name);

// `leaf` with the metadata it looked at: none when the plan does not exist yet.
struct Leaf {
  std::string file;
  std::optional<struct ::stat> metadata;
};
base::Result<Leaf> leaf_stat(const Folder& folder, std::string_view name);

// Metadata of an entry of the folder; none with the errno when it cannot be had.
std::optional<struct ::stat> stat_at(const Folder& folder, const std::string& file_name, int& error);
Stat to_stat(const struct ::stat& st);

// The checked names of the folder, ascending, at most 200.
base::Result<Names> entry_names(const Folder& folder);
std::optional<Entry> entry_at(const Folder& folder, std::string_view name);

}  // namespace plans::detail
