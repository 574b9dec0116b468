// The Terminal tab: launch sections, the row of the host's terminals and the selected terminal.
// The replica is rebuilt only when the host publishes a new document value, and what the user
// does to it becomes terminal actions for the host; typed text reaches the host only through the
// line field, whose line stays until the host confirms the write.

#include "remote_workspace_ui/terminal_tab.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "base/text.hpp"
#include "dictation_ui/dictation_ui.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/widgets.hpp"

namespace remote_workspace_ui {

namespace {

namespace wc = workspace_commands;
namespace surface = workspace_document::surface;

constexpr std::size_t max_line = 8192;  // characters
constexpr float min_terminal_height = 100;

void small_text(std::string_view text) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  // The precision prints exactly the view's length, since a string_view need not end in a null
  // character, and the fixed format keeps a percent sign in the text from being read as a
  // directive.
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// Null when the document has no terminal list or the list lacks this terminal; the name and room
// section is then left out.
const Value* terminal_row(const Value& document, std::uint64_t terminal) {
  const auto* rows = member(document, "terminals").if_array();
  if (!rows) return nullptr;
  for (const Value& row : *rows) {
    if (count(member(row, "id")) == terminal) return &row;
  }
  return nullptr;
}

// Queues an action with the frame's others. A line of text does not go this way, because send_line
// needs the command's identifier at once.
void add(Frame& frame, std::uint64_t terminal, wc::TerminalAction action) {
  frame.actions.push_back(wc::Terminal{terminal, std::move(action)});
}

// The tab can be drawn in the main area or in the inspector, and each keeps its own time of the
// last request; only the one being drawn is cleared.
void clear_refresh(Frame& frame) {
  (frame.in_inspector ? frame.state.refresh_inspector : frame.state.refresh_main).reset();
}

void name_and_room(Frame& frame, const Value& document, std::uint64_t terminal, const Value& row) {
  const std::string host_name = text(member(row, "name")).value_or("Terminal");
  const std::uint64_t host_room = count(member(row, "room")).value_or(0);
  // The first frame for a terminal takes the host's values as its draft; try_emplace leaves an
  // existing draft as it is.
  TerminalMetadataDraft& draft =
      frame.state.terminal_metadata.try_emplace(terminal, TerminalMetadataDraft::of(host_name, host_room)).first->second;
  // Runs before the header is tested, so the draft is told of the host's values even while the
  // section is closed.
  draft.follow(host_name, host_room);
  if (!ImGui::CollapsingHeader("Terminal name and room")) return;
  ImGui::PushID("terminal-metadata");
  if (draft.stale(host_name, host_room)) {
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::AMBER));
    ImGui::TextWrapped("%s", metadata_changed.data());
    ImGui::PopStyleColor();
    if (theme::button("Reload terminal metadata")) draft = TerminalMetadataDraft::of(host_name, host_room);
  }
  ImGui::SetNextItemWidth(240);
  theme::input_text("Name", &draft.name);
  room_combo("Room", draft.group, room_choices(document));
  ImGui::BeginDisabled(!frame.editing());
  if (theme::button("Save terminal name and room")) {
    // The expected name and room go along with the new ones, so that the command says what the
    // edit started from.
    add(frame, terminal, wc::TerminalMetadata{draft.expected_name, draft.name, draft.expected_group, draft.group});
  }
  ImGui::EndDisabled();
  ImGui::PopID();
}

// The line sent last, against its command's state.
void settle_line(const workspace_network::RemoteView& view, RemoteTerminal& replica) {
  if (!replica.pending_line) return;
  // No answer yet keeps the wait. A failed write ends it with the line still in the field, ready
  // to be sent again. After a successful write of "ls", a field that now reads "ls -l" is left
  // alone.
  const std::optional<bool> done = command_done(view, replica.pending_line->first);
  if (!done) return;
  // Only the text that was written leaves the field; what the user typed since stays.
  if (*done && replica.line == replica.pending_line->second) replica.line.clear();
  replica.pending_line.reset();
}

