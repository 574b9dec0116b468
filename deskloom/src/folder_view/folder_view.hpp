#pragma once
// The folder listing of the project-folder pickers: one folder's sub-folders, the way up and
// whether the folder itself can be chosen. `read` lists the local file system; `show` draws a
// listing (local, or one a host sent as the "folders" document) and returns what was picked.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "gui/context.hpp"

namespace folder_view {

inline constexpr std::size_t max_folders = 1000;
inline constexpr float max_list_height = 350.0f;

struct Listing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<std::string> folders;
  std::optional<std::string> error;
  bool valid = false;

  bool operator==(const Listing&) const = default;
};

inline auto json_record(base::json::tag<Listing>) {
  using base::json::field;
  return base::json::record<Listing>(field("path", &Listing::path), field("parent", &Listing::parent),
                                     field("folders", &Listing::folders), field("error", &Listing::error),
                                     field("valid", &Listing::valid))
      .named("Listing");
}

struct Navigate {
  std::string path;
  bool operator==(const Navigate&) const = default;
};
struct Choose {
  std::string path;
  bool operator==(const Choose&) const = default;
};
using FolderPick = std::variant<Navigate, Choose>;

// Never fails: problems are in the listing. Reads the file system on the caller's thread.
Listing read(const std::string& path);

// The listing a picker shows while it browses one folder: read again when the folder changes and
// at most once a second otherwise, since a folder of many entries takes longer than a frame to list.
class Browsing {
 public:
  static constexpr double relist_seconds = 1.0;
  const Listing& listing(const std::string& path, double now);

 private:
  std::optional<Listing> listing_;
  double listed_at_ = 0;
};

// The picker's rows in the current window: the folder's path, "Parent folder" and "Use this
// folder", then its sub-folders in a list that scrolls in its own place. The list is
// `list_height` tall, 0 giving it the room the window has left, and never taller than
// max_list_height. The pick of this frame (the last one drawn wins).
std::optional<FolderPick> show(gui::Context& ui, const Listing& listing, float list_height);

// The height of a list that shows all of `listing` up to max_list_height, for a picker set in a
// page rather than a window of its own.
float fitted_list_height(const Listing& listing);

}  // namespace folder_view
