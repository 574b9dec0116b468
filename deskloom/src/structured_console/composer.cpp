// The composer under the transcript. It decides whether the user asked to send and hands a copy
// of the text to its caller; it never sends and never empties its own text, so the text
// survives every refusal (the send outcome operations empty it once the prompt is recorded).

#include <algorithm>
#include <string>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "base/text.hpp"
#include "dictation_ui/dictation_ui.hpp"
#include "gui/context.hpp"
#include "gui/field_edit.hpp"
#include "gui/key_presses.hpp"
#include "structured_console/console.hpp"
#include "structured_console/console_view.hpp"
#include "structured_console/view_support.hpp"
#include "theme/kit.hpp"

namespace structured_console {
namespace {

using namespace view;

constexpr double kTurnRepaintSeconds = 0.5;
constexpr ImGuiInputTextFlags kComposerFlags = ImGuiInputTextFlags_Multiline;
// Room a text of the composer may hold beyond its length before it is given back.
constexpr std::size_t kSpareBytes = 64 * 1024;

// Puts a text into the field while it is being edited (the toolkit otherwise keeps its own copy
// of an active field's text). Recall keeps the field's cursor where it was; text given back
// from outside (a failed send) puts it at the end.
struct Replacement {
  const std::string* text = nullptr;
  bool keep_cursor = false;
};

int replace_text(ImGuiInputTextCallbackData* data) {
  auto* replacement = static_cast<Replacement*>(data->UserData);
  if (!replacement || !replacement->text) return 0;
  const int cursor = data->CursorPos;
  data->DeleteChars(0, data->BufTextLen);
  if (!replacement->text->empty()) {
    // The toolkit takes the buffer's size from the text it edits, which may have grown here
    // while its own copy did not: asking for room makes it grow the buffer it really writes.
    data->BufSize = 1;
    data->InsertChars(0, replacement->text->data(), replacement->text->data() + replacement->text->size());
  }
  data->CursorPos = replacement->keep_cursor ? std::min(cursor, data->BufTextLen) : data->BufTextLen;
  data->SelectionStart = data->SelectionEnd = data->CursorPos;
  replacement->text = nullptr;
  return 0;
}

// A text of the composer keeps no more room than it needs: the room of a large paste goes with it.
void fit_room(std::string& text) {
  if (text.capacity() > 2 * text.size() + kSpareBytes) text.shrink_to_fit();
}

bool line_break_in(const ImGuiInputTextState& state, int from, int to) {
  for (int i = std::max(from, 0); i < std::min(to, state.CurLenW); ++i)
    if (state.TextW[i] == '\n') return true;
  return false;
}

}  // namespace

// Enter, the history keys and the input method's state, taken before the field sees them; true
// when Enter asked to send.
bool ConsoleView::composer_keys(gui::Context& ui, Console& console, bool& recalled) {
  gui::InputEvents& events = ui.events();
  const ImGuiID field_id = composer_id(console.console_id);
  bool enter = false;
  bool ime_event = false;
  for (const auto& e : events.all()) {
    switch (e.kind) {
      case gui::EventKind::ImeEnabled: ime_active = true; ime_event = true; break;
      case gui::EventKind::ImePreedit: ime_active = ime_active || !e.text.empty(); ime_event = true; break;
      case gui::EventKind::ImeCommit:
      case gui::EventKind::ImeDisabled: ime_active = false; ime_event = true; break;
      default: break;
    }
  }
  if (!ime_event && !ime_active) {
    enter = gui::take_key_presses(events, ImGuiKey_Enter, gui::no_modifiers);
    enter = gui::take_key_presses(events, ImGuiKey_KeyPadEnter, gui::no_modifiers) || enter;
  }
  const ImGuiInputTextState* state = ImGui::GetInputTextState(field_id);
  if (state && !state->HasSelection() && !ime_active) {
    const int p = state->Stb.cursor;
    auto& history = console.history;
    auto& cursor = console.history_cursor;
    if (!line_break_in(*state, 0, p) && gui::take_key_presses(events, ImGuiKey_UpArrow, gui::no_modifiers) &&
        !history.empty()) {
      std::size_t index = 0;
      if (!cursor) {
        console.history_stash = console.draft;
        index = history.size() - 1;
      } else {
        index = *cursor > 0 ? *cursor - 1 : 0;
      }
      cursor = index;
      console.draft = history[index];
      recalled = true;
    }
    if (!line_break_in(*state, p, state->CurLenW) &&
        gui::take_key_presses(events, ImGuiKey_DownArrow, gui::no_modifiers) && cursor) {
      const std::size_t i = *cursor;
      if (i + 1 < history.size()) {
        cursor = i + 1;
        console.draft = history[i + 1];
      } else {
        cursor.reset();
        console.draft = std::exchange(console.history_stash, {});
      }
      recalled = true;
    }
  }
  // The field keeps the focus on Tab and Escape.
  gui::take_key_presses(events, ImGuiKey_Escape, [](std::uint16_t) { return true; });
  gui::take_key_presses(events, ImGuiKey_Tab, [](std::uint16_t) { return true; });
  GImGui->ActiveIdUsingKeyInputMask |= static_cast<ImU64>(1) << ImGuiKey_Tab;
  return enter;
}

// What the agent is doing, in the assistant layout.
void ConsoleView::activity_line(gui::Context& ui, const Console& console) {
  const std::optional<Console::Activity> activity = console.activity_line();
  if (!activity) return;
  if (activity->running) ui.request_repaint_after(kTurnRepaintSeconds);
  const theme::Color colour = activity->running ? kPrimaryText : kMuted;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  list->AddCircleFilled(ImVec2(at.x + 4, at.y + 8), activity->running ? 3.5f : 2.5f, theme::col(colour), 12);
  theme::line(activity->text, gui::Family::Proportional, 12, colour).paint(list, at.x + 8 + 7, at.y + 1);
  ImGui::Dummy(ImVec2(1, 16));
}

// The framed field.
ImRect ConsoleView::composer_field(Console& console, bool focused, bool recalled) {
  const bool assistant = console.layout == ConsoleLayout::Assistant;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImGuiID field_id = composer_id(console.console_id);
  const float available = ImGui::GetContentRegionAvail().x;
  const theme::Margin margin = assistant ? theme::Margin{12, 12, 8, 8} : theme::Margin{6, 6, 4, 4};
  const float field_width = std::max(available - margin.left - margin.right, 1.0f);
  const theme::StyleFont style = assistant ? theme::style_font(theme::TextStyle::Body)
                                           : theme::style_font(theme::TextStyle::Monospace);
  std::string& draft = console.draft;
  theme::Slots ground(list, 1);
  const ImRect frame = theme::frame(margin, field_width, [&] {
    ImGui::PushFont(style.font);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 4));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    // A text given from outside replaces the field's before the field takes this frame's typing,
    // which lands after it (an Enter that sent the draft, and the keys typed right after it).
    const bool external_change = focused && draft != composer_seen_;
    const bool replaced =
        external_change && gui::replace_field_text(field_id, kComposerFlags | ImGuiInputTextFlags_CallbackResize, draft,
                                                   recalled);
    Replacement replacement{external_change && !replaced ? &draft : nullptr, recalled};
    const ImVec2 field_at = ImGui::GetCursorScreenPos();
    const float rows_height = 3 * ImGui::GetTextLineHeight() + 8;
    // The callback only when there is a text to put in: each call measures the text up to the cursor.
    const ImGuiInputTextFlags flags =
        kComposerFlags | (replacement.text ? static_cast<ImGuiInputTextFlags>(ImGuiInputTextFlags_CallbackAlways) : 0);
    ImGui::InputTextMultiline(kComposerLabel, &draft, ImVec2(field_width - 32, rows_height), flags, replace_text,
                              &replacement);
    fit_room(draft);
    if (draft.empty() && ImGui::GetActiveID() != field_id) {
      theme::line(assistant ? "Message…" : "> Message / instruction",
                  assistant ? gui::Family::Proportional : gui::Family::Monospace, style.size, kMuted)
          .paint(list, field_at.x + 4, field_at.y + 4);
    }
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
    ImGui::PopFont();
  });
  ground.paint(0);
  if (assistant) {
    theme::stroke_inside(list, frame, 16, 1, kToolFrame);
  } else {
    list->AddRectFilled(frame.Min, frame.Max, theme::col(kWell));
    theme::stroke_inside(list, frame, 0, 1, theme::mix(kWell, kViolet, 0.2f));
  }
  ground.finish();
  if (composer_seen_ != draft) composer_seen_ = draft;
  fit_room(composer_seen_);
  return frame;
}

