/*
 * Reads a folder's sub-folders into a Listing and draws that listing as a picker. Failures become
 * text in the listing, and Browsing keeps the last one so that a caller may ask every frame
 * without walking the disk each time. Drawing changes nothing in the listing: the caller takes the
 * returned pick, lists the folder a Navigate names and passes the result in later. Paths are made
 * UTF-8 as they enter the listing, and picks carry them in that form.
 */
#include "folder_view/folder_view.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <imgui.h>

#include "base/fs/fd.hpp"
#include "base/text.hpp"
#include "theme/kit.hpp"
#include "theme/widgets.hpp"

namespace folder_view {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a folder counts as one; a path that cannot be examined does
// not.
bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string last_component(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

Listing read(const std::string& path) {
  Listing listing;
  listing.path = base::text::to_utf8_lossy(path);
  // Without trimming, the parent of "/srv/data/" would be "/srv/data" again; trimmed, it is
  // "/srv". A lone "/" is kept and gets no parent.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path given(trimmed);
  if (given.has_relative_path() && given.has_parent_path() && given.parent_path() != given) {
    listing.parent = base::text::to_utf8_lossy(given.parent_path().native());
  } else if (given.has_relative_path()) {
    listing.parent = "";  // a single relative name
  }
  // Judged apart from opening: a folder that exists but may not be read is valid and also carries
  // an error.
  listing.valid = is_folder(path);
  DIR* folder = ::opendir(path.c_str());
  if (!folder) {
    listing.error = "Cannot open folder: " + base::fs::os_error_text(errno);
    return listing;
  }
  // The limit applies in the file system's order, before sorting: a huge folder is not walked whole.
  const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
  while (listing.folders.size() < max_folders) {
    const dirent* entry = ::readdir(folder);
    if (!entry) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::string full = prefix + std::string(name);
    // A plain folder is known from the entry; anything else (links included) is asked about.
    if (entry->d_type == DT_DIR || ((entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) && is_folder(full)))
      listing.folders.push_back(base::text::to_utf8_lossy(full));
  }
  ::closedir(folder);
  // Plain byte order, so "Zoo" comes before "apple".
  std::sort(listing.folders.begin(), listing.folders.end());
  return listing;
}

// The path is compared in its converted form because the listing stores it so; a raw name with
// invalid bytes would never match and would be reread each frame. Listed at 10.0, it is kept at
// 10.4 and reread at 11.0, or when the clock runs backwards. A reread replaces what the returned
// reference shows.
const Listing& Browsing::listing(const std::string& path, double now) {
  const bool stale = !listing_ || listing_->path != base::text::to_utf8_lossy(path) || now < listed_at_ ||
                     now - listed_at_ >= relist_seconds;
  if (stale) {
    listing_ = read(path);
    listed_at_ = now;
  }
  return *listing_;
}

float fitted_list_height(const Listing& listing) {
  const float row = ImGui::GetFrameHeightWithSpacing();
  // Three folders at a row height of 27 want 89; an empty listing wants 8 and is raised to one
  // row.
  const float wanted = row * static_cast<float>(listing.folders.size() + (listing.error ? 1 : 0)) + 8.0f;
  return std::clamp(wanted, row, max_list_height);
}

std::optional<FolderPick> show(gui::Context& ui, const Listing& listing, float list_height) {
  (void)ui;
  std::optional<FolderPick> pick;
  ImGui::PushID("folder-view");
  // A long path keeps its end, the folder it names; whole on hover.
  const std::string path = theme::fitted_text(listing.path, ImGui::GetContentRegionAvail().x, theme::Keep::End);
  ImGui::TextUnformatted(path.c_str());
  if (path != listing.path && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", listing.path.c_str());
  // The way up and the choice stand above the list, in view however far it is scrolled.
  if (theme::button("Parent folder") && listing.parent) pick = Navigate{*listing.parent};
  ImGui::SameLine();
  ImGui::BeginDisabled(!listing.valid);
  if (theme::button("Use this folder")) pick = Choose{listing.path};
  ImGui::EndDisabled();
  const float row = ImGui::GetFrameHeightWithSpacing();
  // A window with no room left still gets one row.
  const float room = list_height > 0 ? list_height : std::max(ImGui::GetContentRegionAvail().y, row);
  ImGui::BeginChild("folders", ImVec2(0, std::min(room, max_list_height)), false);
  if (listing.error) ImGui::TextUnformatted(listing.error->c_str());
  // Builds only the rows in view, so a long list stays cheap to draw.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(listing.folders.size()));
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const std::string& folder = listing.folders[static_cast<std::size_t>(i)];
      // The index after "##" is not displayed but keeps the button ids distinct.
      const std::string label = "\u25B8 " + last_component(folder) + "##" + std::to_string(i);
      if (theme::button(label.c_str())) pick = Navigate{folder};
    }
  }
  ImGui::EndChild();
  ImGui::PopID();
  return pick;
}

}  // namespace folder_view
