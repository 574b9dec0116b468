#include "theme/widgets.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <optional>
#include <unordered_map>

#include "theme/kit.hpp"

namespace theme {
namespace {

const WidgetVisuals kVisuals[] = {
    /* NonInteractive */ {BASE, 1, HAIRLINE, 1, TEXT_DIM, 2, 0},
    /* Inactive */ {RAISED, 1, HAIRLINE, 1, TEXT, 2, 0},
    /* Hovered */ {HOVER, 1, scaled(CYAN, 0.55f), 1, WHITE, 2, 0},
    /* Active */ {PRESSED, 1, scaled(PINK, 0.8f), 1, WHITE, 2, 0},
    /* Open */ {PRESSED, 1, scaled(VIOLET, 0.75f), 1.2f, TEXT, 2, 0},
};

// Marker colours the toolkit paints a widget with; its own vertices are then given the
// colours of the state it ended the frame in, which the toolkit decides while drawing.
constexpr ImU32 kFillMark = IM_COL32(1, 2, 3, 255);
constexpr ImU32 kBorderMark = IM_COL32(3, 2, 1, 255);
constexpr ImU32 kStrokeMark = IM_COL32(2, 3, 1, 255);

enum class Kind { Frame, TextField };

class StatePaint {
 public:
  explicit StatePaint(Kind kind, std::optional<Color> resting = std::nullopt)
      : kind_(kind),
        resting_(resting),
        list_(ImGui::GetWindowDrawList()),
        start_(list_->VtxBuffer.Size),
        disabled_((GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0) {
    const ImVec4 fill = ImGui::ColorConvertU32ToFloat4(kFillMark);
    for (ImGuiCol c : {ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive, ImGuiCol_Button,
                       ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive}) {
      ImGui::PushStyleColor(c, fill);
    }
    ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(kBorderMark));
    ImGui::PushStyleColor(ImGuiCol_CheckMark, ImGui::ColorConvertU32ToFloat4(kStrokeMark));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    // A disabled widget takes the non-interactive look, its label dimmed like a plain label's.
    if (disabled_) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(to_im(TEXT_DIM)));
  }
  StatePaint(const StatePaint&) = delete;
  StatePaint& operator=(const StatePaint&) = delete;

  // Call right after the widget, before anything else is drawn. A chosen widget keeps the chosen
  // fill and border in every state, lighter under the pointer and darker while held.
  void finish(bool open = false, bool chosen = false) {
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(disabled_ ? 9 : 8);
    WidgetState state = WidgetState::Inactive;
    if (disabled_) state = WidgetState::NonInteractive;
    else if (open) state = WidgetState::Open;
    else if (ImGui::IsItemActive()) state = WidgetState::Active;
    else if (ImGui::IsItemHovered()) state = WidgetState::Hovered;
    const WidgetVisuals& v = widget_visuals(state);
    Color fill = v.fill, border = v.border;
    if (resting_ && state == WidgetState::Inactive) fill = *resting_;
    if (chosen && !disabled_) {
      const float depth = state == WidgetState::Hovered ? 0.58f : state == WidgetState::Active ? 0.34f : 0.45f;
      fill = mix(BASE, VIOLET, depth);
      border = state == WidgetState::Hovered ? mix(VIOLET, WHITE, 0.35f) : VIOLET;
    }
    if (kind_ == Kind::TextField) {
      fill = WELL;
      if (state == WidgetState::Active) border = PINK;  // the selection stroke marks the edited field
    }
    recolour(list_, start_, fill, border, v.stroke);
    // An open combo box has begun its popup while the markers stood: the popup's frame is a
    // window's, with the window border.
    if (ImGuiWindow* current = ImGui::GetCurrentWindow(); current->DrawList != list_) {
      recolour(current->DrawList, 0, BASE, EDGE, TEXT);
    }
  }

  // A widget that draws its frame in a child window of its own (a multi-line text field).
  static void recolour_child(ImGuiWindow* child, Kind kind, WidgetState state) {
    const WidgetVisuals& v = widget_visuals(state);
    const Color fill = kind == Kind::TextField ? WELL : v.fill;
    const Color border = kind == Kind::TextField && state == WidgetState::Active ? PINK : v.border;
    recolour(child->DrawList, 0, fill, border, v.stroke);
  }

