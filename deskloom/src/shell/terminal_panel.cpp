// The terminal agent's inspector: its name, process state, account, Claude Code history, room,
// process controls, restart and removal, the line input and the terminal screen. Drawing only
// records requests in its outcome; the shell carries them out right after the panel.

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <cmath>

#include "account_cards/account_cards.hpp"
#include "dictation_ui/dictation_ui.hpp"
#include "theme/room_combo.hpp"
#include "shell/shell.hpp"
#include "terminal_history/history.hpp"
#include "terminal_view/terminal_view.hpp"
#include "theme/panel_kit.hpp"
#include "theme/panels.hpp"

namespace shell {

namespace {

// The text goes through "%s", so a percent sign in it is drawn as it stands and not read as a
// format.
void panel_note(const std::string& text) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// What one inspector draws from: the agent, the settings it is read against and the shell's state.
struct Drawn {
  // Edited in place while drawing: the name field and the line input write straight into the
  // agent.
  deskloom::Agent& agent;
  // The agent's place in the list, not a lasting id. Rename requests, the open adoption and the
  // drawn terminal are matched by it.
  std::size_t index;
  const storage::Settings& settings;
  ShellState& shell;
  TerminalInspectorOutcome& outcome;
};

// Records success as well as refusal: a success stores the action with no sentence, a failure
// stores its error text. There is one answer per outcome, so a later report in the same frame
// replaces an earlier one.
void report(TerminalInspectorOutcome& outcome, Refusable action, const base::Status& status) {
  outcome.answer = {action, status ? std::nullopt : std::optional<std::string>(status.error())};
}

// Pairs of name and id in the settings' order; conversation_label looks the id up to show the
// name.
std::vector<std::pair<std::string, std::uint64_t>> account_choices(const storage::Settings& settings) {
  std::vector<std::pair<std::string, std::uint64_t>> choices;
  for (const accounts::ProviderAccount& account : settings.accounts) choices.emplace_back(account.name, account.id);
  return choices;
}

void name_row(const Drawn& d) {
  deskloom::Agent& agent = d.agent;
  const std::size_t index = d.index;
  TerminalInspectorOutcome& outcome = d.outcome;
  // The shell's rename can belong to a structured agent or to another terminal, so kind and index
  // must both match. Leaving the field asks for a finish only when this holds or the edit began in
  // this very frame.
  const bool under_rename = d.shell.rename && !d.shell.rename->structured && d.shell.rename->index == index;
  ImGui::PushFont(theme::font(gui::Family::Proportional, 18.0f));
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - 100, 120.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 6));
  // Copied before the field is drawn, because the field edits agent.name in place and the rename
  // has to start from the old name.
  const std::string before = agent.name;
  ImGui::InputTextWithHint("##agent-name", "Agent name", &agent.name);
  ImGui::PopStyleVar();
  ImGui::PopFont();
  if (ImGui::IsItemActivated()) {
    outcome.rename_start = before;
    // Releases the terminal's hold on the keyboard, so that typing goes to the name field.
    d.shell.terminal_captured = false;
  }
  if (ImGui::IsItemActive() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
    outcome.rename_finish = deskloom::RenameRequest{false, false, index};
    ImGui::ClearActiveID();
  } else if (ImGui::IsItemDeactivated() && (under_rename || outcome.rename_start)) {
    outcome.rename_finish = deskloom::RenameRequest{true, false, index};
  }
}

void claude_history(const deskloom::Agent& agent) {
  panel_note("History belongs to this terminal (ID " + std::to_string(agent.identity) +
             "). Switching accounts keeps its conversations and memory.");
  panel_note(agent.last_session ? "Its current conversation follows it: a restart reopens that conversation on "
                                  "whichever account is selected."
                                : "No conversation recorded yet. Once Claude Code reports one, a restart reopens it "
                                  "on whichever account is selected.");
}

