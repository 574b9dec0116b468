#include "gui/key_presses.hpp"

#include <SDL_keycode.h>

#include "gui/input_events.hpp"

namespace gui {
namespace {

// The SDL key code that the hosts record for a toolkit key (0: none).
int sdl_key_of(ImGuiKey key) {
  switch (key) {
    case ImGuiKey_Tab: return SDLK_TAB;
    case ImGuiKey_LeftArrow: return SDLK_LEFT;
    case ImGuiKey_RightArrow: return SDLK_RIGHT;
    case ImGuiKey_UpArrow: return SDLK_UP;
    case ImGuiKey_DownArrow: return SDLK_DOWN;
    case ImGuiKey_PageUp: return SDLK_PAGEUP;
    case ImGuiKey_PageDown: return SDLK_PAGEDOWN;
    case ImGuiKey_Home: return SDLK_HOME;
    case ImGuiKey_End: return SDLK_END;
    case ImGuiKey_Insert: return SDLK_INSERT;
    case ImGuiKey_Delete: return SDLK_DELETE;
    case ImGuiKey_Backspace: return SDLK_BACKSPACE;
    case ImGuiKey_Space: return SDLK_SPACE;
    case ImGuiKey_Enter: return SDLK_RETURN;
    case ImGuiKey_Escape: return SDLK_ESCAPE;
    case ImGuiKey_KeyPadEnter: return SDLK_KP_ENTER;
    case ImGuiKey_A: return SDLK_a;
    case ImGuiKey_C: return SDLK_c;
    case ImGuiKey_V: return SDLK_v;
    case ImGuiKey_X: return SDLK_x;
    case ImGuiKey_Y: return SDLK_y;
    case ImGuiKey_Z: return SDLK_z;
    default: return 0;
  }
}

// The navigation input the toolkit derives from a key (-1: none). Text fields read these too: a
// keyboard Enter also counts as the navigation "input" press that ends an edit.
int nav_input_of(ImGuiKey key) {
  switch (key) {
    case ImGuiKey_Enter:
    case ImGuiKey_KeyPadEnter: return ImGuiNavInput_Input;
    case ImGuiKey_Escape: return ImGuiNavInput_Cancel;
    case ImGuiKey_Space: return ImGuiNavInput_Activate;
    case ImGuiKey_LeftArrow: return ImGuiNavInput_KeyLeft_;
    case ImGuiKey_RightArrow: return ImGuiNavInput_KeyRight_;
    case ImGuiKey_UpArrow: return ImGuiNavInput_KeyUp_;
    case ImGuiKey_DownArrow: return ImGuiNavInput_KeyDown_;
    default: return -1;
  }
}

// A press the toolkit saw this frame reads as held for a moment already: not pressed now, and
// not pressed again next frame while the key stays down.
constexpr float kTakenDuration = 1e-6f;

}  // namespace

bool no_modifiers(std::uint16_t m) { return (m & (kCtrl | kShift | kAlt)) == 0; }
bool ctrl_held(std::uint16_t m) { return (m & kCtrl) != 0; }
bool shift_held(std::uint16_t m) { return (m & kShift) != 0; }

std::uint16_t held_modifiers() {
  const ImGuiIO& io = ImGui::GetIO();
  std::uint16_t m = 0;
  if (io.KeyShift) m |= kShift;
  if (io.KeyCtrl) m |= kCtrl;
  if (io.KeyAlt) m |= kAlt;
  if (io.KeySuper) m |= kSuper;
  return m;
}

bool take_key_presses(InputEvents& events, ImGuiKey key, const ModifierRule& rule) {
  bool taken = false;
  const int sdl_key = sdl_key_of(key);
  for (auto& e : events.all()) {
    if (sdl_key != 0 && e.kind == EventKind::Key && e.pressed && !e.consumed && e.key == sdl_key &&
        rule(e.modifiers)) {
      e.consumed = true;
      taken = true;
    }
  }
  // Outside a frame (no toolkit context) only the recorded events can hold the press.
  if (ImGui::GetCurrentContext() == nullptr) return taken;
  ImGuiIO& io = ImGui::GetIO();
  const int index = io.KeyMap[key];
  if (index >= 0 && index < static_cast<int>(IM_ARRAYSIZE(io.KeysDown)) && io.KeysDownDuration[index] == 0.0f &&
      rule(held_modifiers())) {
    io.KeysDownDuration[index] = kTakenDuration;
    if (const int nav = nav_input_of(key); nav >= 0 && io.NavInputsDownDuration[nav] == 0.0f) {
      io.NavInputsDownDuration[nav] = kTakenDuration;
    }
    taken = true;
  }
  return taken;
}

}  // namespace gui
