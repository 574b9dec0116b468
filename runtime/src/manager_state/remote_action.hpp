#pragma once
// The workspace action vocabulary: every change that a person asks of a workspace, from the host's
// own views or from a signed-in device, as one `Action` of 40 variants tagged by "operation".
//
// Reading is strict (unknown, repeated and missing keys are refused; variants and nested actions
// without keys drop further keys); writing always gives every key in one fixed order, so that one
// action always gives the same bytes: command digests and replay detection depend on it. Free-form
// members are written in a canonical order too: the specialties of `AgentSpecialties` as a set, the
// form of `PluginPanel` sorted by key and the connection record of `RegisterConnection` with the
// keys of every object sorted.
//
// The header holds records only and lives with the manager state, which keeps commands in its
// receipt ledger; the workspace commands above build on it, and nothing here reaches the manager
// engine.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "collaboration_graph/collaboration_graph.hpp"
#include "manager_state/command.hpp"
#include "manager_state/engine_records.hpp"
#include "manager_state/role_records.hpp"
#include "manager_state/task_records.hpp"
#include "plans_index/records.hpp"
#include "structured/structured.hpp"

namespace workspace_commands {

using base::AgentId;
using base::WorkspaceId;

// A JSON value written with the keys of every object in byte order, so that equal values give
// equal text whatever order they were read in.
struct SortedJson {
  base::json::Value value;
  bool operator==(const SortedJson&) const = default;
};

// --- nested actions ---

struct PlanWrite {
  std::string content;
  bool operator==(const PlanWrite&) const = default;
};
struct PlanAppend {
  std::string content;
  bool operator==(const PlanAppend&) const = default;
};
struct PlanDelete {
  bool operator==(const PlanDelete&) const = default;
};
using PlanAction = std::variant<PlanWrite, PlanAppend, PlanDelete>;

struct RoomCreate {
  std::string name;
  bool operator==(const RoomCreate&) const = default;
};
struct RoomRename {
  std::uint64_t group = 0;
  std::string name;
  bool operator==(const RoomRename&) const = default;
};
struct RoomSeats {
  std::uint64_t group = 0;
  std::uint64_t count = 0;
  bool operator==(const RoomSeats&) const = default;
};
struct RoomPlace {
  std::uint64_t group = 0;
  std::array<float, 4> frame{};  // x, y, width, height
  bool operator==(const RoomPlace&) const = default;
};
struct RoomTidy {
  bool operator==(const RoomTidy&) const = default;
};
struct RoomDelete {
  std::uint64_t group = 0;
  bool operator==(const RoomDelete&) const = default;
};
using RoomAction = std::variant<RoomCreate, RoomRename, RoomSeats, RoomPlace, RoomTidy, RoomDelete>;

struct TerminalActivity {
  std::string expected;
  std::string value;
  bool operator==(const TerminalActivity&) const = default;
};
struct TerminalMetadata {
  std::string expected_name;
  std::string name;
  std::uint64_t expected_group = 0;
  std::uint64_t group = 0;
  bool operator==(const TerminalMetadata&) const = default;
};
struct TerminalRestart {
  bool operator==(const TerminalRestart&) const = default;
};
struct TerminalRemove {
  bool operator==(const TerminalRemove&) const = default;
};
struct TerminalInput {
  std::vector<std::uint8_t> bytes;
  bool operator==(const TerminalInput&) const = default;
};
struct TerminalResize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const TerminalResize&) const = default;
};
struct TerminalStop {
  bool operator==(const TerminalStop&) const = default;
};
using TerminalAction = std::variant<TerminalActivity, TerminalMetadata, TerminalRestart, TerminalRemove, TerminalInput,
                                    TerminalResize, TerminalStop>;

