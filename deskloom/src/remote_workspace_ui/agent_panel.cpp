/*
 * Draws the panel of one remote agent: transcript, waiting decisions, composer, status line and
 * provider state, in that order. agent_panel fetches the agent's documents and live record, and
 * the other functions either read a value out of the JSON or draw one section and queue what the
 * user asked for on the frame. Live controls need the agent's replicated record, whose generation
 * their actions carry; without it only reading remains. The height of everything below the
 * transcript is measured at the end of a frame and used to size the transcript in the next.
 */
#include "remote_workspace_ui/agent_panel.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "account_switch/account_switch.hpp"
#include "acp/settings_view.hpp"
#include "base/json/access.hpp"
#include "base/text.hpp"
#include "codex/conversation.hpp"
#include "conversation_view/acp_pickers.hpp"
#include "conversation_view/panel.hpp"
#include "conversation_view/remote_codex_pickers.hpp"
#include "gui/context.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/controls.hpp"
#include "theme/widgets.hpp"
#include "usage_view/usage_view.hpp"

namespace remote_workspace_ui {

namespace {

namespace wc = workspace_commands;
namespace surface = workspace_document::surface;

// The least height kept for the transcript, even if the parts below it then no longer fit in the
// panel.
constexpr float min_transcript = 160;
// While a decision waits, the transcript gives up room first: in a short panel the card's answers
// stay in sight above the composer, with the last lines of the conversation still above them.
constexpr float min_transcript_deciding = 96;
// Marks a question in a request that brings no "questions" list of its own. answer_buttons,
// request_head and question_payload all test for it and have to agree, or a question would get
// plain approve and decline buttons beside its form.
constexpr std::string_view user_input_method = "item/tool/requestUserInput";

// A provider document without a readable "provider" text matches no name.
bool is_provider(const Value& provider, std::string_view name) {
  const auto label = text(member(provider, "provider"));
  return label && label->size() == name.size() && base::text::equals_ignore_ascii_case(*label, name);
}

// A JSON number can arrive as a double or as a signed or unsigned integer, and all three are
// accepted. A number written as text is not.
std::optional<double> number(const Value& value) {
  if (value.is_double()) return value.get_double();
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  return std::nullopt;
}

// For Codex the model is part of the pickers, which need the live generation for their actions;
// for other providers the model is plain text that cannot be changed here.
void status_row(Frame& frame, std::uint64_t agent, const Value& provider, const std::optional<LiveAgent>& live) {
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
  } else if (live) {
    for (conversation_view::SettingChange& change : conversation_view::remote_codex_pickers(provider, frame.editing())) {
      frame.actions.push_back(wc::ProviderSetting{agent, live->generation,
                                                  text(member(provider, "revision")).value_or(std::string()),
                                                  std::move(change.key), std::move(change.value)});
    }
  }
  // Exact counts win over a percentage. The last branch is reached with at least one count missing
  // and no percentage, and hands the bar whatever is known.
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
}

void provider_state(Frame& frame, std::uint64_t agent, const Value& provider, const std::optional<LiveAgent>& live) {
  WorkspaceState& state = frame.state;
  // A one-time request to unfold the section. It has to come directly before the header it applies
  // to, and is cleared at once so that the user can fold the section again.
  if (state.open_provider_state) {
    ImGui::SetNextItemOpen(true);
    state.open_provider_state = false;
  }
  // A folded section ends here, so the diagnostics document is not asked for and no setting can
  // change.
  if (!ImGui::CollapsingHeader("Provider state")) return;
  ImGui::PushID("provider-state");
  full_value(provider);
  ImGui::PopID();
  // The values above can be read without a live agent, but the actions below need its generation.
  if (!live) return;
  const bool may_edit = frame.editing();
  if (theme::checkbox("Private provider diagnostics", &state.show_diagnostics)) state.refresh_inspector.reset();
  if (state.show_diagnostics) {
    if (const SharedValue diagnostics = frame.document(surface::Diagnostics{agent})) {
      ImGui::TextWrapped("%s", text(member(*diagnostics, "diagnostics")).value_or(std::string()).c_str());
    }
  }
  // The comparison with true hides the button when the flag is missing or not a boolean, as well
  // as when it is false.
  if (flag(member(provider, "restore_idle")) == std::optional<bool>(true)) {
    ImGui::BeginDisabled(!(may_edit && live->ready));
    if (theme::button("Enable queued work for this agent"))
      frame.actions.push_back(wc::EnableQueuedWork{agent, live->generation});
    ImGui::EndDisabled();
  }
  if (flag(member(provider, "stopped")) == std::optional<bool>(true)) {
    // Unlike the button above, this one does not ask for a ready agent, since it is shown for a
    // stopped one.
    ImGui::BeginDisabled(!may_edit);
    if (theme::button("Remove stopped agent from campus"))
      frame.actions.push_back(wc::RetireAgent{agent, live->generation});
    ImGui::EndDisabled();
  }
  ImGui::BeginDisabled(!(may_edit && live->ready));
  if (auto change = settings_pickers(agent, member(provider, "state"))) {
    frame.actions.push_back(wc::ProviderSetting{agent, live->generation,
                                                text(member(provider, "revision")).value_or(std::string()),
                                                std::move(change->first), std::move(change->second)});
  }
  ImGui::EndDisabled();
}

using Change = std::optional<std::pair<std::string, std::string>>;

// A drop-down of [value, label] pairs; a click chooses the value.
void pair_picker(const char* label, const std::string& setting, const Value& list, Change& change) {
  // The list must be an array, which settings_pickers checks before calling. The setting's name is
  // the id, so that several pickers with the same inner "##picker" stay apart.
  ImGui::PushID(setting.c_str());
  if (theme::begin_combo("##picker", label)) {
    for (std::size_t i = 0; i < list.get_array().size(); ++i) {
      const Value& entry = list.get_array()[i];
      const auto* pair = entry.if_array();
      // An entry needs a text in first place and is skipped otherwise. ["x", "Fast"] shows Fast
      // and chooses x, while ["x"] shows x itself.
      const auto value = pair && !pair->empty() ? text((*pair)[0]) : std::nullopt;
      if (!value) continue;
      const auto shown = pair->size() > 1 ? text((*pair)[1]) : std::nullopt;
      // The position serves as id, so two entries with the same label can both be clicked.
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(shown.value_or(*value).c_str())) change = std::pair(setting, *value);
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  ImGui::PopID();
}

// The chosen value is reported under "config:" and the option's id, so an option with the id
// "mode" gives "config:mode" and is not mistaken for the built-in "mode" setting.
void option_picker(const Value& option, Change& change) {
  const std::string id = text(member(option, "id")).value_or(std::string());
  const std::string label = text(member(option, "name")).value_or(id);
  ImGui::PushID(id.c_str());
  if (theme::begin_combo("##option", label.c_str())) {
    if (const auto* choices = member(option, "choices").if_array()) {
      for (std::size_t i = 0; i < choices->size(); ++i) {
        const Value& choice = (*choices)[i];
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::Selectable(text(member(choice, "name")).value_or(std::string()).c_str())) {
          change = std::pair("config:" + id, text(member(choice, "value")).value_or(std::string()));
        }
        if (auto description = text(member(choice, "description")); description && ImGui::IsItemHovered()) {
          ImGui::SetTooltip("%s", description->c_str());
        }
        ImGui::PopID();
      }
    }
    ImGui::EndCombo();
  }
  ImGui::PopID();
}

}  // namespace

