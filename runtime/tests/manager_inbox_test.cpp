// Peer inboxes: which turn a busy agent is in, which queued messages ride on one of its tool
// calls (within 64 KiB of records), the content of the call's answer, the handoff and the end of
// the turn. After every operation the snapshot still validates and writes back byte for byte.

#include <gtest/gtest.h>

#include <functional>

#include "base/json/json.hpp"
#include "manager_inbox/inbox.hpp"
#include "manager_samples.hpp"
#include "manager_state/snapshot.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_inbox_test {

namespace {

using namespace manager;
using base::AgentId;

const AgentId busy_agent(1);
const AgentId peer_agent(2);
const std::string session = "sess-a";

// A busy agent in the middle of a provider turn (delivery `turn`), and a peer that messages it.
struct Inbox {
  // The constructor adds the turn first, so it sits at index 0 of `deliveries` and the first
  // message at index 1. Tests rely on these positions in `edit(0)`, `edit(1)` and `replace(...)`;
  // adding another delivery in the constructor would shift them all.
  ManagerSnapshot s = ManagerSnapshot::new_document();
  std::uint64_t turn = 0;

  Inbox() {
    s.groups.push_back(GroupRecord{GroupId(1), WorkspaceId(1), "Room"});
    // Builder lands at index 0 of `agents`, which is the record the tests change through
    // `agents.edit(0)`. Both agents are at generation 3 but hold different sessions, so a lookup
    // with "sess-b" for the busy agent has to miss.
    for (auto [id, name] : {std::pair{busy_agent, "Builder"}, std::pair{peer_agent, "Reviewer"}}) {
      AgentRecord agent;
      agent.id = id;
      agent.workspace_id = WorkspaceId(1);
      agent.group_id = GroupId(1);
      agent.display_name = name;
      agent.generation = 3;
      agent.active = true;
      agent.session_id = id == busy_agent ? session : "sess-b";
      s.agents.push_back(std::move(agent));
    }
    Delivery d = to_busy(DeliveryKind::UserInstruction, DeliveryState::Accepted, "Continue the release checklist.");
    d.provider_turn_id = "turn-7";
    turn = add(std::move(d));
  }

  // Generation 3 and the session repeat the busy agent's record, because a delivery counts for the
  // running process only when both agree. The id stays unset here; `add` gives it.
  Delivery to_busy(DeliveryKind kind, DeliveryState state, std::string payload) {
    Delivery d;
    d.workspace_id = WorkspaceId(1);
    d.target_agent_id = busy_agent;
    d.process_generation = 3;
    d.session_id = session;
    d.kind = kind;
    d.state = state;
    d.payload = std::move(payload);
    return d;
  }

  // The id comes from the snapshot's own counter, the one `event_for` draws from too, so
  // deliveries and events do not share ids. It is read back from the stored record because `d` has
  // been moved from by then.
  std::uint64_t add(Delivery d) {
    d.id = s.take_next_id();
    s.deliveries.push_back(std::move(d));
    return s.deliveries.back().id;
  }

  // A queued message from the peer whose compact record is `record_bytes` long (when given).
  std::uint64_t message(std::size_t record_bytes = 0, std::string text = "Which test fails?") {
    Delivery d = to_busy(DeliveryKind::Message, DeliveryState::Queued, std::move(text));
    d.sender_agent_id = peer_agent;
    // The id is part of the record and its digits count towards the size, so it is set before
    // measuring. `add` then takes the same number from the counter, and the length stays right.
    d.id = s.next_id;
    if (record_bytes) {
      d.payload.clear();
      // The record is measured with an empty payload and the rest filled with 'x', which JSON
      // writes as one byte without escaping. If the bare record took 400 bytes, a request for
      // 30000 would give a payload of 29600. `record_bytes` must not be below the bare size, since
      // the subtraction is unsigned.
      const std::size_t bare = base::json::to_compact(d)->size();
      d.payload.assign(record_bytes - bare, 'x');
    }
    return add(std::move(d));
  }

