/*
 * Holds the values that pass between the two ends, the size limits they share and the two state
 * machines. HostStream numbers changes as it captures them and offers two ways to bring a viewer
 * up to date: the events after a cursor, or a full snapshot when those are no longer retained.
 * ViewerStream has no cursor until it completes a snapshot, so a new viewer must receive one
 * before any event.
 */
#pragma once
// The record stream: summary records of a hosted workspace's rooms, agents, tasks and manager
// roles, their numbered change events, the stream messages, and both ends: the owner's
// `HostStream`, which captures the manager state into events, and the viewer's `ViewerStream`,
// which applies them in order to its copy.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "manager_state/role_records.hpp"
#include "manager_state/task_records.hpp"
#include "workspace_replication/binding.hpp"
#include "workspace_replication/cursor_journal.hpp"

namespace manager {
struct ManagerSnapshot;
}

namespace workspace_replication {

namespace record {
// The defaulted comparison in the record types decides whether capture() emits an event, so a new
// field takes part in change detection automatically.
struct Room {
  std::uint64_t id = 0;
  std::string name;
  friend bool operator==(const Room&, const Room&) = default;
};
struct Agent {
  std::uint64_t id = 0;
  // Filled from the agent's group id; groups are published as rooms.
  std::uint64_t room = 0;
  std::string name;
  std::uint64_t generation = 0;
  // Comes from the agent's status revision and is compared only within one generation.
  std::uint64_t revision = 0;
  bool active = false;
  bool busy = false;
  friend bool operator==(const Agent&, const Agent&) = default;
};
struct Task {
  std::uint64_t id = 0;
  std::uint64_t room = 0;
  std::string title;
  std::uint64_t revision = 0;
  manager::ManagedTaskState state = manager::ManagedTaskState::Todo;
  // Empty for an unassigned task, so that no id has to stand for "nobody".
  std::optional<std::uint64_t> assignee;
  std::uint32_t attempt = 0;
  friend bool operator==(const Task&, const Task&) = default;
};
struct Manager {
  // The id of the agent that holds the role.
  std::uint64_t id = 0;
  std::optional<std::uint64_t> room;
  std::uint64_t revision = 0;
  manager::ManagerRunState state = manager::ManagerRunState::Paused;
  friend bool operator==(const Manager&, const Manager&) = default;
};
}  // namespace record

using Record = std::variant<record::Room, record::Agent, record::Task, record::Manager>;
using RecordSet = std::map<std::string, Record>;

// "room:7", "agent:7", "task:7", "manager:7".
std::string key(const Record& record);

namespace change {
// Carries the complete record rather than changed fields; the viewer derives the key from it.
struct Upsert {
  Record record;
};
struct Remove {
  std::string key;
};
}  // namespace change
using Change = std::variant<change::Upsert, change::Remove>;

namespace message {
struct SnapshotBegin {
  StreamBinding binding;
  // The host's sequence number at the time of the snapshot; the first event to follow has this
  // number plus 1.
  std::uint64_t cursor = 0;
  std::uint32_t pages = 0;
  // Length of the joined body, from which the viewer recomputes the page count.
  std::uint64_t bytes = 0;
  std::string digest;
};
struct SnapshotPage {
  StreamBinding binding;
  std::uint64_t cursor = 0;
  // Counts from 0 and must arrive without gaps.
  std::uint32_t index = 0;
  std::vector<std::uint8_t> bytes;
};
struct SnapshotEnd {
  StreamBinding binding;
  std::uint64_t cursor = 0;
};
struct Event {
  StreamBinding binding;
  // The first change a host captures has number 1; 0 means that nothing has changed yet.
  std::uint64_t sequence = 0;
  Change change;
};
struct CatchupRequest {
  StreamBinding binding;
  std::uint64_t cursor = 0;
};
struct Cursor {
  StreamBinding binding;
  std::uint64_t cursor = 0;
};
struct ResyncRequired {
  StreamBinding binding;
};
}  // namespace message

using StreamMessage = std::variant<message::SnapshotBegin, message::SnapshotPage, message::SnapshotEnd, message::Event,
                                   message::CatchupRequest, message::Cursor, message::ResyncRequired>;

base::Result<StreamMessage> read_message(std::string_view text);
base::Result<std::string> write_message(const StreamMessage& message);
base::Result<std::string> write_records(const RecordSet& records);
base::Result<RecordSet> read_records(std::string_view text);

// SHA-256 as 64 lower-case hexadecimal characters.
std::string digest(std::string_view bytes);

// describe() indexes its names by these values, so a new error needs a name at the same position.
enum class StreamError { Limit, Invalid, Binding, Gap, Snapshot, Resync, Exhausted };
using StreamStatus = std::expected<void, StreamError>;
std::string_view describe(StreamError error);

inline constexpr std::size_t max_records = 8192;
inline constexpr std::size_t max_record_bytes = 8192;
// Reached well before the other two limits combined: 8192 records leave 512 bytes each on average,
// key and punctuation included.
inline constexpr std::uint64_t max_snapshot_bytes = 4194304;
// The largest snapshot takes 342 pages, 341 full ones and a partial one.
inline constexpr std::size_t page_bytes = 12288;
inline constexpr std::size_t max_event_digests = 256;

StreamStatus validate_records(const RecordSet& records);

// Owns the last captured set, which is the baseline for the next capture. Passing a different
// workspace to capture() would turn the whole old set into removals.
class HostStream {
 public:
  explicit HostStream(StreamBinding binding) : binding_(std::move(binding)) {}

