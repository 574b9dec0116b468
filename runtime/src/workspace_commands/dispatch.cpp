// Carrying out an accepted command once, recording a host operation's observed result, and what
// the owner's screen and the viewer read from a receipt.

#include <fmt/format.h>

#include "base/text.hpp"
#include "workspace_commands/workspace_commands.hpp"

namespace workspace_commands {

namespace {

using manager::ManagerSnapshot;

// Scans the ledger by the full five-part receipt identity and calls edit only on the match, so
// other receipts are merely read. Gives null when nothing matches.
Receipt* find(ManagerSnapshot& s, const HumanContext& c, std::string_view id) {
  for (std::size_t i = 0; i < s.remote_commands.size(); ++i)
    if (s.remote_commands[i].is(c.principal, c.device, c.workspace.value, c.remote_workspace, id))
      return &s.remote_commands.edit(i);
  return nullptr;
}

// Whether a host operation's success leaves work going on that the receipt does not follow.
bool queued_on_success(const Action& action) {
  // Chooses between Queued and Completed for finish_external. Saving an agent counts as queued but
  // removing one is complete; likewise a provider session action is queued unless it disables
  // coordination.
  return std::visit(
      [](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, RegisterConnection> || std::is_same_v<A, SwitchAccount> ||
                      std::is_same_v<A, ProviderMaintenance> || std::is_same_v<A, StartTerminal> ||
                      std::is_same_v<A, ResumeHistory> || std::is_same_v<A, StartAgent>) {
          return true;
        } else if constexpr (std::is_same_v<A, SavedAgent>) {
          return !a.remove;
        } else if constexpr (std::is_same_v<A, ProviderSession>) {
          return !std::holds_alternative<SessionDisableCoordination>(a.action);
        } else {
          return false;
        }
      },
      action);
}

// Pending means Queued or Dispatching; a delivery in another state, or an id no longer listed,
// counts as not pending.
bool delivery_pending(const ManagerSnapshot& s, std::uint64_t id) {
  for (const manager::Delivery& d : s.deliveries)
    if (d.id == id && (d.state == manager::DeliveryState::Queued || d.state == manager::DeliveryState::Dispatching))
      return true;
  return false;
}

}  // namespace

std::string cut_detail(std::string detail, std::size_t limit) {
  if (detail.size() <= limit) return detail;
  // Steps back over UTF-8 continuation bytes so a character is never split. With limit 4, "abcé"
  // has 5 bytes and byte 4 continues the "é", so end drops to 3 and "abc" remains.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(detail[end]) & 0xC0) == 0x80) --end;
  detail.resize(end);
  return detail;
}

// Takes a receipt from Accepted to an outcome: checks, then the change, then the record. An error
// result means no outcome was recorded; a refused or failed command still returns its receipt.
base::Result<Receipt> dispatch_domain(manager::ManagerEngine& engine, const HumanContext& context,
                                      std::string_view id, std::uint64_t now_ms, bool authority_current,
                                      bool remote_administration) {
  const Receipt* found = context.receipt(engine.snapshot(), id);
  if (!found) return base::fail("Unknown command");
  // A repeated call gets the stored receipt back, which keeps the action from being applied twice.
  if (found->outcome != Outcome::Accepted) return *found;
  // Copied because the steps below edit or replace the snapshot that found points into.
  const Command command = found->command;

  auto refuse = [&](std::string sentence) -> Receipt {
    Receipt& r = *find(engine.host_snapshot(), context, id);
    r.outcome = Outcome::Refused;
    r.detail = cut_detail(std::move(sentence));
    return r;
  };
  // These three checks run before the action touches the engine, so a refusal needs no rollback.
  // Their order decides which sentence the viewer sees.
  if (auto admitted = context.check(command, now_ms, authority_current); !admitted)
    return refuse(std::move(admitted).error());
  if (auto target = validate_target(engine.snapshot(), context.workspace, command); !target)
    return refuse(std::move(target).error());
  if (!remote_administration) return refuse("Host workspace edits are disabled");

  // Taken while the receipt is still Accepted, so restoring it undoes the action but keeps the
  // receipt.
  const ManagerSnapshot rollback = engine.snapshot();
  std::optional<std::string> binding;
  base::Result<DomainResult> result = base::fail(std::string());
  // Messages bypass apply_domain_action because that path drops the binding, which prompt_pending
  // needs later.
  if (const auto* message = std::get_if<Message>(&command.action)) {
    auto bound = queue_human_message_bound(engine, message->agent, message->text);
    if (bound) {
      binding = std::move(*bound);
      result = DomainResult{Outcome::Queued, "Message queued on the host; provider completion is separate"};
    } else {
      result = base::fail(std::move(bound).error());
    }
  } else {
    // The engine is given whole seconds: 1,500 ms becomes 1.
    result = apply_domain_action(engine, context.workspace, command.action, now_ms / 1000);
  }

  Outcome outcome;
  std::string detail;
  if (result) {
    outcome = result->outcome;
    detail = std::move(result->detail);
  } else {
    // An action may fail after changing part of the state. The restore must come before the
    // outcome is written, or it would erase it.
    if (auto restored = engine.replace_snapshot(rollback); !restored) return base::fail(std::move(restored).error());
    outcome = Outcome::Failed;
    detail = std::move(result).error();
  }
  // Looked up afresh, since the action or the rollback may have replaced the ledger.
  Receipt* r = find(engine.host_snapshot(), context, id);
  if (!r) return base::fail("Unknown command");
  r->prompt_binding = std::move(binding);
  r->outcome = outcome;
  r->detail = cut_detail(std::move(detail));
  return *r;
}

