#pragma once
// Keyboard input for the terminal that holds the keyboard: typed text, named keys, pastes, copy
// requests for its own selection and Shift+PageUp/PageDown for the scrollback. The events that
// become terminal input leave the frame's input, so no text field of the shell also sees them. A
// write the terminal refuses (a paste beyond its bound), and a paste whose clipboard text could not
// be read, are told in the status line and posted as the terminal's notice, which its screen shows.

#include <optional>
#include <string>
#include <vector>

#include "gui/context.hpp"
#include "terminal/terminal.hpp"
#include "terminal_view/terminal_view.hpp"

namespace shell {

// Said in the same places for a paste whose clipboard has an owner but gave no text.
inline constexpr const char* unreadable_paste_sentence =
    "The clipboard's text could not be read; a paste holds at most 16 KiB";
// And for a paste whose clipboard's owner offers it in no text form (a copied image).
inline constexpr const char* no_text_paste_sentence = "The clipboard holds no text to paste.";

// The sentence of a paste that brought no text and that no terminal took out of the frame's input
// (a text field asked for it, or the terminal that did no longer holds the keyboard), or of a text
// that came for a field or terminal that no longer holds the keyboard: the status line says it.
// None when there is none.
std::optional<std::string> unrouted_paste_sentence(const std::vector<gui::InputEvent>& events);

// True when some input reached the terminal in this frame; `status` is given a refusal's sentence
// and left as it was otherwise.
bool route_terminal_keys(gui::Context& context, terminal::Terminal& terminal, terminal_view::Selection& selection,
                         terminal_view::InputNotice& notice, bool& focus, std::string& status);

}  // namespace shell
