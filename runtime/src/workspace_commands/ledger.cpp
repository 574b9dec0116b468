// Admission of a viewer's command, the target checks and the exactly-once record in the ledger.

#include <algorithm>

#include "base/hash.hpp"
#include "plans/names.hpp"
#include "workspace_commands/workspace_commands.hpp"

namespace workspace_commands {

namespace {

using manager::ManagerSnapshot;

// One sentence answers each failed lookup in validate_target, so the reply does not tell which of
// the identifiers was missing, in another workspace or of another generation.
constexpr std::string_view outside_target = "Target is outside the admitted workspace or changed generation";

// Plain ASCII ranges rather than std::isalnum, whose answer depends on the C locale.
bool valid_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The lookups of the target check, always within the admitted workspace.
struct Lookups {
  // Borrowed, not copied: a Lookups and the pointers that agent() returns are good only while the
  // snapshot lives and its agents stay unchanged.
  const ManagerSnapshot& s;
  WorkspaceId w;

  // An identifier alone does not match: the record must also belong to w, so an agent of another
  // workspace looks the same as a missing one. An empty "also" converts to false and is skipped,
  // which leaves just those two conditions.
  const manager::AgentRecord* agent(std::uint64_t id, const std::function<bool(const manager::AgentRecord&)>& also =
                                                          nullptr) const {
    for (const manager::AgentRecord& a : s.agents)
      if (a.id.value == id && a.workspace_id == w && (!also || also(a))) return &a;
    return nullptr;
  }
  bool has_agent(std::uint64_t id) const { return agent(id) != nullptr; }
  // Ignores whether the agent is active, so RetireAgent and AgentPresentation can still name a
  // stopped one; the generation keeps out a command meant for an earlier or later run.
  bool agent_of_generation(std::uint64_t id, std::uint64_t generation) const {
    return agent(id, [&](const manager::AgentRecord& a) { return a.generation == generation; }) != nullptr;
  }
  bool live_agent(std::uint64_t id, std::uint64_t generation) const {
    return agent(id, [&](const manager::AgentRecord& a) { return a.generation == generation && a.is_active(); }) !=
           nullptr;
  }
  // Tests the record's active field itself, where live_agent asks is_active(). AccountPolicy and
  // ProviderSession go through this one, so the two are not to be swapped without looking at
  // is_active().
  bool active_flag_agent(std::uint64_t id, std::uint64_t generation) const {
    return agent(id, [&](const manager::AgentRecord& a) { return a.generation == generation && a.active; }) != nullptr;
  }
  bool room(std::uint64_t id) const {
    return std::any_of(s.groups.begin(), s.groups.end(),
                       [&](const manager::GroupRecord& g) { return g.id.value == id && g.workspace_id == w; });
  }
  bool task(std::uint64_t id) const {
    return std::any_of(s.tasks.begin(), s.tasks.end(),
                       [&](const manager::ManagedTask& t) { return t.id.value == id && t.workspace_id == w; });
  }
  bool delivery(std::uint64_t id) const {
    return std::any_of(s.deliveries.begin(), s.deliveries.end(),
                       [&](const manager::Delivery& d) { return d.id == id && d.workspace_id == w; });
  }
  // With a room the template must belong to that room; without one, a template from any room of
  // the workspace will do.
  bool template_in(std::uint64_t id, std::optional<std::uint64_t> room_id) const {
    return std::any_of(s.templates.begin(), s.templates.end(), [&](const manager::WorkerTemplate& t) {
      return t.id == id && t.workspace_id == w && (!room_id || t.group_id.value == *room_id);
    });
  }
};

// Checks the identifiers inside a manager operation. An optional identifier is looked up only when
// it is present, and an empty dependency list passes because all_of holds for an empty range.
bool manager_target(const Lookups& at, const manager::ManagerCommand& command) {
  using Cmd = manager::ManagerCommand;
  return std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, Cmd::CreateTask>) {
          return at.room(op.group_id.value) && (!op.reviewer_id || at.has_agent(op.reviewer_id->value)) &&
                 (!op.parent_task_id || at.task(op.parent_task_id->value)) &&
                 std::all_of(op.dependencies.begin(), op.dependencies.end(),
                             [&](const auto& d) { return at.task(d.value); });
        } else if constexpr (std::is_same_v<Op, Cmd::AssignTask>) {
          return at.task(op.task_id.value) && at.has_agent(op.agent_id.value);
        } else if constexpr (std::is_same_v<Op, Cmd::LaunchWorker>) {
          // The template is tied to the room of the launch: a template of room 3 is refused for a
          // launch into room 4, even when both rooms are in this workspace.
          return at.room(op.group_id.value) && (!op.task_id || at.task(op.task_id->value)) &&
                 at.template_in(op.template_id, op.group_id.value);
        } else if constexpr (std::is_same_v<Op, Cmd::ReviewResult> || std::is_same_v<Op, Cmd::CancelTask> ||
                             std::is_same_v<Op, Cmd::AmendTask> || std::is_same_v<Op, Cmd::TaskLifecycle> ||
                             std::is_same_v<Op, Cmd::PlanLink>) {
          return at.task(op.task_id.value);
        } else if constexpr (std::is_same_v<Op, Cmd::PlanStatus>) {
          // This operation carries a workspace identifier of its own, which has to agree with the
          // admitted one before its optional owner is looked up.
          return op.workspace_id == at.w && (!op.owner_group_id || at.room(op.owner_group_id->value));
        } else {
          return false;  // a person never sends a message, a result or a call for help as an agent
        }
      },
      command.operation);
}

