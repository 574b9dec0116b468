// The switch and the file list. Rows are painted directly (ground, status, path) rather than
// built from nested widgets, so a long list costs one allocation and three shapes a row.

#include <imgui.h>
#include <imgui_internal.h>

#include "base/text.hpp"
#include "git_changes_view/git_changes_view.hpp"
#include "gui/context.hpp"
#include "theme/fitted_window.hpp"
#include "theme/gradients.hpp"
#include "theme/kit.hpp"
#include "theme/widgets.hpp"

namespace git_changes_view {
namespace {

constexpr theme::Color kStatusModified = theme::rgb(0xF5CA52);

gui::Memory& memory() { return gui::current().memory(); }

// The hash of the fixed text seeds the hash of the key, so one key gives different identities to
// the switch and the panel.
ImGuiID derive(std::string_view text, std::string_view key) {
  return ImHashStr(key.data(), key.size(), ImHashStr(text.data(), text.size(), 0));
}

void paint_text(ImDrawList* list, ImVec2 at, gui::Family family, float size, theme::Color colour,
                std::string_view text, const ImVec4* clip = nullptr) {
  list->AddText(theme::font(family, size), size, at, theme::col(colour), text.data(), text.data() + text.size(),
                0.0f, clip);
}

// Text centred vertically in a rectangle, starting `inset` points from its left edge.
ImVec2 text_origin(const ImRect& rect, float inset, float size) {
  // In a row 25 high, text of size 12 starts (25 - 12) / 2 - 1 = 5.5 below the top.
  return ImVec2(rect.Min.x + inset, rect.Min.y + (rect.GetHeight() - size) * 0.5f - 1.0f);
}

// Only paints; the click was already sensed by switch_with_bleed. The ground goes down first, then
// the label and the focus outline over it. A chosen tab keeps its look while hovered.
void paint_tab(const theme::Response& r, std::string_view label, bool chosen) {
  const ImRect& tab = r.rect;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImRect inner(tab.Min.x + 2, tab.Min.y + 2, tab.Max.x - 2, tab.Max.y - 2);
  if (chosen) {
    theme::gradient_quad(list, inner, theme::PRESSED, theme::PRESSED, theme::RAISED, theme::RAISED);
    list->AddLine(ImVec2(inner.Min.x, inner.Max.y - 1), ImVec2(inner.Max.x, inner.Max.y - 1), theme::col(theme::CYAN),
                  2.0f);
  } else if (r.hovered) {
    list->AddRectFilled(inner.Min, inner.Max, theme::col(theme::HOVER));
  }
  ImFont* font = theme::font(gui::Family::Proportional, 12.0f);
  const ImVec2 size = font->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, label.data(), label.data() + label.size());
  const ImVec2 centre = tab.GetCenter();
  paint_text(list, ImVec2(centre.x - size.x * 0.5f, centre.y - size.y * 0.5f), gui::Family::Proportional, 12.0f,
             chosen ? theme::TEXT : theme::TEXT_DIM, label);
  if (r.focused) {
    list->AddRect(ImVec2(inner.Min.x + 0.5f, inner.Min.y + 0.5f), ImVec2(inner.Max.x - 0.5f, inner.Max.y - 0.5f),
                  theme::col(theme::CYAN), 0.0f, 0, 1.0f);
  }
}

void busy(std::string_view label) {
  theme::busy_arc(8);
  gui::current().request_repaint_after(1.0 / 30);
  ImGui::TextUnformatted(label.data(), label.data() + label.size());
}

void header(const Listing& listing) {
  const std::string name = folder_name(listing.root);
  ImGui::PushFont(theme::font(gui::Family::Proportional, theme::SMALL_SIZE));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::TextUnformatted(name.data(), name.data() + name.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  // The hover test refers to the name just drawn, as popping styles submits no item. The tooltip
  // gives the full root, of which the label shows only the last folder.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", listing.root.c_str());
}

// Whether a window drawn above the current one (the diff window opens over the list) covers any
// of `rect`: the pointer may rest on the row's uncovered end, but its tooltip would stand over
// that window.
bool covered_from_above(const ImRect& rect) {
  ImGuiContext& g = *GImGui;
  const ImGuiWindow* own = g.CurrentWindow->RootWindow;
  // ImGui keeps its windows from back to front, so walking from the end meets the ones above
  // first; reaching the list's own window means nothing covers the row.
  for (int i = g.Windows.Size - 1; i >= 0; --i) {
    const ImGuiWindow* window = g.Windows[i];
    if (window == own) return false;
    // Uses last frame's activity because the diff window begins after the list within a frame and
    // is not yet active when the rows ask. Child windows are skipped, and so are tooltips, or the
    // row's own tooltip could count as cover and hide itself.
    if (!window->WasActive || window->Hidden || window->RootWindow == own ||
        (window->Flags & (ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_NoMouseInputs)))
      continue;
    if (window->Rect().Overlaps(rect)) return true;
  }
  return false;
}

// One file row; true when it was activated.
bool file_row(ImGuiID panel, const git_change_types::File& file, std::string_view scope, bool selected, bool narrow) {
  const std::string shown = shown_path(file.path, scope);
  // Derived from the full path rather than the row's position, so a row keeps its identity when
  // files appear or vanish above it.
  const ImGuiID id = ImHashStr(file.path.data(), file.path.size(), panel);
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect rect(at, ImVec2(at.x + width, at.y + (narrow ? 44.0f : 25.0f)));
  ImGui::ItemSize(rect.GetSize());
  // The row's space is reserved just before this, so a row scrolled out of view skips sensing and
  // painting without changing the height of the list.
  if (!ImGui::ItemAdd(rect, id)) return false;
  const theme::Response r = theme::sense_rect(rect, theme::Sense::Click, id);
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (selected) list->AddRectFilled(rect.Min, rect.Max, theme::col(theme::PRESSED));
  else if (r.hovered) list->AddRectFilled(rect.Min, rect.Max, theme::col(theme::HOVER));
  const std::string_view status = base::text::trim(file.status);
  paint_text(list, text_origin(rect, 4, 12), gui::Family::Monospace, 12.0f, status_colour(status), status);
  // A long path gives up its folders first, so that its file name stays whole; the hover says it all.
  const ImVec4 clip(rect.Min.x + 31, rect.Min.y, rect.Max.x, rect.Max.y);
  // The path starts 31 from the left, after the status letters, and stops 4 short of the right
  // edge: a row 300 wide leaves 265 for it.
  const std::string fitted = theme::fitted_path(shown, rect.GetWidth() - 31 - 4, gui::Family::Proportional, 12.0f);
  paint_text(list, text_origin(rect, 31, 12), gui::Family::Proportional, 12.0f, theme::TEXT, fitted, &clip);
  if (r.focused) list->AddRect(rect.Min, rect.Max, theme::col(theme::CYAN));
  if (r.hovered && !covered_from_above(rect)) ImGui::SetTooltip("%s", shown.c_str());
  return r.clicked;
}

void file_list(ImGuiID panel, const Listing& listing, std::optional<std::string>& selected, bool narrow) {
  if (listing.files.empty()) ImGui::TextUnformatted("No changes in this workspace.");
  for (const auto& file : listing.files) {
    // Compares the full path, not the shortened one on screen. A click replaces the selection
    // during the loop, so panel opens the new file's diff in the same frame.
    if (file_row(panel, file, listing.scope, selected && *selected == file.path, narrow)) selected = file.path;
  }
}

// The selected file's diff, in the window or the sheet; false once the user closed it.
bool selected_diff(ImGuiID panel, const std::string& path, const Listing& listing, bool narrow) {
  // Both layouts answer alike, true while the diff stays open, so panel handles closing in one
  // place.
  if (narrow) return compact_diff(panel, path, listing);
  char name[40];
  // ImGui takes a window's identity from "###" onward, so the title can name another file while
  // the window remains the same one.
  std::snprintf(name, sizeof name, "###git-diff-%08X", extend(panel, "diff"));
  const std::string title = "File changes · " + path + name;
  // Inside the application's window below its title bar, and kept there when the window shrinks;
  // opened again at the size the user gave it.
  theme::fit_next_window(title.c_str(), 850, 320, 580, name);
  bool open = true;
  if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    wide_content(panel, listing);
  }
  // End is due even when Begin returned false, for a window that is collapsed or clipped, unlike
  // EndPopup, which is due only after a pop-up that opened.
  ImGui::End();
  return open;
}

}  // namespace

