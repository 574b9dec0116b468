#pragma once
// The Git change listing of a workspace folder: which files differ from the committed state, and
// for one selected file its diff or preview text. Drawn by the desktop's Git changes panel and
// published to viewer devices in this JSON form.

#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.hpp"

namespace git_change_types {

// One changed file, as Git's NUL-separated short status prints it.
struct File {
  std::string path;    // relative to the repository root, "/" separated, verbatim
  std::string status;  // the two status characters, spaces kept ("M ", " M", "??", "R ")
  std::optional<std::string> old_path;  // source of a rename or copy
  bool operator==(const File&) const = default;
};

struct Listing {
  std::string root;   // canonical repository top-level folder; empty in error and placeholder
  std::string scope;  // workspace folder relative to root, "/" separated; empty at the root
  std::vector<File> files;
  std::optional<std::string> error;  // set: root, scope and files are empty, text absent
  bool loading = false;              // only the placeholder handed out before any answer
  std::optional<std::string> text;   // the selected file's diff or preview
  bool operator==(const Listing&) const = default;
};

// The listing handed out while nothing has been inspected yet.
Listing placeholder();
// The listing that stands for a failed inspection.
Listing failure(std::string message);

inline auto json_record(base::json::tag<File>) {
  using base::json::field;
  return base::json::record<File>(field("path", &File::path), field("status", &File::status),
                                  field("old_path", &File::old_path))
      .named("File");
}

inline auto json_record(base::json::tag<Listing>) {
  using base::json::field;
  return base::json::record<Listing>(field("root", &Listing::root), field("scope", &Listing::scope),
                                     field("files", &Listing::files), field("error", &Listing::error),
                                     field("loading", &Listing::loading), field("text", &Listing::text))
      .named("Listing");
}

}  // namespace git_change_types
