// The record stream: summary records and messages in their wire form, the owner's capture,
// catch-up and snapshot, and the viewer's ordered apply.

#include <gtest/gtest.h>

#include "manager_state/snapshot.hpp"
#include "workspace_replication/records.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_record_stream_test {

namespace {

using namespace workspace_replication;
using manager::ManagerSnapshot;

// The expected JSON in the host tests spells out this pair as "ws" and "inc", so changing either
// value breaks those literal comparisons.
const StreamBinding binding{"ws", "inc"};

// Busy, active and the status revision keep their defaults, so a test that cares about liveness
// must set them itself. The default workspace 1 is the one the tests pass to capture.
manager::AgentRecord agent(std::uint64_t id, std::uint64_t workspace = 1) {
  manager::AgentRecord a;
  a.id = base::AgentId(id);
  a.workspace_id = base::WorkspaceId(workspace);
  a.group_id = base::GroupId(2);
  a.display_name = "agent " + std::to_string(id);
  a.generation = 1;
  return a;
}

manager::GroupRecord room(std::uint64_t id, std::uint64_t workspace = 1) {
  return manager::GroupRecord{base::GroupId(id), base::WorkspaceId(workspace), "room " + std::to_string(id)};
}

// Raising the revision is enough to make an otherwise equal task count as changed in the next
// capture.
manager::ManagedTask task(std::uint64_t id, std::uint64_t revision = 1) {
  manager::ManagedTask t;
  t.id = base::ManagedTaskId(id);
  t.workspace_id = base::WorkspaceId(1);
  t.group_id = base::GroupId(2);
  t.title = "task";
  t.revision = revision;
  return t;
}

// Dereferences the result unchecked, so it is meant for messages that are known to be writable.
std::string text(const StreamMessage& m) { return *write_message(m); }

TEST(RecordStreamMessages, WriteAndReadInTheirFixedForms) {
  const Record t = record::Task{3, 2, "t", 4, manager::ManagedTaskState::Running, std::nullopt, 1};
  EXPECT_EQ(*base::json::to_compact(t),
            R"({"kind":"task","id":3,"room":2,"title":"t","revision":4,"state":"running","assignee":null,"attempt":1})");
  // The kind comes last and the assignee is left out, yet the result must equal the record above:
  // the reader may not depend on field order, and a missing assignee reads the same as null.
  auto read = base::json::read<Record>(R"({"id":3,"room":2,"title":"t","revision":4,"state":"running","attempt":1,"kind":"task"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, t);
  EXPECT_TRUE(base::json::read<Record>(R"({"kind":"manager","id":3,"revision":4,"state":"paused"})"));
  // Unknown fields are refused, not skipped. The same holds for a field that belongs to another
  // kind, such as the title on the agent below, and for the extra cursor on the resync message.
  EXPECT_FALSE(base::json::read<Record>(R"({"kind":"room","id":3,"name":"r","note":1})"));
  EXPECT_FALSE(base::json::read<Record>(
      R"({"kind":"agent","id":1,"room":2,"name":"a","generation":1,"revision":1,"active":true,"busy":false,"title":"x"})"));
  EXPECT_TRUE(read_message(R"({"type":"resync_required","binding":{"workspace":"w","host_incarnation":"h"}})"));
  EXPECT_FALSE(read_message(R"({"type":"resync_required","binding":{"workspace":"w","host_incarnation":"h"},"cursor":1})"));
  // 4294967296 is 2^32, one more than an unsigned 32-bit page count can hold. It must be refused,
  // not wrapped to 0; the index of -1 below is likewise out of range.
  EXPECT_FALSE(read_message(
      R"({"type":"snapshot_begin","binding":{"workspace":"w","host_incarnation":"h"},"cursor":0,"pages":4294967296,"bytes":1,"digest":""})"));
  EXPECT_FALSE(read_message(
      R"({"type":"snapshot_page","binding":{"workspace":"w","host_incarnation":"h"},"cursor":0,"index":-1,"bytes":[]})"));
  EXPECT_EQ(key(record::Agent{7}), "agent:7");
  RecordSet set{{"agent:9", record::Agent{9}}, {"agent:10", record::Agent{10}}};
  // Keys are ordered as text, so "agent:10" comes before "agent:9" because '1' sorts below '9'.
  // Position 2 is just after the opening brace and quote, which shows that agent 10 is written
  // first.
  EXPECT_EQ(write_records(set)->find("agent:10"), 2u);
}

TEST(RecordStreamHost, CapturesOnlyDifferencesInOrder) {
  HostStream host(binding);
  ManagerSnapshot s;
  ASSERT_TRUE(host.capture(s, 1));
  EXPECT_EQ(host.sequence(), 0u);
  // A cursor equal to the host's sequence is up to date: the answer is an empty list, not a demand
  // to resync.
  EXPECT_TRUE(host.catchup(binding, 0).empty());

  s.groups.push_back(room(2));
  s.groups.push_back(room(5, 9));  // another workspace
  s.agents.push_back(agent(1));
  s.tasks.push_back(task(4));
  ASSERT_TRUE(host.capture(s, 1));
  // Four records went in, but room 5 belongs to workspace 9 and is filtered out. Room 2, agent 1
  // and task 4 each take one sequence number.
  EXPECT_EQ(host.sequence(), 3u);
  EXPECT_EQ(host.records().size(), 3u);

  auto busy = agent(1);
  busy.busy = true;
  s.agents.replace(0, busy);
  ASSERT_TRUE(host.capture(s, 1));
  ASSERT_EQ(host.sequence(), 4u);
  // One changed flag still sends the whole record, so a viewer can replace what it holds without
  // merging fields.
  EXPECT_EQ(text(host.journal().items().back().item),
            R"({"type":"event","binding":{"workspace":"ws","host_incarnation":"inc"},"sequence":4,"change":{"operation":"upsert",)"
            R"("record":{"kind":"agent","id":1,"room":2,"name":"agent 1","generation":1,"revision":0,"active":false,"busy":true}}})");

  // A room removed and a task changed: the removal first, whatever the keys.
  s.groups = {};
  s.tasks.replace(0, task(4, 2));
  ASSERT_TRUE(host.capture(s, 1));
  // Clearing the groups drops two rooms, but room 5 was not held for this workspace and yields no
  // event. One removal and one upsert take the sequence from 4 to 6, at journal indexes 4 and 5.
  ASSERT_EQ(host.sequence(), 6u);
  EXPECT_TRUE(std::holds_alternative<change::Remove>(host.journal().items()[4].item.change));
  EXPECT_TRUE(std::holds_alternative<change::Upsert>(host.journal().items()[5].item.change));

  EXPECT_EQ(host.catchup(binding, 0).size(), 6u);
  // Cursor 7 lies beyond sequence 6, so the host cannot continue from it. The next line uses the
  // current cursor 6 with another incarnation, and the binding alone forces the resync.
  EXPECT_TRUE(std::holds_alternative<message::ResyncRequired>(host.catchup(binding, 7)[0]));
  EXPECT_TRUE(std::holds_alternative<message::ResyncRequired>(host.catchup(StreamBinding{"ws", "x"}, 6)[0]));
}

TEST(RecordStreamHost, LivenessFollowsTheStatusRevision) {
  HostStream host(binding);
  ManagerSnapshot s;
  auto paused = agent(1);
  // With a status revision set, the phase decides liveness. The stored active flag of agents 1 and
  // 2 stays at its default, so the true expected for agent 1 can come only from its Paused phase.
  // Agent 3 has no status revision and falls back to its stored flag.
  paused.status.status_revision = 3;
  paused.status.phase = agent_status::AgentPhase::Paused;
  auto lost = agent(2);
  lost.status.status_revision = 3;
  lost.status.phase = agent_status::AgentPhase::SessionLost;
  auto stored = agent(3);
  stored.active = true;
  s.agents = manager::SharedList<manager::AgentRecord>{paused, lost, stored};
  ASSERT_TRUE(host.capture(s, 1));
  auto liveness = [&](const char* k) {
    const auto& a = std::get<record::Agent>(host.records().at(k));
    return std::pair(a.active, a.busy);
  };
  EXPECT_EQ(liveness("agent:1"), std::pair(true, false));
  EXPECT_EQ(liveness("agent:2"), std::pair(false, false));
  EXPECT_EQ(liveness("agent:3"), std::pair(true, false));
}

TEST(RecordStreamHost, RecordBoundsRefuseTheWholeCapture) {
  HostStream host(binding);
  ManagerSnapshot s;
  std::vector<manager::GroupRecord> rooms;
  // These names are short, so the set is far smaller than the one of over four million bytes
  // accepted in the snapshot bound test. It is the number of records that is refused here.
  for (std::uint64_t i = 1; i <= 8193; ++i) rooms.push_back(room(i));
  s.groups = manager::SharedList<manager::GroupRecord>(rooms);
  EXPECT_EQ(host.capture(s, 1).error(), StreamError::Limit);
  ManagerSnapshot big;
  auto long_name = room(1);
  // A single room this time, so the refusal comes from the size of one record, not from the count
  // or the total.
  long_name.display_name = std::string(8200, 'n');
  big.groups.push_back(long_name);
  EXPECT_EQ(host.capture(big, 1).error(), StreamError::Limit);
  EXPECT_EQ(host.sequence(), 0u);
  EXPECT_TRUE(host.records().empty());

  auto empty = host.snapshot();
  ASSERT_TRUE(empty);
  // Even an empty set is sent as begin, one page and end. Its body is "{}", two bytes, which the
  // page below carries as 123 and 125.
  ASSERT_EQ(empty->size(), 3u);
  EXPECT_EQ(std::get<message::SnapshotBegin>((*empty)[0]).bytes, 2u);
  EXPECT_EQ(text((*empty)[1]), R"({"type":"snapshot_page","binding":{"workspace":"ws","host_incarnation":"inc"},"cursor":0,"index":0,"bytes":[123,125]})");
}

// A capture measures only what changed; the set it accepts must still be exactly the one whose
// snapshot fits, counted over held and changed records alike.
TEST(RecordStreamHost, TheSnapshotBoundCountsHeldAndChangedRecordsAlike) {
  HostStream host(binding);
  std::vector<manager::GroupRecord> rooms;
  // The names alone come to 514 × 8100 = 4,163,400 bytes, close enough to the snapshot bound for
  // small additions to reach it.
  for (std::uint64_t i = 1; i <= 514; ++i) rooms.push_back({base::GroupId(i), base::WorkspaceId(1), std::string(8100, 'n')});
  ManagerSnapshot s;
  s.groups = manager::SharedList<manager::GroupRecord>(rooms);
  ASSERT_TRUE(host.capture(s, 1));
  // The running total of the bound is the snapshot body's length plus one.
  const std::uint64_t total = std::get<message::SnapshotBegin>(host.snapshot()->front()).bytes + 1;
  ASSERT_LT(total, max_snapshot_bytes);
  // Lengthen the last rooms (each stays under the record bound) until the total meets the bound.
  std::uint64_t slack = max_snapshot_bytes - total;
  // Works back from the last room, at most 50 bytes each: a slack of 120 adds 50, 50 and 20. Names
  // reach at most 8150 bytes. The slack must not exceed 513 × 50 = 25,650, or the first room would
  // change too, and beyond 514 × 50 the index would run off the front.
  for (std::size_t i = rooms.size(); slack > 0; --i) {
    const std::uint64_t more = std::min<std::uint64_t>(slack, 50);
    rooms[i - 1].display_name += std::string(more, 'm');
    slack -= more;
  }
  s.groups = manager::SharedList<manager::GroupRecord>(rooms);
  ASSERT_TRUE(host.capture(s, 1));
  // Meeting the bound exactly is accepted, so the limit is inclusive and the next byte is the
  // first one refused.
  EXPECT_EQ(std::get<message::SnapshotBegin>(host.snapshot()->front()).bytes + 1, max_snapshot_bytes);
  const std::uint64_t sequence = host.sequence();
  // A copy, so that the comparison after the refused capture is with the earlier contents and not
  // with the host's own set.
  const RecordSet held = host.records();

  // One byte more in a room that had not changed is refused, and nothing changes.
  rooms[0].display_name += "x";
  s.groups = manager::SharedList<manager::GroupRecord>(rooms);
  EXPECT_EQ(host.capture(s, 1).error(), StreamError::Limit);
  EXPECT_EQ(host.sequence(), sequence);
  EXPECT_EQ(host.records(), held);

  // Removing one room and renaming another: the removal first, then the change; a repeat is quiet.
  rooms[0].display_name = "short";
  // The second element is room 2. The differences are taken against the last accepted set, so the
  // refused "x" leaves no trace in the events.
  rooms.erase(rooms.begin() + 1);
  s.groups = manager::SharedList<manager::GroupRecord>(rooms);
  ASSERT_TRUE(host.capture(s, 1));
  const auto events = host.catchup(binding, sequence);
  ASSERT_EQ(events.size(), 2u);
  // In key order "room:1" would come first; finding the removal of "room:2" ahead of it shows that
  // removals precede upserts regardless of key.
  EXPECT_EQ(std::get<change::Remove>(std::get<message::Event>(events[0]).change).key, "room:2");
  EXPECT_EQ(key(std::get<change::Upsert>(std::get<message::Event>(events[1]).change).record), "room:1");
  ASSERT_TRUE(host.capture(s, 1));
  EXPECT_EQ(host.sequence(), sequence + 2);
}

// Builds a valid snapshot by hand at a chosen cursor, with the whole body in one page. Begin
// announces the page count, length and digest that the viewer checks, so a test can spoil one of
// them.
std::vector<StreamMessage> snapshot_at(std::uint64_t cursor, const RecordSet& records) {
  const std::string body = *write_records(records);
  return {message::SnapshotBegin{binding, cursor, 1, body.size(), digest(body)},
          message::SnapshotPage{binding, cursor, 0, std::vector<std::uint8_t>(body.begin(), body.end())},
          message::SnapshotEnd{binding, cursor}};
}

message::Event upsert(std::uint64_t sequence, Record r) { return message::Event{binding, sequence, change::Upsert{std::move(r)}}; }

TEST(RecordStreamViewer, AppliesEventsInSequenceAndRefusesGapsAndRegressions) {
  ViewerStream viewer(binding);
  // Sequence 1 is refused even as the very first event: a viewer needs a snapshot to give it a
  // cursor before events can apply.
  EXPECT_EQ(viewer.apply(upsert(1, record::Room{1, "r"})).error(), StreamError::Gap);
  for (auto& m : snapshot_at(5, {{"agent:1", record::Agent{1, 2, "a", 2, 5, true, false}}})) ASSERT_TRUE(viewer.apply(m));
  EXPECT_EQ(viewer.cursor(), 5u);
  ASSERT_TRUE(viewer.apply(upsert(6, record::Room{1, "r"})));
  EXPECT_EQ(viewer.apply(upsert(8, record::Room{2, "r"})).error(), StreamError::Gap);
  // Repeating event 6 with the same content is harmless and accepted, whereas the same number with
  // different content, on the next line, is Invalid.
  ASSERT_TRUE(viewer.apply(upsert(6, record::Room{1, "r"})));
  EXPECT_EQ(viewer.apply(upsert(6, record::Room{1, "other"})).error(), StreamError::Invalid);
  // The revision rises from 5 to 9, but the generation falls from 2 to 1, and that alone makes the
  // event a regression.
  EXPECT_EQ(viewer.apply(upsert(7, record::Agent{1, 2, "a", 1, 9, true, false})).error(), StreamError::Invalid);
  EXPECT_EQ(viewer.apply(message::Event{binding, 7, change::Remove{"task:9"}}).error(), StreamError::Invalid);
  EXPECT_TRUE(viewer.apply(message::Cursor{binding, 6}));
  EXPECT_EQ(viewer.apply(message::Cursor{binding, 5}).error(), StreamError::Gap);
  EXPECT_EQ(viewer.apply(message::CatchupRequest{binding, 5}).error(), StreamError::Invalid);
  EXPECT_EQ(viewer.apply(message::Cursor{StreamBinding{"ws", "x"}, 6}).error(), StreamError::Binding);
  // Agent 1 and room 1 remain; none of the refused messages left a record behind or moved the
  // cursor from 6.
  EXPECT_EQ(viewer.records().size(), 2u);
}

// A host whose published list changed starts its streams again at 0 under the same binding: the
// viewer, whose cursor is higher, takes the snapshot it is sent as a reset of its records.
TEST(RecordStreamViewer, ASnapshotBelowTheCursorUnderTheSameBindingResetsTheRecords) {
  ViewerStream viewer(binding);
  for (auto& m : snapshot_at(9, {{"room:1", record::Room{1, "old"}}})) ASSERT_TRUE(viewer.apply(m));
  ASSERT_TRUE(viewer.apply(upsert(10, record::Room{2, "also old"})));

  HostStream restarted(binding);
  ManagerSnapshot s;
  s.groups.push_back(room(3));
  ASSERT_TRUE(restarted.capture(s, 1));
  // Guards the premise: the restarted host is at 1 and the viewer at 10. Without this gap the
  // catch-up below would not have to demand a resync.
  ASSERT_LT(restarted.sequence(), *viewer.cursor());
  auto answer = restarted.catchup(binding, *viewer.cursor());
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<message::ResyncRequired>(answer[0]));
  auto snapshot = restarted.snapshot();
  ASSERT_TRUE(snapshot);
  for (auto& m : *snapshot) ASSERT_TRUE(viewer.apply(m));
  EXPECT_EQ(viewer.cursor(), restarted.sequence());
  // Equality shows a replacement, not a merge: rooms 1 and 2 must be gone and room 3 alone held.
  EXPECT_EQ(viewer.records(), restarted.records());
  // It goes on from the host's sequence, and events of the old numbering no longer apply.
  s.groups.push_back(room(4));
  ASSERT_TRUE(restarted.capture(s, 1));
  for (auto& m : restarted.catchup(binding, *viewer.cursor())) ASSERT_TRUE(viewer.apply(m));
  EXPECT_EQ(viewer.records(), restarted.records());
  // 11 would have followed the old cursor 10, but the viewer now stands at 2, so the stale event
  // is a gap.
  EXPECT_EQ(viewer.apply(upsert(11, record::Room{5, "stale"})).error(), StreamError::Gap);
}

TEST(RecordStreamViewer, SnapshotPagesArriveInOrderAndAreVerified) {
  ViewerStream viewer(binding);
  HostStream host(binding);
  ManagerSnapshot s;
  for (std::uint64_t i = 1; i <= 1000; ++i) s.groups.push_back(room(i));
  ASSERT_TRUE(host.capture(s, 1));
  auto messages = *host.snapshot();
  // More than four messages means at least three pages between begin and end, so index 2 is
  // certainly the second page.
  ASSERT_GT(messages.size(), 4u);
  ASSERT_TRUE(viewer.apply(messages[0]));
  // The page out of order is refused without discarding the snapshot in progress, since the loop
  // below goes on from the first page without a new begin.
  EXPECT_EQ(viewer.apply(messages[2]).error(), StreamError::Invalid);
  for (std::size_t i = 1; i < messages.size(); ++i) ASSERT_TRUE(viewer.apply(messages[i])) << i;
  EXPECT_EQ(viewer.records(), host.records());
  EXPECT_EQ(viewer.cursor(), host.sequence());

  // A corrupt end keeps the records and cursor.
  auto bad = snapshot_at(5000, {});
  std::get<message::SnapshotBegin>(bad[0]).digest = std::string(64, '0');
  // Stops short of the end message: begin and page are accepted despite the wrong digest, and the
  // mismatch surfaces only when the end is applied.
  for (std::size_t i = 0; i + 1 < bad.size(); ++i) ASSERT_TRUE(viewer.apply(bad[i]));
  EXPECT_EQ(viewer.apply(bad.back()).error(), StreamError::Snapshot);
  EXPECT_FALSE(viewer.staging());
  // The spoiled snapshot carried an empty set, so applying it would have wiped the thousand rooms.
  EXPECT_EQ(viewer.records(), host.records());
  // A resync demand is reported through the error result, so a caller must tell Resync apart from
  // errors about a malformed message.
  EXPECT_EQ(viewer.apply(message::ResyncRequired{binding}).error(), StreamError::Resync);
}

}  // namespace

}  // namespace workspace_record_stream_test
