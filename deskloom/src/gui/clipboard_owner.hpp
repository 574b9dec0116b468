#pragma once
// Whether a program holds the clipboard, asked of the window system apart from its text. SDL 2
// on X11 reads a selection only when it arrives in one transfer: a large one, which its owner
// sends in increments, reads as no text at all, like an empty clipboard, although it is there.
// An owner that offers no text form at all (a copied image) reads the same way; its list of
// forms tells the two apart.

#include <optional>
#include <string>

struct SDL_Window;

namespace gui {

// True when the X11 CLIPBOARD selection has an owner (this window included); false where there is
// none or the window system is not X11.
bool clipboard_has_owner(SDL_Window* window);

// Whether the CLIPBOARD's owner on the X display named `display` offers the selection as text,
// from the list of forms (TARGETS) it answers with; none when there is no owner or no list came
// within a second. Asked over a connection of its own, so that no event of the window's own
// connection is taken from it.
std::optional<bool> clipboard_offers_text(const std::string& display);
// The same for the display of `window`; none where the window system is not X11.
std::optional<bool> clipboard_offers_text(SDL_Window* window);

}  // namespace gui
