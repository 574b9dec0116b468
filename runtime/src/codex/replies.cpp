// Replies to this conversation's requests, chosen by the name each request was remembered under:
// they carry the start sequence forward, bind the thread, replay a resumed history and acknowledge
// turns.

#include <algorithm>

#include "base/text.hpp"
#include "codex/conversation.hpp"
#include "codex/json_access.hpp"
#include "rpc_process/rpc_process.hpp"

namespace codex {

namespace json = boost::json;
using namespace detail;

namespace {

bool is_usage_limit(const json::value* info) {
  return info && info->is_string() && base::text::equals_ignore_ascii_case(info->get_string(), "UsageLimitExceeded");
}

}  // namespace

void Conversation::handle_reply(const json::value& reply) {
  std::uint64_t id = *unsigned_of(member(reply, "id"));
  auto entry = pending.find(id);
  if (entry == pending.end()) return;
  std::string method = std::move(entry->second);
  pending.erase(entry);
  std::optional<TurnCorrelation> correlation;
  if (auto start = turn_starts.find(id); start != turn_starts.end()) {
    correlation = start->second;
    turn_starts.erase(start);
  }
  if (const json::value* error = member(reply, "error")) {
    handle_error_reply(method, *error, correlation);
    return;
  }
  handle_result(method, copy_or_null(member(reply, "result")), correlation);
}

void Conversation::handle_error_reply(const std::string& method, const json::value& error,
                                      const std::optional<TurnCorrelation>& correlation) {
  if (method == "account/read") {
    chat.account_read = true;
    chat.account = json::object{{"unavailable", true}};
    return;
  }
  if (method == "account/rateLimits/read") {
    chat.rate_limits_read = true;
    chat.rate_limits = nullptr;
    return;
  }
  std::string text = text_member(error, "message").value_or("Provider request failed");
  chat.last_error = text;
  if (method == "environment/info") {
    stop_with("WSL executor could not start: " + text +
              ". Your Windows login and saved conversation were not changed. Check that Linux Codex supports "
              "exec-server in the selected distribution.");
    return;
  }
  if (correlation) {
    chat.usage_limited = is_usage_limit(at_pointer(error, "/data/codexErrorInfo"));
    push_event(structured::TurnCompleted{correlation->origin, structured::TurnOutcome::Failed, std::nullopt,
                                         std::nullopt, correlation->correlation},
               correlation->local_turn);
    active_turn.reset();
    turn_started_sent = false;
  }
  if (method == "turn/start" || method == "thread/start" || method == "thread/resume" ||
      method == "thread/resume/metadata-read")
    chat.busy = false;
}

void Conversation::handle_result(const std::string& method, const json::value& result,
                                 const std::optional<TurnCorrelation>& correlation) {
  if (method == "initialize") {
    if (auto sent = send_raw(json::object{{"method", "initialized"}, {"params", json::object{}}}); !sent) {
      chat.last_error = sent.error();
      return;
    }
    chat.ready = true;
    login_done = true;
    if (login_api_key && !login_api_key->empty()) {
      std::string key = std::move(*login_api_key);
      login_api_key->clear();
      chat.ready = false;
      login_done = false;
      if (auto sent = request("account/login/start", json::object{{"apiKey", key}, {"type", "apiKey"}}); !sent)
        chat.last_error = sent.error();
    } else {
      (void)request("account/read", json::object{{"refreshToken", false}});
      (void)request("account/rateLimits/read", json::object{});
    }
    if (account_wsl_project) chat.ready = false;
    if (wsl_project) {
      chat.ready = false;
      if (auto sent = request("environment/info", json::object{{"environmentId", wsl_project->environment_id()}});
          !sent) {
        stop_with(sent.error());
        return;
      }
    }
    const json::value* tools = at_pointer(result, "/capabilities/experimentalApi");
    structured::Capability first = structured::Capability::Unknown;
    if (tools && tools->is_bool()) first = tools->get_bool() ? structured::Capability::Yes : structured::Capability::No;
    using structured::Capability;
    push_event(structured::Ready{{first, Capability::Yes, Capability::Unknown, Capability::Yes, Capability::Yes,
                                  Capability::Unknown}},
               std::nullopt);
    if (auto sent = request("model/list", json::object{{"limit", 100}}); !sent) chat.last_error = sent.error();
  } else if (method == "account/login/start") {
    login_done = true;
    chat.ready = !account_wsl_project && environment_ready;
    (void)request("account/read", json::object{{"refreshToken", false}});
    (void)request("account/rateLimits/read", json::object{});
  } else if (method == "account/read") {
    chat.account_read = true;
    const json::value* account = member(result, "account");
    chat.account = account ? *account : json::value(json::object{{"unavailable", true}});
    if (account_wsl_project) {
      bool signed_in = login_done && account && account->is_object() && !member(chat.account, "unavailable");
      chat.ready = signed_in;
      if (!signed_in)
        chat.last_error =
            "This WSL Codex profile is not signed in. Open Provider accounts for this workspace, sign in, then "
            "reconnect this agent. Windows logins are unchanged.";
    }
  } else if (method == "account/rateLimits/read") {
    chat.rate_limits_read = true;
    chat.rate_limits = copy_or_null(member(result, "rateLimits"));
  } else if (method == "environment/info") {
    auto shell = text_at(result, "/shell/path");
    auto cwd = text_member(result, "cwd");
    if (shell && !shell->empty() && shell->front() == '/' && cwd && cwd->size() >= 8 && cwd->starts_with("file:///")) {
      environment_ready = true;
      chat.ready = login_done;
    } else {
      stop_with("WSL executor returned invalid environment information; no prompt was sent.");
    }
  } else if (method == "model/list") {
    if (const json::value* data = member(result, "data"); data && data->is_array()) {
      for (const auto& element : data->get_array()) {
        auto model = text_member(element, "model");
        auto display = text_member(element, "displayName");
        if (model && display) chat.models.emplace_back(std::move(*model), std::move(*display));
      }
    }
    for (auto& entry : efforts_from_catalogue(result)) chat.model_efforts.push_back(std::move(entry));
    if (auto cursor = text_member(result, "nextCursor")) {
      bool repeated = std::find(model_cursors.begin(), model_cursors.end(), *cursor) != model_cursors.end();
      if (cursor->empty() || repeated || model_cursors.size() >= max_model_cursors) {
        chat.models.clear();
        chat.model_efforts.clear();
        chat.last_error = "Invalid or excessive model catalogue pagination";
      } else {
        model_cursors.push_back(*cursor);
        if (auto sent = request("model/list", json::object{{"cursor", *cursor}, {"limit", 100}}); !sent)
          chat.last_error = sent.error();
      }
    }
  } else if (method == "thread/start") {
    handle_thread_reply(result, true);
  } else if (method == "thread/resume") {
    if (!check_resume_identity(result,
                               "Codex returned a different thread during resume; stopped to protect the original "
                               "conversation."))
      return;
    handle_thread_reply(result, true);
    chat.resumed = true;
    chat.last_error.clear();
    replay_history(result);
  } else if (method == "thread/resume/metadata-read") {
    if (!check_resume_identity(result,
                               "Codex returned a different thread while verifying an oversized resume reply; stopped "
                               "to protect the original conversation."))
      return;
    handle_thread_reply(result, false);
    chat.history_truncated = true;
    chat.last_error.clear();
  } else if (method == "turn/start") {
    chat.turn_id = text_at(result, "/turn/id");
    if (correlation) {
      active_turn = correlation;
      if (chat.turn_id && !turn_started_sent) {
        turn_started_sent = true;
        push_event(structured::TurnStarted{correlation->origin, chat.turn_id, correlation->correlation},
                   correlation->local_turn);
      }
    }
    if (!chat.turn_id) {
      chat.busy = false;
      chat.last_error = "Missing turn ID in provider response";
    }
  }
}

bool Conversation::check_resume_identity(const json::value& result, std::string_view failure) {
  auto thread = text_at(result, "/thread/id");
  bool same = thread ? (restoring && *restoring == *thread) : (!restoring || restoring->empty());
  if (!same) stop_with(std::string(failure));
  return same;
}

void Conversation::handle_thread_reply(const json::value& result, bool with_settings) {
  chat.rollout_path = text_at(result, "/thread/path");
  if (chat.rollout_path && account_wsl_project) chat.rollout_path = account_wsl_project->host_path(*chat.rollout_path);
  chat.last_tokens.reset();
  chat.context_window.reset();
  if (auto thread = text_at(result, "/thread/id")) chat.thread_id = std::move(thread);
  chat.busy = false;
  auto settings = thread_settings(result);
  if (settings.model) chat.model = *settings.model;
  chat.thread_effort = settings.effort;
  if (settings.effort && effort.empty()) effort = *settings.effort;
  if (!chat.thread_id) chat.last_error = "Missing thread ID in provider response";
  (void)with_settings;
}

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
        if (!text.empty()) chat.add("You", std::move(text));
      } else if (type == "agentMessage") {
        if (auto text = text_member(item, "text")) chat.add("Codex", std::move(*text), text_member(item, "id"));
      }
    }
  }
}

void Conversation::handle_oversized_resume(const std::string& description) {
  if (restoring) {
    std::uint64_t id = next_request_id;
    auto sent = request("thread/read", json::object{{"includeTurns", false}, {"threadId", *restoring}});
    if (sent) {
      pending[id] = "thread/resume/metadata-read";
    } else {
      chat.last_error = description + " Codex reported resume success, but its bounded metadata could not be verified: " +
                        sent.error();
      chat.busy = false;
    }
  } else {
    chat.busy = false;
  }
}

}  // namespace codex
