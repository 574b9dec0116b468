#pragma once
// What a frame laid out, as the toolkit saw it: every item it was handed (each button, selectable,
// combo, check box, field, tab and text, the project's own widgets too) with its rectangle and the
// clip it was drawn under, and every run of text with its whole extent and its clip. The test
// program links the toolkit's ItemAdd and ImDrawList::AddText through wrappers (--wrap, for
// deskloom_tests alone) that report here while a recording is open; the program itself is linked
// as it always is.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

namespace layout_probe {

struct Item {
  ImGuiWindow* window = nullptr;
  ImGuiID id = 0;  // 0 for text and spacing, which take no input
  ImRect rect;
  ImRect clip;  // the window's clip as the item was added
  ImGuiItemFlags flags = 0;  // the item's own and those it was added with (a text field's Inputable)
  // The label it was made with, what precedes "##" (or the "##" identifier where nothing does),
  // for the toolkit's labelled widgets; else the first text drawn after it in its window while it
  // was the last item there. Empty for a control that drew no text.
  std::string label;
  // Whether the label is one the item drew (a label that is hidden draws nothing).
  bool label_drawn = false;
};

struct Text {
  ImDrawList* list = nullptr;
  std::string text;
  ImRect rect;  // the whole text as its font sets it
  ImRect clip;  // the draw list's clip, narrowed by the fine clip the text was given
  int item = -1;  // the last item added in the list's window before it, if any
};

struct Recording {
  std::vector<Item> items;
  std::vector<Text> texts;
};

// Controls are named by the labels of the widgets that made them: the toolkit's buttons,
// selectables, check boxes, radio buttons, combos, fields and menus are wrapped too.
// Records what the toolkit is handed from now on, in this thread, until `stop`.
void start();
Recording stop();

// The rules a whole window keeps, judged on the recording of its last frame while the toolkit's
// context of that frame is current; one plain sentence for each fault:
// - no control (an item that takes input) and no text is cut or hidden where its window cannot
//   scroll to it, or where only a sideways scroll that shows no bar reaches it (Shift and the
//   wheel), and no label is wider than the control it is drawn in;
// - no card or row that takes the pointer is drawn with none of its content;
// - no two controls, no two texts and no text and a control that is not its own overlap, among the
//   window's side-by-side panels or inside one dialog or menu;
// - no control or text of a panel lies under another window of that panel, which would take the
//   pointer there;
// - dialogs lie inside the work area below the title bar, menus and hovers inside the display;
// - a hover lies over no text or control of a dialog or menu;
// - the controls kept in view show whole, and those kept whole are never shown in part.
struct Rules {
  float title_bar_height = 0;
  float tolerance = 1.5f;
  // Windows (by a part of their identifier) whose controls show whole without scrolling where
  // any part of them shows: what the user came to answer is never a sliver.
  std::vector<std::string> unscrolled;
  // Windows that the user pans in any direction (the campus's floor): nothing in them is lost.
  std::vector<std::string> pannable;
  // The least shown size of a card or row, below which an area that takes the pointer and shows
  // nothing is a grip or an edge.
  ImVec2 least_row = ImVec2(64, 16);
  // Controls (by label) that show whole wherever their window shows, scrolled or not: what a short
  // panel keeps in view.
  std::vector<std::string> kept_in_view;
  // Controls (by label) that show whole or not at all, scrolled or not: never cut by a scroll.
  std::vector<std::string> kept_whole;
};
std::vector<std::string> faults(const Recording& recording, const Rules& rules);

// Every shown item and text of the recording, a line each with its window, rectangle and clip,
// for reading a fault's surroundings.
std::string describe(const Recording& recording);

// The colour of the last solid shape (no glyph, no picture) that `list` painted over `point`: the
// fill a control is drawn on. None where nothing solid covers it.
std::optional<ImU32> fill_under(const ImDrawList* list, ImVec2 point);

// The root windows of the frame's side-by-side panels (title bar, sidebar, main area, inspectors,
// notification strip and their overlays), as `faults` tells them from dialogs, menus and hovers.
bool is_panel(const ImGuiWindow* root);

}  // namespace layout_probe
