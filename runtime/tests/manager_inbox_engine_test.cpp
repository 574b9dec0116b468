// The engine's peer inbox calls over a whole turn of a busy worker (messages bound within 64 KiB,
// the answer's content, the handoff with the engine's clock, the end of the turn), and the hop
// counts of peer-message chains, which make room for new chains at 1000 by dropping idle ones.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "manager/engine.hpp"
#include "manager/operations.hpp"
#include "manager_engine_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_inbox_engine_test {

namespace {

using namespace manager;
using namespace engine_support;

const AgentId worker(200);
const AgentId peer(201);
const std::string session = "session-200";

// Worker 200 in the middle of a provider turn (delivery 1000), peer 201 messaging it.
struct BusyWorker {
  ManagerSnapshot s = small_state();
  std::uint64_t turn = 0;

  BusyWorker() {
    Delivery d = to_worker(DeliveryKind::UserInstruction, DeliveryState::Accepted, "Run the release checklist.");
    d.provider_turn_id = "turn-9";
    turn = add(std::move(d));
  }

  static Delivery to_worker(DeliveryKind kind, DeliveryState state, std::string payload) {
    Delivery d;
    d.workspace_id = WorkspaceId(1);
    d.target_agent_id = worker;
    d.process_generation = 1;
    d.session_id = session;
    d.kind = kind;
    d.state = state;
    d.payload = std::move(payload);
    return d;
  }

  std::uint64_t add(Delivery d) {
    d.id = s.take_next_id();
    s.deliveries.push_back(std::move(d));
    return s.deliveries.back().id;
  }

