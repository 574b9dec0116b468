// The conversation panel of one structured agent: a top block (start-up state, errors, the rail,
// setup controls and notes), a bottom block docked at the foot (the request waiting for the user,
// the composer and what the composer sent), and the transcript between them.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include <fmt/format.h>

#include "agent_card/agent_card.hpp"
#include "base/text.hpp"
#include "conversation_view/account_picker.hpp"
#include "conversation_view/acp_pickers.hpp"
#include "conversation_view/background_tasks.hpp"
#include "conversation_view/codex_pickers.hpp"
#include "conversation_view/diagnostics.hpp"
#include "conversation_view/panel.hpp"

#include "media_paths/media_paths.hpp"
#include "gui/context.hpp"
#include "theme/controls.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/panel_kit.hpp"
#include "theme/widgets.hpp"
#include "usage_view/usage_view.hpp"

namespace conversation_view {

void apply_rename(ChatAgent& agent, const inspector_card::CardOutcome& card) {
  if (card.rename_started) agent.rename_before = agent.name;
  if (!agent.rename_before) return;
  if (card.rename_cancelled) {
    agent.name = std::move(*agent.rename_before);
    agent.rename_before.reset();
  } else if (card.rename_committed) {
    std::string trimmed(base::text::trim(agent.name));
    if (trimmed.empty() || trimmed.size() > 100) {
      agent.name = std::move(*agent.rename_before);
      agent.error = "Agent names must contain 1–100 bytes.";
    } else {
      agent.name = std::move(trimmed);
      agent.renamed_from = std::move(*agent.rename_before);
    }
    agent.rename_before.reset();
  }
}


// The request waiting, its answers left out but for a question's "Send answers", which follows its
// questions; the ends of its rows are added to `rows` when given, and `least` is set to where what
// must show with its answers ends.
// `details_height` is the most its open details take, `room` the most the request's area shows
// (none where 0).
void codex_request_card(ChatAgent& agent, float details_height, float room, std::vector<float>* rows = nullptr,
                        float* least = nullptr);
// The answers of an approval; none for a question.
void codex_request_answers(ChatAgent& agent);
void acp_permission_card(ChatAgent& agent);

namespace {

constexpr std::string_view waiting_note = "Waiting to save this prompt — it has not been sent yet.";
constexpr std::string_view trimmed_note = "Older display history was trimmed to keep memory bounded.";

void dim_text(std::string_view text, float size) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::PushFont(theme::font(gui::Family::Proportional, size));
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopFont();
  ImGui::PopStyleColor();
}

// The status words, cut to one line, the console's rail controls and the diagnostics chip.
// The agent's state alone, for an agent whose conversation never came to be.
void state_line(const std::string& label) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::PushFont(theme::font(gui::Family::Proportional, 11.5f));
  ImGui::TextUnformatted(label.c_str());
  ImGui::PopFont();
  ImGui::PopStyleColor();
}

