// The title bar of the undecorated window and the page header laid over it: wordmark, window
// buttons, the active count, the workspace's name, its menus and the drag region.

#include "shell/title_bar.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin_tools/plugin_tools.hpp"
#include "providers/provider_catalog.hpp"
#include "theme/chrome.hpp"
#include "theme/controls.hpp"
#include "theme/gradients.hpp"
#include "theme/navigation.hpp"

namespace shell {

namespace {

void separator() {
  const theme::Response space = theme::allocate(ImVec2(1, 18), theme::Sense::Hover);
  const ImVec2 c = space.rect.GetCenter();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(c.x, c.y - 6), ImVec2(c.x, c.y + 6), theme::col(theme::HAIRLINE), 1.0f);
}

void dim_label(const char* text, float size, theme::Color colour) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

struct Counts {
  std::string rooms, active;
};
Counts counts_of(const PageHeaderInputs& inputs);
void workspace_counts(const Counts& counts, bool short_form);
float counts_width(const Counts& counts, bool short_form);
void workspace_menu(ShellState& shell, Forms& forms, const std::function<void()>& close_connections,
                    std::vector<HeaderAction>& actions);
void add_agent_menu(ShellState& shell, Forms& forms, const LocatedProviders& located,
                    std::vector<HeaderAction>& actions);

// "＋ tab": the chip that opens the prompt describing a new tab. No installed font has the
// full-width plus, so the label leaves room for it and the plus is drawn as two strokes there.
// Where the header is short of room the chip keeps only its plus.
constexpr const char* tab_chip_label = "    tab";
constexpr const char* tab_chip_plus = "   ";
constexpr const char* tab_chip_hover = "Describe a tab; an agent builds it into this workspace";

bool tab_chip(bool prompt_open, bool plus_only) {
  const theme::Response r = theme::ghost(plus_only ? tab_chip_plus : tab_chip_label, theme::PINK, prompt_open, true);
  const theme::Color ink = prompt_open ? theme::PINK : r.hovered ? theme::WHITE : theme::TEXT_DIM;
  const float plus = 8.0f;
  const ImVec2 c(r.rect.Min.x + 2 + plus / 2 + 1, r.rect.GetCenter().y);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddLine(ImVec2(c.x - plus / 2, c.y), ImVec2(c.x + plus / 2, c.y), theme::col(ink), 1.5f);
  list->AddLine(ImVec2(c.x, c.y - plus / 2), ImVec2(c.x, c.y + plus / 2), theme::col(ink), 1.5f);
  if (r.hovered) ImGui::SetTooltip("%s", tab_chip_hover);
  return r.clicked;
}

// The widths the page header gives its parts: the right cluster's and, where the row is short,
// the workspace plate's, the chip's and each plugin tab's (infinite: whole). Tabs past
// `shown_tabs` are reached through the overflow menu at the end of the tabs.
struct Layout {
  float cluster = 0;
  bool short_counts = false;
  bool compact_navigation = false;
  // The new-tab chip shows its plus alone, and the way back to the campus its arrow alone (their
  // words on hover).
  bool plus_only = false;
  float plate = std::numeric_limits<float>::infinity();
  float where = std::numeric_limits<float>::infinity();
  float tab = std::numeric_limits<float>::infinity();
  bool tab_words = false;  // the tabs show their words without the page's icon
  std::size_t shown_tabs = std::numeric_limits<std::size_t>::max();
  // The plugin entries that offer tabs, in the order they are drawn: the entries' own order, but
  // for an open tab the row had no room for, which takes the last place the row has, so that the
  // tab shown is named where the user sees it.
  std::vector<std::size_t> tabs;
};

// The least widths of the parts that are cut: a few characters and the "…". A tab's least is its
// icon and a few characters, or the characters alone, which leave the narrowest window room for
// the open tab beside the menu of the others.
constexpr float least_plate = 64, least_chip = 48, least_tab = theme::NAV_BUTTON_FURNITURE + 32,
                least_words_tab = theme::NAV_WORDS_FURNITURE + 32;
// The room kept between the two sides, where the window is dragged.
constexpr float header_gap = 12;
// The overflow menu's tab, which holds the plugin tabs the row has no room for.
constexpr const char* more_tabs = "…";
// The chip back to the campus from a page the navigation does not name, and its arrow alone.
constexpr const char* back_label = "← campus";
constexpr const char* back_arrow = "←";

// The workspace's plugin entries that offer tabs, in their order.
std::vector<std::size_t> offered_tabs(const PageHeaderInputs& inputs) {
  std::vector<std::size_t> offered;
  if (!inputs.workspace) return offered;
  for (std::size_t i = 0; i < inputs.workspace->plugins.size(); ++i) {
    if (plugin_tools::offers_tab(inputs.workspace->plugins[i])) offered.push_back(i);
  }
  return offered;
}

// The widths of those tabs as navigation tabs showing their names whole.
std::vector<float> tab_widths(const PageHeaderInputs& inputs, const std::vector<std::size_t>& tabs) {
  std::vector<float> widths;
  for (std::size_t i : tabs) widths.push_back(theme::nav_button_width(inputs.workspace->plugins[i].server.name));
  return widths;
}

// The tabs share `room` (they touch, as the navigation's tabs do): whole where all fit, else each
// cut to one width that lets them fit, no less than its icon and a few characters; shorter of
// room, the tabs keep their words alone, and what even then finds no room goes to the overflow
// menu, whose tab keeps its place at the end.
void share_tabs(Layout& layout, const std::vector<float>& widths, float room) {
  const auto total = [](const std::vector<float>& tabs, float cap, std::size_t count) {
    float sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += std::min(tabs[i], cap);
    return sum;
  };
  if (total(widths, std::numeric_limits<float>::infinity(), widths.size()) <= room) return;
  // The widest cap with which the first `count` tabs and `extra` fit, found by halving: the sum
  // only grows with it.
  const auto widest_cap = [&](const std::vector<float>& tabs, float least, std::size_t count, float extra) {
    float low = least, high = *std::max_element(tabs.begin(), tabs.begin() + static_cast<long>(count));
    for (int i = 0; i < 24; ++i) {
      const float middle = (low + high) / 2;
      (total(tabs, middle, count) + extra <= room ? low : high) = middle;
    }
    return std::floor(low);
  };
  if (total(widths, least_tab, widths.size()) <= room) {
    layout.tab = widest_cap(widths, least_tab, widths.size(), 0);
    return;
  }
  layout.tab_words = true;
  std::vector<float> words;
  for (float w : widths) words.push_back(w - theme::NAV_BUTTON_FURNITURE + theme::NAV_WORDS_FURNITURE);
  if (total(words, least_words_tab, words.size()) <= room) {
    layout.tab = widest_cap(words, least_words_tab, words.size(), 0);
    return;
  }
  const float menu = theme::nav_button_width(more_tabs, false, theme::NavIcon::None);
  std::size_t shown = 0;
  while (shown < words.size() && total(words, least_words_tab, shown + 1) + menu <= room) ++shown;
  layout.shown_tabs = shown;
  layout.tab = least_words_tab;
  if (shown == 0) return;
  layout.tab = widest_cap(words, least_words_tab, shown, menu);
}

Layout fit_header(const PageHeaderInputs& inputs, const char* where, float row, std::optional<std::size_t> open_tab) {
  constexpr float spacing = 9;
  // The two buttons as they are drawn: each font's label and the frame's padding.
  const float padding = 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::PushFont(theme::font(gui::Family::Proportional, 14.5f));
  const float menu_width = ImGui::CalcTextSize("⋯").x + padding;
  ImGui::PopFont();
  ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
  const float add_width = ImGui::CalcTextSize("    agent").x + padding;
  ImGui::PopFont();
  const Counts counts = counts_of(inputs);
  // The whole cluster keeps the place it has always had where the row is long enough: measured
  // in its labels' font, a little wider than it is drawn.
  ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
  const float tab_chip_width = theme::ghost_width(tab_chip_label) + spacing;
  const float plus_chip_width = theme::ghost_width(tab_chip_plus) + spacing;
  const float whole_cluster = ImGui::CalcTextSize((counts.rooms + "  " + counts.active).c_str()).x +
                              ImGui::CalcTextSize("⋯").x + 16 + ImGui::CalcTextSize("    agent").x + 16 + 1 +
                              4 * spacing + tab_chip_width;
  ImGui::PopFont();
  const float plate = inputs.workspace ? theme::workspace_plate_width(inputs.workspace->name) : 0;
  const float chip = where ? theme::ghost_width(where) : 0;
  // The left side without the parts that can be cut.
  const auto fixed_left = [&](bool compact, bool arrow_only) {
    float left = 0;
    if (inputs.workspace) {
      left += theme::nav_button_width("campus", compact) + theme::nav_button_width("tasks", compact) +
              theme::nav_button_width("managers", compact) + theme::nav_button_width("plans", compact) + spacing;
    }
    if (where) left += 1 + spacing + spacing + theme::ghost_width(arrow_only ? back_arrow : back_label) + spacing;
    return left;
  };
  // The plugin tabs give way before anything else is cut, a few characters of each kept, and
  // share what is left once the plate and the chip are cut as far as they go.
  const std::vector<std::size_t> offered = offered_tabs(inputs);
  const std::vector<float> tabs = tab_widths(inputs, offered);
  float tabs_whole = 0, tabs_least = 0;
  for (float w : tabs) {
    tabs_whole += w;
    tabs_least += std::min(w, least_tab);
  }
  Layout layout;
  struct Stage {
    bool short_counts, compact, plus_only;
  };
  const Stage stages[] = {{false, false, false}, {true, false, false}, {true, true, false}, {true, true, true}};
  for (const auto [short_counts, compact, plus_only] : stages) {
    layout = Layout{};
    layout.tabs = offered;
    layout.short_counts = short_counts;
    layout.compact_navigation = compact;
    layout.plus_only = plus_only;
    layout.cluster = short_counts ? counts_width(counts, true) + spacing + 1 + spacing +
                                        (plus_only ? plus_chip_width : tab_chip_width) + add_width + spacing +
                                        menu_width
                                  : whole_cluster;
    const float others = fixed_left(compact, plus_only) + header_gap + layout.cluster;
    float over = others + tabs_whole + plate + chip - row;
    if (over <= 0) return layout;
    if (!short_counts) continue;
    over -= tabs_whole - tabs_least;
    if (where && chip > least_chip && over > 0) {
      layout.where = std::max(least_chip, chip - over);
      over -= chip - layout.where;
    }
    if (over > 0 && plate > least_plate) {
      layout.plate = std::max(least_plate, plate - over);
      over -= plate - layout.plate;
    }
    if (over > 0 && !plus_only) continue;
    const float shown_plate = std::min(plate, layout.plate), shown_chip = std::min(chip, layout.where);
    const float room = row - others - shown_plate - shown_chip;
    share_tabs(layout, tabs, room);
    // An open tab in the menu takes the last place of the row, and the row is shared again.
    const auto open = open_tab ? std::find(offered.begin(), offered.end(), *open_tab) : offered.end();
    const auto place = static_cast<std::size_t>(open - offered.begin());
    if (open != offered.end() && layout.shown_tabs > 0 && place >= layout.shown_tabs) {
      std::vector<std::size_t> order = offered;
      order.erase(order.begin() + static_cast<long>(place));
      order.insert(order.begin() + static_cast<long>(layout.shown_tabs - 1), *open_tab);
      Layout moved = layout;
      moved.tab = std::numeric_limits<float>::infinity();
      moved.tab_words = false;
      moved.shown_tabs = std::numeric_limits<std::size_t>::max();
      moved.tabs = order;
      share_tabs(moved, tab_widths(inputs, order), room);
      return moved;
    }
    return layout;
  }
  return layout;
}

}  // namespace