ImVec2 content_area() { return ImGui::GetMainViewport()->WorkSize; }
// A width of exactly 700 counts as wide.
bool is_narrow(float content_width) { return content_width < narrow_width; }

theme::Color status_colour(std::string_view status) {
  if (status.find('M') != std::string_view::npos) return kStatusModified;
  if (status.find('D') != std::string_view::npos) return theme::AMBER;
  return theme::CYAN;
}

std::string folder_name(std::string_view root) {
  while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.remove_suffix(1);
  // Both kinds of slash separate folders: "/work/app/" gives "app" and "C:\work" gives "work". A
  // root made only of slashes gives an empty name.
  const auto cut = root.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? root : root.substr(cut + 1));
}

std::string shown_path(std::string_view path, std::string_view scope) {
  // The slash keeps scope "src" from matching "src2/a.cpp", while "src/a.cpp" shows as "a.cpp".
  // With an empty scope the prefix is "/", so a relative path stays whole.
  const std::string prefix = std::string(scope) + "/";
  return std::string(path.starts_with(prefix) ? path.substr(prefix.size()) : path);
}

ImGuiID switch_identity(std::string_view key) { return derive("history-or-changes", key); }
ImGuiID panel_identity(std::string_view key) { return derive("selected-git-file", key); }
ImGuiID extend(ImGuiID id, std::string_view part) { return ImHashStr(part.data(), part.size(), id); }