void rail(ChatAgent& agent, gui::Context& ui, const std::string& label, DiagnosticsState diagnostics) {
  // The console's controls take 210 points and the diagnostics chip about 50 after them.
  const float width = std::max(64.0f, ImGui::GetContentRegionAvail().x - 260.0f);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // Cut with "…" where the inspector is narrow, the whole words on hover.
  gui::LayoutOptions options;
  options.wrap_width = width;
  options.max_rows = 1;
  options.break_anywhere = true;
  const gui::TextLayout words =
      theme::layout({gui::TextSection{label, gui::Family::Proportional, 11.5f, theme::col(theme::TEXT_DIM)}}, options);
  words.paint(ImGui::GetWindowDrawList(), start.x, start.y);
  ImGui::Dummy(ImVec2(width, std::max(words.height, ImGui::GetTextLineHeight())));
  if (words.elided && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", label.c_str());
  ImGui::SameLine(width + ImGui::GetStyle().ItemSpacing.x);
  agent.console_view.rail_controls(ui, agent.console);
  ImGui::SameLine();
  if (diagnostics_chip(diagnostics, agent.diagnostics_open)) agent.diagnostics_open = !agent.diagnostics_open;
}


// Where the rows of the panel's top end, as heights of its content, marked as the top draws
// them: the card's start, the end of its identity row, the card's end (with the retire
// confirmation) and the rail's end. A short top shows whole rows between these, and keeps the
// card's identity row in view.
struct TopRows {
  float card = 0, identity = 0, card_end = 0, rail = 0;
};

// The current window's content height at screen y `y`.
float content_y(float y) { return y - ImGui::GetCurrentWindow()->DC.CursorStartPos.y; }

// The content height where the row just laid out ends.
float row_end() { return content_y(ImGui::GetCursorScreenPos().y - ImGui::GetStyle().ItemSpacing.y); }

void rail(ChatAgent& agent, gui::Context& ui, const std::string& label, DiagnosticsState diagnostics, TopRows& rows) {
  rail(agent, ui, label, diagnostics);
  rows.rail = row_end();
}

// The identity card (name renamed in place, status, "Interrupt" and "Retire") and the retire
// confirmation that follows a click on "Retire".
struct HeadOutcome {
  bool interrupt = false;
  bool stop = false;
};

// What the inspector hands the panel about the agent's account and place.
struct Surroundings {
  AccountPicker* picker = nullptr;
  const RoomChoice* rooms = nullptr;
  ManagerRole role = ManagerRole::None;
  std::function<void()> collaboration;
  std::function<void()> above;
};

}  // namespace

theme::inspector::InspectorStatus inspector_status(AgentState state) {
  using theme::inspector::InspectorStatus;
  switch (state) {
    case AgentState::Stopped: return InspectorStatus::Stopped;
    case AgentState::Error: return InspectorStatus::Error;
    case AgentState::Starting:
    case AgentState::Connecting:
    case AgentState::Opening: return InspectorStatus::Connecting;
    case AgentState::NeedsInput:
    case AgentState::Working: return InspectorStatus::Running;
    default: return InspectorStatus::Idle;
  }
}

