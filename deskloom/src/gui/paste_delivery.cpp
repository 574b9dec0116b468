#include "gui/paste_delivery.hpp"

#include <algorithm>
#include <utility>

#include <imgui_internal.h>

#include <fmt/format.h>

#include "base/secret_bytes.hpp"
#include "base/trace.hpp"
#include "gui/field_edit.hpp"

namespace gui {
namespace {

// A field's text may be a password's: what is kept of it goes as the paste ends.
void forget_text(std::vector<ImWchar>& text) {
  if (!text.empty()) base::wipe(text.data(), text.size() * sizeof(ImWchar));
  text.clear();
}

bool holds_text(const ImGuiInputTextState& state, const std::vector<ImWchar>& text) {
  return state.CurLenW == static_cast<int>(text.size()) && std::equal(text.begin(), text.end(), state.TextW.Data);
}

}  // namespace

PasteDelivery::~PasteDelivery() {
  for (Press& press : presses_) forget_text(press.mark.text);
}

ClipboardText PasteDelivery::press(ClipboardText read) {
  if (!read.pending) return read;
  read.paste = next_number_++;
  presses_.push_back(Press{read.paste});
  unplaced_.push_back(read.paste);
  if (base::diag::tracing()) {
    const ImGuiContext* g = ImGui::GetCurrentContext();
    base::diag::trace(fmt::format("paste: press {} waits for its text (keyboard at {:x})", read.paste, g ? g->ActiveId : 0));
  }
  return read;
}

const char* PasteDelivery::field_reads(const ClipboardText& read) {
  field_text_.clear();
  ImGuiContext* g = ImGui::GetCurrentContext();
  ImGuiInputTextState* state = g ? held_field_state(g->ActiveId) : nullptr;
  if (!read.pending) {
    // Only the field's own paste reads the clipboard while a frame is built. A field that keeps to
    // a class of characters (a slider's number typed in) filters the text itself.
    constexpr ImGuiInputTextFlags filters = ImGuiInputTextFlags_CharsDecimal | ImGuiInputTextFlags_CharsHexadecimal |
                                            ImGuiInputTextFlags_CharsScientific | ImGuiInputTextFlags_CharsUppercase |
                                            ImGuiInputTextFlags_CharsNoBlank | ImGuiInputTextFlags_CallbackCharFilter;
    if (!state || !g->WithinFrameScope || (state->Flags & filters) != 0) {
      field_text_ = read.text;
      return field_text_.c_str();
    }
    // The text is here: typed into the field as another program's is once it comes, over the
    // selection as one step to undo (the toolkit's own paste takes it a character at a time, over a
    // second for the largest). The toolkit then reads an empty clipboard.
    const int from = std::min(state->Stb.select_start, state->Stb.select_end);
    const int to = std::max(state->Stb.select_start, state->Stb.select_end);
    paste_into_field(*state, state->Flags, from == to ? state->Stb.cursor : from, to - from, read.text);
    return "";
  }
  if (!state) {
    base::diag::trace("paste: the toolkit read the clipboard with no field holding the keyboard");
    return "";
  }
  // The frame's first press that no field took; a field that repeats its paste key asks anew.
  Press* press = nullptr;
  if (!unplaced_.empty()) {
    const std::uint64_t number = unplaced_.front();
    unplaced_.erase(unplaced_.begin());
    for (Press& p : presses_)
      if (p.number == number) press = &p;
  }
  if (!press) press = &presses_.emplace_back(Press{next_number_++});
  press->field = g->ActiveId;
  press->mark.flags = state->Flags;
  press->mark.text.assign(state->TextW.Data, state->TextW.Data + state->CurLenW);
  press->mark.from = std::min(state->Stb.select_start, state->Stb.select_end);
  press->mark.to = std::max(state->Stb.select_start, state->Stb.select_end);
  if (press->mark.from == press->mark.to) press->mark.from = press->mark.to = state->Stb.cursor;
  if (base::diag::tracing())
    base::diag::trace(fmt::format("paste: press {} placed in field {:x}", press->number, press->field));
  return "";
}

void PasteDelivery::frame_done(const InputEvents& events) {
  // The field took the text of this program's clipboard in the frame: a large one's room goes.
  field_text_.clear();
  field_text_.shrink_to_fit();
  for (const std::uint64_t number : std::exchange(unplaced_, {})) {
    const auto taken = std::find_if(events.all().begin(), events.all().end(), [number](const InputEvent& e) {
      return e.kind == EventKind::Paste && e.pending && e.paste == number && e.taker != 0;
    });
    const auto press = std::find_if(presses_.begin(), presses_.end(), [number](const Press& p) { return p.number == number; });
    if (press == presses_.end()) continue;
    if (taken != events.all().end()) {
      press->terminal = taken->taker;
      if (base::diag::tracing()) base::diag::trace(fmt::format("paste: press {} taken by a terminal", number));
    } else {
      if (base::diag::tracing()) base::diag::trace(fmt::format("paste: press {} taken by nobody, dropped", number));
      presses_.erase(press);
    }
  }
}

void PasteDelivery::deliver(const ClipboardAnswer& answer, std::chrono::milliseconds limit, InputEvents& events) {
  std::deque<Press> presses = std::exchange(presses_, {});
  unplaced_.clear();
  const std::string sentence = paste_sentence(answer, limit);
  const bool came = answer.outcome == PasteOutcome::text && sentence.empty();
  // An empty clipboard pastes nothing and says nothing.
  const bool said = !sentence.empty();
  auto failure = [&](std::uint64_t number, std::uint64_t taker) {
    InputEvent paste{EventKind::Paste};
    paste.paste = number;
    paste.taker = taker;
    paste.unreadable = true;
    paste.no_text = answer.outcome == PasteOutcome::no_text_form;
    paste.sentence = sentence;
    events.push(std::move(paste));
  };
  bool field_told = false;
  bool stray_told = false;
  for (std::size_t i = 0; i < presses.size(); ++i) {
    Press& press = presses[i];
    if (press.field == 0 && press.terminal == 0) {
      if (base::diag::tracing()) base::diag::trace(fmt::format("paste: press {} has no place yet", press.number));
      continue;
    }
    if (press.terminal != 0) {
      if (came) {
        InputEvent paste{EventKind::Paste};
        paste.paste = press.number;
        paste.taker = press.terminal;
        paste.text = answer.text;
        events.push(std::move(paste));
      } else if (said) {
        failure(press.number, press.terminal);
      }
      continue;
    }
    if (!came) {
      // Said once for the presses of the fields, however many waited.
      if (said && !std::exchange(field_told, true)) failure(press.number, 0);
      continue;
    }
    const bool typed = type_into_field(presses, i, answer.text);
    if (base::diag::tracing())
      base::diag::trace(fmt::format("paste: press {} {} field {:x}", press.number,
                                    typed ? "typed into" : "not typed: the keyboard left", press.field));
    if (!typed && !std::exchange(stray_told, true)) {
      InputEvent paste{EventKind::Paste};
      paste.paste = press.number;
      paste.unreadable = true;
      paste.stray = true;
      paste.sentence = paste_not_put_in_sentence;
      events.push(std::move(paste));
    }
  }
  for (Press& press : presses) forget_text(press.mark.text);
}

bool PasteDelivery::type_into_field(std::deque<Press>& presses, std::size_t i, const std::string& pasted) {
  const Press& press = presses[i];
  ImGuiInputTextState* state = held_field_state(press.field);
  if (!state) return false;
  // Where the paste was asked: over the selection it had when nothing has changed since; before
  // what was typed since, when the text around that place is as it was; else where the cursor is.
  const Mark& mark = press.mark;
  const int length = state->CurLenW;
  const int after = static_cast<int>(mark.text.size()) - mark.to;
  int at = 0;
  int removed = 0;
  if (holds_text(*state, mark.text)) {
    at = mark.from;
    removed = mark.to - mark.from;
  } else if (length >= mark.from + after && std::equal(mark.text.begin(), mark.text.begin() + mark.from, state->TextW.Data) &&
             std::equal(mark.text.begin() + mark.to, mark.text.end(), state->TextW.Data + length - after)) {
    at = mark.from;
  } else {
    at = std::min(state->Stb.select_start, state->Stb.select_end);
    removed = std::max(state->Stb.select_start, state->Stb.select_end) - at;
    if (removed == 0) at = state->Stb.cursor;
  }
  // A later press of the same field goes after this one's text: its place moves with the text
  // where the text before it is what this press changed.
  const bool later_press = std::any_of(presses.begin() + static_cast<std::ptrdiff_t>(i) + 1, presses.end(),
                                       [&](const Press& p) { return p.field == press.field; });
  std::vector<ImWchar> before;
  if (later_press) before.assign(state->TextW.Data, state->TextW.Data + state->CurLenW);
  // All of it filtered out, or a field without room for it: nothing is pasted, as with the field's
  // own paste.
  const int count = paste_into_field(*state, press.mark.flags, at, removed, pasted);
  if (count == 0 || !later_press) return true;
  const std::vector<ImWchar> text(state->TextW.Data + at, state->TextW.Data + at + count);
  const auto moved = [&](int p) { return p < at ? p : p >= at + removed ? p - removed + count : at + count; };
  for (std::size_t j = i + 1; j < presses.size(); ++j) {
    Mark& later = presses[j].mark;
    if (presses[j].field != press.field) continue;
    const auto common = std::mismatch(later.text.begin(), later.text.end(), before.begin(), before.end()).first;
    if (at + removed > static_cast<int>(common - later.text.begin())) continue;
    later.text.erase(later.text.begin() + at, later.text.begin() + at + removed);
    later.text.insert(later.text.begin() + at, text.begin(), text.end());
    later.from = moved(later.from);
    later.to = std::max(later.from, moved(later.to));
  }
  return true;
}

}  // namespace gui
