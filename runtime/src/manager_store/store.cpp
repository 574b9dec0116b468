#include "manager_store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/diag.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/file.hpp"
#include "base/fs/leftovers.hpp"
#include "base/fs/lock.hpp"
#include "base/hash.hpp"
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

// --- The pair of files ---
//
// "plans-index.json" is replaced before "manager-state.json", so a crash between the two renames
// leaves an index that belongs to a state that was never committed. Each index therefore names the
// state it was written with (the SHA-256 of the state file's bytes, as a last key "state_digest"),
// and before a new index replaces the committed one, the committed one is kept as
// "plans-index.previous.json". A load takes whichever of the two belongs to the state it read.

constexpr std::string_view previous_index_name = "plans-index.previous.json";
constexpr std::string_view digest_marker = ",\n  \"state_digest\": \"";
// The digest of a missing state file.
constexpr std::string_view no_state = "none";
constexpr std::string_view index_too_large = "Plans index exceeds 2 MiB";

std::string digest_of(const std::optional<std::string>& state_bytes) {
  return state_bytes ? base::sha256_hex(*state_bytes) : std::string(no_state);
}

// The pretty index text with the digest of its state as the last key.
std::string stamped(std::string text, std::string_view digest) {
  if (text.size() >= 2 && text.ends_with("\n}")) {
    text.insert(text.size() - 2, fmt::format("{}{}\"", digest_marker, digest));
  }
  return text;
}

// Takes the stamp off an index text; none for an index written without one. A JSON text cannot
// hold the marker inside a string (its line break would be escaped), so only the last key matches.
std::optional<std::string> take_stamp(std::string& text) {
  if (!text.ends_with("\"\n}")) return std::nullopt;
  const auto at = text.rfind(digest_marker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + digest_marker.size();
  std::string digest = text.substr(from, text.size() - 3 - from);
  const bool well_formed = digest == no_state || (digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
                                                   return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
                                                 }));
  if (!well_formed) return std::nullopt;
  text.erase(at, text.size() - 2 - at);
  return digest;
}

// What is on disk of one index file.
struct IndexFile {
  bool exists = false;
  std::string text;                   // without its stamp
  std::optional<std::string> digest;  // the state it was written with; none when unstamped
};

base::Result<IndexFile> read_index_file(const std::filesystem::path& path) {
  auto bytes = base::fs::read_bounded(path, plans_index::max_index_bytes + 128);
  if (!bytes) {
    if (bytes.error().kind == base::fs::ReadFailureKind::NotFound) return IndexFile{};
    if (bytes.error().kind == base::fs::ReadFailureKind::TooLarge) return base::fail(std::string(index_too_large));
    return base::fail(std::move(bytes.error().sentence));
  }
  IndexFile file{true, std::move(*bytes), std::nullopt};
  file.digest = take_stamp(file.text);
  if (file.text.size() > plans_index::max_index_bytes) return base::fail(std::string(index_too_large));
  return file;
}

base::Result<plans_index::PlanIndex> parse_index(const IndexFile& file) {
  if (!file.exists) return plans_index::PlanIndex{};
  auto index = base::json::read<plans_index::PlanIndex>(file.text);
  if (!index) return base::fail(std::move(index.error()));
  if (auto valid = index->validate(); !valid) return base::fail(std::move(valid.error()));
  return std::move(*index);
}

// The index that belongs to the state whose digest is given.
base::Result<plans_index::PlanIndex> load_index(const std::filesystem::path& folder, const std::string& state_digest) {
  const std::filesystem::path current_path = folder / plans_index_file_name;
  const auto named = [](const std::filesystem::path& path, std::string reason) {
    return fmt::format("\"{}\": {}", path.string(), reason);
  };
  auto current = read_index_file(current_path);
  if (!current) return base::fail(named(current_path, std::move(current.error())));
  // An index without a stamp was written before indexes named their state: it is the committed one.
  if (current->exists && (!current->digest || *current->digest == state_digest)) {
    auto index = parse_index(*current);
    if (!index) return base::fail(named(current_path, std::move(index.error())));
    return index;
  }
  const std::filesystem::path previous_path = folder / previous_index_name;
  auto previous = read_index_file(previous_path);
  if (previous && previous->exists && previous->digest == state_digest) {
    auto index = parse_index(*previous);
    if (!index) return base::fail(named(previous_path, std::move(index.error())));
    base::diag::emitf("Manager store: {} belongs to a manager state that was never committed; loaded {}, which belongs "
                      "to the committed one",
                      plans_index_file_name, previous_index_name);
    return index;
  }
  if (!current->exists) return plans_index::PlanIndex{};
  // No index belongs to the state (the files were changed by hand): the newest one is better than none.
  base::diag::emitf("Manager store: no plans index belongs to the manager state; loaded {} as it is",
                    plans_index_file_name);
  auto index = parse_index(*current);
  if (!index) return base::fail(named(current_path, std::move(index.error())));
  return index;
}