TitleBarOutcome title_bar(gui::Context& context, app_updates::Updates& updates, std::size_t active_count,
                          std::size_t limit, float width) {
  TitleBarOutcome outcome;
  float& controls_left = outcome.controls_left;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImRect bar(0, 0, width, title_bar_height);
  theme::gradient_quad(list, bar, theme::BASE, theme::BASE, theme::rgb(0x050505), theme::rgb(0x050505));
  theme::verlith_header_logo(bar.Min);

  // The cluster on the right, placed from the right edge leftwards.
  WindowCommand& command = outcome.command;
  const bool maximised = context.shell().is_maximised();
  char active[32];
  std::snprintf(active, sizeof active, "%zu/%zu active", active_count, limit);
  ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
  const float active_width = ImGui::CalcTextSize(active).x;
  ImGui::PopFont();
  // The self-update control sits between the separator and the count while a release is known.
  const std::optional<std::string> update_label = updates.button_label();
  float update_width = 0, update_height = 0;
  if (update_label) {
    ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    update_width = ImGui::CalcTextSize(update_label->c_str()).x + 2 * padding.x;
    update_height = ImGui::GetFontSize() + 2 * padding.y;
    ImGui::PopFont();
  }
  const float button = 34.0f, spacing = 9.0f, margin = 12.0f;
  float x = width - margin - 3 * button - 2 * spacing;
  controls_left = x - spacing - active_width - spacing - 1 - margin - (update_label ? update_width + spacing : 0);

  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing, 0));
  ImGui::SetCursorScreenPos(ImVec2(controls_left + margin, 11));
  separator();
  ImGui::SameLine();
  if (update_label) {
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, std::floor((40 - update_height) / 2)));
    const float update_left = ImGui::GetCursorScreenPos().x;
    outcome.update_confirmed = updates.ui(context);
    ImGui::SetCursorScreenPos(ImVec2(update_left + update_width + spacing, 12));
  } else {
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, 12));
  }
  ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::TextUnformatted(active);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("Active agents and terminals across this app; managers included. Queued launches reserve "
                      "capacity.");
  }
  ImGui::SetCursorScreenPos(ImVec2(x, 0));
  if (theme::window_control(theme::WindowControl::minimise()).clicked) command = WindowCommand::Minimise;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Minimise");
  ImGui::SameLine();
  if (theme::window_control(theme::WindowControl::maximise(maximised)).clicked) {
    command = maximised ? WindowCommand::Restore : WindowCommand::Maximise;
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip(maximised ? "Restore" : "Maximise");
  ImGui::SameLine();
  if (theme::window_control(theme::WindowControl::close()).clicked) command = WindowCommand::Close;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Close");
  ImGui::PopStyleVar();

  // The divider takes back the item spacing above it, so that its line lands on y = 40.
  ImGui::SetCursorScreenPos(ImVec2(0, 40 + ImGui::GetStyle().ItemSpacing.y));
  theme::header_divider();
  return outcome;
}

