// The workspace's Plugins page (page 6) and its plugin tabs (pages 100 and up). The page draws
// the workspace's plugin entries, its add and edit form and the checks it started; what the user
// asks of the entries is carried out by the plugins part after the page. A tab draws its shared
// plugin's panel and hands its presses back.

#include <algorithm>
#include <imgui.h>

#include <fmt/format.h>

#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <imgui_internal.h>

#include "base/clock.hpp"
#include "gui/shadow.hpp"
#include "base/process/process.hpp"
#include "base/text.hpp"
#include "plugin_panel_view/plugin_panel_view.hpp"
#include "plugin_terminals/terminal_hosts.hpp"
#include "plugin_tools/plugin_tools.hpp"
#include "plugin_tools/plugins_page.hpp"
#include "providers/provider_catalog.hpp"
#include "shell/shell.hpp"
#include "theme/controls.hpp"
#include "theme/kit.hpp"
#include "theme/widgets.hpp"

namespace shell {

namespace {

using base::json::Value;

void text_line(std::string_view text, theme::Color colour, float size = 13.5f) {
  plugin_panel_view::wrapped_text(text, colour, size);
}

// Whether the command field holds a whole command line that names no program ("python3
// server.py"): the field is the program alone, started as named, so such a plugin could only fail
// with "No such file or directory". A path is found from the workspace folder, where plugins
// start; a bare name on the program's PATH, as the start looks it up.
bool command_line_in_field(std::string_view typed, const std::string& folder) {
  // The trim keeps a stray blank at either end from counting: "python3 " is still one word and
  // passes the next test, while "python3 server.py" goes on to the lookups.
  const std::string command(base::text::trim(typed));
  // A single word is never reported here, even when no such program exists, and an empty field
  // leaves here too.
  if (command.find_first_of(" \t") == std::string::npos) return false;
  // A slash anywhere in the text selects the file test, so "python3 /srv/mail.py" is looked up as
  // one path, blank included, and reported when no such file exists. An existing "/opt/my
  // tools/run" is accepted although it holds a blank.
  if (command.find('/') != std::string::npos) {
    std::error_code error;
    // Joining with an absolute path drops the folder, so both relative and absolute commands work
    // here. The overload with an error code does not throw; a lookup that ends in an error counts
    // as not existing.
    return !std::filesystem::exists(std::filesystem::path(folder) / command, error);
  }
  // getenv returns null when PATH is not set, hence the substitute before the search.
  const char* path = std::getenv("PATH");
  return !base::process::find_program(command, path ? path : "").has_value();
}

constexpr theme::Color light_red = theme::rgb(0xFF8080);
constexpr theme::Color light_green = theme::rgb(0x90EE90);
constexpr theme::Color quiet = theme::rgb(0xA0A0AA);

void small_line(std::string_view text, theme::Color colour = quiet) { text_line(text, colour, theme::SMALL_SIZE); }

// The hover text of the last item, disabled or not.
void hover_text(const char* text) {
  // ImGui reports a disabled item as not hovered unless this flag is given, and a greyed button is
  // where the explanation is needed most. The call reads the last submitted item, so it has to
  // follow its control directly; EndDisabled submits none and may stand between them.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text);
}

bool enabled_button(const char* label, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const bool pressed = theme::button(label);
  ImGui::EndDisabled();
  return pressed && enabled;
}

// A one-line field across the available width.
void wide_field(const char* id, const char* hint, std::string* text) {
  // ImGui reads a width of zero as the default width and a negative one as a distance from the
  // right edge, so the width is kept at 1 or more when no room is left.
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x, 1.0f));
  theme::input_text_with_hint(id, hint, text);
}

// A field of two rows across the available width, with its hint while it is empty and not being
// typed into.
void two_row_field(const char* id, const char* hint, std::string* text) {
  ImGuiWindow* parent = ImGui::GetCurrentWindow();
  // A multiline field opens a child window of its own. Comparing the count before and after the
  // call tells whether it did so this frame; only then is the last child the field's, otherwise
  // the hint goes to the current window's list.
  const int children_before = parent->DC.ChildWindows.Size;
  const float height = 2 * ImGui::GetTextLineHeightWithSpacing() + 2 * ImGui::GetStyle().FramePadding.y;
  theme::input_text_multiline(id, text, ImVec2(std::max(ImGui::GetContentRegionAvail().x, 1.0f), height));
  if (!text->empty() || ImGui::IsItemActive()) return;
  // The field scrolls in a child window whose ground covers its parent's list.
  ImDrawList* list = parent->DC.ChildWindows.Size > children_before ? parent->DC.ChildWindows.back()->DrawList
                                                                     : ImGui::GetWindowDrawList();
  // The hint is inset by the frame padding, so it stands where the first typed character will
  // appear.
  const ImVec2 at = ImGui::GetItemRectMin();
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  list->AddText(ImVec2(at.x + padding.x, at.y + padding.y), theme::col(quiet), hint);
}