void activity_row(Frame& frame, std::uint64_t terminal, RemoteTerminal& replica) {
  if (!replica.activity) return;
  ImGui::BeginDisabled(!frame.editing());
  ImGui::PushID("terminal-activity");
  terminal_view::activity_editor(replica.activity->second);
  // The first half of the pair goes back to the host as it came, beside the edited activity.
  if (theme::button("Save activity")) add(frame, terminal, wc::TerminalActivity{replica.activity->first, replica.activity->second});
  ImGui::SameLine();
  const bool reload = theme::button("Reload activity");
  ImGui::PopID();
  ImGui::EndDisabled();
  if (reload) {
    replica.activity.reset();
    // Makes the published value count as new in terminal_section at the next frame, so that it is
    // applied again although the host has sent nothing newer.
    replica.applied.reset();
    frame.state.refresh_inspector.reset();
  }
}

// Submits straight to the network instead of queuing, since the identifier it returns is what
// settle_line later looks up.
void send_line(Frame& frame, std::uint64_t terminal, RemoteTerminal& replica) {
  std::vector<std::uint8_t> bytes(replica.line.begin(), replica.line.end());
  // A terminal's Enter key sends a carriage return, so "ls" goes out as the bytes 108, 115 and 13.
  bytes.push_back(13);
  auto sent = frame.network.submit(wc::Terminal{terminal, wc::TerminalInput{std::move(bytes)}});
  if (!sent) {
    // No wait is recorded for a refused submission, so the line stays in the field and can be sent
    // again at once.
    frame.state.notice = sent.error();
    return;
  }
  // Keeps a copy of the line as sent, because the field can still be edited while the host
  // answers.
  replica.pending_line = std::pair(*sent, replica.line);
}

void line_row(Frame& frame, std::uint64_t terminal, RemoteTerminal& replica) {
  const bool usable = frame.editing() && !replica.exited();
  ImGui::BeginDisabled(!usable);
  // Byte 3 is what Ctrl+C sends to a terminal. The button stays usable while a line is waiting, so
  // a busy process can still be interrupted.
  if (theme::button("Interrupt (Ctrl+C)")) add(frame, terminal, wc::TerminalInput{{3}});
  ImGui::SameLine();
  const float send_width = ImGui::CalcTextSize("Send line").x + ImGui::GetStyle().FramePadding.x * 2;
  // The field takes what the button leaves, but never less than 120: with 400 available, a button
  // of 80 and a spacing of 8 it gets 312, and with 150 available it gets 120 instead of 62.
  ImGui::SetNextItemWidth(std::max(120.0f, ImGui::GetContentRegionAvail().x - send_width - ImGui::GetStyle().ItemSpacing.x));
  const bool entered = theme::input_text_with_hint("##remote-line", "Type a line for this process\u2026", &replica.line,
                                                   ImGuiInputTextFlags_EnterReturnsTrue);
  // In UTF-8 a line has at least as many bytes as characters, so the cheap size test spares the
  // count for short lines. A line of 5000 two-byte characters has 10000 bytes, is counted, and
  // stays whole.
  if (replica.line.size() > max_line && base::text::char_count(replica.line) > max_line)
    replica.line = std::string(base::text::first_chars(replica.line, max_line));
  // ImGui answers this and the rectangle below for the last item drawn, so both must be read
  // before anything follows the field.
  const bool focused = ImGui::IsItemActive();
  const ImRect field(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  ImGui::EndDisabled();
  const dictation::Target target = dictation::Target::make("remote:" + frame.view.remote_workspace_id, terminal,
                                                           "terminal-line", frame.view.host_incarnation);
  const dictation_ui::Microphone microphone = dictation_ui::microphone(
      frame.ui, replica.line, target, usable && !replica.pending_line, focused, field);
  ImGui::SameLine();
  ImGui::BeginDisabled(!usable || replica.pending_line.has_value());
  // Enter does not send in a frame in which dictation changed the line, since the text is then no
  // longer the one the user entered; the microphone can ask for the sending itself.
  const bool send = theme::button("Send line") || (entered && !microphone.changed) || microphone.send;
  ImGui::EndDisabled();
  // Disabling the button stops neither Enter nor the microphone, so the conditions are tested
  // again here. This keeps at most one line waiting for each replica.
  if (send && usable && !replica.pending_line) send_line(frame, terminal, replica);
  if (replica.pending_line) small_text(line_waiting);
}

void size_row(Frame& frame, std::uint64_t terminal, RemoteTerminal& replica) {
  ImGui::BeginDisabled(!frame.editing());
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Host terminal size");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(70);
  ImGui::DragScalar("##rows", ImGuiDataType_U16, &replica.rows, 0.25f, nullptr, nullptr, "%u rows");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(90);
  ImGui::DragScalar("##cols", ImGuiDataType_U16, &replica.cols, 0.25f, nullptr, nullptr, "%u columns");
  // The drag fields have no limits of their own, so the upper ones are applied here each frame.
  // The lower ones are applied only when the resize is sent, which leaves a smaller number in the
  // field.
  replica.rows = std::min<std::uint16_t>(replica.rows, RemoteTerminal::max_rows);
  replica.cols = std::min<std::uint16_t>(replica.cols, RemoteTerminal::max_cols);
  // The buttons go on to the next line in a narrow panel.
  theme::same_line_if_fits(theme::button_width("Resize host terminal"));
  if (theme::button("Resize host terminal")) {
    add(frame, terminal,
        wc::TerminalResize{std::max(replica.rows, RemoteTerminal::min_resize_rows),
                           std::max(replica.cols, RemoteTerminal::min_resize_cols)});
  }
  theme::same_line_if_fits(theme::button_width("Stop terminal"));
  if (theme::button("Stop terminal")) add(frame, terminal, wc::TerminalStop{});
  ImGui::EndDisabled();
}

// Whether the host answered that it no longer has the terminal.
bool host_lost(const Frame& frame, const surface::Terminal& document) {
  // Only the refusal that says the terminal is gone counts; any other error for this document
  // leaves the screen and its controls in place.
  const auto refused = frame.view.document_errors.find(key_of(document));
  return refused != frame.view.document_errors.end() && refused->second == terminal_gone;
}

}  // namespace

