#pragma once
// One emulated terminal screen in a panel: the top bar, sizing, pointer selection, keyboard
// capture, the wheel and the painting, over a small `Surface` so that a local pseudo-terminal and
// a viewer's replica of another device's terminal are drawn by the same code. The key
// translation here is the one the frame's keyboard routing uses too.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "gui/context.hpp"
#include "gui/input_events.hpp"
#include "terminal/screen.hpp"

namespace terminal {
class Terminal;
}

namespace terminal_view {

inline constexpr float cell_width = 8.0f;
inline constexpr float cell_height = 17.0f;
inline constexpr float glyph_size = 13.0f;
// The cells keep this far inside the body's frame: flush against it, the cyan frame of a captured
// keyboard ran into the first column's letters.
inline constexpr float body_inset_x = 6.0f;
inline constexpr float body_inset_y = 4.0f;
// Three rows.
inline constexpr float min_body_height = 3 * cell_height + 2 * body_inset_y;
inline constexpr std::size_t max_scrollback = 500;
// A screen wider than its panel scrolls sideways this far for each step of the wheel.
inline constexpr float sideways_step = 6 * cell_width;
inline constexpr std::string_view sideways_hint = "Shift+wheel scrolls sideways";

// What `show` needs of a terminal.
class Surface {
 public:
  virtual ~Surface() = default;
  // The screen as it stands, shared rather than copied: `show` takes it several times a frame.
  virtual base::Result<std::shared_ptr<const terminal::Snapshot>> snapshot() const = 0;
  virtual bool remote_size_held() const = 0;
  virtual base::Status resize(std::uint16_t rows, std::uint16_t columns) = 0;
  virtual void scroll(std::size_t offset) = 0;
  virtual base::Status write(std::string_view bytes) = 0;
  virtual bool exited() const = 0;
  // Whether the keyboard can be routed to the terminal. A replica of another device's terminal
  // takes no keys (its text goes through its line field), so it offers no capture.
  virtual bool takes_keyboard() const = 0;
};

// A local pseudo-terminal session as a surface.
class LocalSurface final : public Surface {
 public:
  explicit LocalSurface(terminal::Terminal& terminal) : terminal_(terminal) {}
  base::Result<std::shared_ptr<const terminal::Snapshot>> snapshot() const override;
  bool remote_size_held() const override;
  base::Status resize(std::uint16_t rows, std::uint16_t columns) override;
  void scroll(std::size_t offset) override;
  base::Status write(std::string_view bytes) override;
  bool exited() const override;
  bool takes_keyboard() const override { return true; }

 private:
  terminal::Terminal& terminal_;
};

struct CellPos {
  std::uint16_t row = 0;
  std::uint16_t column = 0;
  bool operator==(const CellPos&) const = default;
};

// The selection of one terminal panel, owned by the caller.
struct Selection {
  std::string text;
  bool pressed = false;
  float press_x = 0;
  float press_y = 0;
  std::optional<CellPos> anchor;
  std::optional<CellPos> head;
  bool moved = false;

  bool exists() const { return anchor.has_value() && head.has_value(); }
  void clear();
  void update_text(const terminal::Snapshot& screen);
  // Anchor and head in reading order.
  bool contains(std::uint16_t row, std::uint16_t column) const;
};

// Why the terminal refused what was typed or pasted into it (the input bound, a full queue),
// drawn over its screen for a few seconds: the keys went there, so the eye is there. The status
// line keeps the sentence too.
struct InputNotice {
  std::string text;
  // On the window's clock (`gui::Context::now`); shown while the clock is before it.
  double until = 0;

  void post(std::string sentence, double now) {
    text = std::move(sentence);
    until = now + notice_seconds;
  }
  bool shown(double now) const { return !text.empty() && now < until; }
  static constexpr double notice_seconds = 4.0;
};

// The primary button and the pointer in one frame.
struct PointerState {
  bool pressed = false;   // went down this frame
  bool down = false;      // is down
  bool released = false;  // went up this frame
  std::optional<std::pair<float, float>> position;
  bool shift = false;
};

// Keyboard input for a terminal, in event order.
struct RoutedInput {
  std::vector<std::string> inputs;
  bool copy = false;
  // A paste whose clipboard text could not be read: the inputs end before it, and nothing typed
  // after it in the frame is sent either, as with a paste the terminal refuses.
  bool unreadable_paste = false;
  // That paste's clipboard holds no text at all (an image only).
  bool no_text_paste = false;
  // Why that paste brought no text, where the window knows.
  std::string paste_sentence;
};

std::optional<CellPos> cell_at(const gui::Rect& rect, std::uint16_t rows, std::uint16_t columns, float x, float y);
std::optional<CellPos> cell_at_clamped(const gui::Rect& rect, std::uint16_t rows, std::uint16_t columns, float x,
                                       float y);
bool apply_pointer(Selection& selection, const PointerState& pointer, const gui::Rect& rect,
                   const terminal::Snapshot& screen);

// One wheel report in the terminal's mouse encoding; row and column are zero-based.
std::string wheel_bytes(terminal::MouseEncoding encoding, bool up, std::uint16_t row, std::uint16_t column);

// The bytes of one pressed key (an SDL key code with the frame's modifiers); empty for keys that
// send nothing. Ctrl+C with a selection, and Ctrl+Shift+C, ask for a copy instead.
std::string key_bytes(int key, std::uint16_t modifiers, bool selection_exists, bool& copy);

// Pasted text as it is sent: every ESC byte removed, so a pasted end marker cannot close the
// bracket early and turn the rest of the paste into typed keys; then bracketed when asked for.
std::string paste_bytes(std::string_view text, bool bracketed);

// Takes the events that become terminal input out of the list (keeping the others in order), for
// the terminal numbered `terminal` (terminal::Terminal::id). A paste whose text is on its way is
// marked as this terminal's and left in the list; the text that comes for it later is taken by this
// terminal alone.
RoutedInput translate(std::vector<gui::InputEvent>& events, bool bracketed_paste, bool selection_exists,
                      std::uint64_t terminal = 0);

// ESC "[" X for X one of A B C D F H becomes ESC "O" X while application cursor keys are on.
std::string apply_cursor_mode(std::string bytes, bool application_cursor);

// Colours of the screen (red, green, blue) for a cell colour; default colours when unset.
std::uint32_t palette_rgb(std::uint8_t index);

// One frame of one terminal; the error text of the surface, if any, for the caller to show. A
// surface whose size is held (a replica, or a terminal sized by a remote viewer) keeps its own
// rows and columns: when they do not fit the panel, the screen scrolls inside it. A `notice`
// still shown is drawn over the screen's bottom right corner, and the window is asked for the
// frame that takes it away.
base::Status show(gui::Context& context, Surface& surface, bool& captured, Selection& selection,
                  float available_height, std::string_view id, const InputNotice* notice = nullptr);

// Paints the cells of a screen into `rect` (used by `show`; public for the painting benchmark).
void paint_cells(const terminal::Snapshot& screen, const Selection& selection, float left, float top,
                 bool show_cursor);

// The agent's optional activity line; returns whether the field gained focus this frame.
bool activity_editor(std::string& activity);

}  // namespace terminal_view
