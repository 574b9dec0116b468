#pragma once
// Whether a program holds the clipboard, asked of the window system apart from its text. SDL 2
// on X11 reads a selection only when it arrives in one transfer: a large one, which its owner
// sends in increments, reads as no text at all, like an empty clipboard, although it is there.

struct SDL_Window;

namespace gui {

// True when the X11 CLIPBOARD selection has an owner (this window included); false where there is
// none or the window system is not X11.
bool clipboard_has_owner(SDL_Window* window);

}  // namespace gui
