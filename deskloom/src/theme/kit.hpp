#pragma once
// What every drawing function of the theme shares: allocating space at the layout cursor with
// a sense, the response of that space, colours for the draw list, and shape slots that keep
// a ground beneath content that is drawn before the ground's size is known.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/fonts.hpp"
#include "gui/text_layout.hpp"
#include "theme/palette.hpp"

namespace theme {

enum class Sense { Hover, Click, Drag };

struct Response {
  ImGuiID id = 0;
  ImRect rect;
  bool hovered = false;
  bool held = false;          // primary button down on it
  bool clicked = false;       // primary click, or Enter/Space while focused
  bool focused = false;       // keyboard focus shown
  bool drag_started = false;
  bool dragged = false;
};

inline ImU32 col(Color c) { return to_im(c); }

// The pointer is over `rect` within the current window and its clip rectangle.
bool pointer_over(const ImRect& rect);

// True while `id` has keyboard focus with its focus outline showing.
bool has_keyboard_focus(ImGuiID id);

// Takes `size` at the layout cursor and senses it. Hover-only space gets no identity.
Response allocate(ImVec2 size, Sense sense, ImGuiID id = 0);
// Senses an already placed rectangle (no layout space is taken).
Response sense_rect(const ImRect& rect, Sense sense, ImGuiID id);

ImFont* font(gui::Family family, float size);

// The text styles of the look and the font each is drawn in.
enum class TextStyle { Small, Body, Button, Monospace, Heading };
struct StyleFont {
  ImFont* font;
  float size;
};
StyleFont style_font(TextStyle style);
gui::TextLayout line(std::string_view text, gui::Family family, float size, Color colour);
// One line of `text`, cut with "…" where it is wider than `width` (infinite: the line whole).
gui::TextLayout fitted_line(std::string_view text, gui::Family family, float size, Color colour, float width);
gui::TextLayout layout(const std::vector<gui::TextSection>& sections, const gui::LayoutOptions& options);
// The text on one line in the toolkit's current font, or its longest beginning with "…" that is no
// wider than `width` ("…" alone where nothing more fits); with `keep` at the end, its longest
// ending after "…" (a path that keeps its last folder's name).
enum class Keep { Start, End };
std::string fitted_text(std::string_view text, float width, Keep keep = Keep::Start);
// A path on one line in the font of `family` at `size`: whole where it fits, else its folders cut
// with "…" from their end so that the file name after the last "/" stays whole
// ("src/very/lo…/lane.rs"), and only the name cut at its end where not even "…/" and the name fit.
std::string fitted_path(std::string_view path, float width, gui::Family family, float size);

// Content inside margins; the response covers the frame's whole rectangle. `min_width`
// makes the frame at least that wide (inner width, margins excluded).
struct Margin {
  float left = 0, right = 0, top = 0, bottom = 0;
};
ImRect frame(const Margin& inner, float min_inner_width, const std::function<void()>& content);

// Reserves `count` shapes beneath whatever is drawn until `finish`; slot i is filled by
// drawing after `paint(i)`. Slots can nest.
class Slots {
 public:
  Slots(ImDrawList* list, int count);
  ~Slots();
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  void paint(int slot);
  void finish();
  ImDrawList* list() const { return list_; }

 private:
  ImDrawList* list_;
  ImDrawListSplitter splitter_;
  int count_;
  bool merged_ = false;
};

// The painter is fully faded: slots stay empty.
bool painter_invisible();

// A closed outline drawn inside the rectangle (the stroke does not grow it).
void stroke_inside(ImDrawList* list, const ImRect& rect, float rounding, float width, Color colour);

// Runs `body` with the horizontal item spacing replaced.
void with_item_spacing(ImVec2 spacing, const std::function<void()>& body);

// Runs `body` with the current window's lines ending at `right` (screen x): widgets that take the
// available width or wrap at the region's edge stop there instead of at the window's margin.
void with_right_edge(float right, const std::function<void()>& body);

}  // namespace theme