struct ConnectionPair {
  std::string endpoint;
  std::string token;  // a secret: never kept in the receipt ledger
  std::optional<std::string> expires;
  bool operator==(const ConnectionPair&) const = default;
};
struct ConnectionReconnect {
  bool operator==(const ConnectionReconnect&) const = default;
};
struct ConnectionDisconnect {
  bool operator==(const ConnectionDisconnect&) const = default;
};
struct ConnectionForget {
  bool operator==(const ConnectionForget&) const = default;
};
struct ConnectionCloseSession {
  std::uint64_t agent = 0;
  bool operator==(const ConnectionCloseSession&) const = default;
};
struct ConnectionDeny {
  std::uint64_t agent = 0;
  bool operator==(const ConnectionDeny&) const = default;
};
struct ConnectionRemove {
  std::uint64_t agent = 0;
  bool operator==(const ConnectionRemove&) const = default;
};
struct ConnectionRegrant {
  std::uint64_t agent = 0;
  bool operator==(const ConnectionRegrant&) const = default;
};
using ConnectionAction = std::variant<ConnectionPair, ConnectionReconnect, ConnectionDisconnect, ConnectionForget,
                                      ConnectionCloseSession, ConnectionDeny, ConnectionRemove, ConnectionRegrant>;

struct SessionAcpCreate {
  bool operator==(const SessionAcpCreate&) const = default;
};
struct SessionAcpRetry {
  bool operator==(const SessionAcpRetry&) const = default;
};
struct SessionRetryResume {
  bool operator==(const SessionRetryResume&) const = default;
};
struct SessionCreate {
  std::string model;
  bool allow_edits = false;
  bool coordination = false;
  bool operator==(const SessionCreate&) const = default;
};
struct SessionDisableCoordination {
  bool operator==(const SessionDisableCoordination&) const = default;
};
using ProviderSessionAction =
    std::variant<SessionAcpCreate, SessionAcpRetry, SessionRetryResume, SessionCreate, SessionDisableCoordination>;

// --- the 40 variants, in table order ---