// Shows the bare number when the list lacks the chosen room, and the prompt when the group is 0,
// which stands for no choice. The caller's value changes only when an entry is picked.
void room_combo(const char* label, std::uint64_t& group, const std::vector<RoomChoice>& rooms) {
  std::string preview = std::to_string(group);
  for (const RoomChoice& room : rooms) {
    if (room.id == group) preview = room.label;
  }
  if (group == 0) preview = "Choose a room";
  ImGui::SetNextItemWidth(240);
  if (!theme::begin_combo(label, preview.c_str())) return;
  for (const RoomChoice& room : rooms) {
    ImGui::PushID(static_cast<int>(room.id));
    if (ImGui::Selectable(room.label.c_str(), room.id == group)) group = room.id;
    ImGui::PopID();
  }
  ImGui::EndCombo();
}

std::vector<RoomChoice> room_choices(const Value& document) {
  const Value& workspace = member(document, "workspace");
  const auto* ids = member(workspace, "group_ids").if_array();
  const auto* names = member(workspace, "groups").if_array();
  std::vector<RoomChoice> out;
  if (!ids || !names) return out;
  // Identifiers and names are paired by position and the shorter list sets the end: {3, 8, 12}
  // with {"Ops", "Lab"} gives two choices. An entry whose identifier cannot be read is skipped
  // without shifting the others.
  for (std::size_t i = 0; i < std::min(ids->size(), names->size()); ++i) {
    if (auto id = count((*ids)[i])) out.push_back({*id, text((*names)[i]).value_or("Room")});
  }
  return out;
}