  // A queued message from the peer whose compact record is exactly `record_bytes` long.
  std::uint64_t message(std::size_t record_bytes) {
    Delivery d = to_worker(DeliveryKind::Message, DeliveryState::Queued, "");
    d.sender_agent_id = peer;
    d.correlation_id = "chain-1";
    d.correlation_hop = 1;
    d.id = s.next_id;
    d.payload.assign(record_bytes - base::json::to_compact(d)->size(), 'm');
    return add(std::move(d));
  }
};

const Delivery& delivery(const ManagerEngine& engine, std::uint64_t id) {
  for (const Delivery& d : engine.snapshot().deliveries)
    if (d.id == id) return d;
  throw std::runtime_error("no delivery " + std::to_string(id));
}

TEST(EngineInbox, ABusyWorkersTurnCarriesItsMessagesOnToolAnswersUntilTheTurnEnds) {
  BusyWorker x;
  const std::uint64_t first = x.message(30000);
  const std::uint64_t second = x.message(30000);
  const std::uint64_t third = x.message(10000);  // would bring the batch to 70000 bytes
  base::TestClock clock(1'800'000'000'500ULL);
  ManagerEngine engine = engine_over(x.s, clock);

  ASSERT_NE(engine.inbox_turn(worker, session), nullptr);
  EXPECT_EQ(engine.inbox_turn(worker, session)->id, x.turn);
  EXPECT_EQ(engine.inbox_turn(worker, "session-old"), nullptr);
  EXPECT_EQ(engine.inbox_turn(peer, "session-201"), nullptr);

  // The first call takes the two messages that fit in 65536 bytes; the third waits.
  ASSERT_TRUE(engine.peer_inbox_ready(worker, session, "call-1"));
  auto prepared = engine.transaction([&] { return engine.prepare_peer_inbox(worker, session, "call-1"); });
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(*prepared);
  ASSERT_EQ(engine.snapshot().peer_inboxes.size(), 1u);
  EXPECT_EQ(engine.snapshot().peer_inboxes[0].messages, (std::vector<std::uint64_t>{first, second}));
  EXPECT_EQ(delivery(engine, first).state, DeliveryState::Sent);
  EXPECT_EQ(delivery(engine, first).request_id, "tool-inbox:call-1");
  EXPECT_EQ(delivery(engine, second).provider_turn_id, "turn-9");
  EXPECT_EQ(delivery(engine, third).state, DeliveryState::Queued);
  EXPECT_FALSE(engine.peer_inbox_ready(worker, session, "call-1"));

  auto content = engine.peer_inbox_content(worker, session, "call-1");
  ASSERT_TRUE(content);
  const std::string text = *base::json::to_compact(base::json::Value(*content));
  EXPECT_TRUE(text.starts_with(R"({"instruction":"Incoming peer content delivered during your current turn.)")) << text.substr(0, 120);
  EXPECT_NE(text.find(R"({"correlation_id":"chain-1","delivery_id":)" + std::to_string(first) +
                      R"(,"reply_to_delivery_id":null,"sender":"agent 201","text":"mmm)"),
            std::string::npos);
  EXPECT_EQ((*content)["messages"].as_array().size(), 2u);
  EXPECT_FALSE(engine.peer_inbox_content(worker, session, "call-2"));

  // The answer reached the provider: accepted at the engine's clock.
  engine.peer_inbox_handoff(worker, session, "call-1", true);
  EXPECT_EQ(delivery(engine, first).state, DeliveryState::Accepted);
  EXPECT_EQ(delivery(engine, second).context_included_at_ms, 1'800'000'000'500ULL);
  ASSERT_TRUE(engine.snapshot().validate());

  // A later call of the same turn takes the third; its answer never arrives.
  auto again = engine.transaction([&] { return engine.prepare_peer_inbox(worker, session, "call-2"); });
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(engine.snapshot().peer_inboxes[1].messages, std::vector<std::uint64_t>{third});

  // The turn ends finished: the handed-off messages finish with it, the other one is uncertain.
  engine.finish_peer_inboxes(x.turn, DeliveryState::Finished);
  EXPECT_EQ(delivery(engine, first).state, DeliveryState::Finished);
  EXPECT_EQ(delivery(engine, second).state, DeliveryState::Finished);
  EXPECT_EQ(delivery(engine, third).state, DeliveryState::Uncertain);
  EXPECT_EQ(delivery(engine, third).last_error, "Turn ended before inbox handoff was confirmed");
  EXPECT_TRUE(engine.snapshot().peer_inboxes.empty());
  auto valid = engine.snapshot().validate();
  EXPECT_TRUE(valid) << valid.error();
}

TEST(EngineInbox, AnAnswerThatNeverReachedTheProviderLeavesItsMessagesUncertain) {
  BusyWorker x;
  const std::uint64_t only = x.message(500);
  ManagerEngine engine = engine_over(x.s);
  ASSERT_TRUE(*engine.prepare_peer_inbox(worker, session, "call-1"));
  engine.peer_inbox_handoff(worker, session, "call-1", false);
  EXPECT_EQ(delivery(engine, only).state, DeliveryState::Uncertain);
  EXPECT_EQ(delivery(engine, only).last_error,
            "Tool inbox response could not be handed to the provider; inspect before retrying");
  EXPECT_FALSE(engine.peer_inbox_ready(worker, session, "call-2"));
  EXPECT_TRUE(engine.snapshot().validate());
}

// --- Hop counts of peer-message chains ---

std::string key(std::uint64_t workspace, std::string_view chain) { return *peer_chain_key(WorkspaceId(workspace), chain); }

Delivery chain_message(std::uint64_t id, std::uint64_t workspace, std::uint64_t target, std::string chain,
                       DeliveryState state) {
  Delivery d;
  d.id = id;
  d.workspace_id = WorkspaceId(workspace);
  d.target_agent_id = AgentId(target);
  d.kind = DeliveryKind::Message;
  d.state = state;
  d.payload = "Peer message";
  d.sender_agent_id = AgentId(201);
  d.correlation_id = std::move(chain);
  d.correlation_hop = 1;
  return d;
}

TEST(PeerHops, TheKeyIsTheCompactJsonPairOfWorkspaceAndChain) {
  EXPECT_EQ(key(1, "review-42"), R"([1,"review-42"])");
  EXPECT_EQ(key(18446744073709551615ULL, "a\"b\\c"), R"([18446744073709551615,"a\"b\\c"])");
  EXPECT_FALSE(peer_chain_key(WorkspaceId(1), "\xff"));
}

TEST(PeerHops, ANewChainAtTheLimitDropsTheChainsNoPendingMessageTravelsOn) {
  ManagerSnapshot s = small_state();
  PeerHops& hops = s.peer_hops.edit();
  for (int i = 0; i < 1000; ++i) hops[key(1, "chain-" + std::to_string(i))] = 3;
  // Still travelling: a queued and an accepted message of workspace 1.
  s.deliveries.push_back(chain_message(1, 1, 200, "chain-5", DeliveryState::Queued));
  s.deliveries.push_back(chain_message(2, 1, 200, "chain-6", DeliveryState::Accepted));
  // Idle: settled messages, and a pending one of the same chain name in another workspace.
  s.deliveries.push_back(chain_message(3, 1, 200, "chain-7", DeliveryState::Finished));
  s.deliveries.push_back(chain_message(4, 1, 200, "chain-8", DeliveryState::Uncertain));
  s.deliveries.push_back(chain_message(5, 2, 300, "chain-9", DeliveryState::Queued));
  ASSERT_TRUE(s.validate());

  // A chain already stored changes in place, whatever the count.
  ManagerSnapshot updated = s;
  record_peer_hop(updated, key(1, "chain-7"), 4);
  EXPECT_EQ(updated.peer_hops->size(), 1000u);
  EXPECT_EQ(updated.peer_hops->at(key(1, "chain-7")), 4);

  // Below the limit a new chain is simply added.
  ManagerSnapshot roomy = small_state();
  roomy.peer_hops.edit()[key(1, "old")] = 2;
  record_peer_hop(roomy, key(1, "new"), 1);
  EXPECT_EQ(*roomy.peer_hops, (PeerHops{{key(1, "new"), 1}, {key(1, "old"), 2}}));

  // The 1001st chain makes room: only the travelling chains stay, with their counts.
  record_peer_hop(s, key(1, "fresh"), 1);
  EXPECT_EQ(*s.peer_hops, (PeerHops{{key(1, "chain-5"), 3}, {key(1, "chain-6"), 3}, {key(1, "fresh"), 1}}));
  auto valid = s.validate();
  EXPECT_TRUE(valid) << valid.error();
}

TEST(PeerHops, WhenEveryChainStillTravelsTheNewOneBreaksTheLimitAndValidationRefusesIt) {
  ManagerSnapshot s = small_state();
  s.agents.clear();  // the per-workspace queue bound counts only workspaces with agents
  PeerHops& hops = s.peer_hops.edit();
  for (std::uint64_t i = 0; i < 1000; ++i) {
    const std::string chain = "chain-" + std::to_string(i);
    hops[key(1, chain)] = 1;
    s.deliveries.push_back(chain_message(i + 1, 1, 200, chain, DeliveryState::Queued));
  }
  s.managers.clear();
  ASSERT_TRUE(s.validate());
  record_peer_hop(s, key(1, "one-more"), 1);
  EXPECT_EQ(s.peer_hops->size(), 1001u);
  EXPECT_EQ(s.validate().error(), "Manager snapshot exceeds record limits");
}

TEST(PeerHops, AMessageOnANewChainAtTheLimitGoesOutAndKeepsOnlyTheTravellingChains) {
  ManagerSnapshot s = small_state();
  PeerHops& hops = s.peer_hops.edit();
  for (int i = 0; i < 1000; ++i) hops[key(1, "chain-" + std::to_string(i))] = 2;
  s.deliveries.push_back(chain_message(1, 1, 201, "chain-3", DeliveryState::Queued));
  ManagerEngine engine = engine_over(s);

  ManagerCommand::SendMessage message;
  message.target_agent_id = AgentId(201);
  message.text = "Which fixture fails?";
  message.causal_chain_id = "fresh";
  auto sent = engine.apply(Actor::of(AgentId(200)), message);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*engine.snapshot().peer_hops, (PeerHops{{key(1, "chain-3"), 2}, {key(1, "fresh"), 1}}));
  EXPECT_EQ(engine.snapshot().deliveries.back().correlation_id, "fresh");
}

}  // namespace

}  // namespace manager_inbox_engine_test
