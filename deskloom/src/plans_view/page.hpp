#pragma once
// The plans page of a workspace: `render` draws it from a `PlansUi` and read-only inputs and
// returns the user's requests of this frame; `plans_page` is the local executor, which lists
// the folder as needed and carries each request out on the plan files and the plan index.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/clock.hpp"
#include "plans_index/plans_index.hpp"
#include "plans_view/manager_host.hpp"
#include "plans_view/plans_ui.hpp"
#include "storage/workspace.hpp"
#include "theme/palette.hpp"

namespace plans_view {

struct RenderInput {
  const storage::Workspace& workspace;
  const plans_index::PlanIndex& index;
  std::span<const TaskView> tasks;  // the tasks of this workspace
  bool writable = false;           // plan files may be changed (the settings loaded)
  bool lifecycle_enabled = false;  // the manager host would accept an edit now
};

std::vector<Action> render(PlansUi& ui, const RenderInput& input, const base::Clock& clock = base::system_clock());

// "just now", "6s ago", "1m ago", "1h ago", "2d ago" for a time in seconds since the epoch.
std::string relative(std::uint64_t seconds, const base::Clock& clock = base::system_clock());
// "1023 B", "1.0 KiB".
std::string size_text(std::uint64_t bytes);

// Draws the page of the workspace (none draws nothing) and carries out what the user asked.
// Returns the task that "Open task" asked the shell to show on the task board.
std::optional<base::ManagedTaskId> plans_page(PlansUi& ui, const storage::Workspace* workspace, bool writable,
                                              ManagerHost& host, const base::Clock& clock = base::system_clock());

// What the last `render` drew, for tests and the test window: every control with its
// rectangle and whether it was enabled, and every text with its size and colour.
struct DrawnControl {
  std::string label;
  ImRect rect;
  bool enabled = true;
  std::string disabled_hint;  // the hover text of a disabled control that explains why
};
struct DrawnText {
  std::string text;
  float size = 0;
  theme::Color colour;
};
struct FrameRecord {
  std::vector<DrawnControl> controls;
  std::vector<DrawnText> texts;
  const DrawnControl* control(std::string_view label) const;
  const DrawnText* text(std::string_view needle) const;  // the first text containing `needle`
};
const FrameRecord& last_frame();

}  // namespace plans_view
