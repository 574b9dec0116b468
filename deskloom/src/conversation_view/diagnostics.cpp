/*
 * Draws, afresh in each frame, the diagnostics chip, the panel of provider output and the session
 * details. The error and output texts are first reduced to one DiagnosticsState, which the caller
 * hands to both the chip and the panel so that their wording agrees. The panel and the session
 * details put their content in the same framed box, passed to it as a callback because the box
 * takes its size from what the callback lays out. Selectable text goes through read-only input
 * fields that work on local copies, so nothing done in them reaches the conversation.
 */
#include "conversation_view/diagnostics.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include <fmt/format.h>

#include "base/text.hpp"
#include "conversation_view/acp_pickers.hpp"
#include "theme/controls.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/panels.hpp"

namespace conversation_view {

namespace {

// `text` broken into lines where the current font wraps it at `width`, the blanks at each break
// dropped as wrapped text drops them: a read-only field, which keeps the text selectable, does not
// wrap by itself.
std::string wrapped(std::string_view text, float width) {
  ImFont* font = ImGui::GetFont();
  // CalcWordWrapPositionA wants a factor on the font's own size, not a size in pixels.
  const float scale = ImGui::GetFontSize() / font->FontSize;
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  const char* s = text.data();
  const char* const end = s + text.size();
  while (s < end) {
    const char* line_end = static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(end - s)));
    if (!line_end) line_end = end;
    while (s < line_end) {
      const char* cut = font->CalcWordWrapPositionA(scale, s, line_end, width);
      // Where not even one character fits the width, the cut may not advance. Taking one whole
      // UTF-8 character, and at least one byte, keeps the loop moving and splits no sequence.
      if (cut <= s) {
        unsigned int c = 0;
        cut = s + std::max(ImTextCharFromUtf8(&c, s, line_end), 1);
      }
      out.append(s, cut);
      s = cut;
      if (s == line_end) break;
      out += '\n';
      while (s < line_end && (*s == ' ' || *s == '\t')) ++s;
    }
    // A last line without a newline ends here, so none is added; a text that ends in a newline
    // keeps it.
    if (line_end == end) break;
    out += '\n';
    s = line_end + 1;
  }
  return out;
}

void text_in(std::string_view text, gui::Family family, float size, theme::Color colour) {
  ImGui::PushFont(theme::font(family, size));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// A box with a 1-point stroke #202024 on #060607, margins 10 by 8, 2 points outside.
void well_frame(const std::function<void()>& content) {
  ImGui::Dummy(ImVec2(0, 2 - ImGui::GetStyle().ItemSpacing.y));
  ImDrawList* list = ImGui::GetWindowDrawList();
  // The fill and stroke need the rect that is known only after the content is laid out, yet must
  // lie under it, so their slot in the draw list is taken first.
  theme::Slots slots(list, 1);
  // The 20 is the left and right margins of 10 each: with 300 available the content gets 280.
  const float width = std::max(ImGui::GetContentRegionAvail().x - 20, 1.0f);
  const ImRect rect = theme::frame(theme::Margin{10, 10, 8, 8}, width, content);
  if (!theme::painter_invisible()) {
    slots.paint(0);
    list->AddRectFilled(rect.Min, rect.Max, theme::col(theme::WELL));
    theme::stroke_inside(list, rect, 0, 1, theme::HAIRLINE);
  }
  slots.finish();
  ImGui::Dummy(ImVec2(0, 2 - ImGui::GetStyle().ItemSpacing.y));
}

void spinner(gui::Context& ui) {
  const float size = ImGui::GetFontSize();
  const theme::Response r = theme::allocate(ImVec2(size, size), theme::Sense::Hover);
  const ImVec2 c = r.rect.GetCenter();
  const float radius = size * 0.35f;
  const float phi = 2.8f * static_cast<float>(ImGui::GetTime());
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PathClear();
  // Thirteen points make twelve segments over 1.4π, an arc of 252 degrees with a gap of 108. At
  // 2.8 radians a second it turns once in about 2.2 seconds.
  for (int i = 0; i <= 12; ++i) {
    const float a = phi + static_cast<float>(i) / 12.0f * 1.4f * std::numbers::pi_v<float>;
    list->PathLineTo(ImVec2(c.x + radius * std::cos(a), c.y + radius * std::sin(a)));
  }
  list->PathStroke(theme::col(theme::CYAN), 0, 1.5f);
  // Asks for a frame about 30 times a second, so that the arc keeps turning while no input
  // arrives.
  ui.request_repaint_after(0.033);
}

}  // namespace

// An error outranks any output. Output of blanks alone counts as nothing received, while the error
// is tested untrimmed.
DiagnosticsState diagnostics_state(std::string_view error, std::string_view diagnostics) {
  if (!error.empty()) return DiagnosticsState::ErrorReported;
  if (!base::text::trim(diagnostics).empty()) return DiagnosticsState::OutputAvailable;
  return DiagnosticsState::NothingReceived;
}

std::string_view diagnostics_word(DiagnosticsState state) {
  switch (state) {
    case DiagnosticsState::ErrorReported: return "error reported";
    case DiagnosticsState::OutputAvailable: return "output available";
    case DiagnosticsState::NothingReceived: return "nothing received yet";
  }
  return "nothing received yet";
}

std::string diagnostics_heading(DiagnosticsState state) {
  return fmt::format("Private provider diagnostics · {}", diagnostics_word(state));
}