// This sum must stay equal to the width of the box built in chip(), because the choice of line is
// made from it before the chip is laid out. A symbol 8 wide and a word 20 wide give 7 + 8 + 5 + 20
// + 7 = 47.
float chip_width(const char* symbol, const char* word) {
  return 7 + theme::font(gui::Family::Monospace, 12.0f)->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, symbol).x + 5 +
         theme::font(gui::Family::Monospace, 10.0f)->CalcTextSizeA(10.0f, FLT_MAX, 0.0f, word).x + 7;
}

// A status chip: the symbol and its word on a ground tinted with the chip's colour, after the
// item before it where the line has room, else below it.
void chip(const char* symbol, const char* word, theme::Color colour) {
  // This may move the cursor, so it comes before the group begins and the origin is read.
  theme::same_line_if_fits(chip_width(symbol, word));
  ImDrawList* list = ImGui::GetWindowDrawList();
  theme::Slots ground(list, 1);
  ImGui::BeginGroup();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImFont* symbol_font = theme::font(gui::Family::Monospace, 12.0f);
  ImFont* word_font = theme::font(gui::Family::Monospace, 10.0f);
  const ImVec2 symbol_size = symbol_font->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, symbol);
  const ImVec2 word_size = word_font->CalcTextSizeA(10.0f, FLT_MAX, 0.0f, word);
  // The taller of the two texts sets the height and the other is centred against it. With a symbol
  // 14 high and a word 12 high the box is 3 + 14 + 3 = 20 high, and the word starts 3 + 1 = 4
  // below the top.
  const float inner_height = std::max(symbol_size.y, word_size.y);
  const ImRect box(origin, ImVec2(origin.x + 7 + symbol_size.x + 5 + word_size.x + 7, origin.y + 3 + inner_height + 3));
  list->AddText(symbol_font, 12.0f, ImVec2(origin.x + 7, origin.y + 3 + (inner_height - symbol_size.y) / 2),
                theme::col(colour), symbol);
  list->AddText(word_font, 10.0f, ImVec2(origin.x + 7 + symbol_size.x + 5, origin.y + 3 + (inner_height - word_size.y) / 2),
                theme::col(theme::TEXT), word);
  // Text added straight to a draw list takes no space in the layout. The dummy claims the whole
  // box, and the group around it makes the chip one item for whatever follows.
  ImGui::Dummy(box.GetSize());
  ImGui::EndGroup();
  ground.paint(0);
  list->AddRectFilled(box.Min, box.Max, theme::col(theme::mix(theme::rgb(0x28282C), colour, 0.22f)), 3.0f);
  ground.finish();
}

// The frame of the form and of each plugin card: `content` inside margins of 12 on a raised
// ground with its hairline and shadow, 2 points apart from what is above and below.
void card(const std::function<void()>& content) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  // The ground can only be drawn once the content has been laid out and its height is known, yet
  // it must lie beneath that content. The slot is therefore reserved before the content and
  // painted after it.
  theme::Slots ground(list, 1);
  ImGui::Dummy(ImVec2(0, 2));
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 60.0f);
  // The margins take 12 from each side: a width of 400 leaves 376. The minimum width of 60 keeps
  // this at 36 or more, so it never turns negative.
  const float inner = width - 24;
  ImGui::SetCursorScreenPos(ImVec2(origin.x + 12, origin.y + 12));
  ImGui::BeginGroup();
  // The wrap position is local to the window while the origin is in screen coordinates, hence the
  // subtraction of the window's position and the addition of its scroll. With the window at 200,
  // no scroll, the origin at 220 and an inner width of 376 it is 220 - 200 + 12 + 376 = 408.
  ImGui::PushTextWrapPos(origin.x - ImGui::GetWindowPos().x + ImGui::GetScrollX() + 12 + inner);
  ImGui::Dummy(ImVec2(inner, 0));
  // The controls inside keep to the card's inner width.
  theme::with_right_edge(origin.x + 12 + inner, content);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // The group has just ended, so the last item's rectangle spans the whole content; its lower edge
  // plus the margin of 12 closes the frame.
  const ImRect frame(origin, ImVec2(origin.x + width, ImGui::GetItemRectMax().y + 12));
  ground.paint(0);
  gui::soft_shadow(list, frame.Min.x, frame.Min.y, frame.Max.x, frame.Max.y, 11.0f, gui::Shadow{0, 3, 14, 0, 90});
  list->AddRectFilled(frame.Min, frame.Max, theme::col(theme::BASE), 11.0f);
  theme::stroke_inside(list, frame, 11.0f, 1.0f, theme::HAIRLINE);
  ground.finish();
  // The group ended 12 above the frame's lower edge. Moving the cursor to that edge keeps the next
  // card from overlapping this one, and the dummy then claims the outer gap.
  ImGui::SetCursorScreenPos(ImVec2(origin.x, frame.Max.y));
  ImGui::Dummy(ImVec2(width, 2));
}

