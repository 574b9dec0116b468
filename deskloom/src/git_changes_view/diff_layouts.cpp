// The selected file's text in two layouts: side by side in the window, compact in the sheet.
//
// Both lay out only what is in view. The side-by-side rows keep their measured heights (a row
// not yet seen counts one line), so a diff of 2 MiB costs the visible rows a frame, not all of
// them; the compact lines all have one height.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <numeric>

#include "git_changes_view/git_changes_view.hpp"
#include "gui/context.hpp"
#include "theme/kit.hpp"
#include "theme/selectable_text.hpp"
#include "theme/widgets.hpp"

namespace git_changes_view {
namespace {

constexpr theme::Color kRemovedFill = theme::rgb(0x37181C);
constexpr theme::Color kAddedFill = theme::rgb(0x123024);
constexpr float kNumberSize = 11.0f;
constexpr float kCellSize = 12.0f;
constexpr float kLineSize = 12.5f;

// The parsed rows of one text and the heights measured at one width.
struct SplitCache {
  std::string text;
  SharedRows rows;
  // No layout has this width, so a fresh cache is measured before its heights or tops are first
  // read.
  float width = -1;
  // Heights hold the rows alone; the gap between rows is added only when tops are summed.
  std::vector<float> heights;
  std::vector<float> tops;  // tops[i]: the top of row i; tops.back(): the total height
  bool dirty = true;

  // Wrapping depends on the width, so every measured height is dropped for the one-line guess.
  // side_by_side puts the real height back for each row as it comes into view.
  void measure_from_scratch(float width_now, float line_height) {
    width = width_now;
    heights.assign(rows->size(), line_height);
    dirty = true;
  }
  // Sums the heights into row tops, and does nothing while no height has changed. Heights 16 and
  // 32 with a spacing of 4 give tops 0, 20 and 56, so the total includes the gap after the last
  // row. With no rows, tops is the single value 0, which keeps tops.back() valid.
  void settle(float spacing) {
    if (!dirty) return;
    tops.resize(heights.size() + 1);
    tops[0] = 0;
    for (std::size_t i = 0; i < heights.size(); ++i) tops[i + 1] = tops[i] + heights[i] + spacing;
    dirty = false;
  }
};

// The lines of one text and the width of the widest, found once per text.
struct LineCache {
  std::string text;
  std::vector<std::string_view> lines;  // slices of `text`
  float widest = 0;
  // Tells a cache never filled from one filled with an empty text, since both hold an empty
  // string.
  bool built = false;
};

gui::Memory& layout_memory() { return gui::current().memory(); }

// Height of the text wrapped at `wrap`. The width is raised to at least 1 because ImGui reads a
// wrap width of 0 as no wrapping, which would report one line for a column squeezed to nothing.
float text_height(ImFont* font, float size, std::string_view text, float wrap) {
  return font->CalcTextSizeA(size, FLT_MAX, std::max(wrap, 1.0f), text.data(), text.data() + text.size()).y;
}

// One cell inside its column; returns its height. The cell's text is selectable.
float cell(ImDrawList* list, ImVec2 at, float width, const DiffCell& c, theme::Color fill, const char* side) {
  ImFont* number_font = theme::font(gui::Family::Monospace, kNumberSize);
  ImFont* text_font = theme::font(gui::Family::Monospace, kCellSize);
  char number[24];
  const int length = std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(c.number));
  const float number_width = number_font->CalcTextSizeA(kNumberSize, FLT_MAX, 0, number, number + length).x;
  // The text starts right of its own number, so the wrap width varies with the digits. A number 21
  // wide in a column of 300 puts the text at 31 and leaves 300 - 31 - 4 = 265 to wrap in.
  const float text_x = 4 + number_width + 6;
  const float wrap = std::max(width - text_x - 4, 1.0f);
  // An empty line still takes one line of height. The extra 4 is the 2 points above the text and 2
  // below it.
  const float height = std::max(text_height(text_font, kCellSize, c.text, wrap), kCellSize) + 4;
  // The fill goes into the draw list first because later entries paint over earlier ones.
  if (c.changed) list->AddRectFilled(at, ImVec2(at.x + width, at.y + height), theme::col(fill));
  list->AddText(number_font, kNumberSize, ImVec2(at.x + 4, at.y + 2), theme::col(theme::TEXT_DIM), number,
                number + length);
  ImGui::SetCursorScreenPos(ImVec2(at.x + text_x, at.y + 2));
  // The identity comes from the side's name under the row index pushed by side_by_side, so the two
  // cells of a row and equal cells of different rows keep separate selections.
  theme::selectable_text(ImGui::GetID(side), c.text, {text_font, kCellSize, theme::TEXT, wrap});
  return height;
}

// Lays out one row at the cursor and returns its height.
float row(const DiffRow& r, float width) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  float height = 0;
  if (const auto* header = std::get_if<DiffRow::Header>(&r.kind)) {
    ImFont* font = theme::font(gui::Family::Monospace, kNumberSize);
    height = std::max(text_height(font, kNumberSize, header->line, width), kNumberSize);
    list->AddText(font, kNumberSize, at, theme::col(theme::TEXT_DIM), header->line.data(),
                  header->line.data() + header->line.size(), width);
  } else {
    const auto& pair = std::get<DiffRow::Pair>(r.kind);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // The gap is taken out before halving: a width of 608 with a spacing of 8 gives columns of
    // 300, the right one starting at 308.
    const float column = (width - spacing) / 2;
    if (pair.left) height = cell(list, at, column, *pair.left, kRemovedFill, "before");
    // The row is as tall as its taller cell. A missing side draws nothing and leaves its column
    // blank.
    if (pair.right)
      height = std::max(height, cell(list, ImVec2(at.x + column + spacing, at.y), column, *pair.right, kAddedFill, "after"));
    // Each cell moves the cursor to place its text, so it returns to the row's corner before the
    // whole row is reserved as one item.
    ImGui::SetCursorScreenPos(at);
  }
  ImGui::ItemSize(ImVec2(width, height));
  return height;
}

