// The frame of the remote workspace page, in its fixed order: view, record, editing rule, status
// line, document refresh, the tab's body, commands out, message receipts, status lines, repaint.

#include "remote_workspace_ui/page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <imgui.h>

#include "gui/context.hpp"
#include "remote_workspace_ui/remote_connections.hpp"
#include "remote_workspace_ui/sent_commands.hpp"
#include "remote_workspace_ui/terminal_tab.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/widgets.hpp"
#include "workspace_commands/unknown_receipt.hpp"

namespace remote_workspace_ui {

namespace {

namespace surface = workspace_document::surface;
using workspace_commands::CommandReceipt;
using workspace_commands::CommandRefused;
using workspace_commands::Outcome;

constexpr double refresh_interval = 1.0;
constexpr double repaint_interval = 0.1;

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Accepted: return "Accepted";
    case Outcome::Executing: return "Executing";
    case Outcome::Queued: return "Queued";
    case Outcome::Completed: return "Completed";
    case Outcome::Refused: return "Refused";
    case Outcome::Failed: return "Failed";
    case Outcome::Uncertain: return "Uncertain";
  }
  return "Accepted";
}

void warning(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::ROSE));
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
}

void small_line(std::string_view text) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void request(Frame& frame, workspace_document::Surface s) {
  // A refused request is simply asked again at the next refresh.
  base::ignore(frame.network.request_document(workspace_document::Document{std::move(s)}));
}

void body(Frame& frame, RemoteTab tab) {
  switch (tab) {
    case RemoteTab::Team: team_tab(frame); return;
    case RemoteTab::Conversation: conversation_tab(frame); return;
    case RemoteTab::Settings: settings_tab(frame); return;
    case RemoteTab::Plugin: plugin_tab(frame); return;
    case RemoteTab::Tasks: tasks_tab(frame); return;
    case RemoteTab::Managers: managers_tab(frame); return;
    case RemoteTab::Connections: connections_tab(frame); return;
    case RemoteTab::Terminal: terminal_tab(frame); return;
    case RemoteTab::Plans: plans_tab(frame); return;
  }
}

// A terminal the host no longer has says so where its screen was, not again under the page.
bool shown_in_place(std::string_view error) { return error == terminal_gone; }

// The status lines keep at most this many lines of the page; more scroll inside their area, which
// follows the newest line, so that a long run of commands never squeezes the tab's body.
constexpr int max_status_rows = 6;

struct StatusLine {
  std::string text;
  bool warning = false;
};

// Whether the reply to a command goes under this area of the page: beside an open inspector, the
// area that sent it has it (the main area those the page did not note), so it is shown once;
// without one, the area drawn shows all.
bool answered_here(const Frame& frame, const SentCommand* sent) {
  if (!frame.state.inspector) return true;
  const Area area = sent ? sent->area : Area::Main;
  return area == (frame.in_inspector ? Area::Inspector : Area::Main);
}

// A reply's line, led by the name of the command it answers when the page remembers sending it:
// the host's sentences are the same for many commands (every terminal operation completes alike).
std::string named(const SentCommand* sent, std::string_view text) {
  return sent ? fmt::format("{}: {}", sent->name, text) : std::string(text);
}

// What the status lines say, oldest first: the replies to the commands sent, the documents the host
// refused (but a gone terminal, said in its place) and the page's own notice. Each reply names the
// command it answers; a host that holds no receipt of it is a settled answer, not a failure.
std::vector<StatusLine> status_entries(const Frame& frame) {
  std::vector<StatusLine> out;
  for (const auto& [id, reply] : frame.view.replies) {
    const SentCommand* sent = frame.state.sent.find(id);
    if (!answered_here(frame, sent)) continue;
    if (const auto* receipt = std::get_if<CommandReceipt>(&reply)) {
      out.push_back({named(sent, fmt::format("{}: {}", outcome_name(receipt->outcome), receipt->detail)), false});
    } else if (const auto* refused = std::get_if<CommandRefused>(&reply)) {
      const bool settled = refused->detail == workspace_commands::no_retained_receipt;
      out.push_back({named(sent, refused->detail), !settled});
    }
  }
  for (const auto& [key, error] : frame.view.document_errors) {
    if (!shown_in_place(error)) out.push_back({error, true});
  }
  if (!frame.state.notice.empty()) out.push_back({frame.state.notice, true});
  return out;
}

