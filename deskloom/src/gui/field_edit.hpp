#pragma once
// Edits of a toolkit text field made from outside its frame, through the field's own edit state: the
// toolkit keeps its own copy of the text of the field that holds the keyboard, takes the frame's
// typing into that copy and writes it back to the field's text as the field draws. An edit made
// there before the field draws is kept, and what is typed in the same frame lands after it. Each
// edit is one step of the field's undo history, as the field's own paste is.

#include <string_view>
#include <vector>

#include <imgui.h>

struct ImGuiContext;
struct ImGuiInputTextState;

namespace gui {

// The characters of `text` (UTF-8, up to a NUL) that a field with `flags` takes from a paste: line
// breaks only into a multi-line field, tabs only where the field takes them, no other control
// character. The program's fields use no character filters of their own.
std::vector<ImWchar> field_characters(std::string_view text, ImGuiInputTextFlags flags);

// The edit state of `field` when that field holds the keyboard (current toolkit context); else null.
ImGuiInputTextState* held_field_state(ImGuiID field);

// Replaces `removed` characters at `at` of the field's text by `inserted`; the cursor ends after
// them where it stood at or after the place (typing goes on where it was), the selection is dropped.
// `flags` are the field's own (the toolkit keeps them only while the field draws). False, and
// nothing changed, when the field is read-only or its text would not fit its buffer.
bool edit_field(ImGuiInputTextState& state, ImGuiInputTextFlags flags, int at, int removed,
                const std::vector<ImWchar>& inserted);

// Types a pasted text (UTF-8) into the field: the characters of it that the field takes (as
// `field_characters`) replace `removed` characters at `at`, as `edit_field` does. The number of
// characters typed in; 0, and nothing changed, when the field takes none of them or refuses them.
int paste_into_field(ImGuiInputTextState& state, ImGuiInputTextFlags flags, int at, int removed, std::string_view text);

// Puts `text` in place of the whole text of `field` (drawn with `flags`), which holds the keyboard,
// before the field draws in this frame; the cursor at the end, or where it was (`keep_cursor`, held
// to the new text).
bool replace_field_text(ImGuiID field, ImGuiInputTextFlags flags, std::string_view text, bool keep_cursor);

// After a frame: the toolkit's edit state keeps no more room than the field that holds the keyboard
// needs for its text, and none once no field holds it (the next field to take the keyboard reads its
// text afresh). The toolkit grows its copies of the text for a paste and never gives the room back:
// a paste of 64 MiB deleted again would go on holding several hundred megabytes.
void fit_field_state(ImGuiContext& context);

}  // namespace gui