SplitCache& split_cache(ImGuiID id, const std::string& text) {
  auto& cache = layout_memory().get_or<SplitCache>(id, {});
  // The null check matters for an empty text, which equals the text of a new cache and would
  // otherwise never get its rows.
  if (!cache.rows || cache.text != text) {
    // Starting over also drops the heights and sets the width back to -1, so side_by_side measures
    // the new rows instead of using the heights of the old text.
    cache = SplitCache{};
    cache.text = text;
    cache.rows = std::make_shared<const DiffRows>(diff_rows(text));
  }
  return cache;
}

void before_after_labels() {
  const float half = ImGui::GetContentRegionAvail().x / 2;
  ImGui::PushFont(theme::font(gui::Family::Proportional, theme::SMALL_SIZE));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  const float left = ImGui::GetCursorPosX();
  ImGui::TextUnformatted("Before");
  // SameLine counts its offset from the window's edge, not from the cursor, hence the added left
  // position.
  ImGui::SameLine(left + half);
  ImGui::TextUnformatted("After");
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

LineCache& line_cache(ImGuiID id, const std::string& text) {
  auto& cache = layout_memory().get_or<LineCache>(id, {});
  if (cache.built && cache.text == text) return cache;
  cache = LineCache{};
  cache.built = true;
  cache.text = text;
  // The slices must point into the cache's own copy, since the caller's string may be gone by the
  // next frame. Changing cache.text without rebuilding the lines would leave them dangling.
  const std::string_view all = cache.text;
  ImFont* font = theme::font(gui::Family::Monospace, kLineSize);
  std::size_t at = 0;
  // "a\r\nb\n" gives "a" and "b": the carriage return goes only where a line feed follows it, and
  // a final line feed adds no empty last line.
  while (at < all.size()) {
    auto end = all.find('\n', at);
    std::string_view line = all.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    cache.lines.push_back(line);
    // Every line is measured here, once per text, because the sideways scroll range must cover
    // lines that are not in view.
    cache.widest = std::max(cache.widest, font->CalcTextSizeA(kLineSize, FLT_MAX, 0, line.data(), line.data() + line.size()).x);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return cache;
}

void line_list(ImGuiID id, const std::string& text) {
  const LineCache& cache = line_cache(id, text);
  ImGui::BeginChild(id, ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
  const float step = 20.0f + ImGui::GetStyle().ItemSpacing.y;
  const float scroll = ImGui::GetScrollY();
  const float view = ImGui::GetWindowHeight();
  const std::size_t first = std::min(cache.lines.size(), static_cast<std::size_t>(std::max(0.0f, scroll / step)));
  const std::size_t last = std::min(cache.lines.size(), first + static_cast<std::size_t>(view / step) + 2);
  ImFont* font = theme::font(gui::Family::Monospace, kLineSize);
  ImGui::PushFont(font);
  const float left = ImGui::GetCursorPosX();
  for (std::size_t i = first; i < last; ++i) {
    const std::string_view line = cache.lines[i];
    ImGui::SetCursorPos(ImVec2(left, static_cast<float>(i) * step));
    ImGui::PushID(static_cast<int>(i));
    theme::selectable_text(ImGui::GetID("line"), line, {font, kLineSize, compact_line_colour(line), 0});
    ImGui::PopID();
  }
  ImGui::PopFont();
  // Only visible lines were submitted, so an empty item as wide as the widest line, placed below
  // the last one, gives the child its full scroll range both ways.
  ImGui::SetCursorPos(ImVec2(left, static_cast<float>(cache.lines.size()) * step));
  ImGui::Dummy(ImVec2(cache.widest, 0));
  ImGui::EndChild();
}

void sheet_header(const std::string& path, bool& open) {
  // Leaves room for the 44-wide close button and 8 more; the path keeps at least 80 however narrow
  // the sheet is.
  const float label_width = std::max(ImGui::GetContentRegionAvail().x - 52, 80.0f);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImFont* font = theme::font(gui::Family::Proportional, theme::BODY_SIZE);
  const ImVec2 size = font->CalcTextSizeA(theme::BODY_SIZE, FLT_MAX, 0, path.data(), path.data() + path.size());
  const ImRect label(at, ImVec2(at.x + label_width, at.y + 44));
  ImGui::ItemSize(label.GetSize());
  // The label has no identity and takes no clicks; it is registered so that the hover test below
  // has an item to refer to.
  ImGui::ItemAdd(label, 0);
  ImGui::PushFont(font);
  ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), ImVec2(label.Min.x, label.GetCenter().y - size.y / 2),
                            ImVec2(label.Max.x, label.Max.y), label.Max.x, label.Max.x, path.data(),
                            path.data() + path.size(), &size);
  ImGui::PopFont();
  // Only a shortened path needs the tooltip. The test must stay ahead of the button, since it asks
  // about the last item submitted.
  if (size.x > label_width && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", path.c_str());
  ImGui::SameLine();
  if (theme::button("×##close-sheet", ImVec2(44, 44))) open = false;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Close file changes");
}

void sheet_body(ImGuiID sheet, const Listing& listing) {
  if (listing.loading) {
    theme::busy_arc(8);
    // The arc moves only when frames are drawn, so about 30 a second are requested while the
    // listing loads.
    gui::current().request_repaint_after(1.0 / 30);
    ImGui::TextUnformatted("Reading file changes…");
  } else if (listing.error) {
    error_label(*listing.error);
  } else if (listing.text) {
    // Copies the whole diff, not just the lines in view.
    if (theme::button("Copy diff")) gui::current().shell().copy_text(*listing.text);
    line_list(extend(sheet, "mobile-diff-lines"), *listing.text);
  }
}

// Whether the user closed the sheet from outside its content: a click on the dimmed backdrop, or
// Escape while it is the topmost pop-up.
bool dismissed_outside() {
  ImGuiContext& g = *GImGui;
  ImGuiWindow* sheet = ImGui::GetCurrentWindow();
  // While another pop-up stands over the sheet, a click outside belongs to that one and must not
  // close both.
  const bool topmost = !g.OpenPopupStack.empty() && g.OpenPopupStack.back().Window == sheet;
  if (escape_closes_current()) return true;
  // ImGui does not close a modal on a click outside it, so the click is tested here against the
  // sheet's rectangle.
  return topmost && ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !sheet->Rect().Contains(ImGui::GetIO().MousePos);
}

}  // namespace

bool escape_closes_current() {
  ImGuiContext& g = *GImGui;
  // Comparing root windows lets the test work from inside a child window too.
  const ImGuiWindow* current = ImGui::GetCurrentWindow()->RootWindow;
  const bool holds_keyboard = g.OpenPopupStack.empty()
                                  ? g.NavWindow && g.NavWindow->RootWindow == current
                                  : g.OpenPopupStack.back().Window == current;
  // Key repeat is off, so holding Escape counts as one press.
  return holds_keyboard && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
}

// Looks at the start of the line alone, without tracking hunks, so the "+++" and "---" file lines
// take the added and removed colours as well.
theme::Color compact_line_colour(std::string_view line) {
  if (line.starts_with('+')) return theme::GREEN;
  if (line.starts_with('-')) return theme::ROSE;
  if (line.size() >= 2 && line.starts_with("@@")) return theme::CYAN;
  return theme::TEXT;
}

ImVec2 compact_sheet_size(ImVec2 content) {
  // A content area of 400 by 800 gives 352 by 712; a width of 180 would give 132 and is held at
  // 160.
  return ImVec2(std::max(content.x - 48, 160.0f), std::max(content.y - 88, 160.0f));
}

void side_by_side(ImGuiID id, const std::string& text) {
  SplitCache& cache = split_cache(extend(id, "split"), text);
  before_after_labels();
  ImGui::BeginChild(extend(id, "split-scroll"), ImVec2(0, 0));
  const float width = ImGui::GetContentRegionAvail().x;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // The guess equals the height of a one-line cell, 12 + 4 = 16, so unwrapped rows need no
  // correction. This must run before settle, which sums whatever heights are there.
  if (width != cache.width) cache.measure_from_scratch(width, kCellSize + 4);
  cache.settle(spacing);
  const float scroll = ImGui::GetScrollY();
  const float bottom = scroll + ImGui::GetWindowHeight();
  // Finds the last row whose top is at or above the scroll offset. With tops 0, 20 and 56 and a
  // scroll of 30, the search passes both row tops and stepping back one gives row 1. The last
  // entry is the total, not a row, so it is left out; with no rows the index is held at 0 and the
  // loop does not run.
  const auto first_top = std::upper_bound(cache.tops.begin(), cache.tops.end() - 1, scroll);
  std::size_t i = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, first_top - cache.tops.begin() - 1));
  const float left = ImGui::GetCursorPosX();
  const float origin = ImGui::GetCursorPosY();
  const DiffRows& rows = *cache.rows;
  for (; i < rows.size() && cache.tops[i] < bottom; ++i) {
    ImGui::SetCursorPos(ImVec2(left, origin + cache.tops[i]));
    ImGui::PushID(static_cast<int>(i));
    const float height = row(rows[i], width);
    ImGui::PopID();
    // Differences of up to half a point are ignored, so rounding does not force a new sum each
    // frame. Tops stay as they were during the loop, and a corrected height moves the rows below
    // it from the next frame on.
    if (std::abs(height - cache.heights[i]) > 0.5f) {
      cache.heights[i] = height;
      cache.dirty = true;
    }
  }
  // Settles again so that the scroll range set below already includes the heights found in this
  // frame.
  cache.settle(spacing);
  ImGui::SetCursorPos(ImVec2(left, origin + cache.tops.back()));
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::EndChild();
}

