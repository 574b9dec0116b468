#pragma once
// Drawing of the notification strip: a bottom panel 78 points high with the summary column at
// its left, a scrolling row of cards and the toggle between the first twelve cards and all.
// Drawing changes no application state: every click becomes a queued action or a request flag
// that the application carries out after the panel was drawn. Every text on a card, a button or
// in the summary column is laid out on one line and ellipsized, so a long provider text never
// widens a card or the strip; only the status line wraps, over the rows the column has left,
// so that a refusal reads whole in a narrow column.
//
// Besides the actions, the drawing reports where it put each piece (the frame's layout), which
// tests and the window probes read.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/context.hpp"
#include "gui/text_layout.hpp"
#include "notification_strip/notification_strip.hpp"
#include "theme/palette.hpp"

namespace notification_strip {

inline constexpr float panel_height = 78.0f;
inline constexpr float panel_margin_x = 14.0f;
inline constexpr float panel_margin_y = 6.0f;

// Widths of the row's parts for the available width W.
struct Geometry {
  float card = 0;
  float toggle = 0;
  float summary = 0;
  float cards = 0;
};
Geometry geometry(float width, std::size_t hidden, bool expanded);

struct StripInputs {
  const std::vector<NotificationCard>* cards = nullptr;
  std::size_t hidden = 0;
  bool expanded = false;
  bool remote = false;
  Counts counts;
  std::string status;
};

struct DrawnButton {
  std::string label;
  std::string hover;
  gui::Rect rect;
};

struct DrawnCard {
  std::string key;
  std::string title;
  std::string body;
  gui::Rect rect;
  std::vector<DrawnButton> buttons;
};

// Where one frame put the strip's parts, in screen points.
struct StripLayout {
  gui::Rect panel;
  Geometry geometry;
  std::string counts_line;
  std::string status_line;  // as drawn (its rows joined by line breaks); empty when none
  std::optional<gui::Rect> status_rect;
  std::string empty_label;  // "No pending notifications." or the remote note; empty with cards
  gui::Rect scroll_area;
  std::vector<DrawnCard> cards;
  std::optional<DrawnButton> toggle;
};

struct StripOutputs {
  std::vector<StripAction> actions;
  bool toggle_requested = false;
  bool error_details_requested = false;
  StripLayout layout;
};

// The whole panel at `rect` (the strip's place at the bottom of the window or of an area).
StripOutputs strip_panel(const gui::Rect& rect, const StripInputs& inputs);

// The row inside the panel, at the cursor of the current window, `width` points wide.
StripOutputs strip_row(float width, const StripInputs& inputs);

// The summary column, `height` points high; true when the status line was clicked.
bool summary_column(float width, float height, const Counts& counts, const std::string& status, bool remote,
                    StripLayout& layout);

// The inner width of a card: `base` (the geometry's card width), or more when the card's button
// row needs it to show this application's own labels ("Approve for session", …) whole. Buttons
// take the width of their labels; a provider's label (a permission option's name) takes the room
// that is left and is cut, so it never widens a card. Where an approval's first two answers need
// more than `room` (the widest card the strip's area shows whole), its row holds fewer and "Open",
// and `card_ui` at the width this gives draws the same row.
float card_width(const NotificationCard& card, float base, float room = std::numeric_limits<float>::infinity());

// One card of the given inner width; its clicks are appended to `actions`.
DrawnCard card_ui(const NotificationCard& card, float card_width, std::vector<StripAction>& actions);

struct ButtonResponse {
  bool clicked = false;
  bool hovered = false;
  gui::Rect rect;
  std::string label;  // as drawn
};
ButtonResponse keyed_button(std::string_view salt, std::string_view label, theme::Color text, float width);

// One line of text at `size`, white space collapsed, cut with "…" to fit `max_width`.
gui::TextLayout ellipsized(std::string_view text, float size, theme::Color colour, float max_width);
std::string ellipsized_text(std::string_view text, float size, theme::Color colour, float max_width);

// The "Error details" window while `details` holds a text; clears it when the window is closed.
void error_details_window(std::optional<std::string>& details);

// The counts line of the summary column.
std::string counts_line(const Counts& counts, bool remote);

}  // namespace notification_strip