std::vector<HeaderAction> page_header(gui::Context& context, ShellState& shell, Forms& forms,
                                      const PageHeaderInputs& inputs, const ImRect& rect, bool reaches_controls) {
  std::vector<HeaderAction> actions;
  // The header reads the connections page as its own clicks leave it.
  bool connections_open = inputs.connections_page_open;
  const auto close_connections = [&] {
    if (connections_open) actions.emplace_back(CloseConnectionsPage{});
    connections_open = false;
  };
  ImGui::SetCursorScreenPos(ImVec2(rect.Min.x + 12, rect.Min.y));
  constexpr float spacing = 9;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing, 0));
  const float row_left = rect.Min.x + 12;
  const float row_right = rect.Max.x - (reaches_controls ? 0 : 12);
  // A page the navigation does not name gets a chip saying where the user is, and a way back.
  const bool elsewhere = connections_open || shell.settings_page_open || shell.current_page == page_diagnostics ||
                         shell.current_page == page_plugins;
  const char* where = connections_open                      ? "application connections"
                      : shell.settings_page_open            ? "application settings"
                      : shell.current_page == page_plugins ? "plugins"
                                                            : "diagnostics";

  // The two sides never meet. Where the header is too narrow for both whole, the counts give way
  // to their numbers first, then the chip saying where the user is and then the workspace's name
  // are cut with "…", and last the navigation's tabs show their icons alone; each shows its words
  // whole on hover, and the controls on the right stay whole.
  const bool plugin_open = !shell.settings_page_open && !connections_open && shell.current_page >= page_plugin_tabs;
  const Layout layout =
      fit_header(inputs, elsewhere ? where : nullptr, row_right - row_left,
                 plugin_open ? std::optional<std::size_t>(shell.current_page - page_plugin_tabs) : std::nullopt);
  const float cluster_left = row_right - layout.cluster;

  if (inputs.workspace) {
    theme::workspace_plate(inputs.workspace->name, layout.plate);
    // The workspace's views: the campus, the local task board, the managers' pages and the plans.
    // None is shown selected while an application page covers them.
    const bool active = !shell.settings_page_open && !connections_open;
    ImGui::SameLine(0, 0);
    if (theme::nav_button("campus", theme::NavIcon::Campus, theme::CYAN,
                          active && shell.current_page == page_office, layout.compact_navigation).activated) {
      shell.settings_page_open = false;
      close_connections();
      shell.current_page = page_office;
    }
    ImGui::SameLine(0, 0);
    if (theme::nav_button("tasks", theme::NavIcon::Tasks, theme::CYAN,
                          active && shell.current_page == page_tasks, layout.compact_navigation).activated) {
      shell.settings_page_open = false;
      close_connections();
      shell.current_page = page_tasks;
    }
    ImGui::SameLine(0, 0);
    // The managers' task board and their console are one view; the board is where it opens.
    const bool on_managers = shell.current_page == page_manager_tasks || shell.current_page == page_managers;
    if (theme::nav_button("managers", theme::NavIcon::Managers, theme::CYAN, active && on_managers,
                          layout.compact_navigation).activated) {
      shell.settings_page_open = false;
      close_connections();
      if (!on_managers) shell.current_page = page_manager_tasks;
      shell.terminal_captured = false;
    }
    ImGui::SameLine(0, 0);
    if (theme::nav_button("plans", theme::NavIcon::Plans, theme::CYAN,
                          active && shell.current_page == page_plans, layout.compact_navigation).activated) {
      shell.settings_page_open = false;
      close_connections();
      shell.current_page = page_plans;
    }
    // A page tab for each plugin tab of the workspace, and for those the row has no room for a menu,
    // touching the views before them.
    const storage::Workspace& shown = *inputs.workspace;
    const auto show_tab = [&](unsigned page) {
      shell.settings_page_open = false;
      close_connections();
      shell.current_page = page;
      shell.terminal_captured = false;
    };
    std::vector<std::size_t> overflow;
    std::size_t drawn = 0;
    for (const std::size_t i : layout.tabs) {
      const storage::WorkspacePlugin& entry = shown.plugins[i];
      if (drawn++ >= layout.shown_tabs) {
        overflow.push_back(i);
        continue;
      }
      ImGui::SameLine(0, 0);
      ImGui::PushID(static_cast<int>(i));
      const unsigned page = page_plugin_tabs + static_cast<unsigned>(i);
      const theme::NavIcon icon = layout.tab_words ? theme::NavIcon::None : theme::NavIcon::Page;
      if (theme::nav_button(entry.server.name, icon, theme::PINK, active && shell.current_page == page, false,
                            layout.tab)
              .activated) {
        show_tab(page);
      }
      ImGui::PopID();
    }
    if (!overflow.empty()) {
      ImGui::SameLine(0, 0);
      bool hidden_active = false;
      for (std::size_t i : overflow) {
        hidden_active = hidden_active || shell.current_page == page_plugin_tabs + static_cast<unsigned>(i);
      }
      const theme::Response more =
          theme::nav_button(more_tabs, theme::NavIcon::None, theme::PINK, active && hidden_active).response;
      if (more.clicked) ImGui::OpenPopup("##more-plugin-tabs");
      if (more.hovered && !ImGui::IsPopupOpen("##more-plugin-tabs")) ImGui::SetTooltip("More plugin tabs");
      ImGui::SetNextWindowPos(ImVec2(more.rect.Min.x, more.rect.Max.y + 4));
      if (ImGui::BeginPopup("##more-plugin-tabs")) {
        for (std::size_t i : overflow) {
          const unsigned page = page_plugin_tabs + static_cast<unsigned>(i);
          ImGui::PushID(static_cast<int>(i));
          if (ImGui::Selectable(shown.plugins[i].server.name.c_str(), active && shell.current_page == page)) {
            show_tab(page);
          }
          ImGui::PopID();
        }
        ImGui::EndPopup();
      }
    }
    ImGui::SameLine();
  }
  if (elsewhere) {
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, rect.Min.y + 9));
    separator();
    ImGui::SameLine();
    theme::ghost(where, theme::VIOLET, true, false, layout.where);
    ImGui::SameLine();
    const theme::Response back = theme::ghost(layout.plus_only ? back_arrow : back_label, theme::CYAN, false, true);
    if (back.hovered && layout.plus_only) ImGui::SetTooltip("%s", back_label);
    if (back.clicked) {
      shell.settings_page_open = false;
      close_connections();
      shell.current_page = page_office;
    }
    ImGui::SameLine();
  }
  const float free_left = ImGui::GetCursorScreenPos().x;

  // From the right: the workspace menu, the add-agent menu, the new-tab chip, a separator and the
  // counts.
  ImGui::SetCursorScreenPos(ImVec2(cluster_left, rect.Min.y + 12));
  workspace_counts(counts_of(inputs), layout.short_counts);
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, rect.Min.y + 11));
  separator();
  ImGui::SameLine();
  if (tab_chip(inputs.tab_prompt_open, layout.plus_only)) actions.emplace_back(OpenTabPrompt{});
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, rect.Min.y + 8));
  add_agent_menu(shell, forms, inputs.providers, actions);
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::PushStyleColor(ImGuiCol_Button, 0);
  ImGui::PushFont(theme::font(gui::Family::Proportional, 14.5f));
  if (ImGui::Button("⋯##workspace-menu")) ImGui::OpenPopup("##workspace-actions");
  ImGui::PopFont();
  ImGui::PopStyleColor(2);
  {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    shell.shell_layout.workspace_menu_button = gui::Rect{a.x, a.y, b.x, b.y};
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Workspace actions");
  if (ImGui::BeginPopup("##workspace-actions")) {
    workspace_menu(shell, forms, close_connections, actions);
    ImGui::EndPopup();
  } else {
    shell.shell_layout.menu_items.clear();
  }
  ImGui::PopStyleVar();

  // Drag region between the left items and the right cluster.
  const float drag_left = std::max(free_left, row_left) + 1;
  const float drag_right = std::min(cluster_left, row_right) - 1;
  if (drag_right - drag_left >= 12) {
    const gui::Rect drag{drag_left, rect.Min.y, drag_right, rect.Min.y + 40};
    context.shell().add_drag_region(drag);
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const bool over = drag.contains(mouse.x, mouse.y) && ImGui::IsWindowHovered();
    if (over && ImGui::IsMouseDoubleClicked(0)) context.shell().toggle_maximise();
    else if (over && ImGui::IsMouseDragging(0, 2.0f) && ImGui::GetIO().MouseClickedPos[0].x >= drag_left &&
             ImGui::GetIO().MouseClickedPos[0].x <= drag_right && !ImGui::IsAnyItemActive()) {
      context.shell().begin_drag();
    }
  }
  return actions;
}

