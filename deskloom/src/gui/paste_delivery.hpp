#pragma once
// A paste, from the press that asks for it to its text in the place that asked: the toolkit's text
// field that held the keyboard, or the terminal that took the press out of the frame's input.
// Another program's text comes frames later, as late as its owner takes (at once, or seconds after):
// each press waits for it as a paste of its own, and the presses get it in order. A field's text is
// typed into the field's own edit state, where the paste was asked (before what was typed after the
// press), as one step to undo; no key is pressed for the toolkit. A terminal's text is a paste of a
// later frame's input that only that terminal takes. A place that is gone, or no longer has the
// keyboard, when the text comes gets nothing, and the frame's input says so.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <imgui.h>

#include "gui/clipboard_reader.hpp"
#include "gui/input_events.hpp"

namespace gui {

// Said in the status line when a paste's text came after its field or terminal lost the keyboard.
inline constexpr const char* paste_not_put_in_sentence =
    "The pasted text was not put in: the field or terminal it was asked for no longer has the keyboard.";

class PasteDelivery {
 public:
  PasteDelivery() = default;
  ~PasteDelivery();
  PasteDelivery(const PasteDelivery&) = delete;
  PasteDelivery& operator=(const PasteDelivery&) = delete;

  // A paste press of the frame's input, with the clipboard as read for it. A text on its way gives the
  // press a number of its own, which its event carries.
  ClipboardText press(ClipboardText read);
  // The toolkit's field that holds the keyboard reads the clipboard for its paste (the toolkit's
  // clipboard entry); `read` is the clipboard as read in this frame. A text that is here is typed into
  // the field at once, and the toolkit reads nothing; else the field is the place of the frame's press
  // and reads nothing now.
  const char* field_reads(const ClipboardText& read);
  // After a frame, before its events are cleared: a press that a terminal took (its event's `taker`)
  // is that terminal's; one that neither a field nor a terminal took is dropped.
  void frame_done(const InputEvents& events);
  // The answer to the read the presses wait for, between frames (the toolkit's context current). Each
  // waiting press gets it, in order: typed into its field, or a paste of `events` (the next frame's
  // input) for its terminal. A paste that brought no text is a paste of `events` that says why.
  void deliver(const ClipboardAnswer& answer, std::chrono::milliseconds limit, InputEvents& events);
  bool waiting() const { return !presses_.empty(); }
  // Presses of the frame being built have no place yet: their answer is handed over after it.
  bool placing() const { return !unplaced_.empty(); }

 private:
  // A field's text and selection when its paste was asked, and the field's flags then.
  struct Mark {
    ImGuiInputTextFlags flags = 0;
    std::vector<ImWchar> text;
    int from = 0;  // the selection's start (the cursor without one)
    int to = 0;    // its end
  };
  struct Press {
    std::uint64_t number = 0;
    ImGuiID field = 0;
    std::uint64_t terminal = 0;
    Mark mark;
  };

  // Types `pasted` into the field of `presses[i]`, where its paste was asked, and moves the places
  // of the later presses of that field after it; false when that field no longer holds the keyboard.
  static bool type_into_field(std::deque<Press>& presses, std::size_t i, const std::string& pasted);

  std::deque<Press> presses_;
  std::uint64_t next_number_ = 1;
  // Presses of the frame being built that no field has yet taken.
  std::vector<std::uint64_t> unplaced_;
  std::string field_text_;
};

}  // namespace gui
