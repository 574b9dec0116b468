// Approvals and questions: which choices a pending request offers, the exact replies sent for a
// decision or for answers, and the digest that binds a viewer's decision to the request it saw.

#include <algorithm>

#include "base/hash.hpp"
#include "base/json/access.hpp"
#include "base/text.hpp"
#include "codex/conversation.hpp"

namespace codex {

namespace json = boost::json;
using namespace base::json::access;

namespace {

// The order here is the order in which decisions() offers the choices.
constexpr ApprovalDecision all_decisions[] = {ApprovalDecision::Accept, ApprovalDecision::AcceptForSession,
                                              ApprovalDecision::AcceptWithCommandRule, ApprovalDecision::Decline,
                                              ApprovalDecision::Cancel};

// Gives the yes or no reported in the ApprovalResolved event; the reply itself is built by
// decision_payload().
bool approves(ApprovalDecision decision) {
  return decision == ApprovalDecision::Accept || decision == ApprovalDecision::AcceptForSession ||
         decision == ApprovalDecision::AcceptWithCommandRule;
}

}  // namespace

// approval_binding() hashes this text along with the request's parameters, so changing a name here
// changes the digests too.
std::string_view approval_method(ApprovalKind kind) {
  switch (kind) {
    case ApprovalKind::Command: return "item/commandExecution/requestApproval";
    case ApprovalKind::FileChange: return "item/fileChange/requestApproval";
    case ApprovalKind::Questions: return "item/tool/requestUserInput";
    case ApprovalKind::ServerTool: return "mcpServer/elicitation/request";
  }
  // Reached only by a value outside the four kinds, which then counts as a command.
  return "item/commandExecution/requestApproval";
}

// The words of the rule that the request proposes, or nothing when no rule can be offered: for
// another kind of request, for one with a network approval context, and for a proposal that is
// absent or empty. One word that is not a string drops the whole rule, so ["git", 1] gives nothing
// rather than ["git"].
std::optional<std::vector<std::string>> Approval::command_rule() const {
  if (kind != ApprovalKind::Command) return std::nullopt;
  const json::value* network = member(params, "networkApprovalContext");
  if (network && !network->is_null()) return std::nullopt;
  const json::value* amendment = member(params, "proposedExecpolicyAmendment");
  if (!amendment || !amendment->is_array() || amendment->get_array().empty()) return std::nullopt;
  std::vector<std::string> rule;
  for (const auto& word : amendment->get_array()) {
    if (!word.is_string()) return std::nullopt;
    rule.emplace_back(word.get_string());
  }
  return rule;
}

namespace {

// A server's request that can be accepted as it stands: a form whose schema asks for nothing.
bool nothing_to_fill(const json::value& params) {
  if (text_member(params, "mode") != "form") return false;
  const json::value* schema = member(params, "requestedSchema");
  if (!schema || !schema->is_object()) return false;
  const json::value* required = member(*schema, "required");
  // A missing "required" is fine, but a present one must be an empty array; even null counts as
  // something to fill in.
  if (required && !(required->is_array() && required->get_array().empty())) return false;
  const json::value* properties = member(*schema, "properties");
  return !properties || (properties->is_object() && properties->get_object().empty());
}

}  // namespace

// The value to send for a decision, or nothing when the request does not support it. decisions()
// calls this to choose what to offer and approve_decision() to build the reply, so both follow the
// same checks. For a server tool the value is the complete result; for a command or file change
// the caller still wraps it in a "decision" member.
std::optional<json::value> Approval::decision_payload(ApprovalDecision decision) const {
  if (kind == ApprovalKind::Questions) return std::nullopt;
  if (kind == ApprovalKind::ServerTool) {
    // The answer is the elicitation's result itself.
    switch (decision) {
      case ApprovalDecision::Accept:
        if (!nothing_to_fill(params)) return std::nullopt;
        return json::value(json::object{{"action", "accept"}, {"content", json::object{}}});
      case ApprovalDecision::Decline: return json::value(json::object{{"action", "decline"}});
      case ApprovalDecision::Cancel: return json::value(json::object{{"action", "cancel"}});
      // The session and command-rule choices have no counterpart in this kind of reply.
      default: return std::nullopt;
    }
  }
  json::value candidate;
  switch (decision) {
    case ApprovalDecision::Accept: candidate = "accept"; break;
    case ApprovalDecision::AcceptForSession: candidate = "acceptForSession"; break;
    case ApprovalDecision::AcceptWithCommandRule: {
      // command_rule() serves only as the check here; what goes back is the request's own array,
      // unchanged.
      if (!command_rule()) return std::nullopt;
      candidate = json::object{{"acceptWithExecpolicyAmendment",
                                json::object{{"execpolicy_amendment", *member(params, "proposedExecpolicyAmendment")}}}};
      break;
    }
    case ApprovalDecision::Decline: candidate = "decline"; break;
    case ApprovalDecision::Cancel: candidate = "cancel"; break;
  }
  const json::value* available = member(params, "availableDecisions");
  // An absent or null list narrows nothing, whereas a list of the wrong type permits nothing.
  if (!available || available->is_null()) return candidate;
  if (!available->is_array()) return std::nullopt;
  const auto& offered = available->get_array();
  // Whole JSON values are compared, so the command rule passes only if the list holds an equal
  // object, words included. With ["accept", "cancel"] as the list, decisions() returns just Accept
  // and Cancel.
  if (std::find(offered.begin(), offered.end(), candidate) == offered.end()) return std::nullopt;
  return candidate;
}

std::vector<ApprovalDecision> Approval::decisions() const {
  std::vector<ApprovalDecision> offered;
  for (auto decision : all_decisions) {
    if (decision_payload(decision)) offered.push_back(decision);
  }
  return offered;
}

// Looks up each question's id in the answers and wants a non-empty "answers" array of strings that
// are not blank. For a single-choice question "q1", {"q1": {"answers": ["yes"]}} passes and
// ["yes", "no"] in the same place is refused. An empty list of questions passes.
base::Status validate_question_answers(const json::value& params, const json::value& answers) {
  const json::value* questions = member(params, "questions");
  if (!questions || !questions->is_array()) return base::fail("Invalid questions");
  constexpr std::string_view unanswered = "Answer every question before sending";
  for (const auto& question : questions->get_array()) {
    auto id = text_member(question, "id");
    if (!id) return base::fail(std::string(unanswered));
    const json::value* answer = member(answers, *id);
    if (!answer) return base::fail(std::string(unanswered));
    const json::value* chosen = member(*answer, "answers");
    if (!chosen || !chosen->is_array() || chosen->get_array().empty()) return base::fail(std::string(unanswered));
    for (const auto& text : chosen->get_array()) {
      if (!text.is_string() || base::text::is_blank(text.get_string())) return base::fail(std::string(unanswered));
    }
    const json::value* multi = member(question, "multiSelect");
    // A multiSelect that is missing or not a boolean means a single choice.
    bool multi_select = multi && multi->is_bool() && multi->get_bool();
    if (!multi_select && chosen->get_array().size() != 1) return base::fail(std::string(unanswered));
  }
  return base::ok();
}

base::Status Conversation::approve(const json::value& id, bool accept) {
  return approve_decision(id, accept ? ApprovalDecision::Accept : ApprovalDecision::Decline);
}

base::Status Conversation::approve_decision(const json::value& id, ApprovalDecision decision) {
  // Ids are compared as JSON values, so the number 1 and the string "1" are different requests.
  auto entry = std::find_if(chat_.approvals.begin(), chat_.approvals.end(),
                            [&](const Approval& approval) { return approval.id == id; });
  if (entry == chat_.approvals.end()) return base::fail("Approval is no longer pending");
  auto payload = entry->decision_payload(decision);
  if (!payload) return base::fail("This approval choice is not supported by the pending request");
  // A refused answer leaves the request waiting: Codex still waits for it.
  json::value result = entry->kind == ApprovalKind::ServerTool ? std::move(*payload)
                                                                : json::value(json::object{{"decision", std::move(*payload)}});
  auto sent = send_raw(json::object{{"id", id}, {"result", std::move(result)}});
  if (!sent) return base::fail("The answer was not sent: " + sent.error());
  // The event and the removal come after a successful send, so a decision that could not be sent
  // can be tried again.
  push_event(structured::ApprovalResolved{approves(decision), compact_text(id)}, current_turn());
  std::erase_if(chat_.approvals, [&](const Approval& approval) { return approval.id == id; });
  return base::ok();
}

// The kind is part of the lookup: the id of a pending command request is reported here as no
// longer pending. Answers that fail validation, or that cannot be sent, leave the questions in the
// list.
base::Status Conversation::answer_questions(const json::value& id, json::value answers) {
  auto entry = std::find_if(chat_.approvals.begin(), chat_.approvals.end(), [&](const Approval& approval) {
    return approval.id == id && approval.kind == ApprovalKind::Questions;
  });
  if (entry == chat_.approvals.end()) return base::fail("Questions are no longer pending");
  if (auto valid = validate_question_answers(entry->params, answers); !valid) return valid;
  auto sent = send_raw(json::object{{"id", id}, {"result", json::object{{"answers", std::move(answers)}}}});
  if (!sent) return base::fail("The answer was not sent: " + sent.error());
  // Answered questions are reported as approved, since there is no declining on this path.
  push_event(structured::ApprovalResolved{true, compact_text(id)}, current_turn());
  std::erase_if(chat_.approvals, [&](const Approval& approval) { return approval.id == id; });
  return base::ok();
}

// Hashes a four-place array of thread, turn, request id, and the request's method with its
// parameters. A missing part is written as null so that the others keep their places: no thread,
// turn 3, id 7 and no request gives [null,3,7,null].
std::string approval_binding(const std::optional<std::string>& thread_id, std::optional<std::uint64_t> local_turn,
                             const json::value& id, const Approval* approval) {
  json::array binding;
  binding.emplace_back(thread_id ? json::value(*thread_id) : json::value(nullptr));
  binding.emplace_back(local_turn ? json::value(*local_turn) : json::value(nullptr));
  binding.emplace_back(id);
  if (approval) binding.emplace_back(json::array{json::value(approval_method(approval->kind)), approval->params});
  else binding.emplace_back(nullptr);
  return base::sha256_hex(sorted_compact_text(binding));
}

// Computed from the present state on each call, so the digest changes when the thread, the active
// turn or the request's parameters do. An id that is no longer pending still gets a digest, with
// null in the last place, which differs from the one it had while pending.
std::string Conversation::remote_approval_binding(const json::value& id) const {
  auto entry = std::find_if(chat_.approvals.begin(), chat_.approvals.end(),
                            [&](const Approval& approval) { return approval.id == id; });
  return approval_binding(chat_.thread_id, active_turn_ ? std::optional(active_turn_->local_turn.value) : std::nullopt,
                          id, entry == chat_.approvals.end() ? nullptr : &*entry);
}

}  // namespace codex