// The add or edit form; true when "Save plugin" was pressed.
bool form_card(plugin_tools::PluginForm& form, const storage::Workspace& workspace, bool& cancelled) {
  bool save = false;
  // The content runs inside card(), before it returns, so capturing locals by reference is sound,
  // and both results are set by the time they are read. The fields write into the form as the user
  // types; the workspace entry itself is not touched here.
  card([&] {
    text_line(form.editing ? "Edit plugin" : "New plugin", theme::TEXT, 15.0f);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Name");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(160);
    theme::input_text_with_hint("##plugin-name", "mail", &form.name_text);
    // Beside the field where a few words a line fit there, else below it.
    const char* rule = "Lower-case letters, digits, - and _. Tools appear to the model under this name.";
    ImGui::PushFont(theme::font(gui::Family::Proportional, theme::SMALL_SIZE));
    // The rule asks for 240 of room at most, or for its own width if that is less: a text 430 wide
    // moves beside the field as soon as 240 fit and wraps there. It is measured in the small font
    // because small_line draws it at that size.
    const float rule_width = std::min(ImGui::CalcTextSize(rule).x, 240.0f);
    ImGui::PopFont();
    theme::same_line_if_fits(rule_width);
    small_line(rule);
    text_line("Web page address (for a page tab: a dev server, a dashboard, any site; leave the command empty)", theme::TEXT);
    wide_field("##plugin-url", "http://localhost:3000", &form.url_text);
    text_line("Command (program name on PATH, or a full path) for an MCP server plugin", theme::TEXT);
    wide_field("##plugin-command", "python3", &form.command_text);
    // This is a warning only; "Save plugin" stays available. The check runs on each frame the form
    // is drawn, and it reaches the disk only when the trimmed text contains a blank or a tab.
    if (command_line_in_field(form.command_text, workspace.directory)) {
      text_line(fmt::format("No program is named “{}”. Put the program alone here and each argument on its own line "
                            "in the box below.",
                            base::text::trim(form.command_text)),
                theme::AMBER, theme::SMALL_SIZE);
    }
    text_line("Arguments, one per line (no shell quoting)", theme::TEXT);
    two_row_field("##plugin-args", "/home/me/plugins/mail.py", &form.args_text);
    text_line("Environment variables, one KEY=value per line", theme::TEXT);
    two_row_field("##plugin-env", "MAIL_ACCOUNT=me@example.com", &form.env_text);
    small_line("Saved in plain text in the workspace settings file and passed to every provider. Keep passwords and "
               "tokens in the plugin's own configuration instead.");
    save = theme::button("Save plugin");
    ImGui::SameLine();
    cancelled = theme::button("Cancel");
  });
  return save;
}

// What a card's controls asked for.
enum class CardAction { none, changed, check, edit, ask_remove, keep, remove };

