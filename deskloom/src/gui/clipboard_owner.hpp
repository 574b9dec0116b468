#pragma once
// Who holds the clipboard, asked of the window system apart from its text. SDL 2 on X11 reads a
// selection only when it arrives in one transfer: a large one, which its owner sends in increments,
// reads as no text at all, like an empty clipboard, although it is there. An owner that offers no
// text form at all (a copied image) reads the same way; its list of forms tells the two apart. An
// owner that never answers would hold SDL's read for a second, after which SDL takes the clipboard
// itself, empty: its list of forms, asked first within a short limit, tells that too.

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