// The generation and the busy flag come from the replicated record, the ready flag from the
// provider document. None means that no record "agent:<id>" exists or that it is of another kind;
// a missing ready flag only makes the agent not ready.
std::optional<LiveAgent> live_agent(const workspace_network::RemoteView& view, std::uint64_t agent,
                                    const Value& provider) {
  const auto found = view.records->find(fmt::format("agent:{}", agent));
  if (found == view.records->end()) return std::nullopt;
  const auto* record = std::get_if<workspace_replication::record::Agent>(&found->second);
  if (!record) return std::nullopt;
  return LiveAgent{record->generation, flag(member(member(provider, "state"), "ready")).value_or(false), record->busy};
}

// Decides what a sent line means. For Codex, an effort command with a level becomes a setting, one
// without a level only fills the notice with the present effort, and any other line is a message.
// For the remaining providers every line is a message, effort commands included.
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
      // A setting has to name the revision it applies to. Without one nothing is sent, and the
      // command does not go out as a message either.
      if (!revision) return std::nullopt;
      return wc::ProviderSetting{agent, generation, std::move(*revision), "effort", *effort.level};
    }
  }
  return wc::Message{base::AgentId(agent), generation, line};
}

// The model reported in the state comes first, then the selected one, then the provider's own. The
// first text found decides, even an empty one: a "model" of "" gives "provider default" without
// looking at "selected_model".
std::string status_model(const Value& provider) {
  const Value& state = member(provider, "state");
  for (const Value* candidate :
       {&member(state, "model"), &member(state, "selected_model"), &member(provider, "model")}) {
    if (auto name = text(*candidate)) return name->empty() ? "provider default" : *name;
  }
  return "provider default";
}