// Requests leave a card in two ways. Those the caller need not interpret (a flag, an address, a
// tab) are appended to `actions` directly, while the returned value names what plugins() has to
// turn into a request or into page state. The page is const here, so the card cannot open the form
// or the removal question itself.
CardAction plugin_card(const storage::WorkspacePlugin& entry, const plugin_tools::PluginsPage& page,
                       std::vector<PluginPageAction>& actions, std::size_t index) {
  CardAction action = CardAction::none;
  // PushID takes an int, so the id is pushed as two halves. The ids 5 and 4294967301 share the low
  // half 5 and differ only in the high one, 0 against 1. Without this, equal labels such as "Edit"
  // would collide between cards. Both pushes need their own PopID at the end.
  ImGui::PushID(static_cast<int>(entry.id));
  ImGui::PushID(static_cast<int>(entry.id >> 32));
  card([&] {
    ImGui::PushFont(theme::font(gui::Family::Proportional, 15.0f));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(entry.server.name.c_str());
    ImGui::PopFont();
    if (entry.panel) chip("▣", "tab", theme::rgb(0xFF4AC4));
    if (entry.enabled) chip("●", "offered to new agents", theme::rgb(0x00EDFF));
    else chip("○", "off", quiet);
    if (!entry.manifest.empty())
      small_line(fmt::format("Defined by {}/tab.json in the workspace; edit the file and rescan.", entry.manifest));
    if (!entry.url.empty()) {
      ImGui::PushFont(theme::font(gui::Family::Proportional, theme::SMALL_SIZE));
      ImGui::PushStyleColor(ImGuiCol_Text, theme::col(quiet));
      ImGui::TextUnformatted("Web page");
      ImGui::PopStyleColor();
      ImGui::SameLine();
      ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::CYAN));
      ImGui::TextUnformatted(entry.url.c_str());
      ImGui::PopStyleColor();
      ImGui::PopFont();
      // Popping colours and fonts submits nothing, so the last item is still the address. It is
      // plain text, and the hand cursor is what marks it as clickable.
      if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      if (ImGui::IsItemClicked()) actions.emplace_back(OpenPluginAddress{entry.url});
    }
    if (const std::string line = plugin_tools::command_line(entry.server); !line.empty())
      plugin_panel_view::wrapped_text(line, theme::TEXT, 12.5f, true);
    if (!entry.server.env.empty()) {
      // The names only: the values stay in the edit form.
      std::string names;
      for (const auto& [key, value] : entry.server.env) names += (names.empty() ? "" : ", ") + key;
      small_line(fmt::format("Environment: {}", names));
    }
    // The probe has three states: no record, when nothing is shown; running, when the elapsed time
    // is shown; and finished with a result. Running is tested first, so an older result does not
    // show during a new check.
    const auto probe = page.probes.find(entry.id);
    const bool checking = probe != page.probes.end() && probe->second.running.has_value();
    if (checking) {
      theme::busy_arc(6.0f);
      ImGui::SameLine();
      // The cast drops the fraction, so 1.9 seconds reads as 1.
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(base::mono_now() - probe->second.started).count();
      small_line(fmt::format("Starting the plugin… {} s", seconds));
    } else if (probe != page.probes.end() && probe->second.result) {
      // Two layers are unwrapped here: the optional says whether a check has finished, and the
      // value inside it says whether the check succeeded or carries an error.
      const auto& result = *probe->second.result;
      if (!result) {
        text_line(fmt::format("Check failed: {}", result.error()), light_red);
      } else {
        text_line(plugin_tools::responds_as(*result), light_green);
        if (result->has_panel()) small_line("Offers a workspace tab (verlith_panel): find it in the navigation strip.");
      }
    }
    // An entry without a command, such as a web page, has nothing to start, and a check already
    // under way blocks a second one for the same entry.
    if (enabled_button("Check", !entry.server.command.empty() && !checking)) action = CardAction::check;
    hover_text("Starts the plugin, lists its tools, stops it");
    const auto flag = [&](const char* label, bool value, plugin_tools::PluginFlag which, const char* hover) {
      // The room needed is the box, the gap and the label: 20 + 4 + 120 = 144 for a label 120
      // wide.
      theme::same_line_if_fits(ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(label).x);
      // The checkbox works on a copy because the entry is const. The request carries the wanted
      // value rather than a toggle, and the box shows the stored value again on the next frame.
      bool shown = value;
      if (theme::checkbox(label, &shown)) {
        actions.emplace_back(SetPluginFlag{entry.id, which, shown});
        action = CardAction::changed;
      }
      if (hover) hover_text(hover);
    };
    flag("Offer to new agents", entry.enabled, plugin_tools::PluginFlag::enabled, nullptr);
    flag("Show as a workspace tab", entry.panel, plugin_tools::PluginFlag::panel,
         "For plugins that implement the verlith_panel tool; Check turns this on when it finds one");
    flag("Separate copy per agent", entry.private_, plugin_tools::PluginFlag::private_,
         "Off: one process, started here, serves the tab and every agent's calls, and new agents get its tools "
         "through the deskloom server. On: every agent starts its own copy, with its own state.");
    theme::same_line_if_fits(theme::button_width("Edit"));
    if (theme::button("Edit")) action = CardAction::edit;
    const bool tab = plugin_tools::offers_tab(entry);
    if (tab) {
      theme::same_line_if_fits(theme::button_width("Open tab"));
      // This request carries the entry's position in the workspace's list, not its id as
      // SetPluginFlag does, so it holds only as long as that list keeps its order.
      if (theme::button("Open tab")) actions.emplace_back(OpenPluginTab{index});
    }
    // The page remembers a single id, so asking about a second card withdraws the question on the
    // first.
    if (page.confirm_remove == entry.id) {
      const char* question = "Remove this plugin from the workspace?";
      theme::same_line_if_fits(ImGui::CalcTextSize(question).x);
      ImGui::AlignTextToFramePadding();
      ImGui::PushStyleColor(ImGuiCol_Text, theme::col(light_red));
      ImGui::TextUnformatted(question);
      ImGui::PopStyleColor();
      theme::same_line_if_fits(theme::button_width("Confirm remove"));
      if (theme::button("Confirm remove")) action = CardAction::remove;
      theme::same_line_if_fits(theme::button_width("Keep"));
      if (theme::button("Keep")) action = CardAction::keep;
    } else {
      theme::same_line_if_fits(theme::button_width("Remove…"));
      if (theme::button("Remove…")) action = CardAction::ask_remove;
    }
    // This covers an entry that is switched on and marked as a tab but for which offers_tab says
    // no; otherwise the missing "Open tab" button would go unexplained.
    if (entry.enabled && entry.panel && !tab) small_line(plugin_tools::no_tab_sentence(entry.server.name));
  });
  ImGui::PopID();
  ImGui::PopID();
  return action;
}

