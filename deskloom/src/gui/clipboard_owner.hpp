#pragma once
// Who holds the clipboard, asked of the window system apart from its text: this program's own
// clipboard is read through SDL, which answers it at once, and another program's through the
// clipboard's reader (gui/clipboard_reader.hpp), which never holds the frame and never takes the
// clipboard.

#include <string>

struct SDL_Window;

namespace gui {

enum class ClipboardHolder {
  nobody,           // no program holds the X11 CLIPBOARD selection, or the window system is not X11
  this_program,     // SDL holds it for this program (a copy of ours, or an empty one SDL took)
  another_program,
};
ClipboardHolder clipboard_holder(SDL_Window* window);
// The name of the X display `window` is on; empty where the window system is not X11.
std::string clipboard_display(SDL_Window* window);

}  // namespace gui