// Two decimals are shown, so 12.5 reads "12.50 in latest usage report". A missing figure gets its
// own sentence instead of a zero, which would look like a real amount.
std::string credits_text(const Value& provider) {
  if (const auto credits = number(member(member(provider, "state"), "reported_credits"))) {
    return fmt::format("{:.2f} in latest usage report \u00b7 balance unavailable", *credits);
  }
  return "balance not exposed through this connection";
}

// True for the options that option_picker is to draw. Effort, mode and model options are left out,
// as they belong to the pickers drawn before them. Effort is recognised by category or id, in any
// letter case, but mode and model by category alone, so an option with the id "model" and no
// category still gets its own picker.
bool option_has_own_picker(const Value& option) {
  static constexpr std::string_view effort_like[] = {"effort",         "reasoning",       "thought_level",
                                                     "thinking_level", "reasoningeffort", "reasoning_effort"};
  const std::string category = base::text::ascii_lower(text(member(option, "category")).value_or(std::string()));
  const std::string id = base::text::ascii_lower(text(member(option, "id")).value_or(std::string()));
  for (std::string_view word : effort_like) {
    if (category == word || id == word) return false;
  }
  return category != "mode" && category != "model";
}

// Reports at most one change per call. The sources are drawn one after another into the same
// variable, so a later one would replace an earlier one within the same frame.
std::optional<std::pair<std::string, std::string>> settings_pickers(std::uint64_t agent, const Value& state) {
  Change change;
  ImGui::PushID(static_cast<int>(agent));
  ImGui::PushID("settings-pickers");
  const Value& settings = member(state, "settings");
  if (!settings.is_null()) {
    if (auto view = acp::SettingsView::from_json(settings)) {
      const auto changes = conversation_view::acp_settings_controls_with_permissions(*view, true, nullptr);
      // Only the first of the changes is kept, because the caller sends a single setting.
      if (!changes.empty()) change = std::pair(changes.front().key, changes.front().value);
    }
  }
  struct Row {
    std::string_view list;
    const char* setting;
    const char* label;
  };
  for (const Row& row :
       {Row{"models", "model", "Model"}, Row{"modes", "mode", "Mode"}, Row{"efforts", "effort", "Reasoning effort"}}) {
    const Value& list = member(state, row.list);
    // This test is also what allows pair_picker to use the list as an array.
    if (!list.is_array()) continue;
    // The plain model list is left out when the state has "settings" or a "selected_model"; the
    // mode and effort lists do not depend on either.
    if (row.list == "models" && (!settings.is_null() || !member(state, "selected_model").is_null())) continue;
    pair_picker(row.label, row.setting, list, change);
  }
  if (const auto* options = member(state, "config_options").if_array()) {
    for (const Value& option : *options) {
      if (option.is_object() && option_has_own_picker(option)) option_picker(option, change);
    }
  }
  ImGui::PopID();
  ImGui::PopID();
  return change;
}

