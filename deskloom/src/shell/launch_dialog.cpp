// "Launch local agent process": one or more terminal agents with chosen command, arguments,
// room and account, optionally saved and started with the application.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "account_cards/account_cards.hpp"
#include "agent_fleet/fleet.hpp"
#include "base/json/json.hpp"
#include "providers/discovery.hpp"
#include "shell/dialogs.hpp"
#include "theme/controls.hpp"
#include "theme/fitted_window.hpp"
#include "theme/kit.hpp"

namespace shell {

namespace {

constexpr const char* launch_title = "Launch local agent process";
constexpr ImU32 refusal_colour = IM_COL32(0xFF, 0x80, 0x80, 0xFF);

void small_text(const char* text) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::TextWrapped("%s", text);
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// One argument per line, as typed: no trimming; a final line break adds nothing and a carriage
// return before a line break is dropped.
std::vector<std::string> lines_to_arguments(std::string_view text) {
  std::vector<std::string> arguments;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    arguments.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return arguments;
}

std::string arguments_to_lines(const std::vector<std::string>& arguments) {
  std::string text;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i) text += '\n';
    text += arguments[i];
  }
  return text;
}

std::optional<provider_catalog::Provider> form_provider(const TerminalForm& form, const LocatedProviders& located,
                                               const std::vector<std::string>& arguments) {
  for (const auto& [provider, command] : located) {
    if (!command || command->program != form.command || command->args.size() > arguments.size()) continue;
    if (std::equal(command->args.begin(), command->args.end(), arguments.begin())) return provider;
  }
  return providers::managed_command_provider(form.command, arguments);
}

}  // namespace

base::Result<std::vector<std::string>> parse_form_args(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return base::fail(value.error());
  if (!value->is_array()) return base::fail("expected an array of strings");
  std::vector<std::string> arguments;
  for (const auto& element : value->get_array()) {
    if (!element.is_string()) return base::fail("expected an array of strings");
    arguments.emplace_back(element.get_string());
  }
  return arguments;
}

std::string format_form_args(const std::vector<std::string>& arguments) {
  boost::json::array array;
  for (const std::string& argument : arguments) array.emplace_back(argument);
  auto text = base::json::to_compact(boost::json::value(std::move(array)));
  // A list of strings always serialises; an argument that is not valid text is the only way
  // to fail, and the form never holds one.
  return text ? *text : "[]";
}

