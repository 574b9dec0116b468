#pragma once
// The conversation between a viewer and a workspace's owner over the workspace data channel: the
// client controls a viewer sends, the replies the owner sends back, the command upload in verified
// fragments, and the two pure halves of the sessions that carry them (the owner's intake of one
// received message and the viewer's queue of outgoing controls).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "manager_state/remote_command.hpp"
#include "workspace_commands/workspace_commands.hpp"
#include "workspace_document/document.hpp"
#include "workspace_document_sync/batch.hpp"

namespace workspace_commands {

// --- replies ---

struct SyncCapabilities {
  std::string id;
  std::uint16_t version = 1;
};
struct HostClock {
  std::uint64_t now_ms = 0;
};
struct CommandReceipt {
  std::string id;
  Outcome outcome = Outcome::Accepted;
  std::string detail;
};
struct CommandRefused {
  std::string id;
  std::string detail;
};
struct DocumentPage {
  std::string id;
  workspace_document::Page page;
};
struct DocumentRefused {
  std::string id;
  std::string detail;
};
// The host's one message to a session it will not serve, sent before it closes the channel;
// `session_capacity` when it holds all its connection slots, or all those the viewer's device may.
struct SessionRefused {
  std::string reason;
};
inline constexpr std::string_view session_capacity = "capacity";
using Reply = std::variant<SyncCapabilities, HostClock, CommandReceipt, CommandRefused, DocumentPage, DocumentRefused,
                           SessionRefused>;

base::Result<Reply> read_reply(std::string_view text);
base::Result<std::string> write_reply(const Reply& reply);

// --- client controls ---

struct SyncControl {
  std::string id;
  workspace_replication::documents::WireRequest request;
};
struct CommandControl {
  Command command;
};
struct ReceiptQuery {
  std::string id;
};
struct ReadControl {
  std::string id;
  workspace_document::Request request;
};
using ClientControl = std::variant<SyncControl, CommandControl, ReceiptQuery, ReadControl>;

base::Result<ClientControl> read_control(std::string_view text);
base::Result<std::string> write_control(const ClientControl& control);

inline constexpr std::string_view document_sync_probe = "verlith-document-sync-v1";
inline constexpr std::string_view dictation_probe = "verlith-dictation-v1";

// --- chunked upload ---

inline constexpr std::size_t max_upload_bytes = 2097152;
inline constexpr std::size_t fragment_bytes = 12288;
inline constexpr std::uint64_t upload_window_ms = 29999;

struct Fragment {
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  std::string digest;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Fragment&) const = default;
};
struct CommandFragment {
  Fragment command_fragment;
  bool operator==(const CommandFragment&) const = default;
};

base::Result<CommandFragment> read_fragment(std::string_view text);
base::Result<std::string> write_fragment(const CommandFragment& fragment);

// The command control cut into its fragments, in order.
base::Result<std::vector<CommandFragment>> fragments(const ClientControl& control);

// The owner's reassembly of one viewer session's uploads.
class CommandAssembly {
 public:
  // A refusal sentence (the assembly unchanged), none while the upload is incomplete, or the whole
  // command control.
  base::Result<std::optional<ClientControl>> apply(Fragment fragment, std::uint64_t now_ms);
  bool collecting() const { return started_at_ms_.has_value(); }

 private:
  std::optional<std::uint64_t> started_at_ms_;
  std::string digest_;
  std::string bytes_;
  std::uint64_t total_ = 0;
};

// --- the owner's intake of one received whole message ---

// What the owner's session does with a message: nothing, answer it itself, end the viewer's
// session (an upload refusal), or hand a control to the user-interface thread.
struct Ignore {};
struct AnswerDirectly {
  std::string message;  // the compact text to send back
};
struct EndSession {
  std::string sentence;
};
// A control for the host's request loop, in the name of the viewer session that sent it.
struct HostRequest {
  HumanContext context;
  ClientControl control;
};
struct Replicate {
  SyncControl control;
};
using Intake = std::variant<Ignore, AnswerDirectly, EndSession, HostRequest, Replicate>;

// One admitted viewer session: its identity, which every host request it hands on carries a copy
// of, and its uploads in progress.
class OwnerIntake {
 public:
  explicit OwnerIntake(HumanContext context) : context_(std::move(context)) {}

  Intake receive(std::string_view message, std::uint64_t now_ms);

  const HumanContext& context() const { return context_; }
  // The session's authority was renewed: later requests carry the new expiry.
  void renew(std::uint64_t authority_expires_at_ms) { context_.authority_expires_at_ms = authority_expires_at_ms; }

 private:
  HumanContext context_;
  CommandAssembly assembly_;
};

// --- the viewer's outgoing queue ---

class ViewerOutbox {
 public:
  static constexpr std::size_t max_queued = 32;
  static constexpr std::size_t max_awaiting = 64;

  // Queues a control; refused when 32 wait already.
  base::Status push(ClientControl control);
  // The next message to send (whole or as fragments), or none. A command with 64 others awaiting
  // receipts is not sent: its local refusal is recorded instead.
  std::optional<std::vector<std::string>> next();
  // A receipt arrived: the command leaves the awaited set.
  void received(const Reply& reply);
  // A new connection: the probe, then a receipt query per awaited command in byte order.
  std::vector<std::string> reconnected();

  const std::set<std::string>& awaiting() const { return awaiting_; }
  // Refusals recorded locally, by command identity.
  std::vector<std::pair<std::string, std::string>>& local_refusals() { return local_refusals_; }

 private:
  std::deque<ClientControl> queue_;
  std::set<std::string> awaiting_;
  std::vector<std::pair<std::string, std::string>> local_refusals_;
};

}  // namespace workspace_commands