// A missing folder or an unreadable path gives false rather than an exception, and a directory of
// this name does not count as the file.
bool mcp_json_present(const storage::Workspace& workspace) {
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::path(workspace.directory) / ".mcp.json", error);
}

}  // namespace

// Page state (the form, the removal question, the messages) is changed here at once, while changes
// to the workspace's entries are returned as requests in the order they were drawn. `selected` may
// be null; the page then shows its introduction and a hint and returns no requests.
std::vector<PluginPageAction> plugins(plugin_tools::PluginsPart& part, const storage::Workspace* selected) {
  std::vector<PluginPageAction> actions;
  auto& page = part.page();
  ImGui::PushFont(theme::font(gui::Family::Proportional, 18.0f));
  ImGui::TextUnformatted("Plugins");
  ImGui::PopFont();
  text_line("A plugin is any program that speaks the Model Context Protocol over standard input and output: a Python "
            "script, a Node package, a compiled binary. Every agent started in this workspace afterwards gets the "
            "plugin's tools, whichever provider it runs on: Claude Code, Codex, Kiro, Cursor or OpenCode. Agents that "
            "are already running keep the tools they started with.",
            theme::TEXT);
  small_line("Each agent starts its own copy of the plugin, the same way it starts the Deskloom tool server. Permission "
             "prompts apply to plugin tools like any other tool.");
  if (!selected) {
    text_line("Choose a workspace in the sidebar to see its plugins.", quiet);
    return actions;
  }
  const storage::Workspace& workspace = *selected;
  // Both messages persist across frames until something clears them: "Add plugin" clears both,
  // while "Edit" and "Cancel" clear only the error.
  if (!page.error.empty()) text_line(page.error, light_red);
  if (!page.notice.empty()) text_line(page.notice, light_green);
  theme::vertical_space(6);

  // The tool row, wrapping where the main area is narrow.
  if (enabled_button("Add plugin", !page.form)) {
    page.form = plugin_tools::PluginForm{};
    page.notice.clear();
    page.error.clear();
  }
  theme::same_line_if_fits(theme::button_width("Rescan tab files"));
  if (theme::button("Rescan tab files")) actions.emplace_back(RescanTabFiles{});
  hover_text("Reads .verlith/tabs/*/tab.json in the workspace folder and registers or updates those tabs");
  // The file is looked up once per frame, and the button and its hover text share the answer, so
  // they cannot disagree.
  const bool mcp_json = mcp_json_present(workspace);
  theme::same_line_if_fits(theme::button_width("Import from .mcp.json"));
  if (enabled_button("Import from .mcp.json", mcp_json)) actions.emplace_back(ImportMcpJson{});
  hover_text(mcp_json ? "Adds the stdio servers listed in this workspace's .mcp.json (the file Claude Code reads)"
                      : "No .mcp.json in the workspace folder");
  theme::same_line_if_fits(theme::button_width("+ tab"));
  if (theme::button("+ tab")) {
    // This only raises the flag that tab_prompt_dialog tests. The text and the builder chosen
    // earlier stay in the prompt; just the old error is dropped.
    part.tab_prompt().open = true;
    part.tab_prompt().error.clear();
  }
  hover_text("Describe a tab; an agent builds it into this workspace");

  if (page.form) {
    bool cancelled = false;
    // Saving only queues the request: page.form stays set here, unlike on Cancel.
    if (form_card(*page.form, workspace, cancelled)) actions.emplace_back(SavePluginForm{});
    if (cancelled) {
      // The form is discarded only after form_card has returned, because that function works on a
      // reference into it.
      page.form.reset();
      page.error.clear();
    }
  }
  if (workspace.plugins.empty() && !page.form) {
    theme::vertical_space(6);
    text_line("No plugins yet. Add one, or import the servers from this workspace's .mcp.json.", quiet);
  }
  // The page changes no entry while it is drawn: its requests are carried out after it.
  for (std::size_t i = 0; i < workspace.plugins.size(); ++i) {
    const storage::WorkspacePlugin& entry = workspace.plugins[i];
    // A flag change is already in `actions` when the card returns, which is why `changed` needs no
    // further step.
    switch (plugin_card(entry, page, actions, i)) {
      case CardAction::none:
      case CardAction::changed: break;
      case CardAction::check: actions.emplace_back(CheckPlugin{entry.id}); break;
      case CardAction::edit:
        // The page holds one form, so this one takes the place of any that was open. The form is
        // drawn above the cards and therefore appears on the next frame.
        page.form = plugin_tools::edit_form(entry);
        page.error.clear();
        break;
      // The card has already been drawn, so the question replaces its "Remove…" button on the next
      // frame.
      case CardAction::ask_remove: page.confirm_remove = entry.id; break;
      case CardAction::keep: page.confirm_remove.reset(); break;
      case CardAction::remove: actions.emplace_back(RemovePlugin{entry.id}); break;
    }
  }
  return actions;
}