namespace {


HeadOutcome identity_card(ChatAgent& agent, const Surroundings& around, std::string_view provider,
                          std::string_view environment, bool can_interrupt, TopRows& rows) {
  rows.card = content_y(ImGui::GetCursorScreenPos().y);
  AccountPicker* picker = around.picker;
  HeadOutcome outcome;
  inspector_card::HeaderCard card;
  const std::string role = manager_role_text(around.role, around.rooms, agent.room);
  card.manager_role = role;
  card.provider = provider;
  card.name = agent.name;
  card.environment = environment;
  card.status = inspector_status(agent.state());
  card.can_interrupt = can_interrupt;
  card.can_retire = !agent.stopped;
  const UsageLimits limits = usage_limits(agent);
  card.account_limits = limits.account;
  card.plan_limits = limits.plan;
  if (picker) card.account_chooser = [picker](float width) { account_combo_compact(*picker, width); };
  if (agent.provider_controls) card.controls = &*agent.provider_controls;
  card.collaboration = around.collaboration;
  const inspector_card::CardOutcome result = inspector_card::identity_card(card, &agent.name);
  rows.identity = content_y(result.identity_bottom);
  apply_rename(agent, result);
  outcome.interrupt = result.interrupt;
  if (result.retire) agent.confirm_retire = true;
  if (agent.confirm_retire) {
    if (auto answer = inspector_card::retire_confirmation(agent.name)) {
      outcome.stop = *answer;
      agent.confirm_retire = false;
    } else if (result.retire) {
      // Where the panel's top scrolls in a short inspector, the confirmation comes into its view.
      ImGui::SetScrollHereY(1.0f);
    }
  }
  rows.card_end = row_end();
  return outcome;
}

// The panel from top to bottom: the top block (the inspector's own rows, the identity card, the
// setup controls and notes), the transcript, the request waiting for the user with its answers
// below it, and the composer. The heights of the parts are remembered from the last frame, and
// the transcript's place is reserved before the parts below it are drawn, so that they take their
// input first. Where the inspector is short the transcript gives up its room first, down to a
// few rows (a line while a request waits); then the top scrolls in its own place, down to a few
// rows; then the request scrolls in the room left above its answers. The answers and the
// composer always show whole (the notification strip offers a request's answers too).
struct Stack {
  // Draws the top block; false once it retired the agent, when nothing more is drawn.
  std::function<bool()> top;
  // Whether an approval, a permission or running tasks wait; asked again once the top was drawn,
  // whose interrupt may have ended them.
  std::function<bool()> asking;
  // The request, without its answers, given the panel's whole height and the most its area shows.
  std::function<void(float available, float room)> request;
  // The request's answers; none where they are part of the request.
  std::function<void()> answers;
  // The composer and what it sent.
  std::function<void(float)> bottom;
  // Marked by `top` as it draws.
  TopRows rows;
  // Where the request's rows end, in its content, marked by `request` as it draws; a request that
  // marks none is shown in any height.
  std::vector<float> request_rows;
  // Where what the request shows whenever it shows ends (what it asks, above its answers), marked
  // by `request`: the transcript gives up its last line for it.
  float request_least = 0;
};

// The part of the top shown, from `from` to `to` in its content: everything where `room` holds it,
// else whole rows from its start that reach past the card's identity row, else whole rows from
// the card's start, and at least that row.
struct TopView {
  float from = 0, to = 0;
  float height() const { return to - from; }
};
TopView top_view(const TopRows& rows, float top, float room) {
  if (top <= room) return {0, top};
  const float ends[] = {rows.card, rows.identity, rows.card_end, rows.rail, top};
  const auto last_whole = [&](float from) {
    float to = from;
    for (const float end : ends) {
      if (end > to && end - from <= room) to = end;
    }
    return to;
  };
  if (const float to = last_whole(0); to >= rows.identity) return {0, to};
  return {rows.card, std::max(last_whole(rows.card), rows.identity)};
}

// The height of what the current window's content takes.
float content_height() {
  const ImGuiWindow* window = ImGui::GetCurrentWindow();
  return std::max(window->DC.CursorMaxPos.y - window->DC.CursorStartPos.y, 0.0f);
}

// False when the top retired the agent.
bool stacked_panel(ChatAgent& agent, gui::Context& ui, const Stack& stack) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID top_key = ImGui::GetID("top-height"), bottom_key = ImGui::GetID("bottom-height"),
                request_key = ImGui::GetID("request-height"), answers_key = ImGui::GetID("answers-height");
  const bool asking = stack.asking(), answering = asking && stack.answers;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // The transcript keeps a few rows, or a line of them while a request waits.
  const float transcript_least =
      asking ? 20 + spacing : agent.console_view.least_history_height(agent.console);
  const float available = ImGui::GetContentRegionAvail().y;
  const float top = storage->GetFloat(top_key, available);
  const float bottom = storage->GetFloat(bottom_key, 96.0f);
  const float request = asking ? storage->GetFloat(request_key, 0.0f) : 0.0f;
  const float answers = answering ? storage->GetFloat(answers_key, 0.0f) : 0.0f;
  const ImGuiID card_key = ImGui::GetID("top-card"), identity_key = ImGui::GetID("top-identity"),
                card_end_key = ImGui::GetID("top-card-end"), rail_key = ImGui::GetID("top-rail");
  const TopRows rows{storage->GetFloat(card_key, 0.0f), storage->GetFloat(identity_key, 0.0f),
                     storage->GetFloat(card_end_key, 0.0f), storage->GetFloat(rail_key, 0.0f)};
  // Every part but the bottom is followed by the item spacing.
  const float gaps = spacing * static_cast<float>(2 + (asking ? 1 : 0) + (answering ? 1 : 0));
  // The room of the top and the request once the transcript is at its least: the request keeps
  // what it needs before the top does, as long as the top keeps the card's identity row; the top
  // shows whole rows and gives the rest of its room to the transcript.
  const float shared = std::max(available - gaps - transcript_least - answers - bottom, 0.0f);
  TopView view = top_view(rows, top, std::max(shared - request, 0.0f));
  // With nothing waiting, the transcript gives up its rows down to a line before the top shows
  // less than the card and its rail.
  const float line = 20 + spacing;
  float transcript_floor = transcript_least;
  if (!asking && view.from == 0 && view.to < std::min(top, rows.rail)) {
    const TopView taller = top_view(rows, top, shared + std::max(transcript_least - line, 0.0f));
    if (taller.from == 0 && taller.to >= std::min(top, rows.rail)) {
      view = taller;
      transcript_floor = std::min(transcript_least, line);
    }
  }
  const float top_shown = std::min(view.height(), std::max(available - gaps - line - answers - bottom, 1.0f));
  // A request shown in part ends after a whole row, and the transcript takes the rest.
  float request_shown = std::clamp(shared - top_shown, 0.0f, request);
  const ImGuiID request_rows_key = ImGui::GetID("request-rows");
  const std::vector<float> request_rows =
      ui.memory().get_or<std::vector<float>>(request_rows_key, std::vector<float>{});
  const ImGuiID least_key = ImGui::GetID("request-least");
  const float least = asking ? std::min(storage->GetFloat(least_key, 0.0f), request) : 0.0f;
  // What the transcript and the request share once the top, the answers and the composer have theirs.
  const float below_top = std::max(available - gaps - top_shown - answers - bottom, 0.0f);
  // Where the request cannot show what it asks beside a line of the transcript, the transcript
  // gives up its place to it.
  bool transcript_shown = true;
  if (request_shown < least) {
    request_shown = std::min(least, below_top);
    if (below_top - request_shown < line) {
      transcript_shown = false;
      request_shown = below_top + spacing;
    }
  }
  // The most the request's area shows, for a part of it that fits itself to its room.
  const float request_room = std::max(shared - top_shown, request_shown);
  if (request_shown < request && !request_rows.empty()) {
    float whole = 0, next = request;
    for (const float end : request_rows) {
      if (end <= request_shown) whole = std::max(whole, end);
      else next = std::min(next, end);
    }
    // A row taller than the whole area is shown cut, and scrolls, rather than left out.
    if (next - whole <= request_shown) request_shown = whole;
  }
  const float transcript = transcript_shown ? std::max(transcript_floor, below_top - request_shown) : -spacing;
  // The top comes to the rows it shows as they change (a request arrives or goes, the window is
  // resized); between changes it scrolls as the user leaves it. A row moving by a pixel or two (a
  // scrollbar showing) is no change.
  const ImGuiID from_key = ImGui::GetID("top-view-from"), room_key = ImGui::GetID("top-view-room"),
                asked_key = ImGui::GetID("top-view-asking");
  if (std::abs(storage->GetFloat(from_key, -100.0f) - view.from) > 4 || storage->GetFloat(room_key, -1.0f) != available ||
      storage->GetBool(asked_key, !asking) != asking) {
    storage->SetFloat(from_key, view.from);
    storage->SetFloat(room_key, available);
    storage->SetBool(asked_key, asking);
    ImGui::SetNextWindowScroll(ImVec2(-1.0f, view.from));
  }
  const auto remember = [&](ImGuiID key, float measured, float was) {
    if (measured == was) return;
    storage->SetFloat(key, measured);
    ui.request_repaint();
  };
  // In children of their own at every height, so that they keep their state when they come to
  // scroll.
  ImGui::BeginChild("##panel-top", ImVec2(0, std::max(std::ceil(top_shown), 1.0f)), false,
                    ImGuiWindowFlags_NoBackground);
  const bool kept = stack.top();
  remember(top_key, content_height(), top);
  remember(card_key, stack.rows.card, rows.card);
  remember(identity_key, stack.rows.identity, rows.identity);
  remember(card_end_key, stack.rows.card_end, rows.card_end);
  remember(rail_key, stack.rows.rail, rows.rail);
  ImGui::EndChild();
  if (!kept) return false;
  const ImVec2 transcript_at = ImGui::GetCursorPos();
  ImGui::SetCursorPos(ImVec2(transcript_at.x, transcript_at.y + transcript + spacing));
  if (asking && stack.asking()) {
    ImGui::BeginChild("##docked-request", ImVec2(0, std::max(request_shown, 1.0f)), false,
                      ImGuiWindowFlags_NoBackground);
    stack.request(available, request_room);
    remember(request_key, std::max(ImGui::GetCursorPosY() - spacing, 0.0f), request);
    remember(least_key, stack.request_least, storage->GetFloat(least_key, 0.0f));
    std::vector<float>& kept_rows =
        ui.memory().get_or<std::vector<float>>(request_rows_key, std::vector<float>{});
    if (kept_rows != stack.request_rows) {
      kept_rows = stack.request_rows;
      ui.request_repaint();
    }
    ImGui::EndChild();
    if (answering) {
      ImGui::BeginGroup();
      stack.answers();
      ImGui::EndGroup();
      remember(answers_key, ImGui::GetItemRectSize().y, answers);
    }
  }
  ImGui::BeginGroup();
  stack.bottom(available);
  ImGui::EndGroup();
  remember(bottom_key, ImGui::GetItemRectSize().y, bottom);
  const ImVec2 end = ImGui::GetCursorPos();
  if (transcript_shown) {
    ImGui::SetCursorPos(transcript_at);
    agent.console_view.history_ui(ui, agent.console, transcript);
  }
  ImGui::SetCursorPos(end);
  return true;
}