// Only reports the click; the caller keeps `open` and flips it. The marks differ in shape as well
// as colour, a square for an error and a disc for output, and there is none when nothing was
// received.
bool diagnostics_chip(DiagnosticsState state, bool open) {
  const theme::Response chip = theme::ghost(open ? "▣ diag" : "▢ diag", theme::CYAN, open, true);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 c(chip.rect.Max.x - 4, chip.rect.Min.y + 4);
  if (state == DiagnosticsState::ErrorReported) {
    list->AddRectFilled(ImVec2(c.x - 3, c.y - 3), ImVec2(c.x + 3, c.y + 3), theme::col(theme::ROSE));
  } else if (state == DiagnosticsState::OutputAvailable) {
    list->AddCircleFilled(c, 3, theme::col(theme::GREEN), 12);
  }
  const std::string heading = diagnostics_heading(state);
  if (chip.hovered) ImGui::SetTooltip("%s", heading.c_str());
  // Keyboard focus shows the heading too, placed under the chip because the mouse may be
  // elsewhere.
  if (chip.focused) {
    ImGui::SetNextWindowPos(ImVec2(chip.rect.Min.x, chip.rect.Max.y + 2));
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(heading.c_str());
    ImGui::EndTooltip();
  }
  return chip.clicked;
}

void diagnostics_frame(gui::Context& ui, DiagnosticsState state, const std::string& text, const char* scroll_id) {
  well_frame([&] {
    text_in(diagnostics_heading(state), gui::Family::Proportional, 10.5f, theme::TEXT_DIM);
    const bool empty = base::text::trim(text).empty();
    std::string shown = empty ? std::string("No provider stderr received.") : text;
    // One selectable text, wrapped to the frame, at most 120 points tall; a taller text scrolls.
    const float width = std::max(ImGui::GetContentRegionAvail().x, 64.0f);
    const ImVec2 padding(2.0f, 2.0f);
    // Room for the scrollbar is left even when none shows, so its appearing does not change the
    // wrapping. With a width of 300 and a scrollbar of 14, lines wrap at 280.
    const float wrap = std::max(width - ImGui::GetStyle().ScrollbarSize - 2 * padding.x - 2, 16.0f);
    std::string lines = wrapped(shown, wrap);
    // Ten lines of 13 points need 136 and scroll within 120; three need 45 and show whole.
    const float needed = ImGui::CalcTextSize(lines.c_str()).y + 2 * padding.y + 2;
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    // ImGui keeps the field's scroll and selection under this id, so it must stay the same from
    // frame to frame.
    const std::string field = std::string("##") + scroll_id;
    ImGui::InputTextMultiline(field.c_str(), &lines, ImVec2(width, std::clamp(needed, 18.0f, 120.0f)),
                              ImGuiInputTextFlags_ReadOnly);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    // Copies the text as received, without the line breaks added for display and never the
    // placeholder.
    if (ImGui::SmallButton("Copy diagnostics")) ui.shell().copy_text(text);
  });
}

bool shows_telemetry_note(const acp::State& state) {
  // A percentage counts once it is reported, even as 0; used tokens without a context size do not.
  const bool counts = state.context_used && state.context_size;
  return !counts && !state.context_percent;
}

// The views point into the strings of `activities`, so use them before the deque changes. From a,
// b, c with a count of 2 come c, b.
std::vector<std::string_view> timeline_entries(const std::deque<std::string>& activities, std::size_t count) {
  std::vector<std::string_view> entries;
  for (auto it = activities.rbegin(); it != activities.rend() && entries.size() < count; ++it) entries.push_back(*it);
  return entries;
}

void session_details(acp::Conversation& conversation, const std::string& session_id, std::string& error) {
  const acp::State& state = conversation.state();
  well_frame([&] {
    text_in("SESSION", gui::Family::Monospace, 10.0f, theme::TEXT_DIM);
    ImGui::SameLine();
    ImGui::PushFont(theme::font(gui::Family::Monospace, 11.0f));
    // The input field needs a string it may write to, hence the copy.
    std::string id = session_id;
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x, 1.0f));
    ImGui::InputText("##session-id", &id, ImGuiInputTextFlags_ReadOnly);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    if (shows_telemetry_note(state)) {
      ImGui::PushFont(theme::font(gui::Family::Proportional, 11.5f));
      ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
      ImGui::TextWrapped("Context usage: provider has not reported token telemetry yet");
      ImGui::PopStyleColor();
      ImGui::PopFont();
    }
  });
  acp_option_pickers(conversation, error);
  if (!state.turn_tools.empty()) {
    theme::section_label("Live tools");
    for (const auto& [tool_id, title] : state.turn_tools) {
      // Titles may repeat among running tools, so the tool id sets the rows apart.
      ImGui::PushID(tool_id.c_str());
      spinner(gui::current());
      ImGui::SameLine();
      text_in(title, gui::Family::Proportional, 12.0f, theme::TEXT);
      ImGui::PopID();
    }
  }
  // The emptiness test comes first so that no header is drawn over an empty timeline.
  if (!state.activities.empty() && theme::section_header("Activity timeline")) {
    ImGui::PushFont(theme::font(gui::Family::Monospace, 11.0f));
    for (std::string_view entry : timeline_entries(state.activities)) {
      // The entry is passed as an argument with its length, so a percent sign in it is printed as
      // it stands.
      ImGui::TextWrapped("%.*s", static_cast<int>(entry.size()), entry.data());
    }
    ImGui::PopFont();
  }
}

}  // namespace conversation_view
