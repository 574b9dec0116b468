#include "shell/terminal_routing.hpp"

#include <SDL_keycode.h>
#include <imgui.h>

#include <algorithm>

#include "gui/paste_delivery.hpp"

namespace shell {

namespace {

// Takes one Shift+PageUp or, failing that, one Shift+PageDown (Ctrl not held); +1 up, -1 down.
int take_scroll_key(std::vector<gui::InputEvent>& events) {
  for (int key : {SDLK_PAGEUP, SDLK_PAGEDOWN}) {
    auto found = std::find_if(events.begin(), events.end(), [key](const gui::InputEvent& e) {
      return !e.consumed && e.kind == gui::EventKind::Key && e.pressed && e.key == key &&
             (e.modifiers & gui::kShift) != 0 && (e.modifiers & gui::kCtrl) == 0;
    });
    if (found != events.end()) {
      events.erase(found);
      return key == SDLK_PAGEUP ? 1 : -1;
    }
  }
  return 0;
}

}  // namespace

std::optional<std::string> unrouted_paste_sentence(const std::vector<gui::InputEvent>& events) {
  for (const gui::InputEvent& e : events) {
    if (e.kind != gui::EventKind::Paste || e.consumed) continue;
    if (e.unreadable && !e.sentence.empty()) return e.sentence;
    // A terminal's text that came once that terminal no longer had the keyboard.
    if (!e.unreadable && !e.pending && e.taker != 0) return std::string(gui::paste_not_put_in_sentence);
  }
  return std::nullopt;
}

bool route_terminal_keys(gui::Context& context, terminal::Terminal& terminal, terminal_view::Selection& selection,
                         terminal_view::InputNotice& notice, bool& focus, std::string& status) {
  terminal.poll();
  if (terminal.exit_status()) {
    focus = false;
    return false;
  }
  auto taken = terminal.shared_snapshot();
  const terminal::Snapshot* screen = taken ? taken->get() : nullptr;
  const bool bracketed = screen && screen->bracketed_paste;
  const bool application_cursor = screen && screen->application_cursor;
  const bool selection_exists = selection.exists();
  const std::string selected = selection.text;
  std::vector<gui::InputEvent>& events = context.events().all();

  if (const int direction = take_scroll_key(events); direction != 0 && screen) {
    const std::size_t rows = screen->rows;
    const std::size_t current = screen->scrollback;
    terminal.scroll(direction > 0 ? current + rows : (current > rows ? current - rows : 0));
  }

  terminal_view::RoutedInput routed = terminal_view::translate(events, bracketed, selection_exists, terminal.id());
  // What became terminal input must not also reach a text field of the shell.
  if (!routed.inputs.empty()) ImGui::GetIO().InputQueueCharacters.resize(0);

  if (routed.copy) {
    if (!selected.empty()) context.shell().copy_text(selected);
    else selection.clear();
  }
  // A frame can carry many keystrokes (a slow frame, or typing tools); writing each as its own
  // queue entry would overrun the terminal's input queue and drop keys. They are joined, in
  // order, into as few writes as the terminal accepts; a sequence too large on its own (a huge
  // paste) still goes alone and is refused whole.
  std::string pending;
  bool any_written = false;
  auto send = [&](std::string_view bytes) -> bool {
    auto written = terminal.write(bytes);
    if (!written) {
      status = written.error();
      notice.post(written.error(), context.now());
    }
    any_written = any_written || written.has_value();
    return written.has_value();
  };
  auto flush = [&]() -> bool {
    if (pending.empty()) return true;
    const bool sent = send(pending);
    pending.clear();
    return sent;
  };
  for (std::string& bytes : routed.inputs) {
    if (bytes.empty()) continue;
    terminal.scroll(0);
    selection.clear();
    std::string sequence = terminal_view::apply_cursor_mode(std::move(bytes), application_cursor);
    if (pending.size() + sequence.size() > terminal::max_input_bytes && !flush()) return any_written;
    if (sequence.size() > terminal::max_input_bytes) {
      if (!send(sequence)) return any_written;
      continue;
    }
    pending += sequence;
  }
  if (!flush() || !routed.unreadable_paste) return any_written;
  // A clipboard that holds only an image has nothing to paste; one that holds text we could not
  // read most likely holds a paste too large for the window system to hand over, which the
  // terminal would refuse anyway: said as that refusal is.
  status = !routed.paste_sentence.empty() ? routed.paste_sentence
           : routed.no_text_paste           ? no_text_paste_sentence
                                            : unreadable_paste_sentence;
  notice.post(status, context.now());
  return any_written;
}

}  // namespace shell