 private:
  static void recolour(ImDrawList* list, int start, Color fill, Color border, Color stroke) {
    const ImU32 fill_im = to_im(fill), border_im = to_im(border), stroke_im = to_im(stroke);
    for (int i = start; i < list->VtxBuffer.Size; ++i) {
      ImU32& c = list->VtxBuffer[i].col;
      const ImU32 rgb = c & ~IM_COL32_A_MASK;
      const ImU32* target = rgb == (kFillMark & ~IM_COL32_A_MASK)     ? &fill_im
                            : rgb == (kBorderMark & ~IM_COL32_A_MASK) ? &border_im
                            : rgb == (kStrokeMark & ~IM_COL32_A_MASK) ? &stroke_im
                                                                      : nullptr;
      if (!target) continue;
      // Keep the toolkit's alpha share: anti-aliased fringes and faded (disabled) widgets.
      const ImU32 share = c >> IM_COL32_A_SHIFT;
      const ImU32 alpha = ((*target >> IM_COL32_A_SHIFT) * share + 127) / 255;
      c = (*target & ~IM_COL32_A_MASK) | (alpha << IM_COL32_A_SHIFT);
    }
  }

  Kind kind_;
  std::optional<Color> resting_;
  ImDrawList* list_;
  int start_;
  bool disabled_;
};

}  // namespace

const WidgetVisuals& widget_visuals(WidgetState state) { return kVisuals[static_cast<int>(state)]; }

bool button(const char* label, ImVec2 size) {
  StatePaint paint(Kind::Frame);
  const bool pressed = ImGui::Button(label, size);
  paint.finish();
  return pressed;
}

bool tinted_button(const char* label, Color fill, ImVec2 size) {
  StatePaint paint(Kind::Frame, fill);
  const bool pressed = ImGui::Button(label, size);
  paint.finish();
  return pressed;
}

bool choice_button(const char* label, bool chosen, ImVec2 size) {
  StatePaint paint(Kind::Frame);
  const bool pressed = ImGui::Button(label, size);
  paint.finish(false, chosen);
  return pressed;
}

float button_width(std::string_view label) {
  return ImGui::CalcTextSize(label.data(), label.data() + label.size()).x + ImGui::GetStyle().FramePadding.x * 2;
}

void same_line_if_fits(float width) {
  const float right = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width;
  if (right <= ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x) ImGui::SameLine();
}

bool checkbox(const char* label, bool* value) {
  // A label longer than the line's room is cut with "…" and said whole on hover. The box takes its
  // identity from the whole label, cut or not: a box held or focused while a resize crosses the
  // width that cuts it stays the same box.
  const char* end = ImGui::FindRenderedTextEnd(label);
  const std::string_view words(label, static_cast<std::size_t>(end - label));
  const float room =
      ImGui::GetContentRegionAvail().x - ImGui::GetFrameHeight() - ImGui::GetStyle().ItemInnerSpacing.x;
  const std::string shown = fitted_text(words, room);
  const bool cut = shown != words;
  StatePaint paint(Kind::Frame);
  const bool changed = ImGui::Checkbox((shown + "###" + label).c_str(), value);
  paint.finish();
  if (cut && ImGui::IsItemHovered()) ImGui::SetTooltip("%.*s", static_cast<int>(words.size()), words.data());
  return changed;
}

ImGuiID checkbox_id(const char* label) { return ImGui::GetID((std::string("###") + label).c_str()); }

bool radio_button(const char* label, bool active) {
  StatePaint paint(Kind::Frame);
  const bool pressed = ImGui::RadioButton(label, active);
  paint.finish();
  return pressed;
}

bool begin_combo(const char* label, const char* preview, ImGuiComboFlags flags) {
  StatePaint paint(Kind::Frame);
  const bool open = ImGui::BeginCombo(label, preview, flags);
  paint.finish(open);
  return open;
}

