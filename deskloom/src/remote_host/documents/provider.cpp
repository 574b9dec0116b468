// The provider document of one structured agent: who it is, what it runs with, the live state of
// its conversation and the provider settings revision, a token that changes exactly when one of
// the settings a viewer can change changes (never with activity, busy state or usage).

#include <variant>

#include "base/hash.hpp"
#include "base/json/codec.hpp"
#include "conversation_view/chat_agent.hpp"
#include "agent_fleet/fleet.hpp"
#include "manager_runtime/managers.hpp"
#include "remote_host/documents/builders.hpp"
#include "storage/settings.hpp"

namespace remote_host::documents::detail {

namespace {

// Each pair becomes a two-element array, so the list's order and any repeated first element
// survive, which an object keyed by the first element would not keep. An empty list gives an empty
// array, not null.
Value pairs(const std::vector<std::pair<std::string, std::string>>& list) {
  Array out;
  for (const auto& [a, b] : list) out.emplace_back(Array{Value(a), Value(b)});
  return Value(std::move(out));
}

// The same pair form for any container whose elements unpack into two parts, here the running
// turn's tools. Rows come out in the container's own iteration order.
template <class Container>
Value pair_list(const Container& list) {
  Array out;
  for (const auto& [a, b] : list) out.emplace_back(Array{Value(a), Value(b)});
  return Value(std::move(out));
}

// Absent text becomes null while present but empty text stays an empty string, so a reader can
// tell the two apart.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// An explicit permission choice wins; only without one does allow_edits decide. With no choice and
// allow_edits true the viewer sees "workspace", though settings_value still hashes the missing
// choice as null.
std::string_view permissions(const conversation_view::ChatAgent& agent) {
  if (agent.permissions) return codex::permissions_name(*agent.permissions);
  return agent.allow_edits ? "workspace" : "read_only";
}

Value codex_state(const conversation_view::ChatAgent& agent, const codex::Conversation& codex) {
  const codex::ChatState& chat = codex.chat();
  Object s;
  s.emplace("busy", chat.busy);
  s.emplace("context_size", optional_number(chat.context_window));
  s.emplace("context_used", optional_number(chat.last_tokens));
  // The conversation's own effort comes first. When it is empty the thread's effort is shown
  // instead, and null when the thread has none either.
  if (!codex.effort().empty()) s.emplace("effort", codex.effort());
  else s.emplace("effort", optional_text(chat.thread_effort));
  s.emplace("effort_summary", codex.effort_summary());
  s.emplace("efforts", pairs(codex.effort_options()));
  s.emplace("error", chat.last_error);
  // Only the presence of a thread is shown here; its identifier goes into the revision hash alone.
  s.emplace("has_thread", chat.thread_id.has_value());
  s.emplace("history_trimmed", chat.history_truncated);
  s.emplace("models", pairs(chat.models));
  // Both fallback names that permissions() can return, "read_only" and "workspace", must stay in
  // this list, or the current value would not be among the options offered.
  s.emplace("permission_options", Array{"read_only", "workspace", "auto", "full_access"});
  s.emplace("permissions", permissions(agent));
  s.emplace("rate_limits", chat.rate_limits);
  s.emplace("ready", chat.ready);
  s.emplace("selected_model", chat.model);
  s.emplace("uncertain", chat.turn_block);
  return Value(std::move(s));
}

Value config_options(const acp::State& state) {
  Array rows;
  for (const acp::ConfigOption& option : state.config_options) rows.push_back(base::json::to_value(option));
  return Value(std::move(rows));
}

Value acp_state(const conversation_view::ChatAgent& agent, const acp::Conversation& acp) {
  const acp::State& state = acp.state();
  // An agent without a conversation is not ready. This is separate from state.busy: can_steer
  // below needs both to be true at once.
  const bool ready = agent.conversation && agent.conversation->idle();
  Object s;
  s.emplace("active_items", pair_list(state.turn_tools));
  s.emplace("busy", state.busy);
  // Only Claude Code takes a message into a running turn.
  s.emplace("can_steer", agent.provider == structured::ProviderKind::Claude && ready && state.busy &&
                             state.session_id.has_value() && state.turn_block.empty());
  // settings_value reads this member back by name from the finished document. Renaming it here
  // alone would make the revision hash null in its place and stop following the options.
  s.emplace("config_options", config_options(state));
  s.emplace("context_percent", optional_real(state.context_percent));
  s.emplace("context_size", optional_number(state.context_size));
  s.emplace("context_used", optional_number(state.context_used));
  s.emplace("error", state.error);
  s.emplace("has_session", state.session_id.has_value());
  s.emplace("history_trimmed", state.history_trimmed);
  s.emplace("mode", state.current_mode);
  s.emplace("model", state.current_model);
  s.emplace("models", pairs(state.models));
  s.emplace("modes", pairs(state.modes));
  // Stays an empty object when nothing is pending, never null. A name that occurs twice keeps its
  // last value.
  Object pending;
  for (const auto& [name, value] : state.pending_settings) pending[name] = value;
  s.emplace("pending_settings", std::move(pending));
  Array queued;
  for (const acp::QueuedMessage& message : state.queued) {
    // Every state other than Started is reported as "queued".
    queued.emplace_back(Object{{"state", message.state == acp::QueuedState::Started ? "started" : "queued"},
                               {"text", message.text},
                               {"uuid", message.uuid}});
  }
  s.emplace("queued", std::move(queued));
  s.emplace("rate_limits", state.usage);
  s.emplace("ready", ready);
  Array recent;
  for (const std::string& line : state.activities) recent.emplace_back(line);
  s.emplace("recent_activity", std::move(recent));
  s.emplace("reported_credits", optional_real(state.metering));
  s.emplace("setting_error", state.setting_error);
  s.emplace("settings", acp::SettingsView::from(state).to_json());
  Array tasks;
  for (const acp::ProviderTask& task : state.tasks) tasks.push_back(task.to_json());
  s.emplace("tasks", std::move(tasks));
  s.emplace("uncertain", state.turn_block);
  return Value(std::move(s));
}

// The settings a viewer can change, in the order the revision hashes them.
Value settings_value(const conversation_view::ChatAgent& agent, const Object& document) {
  // The values are hashed by position, without names, so adding, removing or moving one changes
  // the revision of every agent of this kind even if no setting changed.
  if (const codex::Conversation* codex = agent.codex()) {
    const codex::ChatState& chat = codex->chat();
    Array v;
    v.emplace_back(agent.generation);
    v.push_back(optional_text(chat.thread_id));
    v.emplace_back(chat.model);
    v.emplace_back(codex->effort());
    // The offered efforts are hashed along with the chosen one, so a changed list of choices also
    // gives a new revision.
    v.push_back(pairs(codex->effort_options()));
    v.emplace_back(agent.allow_edits);
    v.push_back(agent.permissions ? Value(codex::permissions_name(*agent.permissions)) : Value(nullptr));
    v.emplace_back(agent.coordination);
    v.emplace_back(agent.saved_session.has_value());
    return Value(std::move(v));
  }
  if (const acp::Conversation* acp = agent.acp()) {
    const acp::State& state = acp->state();
    Array v;
    v.emplace_back(agent.generation);
    v.push_back(optional_text(state.session_id));
    v.emplace_back(state.current_model);
    v.emplace_back(state.current_mode);
    Object pending;
    for (const auto& [name, value] : state.pending_settings) pending[name] = value;
    v.emplace_back(std::move(pending));
    // Taken from the document already built, so the options are not converted a second time. The
    // pointer refers into that document and the value is copied when pushed; a missing state or
    // member counts as null.
    const Value* options = nullptr;
    if (const auto* s = document.if_contains("state"); s && s->is_object()) options = s->as_object().if_contains("config_options");
    v.push_back(options ? *options : Value(nullptr));
    return Value(std::move(v));
  }
  // With neither kind of conversation the settings are null, but the revision still follows the
  // account switch and the kept flag.
  return nullptr;
}

// Hashes the compact text of a three-part array: settings, account switch, kept flag. For an agent
// with no conversation, a null switch and kept false, the hashed text is [null,null,false].
std::string provider_revision(const conversation_view::ChatAgent& agent, const Object& document) {
  Value settings = settings_value(agent, document);
  // Sorted keys keep the order in which pending settings were inserted from altering the hash.
  base::json::sort_keys(settings);
  std::string text;
  text.reserve(128);
  text += '[';
  // A value that cannot be encoded is hashed as null, so a revision is produced even then.
  text += base::json::to_compact(settings).value_or("null");
  text += ',';
  text += base::json::to_compact(agent.account_switch).value_or("null");
  text += ',';
  text += agent.kept ? "true" : "false";
  text += ']';
  return base::sha256_hex(text);
}

}  // namespace

Built provider_document(const Scope& scope, std::uint64_t agent_id) {
  const conversation_view::ChatAgent* found = structured_agent(scope, agent_id);
  if (!found) return base::fail(std::string(agent_not_in_workspace));
  const conversation_view::ChatAgent& agent = *found;
  const storage::Workspace& live_entry = scope.live.settings.workspaces[agent.workspace];
  bool workspace_manager = false;
  // One record must match both the agent and the workspace scope; a manager record of another
  // scope does not count.
  for (const manager::ManagerRecord& record : scope.live.managers.state().managers) {
    workspace_manager |= record.agent_id == agent.id && std::holds_alternative<manager::WorkspaceScope>(record.scope);
  }
  Object o;
  o.emplace("account_id", optional_number(agent.account));
  o.emplace("activity", optional_text(agent.activity));
  o.emplace("allow_edits", agent.allow_edits);
  o.emplace("coordination", agent.coordination);
  o.emplace("effort", agent.effort);
  o.emplace("environment", "Local \u00b7 linux");
  o.emplace("generation", agent.generation);
  o.emplace("group", room_at(live_entry, agent.room));
  o.emplace("has_resume", agent.saved_session.has_value());
  o.emplace("model", agent.model);
  o.emplace("name", agent.name);
  o.emplace("provider", structured::provider_kind_json(agent.provider));
  o.emplace("restore_idle", agent.paused);
  o.emplace("retired", agent.retired);
  o.emplace("startup_error", optional_text(agent.launch_setup_error()));
  // Codex is tried first, as in settings_value. Without a conversation the "state" member is left
  // out altogether, not set to null.
  if (const codex::Conversation* codex = agent.codex()) o.emplace("state", codex_state(agent, *codex));
  else if (const acp::Conversation* acp = agent.acp()) o.emplace("state", acp_state(agent, *acp));
  o.emplace("stopped", agent.stopped);
  o.emplace("switch", base::json::to_value(agent.account_switch));
  o.emplace("workspace_manager", workspace_manager);
  // Must come after "state" is in place, since provider_revision looks up the configuration
  // options there. The hash is computed before the insertion, so it never covers itself.
  o.emplace("revision", provider_revision(agent, o));
  return Value(std::move(o));
}

}  // namespace remote_host::documents::detail