  // Links a manager event to a delivery through `delivery_id`. An event not yet acknowledged
  // leaves the message free to ride and is acknowledged when it does; one already acknowledged
  // keeps the message off the tool call.
  std::uint64_t event_for(std::uint64_t delivery, bool acknowledged) {
    PendingManagerEvent event;
    event.id = s.take_next_id();
    event.manager_id = peer_agent;
    event.summary = "Message received";
    event.acknowledged = acknowledged;
    event.trigger_kind = ManagerTriggerKind::MessageReceived;
    event.delivery_id = delivery;
    s.pending_events.push_back(event);
    return event.id;
  }

  // Returns a reference into the snapshot, so a test that wants to alter the record copies it
  // first and writes it back with `replace`. An unknown id throws, which fails the test instead of
  // comparing against some other record.
  const Delivery& delivery(std::uint64_t id) const {
    for (const Delivery& d : s.deliveries)
      if (d.id == id) return d;
    throw std::runtime_error("no delivery " + std::to_string(id));
  }

  // Agent and session are fixed here, so tests using these two helpers vary only the call id.
  // Tests about a wrong agent or session call the `manager_inbox` functions directly.
  base::Result<bool> prepare(const std::string& call) { return manager_inbox::prepare_peer_inbox(s, busy_agent, session, call); }
  bool ready(const std::string& call) const { return manager_inbox::peer_inbox_ready(s, busy_agent, session, call); }
};

std::string compact(const ManagerSnapshot& s) { return *base::json::to_compact(s); }

// The snapshot still passes its check and writes back what it read.
void expect_sound(const ManagerSnapshot& s, const std::string& where) {
  // A failed check is only recorded, so the write and read below still run and report as well. The
  // read needs ASSERT because `*read` is used after it; that ASSERT leaves this helper only, and
  // the calling test goes on.
  auto valid = s.validate();
  EXPECT_TRUE(valid) << where << ": " << valid.error();
  const std::string written = compact(s);
  auto read = read_snapshot(written);
  ASSERT_TRUE(read) << where << ": " << read.error();
  EXPECT_EQ(compact(*read), written) << where;
}

// Each row after the first spoils one condition on the agent's record or on the turn, leaving the
// others true, so a row that fails points at the condition that is no longer checked.
TEST(PeerInbox, TheTurnIsTheFirstAcceptedDeliveryOfTheActiveRecordsGenerationAndSession) {
  struct Row {
    std::string name;
    std::function<void(Inbox&)> change;
    bool found;  // else none
  };
  // The earlier-process row raises the agent's generation to 4 while the delivery stays at 3, as
  // after a restart. The last row shows that Sent is not enough: the provider must have accepted
  // the delivery for it to be the turn.
  const std::vector<Row> rows = {
      {"accepted user turn", [](Inbox&) {}, true},
      {"unknown agent", [](Inbox& x) { x.s.agents.erase(0); }, false},
      {"record inactive", [](Inbox& x) { x.s.agents.edit(0).active = false; }, false},
      {"record on another session", [](Inbox& x) { x.s.agents.edit(0).session_id = "sess-old"; }, false},
      {"record without session", [](Inbox& x) { x.s.agents.edit(0).session_id.reset(); }, false},
      {"turn of an earlier process", [](Inbox& x) { x.s.agents.edit(0).generation = 4; }, false},
      {"turn only sent", [](Inbox& x) { x.s.deliveries.edit(0).state = DeliveryState::Sent; }, false},
  };
  for (const Row& row : rows) {
    Inbox x;
    row.change(x);
    const Delivery* turn = manager_inbox::inbox_turn(x.s, busy_agent, session);
    EXPECT_EQ(turn != nullptr, row.found) << row.name;
    if (turn) {
      EXPECT_EQ(turn->id, x.turn) << row.name;
    }
  }

  // An accepted message that a handed-off batch carries is not the turn; the next accepted one is.
  Inbox x;
  // With the fixture's turn gone, `carried` moves to index 0 and `later` to index 1. `carried` is
  // thus the first accepted delivery in the list, and a lookup going by state, generation and
  // session alone would return it instead of `later`.
  x.s.deliveries.erase(0);
  const std::uint64_t carried = x.message();
  const std::uint64_t later = x.add(x.to_busy(DeliveryKind::Assignment, DeliveryState::Accepted, "Do the task."));
  x.s.deliveries.edit(0).state = DeliveryState::Accepted;
  // The batch names `later` as its turn and is marked handed off, which is what explains an
  // Accepted message that did not start a turn itself.
  x.s.peer_inboxes.push_back({busy_agent, session, "call-0", later, {carried}, true});
  ASSERT_NE(manager_inbox::inbox_turn(x.s, busy_agent, session), nullptr);
  EXPECT_EQ(manager_inbox::inbox_turn(x.s, busy_agent, session)->id, later);
}

TEST(PeerInbox, QueuedMessagesRideOnceAndAcknowledgeTheirManagerEvents) {
  Inbox x;
  const std::uint64_t first = x.message();
  const std::uint64_t second = x.message();
  // The event is tied to the second message and still waits, so the test sees that binding the
  // message to the call is what acknowledges it, with no separate step.
  const std::uint64_t waiting_event = x.event_for(second, false);
  EXPECT_TRUE(x.ready("call-1"));
  ASSERT_EQ(x.prepare("call-1"), true);
  expect_sound(x.s, "prepared");

  ASSERT_EQ(x.s.peer_inboxes.size(), 1u);
  // The batch keeps the messages in queue order and starts with `handed_off` false. Binding only
  // moves them to Sent; Accepted has to wait for the handoff.
  EXPECT_EQ(x.s.peer_inboxes[0], (manager_inbox::PeerInboxBatch{busy_agent, session, "call-1", x.turn, {first, second}, false}));
  for (std::uint64_t id : {first, second}) {
    EXPECT_EQ(x.delivery(id).state, DeliveryState::Sent);
    EXPECT_EQ(x.delivery(id).request_id, "tool-inbox:call-1");
    EXPECT_EQ(x.delivery(id).provider_turn_id, "turn-7");
  }
  EXPECT_TRUE(x.s.pending_events[0].acknowledged);
  EXPECT_EQ(x.s.pending_events[0].id, waiting_event);

  // The same call never gets a second batch; another call of the turn only with new messages.
  const std::string before = compact(x.s);
  EXPECT_FALSE(x.ready("call-1"));
  EXPECT_EQ(x.prepare("call-1"), false);
  EXPECT_EQ(x.prepare("call-2"), false);
  EXPECT_EQ(compact(x.s), before);
  // New mail does not reopen "call-1", which already has its batch. "call-2" takes the third
  // message alone, since the first two are Sent and no longer queued.
  const std::uint64_t third = x.message();
  EXPECT_FALSE(x.ready("call-1"));
  ASSERT_EQ(x.prepare("call-2"), true);
  EXPECT_EQ(x.s.peer_inboxes[1].messages, std::vector<std::uint64_t>{third});
  expect_sound(x.s, "second call");
}

// Rows get both the fixture and a copy of the message: most change the copy, while the event rows
// add an event to the snapshot that points at the message's id.
TEST(PeerInbox, OnlyQueuedMessagesOfTheTurnsProcessSessionAndWorkspaceAreEligible) {
  struct Row {
    std::string name;
    std::function<void(Inbox&, Delivery&)> change;
    bool rides;
  };
  // A message without a sender rides as well, so the sender plays no part in eligibility. A
  // missing session is refused just like a different one: it is not read as matching any session.
  const std::vector<Row> rows = {
      {"queued message", [](Inbox&, Delivery&) {}, true},
      {"message from the user", [](Inbox&, Delivery& d) { d.sender_agent_id.reset(); }, true},
      {"not a message", [](Inbox&, Delivery& d) { d.kind = DeliveryKind::UserInstruction; }, false},
      {"already dispatching", [](Inbox&, Delivery& d) { d.state = DeliveryState::Dispatching; }, false},
      {"another agent", [](Inbox&, Delivery& d) { d.target_agent_id = peer_agent; }, false},
      {"another session", [](Inbox&, Delivery& d) { d.session_id = "sess-old"; }, false},
      {"no session", [](Inbox&, Delivery& d) { d.session_id.reset(); }, false},
      {"an earlier process", [](Inbox&, Delivery& d) { d.process_generation = 2; }, false},
      // The batch could not name it: its messages share the turn's workspace.
      {"another workspace", [](Inbox&, Delivery& d) { d.workspace_id = WorkspaceId(9); }, false},
      {"its manager event waits", [](Inbox& x, Delivery& d) { x.event_for(d.id, false); }, true},
      {"its manager event is acknowledged", [](Inbox& x, Delivery& d) { x.event_for(d.id, true); }, false},
  };
  for (const Row& row : rows) {
    Inbox x;
    const std::uint64_t id = x.message();
    Delivery changed = x.delivery(id);
    row.change(x, changed);
    // The changed copy goes back to the last position, where the message was added. `before` is
    // written only after this, so it already holds the row's change and any added event, and a
    // refusal is compared with the right starting point.
    x.s.deliveries.replace(x.s.deliveries.size() - 1, changed);
    const std::string before = compact(x.s);
    EXPECT_EQ(x.ready("call-1"), row.rides) << row.name;
    EXPECT_EQ(x.prepare("call-1"), row.rides) << row.name;
    if (!row.rides) {
      EXPECT_EQ(compact(x.s), before) << row.name;
    }
    expect_sound(x.s, row.name);
  }

  // Without a turn nothing is ready, whatever waits.
  Inbox x;
  x.message();
  // Index 0 is the turn. Once it is Finished the agent has no current turn, so the queued message
  // stays where it is although it meets the other conditions.
  x.s.deliveries.edit(0).state = DeliveryState::Finished;
  EXPECT_FALSE(x.ready("call-1"));
  EXPECT_EQ(x.prepare("call-1"), false);
}

TEST(PeerInbox, ABatchHoldsAtMost65536BytesOfRecordsAndStopsAtTheFirstThatWouldNotFit) {
  struct Row {
    std::vector<std::size_t> records;
    std::size_t riding;
  };
  // The limit is inclusive: 32768 + 32768 = 65536 rides whole, while 32768 + 32769 = 65537 leaves
  // the second behind. In the first row 30000 + 30000 = 60000 fits and 10000 more would make
  // 70000. Stopping at the first misfit keeps messages in order; a later small one does not
  // overtake a large one.
  const std::vector<Row> rows = {
      {{30000, 30000, 10000}, 2},
      {{65536}, 1},
      {{32768, 32768}, 2},
      {{32768, 32769, 1000}, 1},  // the third would fit, but collection has stopped
      {{1000, 65000}, 1},
  };
  for (const Row& row : rows) {
    Inbox x;
    std::vector<std::uint64_t> ids;
    for (std::size_t bytes : row.records) ids.push_back(x.message(bytes));
    // Checks the fixture itself: if `message` missed the requested length, the rows at the exact
    // limit would no longer test the limit.
    ASSERT_EQ(base::json::to_compact(x.delivery(ids[0]))->size(), row.records[0]);
    const std::string label = ::testing::PrintToString(row.records);
    ASSERT_EQ(x.prepare("call-1"), true) << label;
    // The expected messages are the first `riding` ids, so both the number and the order are
    // compared.
    EXPECT_EQ(x.s.peer_inboxes[0].messages, std::vector<std::uint64_t>(ids.begin(), ids.begin() + row.riding)) << label;
    for (std::size_t i = row.riding; i < ids.size(); ++i)
      EXPECT_EQ(x.delivery(ids[i]).state, DeliveryState::Queued) << label;
    expect_sound(x.s, label);
  }

  // A first message that cannot ride alone binds nothing: it waits for a turn of its own.
  Inbox x;
  // One byte over the limit. Collection stops at this first message, so the 1000-byte one behind
  // it does not ride either, and with nothing collected no batch is stored.
  const std::uint64_t big = x.message(65537);
  x.message(1000);
  const std::string before = compact(x.s);
  EXPECT_EQ(x.prepare("call-1"), false);
  EXPECT_EQ(compact(x.s), before);
  EXPECT_EQ(x.delivery(big).state, DeliveryState::Queued);
}

// Deliveries stand at index 0 the turn, 1 `question`, 2 `answered`, 3 `gone` and 4 `from_user`;
// the numeric positions used below follow from this order.
TEST(PeerInbox, TheContentAttributesEachMessageThatStillExists) {
  Inbox x;
  const std::uint64_t question = x.message(0, "Which test fails?");
  // The quotes in the text must come out escaped in the answer, and agent 77 has no record to take
  // a display name from, so this sender is written as null, the same as for a message from the
  // user.
  Delivery reply = x.to_busy(DeliveryKind::Message, DeliveryState::Queued, "See \"parse_test\".");
  reply.correlation_id = "chain-1";
  reply.reply_to_delivery_id = question;
  reply.sender_agent_id = AgentId(77);  // no record
  const std::uint64_t answered = x.add(reply);
  const std::uint64_t gone = x.message(0, "Removed later.");
  const std::uint64_t from_user = x.message(0, "Ship it.");
  {
    Delivery d = x.delivery(question);
    d.correlation_id = "chain-1";
    x.s.deliveries.replace(1, d);
    Delivery u = x.delivery(from_user);
    u.sender_agent_id.reset();
    x.s.deliveries.replace(4, u);
  }
  // Content exists only for a call that has a batch. Queued messages alone give none, so `prepare`
  // has to come first.
  EXPECT_EQ(manager_inbox::peer_inbox_content(x.s, busy_agent, session, "call-1"), std::nullopt);
  ASSERT_EQ(x.prepare("call-1"), true);
  x.s.deliveries.erase(3);  // `gone`
  // Position 2 in the batch is `gone`. Its id is removed together with its record, because a batch
  // naming a delivery that is not there fails validation.
  x.s.peer_inboxes.edit(0).messages.erase(x.s.peer_inboxes[0].messages.begin() + 2);
  // The content reads messages that the batch names but that no longer exist as left out; name one
  // without its record in a copy that is not validated.
  ManagerSnapshot dangling = x.s;
  // Puts `gone` back at its old position between `answered` and `from_user`. Leaving it out must
  // not disturb its neighbours, so both snapshots have to give the same text.
  dangling.peer_inboxes.edit(0).messages.insert(dangling.peer_inboxes[0].messages.begin() + 2, gone);

  const std::string instruction(manager_inbox::inbox_instruction);
  EXPECT_EQ(instruction.size(), 255u);
  // The comparison is on exact text, so the order of the members counts too. The instruction is
  // pasted in unescaped, which works only while it contains no character that JSON escapes.
  const std::string expected =
      R"({"instruction":")" + instruction + R"(","messages":[)" +
      R"({"correlation_id":"chain-1","delivery_id":)" + std::to_string(question) +
      R"(,"reply_to_delivery_id":null,"sender":"Reviewer","text":"Which test fails?"},)" +
      R"({"correlation_id":"chain-1","delivery_id":)" + std::to_string(answered) + R"(,"reply_to_delivery_id":)" +
      std::to_string(question) + R"(,"sender":null,"text":"See \"parse_test\"."},)" +
      R"({"correlation_id":null,"delivery_id":)" + std::to_string(from_user) +
      R"(,"reply_to_delivery_id":null,"sender":null,"text":"Ship it."}]})";
  for (const ManagerSnapshot* s : {&x.s, &dangling}) {
    auto content = manager_inbox::peer_inbox_content(*s, busy_agent, session, "call-1");
    ASSERT_TRUE(content);
    EXPECT_EQ(*base::json::to_compact(base::json::Value(*content)), expected);
  }
  // The batch is found by agent, session and call together; a matching call id with another
  // session or another agent gives no content.
  EXPECT_EQ(manager_inbox::peer_inbox_content(x.s, busy_agent, "sess-b", "call-1"), std::nullopt);
  EXPECT_EQ(manager_inbox::peer_inbox_content(x.s, peer_agent, session, "call-1"), std::nullopt);
}