void apply_action(ChatAgent& agent, std::optional<ProviderSessionAction>& action) {
  if (!action) return;
  if (auto applied = agent.apply_session_action(std::move(*action)); !applied) agent.error = applied.error().text;
}

void stop_agent(ChatAgent& agent) { agent.retire(); }

// Draws the context track at the right end of the composer's hint row, just drawn, where the hint
// leaves it room, so that the bottom takes no row of its own for it (a short inspector keeps that
// row for the transcript); false, and nothing drawn, where the hint takes the row.
bool beside_hint(float hint_end, const std::function<void()>& track) {
  const ImRect row(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  const ImVec2 next = ImGui::GetCursorScreenPos();
  const float right = next.x + ImGui::GetContentRegionAvail().x;
  const float width = std::clamp(0.4f * (right - next.x), usage_view::compact_track_min_width, 220.0f);
  const float left = right - width;
  if (left < hint_end + 16) return false;
  ImGui::SetCursorScreenPos(ImVec2(left, row.GetCenter().y - usage_view::compact_track_height / 2));
  track();
  ImGui::SetCursorScreenPos(next);
  return true;
}

// How full an ACP agent's context is: its used and total tokens when both are known, else the
// share it reported, else whichever count there is.
void acp_context_usage(const acp::State& state) {
  if (state.context_used && state.context_size) {
    usage_view::compact_context_bar(state.context_used, state.context_size);
  } else if (state.context_percent) {
    usage_view::compact_context_percent(true, static_cast<float>(*state.context_percent));
  } else {
    usage_view::compact_context_bar(state.context_used, state.context_size);
  }
}

void show_codex(ChatAgent& agent, gui::Context& ui, const Surroundings& around) {
  const std::string label = agent.activity_label();
  if (agent.starting() || !agent.codex()) {
    if (around.above) around.above();
    if (agent.starting()) {
      ImGui::TextUnformatted(agent.runtime_label.c_str());
      static constexpr const char* spinner[] = {"|", "/", "-", "\\"};
      ImGui::Text("%s Starting provider…", spinner[static_cast<int>(ImGui::GetTime() * 8) % 4]);
      ui.request_repaint_after(0.125);
      return;
    }
    if (!agent.error.empty()) {
      ImGui::TextUnformatted(agent.runtime_label.c_str());
      dismissible_error(agent.error);
    }
    state_line(label);
    return;
  }
  codex::Conversation& conversation = *agent.codex();
  std::optional<ProviderSessionAction> action;
  Stack stack;
  stack.top = [&] {
    if (around.above) around.above();
    if (!agent.error.empty()) {
      ImGui::TextUnformatted(agent.runtime_label.c_str());
      dismissible_error(agent.error);
    }
    const std::string diagnostics = conversation.diagnostics();
    const DiagnosticsState diagnosis = diagnostics_state(conversation.chat().last_error, diagnostics);
    const HeadOutcome head = identity_card(agent, around, "Codex", conversation.environment_label(),
                                          conversation.chat().turn_id.has_value(), stack.rows);
    rail(agent, ui, label, diagnosis, stack.rows);
    if (agent.diagnostics_open) diagnostics_frame(ui, diagnosis, diagnostics, "codex-diagnostics");
    if (head.stop) {
      stop_agent(agent);
      return false;
    }
    if (head.interrupt) {
      if (auto interrupted = agent.conversation->interrupt_turn(); !interrupted) agent.error = interrupted.error();
    }
    if (!conversation.chat().last_error.empty()) {
      std::string shown = conversation.chat().last_error;
      dismissible_error(shown);
      if (shown.empty()) conversation.dismiss_error();
    }
    const codex::ChatState& chat = conversation.chat();
    action = session_controls(chat.ready, chat.busy, chat.thread_id.has_value(), agent.saved_session.has_value(),
                              agent.stopped, chat.models, agent.model, agent.allow_edits, agent.coordination);
    if (chat.history_truncated) dim_text(trimmed_note, 11.0f);
    return true;
  };
  stack.asking = [&] { return !conversation.chat().approvals.empty(); };
  stack.request = [&](float available, float room) {
    stack.request_rows.clear();
    codex_request_card(agent, std::clamp(available * 0.3f, 0.0f, 180.0f), room, &stack.request_rows,
                       &stack.request_least);
  };
  const auto& approvals = conversation.chat().approvals;
  if (approvals.empty() || codex::approval_method(approvals.front().kind) != "item/tool/requestUserInput")
    stack.answers = [&] { codex_request_answers(agent); };
  stack.bottom = [&](float) {
    const codex::ChatState& state = conversation.chat();
    const bool can_send = !agent.outgoing_message && !agent.stopped && state.thread_id && state.ready;
    auto submitted = agent.console_view.input_ui(ui, agent.console, can_send, state.busy);
    const auto track = [&] { usage_view::compact_context_bar(state.last_tokens, state.context_window); };
    const bool tracked = beside_hint(agent.console_view.hint_end, track);
    codex_pickers(agent);
    if (!tracked) track();
    if (agent.outgoing_message) {
      dim_text(waiting_note, 11.0f);
      return;
    }
    if (submitted) codex_submission(agent, std::move(*submitted));
  };
  if (!stacked_panel(agent, ui, stack)) return;
  apply_action(agent, action);
}

}  // namespace

