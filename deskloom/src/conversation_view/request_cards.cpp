// What waits for the user: the request cards of approvals and permissions, the question form, the
// session setup controls and the dismissible error line.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <vector>

#include <boost/json.hpp>

#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"
#include "conversation_view/panel.hpp"
#include "gui/context.hpp"
#include "theme/controls.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/shadows.hpp"
#include "theme/widgets.hpp"

namespace conversation_view {

namespace json = boost::json;

namespace {

const json::string* string_member(const json::value& value, std::string_view key) {
  const json::object* object = value.if_object();
  if (!object) return nullptr;
  const json::value* member = object->if_contains(key);
  return member ? member->if_string() : nullptr;
}

bool exactly_true(const json::value& value, std::string_view key) {
  const json::object* object = value.if_object();
  if (!object) return false;
  const json::value* member = object->if_contains(key);
  return member && member->is_bool() && member->get_bool();
}

std::string first_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

void small_dim(std::string_view text, float size = 11.5f) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::PushFont(theme::font(gui::Family::Proportional, size));
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopFont();
  ImGui::PopStyleColor();
}

bool enabled_button(const char* label, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked = theme::button(label);
  ImGui::EndDisabled();
  return clicked && enabled;
}

// Items laid left to right that wrap to the next line when the next would not fit.
class WrapRow {
 public:
  void next(float width) {
    if (!first_) theme::same_line_if_fits(width);
    first_ = false;
  }
  float button_width(std::string_view label) const { return theme::button_width(label); }

 private:
  bool first_ = true;
};

}  // namespace

void dismissible_error(std::string& text) {
  if (text.empty()) return;
  ImGui::PushID("dismissible-error");
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::ROSE));
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
  if (ImGui::SmallButton("Dismiss")) text.clear();
  ImGui::PopID();
}

json::value question_answers(const std::string& form_id, const json::value& payload,
                             const std::map<std::string, std::string>& drafts) {
  json::object answers;
  const json::object* object = payload.if_object();
  const json::value* questions = object ? object->if_contains("questions") : nullptr;
  if (!questions || !questions->is_array()) return answers;
  for (const json::value& question : questions->get_array()) {
    const json::string* id = string_member(question, "id");
    if (!id) continue;
    const std::string key = form_id + ":" + std::string(*id);
    json::array values;
    if (exactly_true(question, "multiSelect")) {
      const json::value* options = question.get_object().if_contains("options");
      if (options && options->is_array()) {
        for (const json::value& option : options->get_array()) {
          const json::string* label = string_member(option, "label");
          if (label && drafts.contains(key + ":" + std::string(*label))) values.emplace_back(*label);
        }
      }
    }
    if (auto typed = drafts.find(key); typed != drafts.end()) {
      const std::string_view trimmed = base::text::trim(typed->second);
      if (!trimmed.empty()) values.emplace_back(trimmed);
    }
    if (values.empty()) values.emplace_back("");
    answers[*id] = json::object{{"answers", std::move(values)}};
  }
  return answers;
}