TEST(PeerInbox, TheHandoffIsRecordedOnce) {
  struct Row {
    bool handed;
    DeliveryState state;
    std::optional<std::string> error;
  };
  const std::vector<Row> rows = {
      {true, DeliveryState::Accepted, std::nullopt},
      {false, DeliveryState::Uncertain,
       "Tool inbox response could not be handed to the provider; inspect before retrying"},
  };
  base::TestClock clock(1'800'000'000'123ULL);
  for (const Row& row : rows) {
    Inbox x;
    const std::uint64_t a = x.message();
    const std::uint64_t b = x.message();
    const std::uint64_t cancelled = x.message();
    ASSERT_EQ(x.prepare("call-1"), true);
    // Index 3 is `cancelled`, after the turn, `a` and `b`. The batch still names it, so the
    // handoff does come across it and has to pass over it.
    x.s.deliveries.edit(3).state = DeliveryState::Cancelled;  // withdrawn meanwhile: keeps its outcome

    const std::string before = compact(x.s);
    // A handoff for an unknown call or for another session is ignored without touching the batch
    // that does exist. Both are tried before the real one, while the messages are still Sent and
    // could change.
    manager_inbox::peer_inbox_handoff(x.s, busy_agent, session, "call-9", row.handed, clock);
    manager_inbox::peer_inbox_handoff(x.s, busy_agent, "sess-b", "call-1", row.handed, clock);
    EXPECT_EQ(compact(x.s), before);

    manager_inbox::peer_inbox_handoff(x.s, busy_agent, session, "call-1", row.handed, clock);
    // A failed handoff leaves the flag false, and the messages become Uncertain instead of going
    // back to the queue, so they are not delivered a second time by themselves. The inclusion time
    // is set only on success, from the clock passed in.
    EXPECT_EQ(x.s.peer_inboxes[0].handed_off, row.handed);
    for (std::uint64_t id : {a, b}) {
      EXPECT_EQ(x.delivery(id).state, row.state);
      EXPECT_EQ(x.delivery(id).last_error, row.error);
      EXPECT_EQ(x.delivery(id).context_included_at_ms,
                row.handed ? std::optional<std::uint64_t>(1'800'000'000'123ULL) : std::nullopt);
    }
    EXPECT_EQ(x.delivery(cancelled).state, DeliveryState::Cancelled);
    expect_sound(x.s, "handed off");

    // A handed-off batch takes no second answer.
    if (row.handed) {
      // A late failure report must not turn messages that are already Accepted into Uncertain
      // ones.
      const std::string handed = compact(x.s);
      manager_inbox::peer_inbox_handoff(x.s, busy_agent, session, "call-1", false, clock);
      EXPECT_EQ(compact(x.s), handed);
    }
  }
}