// Checks the scope first, then what depends on it. Each alternative of the scope variant must have
// a workspace_id member, or the visit does not compile.
bool role_target(const Lookups& at, const Role& a) {
  const WorkspaceId of = std::visit([](const auto& scope) { return scope.workspace_id; }, a.scope);
  if (of != at.w) return false;
  // Stays empty for a scope that is not a group; the allowed templates below may then come from
  // any room of the workspace, while a group scope limits them to its own room.
  std::optional<std::uint64_t> room;
  if (const auto* group = std::get_if<manager::GroupScope>(&a.scope)) {
    if (!at.room(group->group_id.value)) return false;
    room = group->group_id.value;
  }
  if (a.agent && !at.has_agent(a.agent->value)) return false;
  if (a.policy) {
    if (a.policy->objective_task_id && !at.task(a.policy->objective_task_id->value)) return false;
    for (std::uint64_t t : a.policy->allowed_templates)
      if (!at.template_in(t, room)) return false;
  }
  return true;
}

// Tests the form only, 64 hexadecimal digits in either case. Whether such a history record exists
// is not looked up here.
bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// "workspaceId" written as a plain non-negative integer equal to the workspace.
bool config_names(const base::json::Value& config, WorkspaceId w) {
  if (!config.is_object()) return false;
  const base::json::Value* id = config.get_object().if_contains("workspaceId");
  if (!id) return false;
  // The JSON value may hold the same number as unsigned or as signed, so both kinds are accepted.
  // Anything else, such as the text "7", is refused.
  if (id->is_uint64()) return id->get_uint64() == w.value;
  // The sign is tested before the cast, since -1 would otherwise turn into 18446744073709551615
  // and could equal a real unsigned value.
  return id->is_int64() && id->get_int64() >= 0 && static_cast<std::uint64_t>(id->get_int64()) == w.value;
}

