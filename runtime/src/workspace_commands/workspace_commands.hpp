#pragma once
// Workspace commands: the actions a person takes on a workspace's manager state, from the host's
// own board or from a signed-in viewer, and the person's messages to agents.
//
// `apply_domain_action` carries out the eight actions that change the manager state directly;
// every other action is the host's own operation and is only marked as awaiting its observed
// result. It runs inside one transaction of the manager host, which restores the snapshot when it
// refuses: an action may have changed records before a later step refused.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/ids.hpp"
#include "base/result.hpp"
#include "manager/engine.hpp"
#include "manager_state/command.hpp"
#include "manager_state/engine_records.hpp"
#include "manager_state/role_records.hpp"
#include "manager_state/snapshot.hpp"
#include "manager_state/remote_action.hpp"
#include "manager_state/remote_command.hpp"
#include "workspace_document/document.hpp"
#include "workspace_replication/binding.hpp"

namespace workspace_commands {

using base::AgentId;
using base::WorkspaceId;

struct DomainResult {
  Outcome outcome = Outcome::Completed;
  std::string detail;  // one sentence, shown to the user unchanged
  bool operator==(const DomainResult&) const = default;
};

inline constexpr std::size_t max_cancel_reason = 16384;
inline constexpr std::size_t max_manager_instruction = 49152;

// Carries out one action on the workspace's manager state at `now` (whole seconds since the Unix
// epoch). A refusal may follow a partial change; the caller's transaction puts the state back.
base::Result<DomainResult> apply_domain_action(manager::ManagerEngine& engine, WorkspaceId workspace,
                                               const Action& action, std::uint64_t now);

// A person's message: to a manager, its next instruction (a pending event that wakes it); to any
// other registered agent, a queued user instruction. The binding of what was queued: "event-" or
// "delivery-" and its id.
base::Result<std::string> queue_human_message_bound(manager::ManagerEngine& engine, AgentId agent, std::string text);
base::Status queue_human_message(manager::ManagerEngine& engine, AgentId agent, std::string text);

// The identity and authority of one admitted viewer session on the host; every request of the
// session carries a copy.
struct HumanContext {
  std::string principal;
  std::string device;
  std::string remote_workspace;
  std::string incarnation;
  WorkspaceId workspace;
  std::uint64_t authority_expires_at_ms = 0;
  bool operator==(const HumanContext&) const = default;

  // Admits a command or refuses it with one sentence. `now_ms` is the host clock of remote
  // commands; `authority_current` whether the session still holds.
  base::Status check(const Command& command, std::uint64_t now_ms, bool authority_current) const;
  std::string receipt_key(std::string_view id) const;
  // [principal, device, remote workspace, workspace, incarnation, document]: one document as one
  // device sees it.
  std::string document_key(const workspace_document::Document& document) const;
  // The same without the device: shared by every device of the person.
  std::string projection_key(const workspace_document::Document& document) const;
  workspace_replication::StreamBinding stream_binding() const { return {remote_workspace, incarnation}; }
  // The stored receipt of this session's person and device for the command, if any.
  const Receipt* receipt(const manager::ManagerSnapshot& snapshot, std::string_view id) const;
};

// Whether everything the command's action names belongs to the admitted workspace.
base::Status validate_target(const manager::ManagerSnapshot& snapshot, WorkspaceId workspace, const Command& command);

// Records a new command in the ledger exactly once, or answers a repeat with its first receipt.
// Runs inside one edit transaction of the manager host, which validates the ledger afterwards.
// `key` is the profile's ledger key (ledger_key.hpp); under another key a repeat of a command
// whose input is withheld is refused as a different payload, never run twice.
base::Result<Receipt> accept(manager::ManagerSnapshot& snapshot, const HumanContext& context, Command command,
                             std::uint64_t now_ms, bool authority_current, const LedgerKey& key);

// Carries out an accepted command once: a domain action is applied to the manager state, any other
// action is marked "executing" for the host. A repeat returns the receipt as it stands.
base::Result<Receipt> dispatch_domain(manager::ManagerEngine& engine, const HumanContext& context,
                                      std::string_view id, std::uint64_t now_ms, bool authority_current,
                                      bool remote_administration);

// How a host operation failed: refused with no effect, or with an effect that may exist.
struct EffectFailure {
  enum class Kind : std::uint8_t { Refused, Uncertain };
  Kind kind = Kind::Refused;
  std::string sentence;
  static EffectFailure refused(std::string sentence) { return {Kind::Refused, std::move(sentence)}; }
  static EffectFailure uncertain(std::string sentence) { return {Kind::Uncertain, std::move(sentence)}; }
};

// The observed result of a host operation: a success sentence or how it failed.
using ExternalResult = std::variant<std::string, EffectFailure>;

// Records the observed result of an "executing" command, exactly once.
base::Status finish_external(manager::ManagerSnapshot& snapshot, const HumanContext& context, std::string_view id,
                             ExternalResult result);

// The compare-and-set edit of a terminal's activity note.
base::Status update_terminal_activity(std::string& activity, std::string_view expected, std::string_view value);

// The viewer's answer about its command: "command_receipt" with the receipt's id, outcome, detail.
struct CommandReceiptReply {
  std::string id;
  Outcome outcome = Outcome::Accepted;
  std::string detail;
  bool operator==(const CommandReceiptReply&) const = default;
};
CommandReceiptReply reply(const Receipt& receipt);

// "remote-" and the receipt key: the console row of a remote person's prompt, stable across passes
// and restarts.
std::string prompt_row_id(const Receipt& receipt);
// Whether the message a receipt queued has not gone out to its agent yet.
bool prompt_pending(const Receipt& receipt, const manager::ManagerSnapshot& snapshot);

// Cuts a sentence to at most `limit` bytes at a character boundary.
std::string cut_detail(std::string detail, std::size_t limit = max_receipt_detail);

}  // namespace workspace_commands