// The height of the area of the status lines at `width`: the whole of them while they fit in six
// lines, else the newest whole lines that do, so that the area scrolled to its end cuts no line at
// its top or its foot. Each entry wraps as the area draws it; a line's spacing under the last
// keeps the letters that reach below it (g, p, y) off the area's foot.
float status_area_height(const std::vector<StatusLine>& entries, float width) {
  const float line = ImGui::GetTextLineHeight();
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float most = max_status_rows * line + (max_status_rows - 1) * spacing;
  auto layout = [&](float wrap, std::vector<float>& tops) {
    float y = 0;
    for (const StatusLine& entry : entries) {
      const float height = ImGui::CalcTextSize(entry.text.c_str(), nullptr, false, std::max(wrap, 1.0f)).y;
      const int lines = std::max(1, static_cast<int>(std::lround(height / line)));
      for (int n = 0; n < lines; ++n) tops.push_back(y + static_cast<float>(n) * line);
      y += height + spacing;
    }
    return y - spacing;
  };
  std::vector<float> tops;
  float content = layout(width, tops);
  if (content > most) {
    // The area scrolls, and its scroll bar narrows the lines.
    tops.clear();
    content = layout(width - ImGui::GetStyle().ScrollbarSize, tops);
  }
  float shown = content;
  for (float top : tops) {
    if (content - top <= most) {
      shown = content - top;
      break;
    }
  }
  return std::ceil(shown) + spacing;
}

// Drawn in the room the frame left for them as it began (a notice of this frame shows from the next).
void status_lines(const Frame& frame) {
  const float height = frame.footer - ImGui::GetStyle().ItemSpacing.y;
  if (height <= 0) return;
  const std::vector<StatusLine> entries = status_entries(frame);
  ImGui::BeginChild("##remote-status-lines", ImVec2(0, height), false, ImGuiWindowFlags_NoBackground);
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
  for (const StatusLine& entry : entries) {
    if (entry.warning) {
      warning(entry.text);
    } else {
      ImGui::TextWrapped("%s", entry.text.c_str());
    }
  }
  ImGui::Dummy(ImVec2(0, 0));
  if (at_end) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
}

// The room the status lines take under the body as the frame begins: their area and the spacing
// above it.
float footer_height(const Frame& frame) {
  const std::vector<StatusLine> entries = status_entries(frame);
  if (entries.empty()) return 0;
  return status_area_height(entries, ImGui::GetContentRegionAvail().x) + ImGui::GetStyle().ItemSpacing.y;
}

}  // namespace

SharedValue Frame::document(const workspace_document::Surface& s) const {
  auto found = view.documents.find(key_of(s));
  return found == view.documents.end() ? nullptr : found->second;
}

void refresh_documents(Frame& frame, RemoteTab tab) {
  std::optional<double>& last = frame.in_inspector ? frame.state.refresh_inspector : frame.state.refresh_main;
  const double now = frame.ui.now();
  if (!frame.connected || (last && now - *last < refresh_interval)) return;
  last = now;
  WorkspaceState& state = frame.state;
  request(frame, surface::Workspace{});
  request(frame, surface::Manager{});
  switch (tab) {
    case RemoteTab::Tasks: request(frame, surface::Plans{}); break;
    case RemoteTab::Managers:
      if (state.selected_manager != 0) request(frame, surface::Provider{state.selected_manager});
      break;
    case RemoteTab::Plans:
      // The plan another tab asked for, else the listing and the plan open on the page: the
      // page's one request a second for them.
      if (state.pending_plan) {
        request(frame, surface::Plan{*state.pending_plan});
      } else {
        request(frame, surface::Plans{});
        if (state.plans.ui.state.selected) request(frame, surface::Plan{*state.plans.ui.state.selected});
      }
      break;
    case RemoteTab::Conversation:
      if (state.selected_agent) request(frame, surface::Conversation{*state.selected_agent});
      break;
    case RemoteTab::Connections: request(frame, surface::Connections{}); break;
    case RemoteTab::Settings:
      if (state.folder_path) request(frame, surface::Folders{*state.folder_path});
      break;
    case RemoteTab::Terminal:
      // The offset is that of the terminal's replica; until the page holds one, the newest screen.
      if (state.selected_terminal) {
        auto replica = state.terminals.find(agent_key(frame.view.remote_workspace_id, *state.selected_terminal));
        request(frame, surface::Terminal{*state.selected_terminal,
                                         replica == state.terminals.end() ? 0 : replica->second.scroll_offset()});
      }
      break;
    case RemoteTab::Plugin:
      if (state.selected_plugin) request(frame, surface::Plugin{*state.selected_plugin});
      break;
    case RemoteTab::Team: break;
  }
  if (state.selected_agent) {
    request(frame, surface::Provider{*state.selected_agent});
    request(frame, surface::Approvals{*state.selected_agent});
    if (state.show_diagnostics) request(frame, surface::Diagnostics{*state.selected_agent});
  }
}