namespace {

const json::value* questions_of(const json::value& payload) {
  const json::object* object = payload.if_object();
  const json::value* questions = object ? object->if_contains("questions") : nullptr;
  return questions && questions->is_array() ? questions : nullptr;
}

// Adds where the row just laid out ends, in the current window's content, to `rows` when given.
void row_end(std::vector<float>* rows) {
  if (rows) rows->push_back(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
}

// Adds where each line of the item just laid out ends, `line` apart from its top, and where the
// item ends: a text of several lines, or a part that scrolls in its own place, is rows of a line
// each, so that a short request area shows as many of its lines as it holds.
void line_ends(std::vector<float>* rows, float line) {
  if (!rows || line <= 0) return;
  const ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float top = ImGui::GetItemRectMin().y - window->Pos.y + window->Scroll.y;
  const float bottom = ImGui::GetItemRectMax().y - window->Pos.y + window->Scroll.y;
  for (float end = top + line; end < bottom - 1; end += line) rows->push_back(end);
  row_end(rows);
}

// The fields of a form of questions, without its "Send answers"; false for a form without them.
// The ends of its rows are added to `rows` when given.
// `first_options`, when given, is set to where the first question's options end (or its text,
// where it has none).
bool question_fields(const std::string& form_id, const json::value& payload,
                     std::map<std::string, std::string>& drafts, std::vector<float>* rows = nullptr,
                     float* first_options = nullptr) {
  const json::value* questions = questions_of(payload);
  if (!questions) return false;
  ImGui::PushID(form_id.c_str());
  int index = 0;
  for (const json::value& question : questions->get_array()) {
    const json::string* id = string_member(question, "id");
    if (!id) continue;
    ImGui::PushID(index++);
    const std::string key = form_id + ":" + std::string(*id);
    const bool multiple = exactly_true(question, "multiSelect");
    if (const json::string* header = string_member(question, "header"); header && !base::text::is_blank(*header)) {
      ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
      ImGui::PushFont(theme::font(gui::Family::Proportional, 10.5f));
      ImGui::TextUnformatted(header->data(), header->data() + header->size());
      ImGui::PopFont();
      ImGui::PopStyleColor();
      row_end(rows);
    }
    const json::string* text = string_member(question, "question");
    ImGui::PushFont(theme::font(gui::Family::Proportional, ImGui::GetFontSize() + 0.5f));
    ImGui::TextWrapped("%s", text ? text->c_str() : "Question");
    line_ends(rows, ImGui::GetTextLineHeight());
    ImGui::PopFont();
    if (first_options && index == 1) *first_options = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
    if (multiple) {
      ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
      ImGui::PushFont(theme::font(gui::Family::Proportional, 10.5f));
      ImGui::TextUnformatted("Pick any that apply");
      ImGui::PopFont();
      ImGui::PopStyleColor();
      row_end(rows);
    }
    if (const json::value* options = question.get_object().if_contains("options"); options && options->is_array()) {
      WrapRow row;
      int option_index = 0;
      for (const json::value& option : options->get_array()) {
        const json::string* label = string_member(option, "label");
        if (!label) continue;
        ImGui::PushID(option_index++);
        const std::string name(*label);
        row.next(row.button_width(name));
        const std::string option_key = key + ":" + name;
        const bool chosen = multiple ? drafts.contains(option_key) : (drafts.contains(key) && drafts[key] == name);
        const bool clicked = theme::choice_button(name.c_str(), chosen);
        const json::string* description = string_member(option, "description");
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", description ? description->c_str() : "");
        if (clicked) {
          if (!multiple) drafts[key] = name;
          else if (chosen) drafts.erase(option_key);
          else drafts[option_key] = "1";
        }
        // Each line of options is a row of its own: a short request area ends after a whole line.
        row_end(rows);
        ImGui::PopID();
      }
      row_end(rows);
      if (first_options && index == 1) *first_options = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
    }
    std::string& typed = drafts[key];
    ImGui::SetNextItemWidth(-1);
    theme::input_text_with_hint("##answer", multiple ? "Anything else" : "Or type your own answer", &typed,
                                exactly_true(question, "isSecret") ? ImGuiInputTextFlags_Password : 0);
    row_end(rows);
    ImGui::PopID();
  }
  ImGui::PopID();
  return true;
}

// The last refusal of a form's answers, said beside its "Send answers" while the answers stand as
// they were sent.
struct SendRefusal {
  std::string text;
  std::map<std::string, std::string> drafts;
};

std::uint32_t refusal_entry(const std::string& form_id) {
  ImGui::PushID(form_id.c_str());
  const ImGuiID id = ImGui::GetID("send-refusal");
  ImGui::PopID();
  return id;
}

// "Send answers", and beside it why the last answers sent were refused while they are unchanged.
bool send_answers_button(const std::string& form_id, const std::map<std::string, std::string>& drafts) {
  ImGui::PushID(form_id.c_str());
  const bool send = theme::button("Send answers");
  ImGui::PopID();
  gui::Memory& memory = gui::current().memory();
  const std::uint32_t entry = refusal_entry(form_id);
  if (const SendRefusal* refusal = memory.find<SendRefusal>(entry)) {
    if (refusal->drafts != drafts) {
      memory.erase(entry);
    } else {
      const float width = ImGui::CalcTextSize(refusal->text.c_str()).x;
      theme::same_line_if_fits(width);
      ImGui::AlignTextToFramePadding();
      ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::ROSE));
      ImGui::TextWrapped("%s", refusal->text.c_str());
      ImGui::PopStyleColor();
    }
  }
  return send;
}

