#pragma once
// Plain toolkit widgets in the look's widget states: a resting widget lies on the raised fill
// with a hairline border, turns to the hover fill with a cyan border under the pointer, to the
// pressed fill with a pink border while held, and to the pressed fill with a violet border
// while its menu is open; text stays the text colour in every state and nothing grows.
// Dear ImGui 1.86 draws every frame border in one colour, so views draw buttons, check boxes,
// radio buttons, combo boxes and text fields through these functions, never directly.

#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "base/secret_bytes.hpp"
#include "theme/palette.hpp"

namespace theme {

enum class WidgetState { NonInteractive, Inactive, Hovered, Active, Open };

struct WidgetVisuals {
  Color fill;
  float border_width;
  Color border;
  float stroke_width;  // icons, check marks, arrows
  Color stroke;
  float rounding;
  float expansion;
};

// The look's table of widget states.
const WidgetVisuals& widget_visuals(WidgetState state);

// Empty room of `height` pixels below the last item.
inline void vertical_space(float height) { ImGui::Dummy(ImVec2(0, height)); }

bool button(const char* label, ImVec2 size = ImVec2(0, 0));
// A button filled with `fill` while the pointer is away from it; hovered, held or disabled it looks
// as every button does.
bool tinted_button(const char* label, Color fill, ImVec2 size = ImVec2(0, 0));
// A `button` that stands for one choice among others: a chosen one lies on the violet fill with a
// violet border, resting, under the pointer and held alike.
bool choice_button(const char* label, bool chosen, ImVec2 size = ImVec2(0, 0));
// The width of a `button` sized to its label.
float button_width(std::string_view label);
// Puts the next item, `width` wide, on the current line when it still fits before the window's
// content edge, else on the next line: a row of buttons wraps in a narrow panel.
void same_line_if_fits(float width);
bool checkbox(const char* label, bool* value);
// The toolkit identity of the box `checkbox(label, ...)` draws in the current ID scope: one for
// the whole label, whether the line's room cuts it or not.
ImGuiID checkbox_id(const char* label);
bool radio_button(const char* label, bool active);
// When true, draw the items and call ImGui::EndCombo().
bool begin_combo(const char* label, const char* preview, ImGuiComboFlags flags = 0);
// A combo box over `items`; true when the choice changed.
bool combo(const char* label, int* current, const std::vector<std::string>& items);
// Text fields lie in the deepest well; the border turns pink while the field is edited.
bool input_text(const char* label, std::string* text, ImGuiInputTextFlags flags = 0);
bool input_text_with_hint(const char* label, const char* hint, std::string* text, ImGuiInputTextFlags flags = 0);
// The busy spinner: an arc that turns with the toolkit's clock, in a square of 2 × radius + 2
// points placed like any widget. The caller asks for the repaints that keep it turning.
void busy_arc(float radius);

// A password field over a secret: the text is edited in the secret's own buffer, and the
// toolkit's copies of it (edit buffers, undo steps) are overwritten once the field is left.
bool secret_input_with_hint(const char* label, const char* hint, base::SecretText* text);
// Overwrites the toolkit's edit state when a password field owns it, even one still being
// edited: called when the view that holds such fields goes away.
void forget_secret_edit(ImGuiContext* context);
bool input_text_multiline(const char* label, std::string* text, ImVec2 size = ImVec2(0, 0),
                          ImGuiInputTextFlags flags = 0);
// The same field with a hint painted over it while it is empty and not being edited (the
// toolkit's multi-line field has none of its own).
bool input_text_multiline_with_hint(const char* label, const char* hint, std::string* text, ImVec2 size = ImVec2(0, 0),
                                    ImGuiInputTextFlags flags = 0);

}  // namespace theme
