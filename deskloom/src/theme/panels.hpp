#pragma once
// Task cards, step marks and the framed detail panel of the manager board; rails and
// section labels.

#include <cstdint>
#include <functional>
#include <string_view>

#include "theme/kit.hpp"

namespace theme {

// Shadow, body and strip slots, reserved before the card's text is drawn.
class TaskCardSlots {
 public:
  explicit TaskCardSlots(ImDrawList* list) : slots_(list, 3) {}
  Slots& slots() { return slots_; }

 private:
  Slots slots_;
};

struct TaskCardLook {
  float shadow_offset;
  std::uint8_t shadow_alpha;
  Color body_top;
  Color body_bottom;
  float strip_height;
  Color strip;
};
TaskCardLook task_card_look(Color accent, bool selected, bool hovered, float lift);

void paint_task_card(ImDrawList* list, TaskCardSlots& slots, const ImRect& card, Color accent, bool selected,
                     bool hovered, float lift);

enum class StepGlyph : std::uint8_t { Ring = 0, Play = 1, Check = 2, Cross = 3, Dash = 4 };
void paint_step_mark(ImDrawList* list, const ImRect& rect, StepGlyph glyph, Color colour);

// The panel frame's rectangle.
ImRect tron_panel(Color accent, const std::function<void()>& content);
// Tops of the scan lines of a panel spanning y0..y1.
std::vector<float> scan_line_tops(float y0, float y1);

void rail(const std::function<void()>& content);
// Inside a rail: puts the next item, `width` wide, on the current line when it fits there,
// else starts the next line (4 points lower).
void rail_item(float width);
void section_label(std::string_view text);

}  // namespace theme