namespace {

Counts counts_of(const PageHeaderInputs& inputs) {
  const std::size_t rooms = inputs.workspace ? inputs.workspace->groups.size() : 0;
  return {std::to_string(rooms) + " rooms", std::to_string(inputs.active) + " active"};
}

// The number that begins a count's words.
std::string_view number_of(const std::string& words) { return std::string_view(words).substr(0, words.find(' ')); }

float counts_width(const Counts& counts, bool short_form) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 11.0f));
  const float width = short_form ? ImGui::CalcTextSize(std::string(number_of(counts.rooms)).c_str()).x +
                                       ImGui::CalcTextSize(std::string(number_of(counts.active)).c_str()).x
                                 : ImGui::CalcTextSize(counts.rooms.c_str()).x + ImGui::CalcTextSize(counts.active.c_str()).x;
  ImGui::PopFont();
  return width + 9;
}

// The rooms and the active agents of the workspace; in their short form only the numbers, with
// the words on hover.
void workspace_counts(const Counts& counts, bool short_form) {
  const std::string rooms(short_form ? number_of(counts.rooms) : counts.rooms);
  const std::string running(short_form ? number_of(counts.active) : counts.active);
  dim_label(rooms.c_str(), 11.0f, theme::scaled(theme::CYAN, 0.9f));
  bool hovered = ImGui::IsItemHovered();
  ImGui::SameLine();
  dim_label(running.c_str(), 11.0f, theme::scaled(theme::PINK, 0.9f));
  hovered = hovered || ImGui::IsItemHovered();
  if (short_form && hovered) ImGui::SetTooltip("%s · %s", counts.rooms.c_str(), counts.active.c_str());
}