// Picks the check by the action's type at compile time. The chain ends in a static_assert, so a
// new alternative of Action stops the build until someone decides how its target is checked;
// manager_target, by contrast, refuses operations it does not list.
bool target_holds(const Lookups& at, const Action& action) {
  return std::visit(
      [&](const auto& a) -> bool {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, AgentSpecialties> || std::is_same_v<A, AgentStartup>) {
          return at.has_agent(a.agent);
        } else if constexpr (std::is_same_v<A, AgentPlacement>) {
          // The agent must already be recorded in the group that the action names; a group that
          // exists but is not the agent's own is refused.
          return at.room(a.group) &&
                 at.agent(a.agent, [&](const manager::AgentRecord& r) { return r.group_id.value == a.group; });
        } else if constexpr (std::is_same_v<A, Collaboration>) {
          return a.graph.validate_with(nullptr, [&](AgentId agent) { return at.has_agent(agent.value); }).has_value();
        } else if constexpr (std::is_same_v<A, AccountPolicy> || std::is_same_v<A, ProviderSession>) {
          return at.active_flag_agent(a.agent, a.generation);
        } else if constexpr (std::is_same_v<A, SavedAgent> || std::is_same_v<A, ForgetTerminalProfile> ||
                             std::is_same_v<A, DeleteWorkspace> || std::is_same_v<A, ArchiveCompleted> ||
                             std::is_same_v<A, RecoverFieldPlan> || std::is_same_v<A, WorkspaceSettings>) {
          return true;
        } else if constexpr (std::is_same_v<A, AgentPresentation>) {
          return at.room(a.group) && at.agent_of_generation(a.agent, a.generation);
        } else if constexpr (std::is_same_v<A, LinkExistingPlan> || std::is_same_v<A, TaskField>) {
          return at.task(a.task);
        } else if constexpr (std::is_same_v<A, PauseWorkspace>) {
          // The size is tested first, so at most 128 agents are looked up, each by a scan over the
          // snapshot's agents. An empty list of roles passes.
          return a.roles.size() <= 128 &&
                 std::all_of(a.roles.begin(), a.roles.end(), [&](const auto& r) { return at.has_agent(r.first); });
        } else if constexpr (std::is_same_v<A, TemplateFromAgent> || std::is_same_v<A, SwitchAccount> ||
                             std::is_same_v<A, ProviderMaintenance> || std::is_same_v<A, EnableQueuedWork> ||
                             std::is_same_v<A, ProviderSetting> || std::is_same_v<A, AgentControl> ||
                             std::is_same_v<A, TaskControl> || std::is_same_v<A, Approval>) {
          return at.live_agent(a.agent, a.generation);
        } else if constexpr (std::is_same_v<A, Message>) {
          return at.live_agent(a.agent.value, a.generation);
        } else if constexpr (std::is_same_v<A, RegisterConnection>) {
          return config_names(a.config.value, at.w);
        } else if constexpr (std::is_same_v<A, RetireAgent>) {
          return at.agent_of_generation(a.agent, a.generation);
        } else if constexpr (std::is_same_v<A, StartTerminal> || std::is_same_v<A, StartAgent>) {
          return at.room(a.group);
        } else if constexpr (std::is_same_v<A, Delivery>) {
          return at.delivery(a.delivery);
        } else if constexpr (std::is_same_v<A, CancelLaunch>) {
          // The intent is matched by its identifier and its workspace is found through the room of
          // its effect. An intent whose effect is not a LaunchWorker has no such room and does not
          // match.
          return std::any_of(at.s.launches.begin(), at.s.launches.end(), [&](const manager::LaunchIntent& l) {
            const auto* launch = std::get_if<manager::LaunchWorker>(&l.effect);
            return l.id == a.launch && launch && at.room(launch->group_id.value);
          });
        } else if constexpr (std::is_same_v<A, ResumeHistory>) {
          return is_hex64(a.record);
        } else if constexpr (std::is_same_v<A, Connection>) {
          if (a.connection.empty() || a.connection.size() > 256) return false;
          return std::visit(
              [&](const auto& nested) {
                // Decided by member name: a nested action with a member called agent has it looked
                // up, and one without such a member passes. Renaming that member would silently
                // drop the lookup.
                if constexpr (requires { nested.agent; }) return at.has_agent(nested.agent);
                else return true;
              },
              a.action);
        } else if constexpr (std::is_same_v<A, Room>) {
          return std::visit(
              [&](const auto& nested) {
                // The same rule by member name as for Connection, here for a member called group.
                if constexpr (requires { nested.group; }) return at.room(nested.group);
                else return true;
              },
              a.action);
        } else if constexpr (std::is_same_v<A, Plan>) {
          return plans::validate_name(a.name).has_value();
        } else if constexpr (std::is_same_v<A, PluginPanel>) {
          // Bounds the form before it is used: 24 members of at most 32768 bytes each allow 786432
          // bytes of values. A value that is not a string is refused, and get_string() is reached
          // only after is_string() holds.
          return a.plugin != 0 && a.action.size() <= 256 && a.form.size() <= 24 &&
                 std::all_of(a.form.begin(), a.form.end(), [](const auto& member) {
                   return member.second.is_string() && member.second.get_string().size() <= 32768;
                 });
        } else if constexpr (std::is_same_v<A, Terminal>) {
          return a.terminal != 0;
        } else if constexpr (std::is_same_v<A, Manager>) {
          return manager_target(at, a.command);
        } else if constexpr (std::is_same_v<A, Role>) {
          return role_target(at, a);
        } else {
          // Only RoleRunning may reach this branch; any other type that falls through the chain
          // fails to compile here.
          static_assert(std::is_same_v<A, RoleRunning>);
          return at.has_agent(a.agent.value);
        }
      },
      action);
}

}  // namespace

