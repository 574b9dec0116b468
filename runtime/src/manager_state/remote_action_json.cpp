// The JSON form of the workspace action vocabulary, instantiated here once (see remote_action.hpp).

#include "base/json/array_form.hpp"
#include "base/json/ids_codec.hpp"
#include "base/json/repeated_keys.hpp"
#include "manager_state/form_member.hpp"
#include "manager_state/remote_action.hpp"

namespace workspace_commands {

using base::json::field;

// The written content is withheld from stored receipts: redact clears it, and redacted_form
// accepts a stored plan write just when content is empty. The member itself stays in the record,
// so a redacted command still reads back through this same shape.
inline auto json_record(base::json::tag<PlanWrite>) {
  return base::json::record<PlanWrite>(
      field("content", &PlanWrite::content))
      .named("PlanWrite")
      .deny_unknown();
}

// An append has the same single member as a write, so its members can't tell the two apart. The
// "write" or "append" tag in PlanAction decides, and swapping those tags would turn appends into
// overwrites without a read error.
inline auto json_record(base::json::tag<PlanAppend>) {
  return base::json::record<PlanAppend>(
      field("content", &PlanAppend::content))
      .named("PlanAppend")
      .deny_unknown();
}

// A delete carries nothing to withhold, so a plan delete is stored whole and checked against its
// plain digest, unlike the write and the append.
inline auto json_record(base::json::tag<PlanDelete>) { return base::json::record<PlanDelete>(); }

// The digest of a command is taken over its compact JSON text, and the member names are part of
// that text. Renaming "name" here would give the same command a new digest, and a receipt stored
// whole would then fail validate_ledger when it is next checked in full.
inline auto json_record(base::json::tag<RoomCreate>) {
  return base::json::record<RoomCreate>(
      field("name", &RoomCreate::name))
      .named("RoomCreate")
      .deny_unknown();
}

// In the array form a value has only its position to identify it, so the order of the fields is
// part of the format. With group first and name second, swapping the two lines would read an
// existing array the wrong way round, even though the object form would still work.
inline auto json_record(base::json::tag<RoomRename>) {
  return base::json::record<RoomRename>(
      field("group", &RoomRename::group),
      field("name", &RoomRename::name))
      .named("RoomRename")
      .deny_unknown();
}

// The room actions hold no revision of their own. Room carries expected_revision once, beside the
// action, so a new room action gets it without declaring it here.
inline auto json_record(base::json::tag<RoomSeats>) {
  return base::json::record<RoomSeats>(
      field("group", &RoomSeats::group),
      field("count", &RoomSeats::count))
      .named("RoomSeats")
      .deny_unknown();
}

inline auto json_record(base::json::tag<RoomPlace>) {
  return base::json::record<RoomPlace>(
      field("group", &RoomPlace::group),
      field("frame", &RoomPlace::frame))
      .named("RoomPlace")
      .deny_unknown();
}

// Tidy names no group, unlike rename, seats, place and delete, which put group first.
inline auto json_record(base::json::tag<RoomTidy>) { return base::json::record<RoomTidy>(); }

inline auto json_record(base::json::tag<RoomDelete>) {
  return base::json::record<RoomDelete>(
      field("group", &RoomDelete::group))
      .named("RoomDelete")
      .deny_unknown();
}

// Terminal has no expected_revision, unlike Room, Plan and Connection. The old value therefore
// travels inside the action, with expected placed before value.
inline auto json_record(base::json::tag<TerminalActivity>) {
  return base::json::record<TerminalActivity>(
      field("expected", &TerminalActivity::expected),
      field("value", &TerminalActivity::value))
      .named("TerminalActivity")
      .deny_unknown();
}

// Two pairs, each with the expected value ahead of the new one. The order matters in the array
// form: exchanging expected_name and name would present the new name as the old one.
inline auto json_record(base::json::tag<TerminalMetadata>) {
  return base::json::record<TerminalMetadata>(
      field("expected_name", &TerminalMetadata::expected_name),
      field("name", &TerminalMetadata::name),
      field("expected_group", &TerminalMetadata::expected_group),
      field("group", &TerminalMetadata::group))
      .named("TerminalMetadata")
      .deny_unknown();
}

// Restart, remove and stop are all empty records, so a wrong tag order in TerminalAction would
// read one as another with no member to reveal it.
inline auto json_record(base::json::tag<TerminalRestart>) { return base::json::record<TerminalRestart>(); }

inline auto json_record(base::json::tag<TerminalRemove>) { return base::json::record<TerminalRemove>(); }

// The bytes are withheld from receipts. Input is the one terminal action treated this way; a
// resize or a restart is stored whole.
inline auto json_record(base::json::tag<TerminalInput>) {
  return base::json::record<TerminalInput>(
      field("bytes", &TerminalInput::bytes))
      .named("TerminalInput")
      .deny_unknown();
}

// Rows come before cols. In the array form the numbers 24, 80 mean 24 rows and 80 columns, and
// nothing but the order of these two lines says so.
inline auto json_record(base::json::tag<TerminalResize>) {
  return base::json::record<TerminalResize>(
      field("rows", &TerminalResize::rows),
      field("cols", &TerminalResize::cols))
      .named("TerminalResize")
      .deny_unknown();
}

inline auto json_record(base::json::tag<TerminalStop>) { return base::json::record<TerminalStop>(); }

// Redaction empties the token and leaves endpoint and expires as they were, so a receipt still
// shows which endpoint was paired. Any further member that must not be kept has to be cleared in
// redact and tested in redacted_form as well.
inline auto json_record(base::json::tag<ConnectionPair>) {
  return base::json::record<ConnectionPair>(
      field("endpoint", &ConnectionPair::endpoint),
      field("token", &ConnectionPair::token),
      field("expires", &ConnectionPair::expires))
      .named("ConnectionPair")
      .deny_unknown();
}

// Reconnect, disconnect and forget have no members. The connection they apply to is named by the
// enclosing Connection record.
inline auto json_record(base::json::tag<ConnectionReconnect>) { return base::json::record<ConnectionReconnect>(); }

inline auto json_record(base::json::tag<ConnectionDisconnect>) { return base::json::record<ConnectionDisconnect>(); }

inline auto json_record(base::json::tag<ConnectionForget>) { return base::json::record<ConnectionForget>(); }

// Close, deny, remove and regrant share one shape, a lone agent member. A value meant for "deny"
// would fit "regrant" equally well, so the tag order in ConnectionAction is what keeps them apart.
inline auto json_record(base::json::tag<ConnectionCloseSession>) {
  return base::json::record<ConnectionCloseSession>(
      field("agent", &ConnectionCloseSession::agent))
      .named("ConnectionCloseSession")
      .deny_unknown();
}

inline auto json_record(base::json::tag<ConnectionDeny>) {
  return base::json::record<ConnectionDeny>(
      field("agent", &ConnectionDeny::agent))
      .named("ConnectionDeny")
      .deny_unknown();
}

inline auto json_record(base::json::tag<ConnectionRemove>) {
  return base::json::record<ConnectionRemove>(
      field("agent", &ConnectionRemove::agent))
      .named("ConnectionRemove")
      .deny_unknown();
}

inline auto json_record(base::json::tag<ConnectionRegrant>) {
  return base::json::record<ConnectionRegrant>(
      field("agent", &ConnectionRegrant::agent))
      .named("ConnectionRegrant")
      .deny_unknown();
}

// The two ACP actions and retry_resume are empty here; ProviderSession supplies the agent,
// generation and revision they apply to.
inline auto json_record(base::json::tag<SessionAcpCreate>) { return base::json::record<SessionAcpCreate>(); }

inline auto json_record(base::json::tag<SessionAcpRetry>) { return base::json::record<SessionAcpRetry>(); }

inline auto json_record(base::json::tag<SessionRetryResume>) { return base::json::record<SessionRetryResume>(); }

// This is the one session action with members. SessionAcpCreate takes none of these choices, so
// the two kinds of create are not interchangeable.
inline auto json_record(base::json::tag<SessionCreate>) {
  return base::json::record<SessionCreate>(
      field("model", &SessionCreate::model),
      field("allow_edits", &SessionCreate::allow_edits),
      field("coordination", &SessionCreate::coordination))
      .named("SessionCreate")
      .deny_unknown();
}

inline auto json_record(base::json::tag<SessionDisableCoordination>) { return base::json::record<SessionDisableCoordination>(); }

// This record is an alternative of Action itself, with no enclosing record such as Room to hold
// the revision, so it declares agent and expected_revision directly.
inline auto json_record(base::json::tag<AgentSpecialties>) {
  return base::json::record<AgentSpecialties>(
      field("agent", &AgentSpecialties::agent),
      field("roles", &AgentSpecialties::roles),
      field("expected_revision", &AgentSpecialties::expected_revision))
      .named("AgentSpecialties")
      .deny_unknown();
}

inline auto json_record(base::json::tag<AgentPlacement>) {
  return base::json::record<AgentPlacement>(
      field("agent", &AgentPlacement::agent),
      field("group", &AgentPlacement::group),
      field("x", &AgentPlacement::x),
      field("y", &AgentPlacement::y),
      field("expected_revision", &AgentPlacement::expected_revision))
      .named("AgentPlacement")
      .deny_unknown();
}

inline auto json_record(base::json::tag<Collaboration>) {
  return base::json::record<Collaboration>(
      field("expected_revision", &Collaboration::expected_revision),
      field("graph", &Collaboration::graph))
      .named("Collaboration")
      .deny_unknown();
}

// Both generation and expected_revision are carried, and they are separate values: one stands with
// the agent, the other with the stored state. The four members after them are told apart in the
// array form by position alone, so a new one belongs at the end.
inline auto json_record(base::json::tag<AccountPolicy>) {
  return base::json::record<AccountPolicy>(
      field("agent", &AccountPolicy::agent),
      field("generation", &AccountPolicy::generation),
      field("expected_revision", &AccountPolicy::expected_revision),
      field("automatic", &AccountPolicy::automatic),
      field("allow_paid", &AccountPolicy::allow_paid),
      field("eligible", &AccountPolicy::eligible),
      field("reset_attempts", &AccountPolicy::reset_attempts))
      .named("AccountPolicy")
      .deny_unknown();
}

// AgentStartup and SavedAgent both begin with agent and expected_profile and differ in the third
// member. In object form, "enabled" sent under the saved_agent tag is an unknown member and is
// refused; in array form that name is not there to catch the mistake.
inline auto json_record(base::json::tag<AgentStartup>) {
  return base::json::record<AgentStartup>(
      field("agent", &AgentStartup::agent),
      field("expected_profile", &AgentStartup::expected_profile),
      field("enabled", &AgentStartup::enabled))
      .named("AgentStartup")
      .deny_unknown();
}

inline auto json_record(base::json::tag<SavedAgent>) {
  return base::json::record<SavedAgent>(
      field("agent", &SavedAgent::agent),
      field("expected_profile", &SavedAgent::expected_profile),
      field("remove", &SavedAgent::remove))
      .named("SavedAgent")
      .deny_unknown();
}

inline auto json_record(base::json::tag<ForgetTerminalProfile>) {
  return base::json::record<ForgetTerminalProfile>(
      field("name", &ForgetTerminalProfile::name),
      field("expected_profile", &ForgetTerminalProfile::expected_profile))
      .named("ForgetTerminalProfile")
      .deny_unknown();
}

// Agent, generation and expected_revision sit outside the action, so the five session actions
// share them and need not repeat them.
inline auto json_record(base::json::tag<ProviderSession>) {
  return base::json::record<ProviderSession>(
      field("agent", &ProviderSession::agent),
      field("generation", &ProviderSession::generation),
      field("expected_revision", &ProviderSession::expected_revision),
      field("action", &ProviderSession::action))
      .named("ProviderSession")
      .deny_unknown();
}

// The record does not say which workspace is meant; that comes from the workspace member of the
// enclosing Command. An action read alone through read_action lacks that context.
inline auto json_record(base::json::tag<DeleteWorkspace>) {
  return base::json::record<DeleteWorkspace>(
      field("expected_revision", &DeleteWorkspace::expected_revision))
      .named("DeleteWorkspace")
      .deny_unknown();
}

// The expected and new pairs match those of TerminalMetadata, but agent and generation are added
// because no outer record names the target here.
inline auto json_record(base::json::tag<AgentPresentation>) {
  return base::json::record<AgentPresentation>(
      field("agent", &AgentPresentation::agent),
      field("generation", &AgentPresentation::generation),
      field("expected_name", &AgentPresentation::expected_name),
      field("name", &AgentPresentation::name),
      field("expected_group", &AgentPresentation::expected_group),
      field("group", &AgentPresentation::group))
      .named("AgentPresentation")
      .deny_unknown();
}

// This is the one direct alternative of Action without members. Its tag is the whole request, and
// is_domain_action counts it as a domain action.
inline auto json_record(base::json::tag<ArchiveCompleted>) { return base::json::record<ArchiveCompleted>(); }

inline auto json_record(base::json::tag<RecoverFieldPlan>) {
  return base::json::record<RecoverFieldPlan>(
      field("name", &RecoverFieldPlan::name),
      field("plan_revision", &RecoverFieldPlan::plan_revision),
      field("relink", &RecoverFieldPlan::relink))
      .named("RecoverFieldPlan")
      .deny_unknown();
}

inline auto json_record(base::json::tag<LinkExistingPlan>) {
  return base::json::record<LinkExistingPlan>(
      field("task", &LinkExistingPlan::task),
      field("expected_revision", &LinkExistingPlan::expected_revision),
      field("name", &LinkExistingPlan::name),
      field("role", &LinkExistingPlan::role),
      field("requirement", &LinkExistingPlan::requirement))
      .named("LinkExistingPlan")
      .deny_unknown();
}

// The first argument of field() is the JSON key, so one of these lines binds a member that is
// itself called "field". The qualified &TaskField::field keeps it distinct from the helper
// function of the same name.
inline auto json_record(base::json::tag<TaskField>) {
  return base::json::record<TaskField>(
      field("task", &TaskField::task),
      field("expected_revision", &TaskField::expected_revision),
      field("field", &TaskField::field),
      field("title", &TaskField::title))
      .named("TaskField")
      .deny_unknown();
}

inline auto json_record(base::json::tag<PauseWorkspace>) {
  return base::json::record<PauseWorkspace>(
      field("roles", &PauseWorkspace::roles))
      .named("PauseWorkspace")
      .deny_unknown();
}

inline auto json_record(base::json::tag<TemplateFromAgent>) {
  return base::json::record<TemplateFromAgent>(
      field("agent", &TemplateFromAgent::agent),
      field("generation", &TemplateFromAgent::generation),
      field("name", &TemplateFromAgent::name),
      field("expected_revision", &TemplateFromAgent::expected_revision))
      .named("TemplateFromAgent")
      .deny_unknown();
}

// The config is held as a free JSON value, so deny_unknown covers this record but not the members
// inside config. For a receipt, redact cuts it down to workspaceId: {"workspaceId": 7, "x": 1}
// becomes {"workspaceId": 7}.
inline auto json_record(base::json::tag<RegisterConnection>) {
  return base::json::record<RegisterConnection>(
      field("config", &RegisterConnection::config))
      .named("RegisterConnection")
      .deny_unknown();
}

inline auto json_record(base::json::tag<SwitchAccount>) {
  return base::json::record<SwitchAccount>(
      field("agent", &SwitchAccount::agent),
      field("generation", &SwitchAccount::generation),
      field("account", &SwitchAccount::account))
      .named("SwitchAccount")
      .deny_unknown();
}

// This shares its first two members with EnableQueuedWork and RetireAgent; restart is what sets
// its shape apart.
inline auto json_record(base::json::tag<ProviderMaintenance>) {
  return base::json::record<ProviderMaintenance>(
      field("agent", &ProviderMaintenance::agent),
      field("generation", &ProviderMaintenance::generation),
      field("restart", &ProviderMaintenance::restart))
      .named("ProviderMaintenance")
      .deny_unknown();
}

// EnableQueuedWork and RetireAgent have identical members. If their tags changed places, a request
// to enable queued work would read cleanly as a request to retire the same agent.
inline auto json_record(base::json::tag<EnableQueuedWork>) {
  return base::json::record<EnableQueuedWork>(
      field("agent", &EnableQueuedWork::agent),
      field("generation", &EnableQueuedWork::generation))
      .named("EnableQueuedWork")
      .deny_unknown();
}

inline auto json_record(base::json::tag<RetireAgent>) {
  return base::json::record<RetireAgent>(
      field("agent", &RetireAgent::agent),
      field("generation", &RetireAgent::generation))
      .named("RetireAgent")
      .deny_unknown();
}

inline auto json_record(base::json::tag<WorkspaceSettings>) {
  return base::json::record<WorkspaceSettings>(
      field("name", &WorkspaceSettings::name),
      field("directory", &WorkspaceSettings::directory),
      field("expected_revision", &WorkspaceSettings::expected_revision))
      .named("WorkspaceSettings")
      .deny_unknown();
}

// Redaction clears args, while group, name and executable remain in the receipt. The action counts
// as withheld even when args was empty to begin with, so its digest is keyed in that case too.
inline auto json_record(base::json::tag<StartTerminal>) {
  return base::json::record<StartTerminal>(
      field("group", &StartTerminal::group),
      field("name", &StartTerminal::name),
      field("executable", &StartTerminal::executable),
      field("args", &StartTerminal::args),
      field("save", &StartTerminal::save),
      field("expected_revision", &StartTerminal::expected_revision))
      .named("StartTerminal")
      .deny_unknown();
}

// Delivery carries an expected state and an expected task revision instead of one
// expected_revision. It is also among the actions that is_domain_action accepts.
inline auto json_record(base::json::tag<Delivery>) {
  return base::json::record<Delivery>(
      field("delivery", &Delivery::delivery),
      field("expected_state", &Delivery::expected_state),
      field("expected_task_revision", &Delivery::expected_task_revision),
      field("retry", &Delivery::retry),
      field("reason", &Delivery::reason))
      .named("Delivery")
      .deny_unknown();
}

inline auto json_record(base::json::tag<CancelLaunch>) {
  return base::json::record<CancelLaunch>(
      field("launch", &CancelLaunch::launch))
      .named("CancelLaunch")
      .deny_unknown();
}

inline auto json_record(base::json::tag<ResumeHistory>) {
  return base::json::record<ResumeHistory>(
      field("record", &ResumeHistory::record))
      .named("ResumeHistory")
      .deny_unknown();
}

inline auto json_record(base::json::tag<StartAgent>) {
  return base::json::record<StartAgent>(
      field("group", &StartAgent::group),
      field("provider", &StartAgent::provider),
      field("account", &StartAgent::account),
      field("expected_revision", &StartAgent::expected_revision))
      .named("StartAgent")
      .deny_unknown();
}

// The member "action" holds a ConnectionAction, which has its own "action" tag one level down.
// Whether the receipt is redacted depends on that inner value: a pair is, a reconnect is not.
inline auto json_record(base::json::tag<Connection>) {
  return base::json::record<Connection>(
      field("connection", &Connection::connection),
      field("expected_revision", &Connection::expected_revision),
      field("action", &Connection::action))
      .named("Connection")
      .deny_unknown();
}

// One expected_revision serves the six room actions, whichever of them is held.
inline auto json_record(base::json::tag<Room>) {
  return base::json::record<Room>(
      field("expected_revision", &Room::expected_revision),
      field("action", &Room::action))
      .named("Room")
      .deny_unknown();
}

// The plan name and revision stay readable after redaction, since just the content inside a write
// or an append is cleared.
inline auto json_record(base::json::tag<Plan>) {
  return base::json::record<Plan>(
      field("name", &Plan::name),
      field("expected_revision", &Plan::expected_revision),
      field("action", &Plan::action))
      .named("Plan")
      .deny_unknown();
}

// Action and form are the two fields in the action vocabulary marked or_default, so a panel
// command may leave them out. A missing form reads as an empty one; withholds_input is then false
// and the command is stored whole.
inline auto json_record(base::json::tag<PluginPanel>) {
  return base::json::record<PluginPanel>(
      field("plugin", &PluginPanel::plugin),
      field("action", &PluginPanel::action).or_default(),
      field("form", &PluginPanel::form).or_default())
      .named("PluginPanel")
      .deny_unknown();
}

inline auto json_record(base::json::tag<ProviderSetting>) {
  return base::json::record<ProviderSetting>(
      field("agent", &ProviderSetting::agent),
      field("generation", &ProviderSetting::generation),
      field("expected_revision", &ProviderSetting::expected_revision),
      field("setting", &ProviderSetting::setting),
      field("value", &ProviderSetting::value))
      .named("ProviderSetting")
      .deny_unknown();
}

// The terminal is named here once for its seven actions. There is no revision beside it, so an
// action that depends on earlier state carries that state itself, as TerminalActivity does.
inline auto json_record(base::json::tag<Terminal>) {
  return base::json::record<Terminal>(
      field("terminal", &Terminal::terminal),
      field("action", &Terminal::action))
      .named("Terminal")
      .deny_unknown();
}

inline auto json_record(base::json::tag<Message>) {
  return base::json::record<Message>(
      field("agent", &Message::agent),
      field("generation", &Message::generation),
      field("text", &Message::text))
      .named("Message")
      .deny_unknown();
}

// This wraps a manager command whose own operation is looked at by is_domain_action, so the
// "manager" tag alone does not settle how the action is classed.
inline auto json_record(base::json::tag<Manager>) {
  return base::json::record<Manager>(
      field("command", &Manager::command))
      .named("Manager")
      .deny_unknown();
}

inline auto json_record(base::json::tag<Role>) {
  return base::json::record<Role>(
      field("scope", &Role::scope),
      field("expected_revision", &Role::expected_revision),
      field("agent", &Role::agent),
      field("policy", &Role::policy))
      .named("Role")
      .deny_unknown();
}

inline auto json_record(base::json::tag<RoleRunning>) {
  return base::json::record<RoleRunning>(
      field("agent", &RoleRunning::agent),
      field("expected_revision", &RoleRunning::expected_revision),
      field("running", &RoleRunning::running))
      .named("RoleRunning")
      .deny_unknown();
}

inline auto json_record(base::json::tag<AgentControl>) {
  return base::json::record<AgentControl>(
      field("agent", &AgentControl::agent),
      field("generation", &AgentControl::generation),
      field("interrupt", &AgentControl::interrupt))
      .named("AgentControl")
      .deny_unknown();
}

inline auto json_record(base::json::tag<TaskControl>) {
  return base::json::record<TaskControl>(
      field("agent", &TaskControl::agent),
      field("generation", &TaskControl::generation),
      field("task", &TaskControl::task),
      field("background", &TaskControl::background))
      .named("TaskControl")
      .deny_unknown();
}

// Redaction empties choice; agent, generation, request and binding remain, so the receipt shows
// which request was answered but not how.
inline auto json_record(base::json::tag<Approval>) {
  return base::json::record<Approval>(
      field("agent", &Approval::agent),
      field("generation", &Approval::generation),
      field("request", &Approval::request),
      field("binding", &Approval::binding),
      field("choice", &Approval::choice))
      .named("Approval")
      .deny_unknown();
}
// Both lists follow the order of the alternatives in PlanAction: the first gives the tags used in
// JSON, the second the names used in refusals. Adding an alternative means adding to both lists at
// the same position.
inline auto json_variant(base::json::tag<PlanAction>) {
  return base::json::tagged_with_array_form<PlanAction>("action", {"write", "append", "delete"}, "PlanAction",
                                                        {"Write", "Append", "Delete"});
}

inline auto json_variant(base::json::tag<RoomAction>) {
  return base::json::tagged_with_array_form<RoomAction>(
      "action", {"create", "rename", "seats", "place", "tidy", "delete"}, "RoomAction",
      {"Create", "Rename", "Seats", "Place", "Tidy", "Delete"});
}

// Restart, remove and stop stand at positions 2, 3 and 6 and have the same empty shape, so a slip
// in this order is not caught by their members.
inline auto json_variant(base::json::tag<TerminalAction>) {
  return base::json::tagged_with_array_form<TerminalAction>(
      "action", {"activity", "metadata", "restart", "remove", "input", "resize", "stop"}, "TerminalAction",
      {"Activity", "Metadata", "Restart", "Remove", "Input", "Resize", "Stop"});
}

// The tag is "action", and none of the eight connection records declares a member of that name, so
// tag and data stay distinct. Keep it so when adding a record.
inline auto json_variant(base::json::tag<ConnectionAction>) {
  return base::json::tagged_with_array_form<ConnectionAction>(
      "action", {"pair", "reconnect", "disconnect", "forget", "close_session", "deny", "remove", "regrant"},
      "ConnectionAction", {"Pair", "Reconnect", "Disconnect", "Forget", "CloseSession", "Deny", "Remove", "Regrant"});
}

inline auto json_variant(base::json::tag<ProviderSessionAction>) {
  return base::json::tagged_with_array_form<ProviderSessionAction>(
      "action", {"acp_create", "acp_retry", "retry_resume", "create", "disable_coordination"}, "ProviderSessionAction",
      {"AcpCreate", "AcpRetry", "RetryResume", "Create", "DisableCoordination"});
}

// The list is spelled once and used twice, for the operations table and for the JSON tags, so the
// name that operation() returns and the tag in the text can't drift apart. Its order has to be
// that of the alternatives in Action.
#define LOOMHALL_ACTION_OPERATIONS \
    "agent_specialties",   "agent_placement",   "collaboration",       "account_policy", \
    "agent_startup",       "saved_agent",       "forget_terminal_profile", "provider_session", \
    "delete_workspace",    "agent_presentation", "archive_completed",  "recover_field_plan", \
    "link_existing_plan",  "task_field",        "pause_workspace",     "template_from_agent", \
    "register_connection", "switch_account",    "provider_maintenance", "enable_queued_work", \
    "retire_agent",        "workspace_settings", "start_terminal",     "delivery", \
    "cancel_launch",       "resume_history",    "start_agent",         "connection", \
    "room",                "plan",              "plugin_panel",        "provider_setting", \
    "terminal",            "message",           "manager",             "role", \
    "role_running",        "agent_control",     "task_control",        "approval"

// The size is written out to match the 40 names. A longer list would not compile; a shorter one
// would compile and leave empty names at the end.
constexpr std::array<std::string_view, 40> operations = {LOOMHALL_ACTION_OPERATIONS};

// The tag here is "operation" because several alternatives, Room and Terminal among them, already
// have a member called "action". No alternative declares "operation" as a member of its own.
inline auto json_variant(base::json::tag<Action>) {
  // The variants' own names, in the same order, for the refusal of a short array.
  return base::json::tagged_with_array_form<Action>(
      "operation", {LOOMHALL_ACTION_OPERATIONS}, "Action",
      {"AgentSpecialties", "AgentPlacement", "Collaboration", "AccountPolicy", "AgentStartup", "SavedAgent",
       "ForgetTerminalProfile", "ProviderSession", "DeleteWorkspace", "AgentPresentation", "ArchiveCompleted",
       "RecoverFieldPlan", "LinkExistingPlan", "TaskField", "PauseWorkspace", "TemplateFromAgent", "RegisterConnection",
       "SwitchAccount", "ProviderMaintenance", "EnableQueuedWork", "RetireAgent", "WorkspaceSettings", "StartTerminal",
       "Delivery", "CancelLaunch", "ResumeHistory", "StartAgent", "Connection", "Room", "Plan", "PluginPanel",
       "ProviderSetting", "Terminal", "Message", "Manager", "Role", "RoleRunning", "AgentControl", "TaskControl",
       "Approval"});
}

// The position of the held alternative selects the name: ArchiveCompleted is at index 10, and
// operations[10] is "archive_completed". The action must hold a value, since a valueless variant
// reports an index far outside the table. The view returned points at a string literal, so it
// outlives the action.
std::string_view operation(const Action& action) { return operations[action.index()]; }

// Manager is handled first because its answer depends on the command inside it. The other kinds
// are decided by type alone, and one that is not listed gives false.
bool is_domain_action(const Action& action) {
  if (const auto* m = std::get_if<Manager>(&action)) {
    // A manager command counts unless it is a plan link or a plan status, so a new manager
    // operation is a domain action by default.
    return !std::holds_alternative<manager::ManagerCommand::PlanLink>(m->command.operation) &&
           !std::holds_alternative<manager::ManagerCommand::PlanStatus>(m->command.operation);
  }
  // Here the default runs the other way: a new alternative of Action is not a domain action until
  // it is added to this list.
  return std::holds_alternative<ArchiveCompleted>(action) || std::holds_alternative<PauseWorkspace>(action) ||
         std::holds_alternative<Delivery>(action) || std::holds_alternative<CancelLaunch>(action) ||
         std::holds_alternative<Message>(action) || std::holds_alternative<Role>(action) ||
         std::holds_alternative<RoleRunning>(action);
}

// This uses the same reader and the same form_member argument as read_command, so repeated keys
// are treated alike in an action read alone and in one read inside a command.
base::Result<Action> read_action(std::string_view text) { return base::json::read_keeping_last_in<Action>(text, form_member); }

}  // namespace workspace_commands

// These stand after the definitions above because the codecs need those json_record and
// json_variant functions, which argument-dependent lookup finds through the namespace of the
// tagged type.
BASE_JSON_DEFINE_CODEC(workspace_commands::Action)
BASE_JSON_DEFINE_CODEC(workspace_commands::PlanAction)
BASE_JSON_DEFINE_CODEC(workspace_commands::RoomAction)
BASE_JSON_DEFINE_CODEC(workspace_commands::TerminalAction)
BASE_JSON_DEFINE_CODEC(workspace_commands::ConnectionAction)
BASE_JSON_DEFINE_CODEC(workspace_commands::ProviderSessionAction)
