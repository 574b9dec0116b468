#pragma once
// The inspector kit: the region that holds an inspector body with its dark ground, the rounded
// card with its gradient ground, the style of the controls inside it, captions, the status glyph
// with its word and the hand-drawn "Retire" button.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "theme/kit.hpp"

namespace theme::inspector {

// Runs `contents` in the parent's available rectangle over a vertical gradient from `ground` to
// #050505; the body takes the full width and the height its content used.
void bounded_content(Color ground, const std::function<void()>& contents);

// The states the status glyph shows, in their stored order.
enum class InspectorStatus : std::uint8_t { Running = 0, Idle = 1, Stopped = 2, Error = 3, Connecting = 4 };
std::string_view status_word(InspectorStatus state);
Color status_colour(InspectorStatus state);

// The card ground: a closed fan of 37 vertices (the centre, then four quarter arcs of nine),
// coloured by the card's gradient at each vertex.
struct Mesh {
  std::vector<ImVec2> points;
  std::vector<Color> colours;
  std::vector<std::uint16_t> indices;
};
Mesh rounded_ground(const ImRect& rect);
void paint(ImDrawList* list, const Mesh& mesh);

// The card's measures for an available width.
struct CardMeasure {
  float margin = 14;      // 14 from 340 points on, else 10
  float inner_width = 1;  // never below 1
};
CardMeasure card_measure(float available_width);
// The accent line's length on a card of this width: 0 below 32 points, at most 52.
float accent_length(float card_width);
// The ground's corner radius: 12, or half the card's smaller side.
float ground_radius(const ImRect& rect);

struct CardResponse {
  ImRect rect;
  bool hovered = false;
};
// One card under the id salt: the ground, border and accent are painted behind `contents`, which
// runs in the card's inner region under the control style.
CardResponse panel(std::string_view id_salt, const std::function<void()>& contents);

// The control style of the inspector, in force while the object lives.
class Controls {
 public:
  Controls();
  ~Controls();
  Controls(const Controls&) = delete;
  Controls& operator=(const Controls&) = delete;
  // The height of interactive widgets: 42 in a window narrower than 700 points, else 36.
  static float control_height(float window_content_width);

 private:
  int vars_ = 0;
  int colours_ = 0;
};

// A small caption at size 11 in #A9B2C2.
void caption(std::string_view text);

// The status glyph and its word; a turning spinner asks for a repaint after 33 ms.
void status(InspectorStatus state);

// Measures of the control style that Dear ImGui has no setting for: the square of check boxes
// and radio buttons, the height limit of a plain combo box's list, and the least height of a
// row in a select's list.
inline constexpr float icon_width = 16.0f;
inline constexpr float combo_list_limit = 260.0f;
inline constexpr float option_row_height = 38.0f;

// A check box of the control style: a 16-point square centred on the height of interactive
// widgets, then the label. True when clicked (the value is flipped).
bool check(const char* label, bool& value);
// A plain combo box of the control style; its list is at most 260 points tall. End it with
// ImGui::EndCombo() when it returns true.
bool begin_combo(const char* id, const char* preview);
// One row of a select's list (or of a combo's): the item width, at least 38 points tall, the
// label wrapped inside it; filled while selected, hovered or pressed. A click closes the list.
bool option(std::string_view label, bool selected);

// A captioned drop-down field with a turning chevron. `options` draws the list's rows and runs
// only while the list is open; the field's hover text is "{caption}: {selected}", with
// `hover_note` on a line below it when given. True while open. `list_min_width` widens the list
// beyond the field's width.
bool select(std::string_view id_salt, std::string_view caption, std::string_view selected,
            const std::function<void()>& options, float list_min_width = 0.0f, std::string_view hover_note = {});
// The list's height limit for a window content height: half of it, held to 80..280.
float list_height_limit(float window_content_height);

// The row of the three session pickers: side by side in equal columns from 300 points of
// available width on, stacked below that.
void triple(const std::function<void()>& model, const std::function<void()>& effort,
            const std::function<void()>& permissions);
inline constexpr float triple_min_width = 300.0f;
// Equal columns across the available width, one per cell, the gap being the item spacing; the
// cursor moves below the tallest.
void columns(std::initializer_list<const std::function<void()>*> cells);

// The red "Retire" button across the available width, 30 tall; a disabled one is dimmed and
// reports no click.
Response retire_button(bool enabled);

}  // namespace theme::inspector