TEST(PeerInbox, AtTheEndOfTheTurnMessagesShareItsOutcomeOnlyWhenHandedOff) {
  struct Row {
    bool handed;
    DeliveryState turn_state;
    DeliveryState message_state;
    std::optional<std::string> error;
  };
  const std::string unconfirmed = "Turn ended before inbox handoff was confirmed";
  const std::vector<Row> rows = {
      {true, DeliveryState::Finished, DeliveryState::Finished, std::nullopt},
      {true, DeliveryState::Failed, DeliveryState::Failed, std::nullopt},
      {false, DeliveryState::Finished, DeliveryState::Uncertain, unconfirmed},
      {false, DeliveryState::Failed, DeliveryState::Uncertain, unconfirmed},
  };
  base::TestClock clock;
  for (const Row& row : rows) {
    Inbox x;
    const std::uint64_t a = x.message();
    const std::uint64_t settled = x.message();
    ASSERT_EQ(x.prepare("call-1"), true);
    if (row.handed) manager_inbox::peer_inbox_handoff(x.s, busy_agent, session, "call-1", true, clock);
    // Index 2 is `settled`. It is cancelled after the possible handoff, so in the handed-off rows
    // it had reached Accepted, and the end of the turn still must not replace the cancellation.
    x.s.deliveries.edit(2).state = DeliveryState::Cancelled;
    const std::uint64_t b = x.message();
    // `b` was added after "call-1" was bound, so it is the only message left in the queue and
    // "call-2" carries it alone. One turn thus ends with two batches that can have different
    // outcomes.
    ASSERT_EQ(x.prepare("call-2"), true);  // a second batch of the same turn, never handed off
    // A batch of another turn stays.
    const std::uint64_t other_turn =
        x.add(x.to_busy(DeliveryKind::Assignment, DeliveryState::Accepted, "Another turn."));
    // This batch carries no messages but belongs to the same agent and session. Only its turn id
    // sets it apart, so a cleanup that went by agent or session would remove it too.
    x.s.peer_inboxes.push_back({busy_agent, session, "call-3", other_turn, {}, false});
    const std::string label = ::testing::PrintToString(row.handed) + " " +
                              std::string(display_name(row.turn_state));

    // The outcome comes in as an argument; the fixture does not set it on the turn's own delivery
    // first. `a` takes it only if its batch was handed off, whereas `b` becomes Uncertain in all
    // four rows.
    manager_inbox::finish_peer_inboxes(x.s, x.turn, row.turn_state);
    EXPECT_EQ(x.delivery(a).state, row.message_state) << label;
    EXPECT_EQ(x.delivery(a).last_error, row.error) << label;
    EXPECT_EQ(x.delivery(settled).state, DeliveryState::Cancelled) << label;
    EXPECT_EQ(x.delivery(b).state, DeliveryState::Uncertain) << label;
    EXPECT_EQ(x.delivery(b).last_error, unconfirmed) << label;
    ASSERT_EQ(x.s.peer_inboxes.size(), 1u) << label;
    EXPECT_EQ(x.s.peer_inboxes[0].call_id, "call-3") << label;
    expect_sound(x.s, label);

    const std::string after = compact(x.s);
    // The second call passes Failed on purpose: in the first row `a` is already Finished and must
    // stay so. With the turn's batches removed, nothing links its messages to it any more.
    manager_inbox::finish_peer_inboxes(x.s, x.turn, DeliveryState::Failed);
    EXPECT_EQ(compact(x.s), after) << label;
  }
}

