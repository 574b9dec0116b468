#pragma once
// The console as the user sees it: the rail controls, the transcript's scroll area with find,
// selection and copy, and the composer. It draws a `Console` that it is handed each frame and
// holds what only the drawing needs: the find bar's state, the pointer's drag, the composer
// field's last text and the input method's state. One view a console; both live with the agent.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "dictation_types/dictation_types.hpp"
#include "structured_console/console.hpp"

struct ImRect;
typedef unsigned int ImGuiID;

namespace gui {
class Context;
}

namespace structured_console {

class HostMeasure;
struct PointerEffects;

// What the transcript's interaction area sensed this frame.
struct TranscriptResponse {
  bool hovered = false;
  bool pressed = false;  // the primary button went down on it this frame
  bool held = false;     // the primary button is down and the press began on it
  bool clicked = false;  // a primary click (press and release) on it
  bool focused = false;
};

class ConsoleView {
 public:
  // Layout choice, wrap, find, copy and the newest-output chip.
  void rail_controls(gui::Context& ui, Console& console);
  // The transcript, `height` pixels tall, with the find bar above it when open.
  void history_ui(gui::Context& ui, Console& console, float height);
  // The least height at which the transcript still shows a few rows: what it drew above its
  // scroll area in its last frame (the trimmed note, the find bar), the area's smallest height and
  // the spacing after it.
  float least_history_height(const Console& console) const;
  // The composer. A copy of the draft when the user asked to send it and it may be sent; the
  // draft itself stays until the send outcome empties it.
  std::optional<std::string> input_ui(gui::Context& ui, Console& console, bool can_send, bool queue);

  bool find_open = false;
  // Where the text of the composer's hint row ends, in screen points, as its last frame drew it:
  // what a caller puts at the row's right end starts past it.
  float hint_end = 0;
  // Set by the newest-output chip: the next transcript frame shows the newest row.
  bool jump_to_end = false;
  // An input method is composing text in the composer: Enter and the arrows are its own.
  bool ime_active = false;
  // Absent until dictation is offered for this composer.
  std::optional<dictation::Target> dictation_target;
  // The image a click in the transcript asked to preview, with the row's working folder.
  std::optional<std::pair<std::string, std::optional<std::string>>> pending_image;

 private:
  // Transcript steps, in frame order.
  struct ScrollOutcome {
    TranscriptResponse response;
    bool pointer_in_view = false;
  };
  std::optional<std::size_t> find_bar(gui::Context& ui, Console& console, float available_width);
  // The find field takes the keyboard at the bar's next frame.
  bool focus_find_ = false;
  float history_above_ = 0;
  // Whether the user moves the scroll area in this frame: a wheel or touchpad scroll that the
  // toolkit gave it as the frame began, or its scrollbar held.
  bool user_scrolls() const;
  // How far a wheel or touchpad scroll, or a finger, moves the scroll area in this frame: the
  // toolkit's target less where the area stands; none while its scrollbar is held or when nothing
  // moves it.
  std::optional<float> user_step() const;
  // A finger moving over the scroll area moves it by as far as the finger went.
  void touch_scroll(gui::Context& ui);
  std::optional<float> place(Console& console, HostMeasure& measure, std::optional<std::size_t> jump,
                             bool user_scroll, std::optional<float> step, float available_width, float height);
  ScrollOutcome scroll_area(gui::Context& ui, Console& console, HostMeasure& measure, const ImRect& area,
                            std::optional<float> target, bool user_scroll, float height);
  TranscriptResponse sense_pointer(const ImRect& content, ImGuiID transcript_id);
  void after_scroll(gui::Context& ui, Console& console, const ScrollOutcome& outcome);

  // Paints rows first..last at (x, y), `width` wide, then applies what the pointer did to them.
  void paint(gui::Context& ui, Console& console, const TranscriptResponse& response, std::size_t first,
             std::size_t last, float x, float y, float width);
  void apply_pointer(gui::Context& ui, Console& console, PointerEffects& pointer);

  // Composer steps.
  bool composer_keys(gui::Context& ui, Console& console, bool& recalled);
  void activity_line(gui::Context& ui, const Console& console);
  // The field's framed rectangle.
  ImRect composer_field(Console& console, bool focused, bool recalled);
  void hint_line(const Console& console, bool can_send, bool queue);

  // The transcript's press lasts (its button is still down).
  bool dragging_ = false;
  bool transcript_focused_ = false;
  // The scroll area's window as the toolkit knows it, from its last frame (0 before the first).
  ImGuiID scroll_window_ = 0;
  // The touch that scrolls the area: its device, its finger and where the finger was last.
  struct Touch {
    std::uint64_t device = 0, finger = 0;
    float y = 0;
  };
  std::optional<Touch> touch_;
  // The draft as the composer field left it last frame: a difference is a change from outside
  // (a send, a failed send, recall) that the field, while edited, must be given.
  std::string composer_seen_;
  // Why the last paste into the composer brought no text, said under the field until its text
  // changes; the draft as it was then.
  std::string paste_said_;
  std::string paste_said_draft_;
};

}  // namespace structured_console