// The list holds the workspace's running agents first, then one "New … agent" entry for each
// provider kind with a located command. tab_prompt_dialog relies on this order for its default. An
// agent's value is its index into `agents`, so a choice has meaning only against that same list.
std::vector<TabBuilder> tab_builders(std::span<const conversation_view::ChatAgent> agents, std::size_t workspace,
                                     std::span<const std::pair<deskloom::Provider, std::optional<providers::Command>>> providers) {
  std::vector<TabBuilder> choices;
  for (std::size_t k = 0; k < agents.size(); ++k) {
    const auto& agent = agents[k];
    // The index k counts every agent, including the skipped ones. If the first two are in another
    // workspace or stopped, the first choice holds 2, not 0.
    if (agent.workspace != workspace || agent.stopped) continue;
    // An agent may have no conversation, so the pointer is tested before it is asked. A busy agent
    // stays in the list, marked as such, but is not picked as the default.
    const bool busy = agent.queued_prompt.has_value() || (agent.conversation && agent.conversation->working());
    choices.push_back({fmt::format("{} · {}{}", agent.name, conversation_view::provider_label(agent.provider), busy ? " · busy" : ""), k, busy});
  }
  for (structured::ProviderKind kind : structured::all_provider_kinds) {
    const deskloom::Provider provider = provider_catalog::from_kind(kind);
    for (const auto& [located, command] : providers) {
      if (located == provider && command) choices.push_back({fmt::format("New {} agent", provider_catalog::display_name(provider)), kind, false});
    }
  }
  return choices;
}