// Keeps the index that belongs to the state on disk as the previous index before a new one
// replaces it. An index that belongs to no committed state (left by a crash) is simply replaced:
// the previous index already holds the committed one.
base::Status keep_committed_index(const std::filesystem::path& folder, const std::string& state_digest) {
  const std::filesystem::path current_path = folder / plans_index_file_name;
  const std::filesystem::path previous_path = folder / previous_index_name;
  auto current = read_index_file(current_path);
  if (!current) return base::fail(std::move(current.error()));
  if (current->exists && current->digest && *current->digest != state_digest) return base::ok();
  if (current->exists && current->digest) {
    // A second name for the committed index, moved over the previous one: "plans-index.json"
    // itself stays in place throughout.
    auto temporary = base::fs::temporary_name();
    if (!temporary) return base::fail(std::move(temporary.error()));
    const std::filesystem::path link_path = folder / *temporary;
    if (::link(current_path.c_str(), link_path.c_str()) != 0)
      return base::fail(fmt::format("{} at path \"{}\"", std::strerror(errno), link_path.string()));
    if (::rename(link_path.c_str(), previous_path.c_str()) != 0) {
      const int error = errno;
      ::unlink(link_path.c_str());
      return base::fail(fmt::format("{}{}", base::fs::persist_failure_prefix, std::strerror(error)));
    }
    // The kept index must be on disk before the new one can replace the committed one.
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return base::fail(std::strerror(errno));
    base::fs::UniqueFd held(folder_fd);
    if (::fsync(folder_fd) != 0) return base::fail(std::strerror(errno));
    return base::ok();
  }
  // No index yet, or one without a stamp: the previous index is written out, stamped.
  std::string text = current->exists ? std::move(current->text) : *base::json::to_pretty(plans_index::PlanIndex{});
  return base::fs::write_atomic(previous_path, stamped(std::move(text), state_digest));
}

// The openings of the store's documents: a killed writer's temporary file holds the start of one.
constexpr std::string_view document_openings[] = {"{\n  \"peer_inboxes\": ", "{\n  \"version\": 1,\n  \"plans\": "};

// Held (shared) by every write while it runs, and taken (exclusively, without waiting) by the
// clean-up of a load: a temporary file is only stale when no write is under way.
constexpr std::string_view writing_lock_name = "manager-state.lock";

void remove_stale_temporaries(const std::filesystem::path& folder) {
  auto lock = base::fs::FileLock::open(folder / writing_lock_name);
  if (!lock) return;
  if (auto taken = lock->try_lock(base::fs::LockMode::Exclusive); !taken || !*taken) return;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  base::fs::UniqueFd held(fd);
  base::fs::remove_stale_temporaries(fd, document_openings);
}