// Each pair is the button's label and the answer it sends. The mere presence of "options" decides:
// an empty or unreadable list gives no buttons, not the default two. A question without options
// gives none either, as it is answered through its form.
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

// A title takes precedence over the method, and a "questions" list then makes the heading a
// question instead of a permission. Only a request with neither a title nor the question method
// gets a kind and a summary worked out from its method and details.
RequestHead request_head(const Value& entry) {
  RequestHead head;
  const auto method = text(member(entry, "method"));
  if (auto title = text(member(entry, "title"))) {
    head.heading = member(entry, "questions").is_array() ? asks_question : permission_required;
    head.text = std::move(*title);
    return head;
  }
  if (method == user_input_method) {
    head.heading = asks_question;
    return head;
  }
  head.heading = approval_required;
  head.text = std::string(conversation_view::request_kind(method.value_or(std::string())));
  head.summary = conversation_view::request_summary(member(entry, "details"));
  return head;
}

// The list is wrapped in an object under "questions", while a request known only by its method
// passes its details on unchanged. None means that approval_card draws no form.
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
  // The form and the buttons answer through this one function, so both send the request and
  // binding of the entry they were drawn from.
  auto answer = [&](std::string choice) {
    frame.actions.push_back(wc::Approval{agent, generation, request, binding, std::move(choice)});
  };
  const RequestHead head = request_head(entry);
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::AMBER));
  // The end is passed explicitly because the heading is a view with its own length, not a C
  // string.
  ImGui::TextUnformatted(head.heading.data(), head.heading.data() + head.heading.size());
  ImGui::PopStyleColor();
  // The text comes from the host and may contain a percent sign, so it is passed as an argument
  // and not as the format.
  if (!head.text.empty()) ImGui::TextWrapped("%s", head.text.c_str());
  if (head.summary) {
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    ImGui::TextWrapped("%s", head.summary->c_str());
    ImGui::PopStyleColor();
  }
  if (theme::section_header("Full request details")) {
    ImGui::PushID("details");
    full_value(entry);
    ImGui::PopID();
  }
  if (const auto payload = question_payload(entry)) {
    ImGui::BeginDisabled(!may_answer);
    if (auto answers = conversation_view::question_form(binding, *payload, frame.state.question_drafts)) {
      // The answers of a form travel as compact JSON text in the same field that holds a button's
      // answer.
      answer(base::json::compact_text(*answers));
    }
    ImGui::EndDisabled();
  }
  const auto buttons = answer_buttons(entry);
  ImGui::BeginDisabled(!may_answer);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    // Buttons get their position as id, since two options may have the same name.
    ImGui::PushID(static_cast<int>(i));
    if (i > 0) ImGui::SameLine();
    if (theme::button(buttons[i].first.c_str())) answer(buttons[i].second);
    ImGui::PopID();
  }
  ImGui::EndDisabled();
}

// Nothing is drawn when the host's policy cannot be read, so defaults are not shown as if they
// were the host's settings.
void account_policy(Frame& frame, std::uint64_t agent, const Value& provider,
                    const std::vector<IdentifiedName>& provider_accounts) {
  auto current = read_as<storage::AccountSwitch>(member(provider, "switch"));
  if (!current) return;
  const std::string revision = text(member(provider, "revision")).value_or(std::string());
  // The draft is created from the host's policy on the first call for the agent and then kept, so
  // edits survive new documents.
  AccountDraft& draft =
      frame.state.account_drafts.try_emplace(agent, AccountDraft{revision, *current, false}).first->second;
  // The host's state has moved on since the draft was taken. The edits stay until the user
  // reloads, which replaces them with the host's present policy and clears reset_attempts.
  if (draft.revision != revision) {
    ImGui::TextWrapped("%s", account_state_changed.data());
    if (theme::button("Reload account policy")) draft = AccountDraft{revision, *current, false};
  }
  std::vector<account_switch::AccountChoice> accounts;
  for (const IdentifiedName& account : provider_accounts) accounts.emplace_back(account.id, account.name);
  ImGui::PushID("account-policy");
  // Any change to a field marks the attempts for reset, and the mark stays until the policy is
  // reloaded.
  if (account_switch::policy_fields(draft.policy, is_provider(provider, "codex"), accounts))
    draft.reset_attempts = true;
  ImGui::PopID();
  ImGui::BeginDisabled(!frame.editing());
  if (theme::button("Save host account policy")) {
    // Sends the revision the draft was taken from, not the newest one, so the action says which
    // state the user edited.
    frame.actions.push_back(wc::AccountPolicy{agent, count(member(provider, "generation")).value_or(0), draft.revision,
                                              draft.policy.automatic, draft.policy.allow_paid, draft.policy.eligible,
                                              draft.reset_attempts});
  }
  ImGui::EndDisabled();
}

