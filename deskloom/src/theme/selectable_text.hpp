#pragma once
// A label whose text the user can select and copy, drawn in place like any label and wrapped as
// wrapped labels are: a press puts the selection's start, a drag or a Shift+press moves its end,
// a double press selects the whole text, and while it holds the selection Ctrl+A selects all of
// it and Ctrl+C puts the selected part on the clipboard through the shell. What is copied is the
// text itself: the breaks of its wrapping are not in it. One selection at a time: a press on
// another such label, or anywhere else, moves or ends it.

#include <cstddef>
#include <string_view>

#include <imgui.h>

#include "theme/palette.hpp"

namespace theme {

struct SelectableTextStyle {
  ImFont* font = nullptr;  // the current font when null
  float size = 0;          // the font's own size when 0
  Color colour = TEXT;
  float wrap = 0;  // the width at which the text wraps; 0 or less: it never wraps
};

// Lays out the text at the cursor as one item with identity `id` and returns its size.
ImVec2 selectable_text(ImGuiID id, std::string_view text, const SelectableTextStyle& style);

}  // namespace theme