TEST(PeerInbox, TheCheckNamesTheFirstBrokenRuleOfTheFirstBrokenBatch) {
  struct Row {
    std::string name;
    std::function<void(Inbox&)> change;
    std::string sentence;
  };
  // Gives rows a changeable reference to the batch that `prepare` stored, at index 0.
  const auto batch = [](Inbox& x) -> manager_inbox::PeerInboxBatch& { return x.s.peer_inboxes.edit(0); };
  // Several rows break two rules at once to fix the order of checks: the turn's existence, the
  // turn's identity, then the messages in batch order. With messages 998, the real one and the
  // turn itself, the missing 998 is reported before the turn, which is not a message.
  const std::vector<Row> rows = {
      {"turn missing before a missing message",
       [&](Inbox& x) { batch(x).turn = 999; batch(x).messages.push_back(998); }, "Inbox turn receipt is missing"},
      {"turn of another session before a missing message",
       [&](Inbox& x) { batch(x).session = "sess-b"; batch(x).messages.push_back(998); }, "Inbox turn identity mismatch"},
      {"turn without a session", [&](Inbox& x) { x.s.deliveries.edit(0).session_id.reset(); },
       "Inbox turn identity mismatch"},
      {"missing message before a mismatched one",
       [&](Inbox& x) { batch(x).messages.insert(batch(x).messages.begin(), 998); batch(x).messages.push_back(x.turn); },
       "Inbox message receipt is missing"},
      {"message of another process", [](Inbox& x) { x.s.deliveries.edit(1).process_generation = 2; },
       "Inbox message identity mismatch"},
      {"message of another workspace", [](Inbox& x) { x.s.deliveries.edit(1).workspace_id = WorkspaceId(9); },
       "Inbox message identity mismatch"},
      {"message named by two batches",
       [&](Inbox& x) { x.s.peer_inboxes.push_back({busy_agent, session, "call-2", x.turn, batch(x).messages, false}); },
       "Inbox message identity mismatch"},
      {"first batch broken before the second",
       [&](Inbox& x) {
         // The second batch names a turn that does not exist, which within one batch would be
         // reported first. The error must still come from the first batch, whose message is now a
         // Review, so batches are checked one after the other.
         x.s.peer_inboxes.push_back({busy_agent, session, "call-2", 999, {}, false});
         x.s.deliveries.edit(1).kind = DeliveryKind::Review;
       },
       "Inbox message identity mismatch"},
  };
  for (const Row& row : rows) {
    Inbox x;
    x.message();
    ASSERT_EQ(x.prepare("call-1"), true);
    row.change(x);
    // The inbox check is called directly, not through the snapshot's `validate`, so that no other
    // rule of the snapshot can answer first for a row such as a delivery without a session.
    auto result = manager::validate_peer_inboxes(x.s.peer_inboxes, x.s.deliveries);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error(), row.sentence) << row.name;
  }
}

