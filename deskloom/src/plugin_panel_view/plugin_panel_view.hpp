#pragma once
// Draws a plugin's panel document in the current window: markdown, cards, columns, charts,
// canvases, meters, tables, forms, buttons, images and terminals. What the user does (a pressed
// button, a clicked table row, a submitted form) comes back as the panel request to send.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_panel/view.hpp"
#include "plugin_panels/plugin_panels.hpp"
#include "theme/palette.hpp"

namespace plugin_panel_view {

// What one panel shows: its plugin's name, the last error, the last view and whether a request
// is with the plugin; with the view, its pictures' keys (`plugin_panels::image_keys`) when they
// were hashed already; without them each picture's data is hashed as it is drawn.
struct PanelDisplay {
  std::string_view name;
  std::string_view error;
  const plugin_panel::View* view = nullptr;
  bool busy = false;
  std::span<const std::uint64_t> image_keys = {};
};

inline constexpr theme::Color error_colour = theme::rgb(0xFF8080);
inline constexpr theme::Color secondary_colour = theme::rgb(0xA0A0AA);

// The colour an accent or tone name of a document names: one of the named colours ("ok", "error",
// "warn", "muted", "violet", "black", …; trimmed, letters in either case) or "#rrggbb"; nothing for
// any other text, the empty text included, so that the caller's own colour applies.
std::optional<theme::Color> accent_color(std::string_view name);

// Axis values at even steps (1, 2, 2.5 or 5 times a power of ten) from the first multiple of the
// step at or above `lo` up to `hi`, for about `count` intervals; at most 64 of them. A range that
// is empty or not finite gives `lo` alone.
std::vector<double> ticks(double count, double lo, double hi);
// An axis or hover value as short text: whole numbers (and everything from 1000 on) without a
// decimal point, anything else with at most two decimals and no trailing zeros.
std::string format_tick(double v);

// Text wrapped at the window's edge in the proportional (or monospace) face at `size`, as the
// panels and the plugin pages set it.
// The toolkit reserves four vertices a character for a whole run of text at once and takes at
// most 65,536 in one reservation; a plugin's text may be 32,768 bytes. `drawable` is the part of a
// one-line text that is drawn (at most `limit` bytes, cut at a character boundary; a line that long
// runs far past any panel's edge anyway); wrapped text is drawn in pieces of that size.
inline constexpr std::size_t drawn_text_bytes = 8192;
std::string_view drawable(std::string_view text, std::size_t limit = drawn_text_bytes);
// The same for a label the toolkit takes as a C string: the text itself when it is short (no copy on
// the frame), else its drawable part copied into `scratch`.
const char* drawable_label(const std::string& text, std::string& scratch);
void wrapped_text(std::string_view text, theme::Color colour, float size = 13.5f, bool mono = false);

// Where a panel's terminal blocks live, which the renderer does not know: the desktop runs and
// draws them, a viewer device describes them and opens the host's terminal on request.
class PanelHost {
 public:
  virtual ~PanelHost() = default;
  // Draws what stands for the block, `height` points tall (the block's own, else 260).
  virtual void terminal(const plugin_panel::block::Terminal& block, float height) = 0;
};

inline constexpr float default_terminal_height = 260.0f;

// What the tab says before the plugin's first view, for a view without blocks, and in place of a
// page that the host shows in a browser surface.
inline constexpr std::string_view waiting_sentence = "Waiting for the plugin's view…";
inline constexpr std::string_view empty_view_sentence = "The plugin returned an empty view.";
inline constexpr std::string_view page_note_sentence = "This tab is a page, shown in a browser surface on the host.";

// A button with a prompt is captioned so when it has no label of its own, and its press is a
// request with this action for the application to hand to an agent rather than to the plugin.
inline constexpr std::string_view prompt_caption = "Ask agent";
inline constexpr std::string_view prompt_action = "verlith:prompt";
// The request a prompt button's press makes: its agent, prompt and action (sent to the plugin
// after the prompt) as texts of the form, empty ones too.
plugin_panel::Request prompt_request(const plugin_panel::block::Button& button);

// Draws the panel; the request the user made this frame, if any. `values` holds the forms' texts.
// Without a host a terminal block shows its command line.
std::optional<plugin_panel::Request> render(const PanelDisplay& display, plugin_panels::FormValues& values,
                                            PanelHost* host = nullptr);

}  // namespace plugin_panel_view
