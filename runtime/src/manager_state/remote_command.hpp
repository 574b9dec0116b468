#pragma once
// A workspace command and its receipt: the envelope in which a signed-in device asks a workspace's
// owner for one action, and the durable record of what the owner did with it, kept in the manager
// state's ledger "remote_commands".
//
// Records and the pure checks only, kept with the manager state, whose ledger holds them; the
// workspace commands above build on them, and nothing here reaches the manager engine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "base/secret_bytes.hpp"
#include "manager_state/shared.hpp"
#include "manager_state/remote_action.hpp"

namespace workspace_commands {

// The compact text of a command is at most this long (2 MiB less 1 KiB).
inline constexpr std::size_t max_command_bytes = 2096128;
// Commands are admitted with deadlines up to this far ahead of the host clock.
inline constexpr std::uint64_t max_deadline_ahead_ms = 65000;
inline constexpr std::size_t max_command_id = 96;
inline constexpr std::size_t max_ledger_receipts = 4096;
// One person's device holds at most this many receipts, pending or retained, so that no single
// device can fill the ledger for everyone else.
inline constexpr std::size_t max_device_receipts = 256;
// One person holds at most this many across their devices, so that the devices of one person
// (a lost or misbehaving one among them) cannot fill the ledger for everyone else either.
inline constexpr std::size_t max_person_receipts = 1024;
// Devices whose retired deadline is remembered one by one; beyond them the lowest is folded into
// the floor that applies to every device.
inline constexpr std::size_t max_retired_devices = 4096;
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
  // Of the command as received, before redaction: its command digest when stored whole, else its
  // keyed form (`receipt_digest`).
  std::string digest;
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

// What retention has forgotten, kept so that a clock that steps back cannot bring a removed
// identity back: per person and device, the latest deadline of a removed receipt.
struct DeviceHorizon {
  std::string principal;
  std::string device;
  std::uint64_t deadline = 0;
  bool operator==(const DeviceHorizon&) const = default;
};

struct RetiredIdentities {
  // Every identity at or below it is spent, whatever the device: where the devices that no longer
  // fit the table went.
  std::uint64_t floor = 0;
  manager::SharedList<DeviceHorizon> devices;
  bool operator==(const RetiredIdentities&) const = default;

  bool empty() const { return floor == 0 && devices.empty(); }
  // The deadline at or below which the device's identities may have been forgotten.
  std::uint64_t horizon(std::string_view principal, std::string_view device) const;
  // Remembers that a receipt of the device with this deadline was removed.
  void retire(std::string_view principal, std::string_view device, std::uint64_t deadline);
};

// The per-profile secret under which the digests of commands whose input the ledger withholds are
// kept, so that the stored digest cannot confirm a guess of that input.
inline constexpr std::size_t ledger_key_bytes = 32;
struct LedgerKey {
  base::SecretBytes bytes;
  // A new random key.
  static base::Result<LedgerKey> generate();
};

// A keyed receipt digest is this text and 64 lower-case hexadecimal characters.
inline constexpr std::string_view keyed_digest_prefix = "hmac-sha256:";
bool is_keyed_digest(std::string_view digest);
// The keyed form of a command digest: the prefix and HMAC-SHA-256 of the digest's text.
std::string keyed_digest(std::string_view command_digest, const LedgerKey& key);

// The deadline in the prefix of a command identity (decimal milliseconds before the first "-"),
// or none.
std::optional<std::uint64_t> command_deadline(std::string_view id);

// The compact JSON of a command, or "Invalid command".
base::Result<std::string> compact_command(const Command& command);
// SHA-256 of the compact JSON, 64 lower-case hexadecimal characters, or "Invalid command".
base::Result<std::string> digest(const Command& command);

// The digest a receipt keeps for the command: the command digest when nothing is withheld, else its
// keyed form. Equal commands give equal digests under one key.
base::Result<std::string> receipt_digest(const Command& command, const LedgerKey& key);

// Reads a command from JSON text; strict: a missing, repeated or extra key refuses it whole.
base::Result<Command> read_command(std::string_view text);

// Whether the redaction removes input from the action (a row of the redaction table applies).
bool withholds_input(const Action& action);

// The stored form of a command: secret or bulky input emptied. The second member is false when
// something was removed (the receipt's "payload_retained").
std::pair<Command, bool> redact(Command command);

// The whole-ledger check run by every validation of the manager state. With `known`, a ledger that
// passed this check, receipts still shared with it at the same place are not hashed again.
base::Status validate_ledger(const manager::SharedList<Receipt>& ledger,
                             const manager::SharedList<Receipt>* known = nullptr);

// At most `max_retired_devices` devices, each person and device once: "Invalid remote command ledger".
base::Status validate_retired(const RetiredIdentities& retired);

// SHA-256 of the compact JSON array [principal, device, workspace, remote workspace, id]: the key
// under which one person's command from one device is known.
std::string receipt_key(std::string_view principal, std::string_view device, std::uint64_t workspace,
                        std::string_view remote_workspace, std::string_view id);

}  // namespace workspace_commands

BASE_JSON_DECLARED_CODEC(workspace_commands::Command);
BASE_JSON_DECLARED_CODEC(workspace_commands::Receipt);
BASE_JSON_DECLARED_CODEC(workspace_commands::DeviceHorizon);
BASE_JSON_DECLARED_CODEC(workspace_commands::RetiredIdentities);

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