// Keeps why the answers as they stand were refused, to be said beside "Send answers".
void refuse_answers(const std::string& form_id, std::string text, const std::map<std::string, std::string>& drafts) {
  gui::current().memory().put(refusal_entry(form_id), SendRefusal{std::move(text), drafts});
}

}  // namespace

std::optional<json::value> question_form(const std::string& form_id, const json::value& payload,
                                         std::map<std::string, std::string>& drafts) {
  if (!question_fields(form_id, payload, drafts) || !send_answers_button(form_id, drafts)) return std::nullopt;
  return question_answers(form_id, payload, drafts);
}

std::optional<ProviderSessionAction> session_controls(bool ready, bool busy, bool session_known, bool saved_session,
                                                      bool stopped,
                                                      const std::vector<std::pair<std::string, std::string>>& models,
                                                      std::string& model, bool& allow_edits, bool& coordination) {
  std::optional<ProviderSessionAction> action;
  ImGui::PushID("codex-session-controls");
  if (!stopped && !session_known) {
    if (saved_session) {
      ImGui::TextWrapped(
          "The saved conversation has not resumed. Its context will be kept; retry when the error is resolved.");
      if (enabled_button("Retry resume", ready && !busy)) action = session_action::RetryResume{};
    } else {
      ImGui::Separator();
      std::string face = model.empty() ? "Provider default" : model;
      for (const auto& [id, display] : models) {
        if (id == model) face = display;
      }
      if (theme::begin_combo("Model", face.c_str())) {
        if (ImGui::Selectable("Provider default", model.empty())) model.clear();
        for (const auto& [id, display] : models) {
          ImGui::PushID(id.c_str());
          if (ImGui::Selectable(display.c_str(), id == model)) model = id;
          ImGui::PopID();
        }
        ImGui::EndCombo();
      }
      theme::checkbox("Allow edits in this workspace", &allow_edits);
      theme::checkbox("Enable workspace coordination tools", &coordination);
      small_dim(
          "Coordination permits launching workers, reading opted-in agent replies and sending peer messages in this "
          "workspace. Worker turns can incur provider charges.",
          11.0f);
      small_dim(
          "Read-only by default. The Permissions selector below controls sandbox access and approval prompts. "
          "Existing provider sign-in is used.",
          11.0f);
      if (enabled_button("Create conversation", ready && !busy)) {
        action = session_action::Create{model, allow_edits, coordination};
      }
    }
  }
  ImGui::Separator();
  if (session_known && coordination && theme::button("Disable workspace coordination")) {
    action = session_action::DisableCoordination{};
  }
  ImGui::PopID();
  return action;
}

std::optional<ProviderSessionAction> acp_session_controls(bool ready, bool busy, bool session_known,
                                                          bool saved_session, bool stopped) {
  if (session_known || stopped) return std::nullopt;
  std::optional<ProviderSessionAction> action;
  ImGui::PushID("acp-session-controls");
  if (saved_session) {
    small_dim("The original session is not loaded. No replacement conversation was created.", 11.0f);
    if (enabled_button("Retry original session", ready && !busy)) action = session_action::AcpRetry{};
  } else if (enabled_button("Create conversation", ready && !busy)) {
    action = session_action::AcpCreate{};
  }
  ImGui::PopID();
  return action;
}

DecisionText decision_text(codex::ApprovalDecision decision) {
  switch (decision) {
    case codex::ApprovalDecision::Accept: return {"Approve once", "Approve only this request."};
    case codex::ApprovalDecision::AcceptForSession:
      return {"Approve for session", "Remember this approval for matching requests in this Codex session."};
    case codex::ApprovalDecision::AcceptWithCommandRule:
      return {"Always approve matching commands",
              "Save the displayed command prefix rule for future matching commands."};
    case codex::ApprovalDecision::Decline: return {"Decline", "Deny this request and let the agent continue."};
    case codex::ApprovalDecision::Cancel: return {"Cancel turn", "Deny this request and interrupt the turn."};
  }
  return {"", ""};
}

std::string_view request_kind(std::string_view method) {
  if (method == "item/commandExecution/requestApproval") return "Run a command";
  if (method == "item/fileChange/requestApproval") return "Change files";
  return "Answer the agent";
}