// Has two states. Closed, it shows a button and a note; open, it shows the conversation list with
// its confirm and cancel buttons. Both are offered only for an exited terminal with a nonzero
// identity.
void adoption(const Drawn& d) {
  const deskloom::Agent& agent = d.agent;
  const std::size_t index = d.index;
  TerminalInspectorOutcome& outcome = d.outcome;
  if (agent.running() || agent.identity == 0) return;
  // The shell keeps one open adoption for all terminals. One opened for another index counts as
  // closed here, and pressing the button replaces it.
  if (!d.shell.terminal_adopt || d.shell.terminal_adopt->agent != index) {
    if (ImGui::Button("Move a conversation into this terminal…")) {
      const std::string folder = agent.workspace < d.settings.workspaces.size()
                                     ? d.settings.workspaces[agent.workspace].directory
                                     : std::string();
      // The conversations are looked up once, on the press, and kept, so later frames draw from
      // the stored list. The list itself appears from the next frame, since this branch returns
      // below.
      d.shell.terminal_adopt = TerminalAdopt{index, terminal_history::shared_conversations(folder), std::nullopt};
    }
    panel_note("Conversations of this workspace kept in a login's shared folder, under every saved account and the "
               "CLI's own login, newest first. The moved conversation is the one this terminal continues from now "
               "on.");
    return;
  }
  TerminalAdopt& adopt = *d.shell.terminal_adopt;
  if (adopt.conversations.empty()) {
    panel_note("No login's shared workspace folder holds a conversation.");
  } else {
    const auto choices = account_choices(d.settings);
    // The selection is an index into the stored list, so it is checked against the list's size
    // before use; without a valid one the placeholder stands in.
    const std::string shown = adopt.selected && *adopt.selected < adopt.conversations.size()
                                  ? conversation_label(choices, adopt.conversations[*adopt.selected])
                                  : conversation_placeholder;
    ImGui::PushID(static_cast<int>(index));
    ImGui::SetNextItemWidth(440);
    if (ImGui::BeginCombo("##terminal-adopt", shown.c_str())) {
      for (std::size_t i = 0; i < adopt.conversations.size(); ++i) {
        // Two conversations can have the same label (same account, same first eight id characters,
        // same prompt), so the row number keeps their widget ids apart.
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::Selectable(conversation_label(choices, adopt.conversations[i]).c_str(), adopt.selected == i)) {
          adopt.selected = i;
        }
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    ImGui::PopID();
  }
  ImGui::BeginDisabled(!adopt.selected);
  // Passes on the position in the stored list, not a conversation id, so it has meaning only
  // together with that same list.
  if (ImGui::Button("Move it here")) outcome.adoption_request = adopt.selected;
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (ImGui::Button("Cancel##adopt")) outcome.adoption_cancel = true;
}

// Draws nothing when the agent's workspace index is out of range. The choice stays open for an
// exited terminal too, and goes to the shell's pending move, not to the outcome.
void room_choice(const Drawn& d, const std::vector<bool>& free_desks) {
  const deskloom::Agent& agent = d.agent;
  if (agent.workspace >= d.settings.workspaces.size()) return;
  const storage::Workspace& workspace = d.settings.workspaces[agent.workspace];
  if (auto room = theme::room_combo(workspace.groups, free_desks, agent.room, false, true)) {
    d.shell.pending_room_move = PendingRoomMove{agent.name, agent.workspace, *room};
  }
}

// Its height varies, as the exit text and its two buttons appear only once the process has ended;
// terminal_inspector measures it for the next frame.
void bottom_strip(gui::Context& context, const Drawn& d) {
  deskloom::Agent& agent = d.agent;
  if (!agent.running()) {
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    // Relies on an agent that is not running having an exit status, as it is dereferenced
    // unchecked.
    ImGui::TextWrapped("Exit: %s", agent.terminal.exit_status()->c_str());
    ImGui::PopStyleColor();
    if (ImGui::Button("Restart")) d.outcome.restart = true;
    ImGui::SameLine();
    if (ImGui::Button("Remove desk occupant")) d.outcome.removal = true;
  }
  // While the terminal screen holds the keyboard the line is disabled, so one keystroke cannot
  // serve both.
  const bool line_enabled = !d.shell.terminal_captured;
  ImGui::BeginDisabled(!line_enabled);
  // The button is drawn after the field but its width is needed first: with 400 points free, a
  // button of 80 and spacing of 8, the field gets 312.
  const float send_width = ImGui::CalcTextSize("Send line").x + ImGui::GetStyle().FramePadding.x * 2;
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - send_width - ImGui::GetStyle().ItemSpacing.x);
  const bool entered = ImGui::InputTextWithHint("##typed-line", "Type a line for this process…", &agent.typed_line,
                                                ImGuiInputTextFlags_EnterReturnsTrue);
  // Focus and rectangle are read right after the field, as these calls describe the last item
  // drawn and the microphone comes next.
  const bool line_focused = ImGui::IsItemActive();
  const ImRect line_rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  ImGui::EndDisabled();
  // The microphone sits inside the line's right end; a finished dictation sends the line.
  const std::uint64_t workspace_id =
      agent.workspace < d.settings.workspaces.size() ? d.settings.workspaces[agent.workspace].id.value : 0;
  // Built from the workspace's and the terminal's ids, not list positions, so a change in the
  // agent list does not alter the target.
  const dictation::Target target =
      dictation::Target::make(workspace_id, agent.terminal.id(), "terminal-line", agent.terminal.id());
  const dictation_ui::Microphone microphone = dictation_ui::microphone(
      context, agent.typed_line, target, line_enabled && agent.running(), line_focused, line_rect);
  ImGui::SameLine();
  ImGui::BeginDisabled(!line_enabled || !agent.running());
  // The button stands first because || stops at the first true operand: placed later, it would not
  // be drawn in a frame where Enter or a dictation sends. Enter is ignored in a frame where the
  // microphone changed the text. It also needs its own running check, since the field stays
  // enabled after the process exits.
  const bool send = ImGui::Button("Send line") || (entered && agent.running() && !microphone.changed) ||
                    (microphone.send && line_enabled && agent.running());
  ImGui::EndDisabled();
  if (send) {
    // The carriage return is what the Enter key sends to a terminal.
    auto written = agent.terminal.write(agent.typed_line + "\r");
    report(d.outcome, Refusable::terminal_input, written);
    // The line is emptied only once the terminal has accepted it; after a refusal the text stays
    // for another try and the error is posted as a notice.
    if (written) agent.typed_line.clear();
    else d.shell.terminal_view_state.notice.post(written.error(), context.now());
  }
}

}  // namespace