// Judges a command without the snapshot: authority, addressee, lifetime, identity and size, in
// that order, with the first failure returned. It changes nothing, so accept can run it before it
// touches the ledger.
base::Status HumanContext::check(const Command& command, std::uint64_t now_ms, bool authority_current) const {
  // The expiry instant itself is already too late: authority that expires at 5000 is refused when
  // now_ms is 5000 and holds at 4999.
  if (!authority_current || now_ms >= authority_expires_at_ms) return base::fail("Remote authority expired or revoked");
  // The command names the workspace as the remote side knows it, so it is compared with
  // remote_workspace; the member workspace is the host's own number, which the target lookups use.
  if ((command.version != 1 && command.version != 2) || command.workspace != remote_workspace ||
      command.incarnation != incarnation)
    return base::fail("Remote target or incarnation changed");
  const std::optional<std::uint64_t> deadline = command_deadline(command.id);
  // The first comparison guards the subtraction: a deadline of 900 at time 1000 is refused before
  // the unsigned difference could wrap to a huge number. The second keeps out deadlines too far
  // ahead, whose receipts would have to be kept as long.
  if (deadline && (*deadline <= now_ms || *deadline - now_ms > max_deadline_ahead_ms))
    return base::fail("Command expired or exceeds its dispatch window");
  // Version 2 identities carry their deadline; a version 1 identity may go without one, and its
  // receipt is then kept until the ledger's shares and capacity turn new ones away.
  if (!deadline && command.version == 2) return base::fail("Command needs an expiring identity");
  // The test for an empty identity is needed on its own, because all_of accepts an empty string.
  if (command.id.empty() || command.id.size() > max_command_id ||
      !std::all_of(command.id.begin(), command.id.end(), valid_id_character))
    return base::fail("Invalid command identity");
  // The compact text is made only to be measured and is then dropped. A command that cannot be
  // written in that form is refused as well.
  auto text = compact_command(command);
  if (!text) return base::fail(std::move(text).error());
  if (text->size() > max_command_bytes) return base::fail("Command exceeds size limit");
  return base::ok();
}

std::string HumanContext::receipt_key(std::string_view id) const {
  // Qualified because the member of the same name hides the free function; without the namespace
  // the call would find this member and not compile.
  return workspace_commands::receipt_key(principal, device, workspace.value, remote_workspace, id);
}

namespace {

// Builds one JSON array as text, for example ["ann","tablet","ws",7,"inc",DOC], where DOC stands
// for document.key(), added as it is. Writing the parts as JSON keeps neighbours apart, so a comma
// inside one name cannot make two different keys equal.
std::string key_array(std::initializer_list<std::string_view> texts_before, std::optional<std::uint64_t> workspace,
                      std::initializer_list<std::string_view> texts_after, const workspace_document::Document& document) {
  std::string out = "[";
  for (std::string_view text : texts_before) {
    (void)base::json::append_compact(out, text);
    out += ',';
  }
  if (workspace) out += std::to_string(*workspace) + ",";
  for (std::string_view text : texts_after) {
    (void)base::json::append_compact(out, text);
    out += ',';
  }
  out += document.key();
  out += ']';
  return out;
}

}  // namespace