bool accepts_steering(const acp::Conversation& conversation) {
  const acp::State& state = conversation.state();
  return conversation.claude_wire() != nullptr && state.initialized && state.busy && state.session_id &&
         state.turn_block.empty();
}

namespace {

void prune_steered(ChatAgent& agent, const acp::State& state) {
  for (auto it = agent.steered_rows.begin(); it != agent.steered_rows.end();) {
    const bool waiting = std::any_of(state.queued.begin(), state.queued.end(), [&](const acp::QueuedMessage& queued) {
      return queued.uuid == it->first && queued.state == acp::QueuedState::Queued;
    });
    if (waiting) {
      ++it;
      continue;
    }
    agent.console.clear_steered_status(it->second);
    it = agent.steered_rows.erase(it);
  }
  for (auto it = agent.expanded_tasks.begin(); it != agent.expanded_tasks.end();) {
    const bool running = std::any_of(state.tasks.begin(), state.tasks.end(), [&](const acp::ProviderTask& task) {
      return task.id == *it && task.status == acp::TaskStatus::Running;
    });
    it = running ? std::next(it) : agent.expanded_tasks.erase(it);
  }
}

}  // namespace

void codex_submission(ChatAgent& agent, std::string text) {
  if (!agent.codex() || agent.outgoing_message) return;
  codex::Conversation& conversation = *agent.codex();
  const codex::EffortCommand command = codex::parse_effort_command(text);
  if (!command.is_command) {
    agent.outgoing_message = std::move(text);
    return;
  }
  if (!command.level) {
    agent.console.note("Effort", conversation.effort_summary());
    return;
  }
  auto applied = conversation.set_effort(*command.level);
  if (!applied) {
    agent.console.note("Effort", applied.error());
    return;
  }
  agent.effort = *applied;
  agent.effort_applied = true;
  agent.console.note("Effort", fmt::format("Reasoning effort set to {}. {}", *applied,
                                           conversation.chat().busy
                                               ? "It applies to the next turn; the turn already running keeps the "
                                                 "previous setting."
                                               : "It applies to the next turn you send."));
}

