// Claude Code's tool items, and its tool permission requests and questions.

#include <fmt/format.h>

#include "acp/detail.hpp"
#include "acp_claude/claude.hpp"
#include "acp_claude/road.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"
#include "codex/conversation.hpp"

namespace acp::claude {

namespace json = boost::json;
using namespace acp::detail;

namespace {
// Counted in bytes. The truncation note is added after the cut, so the returned text can be longer
// by that note.
constexpr std::size_t max_tool_output = 32'768;
}  // namespace

// The title shows the first of these keys that the input has as text, in this order. For name
// "Bash" and command " ls -la " it is "Tool: Bash · ls -la"; with no such key, or a null input, it
// is "Tool: Bash".
std::string tool_title(std::string_view name, const json::value& input) {
  std::string suffix;
  for (auto key : {"command", "file_path", "path", "pattern", "url", "query", "description", "prompt"}) {
    auto detail = text_member(input, key);
    if (!detail) continue;
    auto trimmed = base::text::trim(*detail);
    if (!trimmed.empty()) {
      // The head is the start of the trimmed text, so a smaller size means something was cut and
      // earns the ellipsis.
      auto head = base::text::first_chars(trimmed, 96);
      suffix = fmt::format(" · {}{}", head, head.size() < trimmed.size() ? "…" : "");
    }
    // The first key found ends the search even when its text is blank: a blank command next to a
    // path gives no suffix at all.
    break;
  }
  return std::string(base::text::first_chars(fmt::format("Tool: {}{}", name, suffix), max_title_chars));
}

// Gives nullopt when there is nothing to show, except for a failed call, which gets a fixed
// sentence so that the failure is not left without text.
std::optional<std::string> tool_result_text(const json::value& block) {
  std::vector<std::string> parts;
  const auto* content = member(block, "content");
  if (content && content->is_string()) {
    if (!base::text::is_blank(std::string_view(content->get_string()))) parts.emplace_back(content->get_string());
  } else if (content && content->is_array()) {
    std::size_t seen = 0;
    for (const auto& entry : content->get_array()) {
      // Counts entries of every type, so text after the first 32 entries is left out even if those
      // were not text.
      if (seen++ >= 32) break;
      if (text_member(entry, "type") != "text") continue;
      if (auto text = text_member(entry, "text"); text && !base::text::is_blank(*text)) parts.push_back(*text);
    }
  }
  if (parts.empty()) {
    const auto* failed = member(block, "is_error");
    if (failed && failed->is_bool() && failed->get_bool()) return std::string("The tool reported an error without a message.");
    return std::nullopt;
  }
  std::string out;
  // Parts are joined by line breaks without a trailing one: "a" and "b" become "a\nb".
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
  if (out.size() > max_tool_output) {
    out.resize(base::text::cut_to_bytes(out, max_tool_output).size());
    out += "\n[Tool output truncated]";
  }
  return out;
}

// Checks the input and rebuilds it in the shape that question_title and answer_questions read. It
// gives nullopt unless there are one to four questions, each with text that is not blank;
// permission() then treats the request as an ordinary tool call.
std::optional<json::value> question_details(const json::value& input) {
  const auto* questions = member(input, "questions");
  if (!questions || !questions->is_array()) return std::nullopt;
  const auto& list = questions->get_array();
  if (list.empty() || list.size() > 4) return std::nullopt;
  json::array built;
  for (const auto& question : list) {
    auto text = text_member(question, "question");
    if (!text) return std::nullopt;
    std::string trimmed(base::text::trim(*text));
    if (trimmed.empty()) return std::nullopt;
    json::array options;
    if (const auto* given = member(question, "options"); given && given->is_array())
      for (const auto& option : given->get_array()) {
        // Compares the options already kept, so entries without a label do not use up any of the
        // eight places.
        if (options.size() >= 8) break;
        auto label = text_member(option, "label");
        if (!label) continue;
        options.push_back(json::object{{"label", *label}, {"description", text_member(option, "description").value_or("")}});
      }
    const auto* multi = member(question, "multiSelect");
    // The trimmed question text serves as the id too. answer_questions uses that id as the key of
    // each answer it sends, so changing it here changes what Claude Code receives.
    built.push_back(json::object{{"id", trimmed},
                                 {"question", trimmed},
                                 {"header", text_member(question, "header").value_or("")},
                                 {"options", std::move(options)},
                                 {"multiSelect", multi && multi->is_bool() && multi->get_bool()}});
  }
  return json::value(json::object{{"questions", std::move(built)}});
}

std::string question_title(const json::value& details) {
  const auto* questions = member(details, "questions");
  std::string first;
  std::size_t count = 0;
  if (questions && questions->is_array()) {
    count = questions->get_array().size();
    if (count > 0) first = text_member(questions->get_array()[0], "question").value_or("");
  }
  auto head = base::text::first_chars(first, 96);
  std::string title = "Question · " + std::string(head) + (head.size() < first.size() ? "…" : "");
  // With three questions, the first being "Which port?", the title is "Question · Which port? (+2
  // more)".
  if (count > 1) title += fmt::format(" (+{} more)", count - 1);
  return std::string(base::text::first_chars(title, max_title_chars));
}

// Opens a tool item in the current turn and remembers its title by id, because the result block
// handled by tool_result is matched by id alone.
void Road::tool_use(const json::value& block) {
  auto id = text_member(block, "id");
  if (!id) return;
  auto name = text_member(block, "name").value_or("tool");
  static const json::value null_input;
  const auto* input = member(block, "input");
  std::string title = tool_title(name, input ? *input : null_input);
  // Erasing first moves a repeated id to the back and keeps it from costing the oldest entry its
  // place when the list is full.
  std::erase_if(state_.turn_tools, [&](const auto& pair) { return pair.first == *id; });
  if (state_.turn_tools.size() >= max_turn_tools) state_.turn_tools.erase(state_.turn_tools.begin());
  state_.turn_tools.emplace_back(*id, title);
  state_.add_activity("Started · " + title);
  push_event(structured::ItemStarted{*id, std::move(title), "tool"}, current_turn());
}

void Road::tool_result(const json::value& block) {
  auto id = text_member(block, "tool_use_id");
  if (!id) return;
  const auto* failed_member = member(block, "is_error");
  const bool failed = failed_member && failed_member->is_bool() && failed_member->get_bool();
  // This title stays when the id is not remembered, for example after max_turn_tools pushed it
  // out; the completion is still reported.
  std::string title = "Tool";
  for (const auto& [tool, name] : state_.turn_tools)
    if (tool == *id) {
      title = name;
      break;
    }
  std::erase_if(state_.turn_tools, [&](const auto& pair) { return pair.first == *id; });
  state_.add_activity(fmt::format("{} · {}", failed ? "failed" : "completed", title));
  push_event(structured::ItemCompleted{failed ? structured::ItemStatus::Failed : structured::ItemStatus::Completed,
                                       tool_result_text(block), *id, std::move(title)},
             current_turn());
}

// Either queues the request for the user or denies it at once. The input and suggestions are kept
// in wire_.permission_inputs under the request id, since the answer may have to send them back.
// That entry and the one in state_.permissions are added together and must be removed together.
void Road::permission(const std::string& request_id, const json::value& request) {
  const auto deny = [&](std::string_view message) {
    // A provider that cannot take the refusal has gone; its end is reported apart.
    base::ignore(control_response(request_id, json::object{{"behavior", "deny"}, {"message", message}}));
  };
  // Refusing is still an answer, so Claude Code is not left waiting for a decision that no turn
  // could show.
  if (!state_.turn_block.empty() || !active_turn_) return deny("Deskloom has no active turn for this request");
  if (state_.permissions.size() > max_permissions - 1) {
    deny("Deskloom permission queue is full");
    state_.error = "Provider permission queue is full";
    return;
  }
  const std::string tool = text_member(request, "tool_name").value_or("tool");
  json::value input = member(request, "input") ? *member(request, "input") : json::value(nullptr);
  json::value suggestions =
      member(request, "permission_suggestions") ? *member(request, "permission_suggestions") : json::value(nullptr);
  Permission permission{json::string(request_id), {}, {}, std::nullopt};
  std::optional<json::value> details;
  // If the questions do not pass the checks, details stays empty and the request gets the usual
  // Allow and Deny options.
  if (tool == "AskUserQuestion") details = question_details(input);
  if (details) {
    // Refusal is the only option here. Real answers come through answer_questions, while choosing
    // this one goes through respond_permission as a denial.
    permission.options = {{"reject_once", "Don't answer", "reject_once"}};
    permission.title = question_title(*details);
    permission.details = std::move(details);
  } else {
    permission.options.push_back({"allow_once", "Allow", "allow_once"});
    // Offered only when there are suggestions, because they are what respond_permission sends back
    // for this choice.
    if (suggestions.is_array() && !suggestions.get_array().empty())
      permission.options.push_back({"allow_always", "Allow and don't ask again", "allow_always"});
    permission.options.push_back({"reject_once", "Deny", "reject_once"});
    permission.title = tool_title(tool, input);
  }
  // Puts the subagent and its task before the title, as in "Explore · Scan · Tool: Bash · ls". An
  // agent that matches no recorded task leaves the title as it is.
  if (auto agent = text_member(request, "agent_id")) {
    auto task = std::find_if(state_.tasks.begin(), state_.tasks.end(),
                             [&](const ProviderTask& candidate) { return candidate.id == *agent; });
    if (task != state_.tasks.end())
      permission.title = std::string(base::text::first_chars(
          fmt::format("{} · {} · {}", task->subagent_type.value_or("Subagent"), task->description, permission.title),
          max_title_chars));
  }
  wire_.permission_inputs[request_id] = {std::move(input), std::move(suggestions)};
  // Must come before the push below, which moves the permission whose id and title the event uses.
  push_event(structured::ApprovalRequested{id_text(permission.id), permission.title}, current_turn());
  state_.permissions.push_back(std::move(permission));
}

// Last step of both respond_permission and answer_questions. The id comes in two forms:
// settle_permission takes the JSON value, while the control response and the stored inputs are
// keyed by the string.
base::Status Road::answer_permission(const json::value& id, const std::string& request_id, json::value body,
                                     bool allowed) {
  // Until Claude Code has the answer the request stays pending: it still waits for one.
  if (auto sent = control_response(request_id, std::move(body)); !sent)
    return base::fail("The answer was not sent: " + sent.error());
  wire_.permission_inputs.erase(request_id);
  settle_permission(id, allowed);
  return {};
}

base::Status Road::respond_permission(const json::value& id, std::string_view option_id) {
  auto option = permission_option(id, option_id);
  if (!option) return base::fail(std::move(option).error());
  // The option's kind decides, so allow_once and allow_always both take the allow branch and
  // differ only in whether the suggestions are sent.
  const bool allow = (*option)->kind.starts_with("allow");
  if (!id.is_string()) return base::fail("Permission request identity is not a Claude control id");
  const std::string request_id(id.get_string());
  json::value input = nullptr;
  json::value suggestions = nullptr;
  // Copied rather than moved out, so the entry is still complete for another try if sending fails.
  if (auto stored = wire_.permission_inputs.find(request_id); stored != wire_.permission_inputs.end()) {
    input = stored->second.first;
    suggestions = stored->second.second;
  }
  json::object body;
  if (allow) {
    body["behavior"] = "allow";
    if (input.is_object()) body["updatedInput"] = std::move(input);
    // When the frame turns out too large, the check below drops this and the updated input
    // together, and even allow_always goes out as a plain allow.
    if (option_id == "allow_always" && suggestions.is_array()) body["updatedPermissions"] = std::move(suggestions);
    // The limit is on the whole frame Claude Code receives, not on the body alone.
    if (!RpcProcess::fits(response_frame(request_id, body))) body = json::object{{"behavior", "allow"}};
  } else {
    body = json::object{{"behavior", "deny"}, {"message", "The user declined this tool call in Deskloom"}};
  }
  return answer_permission(id, request_id, std::move(body), allow);
}

// The loop only sends. The permissions and their stored inputs are cleared afterwards, so the list
// does not change while it is walked, and they are cleared even if a send failed.
void Road::deny_pending(std::string_view message) {
  for (const auto& permission : state_.permissions)
    if (permission.id.is_string())
      // A provider that cannot take the refusal has gone; its end is reported apart.
      base::ignore(control_response(std::string(permission.id.get_string()),
                                    json::object{{"behavior", "deny"}, {"message", message}}));
  clear_permissions();
  wire_.permission_inputs.clear();
}

// Answers by allowing the tool call with the chosen texts merged into its input. The checks run
// before anything is sent, so each failure leaves the request pending.
base::Status Road::answer_questions(const json::value& id, json::value answers) {
  const Permission* found = pending_permission(id);
  if (!found) return base::fail("Questions are no longer pending");
  if (!found->details) return base::fail("This request has no questions to answer");
  if (auto valid = codex::validate_question_answers(*found->details, answers); !valid) return valid;
  if (!id.is_string()) return base::fail("Permission request identity is not a Claude control id");
  const std::string request_id(id.get_string());
  // Starts from the input Claude Code sent, so its other members go back unchanged and only
  // "answers" is set.
  json::object input;
  if (auto stored = wire_.permission_inputs.find(request_id);
      stored != wire_.permission_inputs.end() && stored->second.first.is_object())
    input = stored->second.first.get_object();
  json::object chosen;
  // The member is used without a null check because details come from question_details, which
  // builds a "questions" array.
  for (const auto& question : member(*found->details, "questions")->get_array()) {
    auto question_id = text_member(question, "id");
    if (!question_id) continue;
    json::array texts;
    const auto* answer = member(answers, *question_id);
    if (const auto* entry = answer ? member(*answer, "answers") : nullptr; entry && entry->is_array())
      for (const auto& text : entry->get_array())
        if (text.is_string() && !base::text::is_blank(std::string_view(text.get_string()))) texts.push_back(text);
    const auto* multi = member(question, "multiSelect");
    // A multi-select question sends a list, even an empty one; any other sends its first text, or
    // no entry when it has none. Given "80" and "443", the first kind sends both and the second
    // sends "80".
    if (multi && multi->is_bool() && multi->get_bool()) chosen[*question_id] = std::move(texts);
    else if (!texts.empty()) chosen[*question_id] = texts.front();
  }
  input["answers"] = std::move(chosen);
  json::object body{{"behavior", "allow"}, {"updatedInput", std::move(input)}};
  // Unlike in respond_permission there is no shorter body to fall back to, since that would lose
  // the answers.
  if (!RpcProcess::fits(response_frame(request_id, body))) return base::fail("The answers are too long to send");
  return answer_permission(id, request_id, std::move(body), true);
}

}  // namespace acp::claude
