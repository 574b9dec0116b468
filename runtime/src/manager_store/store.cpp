#include "manager_store/store.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/fs/file.hpp"
#include "base/json/codec.hpp"
#include "base/worker.hpp"
#include "manager/engine.hpp"
#include "plans_index/plans_index.hpp"
#include "profile/profile.hpp"

namespace manager_store {

namespace {

using manager::ManagerSnapshot;

constexpr std::string_view too_large = "Manager snapshot exceeds 8 MiB";

// The pretty text of the snapshot in a buffer that each thread keeps between calls: growing a new
// multi-megabyte string for every measurement costs more than writing it.
base::Result<std::string_view> pretty_text(const ManagerSnapshot& snapshot) {
  thread_local std::string buffer;
  buffer.clear();
  if (auto written = base::json::append_pretty(buffer, snapshot); !written) return base::fail(std::move(written.error()));
  return std::string_view(buffer);
}

template <class T>
std::size_t compact_size(const T& section) {
  auto text = base::json::to_compact(section);
  return text ? text->size() : 0;
}

// The gate sentence for a pretty text of `actual` bytes, with the two largest sections.
std::string gate_sentence(const ManagerSnapshot& snapshot, std::size_t actual) {
  struct Section {
    std::string_view name;
    std::size_t bytes;
  };
  std::array<Section, 5> sections{{{"tasks", compact_size(snapshot.tasks)},
                                   {"deliveries", compact_size(snapshot.deliveries)},
                                   {"receipts", compact_size(snapshot.receipts)},
                                   {"outcomes", compact_size(snapshot.outcomes)},
                                   {"audit", compact_size(snapshot.audit)}}};
  std::stable_sort(sections.begin(), sections.end(),
                   [](const Section& a, const Section& b) { return a.bytes > b.bytes; });
  return fmt::format(
      "refused, no effect: manager_snapshot_candidate gate limit={} actual={}; largest contributors: {}={} bytes, "
      "{}={} bytes",
      candidate_limit_bytes, actual, sections[0].name, sections[0].bytes, sections[1].name, sections[1].bytes);
}

// The writer thread: writes each request in commit order and acknowledges it. Once the handle is
// gone, only the newest snapshot still queued is written, then the thread ends.
void run_writer(std::filesystem::path path, base::Receiver<CommitRequest> commits, base::Sender<WriterReply> acks) {
  const auto write_newest_queued = [&] {
    std::optional<CommitRequest> newest;
    while (auto more = commits.try_recv()) newest = std::move(*more);
    // Nobody is left to acknowledge to: the write is the last attempt, whatever its outcome.
    if (newest) base::ignore(write_snapshot(path, newest->snapshot));
  };
  while (auto request = commits.recv()) {
    if (acks.is_closed()) {
      while (auto more = commits.try_recv()) request = std::move(*more);
      // Nobody is left to acknowledge to: the write is the last attempt, whatever its outcome.
      base::ignore(write_snapshot(path, request->snapshot));
      return;
    }
    StoreAck ack{request->sequence, write_snapshot(path, request->snapshot)};
    if (!acks.try_send(WriterReply{std::move(ack), std::move(request->snapshot)})) {
      write_newest_queued();
      return;
    }
  }
}

}  // namespace

base::Result<std::filesystem::path> manager_state_path() {
  auto dirs = profile::project_dirs();
  if (!dirs) return base::fail("Cannot locate the manager state directory");
  return dirs->config_dir / state_file_name;
}

base::Result<ManagerSnapshot> load(const std::filesystem::path& path) {
  manager::EngineRecovery engine;
  return load(path, engine);
}

base::Result<ManagerSnapshot> load(const std::filesystem::path& path, manager::RecoveryEngine& engine) {
  if (auto size = base::fs::file_size(path); size && *size > load_limit_bytes) return base::fail(std::string(too_large));
  ManagerSnapshot snapshot;
  // The bounded read takes at most the limit plus one byte and refuses anything but a regular
  // file, so neither a growing file nor a FIFO in its place can hold up the start.
  auto bytes = base::fs::read_bounded(path, load_limit_bytes);
  if (bytes) {
    auto read = manager::read_snapshot(*bytes);
    if (!read) return base::fail(std::move(read.error()));
    snapshot = std::move(*read);
  } else if (bytes.error().kind == base::fs::ReadFailureKind::NotFound) {
    snapshot = ManagerSnapshot::new_document();
  } else if (bytes.error().kind == base::fs::ReadFailureKind::TooLarge) {
    return base::fail(std::string(too_large));
  } else {
    return base::fail(std::move(bytes.error().sentence));
  }
  bytes = std::string();

  auto index = plans_index::load(path.parent_path() / plans_index_file_name);
  if (!index) return base::fail(std::move(index.error()));
  snapshot.plans_index = std::move(*index);

  snapshot.compact_delivery_history();
  if (auto valid = snapshot.validate(); !valid) return base::fail(std::move(valid.error()));
  snapshot = ManagerSnapshot::recover(std::move(snapshot), engine);
  // What recovery made must hold like what was read: otherwise every later commit would be refused
  // and the file would silently stop being written.
  if (auto valid = snapshot.validate(); !valid)
    return base::fail("Manager state failed validation after restart recovery: " + valid.error());
  return snapshot;
}

base::Status validate_candidate(const ManagerSnapshot& snapshot) {
  auto text = pretty_text(snapshot);
  if (!text) return base::fail(std::move(text.error()));
  if (text->size() <= candidate_limit_bytes) return base::ok();
  return base::fail(gate_sentence(snapshot, text->size()));
}

base::Status write_snapshot(const std::filesystem::path& path, const ManagerSnapshot& snapshot) {
  if (auto valid = snapshot.validate(); !valid) return valid;
  // One serialization serves the gate and the file.
  auto text = pretty_text(snapshot);
  if (!text) return base::fail(std::move(text.error()));
  if (text->size() > candidate_limit_bytes) return base::fail(gate_sentence(snapshot, text->size()));
  if (text->size() > load_limit_bytes) return base::fail(std::string(too_large));
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty() || !path.has_filename()) return base::fail("Invalid manager snapshot path");
  if (auto created = base::fs::create_folders(folder); !created) return created;
  if (auto saved = plans_index::save(folder / plans_index_file_name, *snapshot.plans_index); !saved) return saved;
  return base::fs::write_atomic(path, *text);
}