void acp_submission(ChatAgent& agent, std::string text) {
  if (!agent.acp() || agent.outgoing_message) return;
  acp::Conversation& conversation = *agent.acp();
  std::vector<std::string_view> words;
  std::string_view rest = text;
  while (!rest.empty()) {
    rest = base::text::trim_start(rest);
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size() && !base::text::is_white_space(static_cast<unsigned char>(rest[end]))) ++end;
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (!words.empty() && words.front() == "/effort") {
    if (words.size() > 2) {
      agent.console.failed(text);
      agent.console.note("Provider", "Use /effort or /effort <level>");
      return;
    }
    std::optional<std::string> level;
    if (words.size() == 2) level = std::string(words[1]);
    if (auto requested = conversation.request_effort(level); requested) {
      agent.console.note("Provider", "Checking effort options…");
    } else {
      agent.console.failed(text);
      agent.console.note("Provider", requested.error());
    }
    return;
  }
  if (accepts_steering(conversation)) {
    if (auto steered = conversation.steer(text); steered) {
      const std::string row = agent.console.steered(text);
      const auto& queued = conversation.state().queued;
      if (!queued.empty()) agent.steered_rows[queued.back().uuid] = row;
    } else {
      agent.console.failed(text);
      agent.console.note("Provider", steered.error());
    }
    return;
  }
  agent.outgoing_message = std::move(text);
}

