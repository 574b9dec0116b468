#include "gui/field_edit.hpp"

#include <algorithm>
#include <cstring>

#include <imgui_internal.h>

namespace gui {
namespace {

using UndoState = ImStb::StbUndoState;

// The field's undo history keeps a bounded number of steps and of characters they hold; the oldest
// step makes room for a new one, as the field's editor does it.
void drop_oldest_undo_step(UndoState& undo) {
  if (undo.undo_point <= 0) return;
  if (undo.undo_rec[0].char_storage >= 0) {
    const int held = undo.undo_rec[0].insert_length;
    undo.undo_char_point -= held;
    std::memmove(undo.undo_char, undo.undo_char + held, sizeof(ImWchar) * static_cast<std::size_t>(undo.undo_char_point));
    for (int i = 0; i < undo.undo_point; ++i)
      if (undo.undo_rec[i].char_storage >= 0) undo.undo_rec[i].char_storage -= held;
  }
  --undo.undo_point;
  std::memmove(undo.undo_rec, undo.undo_rec + 1, sizeof(undo.undo_rec[0]) * static_cast<std::size_t>(undo.undo_point));
}

// One step that undoes the replacement of `removed` characters at `at` by `inserted` ones: it takes
// the inserted ones out and puts the removed ones back. A new step drops the steps to redo.
void record_undo_step(ImGuiInputTextState& state, int at, int removed, int inserted) {
  UndoState& undo = state.Stb.undostate;
  undo.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
  undo.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
  if (undo.undo_point == STB_TEXTEDIT_UNDOSTATECOUNT) drop_oldest_undo_step(undo);
  while (undo.undo_point > 0 && undo.undo_char_point + removed > STB_TEXTEDIT_UNDOCHARCOUNT)
    drop_oldest_undo_step(undo);
  if (undo.undo_char_point + removed > STB_TEXTEDIT_UNDOCHARCOUNT) {
    // Too much to keep: the history starts again from here, as the editor's own does.
    undo.undo_point = 0;
    undo.undo_char_point = 0;
    return;
  }
  auto& step = undo.undo_rec[undo.undo_point++];
  step.where = at;
  step.insert_length = removed;
  step.delete_length = inserted;
  if (removed == 0) {
    step.char_storage = -1;
    return;
  }
  step.char_storage = undo.undo_char_point;
  undo.undo_char_point += removed;
  std::copy(state.TextW.Data + at, state.TextW.Data + at + removed, undo.undo_char + step.char_storage);
}

}  // namespace

std::vector<ImWchar> field_characters(std::string_view text, ImGuiInputTextFlags flags) {
  std::vector<ImWchar> kept;
  kept.reserve(text.size());
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    unsigned int c = 0;
    at += ImTextCharFromUtf8(&c, at, end);
    if (c == 0) break;
    if (c < 0x20) {
      const bool line = c == '\n' && (flags & ImGuiInputTextFlags_Multiline) != 0;
      const bool tab = c == '\t' && (flags & ImGuiInputTextFlags_AllowTabInput) != 0;
      if (!line && !tab) continue;
    }
    if (c > IM_UNICODE_CODEPOINT_MAX) continue;
    kept.push_back(static_cast<ImWchar>(c));
  }
  return kept;
}

ImGuiInputTextState* held_field_state(ImGuiID field) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g || field == 0 || g->ActiveId != field || g->InputTextState.ID != field) return nullptr;
  return &g->InputTextState;
}

bool edit_field(ImGuiInputTextState& state, ImGuiInputTextFlags flags, int at, int removed,
                const std::vector<ImWchar>& inserted) {
  if ((flags & ImGuiInputTextFlags_ReadOnly) != 0) return false;
  at = std::clamp(at, 0, state.CurLenW);
  removed = std::clamp(removed, 0, state.CurLenW - at);
  const int count = static_cast<int>(inserted.size());
  const int removed_bytes = ImTextCountUtf8BytesFromStr(state.TextW.Data + at, state.TextW.Data + at + removed);
  const int added_bytes = inserted.empty() ? 0 : ImTextCountUtf8BytesFromStr(inserted.data(), inserted.data() + count);
  const bool resizable = (flags & ImGuiInputTextFlags_CallbackResize) != 0;
  if (!resizable && state.CurLenA - removed_bytes + added_bytes + 1 > state.BufCapacityA) return false;
  record_undo_step(state, at, removed, count);
  const int length = state.CurLenW - removed + count;
  if (state.TextW.Size < length + 1) state.TextW.resize(length + 1);
  ImWchar* text = state.TextW.Data;
  std::memmove(text + at + count, text + at + removed, sizeof(ImWchar) * static_cast<std::size_t>(state.CurLenW - at - removed));
  std::copy(inserted.begin(), inserted.end(), text + at);
  state.CurLenW = length;
  text[length] = 0;
  state.CurLenA += added_bytes - removed_bytes;
  const auto moved = [&](int p) { return p < at ? p : p >= at + removed ? p - removed + count : at + count; };
  state.Stb.cursor = moved(state.Stb.cursor);
  state.Stb.select_start = state.Stb.select_end = state.Stb.cursor;
  state.Stb.has_preferred_x = 0;
  state.CursorFollow = true;
  state.CursorAnimReset();
  return true;
}

bool replace_field_text(ImGuiID field, ImGuiInputTextFlags flags, std::string_view text, bool keep_cursor) {
  ImGuiInputTextState* state = held_field_state(field);
  if (!state) return false;
  const int cursor = state->Stb.cursor;
  // The whole text goes in, line breaks and tabs too, as it stands in the field's own text.
  const ImGuiInputTextFlags all = flags | ImGuiInputTextFlags_Multiline | ImGuiInputTextFlags_AllowTabInput;
  if (!edit_field(*state, flags, 0, state->CurLenW, field_characters(text, all))) return false;
  state->Stb.cursor = keep_cursor ? std::min(cursor, state->CurLenW) : state->CurLenW;
  state->Stb.select_start = state->Stb.select_end = state->Stb.cursor;
  return true;
}

}  // namespace gui
