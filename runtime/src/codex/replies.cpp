// Replies to this conversation's requests, settled by the handler of the kind each request was
// recorded under: they carry the start sequence forward, bind the thread, replay a resumed
// history and acknowledge turns.

#include <algorithm>

#include "base/json/access.hpp"
#include "base/text.hpp"
#include "codex/conversation.hpp"
#include "rpc_process/rpc_process.hpp"

namespace codex {

namespace json = boost::json;
using namespace base::json::access;

namespace {

// A missing or non-string value counts as "not a usage limit", so the result of at_pointer can be
// passed straight in. Letter case does not matter: "usagelimitexceeded" matches too.
bool reply_is_usage_limit(const json::value* info) {
  return info && info->is_string() && base::text::equals_ignore_ascii_case(info->get_string(), "UsageLimitExceeded");
}

}  // namespace

// Finds the request by the reply's id and lets the kind stored in pending_ choose the handler. The
// id is dereferenced directly, so the caller must already know that it is present and unsigned. An
// unknown id is dropped silently; that is also how late replies end once abandon_uncertain_turn
// has erased their requests.
void Conversation::handle_reply(const json::value& reply) {
  std::uint64_t id = *unsigned_of(member(reply, "id"));
  auto entry = pending_.find(id);
  if (entry == pending_.end()) return;
  // The entry leaves pending_ before its handler runs, because handlers send further requests and
  // must not work on a reference into the map. A second reply with the same id then finds nothing.
  Pending request = std::move(entry->second);
  pending_.erase(entry);
  if (const json::value* error = member(reply, "error")) {
    // Overload resolution picks the handler: a kind with its own on_error gets that one, and the
    // others convert to Pending and reach the general on_error.
    std::visit([&](const auto& kind) { on_error(kind, *error); }, request);
    return;
  }
  const json::value result = copy_or_null(member(reply, "result"));
  std::visit([&](const auto& kind) { on_result(kind, result); }, request);
}

// Also stores the text in chat_.last_error, so some callers use it for that effect alone and drop
// the returned string.
std::string Conversation::error_text(const json::value& error) {
  std::string text = text_member(error, "message").value_or("Provider request failed");
  chat_.last_error = text;
  return text;
}

// A refused read still counts as answered. The account takes the same "unavailable" shape that
// on_result uses when a reply has no account, and last_error is left alone because the fact is
// optional.
void Conversation::on_error(const pending::AccountRead&, const json::value&) {
  chat_.account_read = true;
  chat_.account = json::object{{"unavailable", true}};
}

// Null limits with rate_limits_read set mean that the provider answered without any; while the
// flag is false, no answer has arrived yet.
void Conversation::on_error(const pending::RateLimitsRead&, const json::value&) {
  chat_.rate_limits_read = true;
  chat_.rate_limits = nullptr;
}

// This failure goes to stop_with instead of just being noted: for a WSL project it is the answer
// to this request that sets environment_ready_, and send_turn_correlated refuses turns without it.
void Conversation::on_error(const pending::EnvironmentInfo&, const json::value& error) {
  stop_with("WSL executor could not start: " + error_text(error) +
            ". Your Windows login and saved conversation were not changed. Check that Linux Codex supports "
            "exec-server in the selected distribution.");
}

// send_turn_correlated marked the turn as running when the request went out, so a refusal has to
// undo that here. The event takes origin, correlation and local turn from the request's own record
// and carries no provider turn ID, since the refusal assigned none.
void Conversation::on_error(const pending::TurnStart& start, const json::value& error) {
  error_text(error);
  // Assigned on each failed start, so a later failure for another reason clears an earlier usage
  // limit.
  chat_.usage_limited = reply_is_usage_limit(at_pointer(error, "/data/codexErrorInfo"));
  push_event(structured::TurnCompleted{start.turn.origin, structured::TurnOutcome::Failed, std::nullopt, std::nullopt,
                                       start.turn.correlation},
             start.turn.local_turn);
  active_turn_.reset();
  turn_started_sent_ = false;
  chat_.busy = false;
}

// Receives the kinds that have no on_error of their own. For a refused steer or interrupt only
// last_error changes, and the running turn stays busy.
void Conversation::on_error(const Pending& entry, const json::value& error) {
  error_text(error);
  // A refused thread start or resume leaves the conversation free for another try.
  if (std::holds_alternative<pending::ThreadStart>(entry) || std::holds_alternative<pending::ThreadResume>(entry) ||
      std::holds_alternative<pending::ResumeMetadataRead>(entry))
    chat_.busy = false;
}

// Runs once the login is settled: directly from the Initialize result when no API key is waiting,
// otherwise from the LoginStart result.
void Conversation::request_account() {
  // Optional facts: without an answer the account and its limits are simply not shown.
  base::ignore(request("account/read", json::object{{"refreshToken", false}}, pending::AccountRead{}));
  base::ignore(request("account/rateLimits/read", json::object{}, pending::RateLimitsRead{}));
}

// The "initialized" notice must go out before any further request. After it, ready is set and then
// taken back by whatever is still outstanding: an API key login, a WSL account or a WSL project.
// The results of those requests set it again.
void Conversation::on_result(const pending::Initialize&, const json::value& result) {
  if (auto sent = send_raw(json::object{{"method", "initialized"}, {"params", json::object{}}}); !sent) {
    chat_.last_error = sent.error();
    return;
  }
  chat_.ready = true;
  login_done_ = true;
  if (login_api_key_ && !login_api_key_->empty()) {
    // The key is moved out and the member cleared explicitly, so that it is sent once and the
    // state of a moved-from object does not matter.
    base::SecretText key = std::move(*login_api_key_);
    login_api_key_->clear();
    chat_.ready = false;
    login_done_ = false;
    if (auto sent = request("account/login/start", json::object{{"apiKey", key.str()}, {"type", "apiKey"}},
                            pending::LoginStart{});
        !sent)
      chat_.last_error = sent.error();
  } else {
    request_account();
  }
  // With a WSL account, ready waits for the AccountRead result, which must show a signed-in
  // account.
  if (account_wsl_project_) chat_.ready = false;
  if (wsl_project_) {
    chat_.ready = false;
    if (auto sent = request("environment/info", json::object{{"environmentId", wsl_project_->environment_id()}},
                            pending::EnvironmentInfo{});
        !sent) {
      stop_with(sent.error());
      return;
    }
  }
  using structured::Capability;
  const json::value* tools = at_pointer(result, "/capabilities/experimentalApi");
  // Three-valued on purpose: a missing or non-boolean member stays Unknown and is not reported as
  // No.
  Capability first = Capability::Unknown;
  if (tools && tools->is_bool()) first = tools->get_bool() ? Capability::Yes : Capability::No;
  push_event(structured::Ready{{first, Capability::Yes, Capability::Unknown, Capability::Yes, Capability::Yes,
                                Capability::Unknown}},
             std::nullopt);
  if (auto sent = request("model/list", json::object{{"limit", 100}}, pending::ModelList{}); !sent)
    chat_.last_error = sent.error();
}

// Looks at environment_ready_ while the EnvironmentInfo result looks at login_done_, so the later
// of the two answers makes the conversation ready. With a WSL account the decision is left to the
// account read requested here.
void Conversation::on_result(const pending::LoginStart&, const json::value&) {
  login_done_ = true;
  chat_.ready = !account_wsl_project_ && environment_ready_;
  request_account();
}

// Without a WSL account this just records the facts; with one it also decides whether the
// conversation becomes ready.
void Conversation::on_result(const pending::AccountRead&, const json::value& result) {
  chat_.account_read = true;
  const json::value* account = member(result, "account");
  chat_.account = account ? *account : json::value(json::object{{"unavailable", true}});
  if (!account_wsl_project_) return;
  // An account that is JSON null is stored as it came but is not an object, so it counts as signed
  // out.
  bool signed_in = login_done_ && account && account->is_object() && !member(chat_.account, "unavailable");
  chat_.ready = signed_in;
  if (!signed_in)
    chat_.last_error =
        "This WSL Codex profile is not signed in. Open Provider accounts for this workspace, sign in, then "
        "reconnect this agent. Windows logins are unchanged.";
}

void Conversation::on_result(const pending::RateLimitsRead&, const json::value& result) {
  chat_.rate_limits_read = true;
  chat_.rate_limits = copy_or_null(member(result, "rateLimits"));
}

void Conversation::on_result(const pending::EnvironmentInfo&, const json::value& result) {
  auto shell = text_at(result, "/shell/path");
  auto cwd = text_member(result, "cwd");
  if (shell && !shell->empty() && shell->front() == '/' && cwd && cwd->size() >= 8 && cwd->starts_with("file:///")) {
    environment_ready_ = true;
    chat_.ready = login_done_;
  } else {
    stop_with("WSL executor returned invalid environment information; no prompt was sent.");
  }
}

// Pages add up: each reply appends its models and efforts, then asks for the next page if it names
// a cursor. Entries lacking an ID or a display name are skipped.
void Conversation::on_result(const pending::ModelList&, const json::value& result) {
  if (const json::value* data = member(result, "data"); data && data->is_array()) {
    for (const auto& element : data->get_array()) {
      auto model = text_member(element, "model");
      auto display = text_member(element, "displayName");
      if (model && display) chat_.models.emplace_back(std::move(*model), std::move(*display));
    }
  }
  for (auto& entry : efforts_from_catalogue(result)) chat_.model_efforts.push_back(std::move(entry));
  auto cursor = text_member(result, "nextCursor");
  if (!cursor) return;
  bool repeated = std::find(model_cursors_.begin(), model_cursors_.end(), *cursor) != model_cursors_.end();
  // An empty or already followed cursor could keep the paging going for ever: after cursors A and
  // B, another A is found in model_cursors_ and ends it. The models gathered so far are dropped,
  // so a partial catalogue is not shown as if it were whole.
  if (cursor->empty() || repeated || model_cursors_.size() >= max_model_cursors) {
    chat_.models.clear();
    chat_.model_efforts.clear();
    chat_.last_error = "Invalid or excessive model catalogue pagination";
    return;
  }
  model_cursors_.push_back(*cursor);
  if (auto sent = request("model/list", json::object{{"cursor", *cursor}, {"limit", 100}}, pending::ModelList{}); !sent)
    chat_.last_error = sent.error();
}

void Conversation::on_result(const pending::ThreadStart&, const json::value& result) { handle_thread_reply(result); }

void Conversation::on_result(const pending::ThreadResume&, const json::value& result) {
  // Checked before anything is taken from the reply, so a foreign thread cannot overwrite the ID,
  // path or settings held in chat_.
  if (!check_resume_identity(result,
                             "Codex returned a different thread during resume; stopped to protect the original "
                             "conversation."))
    return;
  handle_thread_reply(result);
  chat_.resumed = true;
  chat_.last_error.clear();
  replay_history(result);
}

// Answer to the request made by handle_oversized_resume. It was asked for without turns, so there
// is nothing to replay, and history_truncated records that the transcript is incomplete.
void Conversation::on_result(const pending::ResumeMetadataRead&, const json::value& result) {
  if (!check_resume_identity(result,
                             "Codex returned a different thread while verifying an oversized resume reply; stopped "
                             "to protect the original conversation."))
    return;
  handle_thread_reply(result);
  chat_.history_truncated = true;
  chat_.last_error.clear();
}

// Supplies the provider's turn ID, which interrupt() and the steering path of receive_peer need.
// TurnStarted is pushed only while turn_started_sent_ is false; send_turn_correlated resets that
// flag for a new turn.
void Conversation::on_result(const pending::TurnStart& start, const json::value& result) {
  chat_.turn_id = text_at(result, "/turn/id");
  active_turn_ = start.turn;
  if (chat_.turn_id && !turn_started_sent_) {
    turn_started_sent_ = true;
    push_event(structured::TurnStarted{start.turn.origin, chat_.turn_id, start.turn.correlation}, start.turn.local_turn);
  }
  if (!chat_.turn_id) {
    chat_.busy = false;
    chat_.last_error = "Missing turn ID in provider response";
  }
}

void Conversation::on_result(const pending::TurnSteer&, const json::value&) {}

void Conversation::on_result(const pending::TurnInterrupt&, const json::value&) {}

// A reply that names a thread must name exactly the one in restoring_. A reply without an ID
// passes only when no thread is being restored. On a mismatch the conversation is already stopped
// when this returns false.
bool Conversation::check_resume_identity(const json::value& result, std::string_view failure) {
  auto thread = text_at(result, "/thread/id");
  bool same = thread ? (restoring_ && *restoring_ == *thread) : (!restoring_ || restoring_->empty());
  if (!same) stop_with(std::string(failure));
  return same;
}

// Common to a new thread, a resumed one and a metadata read. A reply without a thread ID leaves an
// earlier chat_.thread_id in place.
void Conversation::handle_thread_reply(const json::value& result) {
  chat_.rollout_path = text_at(result, "/thread/path");
  // The provider reports a path inside the distribution; host_path turns it into the \\wsl$ form
  // that the Windows side can open.
  if (chat_.rollout_path && account_wsl_project_) chat_.rollout_path = account_wsl_project_->host_path(*chat_.rollout_path);
  chat_.last_tokens.reset();
  chat_.context_window.reset();
  if (auto thread = text_at(result, "/thread/id")) chat_.thread_id = std::move(thread);
  chat_.busy = false;
  auto settings = thread_settings(result);
  if (settings.model) chat_.model = *settings.model;
  chat_.thread_effort = settings.effort;
  // An effort already held in effort_ wins; the thread's own value just fills an empty one.
  if (settings.effort && effort_.empty()) effort_ = *settings.effort;
  if (!chat_.thread_id) chat_.last_error = "Missing thread ID in provider response";
}

// Rebuilds the transcript from user and agent messages; items of other types are passed over, as
// are turns without an item array.
void Conversation::replay_history(const json::value& result) {
  const json::value* turns = at_pointer(result, "/thread/turns");
  if (!turns || !turns->is_array()) return;
  for (const auto& turn : turns->get_array()) {
    const json::value* items = member(turn, "items");
    if (!items || !items->is_array()) continue;
    for (const auto& item : items->get_array()) {
      auto type = text_member(item, "type");
      if (type == "userMessage") {
        std::string text;
        // Tracks whether a text part was seen, not whether `text` is empty: parts "a" and "b" give
        // "a", a line break and "b", and an empty first part still gets its line break.
        bool first = true;
        if (const json::value* content = member(item, "content"); content && content->is_array()) {
          for (const auto& part : content->get_array()) {
            auto piece = text_member(part, "text");
            if (!piece) continue;
            if (!first) text += '\n';
            text += *piece;
            first = false;
          }
        }
        // A message without any text, such as one holding only other kinds of content, adds no
        // line.
        if (!text.empty()) chat_.add("You", std::move(text));
      } else if (type == "agentMessage") {
        if (auto text = text_member(item, "text")) chat_.add("Codex", std::move(*text), text_member(item, "id"));
      }
    }
  }
}

// Asks for the thread again without its turns, so that its identity can still be checked when the
// full resume reply was too large. busy stays set while that request is open, and is released here
// if there is nothing to restore or the request cannot be sent.
void Conversation::handle_oversized_resume(const std::string& description) {
  if (!restoring_) {
    chat_.busy = false;
    return;
  }
  auto sent =
      request("thread/read", json::object{{"includeTurns", false}, {"threadId", *restoring_}}, pending::ResumeMetadataRead{});
  if (!sent) {
    chat_.last_error =
        description + " Codex reported resume success, but its bounded metadata could not be verified: " + sent.error();
    chat_.busy = false;
  }
}

}  // namespace codex