base::Status finish_external(ManagerSnapshot& snapshot, const HumanContext& context, std::string_view id,
                             ExternalResult result) {
  Receipt* r = find(snapshot, context, id);
  if (!r) return base::fail("Unknown command");
  // Only an Executing receipt takes a result, so a second report for the same command is turned
  // away and the settled outcome stands.
  if (r->outcome != Outcome::Executing) return base::fail("Command is not awaiting an external result");
  if (auto* failure = std::get_if<EffectFailure>(&result)) {
    // A failure of any kind other than Refused is recorded as Uncertain, not Failed.
    r->outcome = failure->kind == EffectFailure::Kind::Refused ? Outcome::Refused : Outcome::Uncertain;
    r->detail = cut_detail(std::move(failure->sentence));
  } else {
    r->outcome = queued_on_success(r->command.action) ? Outcome::Queued : Outcome::Completed;
    r->detail = cut_detail(std::get<std::string>(std::move(result)));
  }
  return base::ok();
}

// Compare and set: the text changes only if it still equals what the editor last saw. The limit
// counts characters, not bytes, and a failure leaves the activity untouched.
base::Status update_terminal_activity(std::string& activity, std::string_view expected, std::string_view value) {
  if (activity != expected) return base::fail("Terminal activity changed; reload before editing");
  if (base::text::char_count(value) > 120) return base::fail("Terminal activity is limited to 120 characters");
  activity.assign(value);
  return base::ok();
}

CommandReceiptReply reply(const Receipt& receipt) { return {receipt.id, receipt.outcome, receipt.detail}; }

// Derived from the receipt's identity alone, so the row keeps its id while the outcome changes.
std::string prompt_row_id(const Receipt& r) {
  return "remote-" + receipt_key(r.principal, r.device, r.workspace, r.remote_workspace, r.id);
}

bool prompt_pending(const Receipt& receipt, const ManagerSnapshot& s) {
  if (!receipt.prompt_binding) return false;
  const std::string& binding = *receipt.prompt_binding;
  // Rebuilds the binding text from each id, so delivery 7 matches "delivery-7".
  for (const manager::Delivery& d : s.deliveries)
    if (fmt::format("delivery-{}", d.id) == binding && delivery_pending(s, d.id)) return true;
  for (const manager::PendingManagerEvent& e : s.pending_events) {
    if (fmt::format("event-{}", e.id) != binding) continue;
    if (!e.acknowledged) return true;
    // An acknowledged event still counts as pending while the control delivery it led to is queued
    // or dispatching.
    if (e.control_delivery_id && delivery_pending(s, *e.control_delivery_id)) return true;
  }
  return false;
}

}  // namespace workspace_commands