std::optional<std::string> request_summary(const json::value& params) {
  for (std::string_view key : {"command", "reason", "cwd", "grantRoot"}) {
    if (const json::string* text = string_member(params, key)) return first_line(*text);
  }
  return std::nullopt;
}

void request_frame(theme::Color accent, const std::function<void()>& content, bool full_width) {
  ImGui::Dummy(ImVec2(0, 4));
  ImDrawList* list = ImGui::GetWindowDrawList();
  theme::Slots slots(list, 1);
  constexpr theme::Margin margin{12, 12, 10, 10};
  const float inner = std::max(ImGui::GetContentRegionAvail().x - margin.left - margin.right, 1.0f);
  const float inner_right = ImGui::GetCursorScreenPos().x + margin.left + inner;
  const ImRect rect =
      full_width ? theme::frame(margin, inner, [&] { theme::with_right_edge(inner_right, content); })
                 : theme::frame(margin, 0, content);
  if (!theme::painter_invisible()) {
    slots.paint(0);
    theme::glow(list, rect, 10.0f, accent);
    list->AddRectFilled(rect.Min, rect.Max, theme::col(theme::mix(theme::BASE, accent, 0.08f)), 10.0f);
    list->AddRect(rect.Min, rect.Max, theme::col(theme::scaled(accent, 217.0f / 255.0f)), 10.0f, 0, 1.4f);
  }
  slots.finish();
  ImGui::Dummy(ImVec2(0, 4));
}

namespace {

void amber_heading(const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::AMBER));
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
}

}  // namespace

namespace {

// The open "Full request details": what the request says, whole, in a part of its own that scrolls
// where it is taller than it is given. Its height is what its text takes, at most `most` and at
// most the room `room` leaves below its header, but never less than a few lines.
void request_details(const codex::Approval& approval, float most, float room, std::vector<float>* rows) {
  const auto decisions = approval.decisions();
  const auto rule = approval.command_rule();
  gui::Memory& memory = gui::current().memory();
  const ImGuiID measured_key = ImGui::GetID("details-height");
  const float line = ImGui::GetTextLineHeightWithSpacing();
  const float measured = memory.get_or<float>(measured_key, most);
  float height = std::min(measured, most);
  if (room > 0) height = std::min(height, std::max(room - ImGui::GetCursorPosY(), 3 * line));
  ImGui::BeginChild("details", ImVec2(0, std::max(height, line)), false);
  for (std::string_view key : {"reason", "command", "cwd", "grantRoot"}) {
    if (const json::string* text = string_member(approval.params, key)) ImGui::TextWrapped("%s", text->c_str());
  }
  const bool rule_offered =
      std::find(decisions.begin(), decisions.end(), codex::ApprovalDecision::AcceptWithCommandRule) != decisions.end();
  if (rule_offered && rule) {
    ImGui::TextWrapped("Saved rule will match commands starting with these arguments:");
    json::array arguments;
    for (const std::string& argument : *rule) arguments.emplace_back(argument);
    auto written = base::json::to_compact(json::value(std::move(arguments)));
    ImGui::TextWrapped("%s", written ? written->c_str() : "");
  }
  if (theme::section_header("Technical request details")) {
    auto pretty = base::json::to_pretty(approval.params);
    ImGui::TextWrapped("%s", pretty ? pretty->c_str() : "");
  }
  const ImGuiWindow* details = ImGui::GetCurrentWindow();
  const float content = details->DC.CursorMaxPos.y - details->DC.CursorStartPos.y;
  ImGui::EndChild();
  if (content != measured) {
    memory.put(measured_key, content);
    gui::current().request_repaint();
  }
  line_ends(rows, line);
}

}  // namespace