namespace {

void show_acp(ChatAgent& agent, gui::Context& ui, const Surroundings& around) {
  const std::string label = agent.activity_label();
  const std::string_view provider = provider_label(agent.provider);
  if (!agent.acp()) {
    if (around.above) around.above();
    dismissible_error(agent.error);
    state_line(label);
    return;
  }
  acp::Conversation& conversation = *agent.acp();
  acp::State& state = conversation.state();
  std::optional<ProviderSessionAction> action;
  std::vector<acp::ProviderTask> running;
  Stack stack;
  stack.top = [&] {
    if (around.above) around.above();
    dismissible_error(agent.error);
    const std::string diagnostics = conversation.diagnostics();
    const DiagnosticsState diagnosis = diagnostics_state(state.error, diagnostics);
    const HeadOutcome head = identity_card(agent, around, provider, agent.runtime_label, state.busy, stack.rows);
    rail(agent, ui, label, diagnosis, stack.rows);
    if (head.stop) {
      stop_agent(agent);
      return false;
    }
    if (head.interrupt) {
      if (auto cancelled = agent.conversation->interrupt_turn(); !cancelled) agent.error = cancelled.error();
    }
    dismissible_error(state.error);
    action = acp_session_controls(state.initialized, state.busy, state.session_id.has_value(),
                                  agent.saved_session.has_value(), agent.stopped);
    if (agent.diagnostics_open) diagnostics_frame(ui, diagnosis, diagnostics, "acp-diagnostics");
    if (state.session_id && theme::section_header("Additional provider settings and session details")) {
      const std::string session = *state.session_id;
      session_details(conversation, session, agent.error);
    }
    if (!state.session_id && !agent.stopped && !agent.saved_session) {
      dim_text(fmt::format("{} uses its provider-owned local sign-in. ACP agents execute their own tools; Loomhall "
                           "does not claim client filesystem or terminal capabilities.",
                           provider),
               11.5f);
    }
    if (state.history_trimmed) dim_text(trimmed_note, 11.0f);
    prune_steered(agent, state);
    return true;
  };
  stack.asking = [&] {
    running = running_tasks(state);
    return !running.empty() || !state.permissions.empty();
  };
  stack.request = [&](float available, float) {
    ImGui::PushID("acp-composer");
    if (!running.empty()) {
      std::optional<std::string> task_error;
      request_frame(theme::CYAN, [&] {
        background_tasks(running, conversation, agent.expanded_tasks, task_error,
                         std::clamp(available * 0.35f, 72.0f, 320.0f), base::mono_now());
      });
      if (task_error) agent.error = std::move(*task_error);
    }
    if (!state.permissions.empty()) acp_permission_card(agent);
    ImGui::PopID();
  };
  std::string setting_error;
  stack.bottom = [&](float) {
    ImGui::PushID("acp-composer");
    const bool can_send = !agent.outgoing_message && !agent.stopped && state.session_id && state.initialized;
    auto submitted = agent.console_view.input_ui(ui, agent.console, can_send, state.busy);
    const bool tracked = beside_hint(agent.console_view.hint_end, [&] { acp_context_usage(state); });
    const auto changes =
        acp_settings_controls_with_permissions(acp::SettingsView::from(state), true, &state.request_policy);
    if (!changes.empty()) setting_error = apply_setting_changes(conversation, changes);
    if (!state.setting_error.empty() && ImGui::SmallButton("Dismiss setting error")) state.setting_error.clear();
    if (!tracked) acp_context_usage(state);
    if (agent.provider == ProviderKind::Kiro) usage_view::credits_bar(state.metering);
    if (agent.outgoing_message) {
      dim_text(waiting_note, 11.0f);
    } else {
      if (submitted) acp_submission(agent, std::move(*submitted));
      if (!agent.outgoing_message && accepts_steering(conversation)) {
        dim_text("Claude is working. A message sent now is read after the current tool call, without interrupting.",
                 11.0f);
      }
    }
    ImGui::PopID();
  };
  if (!stacked_panel(agent, ui, stack)) return;
  if (!setting_error.empty()) agent.error = std::move(setting_error);
  apply_action(agent, action);
}

}  // namespace