void workspace_menu(ShellState& shell, Forms& forms, const std::function<void()>& close_connections,
                    std::vector<HeaderAction>& actions) {
  // Every item closes the menu, also when its effect changes nothing (a selectable closes the
  // popup it is in). The items that switch the page also close a settings page over it.
  std::vector<office::TaskButtonLayout>& drawn = shell.shell_layout.menu_items;
  drawn.clear();
  const auto item = [&](const char* label) {
    const bool clicked = ImGui::Selectable(label);
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    drawn.push_back({label, gui::Rect{a.x, a.y, b.x, b.y}});
    return clicked;
  };
  const auto show_page = [&](unsigned page) {
    shell.settings_page_open = false;
    close_connections();
    shell.current_page = page;
    shell.terminal_captured = false;
  };
  if (item("Add room")) {
    show_page(page_office);
    forms.room.open = true;
  }
  if (item("Workspace manager")) {
    show_page(page_manager_tasks);
    shell.task_board_scope.reset();
    shell.task_board.selected.reset();
    actions.emplace_back(ShowWorkspaceManager{});
  }
  if (item("Plans")) show_page(page_plans);
  if (item("Plugins")) show_page(page_plugins);
  if (item("Diagnostics")) show_page(page_diagnostics);
  if (item("Fit campus")) actions.emplace_back(FitCampus{});
  if (item("Reset arrangement")) actions.emplace_back(ResetArrangement{});
  if (item("Workspace settings")) {
    forms.workspace.settings_open = true;
    shell.terminal_captured = false;
  }
}