// Holds the device, so each device of a person has a key of its own for the same document.
std::string HumanContext::document_key(const workspace_document::Document& document) const {
  return key_array({principal, device, remote_workspace}, workspace.value, {incarnation}, document);
}

// Leaves the device out: all devices of one person share this key for the same document, workspace
// and incarnation.
std::string HumanContext::projection_key(const workspace_document::Document& document) const {
  return key_array({principal, remote_workspace}, workspace.value, {incarnation}, document);
}

// Scans the ledger for a receipt that matches on the whole binding, not on the identity alone, so
// two devices may use the same identity. The pointer leads into the snapshot and must not be kept
// across a change to remote_commands; null means no receipt.
const Receipt* HumanContext::receipt(const ManagerSnapshot& snapshot, std::string_view id) const {
  for (const Receipt& r : snapshot.remote_commands)
    if (r.is(principal, device, workspace.value, remote_workspace, id)) return &r;
  return nullptr;
}

// Takes the host's own workspace number, not the name the command carries, and trusts that the
// caller has matched the two as check does.
base::Status validate_target(const ManagerSnapshot& snapshot, WorkspaceId workspace, const Command& command) {
  if (!target_holds(Lookups{snapshot, workspace}, command.action)) return base::fail(std::string(outside_target));
  return base::ok();
}

namespace {

constexpr std::string_view device_share_full =
    "This device's share of the command ledger is full (256 receipts); wait for its settled commands to expire";
constexpr std::string_view person_share_full =
    "This person's share of the command ledger is full (1024 receipts); wait for their settled commands to expire";

// Removes the settled receipts past their retention and remembers, per device, the latest
// deadline removed: the host clock may step back, and an identity forgotten here must never be
// admitted again.
void retire_expired(ManagerSnapshot& snapshot, std::uint64_t now_ms) {
  // An unsettled receipt stays however old it is, and so does one without a deadline. The
  // predicate is used twice below and must give the same answer both times, or a receipt could go
  // without leaving its mark in the horizons.
  const auto expired = [&](const Receipt& r) {
    if (!settled(r.outcome)) return false;
    const std::optional<std::uint64_t> deadline = command_deadline(r.id);
    if (!deadline) return false;
    // Stops at the largest value instead of wrapping, since a wrapped sum would be small and the
    // receipt would go at once. With a retention of 500, a deadline of 1000 keeps the receipt
    // through 1500 and drops it from 1501.
    const std::uint64_t until =
        *deadline > UINT64_MAX - receipt_retention_ms ? UINT64_MAX : *deadline + receipt_retention_ms;
    return now_ms > until;
  };
  // Runs before the erase, because the deadlines are read from the receipts about to go. The
  // dereference holds since expired is true only for an identity that has a deadline.
  for (const Receipt& r : snapshot.remote_commands)
    if (expired(r)) snapshot.remote_command_horizons.retire(r.principal, r.device, *command_deadline(r.id));
  snapshot.remote_commands.erase_if(expired);
}

// Receipts stored before digests were keyed hold the plain digest of input they withhold, which a
// guess of that input reproduces; their keyed form still matches a repeat of the command.
void seal_plain_digests(ManagerSnapshot& snapshot, const LedgerKey& key) {
  for (std::size_t i = 0; i < snapshot.remote_commands.size(); ++i) {
    const Receipt& r = snapshot.remote_commands[i];
    // A receipt that retains its payload is skipped, as its digest gives away nothing that the
    // stored command does not. The keyed test makes a second run leave sealed digests alone.
    if (!r.payload_retained && !is_keyed_digest(r.digest))
      snapshot.remote_commands.edit(i).digest = keyed_digest(r.digest, key);
  }
}

// The receipts the context's device holds and those its person holds, on all their devices.
std::pair<std::size_t, std::size_t> held_receipts(const ManagerSnapshot& snapshot, const HumanContext& context) {
  // Each receipt of the device is also one of the person, so the first count cannot exceed the
  // second. Settled and unsettled receipts count alike.
  std::size_t device = 0;
  std::size_t person = 0;
  for (const Receipt& r : snapshot.remote_commands) {
    if (r.principal != context.principal) continue;
    ++person;
    if (r.device == context.device) ++device;
  }
  return {device, person};
}

}  // namespace