// The writer thread: writes each request in commit order and acknowledges it. Once the handle is
// gone, only the newest snapshot still queued is written, then the thread ends.
void run_writer(std::filesystem::path path, base::Receiver<CommitRequest> commits, base::Sender<WriterReply> acks,
                base::Sender<bool> finished) {
  // The thread's own state in the crypto library (digests of the written files) is released here,
  // before `finished` closes: a handle waiting for that close knows nothing of the thread is left.
  struct ReleaseAtEnd {
    base::Sender<bool>& finished;
    ~ReleaseAtEnd() {
      OPENSSL_thread_stop();
      finished.close();
    }
  } release_at_end{finished};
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
  // A refusal names the file, so that the user knows which one to look at; the file stays as it is.
  const auto refused = [&](std::string reason) { return base::fail(fmt::format("\"{}\": {}", path.string(), reason)); };
  remove_stale_temporaries(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  if (auto size = base::fs::file_size(path); size && *size > load_limit_bytes) return refused(std::string(too_large));
  ManagerSnapshot snapshot;
  // The bounded read takes at most the limit plus one byte and refuses anything but a regular
  // file, so neither a growing file nor a FIFO in its place can hold up the start.
  auto bytes = base::fs::read_bounded(path, load_limit_bytes);
  std::optional<std::string> state_bytes;
  if (bytes) {
    auto read = manager::read_snapshot(*bytes);
    if (!read) return refused(std::move(read.error()));
    snapshot = std::move(*read);
    state_bytes = std::move(*bytes);
  } else if (bytes.error().kind == base::fs::ReadFailureKind::NotFound) {
    snapshot = ManagerSnapshot::new_document();
  } else if (bytes.error().kind == base::fs::ReadFailureKind::TooLarge) {
    return refused(std::string(too_large));
  } else {
    return refused(std::move(bytes.error().sentence));
  }
  const std::string state_digest = digest_of(state_bytes);
  state_bytes.reset();

  auto index = load_index(path.parent_path(), state_digest);
  if (!index) return base::fail(std::move(index.error()));
  snapshot.plans_index = std::move(*index);

  snapshot.compact_delivery_history();
  if (auto valid = snapshot.validate(); !valid) {
    if (snapshot.version != 1 && snapshot.version != 2)
      return refused(fmt::format("{} (found version {})", valid.error(), snapshot.version));
    return refused(std::move(valid.error()));
  }
  snapshot = ManagerSnapshot::recover(std::move(snapshot), engine);
  // What recovery made must hold like what was read: otherwise every later commit would be refused
  // and the file would silently stop being written.
  if (auto valid = snapshot.validate(); !valid)
    return refused("Manager state failed validation after restart recovery: " + valid.error());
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
  // Keeps a load's clean-up away from this write's temporary files; without the lock file (a folder
  // that refuses it) the write still goes ahead.
  auto writing = base::fs::FileLock::open(folder / writing_lock_name);
  if (writing) base::ignore(writing->lock_for(std::chrono::seconds(10), base::fs::LockMode::Shared));
  // The index names the state it goes with; the one that goes with the state on disk is kept
  // until the new state is in place.
  const plans_index::PlanIndex& index = *snapshot.plans_index;
  if (auto valid = index.validate(); !valid) return valid;
  auto index_text = base::json::to_pretty(index);
  if (!index_text) return base::fail(std::move(index_text.error()));
  if (index_text->size() > plans_index::max_index_bytes) return base::fail(std::string(index_too_large));
  std::optional<std::string> on_disk;
  if (auto current = base::fs::read_bounded(path, load_limit_bytes); current) {
    on_disk = std::move(*current);
  } else if (current.error().kind != base::fs::ReadFailureKind::NotFound) {
    on_disk = std::string();  // unreadable: it matches no index, so the kept index stays as it is
  }
  if (auto kept = keep_committed_index(folder, digest_of(on_disk)); !kept) return kept;
  on_disk.reset();
  if (auto saved = base::fs::write_atomic(folder / plans_index_file_name,
                                          stamped(std::move(*index_text), base::sha256_hex(*text)));
      !saved)
    return saved;
  return base::fs::write_atomic(path, *text);
}

ManagerStore ManagerStore::start(std::filesystem::path path) {
  ManagerStore store;
  store.path_ = path;
  auto [commit_sender, commit_receiver] = base::bounded<CommitRequest>(max_pending_commits);
  auto [ack_sender, ack_receiver] = base::unbounded<WriterReply>();
  auto [finished_sender, finished_receiver] = base::bounded<bool>(1);
  store.commits_ = std::move(commit_sender);
  store.acks_ = std::move(ack_receiver);
  store.finished_ = std::move(finished_receiver);
  // On failure the thread's ends are dropped with it, so every commit is refused as closed.
  if (auto started = base::start_worker("manager-store", run_writer, std::move(path), std::move(commit_receiver),
                                        std::move(ack_sender), std::move(finished_sender));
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

ManagerStore::~ManagerStore() {
  // Closing both ends tells the writer that nobody waits for acknowledgements: it writes the
  // newest queued snapshot, if any, and ends. Its end is awaited with a bound, so that a program
  // ending right after leaves no thread behind, and a stuck disk still cannot hold the exit.
  commits_.close();
  { auto gone = std::move(acks_); }
  base::ignore(finished_.recv_for(std::chrono::seconds(5)));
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