void add_agent_menu(ShellState& shell, Forms& forms, const LocatedProviders& located,
                    std::vector<HeaderAction>& actions) {
  // Fonts and colours are pushed onto the current window's draw list: they are popped before a
  // popup or menu begins, which changes the current window.
  const bool in_menu = ImGui::GetCurrentWindow()->Flags & ImGuiWindowFlags_ChildMenu;
  bool open = false;
  if (in_menu) {
    open = ImGui::BeginMenu("＋ agent");
  } else {
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::PINK));
    ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
    ImGui::PushStyleColor(ImGuiCol_Button, theme::col(theme::scaled(theme::PINK, 0.10f)));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, theme::col(theme::scaled(theme::PINK, 0.22f)));
    // No installed font has the full-width plus of "＋ agent": it is drawn as two strokes in the
    // space the label leaves for it.
    const float plus = 9.0f;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::Button("    agent##add-agent-button");
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    const ImVec2 c(at.x + pad.x + plus / 2 + 1, ImGui::GetItemRectMin().y + ImGui::GetItemRectSize().y / 2);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddLine(ImVec2(c.x - plus / 2, c.y), ImVec2(c.x + plus / 2, c.y), theme::col(theme::PINK), 1.5f);
    list->AddLine(ImVec2(c.x, c.y - plus / 2), ImVec2(c.x, c.y + plus / 2), theme::col(theme::PINK), 1.5f);
    ImGui::PopStyleColor(2);
    ImGui::PopFont();
    ImGui::PopStyleColor();
    if (clicked) ImGui::OpenPopup("##add-agent");
    open = ImGui::BeginPopup("##add-agent");
  }
  if (!open) return;
  if (ImGui::Selectable("Terminal / provider TUI")) {
    forms.terminal.open = true;
    shell.terminal_captured = false;
    ImGui::CloseCurrentPopup();
  }
  ImGui::Separator();
  std::optional<structured::ProviderKind> chosen;
  using provider_catalog::Provider;
  for (Provider provider : {Provider::Codex, Provider::Claude, Provider::Kiro, Provider::Cursor, Provider::OpenCode}) {
    bool is_located = false;
    for (const auto& [entry, command] : located) is_located = is_located || (entry == provider && command);
    const std::string label(provider_catalog::display_name(provider));
    ImGui::BeginDisabled(!is_located);
    if (ImGui::Selectable(label.c_str(), false)) chosen = provider_catalog::kind(provider);
    ImGui::EndDisabled();
    if (!is_located && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      ImGui::SetTooltip("Locate this CLI in Providers & installations");
    }
  }
  if (chosen) {
    // Closes the whole menu, also when it is a submenu.
    ImGui::CloseCurrentPopup();
    actions.emplace_back(StartStructuredAgent{*chosen});
  }
  if (in_menu) ImGui::EndMenu();
  else ImGui::EndPopup();
}

}  // namespace

}  // namespace shell