struct AgentSpecialties {
  std::uint64_t agent = 0;
  std::set<collaboration_graph::Specialty> roles;
  std::string expected_revision;
  bool operator==(const AgentSpecialties&) const = default;
};
struct AgentPlacement {
  std::uint64_t agent = 0;
  std::uint64_t group = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::string expected_revision;
  bool operator==(const AgentPlacement&) const = default;
};
struct Collaboration {
  std::string expected_revision;
  collaboration_graph::Graph graph;
  bool operator==(const Collaboration&) const = default;
};
struct AccountPolicy {
  std::uint64_t agent = 0;
  std::uint64_t generation = 0;
  std::string expected_revision;
  bool automatic = false;
  bool allow_paid = false;
  std::vector<std::uint64_t> eligible;
  bool reset_attempts = false;
  bool operator==(const AccountPolicy&) const = default;
};
struct AgentStartup {
  std::uint64_t agent = 0;
  std::string expected_profile;
  bool enabled = false;
  bool operator==(const AgentStartup&) const = default;
};
struct SavedAgent {
  std::uint64_t agent = 0;
  std::string expected_profile;
  bool remove = false;
  bool operator==(const SavedAgent&) const = default;
};
struct ForgetTerminalProfile {
  std::string name;
  std::string expected_profile;
  bool operator==(const ForgetTerminalProfile&) const = default;
};
struct ProviderSession {
  std::uint64_t agent = 0;
  std::uint64_t generation = 0;
  std::string expected_revision;
  ProviderSessionAction action;
  bool operator==(const ProviderSession&) const = default;
};
struct DeleteWorkspace {
  std::string expected_revision;
  bool operator==(const DeleteWorkspace&) const = default;
};
struct AgentPresentation {
  std::uint64_t agent = 0;
  std::uint64_t generation = 0;
  std::string expected_name;
  std::string name;
  std::uint64_t expected_group = 0;
  std::uint64_t group = 0;
  bool operator==(const AgentPresentation&) const = default;
};
// Archive the workspace's completed tasks and settled deliveries.
struct ArchiveCompleted {
  bool operator==(const ArchiveCompleted&) const = default;
};
struct RecoverFieldPlan {
  std::string name;
  std::string plan_revision;
  bool relink = false;
  bool operator==(const RecoverFieldPlan&) const = default;
};
struct LinkExistingPlan {
  std::uint64_t task = 0;
  std::uint64_t expected_revision = 0;
  std::string name;
  plans_index::PlanLinkRole role = plans_index::PlanLinkRole::ImplementationSpec;
  plans_index::PlanLinkRequirement requirement = plans_index::PlanLinkRequirement::Required;
  bool operator==(const LinkExistingPlan&) const = default;
};
struct TaskField {
  std::uint64_t task = 0;
  std::uint64_t expected_revision = 0;
  manager::TaskField field = manager::TaskField::Description;
  std::optional<std::string> title;
  bool operator==(const TaskField&) const = default;
};
// Pause every manager role of the workspace, as the sender saw them: (agent id, role revision).
struct PauseWorkspace {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> roles;
  bool operator==(const PauseWorkspace&) const = default;
};
struct TemplateFromAgent {
  std::uint64_t agent = 0;
  std::uint64_t generation = 0;
  std::string name;
  std::string expected_revision;
  bool operator==(const TemplateFromAgent&) const = default;
};
struct RegisterConnection {
  SortedJson config;  // a secret-bearing record: only its "workspaceId" is kept in the ledger
  bool operator==(const RegisterConnection&) const = default;
};
struct SwitchAccount {
  std::uint64_t agent = 0;
  std::uint64_t generation = 0;
  std::uint64_t account = 0;
  bool operator==(const SwitchAccount&) const = default;
};
struct ProviderMaintenance {
  std::uint64_t agent = 0;
  std::uint64_t generation = 0;
  bool restart = false;
  bool operator==(const ProviderMaintenance&) const = default;
};
struct EnableQueuedWork {
  std::uint64_t agent = 0;
  std::uint64_t generation = 0;
  bool operator==(const EnableQueuedWork&) const = default;
};
struct RetireAgent {
  std::uint64_t agent = 0;
  std::uint64_t generation = 0;
  bool operator==(const RetireAgent&) const = default;
};
struct WorkspaceSettings {
  std::string name;
  std::string directory;
  std::string expected_revision;
  bool operator==(const WorkspaceSettings&) const = default;
};
struct StartTerminal {
  std::uint64_t group = 0;
  std::string name;
  std::string executable;
  std::vector<std::string> args;
  bool save = false;
  std::string expected_revision;
  bool operator==(const StartTerminal&) const = default;
};
// Retry an uncertain delivery, or cancel a queued one.
struct Delivery {
  std::uint64_t delivery = 0;
  manager::DeliveryState expected_state = manager::DeliveryState::Queued;
  std::optional<std::uint64_t> expected_task_revision;
  bool retry = false;
  std::string reason;
  bool operator==(const Delivery&) const = default;
};
// Cancel a launch still waiting for admission.
struct CancelLaunch {
  std::uint64_t launch = 0;
  bool operator==(const CancelLaunch&) const = default;
};
struct ResumeHistory {
  std::string record;
  bool operator==(const ResumeHistory&) const = default;
};
struct StartAgent {
  std::uint64_t group = 0;
  structured::ProviderKind provider = structured::ProviderKind::Codex;
  std::optional<std::uint64_t> account;
  std::string expected_revision;
  bool operator==(const StartAgent&) const = default;
};
struct Connection {
  std::string connection;
  std::string expected_revision;
  ConnectionAction action;
  bool operator==(const Connection&) const = default;
};
struct Room {
  std::string expected_revision;
  RoomAction action;
  bool operator==(const Room&) const = default;
};
struct Plan {
  std::string name;
  std::optional<std::string> expected_revision;
  PlanAction action;
  bool operator==(const Plan&) const = default;
};
struct PluginPanel {
  std::uint64_t plugin = 0;
  std::string action;
  std::map<std::string, base::json::Value> form;  // written sorted by key
  bool operator==(const PluginPanel&) const = default;
};
struct ProviderSetting {
  std::uint64_t agent = 0;
  std::uint64_t generation = 0;
  std::string expected_revision;
  std::string setting;
  std::string value;
  bool operator==(const ProviderSetting&) const = default;
};
struct Terminal {
  std::uint64_t terminal = 0;
  TerminalAction action;
  bool operator==(const Terminal&) const = default;
};
// A person's message to an agent, as typed.
struct Message {
  AgentId agent;
  std::uint64_t generation = 0;
  std::string text;
  bool operator==(const Message&) const = default;
};
// One manager command, as the user.
struct Manager {
  manager::ManagerCommand command;
  bool operator==(const Manager&) const = default;
};
// Assign, replace or remove the manager of a scope, or change its policy.
struct Role {
  manager::ManagerScope scope;
  std::uint64_t expected_revision = 0;
  std::optional<AgentId> agent;
  std::optional<manager::ManagerPolicy> policy;
  bool operator==(const Role&) const = default;
};
// Start or pause one manager role.
struct RoleRunning {
  AgentId agent;
  std::uint64_t expected_revision = 0;
  bool running = false;
  bool operator==(const RoleRunning&) const = default;
};
struct AgentControl {
  std::uint64_t agent = 0;
  std::uint64_t generation = 0;
  bool interrupt = false;
  bool operator==(const AgentControl&) const = default;
};
struct TaskControl {
  std::uint64_t agent = 0;
  std::uint64_t generation = 0;
  std::string task;
  bool background = false;
  bool operator==(const TaskControl&) const = default;
};
struct Approval {
  std::uint64_t agent = 0;
  std::uint64_t generation = 0;
  std::string request;
  std::string binding;
  std::string choice;  // never kept in the receipt ledger
  bool operator==(const Approval&) const = default;
};