std::optional<DialogAction> launch_dialog(Forms& forms, ShellState& shell, const storage::Settings& settings,
                                          const LocatedProviders& located) {
  // It stands in one place each time it opens and as "CLI arguments / model settings" opens and
  // closes, all of it inside the window.
  theme::keep_next_window_centred(launch_title);
  // The height always fits the content, at most the room below the title bar: beyond that the body
  // scrolls and the buttons stay below it.
  ImGui::SetNextWindowSize(ImVec2(560, 0), ImGuiCond_Always);
  ImGui::SetNextWindowSizeConstraints(ImVec2(420, 0), theme::fitted_room());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 14));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  const bool visible = ImGui::Begin(launch_title, nullptr,
                                    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleVar(3);
  if (!visible) {
    ImGui::End();
    return std::nullopt;
  }
  // A refusal belongs to the press that met it: a dialog opened again starts without one.
  if (ImGui::IsWindowAppearing()) forms.terminal.refusal.clear();
  const ImGuiStyle& style = ImGui::GetStyle();
  // The refusal beside the buttons wraps in the width they leave; the footer is as tall as it.
  const auto button_width = [&](const char* label) { return ImGui::CalcTextSize(label).x + 2 * style.FramePadding.x; };
  const float refusal_width = std::max(
      ImGui::GetContentRegionAvail().x - button_width("Launch") - button_width("Cancel") - 2 * style.ItemSpacing.x, 60.0f);
  const float refusal_height =
      forms.terminal.refusal.empty()
          ? 0.0f
          : ImGui::CalcTextSize(forms.terminal.refusal.c_str(), nullptr, false, refusal_width).y + 2 * style.FramePadding.y;
  const float footer = std::max(ImGui::GetFrameHeight(), refusal_height) + style.ItemSpacing.y + 4;
  const float title = ImGui::GetFrameHeight();
  const float body_limit = std::max(80.0f, theme::fitted_room().y - title - 2 * 14 - footer);
  // The body's height as measured at the end of the last frame; the limit until then.
  float& body_height = *ImGui::GetStateStorage()->GetFloatRef(ImGui::GetID("##launch-body-height"), body_limit);
  ImGui::BeginChild("##launch-body", ImVec2(0, std::min(body_height, body_limit)), false, ImGuiWindowFlags_NoBackground);
  small_text("Starts an interactive CLI terminal. Use + Structured agent for Codex, Claude Code, Kiro, Cursor, or "
             "OpenCode conversations with streaming protocol state.");
  ImGui::Dummy(ImVec2(0, 4));

  ImGui::TextUnformatted("Display name");
  ImGui::SetNextItemWidth(-1);
  ImGui::InputText("##display-name", &forms.terminal.name);

  // Providers located by discovery.
  for (std::size_t i = 0; i < located.size(); ++i) {
    const auto& [provider, command] = located[i];
    if (i) ImGui::SameLine();
    ImGui::BeginDisabled(!command);
    if (ImGui::Button(std::string(provider_catalog::display_name(provider)).c_str()) && command) {
      forms.terminal.command = command->program;
      forms.terminal.args = format_form_args(command->args);
    }
    ImGui::EndDisabled();
  }
  // Providers are located and installed on the settings page.
  const char* install = "Install / find CLIs";
  if (!located.empty()) {
    ImGui::SameLine();
    // The row wraps rather than running past the dialog's edge.
    const float needed = ImGui::CalcTextSize(install).x + ImGui::GetStyle().FramePadding.x * 2;
    if (ImGui::GetContentRegionAvail().x < needed) ImGui::NewLine();
  }
  if (ImGui::Button(install)) {
    shell.settings_page_open = true;
    shell.reveal = SettingsSection::providers;
    shell.terminal_captured = false;
  }
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  shell.shell_layout.controls.push_back({"Install / find CLIs", gui::Rect{min.x, min.y, max.x, max.y}});

  ImGui::TextUnformatted("Executable (installed name or full path)");
  ImGui::SetNextItemWidth(-1);
  ImGui::InputText("##executable", &forms.terminal.command);

  auto arguments = parse_form_args(forms.terminal.args);
  const bool arguments_open = theme::section_header("CLI arguments / model settings");
  shell.shell_layout.launch_arguments = gui::Rect{ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y,
                                                ImGui::GetItemRectMax().x, ImGui::GetItemRectMax().y};
  if (arguments_open) {
    small_text("One argument per line. Example: --model on one line, the provider's model ID on the next. No shell "
               "quoting needed.");
    if (!arguments) {
      ImGui::PushStyleColor(ImGuiCol_Text, refusal_colour);
      ImGui::TextUnformatted("Invalid saved arguments; choose a provider again.");
      ImGui::PopStyleColor();
    } else {
      std::string lines = arguments_to_lines(*arguments);
      if (ImGui::InputTextMultiline("##arguments", &lines, ImVec2(-1, ImGui::GetTextLineHeight() * 4 + 8))) {
        forms.terminal.args = format_form_args(lines_to_arguments(lines));
        arguments = parse_form_args(forms.terminal.args);
      }
    }
  }

  ImGui::TextUnformatted("Provider account");
  const std::optional<provider_catalog::Provider> provider = arguments ? form_provider(forms.terminal, located, *arguments) : std::nullopt;
  account_cards::terminal_account_picker(settings, shell.selected_workspace, provider, forms.terminal.account);
  if (provider == provider_catalog::Provider::Claude) {
    small_text("Each terminal keeps its own conversations and memory. Switching its login account keeps that "
               "terminal's history.");
  }

  if (shell.selected_workspace < settings.workspaces.size()) {
    const storage::Workspace& workspace = settings.workspaces[shell.selected_workspace];
    ImGui::TextUnformatted("Room");
    const std::string shown = shell.selected_room < workspace.groups.size() ? workspace.groups[shell.selected_room] : "";
    ImGui::SetNextItemWidth(-1);
    if (ImGui::BeginCombo("##Group", shown.c_str())) {
      for (std::size_t room = 0; room < workspace.groups.size(); ++room) {
        ImGui::PushID(static_cast<int>(room));
        if (ImGui::Selectable(workspace.groups[room].c_str(), room == shell.selected_room)) shell.selected_room = room;
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    ImGui::TextWrapped("Folder: %s", workspace.directory.c_str());
    ImGui::PopStyleColor();
    if (!agent_fleet::project_folder_exists(workspace.directory)) {
      ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
      ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::AMBER));
      ImGui::TextWrapped("%s", std::string(missing_launch_folder_note).c_str());
      ImGui::PopStyleColor();
      ImGui::PopFont();
    }
  }

  ImGui::Checkbox("Save launch settings for next time", &forms.terminal.save_profile);
  if (forms.terminal.save_profile) {
    // The label is longer than the dialog is wide: it wraps beside the box and toggles it too.
    ImGui::Checkbox("##start-with-app", &forms.terminal.start_with_app);
    ImGui::SameLine();
    ImGui::BeginGroup();
    ImGui::AlignTextToFramePadding();
    ImGui::TextWrapped("Start it with the app (Claude Code continues its last conversation, Codex resumes its last "
                       "session)");
    ImGui::EndGroup();
    if (ImGui::IsItemClicked()) forms.terminal.start_with_app = !forms.terminal.start_with_app;
  }
  small_text("Saved arguments are plain local settings. Never put tokens or passwords here; session-only API keys "
             "are configured in Provider library and are not saved.");
  ImGui::SetNextItemWidth(-1);
  ImGui::SliderInt("##terminals", &forms.terminal.terminal_count, 1, 32, "Agent terminals: %d", ImGuiSliderFlags_AlwaysClamp);
  small_text("Each terminal starts a separate CLI process and may consume memory/API credits. Agents share this "
             "folder; use separate worktrees for isolated edits.");
  body_height = ImGui::GetCursorPosY() - style.ItemSpacing.y;
  shell.shell_layout.launch_body = body_height;
  ImGui::EndChild();
  ImGui::Dummy(ImVec2(0, 4));

  ImGui::PushStyleColor(ImGuiCol_Button, theme::col(theme::scaled(theme::PINK, 0.30f)));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, theme::col(theme::scaled(theme::PINK, 0.45f)));
  const bool launch = ImGui::Button("Launch");
  ImGui::PopStyleColor(2);
  shell.shell_layout.launch_button = gui::Rect{ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y,
                                             ImGui::GetItemRectMax().x, ImGui::GetItemRectMax().y};
  ImGui::SameLine();
  if (ImGui::Button("Cancel")) forms.terminal.open = false;
  if (!forms.terminal.refusal.empty()) {
    // Beside the button that met it, where the eye is, rather than only in the status line.
    ImGui::SameLine();
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(0.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, refusal_colour);
    ImGui::AlignTextToFramePadding();
    ImGui::TextWrapped("%s", forms.terminal.refusal.c_str());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
  }
  const ImVec2 window_min = ImGui::GetWindowPos(), window_size = ImGui::GetWindowSize();
  shell.shell_layout.launch_window = gui::Rect{window_min.x, window_min.y, window_min.x + window_size.x, window_min.y + window_size.y};
  ImGui::End();

  if (!launch) return std::nullopt;
  return LaunchTerminals{};
}

}  // namespace shell