// Joins account, the id's first eight characters and the prompt. Account 7 saved as "Work", id
// "3f2a91c0-77" and title "Fix build" give "Work · 3f2a91c0 · Fix build"; if no saved account has
// id 7, it starts with "account 7".
std::string conversation_label(const std::vector<std::pair<std::string, std::uint64_t>>& account_choices,
                               const terminal_history::SharedConversation& conversation) {
  std::string account = "CLI's own login";
  if (conversation.account) {
    account = "account " + std::to_string(*conversation.account);
    for (const auto& [label, id] : account_choices) {
      if (id == *conversation.account) {
        account = label;
        break;
      }
    }
  }
  const std::string& id = conversation.transcript.id;
  const std::string prompt = conversation.transcript.title.empty() ? "(no prompt recorded)" : conversation.transcript.title;
  return account + " · " + id.substr(0, std::min<std::size_t>(8, id.size())) + " · " + prompt;
}

void terminal_inspector(gui::Context& context, const TerminalInspectorInputs& in, ShellState& shell,
                        TerminalInspectorOutcome& outcome) {
  theme::inspector::bounded_content(theme::RAISED, [&] {
    deskloom::Agent& agent = in.agent;
    const std::size_t index = in.index;
    const Drawn d{agent, index, in.settings, shell, outcome};
    name_row(d);
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(agent.running() ? theme::GREEN : theme::TEXT_DIM));
    ImGui::TextUnformatted(agent.running() ? "Local process · Running" : "Local process · Exited");
    ImGui::PopStyleColor();
    if (agent.provider) {
      ImGui::BeginDisabled(agent.running());
      if (account_cards::terminal_account_picker(in.settings, agent.workspace, agent.provider, agent.account)) {
        outcome.profile_changed = true;
      }
      ImGui::EndDisabled();
      // A disabled item reports no hover by default, so the flag is needed for the tooltip to
      // explain why the picker is locked.
      if (agent.running() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::SetTooltip("Stop the terminal before changing its account, then restart it.");
      }
    }
    if (agent.provider == deskloom::Provider::Claude) {
      claude_history(agent);
      adoption(d);
    }
    if (terminal_view::activity_editor(agent.activity)) shell.terminal_captured = false;
    room_choice(d, in.free_desks);
    // Writes the Ctrl+C byte straight to the process, whether or not the screen holds the
    // keyboard.
    if (ImGui::Button("Interrupt (Ctrl+C)")) report(outcome, Refusable::terminal_input, agent.terminal.write("\x03"));
    ImGui::SameLine();
    if (ImGui::Button("Stop process")) report(outcome, Refusable::stop_terminal, agent.terminal.stop());
    ImGui::Separator();
    theme::section_label("Terminal");
    ImGui::PushFont(theme::font(gui::Family::Proportional, 11.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    ImGui::TextUnformatted("Click terminal to type · provider sign-in runs here · Ctrl+C interrupts");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    // The screen takes what the strip along the body's bottom leaves, never less than 68 points;
    // the strip's height is the one it took in the last frame. Its scope is the agent's own, so
    // that what the toolkit keeps of it stays with the agent when an earlier one leaves the list.
    const std::string id = "terminal-instance-" + std::to_string(agent.terminal.id());
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID strip_id = ImGui::GetID((id + "-bottom-strip").c_str());
    // Before a first measurement is stored, the strip is taken to be one row of controls plus 6
    // points.
    const float strip = storage->GetFloat(strip_id, ImGui::GetFrameHeightWithSpacing() + 6);
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    // With 500 points left, a strip of 60 and spacing of 8, the screen gets 432; with 100 left the
    // result would be 32, so it gets 68.
    const float available = std::max(ImGui::GetContentRegionAvail().y - strip - spacing, 68.0f);
    terminal_view::LocalSurface surface(agent.terminal);
    shell.terminal_drawn = index;
    auto shown = terminal_view::show(context, surface, shell.terminal_captured, shell.terminal_view_state.selection,
                                     available, id, &shell.terminal_view_state.notice);
    if (!shown) {
      ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::AMBER));
      ImGui::TextWrapped("%s", shown.error().c_str());
      ImGui::PopStyleColor();
    }
    const float strip_top = ImGui::GetCursorScreenPos().y;
    // The group turns the whole strip into one item, so its bottom edge can be read below
    // whichever rows were drawn.
    ImGui::BeginGroup();
    bottom_strip(context, d);
    ImGui::EndGroup();
    const float taken = std::max(ImGui::GetItemRectMax().y - strip_top, 20.0f);
    // Differences of up to half a point are ignored, so rounding cannot cause a repaint after
    // every frame. A strip growing from 60 to 84 is stored; 60 to 60.3 is not.
    if (std::abs(taken - strip) > 0.5f) {
      // An exit text that came or went changes the strip: the next frame gives the screen the rest.
      storage->SetFloat(strip_id, taken);
      // Asks for the frame that uses the new height, so the correction does not wait for the next
      // input.
      context.request_repaint();
    }
  });
}

}  // namespace shell
