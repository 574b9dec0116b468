#pragma once
// Who holds the clipboard, asked of the window system apart from its text: this program's own
// clipboard is read through SDL, which answers it at once, and another program's through the
// clipboard's reader (gui/clipboard_reader.hpp), which never holds the frame and never takes the
// clipboard. Besides, whether an owner offers its clipboard as text at all, from its list of forms.

#include <chrono>
#include <optional>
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

// Whether the CLIPBOARD's owner on the X display named `display` offers the selection as text,
// from the list of forms (TARGETS) it answers with; none when there is no owner, or no list came
// within `limit`, or the owner let the clipboard go before it answered. Asked over a connection of
// its own, so that no event of the window's own connection is taken from it.
std::optional<bool> clipboard_offers_text(const std::string& display,
                                          std::chrono::milliseconds limit = std::chrono::seconds(1));
// The same for the display of `window`, when another program holds the clipboard: this program's
// own clipboard answers only between frames, never while the frame waits. None where the window
// system is not X11 or another program does not hold it.
std::optional<bool> clipboard_offers_text(SDL_Window* window, std::chrono::milliseconds limit);

}  // namespace gui
