/*
 * Draws a plugin panel's terminal blocks, either as live terminals or as text lines with a button
 * that asks for a terminal by its id. For live ones, each block's terminal is ensured, recorded
 * and drawn through show; finish must come after the last block, since it copies the recorded ids
 * into the view and hands the drawn block ids to retain_blocks. The button variant starts nothing
 * and leaves the chosen id in open.
 */
#include "plugin_terminals/terminal_hosts.hpp"

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "theme/widgets.hpp"

namespace plugin_terminals {

namespace {

using plugin_panel_view::wrapped_text;

}  // namespace

base::Status show(gui::Context& context, PluginTerminals& terminals, const Key& key, float height) {
  Slot* slot = terminals.get(key);
  if (!slot) return base::fail(std::string(not_running));
  // Set before the drawing, so the slot counts as drawn even when the view below fails.
  slot->drawn = true;
  const std::string id = fmt::format("plugin-terminal-{}-{}-{}", key.workspace, key.plugin, key.block);
  // The panel's scroll area keeps the wheel except over the screen itself.
  ImGui::BeginChild(id.c_str(), ImVec2(0, height), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  terminal_view::LocalSurface surface(slot->terminal);
  // The view works on a copy, so a failed drawing leaves the slot's focus as it was and a newly
  // gained focus can be told from a kept one.
  bool focused = slot->focused;
  const base::Status shown = terminal_view::show(context, surface, focused, slot->selection, height, "screen", &slot->notice);
  // ImGui needs an EndChild for each BeginChild, so this stands ahead of the error return.
  ImGui::EndChild();
  if (!shown) return shown;
  if (focused && !slot->focused) terminals.focus_only(key);
  else slot->focused = focused;
  return base::ok();
}

void DesktopPanelHost::terminal(const plugin_panel::block::Terminal& block, float height) {
  const Key key{workspace_, plugin_, block.id};
  auto started = terminals_.ensure(key, block.command, block.args, directory_, {});
  if (!started) {
    // A failed block is recorded too: finish then clears its terminal_id in the view and still
    // lists the block as drawn.
    blocks_.push_back({block.id, std::nullopt});
    wrapped_text(fmt::format("terminal {}: {}", block.id, started.error()), plugin_panel_view::error_colour);
    return;
  }
  blocks_.push_back({block.id, *started});
  if (auto shown = show(context_, terminals_, key, std::max(height, min_desktop_height)); !shown)
    wrapped_text(shown.error(), plugin_panel_view::error_colour);
}

void DesktopPanelHost::finish(plugin_panel::View* view) {
  if (view) {
    for (plugin_panel::block::Terminal* block : view->terminals_mut()) {
      auto record = std::find_if(blocks_.begin(), blocks_.end(), [&](const Record& r) { return r.block == block->id; });
      if (record != blocks_.end()) block->terminal_id = record->terminal;
    }
  }
  std::vector<std::string> drawn;
  drawn.reserve(blocks_.size());
  for (const Record& record : blocks_) drawn.push_back(record.block);
  terminals_.retain_blocks(workspace_, plugin_, drawn);
}

void OpenTerminalHost::terminal(const plugin_panel::block::Terminal& block, float) {
  // The button label is the same for each block, so the block id keeps their ImGui ids apart.
  ImGui::PushID(block.id.data(), block.id.data() + block.id.size());
  // The command and its arguments always stand a space apart, even where there are none.
  wrapped_text(fmt::format("Terminal · {} · {} {}", block.id, block.command, fmt::join(block.args, " ")),
               plugin_panel_view::secondary_colour);
  ImGui::SameLine();
  if (block.terminal_id) {
    if (theme::button("Open terminal")) open = *block.terminal_id;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Shows this terminal from the host");
  } else {
    wrapped_text("starting on the host…", plugin_panel_view::secondary_colour);
  }
  ImGui::PopID();
}

}  // namespace plugin_terminals