void submit_actions(Frame& frame) {
  WorkspaceState& state = frame.state;
  for (workspace_commands::Action& action : frame.actions) {
    const auto* message = std::get_if<workspace_commands::Message>(&action);
    std::optional<PendingMessage> pending;
    if (message) {
      pending = PendingMessage{agent_key(frame.view.remote_workspace_id, message->agent.value), message->text};
      if (state.pending_messages.size() >= WorkspaceState::max_pending_messages) {
        state.notice = std::string(receipts_outstanding);
        continue;
      }
    }
    auto submitted = frame.network.submit(action);
    if (!submitted) {
      state.notice = submitted.error();
      continue;
    }
    if (const std::string* title = created_task_title(action)) state.pending_task = std::pair(*submitted, *title);
    if (!pending) continue;
    if (auto console = state.consoles.find(pending->agent_key); console != state.consoles.end()) {
      structured_console::Console& console_model = console->second->console;
      console_model.remote_submitted(pending->text);
      if (console_model.draft == pending->text) console_model.draft.clear();
    }
    state.pending_messages[*submitted] = std::move(*pending);
  }
  frame.actions.clear();
}

void settle_messages(const workspace_network::RemoteView& view, WorkspaceState& state) {
  for (const auto& [id, reply] : view.replies) {
    auto pending = state.pending_messages.find(id);
    if (pending == state.pending_messages.end()) continue;
    bool delivered = false;
    if (const auto* receipt = std::get_if<CommandReceipt>(&reply)) {
      if (!workspace_commands::settled(receipt->outcome)) continue;
      delivered = receipt->outcome != Outcome::Refused && receipt->outcome != Outcome::Failed;
    } else if (!std::holds_alternative<CommandRefused>(reply)) {
      continue;
    }
    if (!delivered) {
      // The text goes back only into an empty composer: what the user typed since stays theirs.
      if (auto console = state.consoles.find(pending->second.agent_key); console != state.consoles.end()) {
        std::string& draft = console->second->console.draft;
        if (draft.empty()) draft = pending->second.text;
      }
    }
    state.pending_messages.erase(pending);
  }
}

std::optional<bool> command_done(const workspace_network::RemoteView& view, const std::string& command) {
  auto reply = view.replies.find(command);
  if (reply == view.replies.end()) return std::nullopt;
  if (const auto* receipt = std::get_if<CommandReceipt>(&reply->second)) {
    switch (receipt->outcome) {
      case Outcome::Accepted:
      case Outcome::Executing:
      case Outcome::Queued: return std::nullopt;
      case Outcome::Completed: return true;
      case Outcome::Refused:
      case Outcome::Failed:
      case Outcome::Uncertain: return false;
    }
  }
  if (std::holds_alternative<CommandRefused>(reply->second)) return false;
  return std::nullopt;
}

void settle_task_form(const workspace_network::RemoteView& view, WorkspaceState& state) {
  if (!state.pending_task) return;
  const std::optional<bool> done = command_done(view, state.pending_task->first);
  if (!done) return;
  // Only the title that was sent leaves the field; one the user typed since stays. A refusal keeps
  // the form for another try, and its receipt stands in the status lines.
  if (*done && state.manager_ui.new_task_title == state.pending_task->second) state.manager_ui.new_task_title.clear();
  state.pending_task.reset();
}

void page_inner(gui::Context& ui, Pages& pages, Network& network, bool in_inspector, RemoteTab forced_tab) {
  const workspace_network::RemoteView view = network.view();
  WorkspaceState& state = pages.state(view.remote_workspace_id);
  const RemoteTab tab = in_inspector ? forced_tab : state.tab;
  NotingNetwork noting(network, state.sent, in_inspector ? Area::Inspector : Area::Main);
  Frame frame{ui, view, state, noting};
  frame.connected = view.connected();
  frame.in_inspector = in_inspector;
  frame.administration = flag(member(frame.document(surface::Workspace{}), "administration"));

  if (!in_inspector) small_line(fmt::format("Remote \u00b7 {}", view.status));
  if (!frame.connected && view.documents.empty()) return;
  if (frame.administration == std::optional<bool>(false)) small_line(administration_disabled);
  // The session is live before its first documents: the record stream's catch-up comes first,
  // then the subscriptions' first batches. A refusal of the document shows as its error instead.
  const std::string workspace_key = key_of(surface::Workspace{});
  if (!in_inspector && frame.connected && !frame.document(surface::Workspace{}) &&
      !view.document_errors.contains(workspace_key))
    small_line(waiting_for_workspace);

  refresh_documents(frame, tab);
  frame.footer = footer_height(frame);
  ImGui::PushID("remote-page-body");
  if (in_inspector) {
    // The inspector's tab scrolls in its own area above the status lines, which stay in sight at
    // the panel's foot however tall the tab is.
    ImGui::BeginChild("##inspector-tab", ImVec2(0, -frame.footer), false, ImGuiWindowFlags_NoBackground);
    const float footer = std::exchange(frame.footer, 0.0f);
    body(frame, tab);
    frame.footer = footer;
    ImGui::EndChild();
  } else {
    body(frame, tab);
  }
  ImGui::PopID();
  submit_actions(frame);
  settle_messages(view, state);
  settle_task_form(view, state);
  status_lines(frame);
  ui.request_repaint_after(repaint_interval);
}

}  // namespace remote_workspace_ui