void ChatAgent::show(gui::Context& ui, AccountPicker* picker, const RoomChoice* rooms, ManagerRole role,
                     std::function<void()> collaboration, std::function<void()> above) {
  ImGui::PushID(static_cast<int>(id.value & 0x7fffffff));
  const Surroundings around{picker, rooms, role, std::move(collaboration), std::move(above)};
  if (provider == ProviderKind::Codex) show_codex(*this, ui, around);
  else show_acp(*this, ui, around);
  ImGui::PopID();
  media_viewer_ui(ui);
}

void ChatAgent::media_viewer_ui(gui::Context& ui) {
  if (auto pending = std::exchange(console_view.pending_image, std::nullopt)) {
    std::string folder;
    if (pending->second) folder = *pending->second;
    else if (codex()) folder = codex()->project();
    else if (acp()) folder = acp()->cwd();
    media_viewer.reset();
    media_viewer = media_viewer::MediaViewer::open(ui, media_paths::resolve(pending->first, folder));
  }
  if (media_viewer && !media_viewer->show(ui)) media_viewer.reset();
}

UsageLimits usage_limits(const ChatAgent& agent) {
  UsageLimits limits;
  if (agent.codex()) limits.account = &agent.codex()->chat().rate_limits;
  else if (agent.acp() && !agent.acp()->state().usage.is_null()) limits.plan = &agent.acp()->state().usage;
  return limits;
}

}  // namespace conversation_view
