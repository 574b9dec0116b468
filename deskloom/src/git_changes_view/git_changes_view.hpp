#pragma once
// The workspace column's switch between "History" and "File changes", and the Git changes panel:
// the changed files of a workspace with their status letters, one selected file, and its diff in
// a floating window (wide screens) or a modal sheet (narrow ones). Written once over a listing
// source, so the local cache and a remote workspace's documents draw the same way.
//
// User-interface thread only. State lives in the GUI context's per-widget memory under identities
// derived from fixed texts and the caller's key; nothing is saved.

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_changes/git_changes.hpp"
#include "git_changes_view/diff_rows.hpp"
#include "theme/palette.hpp"

namespace git_changes_view {

using git_change_types::Listing;

// The listing of the workspace (no file) or of one selected file; never blocks.
using ListingSource = std::function<git_changes::SharedListing(const std::optional<std::string>& file)>;

// Narrow below this content width: touch-sized rows and the diff in a sheet.
inline constexpr float narrow_width = 700;
// The application's content area (the main viewport's work area).
ImVec2 content_area();
bool is_narrow(float content_width);

// What the panel and the sheet show, as plain values.
theme::Color status_colour(std::string_view status);
theme::Color compact_line_colour(std::string_view line);
std::string folder_name(std::string_view root);
std::string shown_path(std::string_view path, std::string_view scope);
ImVec2 compact_sheet_size(ImVec2 content);
// A listing's error as the panel, the window and the sheet show it: Git's words unchanged, or a
// sentence of the panel's own where Git failed without a word.
std::string shown_error(std::string_view error);
// The error label itself, wrapped to the width.
void error_label(std::string_view error);

// Identities: the switch's ("history-or-changes", key), the panel's ("selected-git-file", key),
// and parts of the panel extended from it.
ImGuiID switch_identity(std::string_view key);
ImGuiID panel_identity(std::string_view key);
ImGuiID extend(ImGuiID id, std::string_view part);

// Draws the two-tab bar, `bleed` points wider to the left than the column; true while
// "File changes" is chosen.
bool switch_with_bleed(std::string_view key, float bleed);
// The next switch drawn for `key` shows "File changes", as if the user had chosen it.
void choose_file_changes(std::string_view key);
// The changed files, the selection, and the selected file's diff window or sheet.
void panel(std::string_view key, const ListingSource& source);

// The two-column layout of a text, parsed once per change of the text and laid out only where
// visible.
void side_by_side(ImGuiID id, const std::string& text);
// The window's content for the selected file's listing.
void wide_content(ImGuiID panel, const Listing& listing);
// The modal sheet for this frame; false in the frame in which it closes.
bool compact_diff(ImGuiID panel, const std::string& path, const Listing& listing);
// Escape, pressed while the current window holds the keyboard: the topmost pop-up while any is
// open, otherwise the focused window. The sheet closes on it; the wide window only on its close
// button.
bool escape_closes_current();

}  // namespace git_changes_view
