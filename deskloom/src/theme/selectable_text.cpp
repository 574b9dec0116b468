/*
 * Lays out a label row by row, turns the pointer's position into a byte offset in its text, and
 * draws the selected part behind the glyphs. All labels share one selection, kept in the current
 * context's memory and marked with its owner's ID, so a press on one label takes it from another.
 * Within a frame the order matters: rows are built first, then the press and drag move the ends,
 * the ends are clamped to the text, keys act on them, and drawing comes last.
 */
#include "theme/selectable_text.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "gui/context.hpp"
#include "theme/kit.hpp"

namespace theme {
namespace {

// Who holds the selection, and its two ends as byte offsets into that label's text.
struct Selection {
  // 0 means that no label holds the selection.
  ImGuiID owner = 0;
  // The anchor stays where the press began and the caret follows the pointer, so either may be the
  // larger; users take the min and max.
  std::size_t anchor = 0;
  std::size_t caret = 0;
};

Selection& selection() {
  static const ImGuiID key = ImHashStr("theme-selectable-text");
  return gui::current().memory().get_or<Selection>(key, {});
}

// A half-open byte range. Line feeds and the blanks skipped at a wrap lie in no row, so one row's
// end may be below the next one's begin.
struct Row {
  std::size_t begin, end;
};

// The rows the toolkit's wrapped text would make of `text`: broken at line feeds and where a word
// no longer fits, the blanks after a wrap skipped.
std::vector<Row> rows_of(std::string_view text, ImFont* font, float scale, float wrap) {
  // There is at least one row, even for empty text, and a trailing line feed adds an empty one:
  // "ab\n" gives 0-2 and 3-3.
  std::vector<Row> rows;
  const char* const start = text.data();
  const char* s = start;
  const char* const end = s + text.size();
  while (true) {
    const char* line_end = static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(end - s)));
    if (!line_end) line_end = end;
    if (wrap <= 0 || s == line_end) {
      rows.push_back({static_cast<std::size_t>(s - start), static_cast<std::size_t>(line_end - start)});
    } else {
      while (s < line_end) {
        const char* cut = font->CalcWordWrapPositionA(scale, s, line_end, wrap);
        // Where not even one character fits the width, one is taken anyway; otherwise the loop
        // would not move on.
        if (cut <= s) {
          unsigned int c = 0;
          cut = s + std::max(ImTextCharFromUtf8(&c, s, line_end), 1);
        }
        rows.push_back({static_cast<std::size_t>(s - start), static_cast<std::size_t>(cut - start)});
        s = cut;
        while (s < line_end && (*s == ' ' || *s == '\t')) ++s;
      }
    }
    if (line_end == end) break;
    s = line_end + 1;
  }
  return rows;
}

float width_of(ImFont* font, float size, std::string_view text, std::size_t from, std::size_t to) {
  return font->CalcTextSizeA(size, FLT_MAX, 0, text.data() + from, text.data() + to).x;
}

// The byte offset nearest to `x` points from the start of the row.
std::size_t offset_at(ImFont* font, float scale, std::string_view text, const Row& row, float x) {
  float at = 0;
  std::size_t i = row.begin;
  while (i < row.end) {
    unsigned int c = 0;
    // Steps by whole UTF-8 characters, so an offset does not fall inside one; the minimum of 1
    // keeps the loop moving.
    const int length = std::max(ImTextCharFromUtf8(&c, text.data() + i, text.data() + row.end), 1);
    const float advance = font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
    // The middle of a character decides: with advances of 8, x = 11 gives the start of the second
    // character and x = 13 its end.
    if (x < at + advance / 2) return i;
    at += advance;
    i += static_cast<std::size_t>(length);
  }
  return row.end;
}

}  // namespace