void codex_request_card(ChatAgent& agent, float details_height, float room, std::vector<float>* rows, float* least) {
  codex::Conversation& conversation = *agent.codex();
  const codex::Approval& approval = conversation.chat().approvals.front();
  const std::string_view method = codex::approval_method(approval.kind);
  const std::string id_text = base::json::access::compact_text(approval.id);
  ImGui::PushID(id_text.c_str());
  ImGui::Separator();
  request_frame(theme::AMBER, [&] {
    amber_heading("Approval required");
    const std::string_view kind = request_kind(method);
    ImGui::TextUnformatted(kind.data(), kind.data() + kind.size());
  });
  row_end(rows);
  // One line that names what is asked (a long command cut with "…", whole on hover): the answers
  // are never offered for something the card does not name.
  if (auto summary = request_summary(approval.params)) {
    const std::string shown = theme::fitted_text(*summary, ImGui::GetContentRegionAvail().x);
    ImGui::TextUnformatted(shown.c_str());
    if (shown != *summary && ImGui::IsItemHovered()) {
      ImGui::BeginTooltip();
      ImGui::PushTextWrapPos(ImGui::GetFontSize() * 36);
      ImGui::TextUnformatted(summary->c_str());
      ImGui::PopTextWrapPos();
      ImGui::EndTooltip();
    }
    row_end(rows);
  }
  // The details' header is a row of its own, shown whenever the request shows: open, it stays in
  // view under the line naming the request, to be closed again, and the details take the room
  // below it. With the header and its open details as one row, a short area left both out.
  const bool details = theme::section_header(("Full request details##approval-expanded" + id_text).c_str());
  row_end(rows);
  // What shows whenever the request shows: the frame, the line naming it and its details' header;
  // with the details closed, a question's first question with its options too.
  if (least) *least = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
  if (details) request_details(approval, std::clamp(details_height, 0.0f, 180.0f), room, rows);
  if (method == "item/tool/requestUserInput" &&
      question_fields(id_text, approval.params, agent.answer_drafts, rows, details ? nullptr : least)) {
    // "Send answers" comes after every question, where the user has read them; a refusal is said
    // beside it.
    if (send_answers_button(id_text, agent.answer_drafts)) {
      json::value answers = question_answers(id_text, approval.params, agent.answer_drafts);
      // The answer takes the request away: its id is held apart from it.
      const json::value id = approval.id;
      auto answered = conversation.answer_questions(id, std::move(answers));
      if (answered) agent.answer_drafts.clear();
      else refuse_answers(id_text, answered.error(), agent.answer_drafts);
    }
    row_end(rows);
  }
  ImGui::PopID();
}

void codex_request_answers(ChatAgent& agent) {
  codex::Conversation& conversation = *agent.codex();
  const codex::Approval& approval = conversation.chat().approvals.front();
  const std::string id_text = base::json::access::compact_text(approval.id);
  const json::value id = approval.id;
  ImGui::PushID(id_text.c_str());
  // A question's "Send answers" is part of its card, after its questions.
  if (codex::approval_method(approval.kind) != "item/tool/requestUserInput") {
    WrapRow row;
    std::optional<codex::ApprovalDecision> chosen;
    for (codex::ApprovalDecision decision : approval.decisions()) {
      const DecisionText text = decision_text(decision);
      row.next(row.button_width(text.button));
      if (theme::button(std::string(text.button).c_str())) chosen = decision;
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%.*s", static_cast<int>(text.hover.size()), text.hover.data());
    }
    if (chosen) {
      if (auto answered = conversation.approve_decision(id, *chosen); !answered) agent.error = answered.error();
    }
  }
  ImGui::PopID();
}

void acp_permission_card(ChatAgent& agent) {
  acp::Conversation& conversation = *agent.acp();
  const acp::Permission& permission = conversation.state().permissions.front();
  const std::string id_text = base::json::access::compact_text(permission.id);
  const json::value id = permission.id;
  std::optional<std::string> chosen;
  std::optional<json::value> answers;
  ImGui::PushID(id_text.c_str());
  request_frame(theme::AMBER, [&] {
    amber_heading(permission.details ? "The agent has a question" : "Tool permission required");
    ImGui::TextWrapped("%s", permission.title.c_str());
    if (permission.details) answers = question_form(id_text, *permission.details, agent.answer_drafts);
    WrapRow row;
    for (const acp::PermissionOption& option : permission.options) {
      ImGui::PushID(option.option_id.c_str());
      row.next(row.button_width(option.name));
      if (theme::button(option.name.c_str())) chosen = option.option_id;
      ImGui::PopID();
    }
  });
  ImGui::PopID();
  if (answers) {
    if (auto answered = conversation.answer_questions(id, std::move(*answers)); answered) agent.answer_drafts.clear();
    else refuse_answers(id_text, answered.error(), agent.answer_drafts);
  } else if (chosen) {
    if (auto answered = conversation.respond_permission(id, *chosen); !answered) agent.error = answered.error();
  }
}

}  // namespace conversation_view
