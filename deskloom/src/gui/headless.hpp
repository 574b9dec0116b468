#pragma once
// The window host without a window: a GUI context with a fixed display size, injected
// pointer and key input, and frames driven by the caller. Views are tested through it.

#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <vector>

#include <SDL_events.h>

#include "gui/clipboard_reader.hpp"
#include "gui/context.hpp"

struct ImDrawData;
struct ImFontAtlas;

namespace gui {

struct ShellRecord {
  int minimised = 0;
  int maximise_toggles = 0;
  int closes = 0;
  int drags = 0;
  std::vector<ResizeDirection> resizes;
  std::vector<Rect> drag_regions;
  std::vector<std::pair<ResizeDirection, Rect>> resize_regions;
  std::vector<std::string> copied;
  std::vector<std::string> opened;  // web addresses asked to be opened
  std::string clipboard;            // what a paste reads; copy_text replaces it
  // The read's fault seam: a program holds the clipboard but no text comes of it, as a large X11
  // selection under SDL 2; a paste then reads nothing and says so.
  bool clipboard_unreadable = false;
  // With it: the clipboard's owner offers it in no text form, as a copied image.
  bool clipboard_no_text = false;
  // Another program holds the clipboard and answers later: a paste waits for `answer_paste`.
  bool clipboard_late = false;
  bool maximised = false;
};

enum class Key { Tab, Enter, Space, Escape, Left, Right, Up, Down, Backspace, Delete, Home, End, PageUp, PageDown,
                 Insert, A, C, F, V, X, Y, Z };

class HeadlessHost {
 public:
  explicit HeadlessHost(float width = 1280, float height = 800);
  ~HeadlessHost();
  HeadlessHost(const HeadlessHost&) = delete;
  HeadlessHost& operator=(const HeadlessHost&) = delete;

  // Runs one frame of `draw` inside the root window, as the native window runs the application.
  void frame(const std::function<void()>& draw);
  // Runs `draw` with nothing else around it (for functions that make their own windows).
  void raw_frame(const std::function<void()>& draw);

  void move_mouse(float x, float y);
  void mouse_down(bool down = true);
  // Moves, presses for one frame, releases for one frame, drawing `draw` each time.
  void click(float x, float y, const std::function<void()>& draw);
  // Presses or releases a key with the given modifiers held (gui::Modifier bits). The press
  // reaches the toolkit and the frame's input events through the window's own translation.
  void key(Key key, bool down, std::uint16_t modifiers = 0);
  // The same for any SDL key code (letters, function keys, keypad).
  void key_code(int sdl_key, bool down, std::uint16_t modifiers = 0);
  // Presses for one frame and releases for one frame.
  void tap(Key key, const std::function<void()>& draw, std::uint16_t modifiers = 0);
  void tap_code(int sdl_key, const std::function<void()>& draw, std::uint16_t modifiers = 0);
  // Typed text for the next frame: a Text event and the toolkit's characters.
  void type_text(const std::string& text);
  // Input-method composition for the next frame: preedit text (empty ends the composition
  // without a commit) and committed text.
  void ime_preedit(const std::string& text);
  void ime_commit(const std::string& text);
  // Hands `events` (keys and text as the window system sends them) to frames of `draw` as the
  // window hands one batch that arrived together: each frame takes the events up to the first
  // that must wait. Returns the frames drawn.
  int deliver(const std::vector<SDL_Event>& events, const std::function<void()>& draw);
  // The answer of the clipboard's owner to the pastes that wait for it (`clipboard_late`), handed over
  // between frames as the window hands it over.
  void answer_paste(const ClipboardAnswer& answer);
  // A wheel movement for the next frame, in steps (positive y scrolls up).
  void wheel(float dx, float dy);
  void advance_time(double seconds) { pending_dt_ = seconds; }

  Context& context() { return *context_; }
  ShellRecord& shell();
  ImDrawData* draw_data() const;

 private:
  class Shell;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<ImFontAtlas> own_atlas_;  // after the first bake of added glyphs
  double pending_dt_ = 1.0 / 60.0;
  ImeTracker ime_;
  double now_ = 0;
};

}  // namespace gui
