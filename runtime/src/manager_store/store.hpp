#pragma once
// The manager state on disk: "manager-state.json" in the profile's configuration folder, beside
// "workspaces.json", with "plans-index.json" written next to it first.
//
// Loading runs once at start-up on the calling thread. Writing happens on one writer thread of the
// store, so that the user-interface thread never waits for the disk: `commit` validates and copies
// the snapshot and queues the copy (at most 8 pending), `poll` collects the acknowledgements. An
// acknowledgement reports success only once the file and its folder are flushed to disk. Every
// write validates again, applies the size gate and replaces both files atomically, so the file on
// disk is always a complete snapshot that passed validation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "manager/recovery.hpp"
#include "manager_state/snapshot.hpp"

namespace manager_store {

inline constexpr std::string_view state_file_name = "manager-state.json";
inline constexpr std::string_view plans_index_file_name = "plans-index.json";
// The largest file that is read.
inline constexpr std::size_t load_limit_bytes = 8388608;
// The largest pretty text a commit may produce: 64 KiB of room below the load limit.
inline constexpr std::size_t candidate_limit_bytes = manager::max_candidate_bytes;
inline constexpr std::size_t max_pending_commits = 8;

// "manager-state.json" in the active profile's configuration folder, or "Cannot locate the manager
// state directory".
base::Result<std::filesystem::path> manager_state_path();

// The snapshot of the file at `path` after the history compaction, validation and restart
// recovery (with the engine's reclaim and delivery-failure events), or one sentence that names the
// file it refuses (and the version it found, for an unsupported one); neither file is ever written.
// The plans index loaded is the one written with this state: an index written for a state that a
// crash kept from arriving gives way to the previous one, with a note on standard error. Temporary
// files that killed writes left in the folder are removed first, unless a write is under way. No
// file gives the new document (with the plans index when "plans-index.json" exists). At most 8 MiB
// + 1 bytes are read and only from a regular file. The recovered snapshot is validated like the
// loaded one: a failure there is a load failure.
base::Result<manager::ManagerSnapshot> load(const std::filesystem::path& path);
// The same with the given engine operations for restart recovery.
base::Result<manager::ManagerSnapshot> load(const std::filesystem::path& path, manager::RecoveryEngine& engine);

// The size gate: the pretty text at most 8,323,072 bytes, else the gate sentence naming the two
// largest of the tasks, deliveries, receipts, outcomes and audit sections.
base::Status validate_candidate(const manager::ManagerSnapshot& snapshot);

// Validates, gates and writes one snapshot: "plans-index.json" first (naming the state it goes
// with; the one that goes with the state on disk is kept as "plans-index.previous.json"), then
// "manager-state.json", each replaced atomically (temporary file 0600, write, flush, rename, folder
// flush).
base::Status write_snapshot(const std::filesystem::path& path, const manager::ManagerSnapshot& snapshot);

struct CommitRequest {
  manager::ManagerSnapshot snapshot;
  std::uint64_t sequence = 0;
};

struct StoreAck {
  std::uint64_t sequence = 0;
  base::Status outcome;
};

// What the writer hands back for one commit: the acknowledgement, and the copy it wrote. The copy
// shares records with the host's snapshot; it is released on the host's thread, after the
// channel's hand-over, so that the host only ever changes a record in place once the writer's
// reads of it are known to be over.
struct WriterReply {
  StoreAck ack;
  manager::ManagerSnapshot written;
};

// The handle of the writer thread, owned by the manager host on the user-interface thread.
// Dropping it lets the write in progress finish; of the commits still queued behind it the newest
// is written before the thread ends, so the last change of a run is not lost. A host that exits
// right after calls `wait_for_pending` first, with a bound.
class ManagerStore {
 public:
  // Starts the writer thread with its own copy of the path. When the thread cannot be started,
  // `start_failure` says why and every commit is refused.
  static ManagerStore start(std::filesystem::path path);

  ManagerStore(ManagerStore&&) noexcept = default;
  ManagerStore& operator=(ManagerStore&&) noexcept = default;
  // Lets the writer finish as said above and waits at most five seconds for its thread to end.
  ~ManagerStore();
  ManagerStore(const ManagerStore&) = delete;
  ManagerStore& operator=(const ManagerStore&) = delete;

  // Validates and queues a copy without waiting: the sequence number given to it, or the
  // validation sentence, "Manager persistence queue is full; wait for pending commits" with 8
  // pending, or "Manager snapshot not queued: " and the channel's text.
  base::Result<std::uint64_t> commit(const manager::ManagerSnapshot& snapshot);
  // The acknowledgements that arrived since the last call, in commit order; never waits.
  std::vector<StoreAck> poll();
  // Waits at most `timeout` for every pending commit to be acknowledged; returns the
  // acknowledgements collected (as `poll` would have). The pending count tells what is left.
  std::vector<StoreAck> wait_for_pending(std::chrono::milliseconds timeout);

  // Runs `wake` on the writer's thread after each acknowledgement is handed over, so that a host
  // whose loop sleeps while idle comes round to collect it.
  void set_on_ack(std::function<void()> wake) { acks_.set_on_send(std::move(wake)); }

  std::size_t pending() const { return pending_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& start_failure() const { return start_failure_; }

 private:
  ManagerStore() = default;
  void take(WriterReply reply, std::vector<StoreAck>& out);

  base::Sender<CommitRequest> commits_;
  base::Receiver<WriterReply> acks_;
  // Closed by the writer thread as it ends.
  base::Receiver<bool> finished_;
  std::filesystem::path path_;
  std::uint64_t next_sequence_ = 1;
  std::size_t pending_ = 0;
  std::string start_failure_;
};

}  // namespace manager_store