// Writes the same entry that switch_with_bleed reads at its start, so the choice shows when that
// switch is next drawn.
void choose_file_changes(std::string_view key) { memory().put<bool>(switch_identity(key), true); }

bool switch_with_bleed(std::string_view key, float bleed) {
  const ImGuiID id = switch_identity(key);
  // A key seen for the first time starts on "History".
  bool chosen = memory().get_or<bool>(id, false);
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = is_narrow(content_area().x) ? 44.0f : 32.0f;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Only the column's own width is reserved; the bleed is painted to the left of it and does not
  // shift the layout.
  ImGui::ItemSize(ImVec2(width, height));
  const ImRect bar(at.x - bleed, at.y, at.x + width, at.y + height);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // The window's clip would cut the bleed off, so the new one is wider on the left and, with the
  // last argument false, is not intersected with the old one.
  ImGui::PushClipRect(ImVec2(window->ClipRect.Min.x - bleed, window->ClipRect.Min.y), window->ClipRect.Max, false);
  ImDrawList* list = window->DrawList;
  list->AddRectFilled(bar.Min, bar.Max, theme::col(theme::WELL));
  list->AddRect(ImVec2(bar.Min.x + 0.5f, bar.Min.y + 0.5f), ImVec2(bar.Max.x - 0.5f, bar.Max.y - 0.5f),
                theme::col(theme::EDGE), 0.0f, 0, 1.0f);
  const float half = bar.GetWidth() / 2;
  const ImRect tabs[2] = {ImRect(bar.Min.x, bar.Min.y, bar.Min.x + half, bar.Max.y),
                          ImRect(bar.Min.x + half, bar.Min.y, bar.Max.x, bar.Max.y)};
  const char* labels[2] = {"History", "File changes"};
  // Both tabs sense before either is painted, so the one chosen this frame is drawn as chosen;
  // the right tab is handled last and wins when both were activated.
  theme::Response responses[2];
  for (int i = 0; i < 2; ++i) {
    const ImGuiID tab = extend(id, i == 0 ? "0" : "1");
    ImGui::ItemAdd(tabs[i], tab);
    responses[i] = theme::sense_rect(tabs[i], theme::Sense::Click, tab);
    if (responses[i].clicked) chosen = i == 1;
  }
  for (int i = 0; i < 2; ++i) paint_tab(responses[i], labels[i], chosen == (i == 1));
  ImGui::PopClipRect();
  memory().put<bool>(id, chosen);
  return chosen;
}

std::string shown_error(std::string_view error) {
  // Trimming is only for the test; an error with any words in it is returned with its spacing
  // intact.
  if (base::text::trim(error).empty()) return "Git failed without an error message.";
  return std::string(error);
}

void error_label(std::string_view error) {
  const std::string shown = shown_error(error);
  // A wrap position of 0 means the right edge of the content area, so long messages break there
  // instead of running out of view.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  ImGui::PopTextWrapPos();
}

void panel(std::string_view key, const ListingSource& source) {
  // Asks for a frame every second even without input, so the source is queried again and changes
  // to the files show up by themselves.
  gui::current().request_repaint_after(1.0);
  // The listing is read at once, so the source has to return one even while it is still working,
  // with `loading` set.
  const auto listing = source(std::nullopt);
  // Returning here or on an error leaves the remembered selection alone, so the diff comes back
  // once the listing is ready.
  if (listing->loading) return busy("Reading Git changes…");
  if (listing->error) return error_label(*listing->error);
  header(*listing);
  const ImGuiID id = panel_identity(key);
  const bool narrow = is_narrow(content_area().x);
  std::optional<std::string> selected;
  // Copied out of the memory, because the list may change the selection before it is written back
  // below.
  if (const auto* kept = memory().find<std::string>(id)) selected = *kept;
  ImGui::PushID(static_cast<int>(id));
  file_list(id, *listing, selected, narrow);
  ImGui::PopID();
  // The source is asked for a file's diff only when one is selected. The listing it returns is a
  // temporary that lives until the call ends, long enough for the reference passed on.
  if (selected && !selected_diff(id, *selected, *source(selected), narrow)) selected.reset();
  // Closing the diff erases the entry, so the next frame starts with no file selected and nothing
  // opens again.
  if (selected) memory().put<std::string>(id, *selected);
  else memory().erase(id);
}

}  // namespace git_changes_view