// The 40 workspace actions; the index of each alternative is its position in the vocabulary.
using Action = std::variant<AgentSpecialties, AgentPlacement, Collaboration, AccountPolicy, AgentStartup, SavedAgent,
                            ForgetTerminalProfile, ProviderSession, DeleteWorkspace, AgentPresentation,
                            ArchiveCompleted, RecoverFieldPlan, LinkExistingPlan, TaskField, PauseWorkspace,
                            TemplateFromAgent, RegisterConnection, SwitchAccount, ProviderMaintenance,
                            EnableQueuedWork, RetireAgent, WorkspaceSettings, StartTerminal, Delivery, CancelLaunch,
                            ResumeHistory, StartAgent, Connection, Room, Plan, PluginPanel, ProviderSetting, Terminal,
                            Message, Manager, Role, RoleRunning, AgentControl, TaskControl, Approval>;

// The "operation" tag of an action.
std::string_view operation(const Action& action);

// The eight actions that change the manager state directly; every other one is the host's own
// operation, and so are the manager commands "plan_link" and "plan_status".
bool is_domain_action(const Action& action);

// Reads an action from JSON text (strict: duplicate keys are refused) or from a parsed value.
base::Result<Action> read_action(std::string_view text);

}  // namespace workspace_commands

template <>
struct base::json::Codec<workspace_commands::SortedJson> {
  static constexpr std::string_view expecting = "any valid JSON value";
  static bool read(const Value& v, workspace_commands::SortedJson& out, ReadContext&) {
    out.value = v;
    sort_keys(out.value);
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const workspace_commands::SortedJson& x) {
    Value sorted = x.value;
    sort_keys(sorted);
    s.value(sorted);
  }
};
BASE_JSON_DECLARED_CODEC(workspace_commands::Action);
BASE_JSON_DECLARED_CODEC(workspace_commands::PlanAction);
BASE_JSON_DECLARED_CODEC(workspace_commands::RoomAction);
BASE_JSON_DECLARED_CODEC(workspace_commands::TerminalAction);
BASE_JSON_DECLARED_CODEC(workspace_commands::ConnectionAction);
BASE_JSON_DECLARED_CODEC(workspace_commands::ProviderSessionAction);