// The result has a value only on the frame in which "Build tab" is pressed. The dialog does not
// close itself then; the open flag is left to the caller.
std::optional<std::string> tab_prompt_dialog(plugin_tools::PluginsPart::TabPrompt& prompt,
                                             const std::vector<TabBuilder>& choices) {
  if (!prompt.open) return std::nullopt;
  struct Template {
    const char* label;
    const char* text;
  };
  static constexpr Template templates[] = {
      {"Log viewer", "Make a tab called \"logs\" that tails the newest log file in this workspace in an embedded terminal, with a button to clear the file and a status line showing its size."},
      {"Repo status board", "Make a tab called \"repo\" showing the git status of this workspace: a badge row (branch, ahead/behind, dirty files), a table of changed files with their status, and a bar chart of commits per day for the last two weeks. Refresh every 10 seconds."},
      {"Service health", "Make a tab called \"health\" that checks a list of HTTP endpoints I keep in .verlith/tabs/health/endpoints.json, shows each as a row with its status code and latency, a line chart of latency over time, and refreshes every 15 seconds."},
      {"Notes", "Make a tab called \"notes\" where I can add notes with a priority, listed in a table newest first, stored in a JSON file in the tab folder, with tools note_add and note_list so agents can use them too."},
      {"Web page", "Make a tab called \"preview\" that shows http://localhost:3000 as a page, and tell me how to change the address later."},
      {"Dashboard page", "Make a tab called \"dashboard\" as a full HTML page with its own styling: cards for each agent in this workspace (use deskloom_workspace), their status, and a button per agent that sends it the prompt \"what are you working on?\"."},
  };
  // A default is sought only while nothing is chosen, so the user's pick is not overridden. With
  // "A · busy", "B" and "New X agent" it is B; if B is busy as well, it is the new agent. With no
  // choices it stays empty and "Build tab" is greyed.
  if (std::holds_alternative<std::monostate>(prompt.choice)) {
    for (const TabBuilder& choice : choices) {
      if (std::holds_alternative<std::size_t>(choice.value) && !choice.busy) {
        prompt.choice = choice.value;
        break;
      }
    }
    if (std::holds_alternative<std::monostate>(prompt.choice)) {
      for (const TabBuilder& choice : choices) {
        if (std::holds_alternative<structured::ProviderKind>(choice.value)) {
          prompt.choice = choice.value;
          break;
        }
      }
    }
  }
  // Size and position apply only when the window appears, so the user can move it afterwards. A
  // height of 0 fits the content, and the pivot of 0.5 puts the window's middle on the viewport's
  // centre.
  ImGui::SetNextWindowSize(ImVec2(560, 0), ImGuiCond_Appearing);
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  // ImGui requires End for each Begin of a window, even when Begin returns false. The title bar's
  // close button clears prompt.open through the pointer, and the early return at the top takes
  // effect on the next frame.
  if (!ImGui::Begin("New tab", &prompt.open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::End();
    return std::nullopt;
  }
  text_line("Describe the tab. An agent writes it into .verlith/tabs/<name>/ in this workspace, registers it, and it "
            "appears in the strip.",
            theme::TEXT);
  ImGui::Dummy(ImVec2(0, 4));
  text_line("Start from:", plugin_panel_view::secondary_colour);
  for (const Template& t : templates) {
    ImGui::SameLine();
    // A template replaces the whole text, including anything already typed.
    if (ImGui::SmallButton(t.label)) prompt.text = t.text;
  }
  theme::input_text_multiline_with_hint("##tab-text", "A tab that shows… with a button that…", &prompt.text, ImVec2(-1, 90));
  ImGui::Dummy(ImVec2(0, 6));
  text_line("Who builds it", theme::TEXT);
  for (std::size_t k = 0; k < choices.size(); ++k) {
    if (k) ImGui::SameLine();
    // Variants are equal only when both the alternative and the value match, so an agent's index 0
    // never lights up together with a provider kind.
    if (theme::radio_button(choices[k].label.c_str(), prompt.choice == choices[k].value)) prompt.choice = choices[k].value;
  }
  if (!prompt.error.empty()) text_line(prompt.error, theme::CYAN);
  ImGui::Dummy(ImVec2(0, 6));
  // This is worked out after the text field and the radio buttons, so it reflects this frame's
  // edits. Text made of blanks alone does not count as a description.
  const bool ready = !base::text::trim(prompt.text).empty() && !std::holds_alternative<std::monostate>(prompt.choice);
  ImGui::BeginDisabled(!ready);
  const bool build = theme::button("Build tab");
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (theme::button("Cancel")) prompt.open = false;
  ImGui::End();
  // Only the returned copy is trimmed; prompt.text keeps what was typed.
  if (build && ready) return std::string(base::text::trim(prompt.text));
  return std::nullopt;
}

}  // namespace shell
