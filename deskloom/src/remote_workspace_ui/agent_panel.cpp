#include "remote_workspace_ui/agent_panel.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "base/json/access.hpp"
#include "base/text.hpp"
#include "codex/conversation.hpp"
#include "conversation_view/panel.hpp"
#include "gui/context.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/widgets.hpp"
#include "usage_view/usage_view.hpp"

namespace remote_workspace_ui {

namespace {

namespace wc = workspace_commands;
namespace surface = workspace_document::surface;

constexpr float min_transcript = 160;
constexpr std::string_view user_input_method = "item/tool/requestUserInput";

bool is_provider(const Value& provider, std::string_view name) {
  const auto label = text(member(provider, "provider"));
  return label && label->size() == name.size() && base::text::equals_ignore_ascii_case(*label, name);
}

std::optional<double> number(const Value& value) {
  if (value.is_double()) return value.get_double();
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  return std::nullopt;
}

void status_row(Frame& frame, const Value& provider) {
  const Value& state = member(provider, "state");
  if (!is_provider(provider, "codex")) {
    ImGui::PushFont(theme::font(gui::Family::Proportional, 10.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    ImGui::TextUnformatted("model");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::SameLine();
    ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT));
    ImGui::TextUnformatted(status_model(provider).c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
  } else {
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    ImGui::TextUnformatted(status_model(provider).c_str());
    ImGui::PopStyleColor();
  }
  const auto used = count(member(state, "context_used"));
  const auto size = count(member(state, "context_size"));
  const auto percent = number(member(state, "context_percent"));
  if (used && size) {
    usage_view::compact_context_bar(used, size);
  } else if (percent) {
    usage_view::compact_context_percent(true, static_cast<float>(*percent));
  } else {
    usage_view::compact_context_bar(used, size);
  }
  if (is_provider(provider, "kiro")) usage_view::usage_bar("Credits", false, credits_text(provider), 0.0f);
  (void)frame;
}

void provider_state(Frame& frame, std::uint64_t agent, const Value& provider, const std::optional<LiveAgent>& live) {
  WorkspaceState& state = frame.state;
  if (state.open_provider_state) {
    ImGui::SetNextItemOpen(true);
    state.open_provider_state = false;
  }
  if (!ImGui::CollapsingHeader("Provider state")) return;
  ImGui::PushID("provider-state");
  full_value(provider);
  ImGui::PopID();
  if (!live) return;
  const bool may_edit = frame.editing();
  if (theme::checkbox("Private provider diagnostics", &state.show_diagnostics)) state.refresh_inspector.reset();
  if (state.show_diagnostics) {
    if (const SharedValue diagnostics = frame.document(surface::Diagnostics{agent})) {
      ImGui::TextWrapped("%s", text(member(*diagnostics, "diagnostics")).value_or(std::string()).c_str());
    }
  }
  if (flag(member(provider, "restore_idle")) == std::optional<bool>(true)) {
    ImGui::BeginDisabled(!(may_edit && live->ready));
    if (theme::button("Enable queued work for this agent")) frame.actions.push_back(wc::EnableQueuedWork{agent, live->generation});
    ImGui::EndDisabled();
  }
  if (flag(member(provider, "stopped")) == std::optional<bool>(true)) {
    ImGui::BeginDisabled(!may_edit);
    if (theme::button("Remove stopped agent from campus")) frame.actions.push_back(wc::RetireAgent{agent, live->generation});
    ImGui::EndDisabled();
  }
}

}  // namespace

std::optional<LiveAgent> live_agent(const workspace_network::RemoteView& view, std::uint64_t agent,
                                    const Value& provider) {
  const auto found = view.records->find(fmt::format("agent:{}", agent));
  if (found == view.records->end()) return std::nullopt;
  const auto* record = std::get_if<workspace_replication::record::Agent>(&found->second);
  if (!record) return std::nullopt;
  return LiveAgent{record->generation, flag(member(member(provider, "state"), "ready")).value_or(false), record->busy};
}

std::optional<wc::Action> composer_action(const Value* provider, std::uint64_t agent, std::uint64_t generation,
                                          const std::string& line, std::string& notice) {
  if (provider && is_provider(*provider, "codex")) {
    const codex::EffortCommand effort = codex::parse_effort_command(line);
    if (effort.is_command) {
      if (!effort.level) {
        notice = text(member(member(*provider, "state"), "effort_summary")).value_or(std::string(effort_loading));
        return std::nullopt;
      }
      auto revision = text(member(*provider, "revision"));
      if (!revision) return std::nullopt;
      return wc::ProviderSetting{agent, generation, std::move(*revision), "effort", *effort.level};
    }
  }
  return wc::Message{base::AgentId(agent), generation, line};
}

std::string status_model(const Value& provider) {
  const Value& state = member(provider, "state");
  for (const Value* candidate : {&member(state, "model"), &member(state, "selected_model"), &member(provider, "model")}) {
    if (auto name = text(*candidate)) return name->empty() ? "provider default" : *name;
  }
  return "provider default";
}

std::string credits_text(const Value& provider) {
  if (const auto credits = number(member(member(provider, "state"), "reported_credits"))) {
    return fmt::format("{:.2f} in latest usage report \u00b7 balance unavailable", *credits);
  }
  return "balance not exposed through this connection";
}

std::vector<std::pair<std::string, std::string>> answer_buttons(const Value& entry) {
  std::vector<std::pair<std::string, std::string>> buttons;
  if (const auto* object = entry.if_object(); object && object->contains("options")) {
    if (const auto* options = member(entry, "options").if_array()) {
      for (const Value& option : *options) {
        buttons.emplace_back(text(member(option, "name")).value_or("Option"),
                             text(member(option, "id")).value_or(std::string()));
      }
    }
    return buttons;
  }
  if (text(member(entry, "method")) == user_input_method) return buttons;
  return {{"Approve", "accept"}, {"Decline", "decline"}};
}

std::optional<Value> question_payload(const Value& entry) {
  const Value& questions = member(entry, "questions");
  if (questions.is_array()) {
    base::json::Object form;
    form.emplace("questions", questions);
    return Value(std::move(form));
  }
  if (text(member(entry, "method")) == user_input_method) return member(entry, "details");
  return std::nullopt;
}

void approval_card(Frame& frame, const Value& entry, std::uint64_t agent, std::uint64_t generation) {
  const bool may_answer = frame.editing();
  const std::string request = text(member(entry, "request")).value_or(std::string());
  const std::string binding = text(member(entry, "binding")).value_or(std::string());
  auto answer = [&](std::string choice) {
    frame.actions.push_back(wc::Approval{agent, generation, request, binding, std::move(choice)});
  };
  full_value(entry);
  if (const auto payload = question_payload(entry)) {
    ImGui::BeginDisabled(!may_answer);
    if (auto answers = conversation_view::question_form(binding, *payload, frame.state.question_drafts)) {
      answer(base::json::compact_text(*answers));
    }
    ImGui::EndDisabled();
  }
  const auto buttons = answer_buttons(entry);
  ImGui::BeginDisabled(!may_answer);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    if (i > 0) ImGui::SameLine();
    if (theme::button(buttons[i].first.c_str())) answer(buttons[i].second);
    ImGui::PopID();
  }
  ImGui::EndDisabled();
}

void agent_panel(Frame& frame, std::uint64_t agent, RemoteConsole& remote) {
  WorkspaceState& state = frame.state;
  const SharedValue provider = frame.document(surface::Provider{agent});
  static const Value null;
  const Value& provider_value = provider ? *provider : null;
  const std::optional<LiveAgent> live = live_agent(frame.view, agent, provider_value);

  remote.view.rail_controls(frame.ui, remote.console);
  const float transcript = std::max(min_transcript, ImGui::GetContentRegionAvail().y - remote.bottom_height);
  remote.view.history_ui(frame.ui, remote.console, transcript);
  const float bottom_top = ImGui::GetCursorPosY();

  if (live) {
    const bool can_send = frame.editing() && live->ready;
    if (auto sent = remote.view.input_ui(frame.ui, remote.console, can_send, live->busy)) {
      auto action = composer_action(provider.get(), agent, live->generation, *sent, state.agent_notices[agent]);
      if (action && std::holds_alternative<wc::Message>(*action)) {
        // The draft stays until the page submits the message: a refused submission keeps it.
        frame.actions.push_back(std::move(*action));
      } else {
        if (action) frame.actions.push_back(std::move(*action));
        remote.console.draft.clear();
      }
    }
    if (provider) status_row(frame, *provider);
  }
  if (auto notice = state.agent_notices.find(agent); notice != state.agent_notices.end() && !notice->second.empty()) {
    ImGui::TextWrapped("%s", notice->second.c_str());
  }
  const SharedValue approvals = frame.document(surface::Approvals{agent});
  if (live && approvals && approvals->is_array()) {
    const auto& entries = approvals->get_array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      ImGui::PushID("approval");
      conversation_view::request_frame(theme::AMBER, [&] { approval_card(frame, entries[i], agent, live->generation); });
      ImGui::PopID();
      ImGui::PopID();
    }
  }
  if (provider) provider_state(frame, agent, *provider, live);
  remote.bottom_height = ImGui::GetCursorPosY() - bottom_top + ImGui::GetStyle().ItemSpacing.y;
}

}  // namespace remote_workspace_ui
