#pragma once
// Another program's clipboard, read by this program itself over an X connection of its own, as
// desktop toolkits read it: the forms its owner offers (TARGETS), then the text in the best of
// them (UTF8_STRING, else STRING or TEXT, which are also asked for one after the other when the
// owner refuses to list its forms), whether it comes in one piece or in increments (INCR). SDL's
// own read waits a second and then takes the clipboard itself, empty, which empties it for every
// program; this read never takes it, and the frame never waits for it: a worker carries it out and
// hands the answer over a channel, whose arrival wakes the frame loop. The windows requests go to
// live as long as the reader, so that an answer arriving after the limit lands on a window that
// exists and is dropped there; the owner that sends it late never meets a BadWindow. A read whose
// request went unanswered leaves its window behind, so that its late answer is never taken for a
// later read's.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/net/loopback.hpp"
#include "base/result.hpp"
#include "base/worker.hpp"

namespace gui {

// What a read of the clipboard came to.
enum class PasteOutcome {
  text,          // the text came (it may be empty)
  no_owner,      // no program holds the clipboard
  no_text_form,  // its owner offers no text form (a copied image)
  no_answer,     // its owner did not answer within the limit
  unreadable,    // the text could not be read; `why` says why
};

struct ClipboardAnswer {
  PasteOutcome outcome = PasteOutcome::no_owner;
  std::string text;
  std::string why;
};

// The sentence that tells the user what a paste that brought no text came to; empty for text and
// for an empty clipboard.
std::string paste_sentence(const ClipboardAnswer& answer, std::chrono::milliseconds limit);

// The text form to ask for among the names of the forms an owner lists, best first; none when it
// lists no text form.
std::optional<std::string> best_text_form(const std::vector<std::string>& offered);
// The forms asked for one after the other when the owner does not list its forms.
const std::vector<std::string>& fallback_text_forms();
// The text of a property of type `type` (an atom's name) holding `bytes`, as UTF-8: STRING is
// Latin-1, UTF8_STRING and the text/plain forms are UTF-8 (ill-formed bytes read as U+FFFD),
// COMPOUND_TEXT is read where it holds plain ASCII. Else why it cannot be read.
base::Result<std::string> decode_clipboard_text(std::string_view type, std::string_view bytes);

// The largest text a paste takes over; a transfer that goes past it is given up, and the paste says
// so.
inline constexpr std::size_t max_clipboard_text_bytes = std::size_t{64} << 20;

class ClipboardReader {
 public:
  // Reads the clipboard of the X display named `display`; `on_answer` runs on the worker's thread
  // whenever an answer is ready (it wakes the frame loop). Each wait for the owner ends after
  // `limit`.
  ClipboardReader(std::string display, std::chrono::milliseconds limit, std::function<void()> on_answer);
  ~ClipboardReader();
  ClipboardReader(const ClipboardReader&) = delete;
  ClipboardReader& operator=(const ClipboardReader&) = delete;

  // Asks for the clipboard's text; false (and nothing asked) while a read is still under way or
  // the worker could not start.
  bool ask();
  bool asking() const { return asking_; }
  // The answer of the read asked for, once it has come.
  std::optional<ClipboardAnswer> take();
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
  std::shared_ptr<base::net::StopSignal> stop_;
  base::Sender<int> requests_;
  base::Receiver<ClipboardAnswer> answers_;
  base::Worker worker_;
  bool started_ = false;
  bool asking_ = false;
};

}  // namespace gui