bool combo(const char* label, int* current, const std::vector<std::string>& items) {
  const bool valid = *current >= 0 && *current < static_cast<int>(items.size());
  bool changed = false;
  if (begin_combo(label, valid ? items[static_cast<std::size_t>(*current)].c_str() : "")) {
    for (int i = 0; i < static_cast<int>(items.size()); ++i) {
      ImGui::PushID(i);
      if (ImGui::Selectable(items[static_cast<std::size_t>(i)].c_str(), i == *current)) {
        changed = i != *current;
        *current = i;
      }
      if (i == *current) ImGui::SetItemDefaultFocus();
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  return changed;
}

bool input_text(const char* label, std::string* text, ImGuiInputTextFlags flags) {
  StatePaint paint(Kind::TextField);
  const bool changed = ImGui::InputText(label, text, flags);
  paint.finish();
  return changed;
}

bool input_text_with_hint(const char* label, const char* hint, std::string* text, ImGuiInputTextFlags flags) {
  StatePaint paint(Kind::TextField);
  const bool changed = ImGui::InputTextWithHint(label, hint, text, flags);
  paint.finish();
  return changed;
}

namespace {

int resize_secret(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* buffer = static_cast<base::SecretText::Buffer*>(data->UserData);
    buffer->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = buffer->data();
  }
  return 0;
}

// The password field being edited in each toolkit context (the toolkit keeps one edit state per
// context, and does not remember the flags of the field that owns it).
std::unordered_map<const ImGuiContext*, ImGuiID>& secret_fields() {
  static std::unordered_map<const ImGuiContext*, ImGuiID> fields;
  return fields;
}

// The edit state is dropped as well: the next activation reads the field's text afresh.
void wipe_edit_state(ImGuiInputTextState& state) {
  base::wipe(state.TextW.Data, static_cast<std::size_t>(state.TextW.Capacity) * sizeof(ImWchar));
  base::wipe(state.TextA.Data, static_cast<std::size_t>(state.TextA.Capacity));
  base::wipe(state.InitialTextA.Data, static_cast<std::size_t>(state.InitialTextA.Capacity));
  base::wipe(&state.Stb.undostate, sizeof state.Stb.undostate);
  state.ClearFreeMemory();
  state.CurLenW = state.CurLenA = 0;
  state.ID = 0;
}

}  // namespace

bool secret_input_with_hint(const char* label, const char* hint, base::SecretText* text) {
  base::SecretText::Buffer& buffer = text->buffer();
  StatePaint paint(Kind::TextField);
  const bool changed =
      ImGui::InputTextWithHint(label, hint, buffer.data(), buffer.capacity() + 1,
                               ImGuiInputTextFlags_Password | ImGuiInputTextFlags_CallbackResize, resize_secret,
                               &buffer);
  paint.finish();
  const ImGuiID id = ImGui::GetItemID();
  if (ImGui::IsItemActive()) {
    secret_fields()[ImGui::GetCurrentContext()] = id;
  } else if (ImGuiInputTextState* state = ImGui::GetInputTextState(id)) {
    wipe_edit_state(*state);
    secret_fields().erase(ImGui::GetCurrentContext());
  }
  return changed;
}

void forget_secret_edit(ImGuiContext* context) {
  if (!context) return;
  auto field = secret_fields().find(context);
  if (field == secret_fields().end()) return;
  ImGuiInputTextState& state = context->InputTextState;
  if (state.ID == field->second) {
    if (context->ActiveId == state.ID) {
      context->ActiveId = 0;
      context->ActiveIdIsAlive = 0;
    }
    wipe_edit_state(state);
  }
  secret_fields().erase(field);
}

bool input_text_multiline(const char* label, std::string* text, ImVec2 size, ImGuiInputTextFlags flags) {
  ImGuiWindow* parent = ImGui::GetCurrentWindow();
  const int children_before = parent->DC.ChildWindows.Size;
  StatePaint paint(Kind::TextField);
  const bool changed = ImGui::InputTextMultiline(label, text, size, flags);
  paint.finish();
  // The field's frame is the background and border of the child window it scrolls in.
  if (parent->DC.ChildWindows.Size > children_before) {
    WidgetState state = ImGui::IsItemActive()    ? WidgetState::Active
                        : ImGui::IsItemHovered() ? WidgetState::Hovered
                                                 : WidgetState::Inactive;
    StatePaint::recolour_child(parent->DC.ChildWindows.back(), Kind::TextField, state);
  }
  return changed;
}

bool input_text_multiline_with_hint(const char* label, const char* hint, std::string* text, ImVec2 size,
                                    ImGuiInputTextFlags flags) {
  const bool changed = input_text_multiline(label, text, size, flags);
  if (text->empty() && !ImGui::IsItemActive()) {
    const ImVec2 at = ImGui::GetItemRectMin();
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + pad.x, at.y + pad.y), to_im(TEXT_DIM), hint);
  }
  return changed;
}

void busy_arc(float radius) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(radius * 2 + 2, radius * 2 + 2));
  const ImVec2 centre(at.x + radius + 1, at.y + radius + 1);
  const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PathArcTo(centre, radius, start, start + 4.2f, 20);
  list->PathStroke(to_im(TEXT_DIM), 0, 2.0f);
}

}  // namespace theme
