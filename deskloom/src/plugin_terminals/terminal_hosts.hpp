#pragma once
// The two hosts of a panel's terminal blocks. On the desktop every terminal block of the shown tab
// is a live terminal, started when the block is first drawn and typed into once clicked; after
// the drawing the document learns which terminal belongs to which block (viewer devices open
// them by that id) and the tab's terminals whose blocks were not drawn stop. On a viewer device a
// block is a line naming its command with a button that opens the host's terminal.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "gui/context.hpp"
#include "plugin_panel/view.hpp"
#include "plugin_panel_view/plugin_panel_view.hpp"
#include "plugin_terminals/plugin_terminals.hpp"

namespace plugin_terminals {

// The smallest terminal drawn on the desktop, whatever the block asks for.
inline constexpr float min_desktop_height = 80.0f;

// Draws the key's terminal `height` points tall in an area of its own; a click into it gives it
// the keyboard, taken from every other plugin terminal. Fails with `not_running` for a key
// without a terminal, or with the view's own error (the keyboard then stays where it was).
base::Status show(gui::Context& context, PluginTerminals& terminals, const Key& key, float height);

class DesktopPanelHost final : public plugin_panel_view::PanelHost {
 public:
  // One terminal block drawn, in drawing order; `terminal` is empty when it could not start.
  struct Record {
    std::string block;
    std::optional<std::uint64_t> terminal;
  };

  DesktopPanelHost(gui::Context& context, PluginTerminals& terminals, std::string directory, std::uint64_t workspace,
                   std::uint64_t plugin)
      : context_(context), terminals_(terminals), directory_(std::move(directory)), workspace_(workspace),
        plugin_(plugin) {}

  void terminal(const plugin_panel::block::Terminal& block, float height) override;

  // After the tab is drawn: each terminal block of `view` (cards and columns included) gets the
  // id of the first record with its block id, and the tab keeps only the terminals drawn.
  void finish(plugin_panel::View* view);

  const std::vector<Record>& blocks() const { return blocks_; }

 private:
  gui::Context& context_;
  PluginTerminals& terminals_;
  std::string directory_;
  std::uint64_t workspace_;
  std::uint64_t plugin_;
  std::vector<Record> blocks_;
};

class OpenTerminalHost final : public plugin_panel_view::PanelHost {
 public:
  void terminal(const plugin_panel::block::Terminal& block, float height) override;

  // The host terminal the user asked to open, for the remote workspace page.
  std::optional<std::uint64_t> open;
};

}  // namespace plugin_terminals
