#pragma once
// Taking a key press out of the frame's input before a widget sees it: the press leaves both
// the frame's events and the toolkit's key state, so a text field, a terminal and keyboard
// navigation all see the frame as if the key had not been pressed.

#include <cstdint>
#include <functional>

#include <imgui.h>

namespace gui {

class InputEvents;

// Decides from the modifiers held with a press whether it is taken.
using ModifierRule = std::function<bool(std::uint16_t modifiers)>;

// No Ctrl, Shift or Alt held.
bool no_modifiers(std::uint16_t modifiers);
bool ctrl_held(std::uint16_t modifiers);
bool shift_held(std::uint16_t modifiers);

// Removes every press of `key` in this frame whose modifiers satisfy `rule`; returns whether
// one was removed. Works on the current toolkit context. Keys without an SDL counterpart in the
// events are removed from the toolkit only.
bool take_key_presses(InputEvents& events, ImGuiKey key, const ModifierRule& rule);

// The modifiers the toolkit holds now, as the events' modifier bits.
std::uint16_t held_modifiers();

}  // namespace gui
