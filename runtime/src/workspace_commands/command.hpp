#pragma once
// A workspace command and its receipt: the envelope in which a signed-in device asks a workspace's
// owner for one action, and the durable record of what the owner did with it, kept in the manager
// state's ledger "remote_commands".
//
// Records and the pure checks only: the manager state includes this header for its ledger, so
// nothing here reaches the manager engine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "manager_state/shared.hpp"
#include "workspace_commands/action.hpp"

namespace workspace_commands {

// The compact text of a command is at most this long (2 MiB less 1 KiB).
inline constexpr std::size_t max_command_bytes = 2096128;
// Commands are admitted with deadlines up to this far ahead of the host clock.
inline constexpr std::uint64_t max_deadline_ahead_ms = 65000;
inline constexpr std::size_t max_command_id = 96;
inline constexpr std::size_t max_ledger_receipts = 4096;
inline constexpr std::size_t max_receipt_detail = 8192;
// Settled receipts are forgotten this long after their command's deadline.
inline constexpr std::uint64_t receipt_retention_ms = 120000;

struct Command {
  std::uint16_t version = 2;
  std::string id;
  std::string workspace;    // the remote workspace identifier the viewer addressed
  std::string incarnation;  // the host incarnation the viewer's session was admitted for
  Action action;
  bool operator==(const Command&) const = default;
};

// Where a command stands. "accepted" and "executing" are pending; the others are settled and
// never change again.
enum class Outcome : std::uint8_t { Accepted, Executing, Queued, Completed, Refused, Failed, Uncertain };

inline bool settled(Outcome o) { return o != Outcome::Accepted && o != Outcome::Executing; }

struct Receipt {
  std::string principal;
  std::string device;
  std::uint64_t workspace = 0;  // the host's local workspace id
  std::string remote_workspace;
  std::string id;
  std::string digest;  // of the command as received, before redaction
  Command command;     // redacted
  bool payload_retained = true;
  std::optional<std::string> prompt_binding;  // "event-N" or "delivery-N" of a person's message
  Outcome outcome = Outcome::Accepted;
  std::string detail;
  bool operator==(const Receipt&) const = default;

  // The identity of the receipt equals (principal, device, workspace, remote workspace, id).
  bool is(std::string_view principal_, std::string_view device_, std::uint64_t workspace_,
          std::string_view remote_workspace_, std::string_view id_) const {
    return id == id_ && principal == principal_ && device == device_ && workspace == workspace_ &&
           remote_workspace == remote_workspace_;
  }
};

// The deadline in the prefix of a command identity (decimal milliseconds before the first "-"),
// or none.
std::optional<std::uint64_t> command_deadline(std::string_view id);

// The compact JSON of a command, or "Invalid command".
base::Result<std::string> compact_command(const Command& command);
// SHA-256 of the compact JSON, 64 lower-case hexadecimal characters, or "Invalid command".
base::Result<std::string> digest(const Command& command);

// Reads a command from JSON text; strict: a missing, repeated or extra key refuses it whole.
base::Result<Command> read_command(std::string_view text);

// The stored form of a command: secret or bulky input emptied. The second member is false when
// something was removed (the receipt's "payload_retained").
std::pair<Command, bool> redact(Command command);

// The whole-ledger check run by every validation of the manager state. With `known`, a ledger that
// passed this check, receipts still shared with it at the same place are not hashed again.
base::Status validate_ledger(const manager::SharedList<Receipt>& ledger,
                             const manager::SharedList<Receipt>* known = nullptr);

// SHA-256 of the compact JSON array [principal, device, workspace, remote workspace, id]: the key
// under which one person's command from one device is known.
std::string receipt_key(std::string_view principal, std::string_view device, std::uint64_t workspace,
                        std::string_view remote_workspace, std::string_view id);

}  // namespace workspace_commands

BASE_JSON_DECLARED_CODEC(workspace_commands::Command);
BASE_JSON_DECLARED_CODEC(workspace_commands::Receipt);

namespace workspace_commands {
inline auto json_enum(base::json::tag<Outcome>) {
  return base::json::enumeration<Outcome>({{Outcome::Accepted, "accepted"},
                                           {Outcome::Executing, "executing"},
                                           {Outcome::Queued, "queued"},
                                           {Outcome::Completed, "completed"},
                                           {Outcome::Refused, "refused"},
                                           {Outcome::Failed, "failed"},
                                           {Outcome::Uncertain, "uncertain"}});
}
}  // namespace workspace_commands