ImVec2 selectable_text(ImGuiID id, std::string_view text, const SelectableTextStyle& style) {
  ImFont* font = style.font ? style.font : ImGui::GetFont();
  const float size = style.size > 0 ? style.size : font->FontSize;
  const float scale = size / font->FontSize;
  const std::vector<Row> rows = rows_of(text, font, scale, style.wrap);
  float widest = 0;
  for (const Row& r : rows) widest = std::max(widest, width_of(font, size, text, r.begin, r.end));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 extent(widest, size * static_cast<float>(rows.size()));
  // The hit area spans the whole wrap width, so a press to the right of a short row still counts,
  // while the layout gets only the text's own extent.
  const ImRect rect(at, ImVec2(at.x + std::max(extent.x, style.wrap > 0 ? style.wrap : extent.x), at.y + extent.y));
  ImGui::ItemSize(extent);
  if (!ImGui::ItemAdd(rect, id)) return extent;

  ImGuiContext& g = *GImGui;
  Selection& chosen = selection();
  const bool hovered = ImGui::ItemHoverable(rect, id);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
  const auto offset_under_mouse = [&] {
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    // Rows are exactly one size high: at size 14, 30 points down is row 2. Above the text gives
    // its start and below it its end, so a drag out of the label selects up to that end.
    const float row = std::floor((mouse.y - at.y) / size);
    if (row < 0) return std::size_t{0};
    if (row >= static_cast<float>(rows.size())) return text.size();
    return offset_at(font, scale, text, rows[static_cast<std::size_t>(row)], mouse.x - at.x);
  };
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
    if (hovered) {
      const std::size_t under = offset_under_mouse();
      if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
        // The active ID is not taken here, since the drag step below would move the caret back to
        // the pointer in this same frame.
        chosen = {id, 0, text.size()};
      } else if (ImGui::GetIO().KeyShift && chosen.owner == id) {
        chosen.caret = under;
      } else {
        chosen = {id, under, under};
        // Being active keeps the drag with this label after the pointer leaves it.
        ImGui::SetActiveID(id, ImGui::GetCurrentWindow());
        ImGui::SetFocusID(id, ImGui::GetCurrentWindow());
      }
    } else if (chosen.owner == id) {
      // Only the owner clears the selection, so a label drawn later does not wipe one that another
      // label took earlier in the frame.
      chosen = {};
    }
  }
  if (g.ActiveId == id) {
    if (ImGui::IsMouseDown(ImGuiMouseButton_Left))
      chosen.caret = offset_under_mouse();
    else
      ImGui::ClearActiveID();
  }
  // A text the label was given anew may be shorter than the one the selection was made in.
  if (chosen.owner == id) {
    // Must come before the copy below: substr throws when its start is past the end of the text.
    chosen.anchor = std::min(chosen.anchor, text.size());
    chosen.caret = std::min(chosen.caret, text.size());
  }
  const bool holds = chosen.owner == id;
  // Keys go to the label only while no field is being edited.
  const bool keys_free = g.ActiveId == 0 || g.ActiveId == id;
  if (holds && keys_free && ImGui::GetIO().KeyCtrl) {
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_A), false)) chosen = {id, 0, text.size()};
    const std::size_t first = std::min(chosen.anchor, chosen.caret);
    const std::size_t last = std::max(chosen.anchor, chosen.caret);
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_C), false) && last > first)
      gui::current().shell().copy_text(std::string(text.substr(first, last - first)));
  }

  ImDrawList* list = ImGui::GetWindowDrawList();
  // Taken again because Ctrl+A may just have moved the ends. Without the selection both are 0 and
  // no row is highlighted.
  const std::size_t first = holds ? std::min(chosen.anchor, chosen.caret) : 0;
  const std::size_t last = holds ? std::max(chosen.anchor, chosen.caret) : 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const ImVec2 row_at(at.x, at.y + size * static_cast<float>(i));
    // The blanks a wrap skips after a row belong to that row's highlight.
    const std::size_t row_last = i + 1 < rows.size() ? rows[i + 1].begin : text.size();
    if (last > first && first < row_last && last > r.begin) {
      const std::size_t from = std::max(first, r.begin);
      const std::size_t to = std::min(last, r.end);
      const float x0 = width_of(font, size, text, r.begin, from);
      // An empty row, or one touched only in its skipped blanks, has no width here and shows just
      // the strip added next.
      float x1 = to > from ? width_of(font, size, text, r.begin, to) : x0;
      if (last > r.end) x1 += size * 0.3f;  // the selection runs on past the row's end
      list->AddRectFilled(ImVec2(row_at.x + x0, row_at.y), ImVec2(row_at.x + x1, row_at.y + size),
                          ImGui::GetColorU32(ImGuiCol_TextSelectedBg));
    }
    list->AddText(font, size, row_at, col(style.colour), text.data() + r.begin, text.data() + r.end);
  }
  return extent;
}

}  // namespace theme