void agent_panel(Frame& frame, std::uint64_t agent, RemoteConsole& remote) {
  WorkspaceState& state = frame.state;
  const SharedValue provider = frame.document(surface::Provider{agent});
  static const Value null;
  const Value& provider_value = provider ? *provider : null;
  const std::optional<LiveAgent> live = live_agent(frame.view, agent, provider_value);

  // A pending decision comes first under the transcript, as in the local view: below the composer
  // and the pickers its answers would lie past the end of a short panel.
  const SharedValue approvals = frame.document(surface::Approvals{agent});
  // A live agent is required because each answer carries its generation; without one the waiting
  // requests are not drawn.
  const bool deciding = live && approvals && approvals->is_array() && !approvals->get_array().empty();

  remote.view.rail_controls(frame.ui, remote.console);
  // The rest of the panel goes to the transcript, using the height measured last frame. With 600
  // left and 250 needed below it gets 350. With 300 left the remainder would be 50, so it gets
  // 160, or 96 while a decision waits.
  const float transcript = std::max(deciding ? min_transcript_deciding : min_transcript,
                                    ImGui::GetContentRegionAvail().y - remote.bottom_height);
  remote.view.history_ui(frame.ui, remote.console, transcript);
  const float bottom_top = ImGui::GetCursorPosY();

  if (deciding) {
    const auto& entries = approvals->get_array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Requests are told apart by position, so the equal widget names in several cards do not
      // collide.
      ImGui::PushID(static_cast<int>(i));
      ImGui::PushID("approval");
      // The card spans the panel, so its details header and wrapped lines end inside its frame.
      conversation_view::request_frame(
          theme::AMBER, [&] { approval_card(frame, entries[i], agent, live->generation); }, true);
      ImGui::PopID();
      ImGui::PopID();
    }
  }

  if (live) {
    const bool can_send = frame.editing() && live->ready;
    if (auto sent = remote.view.input_ui(frame.ui, remote.console, can_send, live->busy)) {
      // Indexing agent_notices creates an empty notice for the agent if there is none, which is
      // why the display below also tests for empty text.
      auto action = composer_action(provider.get(), agent, live->generation, *sent, state.agent_notices[agent]);
      if (action && std::holds_alternative<wc::Message>(*action)) {
        // The draft stays until the page submits the message: a refused submission keeps it.
        frame.actions.push_back(std::move(*action));
      } else {
        // A setting or a line that only produced a notice is finished at this point, so the
        // composer is emptied now.
        if (action) frame.actions.push_back(std::move(*action));
        remote.console.draft.clear();
      }
    }
    if (provider) status_row(frame, agent, *provider, live);
  }
  if (auto notice = state.agent_notices.find(agent); notice != state.agent_notices.end() && !notice->second.empty()) {
    ImGui::TextWrapped("%s", notice->second.c_str());
  }
  if (provider) provider_state(frame, agent, *provider, live);
  // Covers everything drawn since bottom_top, with one item spacing for the gap under the
  // transcript. When a section below folds or unfolds, the transcript adapts one frame later.
  remote.bottom_height = ImGui::GetCursorPosY() - bottom_top + ImGui::GetStyle().ItemSpacing.y;
}

}  // namespace remote_workspace_ui