TEST(PeerInbox, ABusyProfileStaysValidThroughAWholeInboxExchange) {
  ManagerSnapshot s = manager_samples::sized(manager_samples::Size::S);
  // Taken as a copy, because finishing the turn removes the batch from the snapshot while its
  // actor, turn and messages are still needed below.
  const manager_inbox::PeerInboxBatch existing = s.peer_inboxes[0];
  const AgentRecord* busy = nullptr;
  for (const AgentRecord& agent : s.agents)
    if (agent.id == existing.actor) busy = &agent;
  ASSERT_NE(busy, nullptr);
  ASSERT_NE(manager_inbox::inbox_turn(s, existing.actor, existing.session), nullptr);
  EXPECT_EQ(manager_inbox::inbox_turn(s, existing.actor, existing.session)->id, existing.turn);

  Delivery message;
  message.id = s.take_next_id();
  message.workspace_id = busy->workspace_id;
  message.target_agent_id = busy->id;
  message.process_generation = busy->generation;
  message.session_id = busy->session_id;
  // The state is not set, so the message has the default state of a new delivery. That has to be
  // Queued, or `prepare_peer_inbox` would find nothing to take.
  message.kind = DeliveryKind::Message;
  message.payload = "The build is green again.";
  message.sender_agent_id = s.agents[0].id;
  s.deliveries.push_back(message);

  base::TestClock clock;
  ASSERT_EQ(manager_inbox::prepare_peer_inbox(s, existing.actor, existing.session, "call-2"), true);
  expect_sound(s, "prepared");
  manager_inbox::peer_inbox_handoff(s, existing.actor, existing.session, "call-2", true, clock);
  expect_sound(s, "handed off");
  manager_inbox::finish_peer_inboxes(s, existing.turn, DeliveryState::Finished);
  expect_sound(s, "finished");
  EXPECT_TRUE(s.peer_inboxes.empty());
  for (const Delivery& d : s.deliveries) {
    if (d.id == message.id) {
      EXPECT_EQ(d.state, DeliveryState::Finished);
    }
    // The sample's own batch was not handed off before the turn ended, so its messages become
    // Uncertain, while the new message from "call-2" finishes with the turn.
    for (std::uint64_t carried : existing.messages)
      if (d.id == carried) {
        EXPECT_EQ(d.state, DeliveryState::Uncertain);
        EXPECT_EQ(d.last_error, "Turn ended before inbox handoff was confirmed");
      }
  }
}

}  // namespace

}  // namespace manager_inbox_test
