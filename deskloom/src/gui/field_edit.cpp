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

// The length in UTF-8 of characters of a field's text, as the toolkit counts it.
int utf8_bytes(const ImWchar* from, const ImWchar* to) {
  int bytes = 0;
  for (; from < to; ++from) {
    const unsigned int c = *from;
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : c <= 0x10FFFF ? 4 : 3;
  }
  return bytes;
}

// Hands `take` each character of `text` (UTF-8, up to a NUL) that a field with `flags` takes.
template <class Take>
void each_field_character(std::string_view text, ImGuiInputTextFlags flags, Take&& take) {
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    // Printable ASCII, most of any text, is itself.
    const auto byte = static_cast<unsigned char>(*at);
    if (byte >= 0x20 && byte < 0x80) {
      take(static_cast<ImWchar>(byte));
      ++at;
      continue;
    }
    unsigned int c = 0;
    at += ImTextCharFromUtf8(&c, at, end);
    if (c == 0) break;
    if (c < 0x20) {
      const bool line = c == '\n' && (flags & ImGuiInputTextFlags_Multiline) != 0;
      const bool tab = c == '\t' && (flags & ImGuiInputTextFlags_AllowTabInput) != 0;
      if (!line && !tab) continue;
    }
    if (c > IM_UNICODE_CODEPOINT_MAX) continue;
    take(static_cast<ImWchar>(c));
  }
}

// Replaces `removed` characters at `at` by `count` characters (`added_bytes` in UTF-8), which
// `write` puts at the place it is given.
template <class Write>
bool splice(ImGuiInputTextState& state, ImGuiInputTextFlags flags, int at, int removed, int count, int added_bytes,
            Write&& write) {
  if ((flags & ImGuiInputTextFlags_ReadOnly) != 0) return false;
  at = std::clamp(at, 0, state.CurLenW);
  removed = std::clamp(removed, 0, state.CurLenW - at);
  const int removed_bytes = utf8_bytes(state.TextW.Data + at, state.TextW.Data + at + removed);
  const bool resizable = (flags & ImGuiInputTextFlags_CallbackResize) != 0;
  if (!resizable && state.CurLenA - removed_bytes + added_bytes + 1 > state.BufCapacityA) return false;
  record_undo_step(state, at, removed, count);
  const int length = state.CurLenW - removed + count;
  if (state.TextW.Size < length + 1) state.TextW.resize(length + 1);
  ImWchar* text = state.TextW.Data;
  std::memmove(text + at + count, text + at + removed, sizeof(ImWchar) * static_cast<std::size_t>(state.CurLenW - at - removed));
  write(text + at);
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

// Room the toolkit's copies of a text may hold beyond what the text needs before it is given back.
constexpr int kSpareRoom = 64 * 1024;

// Moves the first `kept` elements of `buffer` into a buffer of `size` elements and no more room.
template <class T>
void refit(ImVector<T>& buffer, int size, int kept) {
  ImVector<T> fitted;
  fitted.reserve(size);
  fitted.resize(size);
  std::copy(buffer.Data, buffer.Data + std::min({kept, size, buffer.Size}), fitted.Data);
  buffer.swap(fitted);
}

}  // namespace

std::vector<ImWchar> field_characters(std::string_view text, ImGuiInputTextFlags flags) {
  std::vector<ImWchar> kept;
  each_field_character(text, flags, [&](ImWchar c) { kept.push_back(c); });
  return kept;
}

ImGuiInputTextState* held_field_state(ImGuiID field) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g || field == 0 || g->ActiveId != field || g->InputTextState.ID != field) return nullptr;
  return &g->InputTextState;
}

bool edit_field(ImGuiInputTextState& state, ImGuiInputTextFlags flags, int at, int removed,
                const std::vector<ImWchar>& inserted) {
  const int count = static_cast<int>(inserted.size());
  return splice(state, flags, at, removed, count, utf8_bytes(inserted.data(), inserted.data() + count),
                [&](ImWchar* place) { std::copy(inserted.begin(), inserted.end(), place); });
}

int paste_into_field(ImGuiInputTextState& state, ImGuiInputTextFlags flags, int at, int removed, std::string_view text) {
  // Counted first and then written where they go: a paste may be 64 MiB.
  int count = 0;
  int bytes = 0;
  each_field_character(text, flags, [&](ImWchar c) {
    ++count;
    bytes += utf8_bytes(&c, &c + 1);
  });
  if (count == 0) return 0;
  const bool typed = splice(state, flags, at, removed, count, bytes, [&](ImWchar* place) {
    each_field_character(text, flags, [&](ImWchar c) { *place++ = c; });
  });
  return typed ? count : 0;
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

void fit_field_state(ImGuiContext& context) {
  ImGuiInputTextState& state = context.InputTextState;
  const std::size_t room = static_cast<std::size_t>(state.TextW.Capacity) * sizeof(ImWchar) +
                           static_cast<std::size_t>(state.TextA.Capacity) +
                           static_cast<std::size_t>(state.InitialTextA.Capacity);
  if (room <= static_cast<std::size_t>(kSpareRoom)) return;
  if (state.ID == 0 || context.ActiveId != state.ID) {
    // The cursor and the undo steps stay for the field's next turn, as the toolkit keeps them.
    state.ClearFreeMemory();
    state.CurLenW = state.CurLenA = 0;
    state.TextAIsValid = false;
    return;
  }
  // The field's text and, for a field of fixed size, room for all its buffer takes: the toolkit
  // types into its copy only that far.
  const int characters = std::max(state.CurLenW, state.BufCapacityA) + 1;
  if (state.TextW.Capacity > 2 * characters + kSpareRoom) refit(state.TextW, characters, state.CurLenW + 1);
  // The toolkit asks for four bytes a character each frame before it writes the text back.
  const int bytes = state.TextW.Size * 4 + 1;
  if (state.TextA.Capacity > 2 * bytes + kSpareRoom) refit(state.TextA, std::min(state.TextA.Size, bytes), state.CurLenA + 1);
}

}  // namespace gui