void ConsoleView::hint_line(const Console& console, bool can_send, bool queue) {
  std::string hint;
  theme::Color hint_colour = kMuted;
  if (!paste_said_.empty() && console.draft != paste_said_draft_) {
    paste_said_.clear();
    paste_said_draft_.clear();
    fit_room(paste_said_draft_);
  }
  if (!paste_said_.empty()) {
    hint = paste_said_;
    hint_colour = kRose;
  } else if (console.draft.size() > Console::kMaxDraftBytes) {
    hint = "Instruction exceeds 64 KiB; shorten it before sending.";
    hint_colour = kRose;
  } else if (!can_send) {
    hint = "Sending is unavailable until the provider session is ready. Text is kept.";
  } else if (queue) {
    hint = "Enter queues · Shift+Enter newline";
  } else {
    hint = "Enter sends · Shift+Enter newline";
  }
  const ImVec2 hint_at = ImGui::GetCursorScreenPos();
  const gui::TextLayout line = theme::line(hint, gui::Family::Proportional, 11, hint_colour);
  line.paint(ImGui::GetWindowDrawList(), hint_at.x, hint_at.y);
  hint_end = hint_at.x + line.width;
  ImGui::Dummy(ImVec2(1, 14));
}

std::optional<std::string> ConsoleView::input_ui(gui::Context& ui, Console& console, bool can_send, bool queue) {
  const bool focused = ImGui::GetActiveID() == composer_id(console.console_id);
  bool dictating = dictation_target && dictation_ui::busy(ui, *dictation_target);
  bool enter = false;
  bool recalled = false;
  if (focused && !dictating) enter = composer_keys(ui, console, recalled);
  // A paste into the field that brought no text (the window says why when the clipboard's owner
  // has answered, or failed to).
  for (const gui::InputEvent& e : ui.events().all()) {
    if (!focused || e.kind != gui::EventKind::Paste || e.consumed || !e.unreadable || e.stray || e.taker != 0 ||
        e.sentence.empty())
      continue;
    paste_said_ = e.sentence;
    paste_said_draft_ = console.draft;
  }

  ImGui::PushOverrideID(console_scope(console.console_id));
  if (console.layout == ConsoleLayout::Assistant) activity_line(ui, console);
  const ImRect field = composer_field(console, focused, recalled);
  // Dictated words land in the draft while the user speaks; a finished dictation sends it.
  bool microphone_send = false;
  if (dictation_target) {
    const dictation_ui::Microphone microphone =
        dictation_ui::microphone(ui, console.draft, *dictation_target, true, focused, field);
    dictating = dictating || microphone.changed;
    microphone_send = microphone.send;
  }
  hint_line(console, can_send, queue);
  ImGui::PopID();

  // A send request returns a copy of the text when it may be sent.
  const bool requested = (microphone_send && can_send) || (enter && can_send && !dictating);
  if (!requested) return std::nullopt;
  if (console.draft.size() > Console::kMaxDraftBytes || base::text::is_blank(console.draft)) return std::nullopt;
  return console.draft;
}

}  // namespace structured_console