ManagerStore ManagerStore::start(std::filesystem::path path) {
  ManagerStore store;
  store.path_ = path;
  auto [commit_sender, commit_receiver] = base::bounded<CommitRequest>(max_pending_commits);
  auto [ack_sender, ack_receiver] = base::unbounded<WriterReply>();
  store.commits_ = std::move(commit_sender);
  store.acks_ = std::move(ack_receiver);
  // On failure the thread's ends are dropped with it, so every commit is refused as closed.
  if (auto started = base::start_worker("manager-store", run_writer, std::move(path), std::move(commit_receiver),
                                        std::move(ack_sender));
      !started)
    store.start_failure_ = "Manager store writer could not start: " + started.error();
  return store;
}

base::Result<std::uint64_t> ManagerStore::commit(const ManagerSnapshot& snapshot) {
  if (auto valid = snapshot.validate(); !valid) return base::fail(std::move(valid.error()));
  if (pending_ >= max_pending_commits) return base::fail("Manager persistence queue is full; wait for pending commits");
  const std::uint64_t sequence = next_sequence_;
  if (next_sequence_ != std::numeric_limits<std::uint64_t>::max()) ++next_sequence_;
  if (auto sent = commits_.try_send(CommitRequest{snapshot, sequence}); !sent)
    return base::fail(fmt::format("Manager snapshot not queued: {}", base::to_text(sent.error())));
  ++pending_;
  return sequence;
}

void ManagerStore::take(WriterReply reply, std::vector<StoreAck>& out) {
  if (pending_ > 0) --pending_;
  out.push_back(std::move(reply.ack));
  // `reply.written` is released here, on the host's thread.
}

std::vector<StoreAck> ManagerStore::poll() {
  std::vector<StoreAck> out;
  while (auto ack = acks_.try_recv()) take(std::move(*ack), out);
  return out;
}

std::vector<StoreAck> ManagerStore::wait_for_pending(std::chrono::milliseconds timeout) {
  std::vector<StoreAck> out = poll();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending_ > 0) {
    auto ack = acks_.recv_until(deadline);
    if (!ack) break;
    take(std::move(*ack), out);
  }
  return out;
}

}  // namespace manager_store