// Ends in one of three ways: a refusal, the stored receipt for a repeat, or a new receipt. The
// order of the steps is what makes a command count once. Expiry and sealing run before the later
// refusals, so a failed call may still have changed the snapshot.
base::Result<Receipt> accept(ManagerSnapshot& snapshot, const HumanContext& context, Command command,
                             std::uint64_t now_ms, bool authority_current, const LedgerKey& key) {
  if (auto admitted = context.check(command, now_ms, authority_current); !admitted)
    return base::fail(std::move(admitted).error());
  // Comes before the lookups so that the horizon is up to date and expired receipts no longer use
  // up the shares counted below.
  retire_expired(snapshot, now_ms);
  // The stored digests must be in keyed form before the comparison, as receipt_digest is given the
  // key too.
  seal_plain_digests(snapshot, key);
  auto digested = receipt_digest(command, key);
  if (!digested) return base::fail(std::move(digested).error());
  // A repeat is answered ahead of the horizon, the shares and the target check, so it still gets
  // its receipt when the ledger is full or its target has since gone.
  if (const Receipt* stored = context.receipt(snapshot, command.id)) {
    // Compared in constant time, so the duration does not tell how much of a digest matched. The
    // copy returned carries the outcome recorded so far.
    if (base::constant_time_equal(stored->digest, *digested)) return *stored;
    return base::fail("Command ID already binds a different payload");
  }
  // The admission check passed on a clock that may have stepped back past what retention already
  // forgot. An identity without a deadline is never forgotten, so no horizon applies to it.
  const std::optional<std::uint64_t> deadline = command_deadline(command.id);
  // Equality is refused too: with a horizon of 5000, an identity with deadline 5000 may be the
  // very one that was forgotten, while 5001 is later than any forgotten for this device.
  if (deadline && *deadline <= snapshot.remote_command_horizons.horizon(context.principal, context.device))
    return base::fail("Command expired or exceeds its dispatch window");
  const auto [device_held, person_held] = held_receipts(snapshot, context);
  // The count is taken before the new receipt is added, so a device one below the limit gets its
  // last place and the next new command is refused.
  if (device_held >= max_device_receipts) return base::fail(std::string(device_share_full));
  if (person_held >= max_person_receipts) return base::fail(std::string(person_share_full));
  if (snapshot.remote_commands.size() >= max_ledger_receipts)
    return base::fail("Command ledger is full; retained identities cannot be replayed");
  // Checked before anything is recorded, so a command with a missing target leaves no receipt and
  // its identity stays free for another try.
  if (auto target = validate_target(snapshot, context.workspace, command); !target)
    return base::fail(std::move(target).error());
  // The digest above was taken from the full command; from here on only the redacted form exists
  // and command is moved from.
  auto [stored, retained] = redact(std::move(command));
  // Braces evaluate their parts from left to right, so stored.id is copied before stored is moved
  // two places later. Reordering the fields of Receipt would need care here.
  Receipt receipt{context.principal,
                  context.device,
                  context.workspace.value,
                  context.remote_workspace,
                  stored.id,
                  std::move(*digested),
                  std::move(stored),
                  retained,
                  std::nullopt,
                  Outcome::Accepted,
                  "Durable acceptance pending"};
  // The receipt is now in the snapshot in memory only; nothing here writes it to storage, which is
  // why its text says that durable acceptance is pending.
  snapshot.remote_commands.push_back(receipt);
  return receipt;
}

}  // namespace workspace_commands