void wide_content(ImGuiID panel, const Listing& listing) {
  if (listing.loading) {
    theme::busy_arc(8);
    gui::current().request_repaint_after(1.0 / 30);
  } else if (listing.error) {
    error_label(*listing.error);
  } else if (listing.text) {
    side_by_side(panel, *listing.text);
  }
}

bool compact_diff(ImGuiID panel, const std::string& path, const Listing& listing) {
  const ImGuiID sheet = extend(panel, "mobile-diff");
  char name[32];
  std::snprintf(name, sizeof name, "##git-sheet-%08X", sheet);
  // Opens the sheet whenever it is not open, so it lasts as long as the caller keeps calling.
  // After a false result the caller must drop the selection, or the next call opens it again.
  if (!ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
  const ImVec2 content = content_area();
  const ImVec2 size = compact_sheet_size(content);
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->GetWorkCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // Margins of 12 left, right and top and none below: the line list reaches the sheet's foot.
  ImGui::SetNextWindowSize(ImVec2(size.x + 24, size.y + 12), ImGuiCond_Always);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, theme::col(theme::VOID));
  ImGui::PushStyleColor(ImGuiCol_Border, theme::col(theme::EDGE));
  ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, IM_COL32(0, 0, 0, 100));
  bool open = true;
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar;
  if (ImGui::BeginPopupModal(name, nullptr, flags)) {
    if (dismissed_outside()) open = false;
    // The window padding has no vertical part, so the top margin is made by hand.
    ImGui::SetCursorPosY(12);
    sheet_header(path, open);
    sheet_body(sheet, listing);
    // The close button, the backdrop and Escape all only clear `open`, so the pop-up is closed in
    // one place after its content is drawn.
    if (!open) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  // The styles were pushed before the pop-up began, so they are popped even when it did not draw:
  // three colours and four variables, matching the pushes above.
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar(4);
  return open;
}

}  // namespace git_changes_view