// The order matters: the published document is applied and the sent line settled before any
// control is drawn, so the controls work on the replica's state of this frame.
void terminal_section(Frame& frame, const Value& document, std::uint64_t terminal) {
  WorkspaceState& state = frame.state;
  if (const Value* row = terminal_row(document, terminal)) name_and_room(frame, document, terminal, *row);
  RemoteTerminal& replica = state.terminals[agent_key(frame.view.remote_workspace_id, terminal)];
  // The scroll offset is part of what is asked for, so scrolling leads to a different document of
  // the same terminal.
  const surface::Terminal shown{terminal, replica.scroll_offset()};
  const SharedValue published = frame.document(shown);
  if (published && published != replica.applied) {
    // Tried once per published value: a value that fails keeps its notice, not a new one each frame.
    replica.applied = published;
    if (auto applied = replica.apply(*published); !applied) {
      state.notice = applied.error();
    } else {
      // Set only after a document was applied, so it names the host run that the screen on show
      // came from.
      replica.incarnation = frame.view.host_incarnation;
    }
  } else if (!published && replica.has_screen() && replica.incarnation != frame.view.host_incarnation) {
    // The host started again and has not yet answered for this terminal: the screen was the old
    // host's, and is no screen of a live terminal until a document of the new one comes.
    replica.forget_screen();
  }
  replica.input_enabled = frame.editing();
  // Done before the line field is drawn, so that a confirmed line is gone and the next one can be
  // sent in the same frame.
  settle_line(frame.view, replica);
  if (!frame.document(shown) && host_lost(frame, shown)) {
    // In place of the screen and of the controls that would act on it; the replica keeps its
    // line and screen, and a document that comes back (the same terminal) replaces them.
    if (state.notice == waiting_for_screen) state.notice.clear();
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::AMBER));
    ImGui::TextWrapped("%s", terminal_gone.data());
    ImGui::PopStyleColor();
    return;
  }
  activity_row(frame, terminal, replica);
  if (replica.exited()) ImGui::TextWrapped("Exit: %s", replica.exit_text().c_str());
  line_row(frame, terminal, replica);
  if (replica.exited()) {
    ImGui::BeginDisabled(!frame.editing());
    if (theme::button("Restart terminal")) add(frame, terminal, wc::TerminalRestart{});
    ImGui::SameLine();
    if (theme::button("Remove stopped terminal")) add(frame, terminal, wc::TerminalRemove{});
    ImGui::EndDisabled();
  }
  size_row(frame, terminal, replica);
  // Leaves room for the footer, but in a short panel the screen keeps its minimum height and the
  // content grows past the panel instead.
  const float height = std::max(ImGui::GetContentRegionAvail().y - frame.footer, min_terminal_height);
  if (auto shown = terminal_view::show(frame.ui, replica, replica.focused, replica.selection, height,
                                       fmt::format("remote-terminal-{}", terminal));
      !shown) {
    state.notice = shown.error();
  } else if (state.notice == waiting_for_screen) {
    // The screen has come: the wait it reported is over.
    state.notice.clear();
  }
  if (replica.scroll_changed) {
    // Lowered here so that one scroll clears the refresh time once; the next frame then asks for
    // the document at the new offset.
    replica.scroll_changed = false;
    clear_refresh(frame);
  }
  // Taken after the screen is drawn, so that input the drawing left in the replica goes out with
  // this frame's actions.
  for (wc::TerminalInput& input : replica.take_input()) add(frame, terminal, std::move(input));
}

void terminal_tab(Frame& frame) {
  WorkspaceState& state = frame.state;
  const SharedValue document = frame.document(surface::Workspace{});
  if (!document) return;
  ImGui::PushFont(theme::font(gui::Family::Proportional, 18.0f));
  ImGui::TextUnformatted("Terminals");
  ImGui::PopFont();
  saved_agents(frame, *document);
  launch_terminal(frame, *document);
  if (const auto* rows = member(*document, "terminals").if_array()) {
    ImGui::Dummy(ImVec2(0, 4));
    bool first = true;
    for (const Value& row : *rows) {
      const auto id = count(member(row, "id"));
      // Without an identifier a row could not be selected or acted on, so it gets no entry and
      // does not count as the first.
      if (!id) continue;
      const std::string label = text(member(row, "name")).value_or("Terminal");
      if (!first) ImGui::SameLine();
      first = false;
      ImGui::PushID(static_cast<int>(*id));
      const ImVec2 size(ImGui::CalcTextSize(label.c_str()).x + 16, 0);
      // A click on the terminal already selected is ignored, so it does not clear the refresh time
      // again.
      if (ImGui::Selectable(label.c_str(), state.selected_terminal == *id, 0, size) && state.selected_terminal != *id) {
        state.selected_terminal = *id;
        clear_refresh(frame);
      }
      ImGui::PopID();
    }
  }
  if (!state.selected_terminal) return;
  ImGui::Dummy(ImVec2(0, 4));
  // Drawn after the row of terminals, so that a new choice shows in the same frame.
  terminal_section(frame, *document, *state.selected_terminal);
}

}  // namespace remote_workspace_ui