  StreamStatus capture(const manager::ManagerSnapshot& managers, std::uint64_t workspace);
  // Const, like snapshot(): the host keeps no state per viewer, who must supply its own cursor.
  std::vector<StreamMessage> catchup(const StreamBinding& binding, std::uint64_t cursor) const;
  std::expected<std::vector<StreamMessage>, StreamError> snapshot() const;

  const StreamBinding& binding() const { return binding_; }
  std::uint64_t sequence() const { return sequence_; }
  const RecordSet& records() const { return records_; }
  const cursor_journal::Retained<message::Event>& journal() const { return journal_; }

 private:
  StreamBinding binding_;
  cursor_journal::Retained<message::Event> journal_;
  std::uint64_t sequence_ = 0;
  RecordSet records_;
  // The length of each held record's compact JSON text, in the set's key order: a record that did
  // not change since the last capture is not written again to be measured.
  std::vector<std::uint32_t> sizes_;
};

// Holds the last complete copy beside an optional snapshot in progress; while one is staged,
// events are refused.
class ViewerStream {
 public:
  struct Staging {
    std::string digest;
    std::string body;
    std::uint64_t cursor = 0;
    // Announced body length, an upper bound while pages arrive and an exact match at the end.
    std::uint64_t total = 0;
    std::uint32_t pages = 0;
    std::uint32_t received = 0;
  };

  explicit ViewerStream(StreamBinding binding) : binding_(std::move(binding)) {}

  // Takes the message by value so that a digest can be moved out of it. On an error the held
  // records and cursor do not change.
  StreamStatus apply(StreamMessage message);
  // Between sessions an unfinished snapshot is dropped; cursor and records stay.
  void drop_staging() { staging_.reset(); }

  const std::optional<std::uint64_t>& cursor() const { return cursor_; }
  const StreamBinding& binding() const { return binding_; }
  const std::optional<Staging>& staging() const { return staging_; }
  const RecordSet& records() const { return records_; }
  const std::map<std::uint64_t, std::array<std::uint8_t, 32>>& digests() const { return digests_; }

 private:
  StreamStatus apply_event(const message::Event& event);

  // Empty until the first snapshot completes, which differs from a cursor of 0.
  std::optional<std::uint64_t> cursor_;
  StreamBinding binding_;
  std::optional<Staging> staging_;
  RecordSet records_;
  // Hashes of recently applied events by sequence, used to tell a harmless repeat from a
  // conflicting one.
  std::map<std::uint64_t, std::array<std::uint8_t, 32>> digests_;
};

}  // namespace workspace_replication

BASE_JSON_DECLARED_CODEC(workspace_replication::Record);
BASE_JSON_DECLARED_CODEC(workspace_replication::Change);
BASE_JSON_DECLARED_CODEC(workspace_replication::StreamMessage);
