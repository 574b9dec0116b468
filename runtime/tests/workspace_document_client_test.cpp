// The viewer's document client: which documents it follows and subscribes, its acknowledgements,
// resets, refusals, eviction by age and by memory, and the fall-back to paged reads; alone with
// batches from real publishers, and against the real per-viewer host server.

#include <gtest/gtest.h>

#include "document_session_support.hpp"

namespace workspace_document_client_test {

namespace {

using namespace document_session_support;
using dc::Outcome;

// The client follows these three without being asked once the host answers the probe with its
// capabilities, so counts of slots and subscriptions below include them.
const Document notifications = doc(R"({"surface":"notifications"})");
const Document workspace_doc = doc(R"({"surface":"workspace"})");
const Document manager_doc = doc(R"({"surface":"manager"})");

// The name is pasted into the JSON unescaped, so it must hold no quote or backslash. Each
// different name gives a different document key.
Document plan(std::string name) { return doc(R"({"surface":"plan","name":")" + name + "\"}"); }

// The read's id is the document's own key, which is why a fall-back read is later described as
// "read" followed by JSON. Offset 0 is the form the client may absorb; the tests pass 12288 to
// stand for a later page.
wc::ClientControl first_page(const Document& document, std::uint64_t offset = 0) {
  return wc::ReadControl{document.key(), workspace_document::Request{document, std::nullopt, offset, 12288}};
}
// The defaults are the one pair the client accepts; callers change either the name or the version
// to get a reply it fails.
wc::Reply capabilities(std::string id = std::string(wc::document_sync_probe), std::uint16_t version = 1) {
  return wc::SyncCapabilities{std::move(id), version};
}

// A client alone, with its view and a clock; batches come from real publishers and travel as the
// real packets.
struct Alone {
  // Members are initialised in declaration order, and the viewer is built from the clock, so the
  // clock must stay above it.
  base::TestClock clock;
  Viewer viewer{clock};
  // Each document keeps one publisher for the whole test, so a later batch continues the sequence
  // of the earlier ones.
  std::map<std::string, std::unique_ptr<rep::Publisher>> publishers;
  // Raised before use, so the first batch delivered in a test carries number 1, the number its
  // acknowledgement repeats.
  std::uint64_t delivery = 0;

  Alone() { viewer.client.attach(binding, viewer.view_ref()); }
  dc::ViewRef view() { return viewer.view_ref(); }
  dc::Client& client() { return viewer.client; }

  // A failed ASSERT leaves only this helper, not the test that called it.
  void support() { ASSERT_EQ(client().response(capabilities(), view()), Outcome::Handled); }
  // One call stands for one tick and may return only part of the queue. On an error it records a
  // failure and returns an empty list, which also ends the loop in drain().
  std::vector<wc::ClientControl> out() {
    auto got = client().outgoing(view());
    EXPECT_TRUE(got);
    return got ? *got : std::vector<wc::ClientControl>{};
  }
  // Everything queued, over as many calls as it takes.
  std::vector<wc::ClientControl> drain() {
    std::vector<wc::ClientControl> all;
    // Stops at the first empty tick. Nine queued subscriptions, for example, take calls of 4, 4
    // and 1, then a fourth that returns nothing.
    for (auto got = out(); !got.empty(); got = out()) all.insert(all.end(), got.begin(), got.end());
    return all;
  }
  // Gives "none" both for a document without a slot and for a slot without a subscription; tests
  // that must tell these apart look at slots() as well.
  std::string subscription(const Document& document) {
    auto found = client().slots().find(document.key());
    return found != client().slots().end() && found->second.subscription ? *found->second.subscription : "none";
  }
  rep::Publisher& publisher(const Document& document) {
    // The reference is to the map's own entry, so the publisher made on first use is stored there.
    // All share the epoch "epoch-1", which hand-made cursors must repeat to differ only in
    // sequence.
    auto& p = publishers[document.key()];
    if (!p) p = std::make_unique<rep::Publisher>(binding, "epoch-1", document);
    return *p;
  }
  // The publisher's next batch for the slot's replica, as packets under its subscription.
  std::vector<std::string> packets(const Document& document, std::optional<rep::Batch> batch = std::nullopt,
                                   std::optional<std::uint64_t> number = std::nullopt) {
    // The document must already be followed, since at() throws for a missing slot.
    const dc::Slot& slot = client().slots().at(document.key());
    if (!batch) {
      // Preparing from the replica's own cursor and lower bound gives the batch that follows what
      // the client holds. The result wraps an optional, so both layers are checked before the
      // double dereference below.
      auto prepared = publisher(document).prepare(slot.replica.cursor(), slot.replica.lower(), false);
      EXPECT_TRUE(prepared && *prepared);
      batch = std::move(**prepared);
    }
    // The packets carry the subscription held at this moment. Packets made before a refusal
    // therefore keep the old identifier, which the late-packet test relies on. The counter moves
    // only when no number is given.
    auto outgoing =
        workspace_replication::document_wire::Outgoing::make(subscription(document), number ? *number : ++delivery, *batch);
    EXPECT_TRUE(outgoing);
    std::vector<std::string> out;
    while (auto p = outgoing->next_packet()) out.push_back(std::move(*p));
    return out;
  }
  // Returns the outcome of the last packet given to the client, stopping at the first failure. An
  // empty list gives NotHandled.
  Outcome deliver(const std::vector<std::string>& packets) {
    Outcome last = Outcome::NotHandled;
    for (const std::string& p : packets) {
      last = client().packet(p, view());
      if (last == Outcome::Failed) break;
    }
    return last;
  }
};

// The pointer refers into the control passed in, so that control must outlive it. It is null for
// every other kind of control.
const rep::request::Subscribe* as_subscribe(const wc::ClientControl& control) {
  const auto* sync = std::get_if<wc::SyncControl>(&control);
  return sync ? std::get_if<rep::request::Subscribe>(&sync->request) : nullptr;
}
// Turns a control into short text so that whole lists can be compared, order included.
// Acknowledgements show their delivery number and subscriptions their document; a sync request
// that is none of the first three is called history.
std::string describe(const wc::ClientControl& control) {
  if (const auto* sync = std::get_if<wc::SyncControl>(&control)) {
    if (const auto* s = std::get_if<rep::request::Subscribe>(&sync->request))
      return "subscribe " + sync->id + " " + s->document.key();
    if (std::holds_alternative<rep::request::Unsubscribe>(sync->request)) return "unsubscribe " + sync->id;
    if (const auto* a = std::get_if<rep::request::Ack>(&sync->request))
      return "ack " + sync->id + " " + std::to_string(a->delivery);
    return "history " + sync->id;
  }
  if (const auto* read = std::get_if<wc::ReadControl>(&control)) return "read " + read->id;
  return "other";
}
std::vector<std::string> describe(const std::vector<wc::ClientControl>& controls) {
  std::vector<std::string> out;
  for (const auto& c : controls) out.push_back(describe(c));
  return out;
}

}  // namespace

// --- following and subscribing ---

TEST(DocumentClient, TheCapabilityReplySubscribesTheStandingDocumentsAndThoseAskedForMostRecentFirst) {
  Alone a;
  // Asked for while support is unknown: followed and absorbed, not yet subscribed.
  EXPECT_EQ(a.client().intercept(first_page(plan("old")), a.view()), Outcome::Handled);
  // The steps give the requests different ages: "old" is asked for at 0 ms, "new" at 10 ms, and
  // support arrives at 20 ms. Without them the order of the two plans would not show recency.
  a.clock.advance(10ms);
  EXPECT_EQ(a.client().intercept(first_page(plan("new")), a.view()), Outcome::Handled);
  EXPECT_TRUE(a.out().empty());
  a.clock.advance(10ms);
  a.support();
  // Five subscriptions exceed the four controls of one tick, so the queue has to be drained.
  // Identifiers count up in the order of subscribing, and the standing documents come ahead of
  // both plans, in key order.
  EXPECT_EQ(describe(a.drain()),
            (std::vector<std::string>{
                R"(subscribe ds-1 {"surface":"manager"})", R"(subscribe ds-2 {"surface":"notifications"})",
                R"(subscribe ds-3 {"surface":"workspace"})", R"(subscribe ds-4 {"surface":"plan","name":"new"})",
                R"(subscribe ds-5 {"surface":"plan","name":"old"})"}));
}

TEST(DocumentClient, ACapabilityReplyOfAnotherVersionOrNameFails) {
  // The first reply has the right name with the wrong version, the second the right version with
  // another name, so each check is exercised alone.
  for (const wc::Reply& reply : {capabilities(std::string(wc::document_sync_probe), 2), capabilities("verlith-document-sync-v2")}) {
    Alone a;
    EXPECT_EQ(a.client().response(reply, a.view()), Outcome::Failed);
    EXPECT_EQ(a.client().sync_support(), dc::SyncSupport::Unknown);
  }
}

TEST(DocumentClient, AnswersToTheProbeThatAreNotItsCapabilityFallBackToPagedReads) {
  // All three carry the probe's id, and that is what makes them answers to it. Even an ordinary
  // page counts as a host without document sync.
  const wc::Reply refusals[] = {
      wc::CommandRefused{std::string(wc::document_sync_probe), "Unknown"},
      wc::DocumentRefused{std::string(wc::document_sync_probe), "Unknown"},
      wc::DocumentPage{std::string(wc::document_sync_probe), workspace_document::Page{workspace_doc, "r", 0, 2, {'{', '}'}}},
  };
  for (const wc::Reply& reply : refusals) {
    Alone a;
    ASSERT_EQ(a.client().intercept(first_page(plan("p")), a.view()), Outcome::Handled);
    EXPECT_EQ(a.client().response(reply, a.view()), Outcome::Handled);
    EXPECT_EQ(a.client().sync_support(), dc::SyncSupport::Unsupported);
    // The absorbed read of the plan is not lost: it is sent now, along with one for the workspace.
    // Notifications and manager get no fall-back read.
    EXPECT_EQ(describe(a.drain()), (std::vector<std::string>{R"(read {"surface":"plan","name":"p"})",
                                                             R"(read {"surface":"workspace"})"}));
    // From now on the page's reads reach the host and nothing is subscribed.
    EXPECT_EQ(a.client().intercept(first_page(plan("q")), a.view()), Outcome::NotHandled);
    EXPECT_TRUE(a.drain().empty());
  }
  // A read of a later page always reaches the host; other replies are the session loop's.
  Alone a;
  // This client has sync support, so the later-page read below passes through even where a first
  // page would be absorbed.
  a.support();
  EXPECT_EQ(a.client().intercept(first_page(plan("p"), 12288), a.view()), Outcome::NotHandled);
  EXPECT_EQ(a.client().response(wc::CommandRefused{"100-x", "No"}, a.view()), Outcome::NotHandled);
  EXPECT_EQ(a.client().response(wc::HostClock{5}, a.view()), Outcome::NotHandled);
}

// The session repeats its probe to hear from the host, so a session sees the probe answered many
// times: only the first answer decides. Later ones, whatever they say, change neither the support,
// nor the followed documents and their age, nor what is queued.
TEST(DocumentClient, AnswersToARepeatedProbeChangeNothing) {
  // Declared as wc::Reply so that the references in Case bind straight to these locals, which live
  // as long as the table does.
  const wc::Reply supported = capabilities();
  const wc::Reply refused = wc::DocumentRefused{std::string(wc::document_sync_probe), "Unknown"};
  const wc::Reply page = wc::DocumentPage{std::string(wc::document_sync_probe),
                                          workspace_document::Page{workspace_doc, "r", 0, 2, {'{', '}'}}};
  struct Case {
    const char* name;
    const wc::Reply& first;
    const wc::Reply& again;
    dc::SyncSupport support;
  };
  const Case cases[] = {
      {"capabilities again", supported, supported, dc::SyncSupport::Supported},
      {"a refusal after the capabilities", supported, refused, dc::SyncSupport::Supported},
      {"a refusal again", refused, refused, dc::SyncSupport::Unsupported},
      {"a page after a refusal", refused, page, dc::SyncSupport::Unsupported},
      {"the capabilities after a refusal", refused, supported, dc::SyncSupport::Unsupported},
  };
  for (const Case& c : cases) {
    Alone a;
    ASSERT_EQ(a.client().intercept(first_page(plan("p")), a.view()), Outcome::Handled) << c.name;
    ASSERT_EQ(a.client().response(c.first, a.view()), Outcome::Handled) << c.name;
    // Empties what the first answer queued, so the final check sees only what the repeats might
    // add.
    a.drain();
    // The touch time is kept beside the subscription because the clock moves on before the
    // repeats: a repeat that refreshed a document's age would leave the subscription alone but
    // change this value.
    std::map<std::string, std::pair<std::optional<std::string>, base::MonoTime>> before;
    for (const auto& [key, slot] : a.client().slots()) before[key] = {slot.subscription, slot.touched_at};
    // Well within the time a subscription waits for its first batch.
    a.clock.advance(1s);
    for (int repeat = 0; repeat < 3; ++repeat)
      EXPECT_EQ(a.client().response(c.again, a.view()), Outcome::Handled) << c.name;
    EXPECT_EQ(a.client().sync_support(), c.support) << c.name;
    std::map<std::string, std::pair<std::optional<std::string>, base::MonoTime>> after;
    for (const auto& [key, slot] : a.client().slots()) after[key] = {slot.subscription, slot.touched_at};
    EXPECT_EQ(after, before) << c.name;
    EXPECT_TRUE(a.drain().empty()) << c.name;
  }
}

TEST(DocumentClient, AtMostEightFallbackReads) {
  Alone a;
  // Twelve plans are waiting when the probe is refused, more than the cap of eight, so some of
  // them get no read at all.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(a.client().intercept(first_page(plan(std::to_string(i))), a.view()), Outcome::Handled);
  ASSERT_EQ(a.client().response(wc::DocumentRefused{std::string(wc::document_sync_probe), "No"}, a.view()), Outcome::Handled);
  EXPECT_EQ(a.drain().size(), 8u);
}

TEST(DocumentClient, NineSubscriptionsAtMostFourControlsATick) {
  Alone a;
  a.support();
  // Ten plans and the three standing documents make thirteen candidates for nine places, so four
  // stay followed without a subscription.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(a.client().intercept(first_page(plan(std::to_string(i))), a.view()), Outcome::Handled);
  EXPECT_EQ(a.out().size(), 4u);
  // Nine subscriptions were queued and the first tick took four, leaving five; the next two ticks
  // take 4 and 1.
  EXPECT_EQ(a.client().queued().size(), 5u);
  EXPECT_EQ(a.out().size(), 4u);
  EXPECT_EQ(a.out().size(), 1u);
  EXPECT_TRUE(a.out().empty());
  auto subscribed = std::count_if(a.client().slots().begin(), a.client().slots().end(),
                                  [](const auto& s) { return s.second.subscription.has_value(); });
  EXPECT_EQ(subscribed, 9);
  // A refusal frees a place, which another document takes; the refused one waits five seconds.
  const std::string refused = a.subscription(notifications);
  ASSERT_EQ(a.client().response(wc::DocumentRefused{refused, "Not here"}, a.view()), Outcome::Handled);
  auto next = a.drain();
  // The single control is the subscription of a waiting document. The refused one needs no
  // unsubscribe.
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(as_subscribe(next[0])->document, notifications);
  EXPECT_EQ(a.subscription(notifications), "none");
}

TEST(DocumentClient, TheSeventeenthDocumentEvictsTheLeastRecentlyAskedForOne) {
  Alone a;
  a.support();
  a.clock.advance(10ms);
  ASSERT_EQ(a.client().intercept(first_page(plan("eldest")), a.view()), Outcome::Handled);
  a.drain();
  const std::string eldest = a.subscription(plan("eldest"));
  // Only a subscribed document can show that its eviction also queues an unsubscribe, so the test
  // stops here without one.
  ASSERT_NE(eldest, "none");
  {
    // Puts a value straight into the view, under the view's mutex, so that its removal on eviction
    // can be seen without delivering a batch.
    std::lock_guard lock(a.viewer.mutex);
    a.viewer.view.documents[plan("eldest").key()] = std::make_shared<const base::json::Value>(1);
  }
  a.clock.advance(10ms);
  // Asking again at 20 ms makes these two younger than "eldest", last asked for at 10 ms. With
  // notifications and the twelve plans below, the slots come to 4 + 12 = 16, exactly full.
  for (const Document& d : {workspace_doc, manager_doc}) ASSERT_EQ(a.client().intercept(first_page(d), a.view()), Outcome::Handled);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(a.client().intercept(first_page(plan(std::to_string(i))), a.view()), Outcome::Handled);
  ASSERT_EQ(a.client().slots().size(), 16u);
  a.clock.advance(10ms);
  ASSERT_EQ(a.client().intercept(first_page(plan("newest")), a.view()), Outcome::Handled);
  EXPECT_EQ(a.client().slots().size(), 16u);
  EXPECT_FALSE(a.client().slots().contains(plan("eldest").key()));
  // Notifications were never asked for by the page, yet they are not the ones to go.
  EXPECT_TRUE(a.client().slots().contains(notifications.key()));
  // The unsubscribe is the last thing queued: no subscription for the freed place follows it
  // within the same call.
  EXPECT_EQ(describe(a.client().queued().back()), "unsubscribe " + eldest);
  EXPECT_EQ(a.viewer.compact(plan("eldest")), "absent");
}

TEST(DocumentClient, ThreeResetsInARowAreToleratedTheFourthFails) {
  Alone a;
  a.support();
  a.drain();
  // The replica needs an applied value, and so a cursor, before a batch can fail to continue from
  // it.
  a.publisher(workspace_doc).value(json(R"({"n":1})")).value();
  ASSERT_EQ(a.deliver(a.packets(workspace_doc)), Outcome::Handled);
  ASSERT_TRUE(a.client().slots().at(workspace_doc.key()).replica.cursor());
  a.drain();

  // A batch that does not continue from the replica.
  auto broken = [&] {
    rep::Batch batch;
    batch.binding = binding;
    batch.document = workspace_doc;
    // The epoch matches but sequence 40 is far beyond the replica, which has applied only the
    // first value, so the batch has no base to build on.
    batch.base = rep::Cursor{"epoch-1", 40};
    batch.cursor = rep::Cursor{"epoch-1", 41};
    return a.packets(workspace_doc, batch);
  };
  auto fail_and_resubscribe = [&] {
    const std::string before = a.subscription(workspace_doc);
    ASSERT_EQ(a.deliver(broken()), Outcome::Handled);
    auto controls = a.drain();
    // Exactly two controls, the old subscription's end and the new one's start; a batch that did
    // not apply is not acknowledged.
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(describe(controls[0]), "unsubscribe " + before);
    const auto* again = as_subscribe(controls[1]);
    ASSERT_TRUE(again && again->cursor);
    // The subscription does not offer the replica's real cursor but the largest sequence there is,
    // which no publisher here has reached.
    EXPECT_EQ(again->cursor->sequence, UINT64_MAX);
    EXPECT_EQ(again->document, workspace_doc);
  };
  fail_and_resubscribe();
  fail_and_resubscribe();
  // An applied batch in between starts the count again.
  a.publisher(workspace_doc).value(json(R"({"n":2})")).value();
  // Prepared without a cursor, the batch carries the whole value and applies whatever the
  // replica's state.
  auto reset = a.publisher(workspace_doc).prepare(std::nullopt, std::nullopt, false);
  ASSERT_EQ(a.deliver(a.packets(workspace_doc, **reset)), Outcome::Handled);
  EXPECT_EQ(a.viewer.compact(workspace_doc), R"({"n":2})");
  a.drain();
  // Two resets came before the applied batch. Had the count run on, the second of these three
  // would be the fourth in a row and fail; instead all three pass and only the next one fails.
  fail_and_resubscribe();
  fail_and_resubscribe();
  fail_and_resubscribe();
  EXPECT_EQ(a.deliver(broken()), Outcome::Failed);
}

TEST(DocumentClient, ARepeatedBatchIsAcknowledgedAgainButNotPublishedAgain) {
  Alone a;
  a.support();
  a.drain();
  a.publisher(workspace_doc).value(json(R"({"n":1})")).value();
  const auto packets = a.packets(workspace_doc);
  ASSERT_EQ(a.deliver(packets), Outcome::Handled);
  auto first = a.viewer.value(workspace_doc);
  const std::string id = a.subscription(workspace_doc);
  EXPECT_EQ(describe(a.drain()), std::vector<std::string>{"ack " + id + " 1"});
  // The very same packets, so the same delivery number 1, as when a host sends again because an
  // acknowledgement was lost.
  ASSERT_EQ(a.deliver(packets), Outcome::Handled);
  EXPECT_EQ(describe(a.drain()), std::vector<std::string>{"ack " + id + " 1"});
  // This compares pointers, not contents: an equal value published afresh would be a different
  // object and fail here.
  EXPECT_EQ(a.viewer.value(workspace_doc), first);
}

TEST(DocumentClient, PacketsAndRefusalsItDoesNotOwn) {
  Alone a;
  a.support();
  a.drain();
  // Without the leading "VLD1" the text is not a document packet and is left to others.
  EXPECT_EQ(a.client().packet("{\"type\":\"host_clock\"}", a.view()), Outcome::NotHandled);
  std::string header = "VLD1";
  // This byte gives the length of the identifier after it. Here it is "ds!", three characters that
  // do not have the form of a subscription identifier; the next packet has an empty one.
  header.push_back(static_cast<char>(3));
  header += "ds!";
  header.append(60, '\0');
  EXPECT_EQ(a.client().packet(header, a.view()), Outcome::Failed);
  // The zero byte is added as a character because a string built from a plain literal would end at
  // it.
  EXPECT_EQ(a.client().packet(std::string("VLD1") + '\0' + std::string(60, '\0'), a.view()), Outcome::Failed);
  // The literal is split because "d" is a hexadecimal digit: written together, the escape would
  // swallow it. The identifier ds-99 has not been issued, unlike the abandoned one below, whose
  // packets are accepted and dropped.
  EXPECT_EQ(a.client().packet(std::string("VLD1\x05" "ds-99") + std::string(10, '\0'), a.view()), Outcome::Failed);
  // A late packet of an abandoned subscription is ignored.
  a.publisher(workspace_doc).value(json("1")).value();
  // Must come before the refusal, since the packets take their identifier from the slot's current
  // subscription.
  auto late = a.packets(workspace_doc);
  ASSERT_EQ(a.client().response(wc::DocumentRefused{a.subscription(workspace_doc), "No"}, a.view()), Outcome::Handled);
  EXPECT_EQ(a.deliver(late), Outcome::Handled);
  EXPECT_EQ(a.viewer.compact(workspace_doc), "absent");
  // An unknown identifier of the subscription form is still taken by the client, while a refusal
  // whose id is a document key belongs to a paged read and is passed on.
  EXPECT_EQ(a.client().response(wc::DocumentRefused{"ds-404", "No"}, a.view()), Outcome::Handled);
  EXPECT_EQ(a.client().response(wc::DocumentRefused{"{\"surface\":\"plans\"}", "No"}, a.view()), Outcome::NotHandled);
}

TEST(DocumentClient, HistoryRequestsGoOneAtATimePerSubscription) {
  Alone a;
  const wc::ClientControl early = wc::SyncControl{"ds-1", rep::request::History{}};
  EXPECT_EQ(a.client().intercept(early, a.view()), Outcome::Handled);  // not supported yet: dropped
  a.support();
  a.drain();
  const std::string id = a.subscription(workspace_doc);
  const wc::ClientControl older = wc::SyncControl{id, rep::request::History{}};
  // NotHandled means that the request may go on to the host. The second is absorbed while the
  // first is unanswered, and so is one naming a subscription the client does not hold.
  EXPECT_EQ(a.client().intercept(older, a.view()), Outcome::NotHandled);
  EXPECT_EQ(a.client().intercept(older, a.view()), Outcome::Handled);
  EXPECT_EQ(a.client().intercept(wc::SyncControl{"ds-77", rep::request::History{}}, a.view()), Outcome::Handled);
  // A reset batch answers it; the next one may go.
  a.publisher(workspace_doc).value(json("1")).value();
  ASSERT_EQ(a.deliver(a.packets(workspace_doc)), Outcome::Handled);
  EXPECT_EQ(a.client().intercept(older, a.view()), Outcome::NotHandled);
}

TEST(DocumentClient, AttachingToAnotherIncarnationEmptiesTheViewsDocuments) {
  Alone a;
  a.support();
  a.drain();
  a.publisher(workspace_doc).value(json(R"({"n":1})")).value();
  ASSERT_EQ(a.deliver(a.packets(workspace_doc)), Outcome::Handled);
  // Leaves an error in the view beside the applied value, so that the two attachments can be
  // checked for both.
  ASSERT_EQ(a.client().response(wc::DocumentRefused{a.subscription(manager_doc), "No manager"}, a.view()), Outcome::Handled);

  a.client().disconnected();
  // With the same binding the values and errors stay visible, but support must be learnt again and
  // every old subscription is gone.
  a.client().attach(binding, a.view());
  EXPECT_EQ(a.viewer.compact(workspace_doc), R"({"n":1})");
  EXPECT_EQ(a.viewer.view.document_errors.at(manager_doc.key()), "No manager");
  EXPECT_EQ(a.client().sync_support(), dc::SyncSupport::Unknown);
  EXPECT_EQ(a.subscription(workspace_doc), "none");

  a.client().attach(StreamBinding{binding.workspace, "inc-2"}, a.view());
  EXPECT_TRUE(a.viewer.view.documents.empty());
  EXPECT_TRUE(a.viewer.view.document_errors.empty());
  // The slot survives the change of incarnation: the document is still followed, with a replica
  // bound to the new host.
  EXPECT_EQ(a.client().slots().at(workspace_doc.key()).replica.binding().host_incarnation, "inc-2");
}

TEST(DocumentClient, ADocumentWhoseKeyIsTooLongIsNeverAskedFor) {
  // The path alone is 8200 characters, which puts the key over the client's limit for a request.
  const Document huge = doc(R"({"surface":"git_diff","path":")" + std::string(8200, 'p') + "\"}");
  for (bool fallback : {false, true}) {
    Alone a;
    if (fallback) ASSERT_EQ(a.client().response(wc::DocumentRefused{std::string(wc::document_sync_probe), "No"}, a.view()), Outcome::Handled);
    else a.support();
    a.drain();
    EXPECT_EQ(a.client().intercept(first_page(huge), a.view()), Outcome::Handled);
    // Even the later page is absorbed here, though such a read normally goes to the host. The
    // reason appears in the view instead, with or without sync support.
    EXPECT_EQ(a.client().intercept(first_page(huge, 12288), a.view()), Outcome::Handled);
    EXPECT_TRUE(a.drain().empty());
    EXPECT_FALSE(a.client().slots().contains(huge.key()));
    EXPECT_EQ(a.viewer.view.document_errors.at(huge.key()), "Document descriptor is too long to request");
  }
}

TEST(DocumentClient, ReplicaStateOverSixtyFourMebibytesEvictsTheLeastRecentlyAskedForDocuments) {
  Alone a;
  const Document eldest = plan("a"), middle = plan("b"), youngest = plan("c");
  // The 10 ms steps put the three in a definite order of age. With the standing documents they
  // need six subscriptions, within the limit of nine.
  for (const Document& d : {eldest, middle, youngest}) {
    ASSERT_EQ(a.client().intercept(first_page(d), a.view()), Outcome::Handled);
    a.clock.advance(10ms);
  }
  a.support();
  a.drain();
  // Each value is 24 MiB: two make 48 MiB and fit under 64, the third makes 72 and forces one out,
  // after which 48 remain.
  const std::string big = "\"" + std::string(24u << 20, 'x') + "\"";
  for (const Document& d : {eldest, middle, youngest}) a.publisher(d).value(json(big)).value();
  // The eldest is updated last: the one just updated stays, the next eldest goes.
  ASSERT_EQ(a.deliver(a.packets(middle)), Outcome::Handled);
  ASSERT_EQ(a.deliver(a.packets(youngest)), Outcome::Handled);
  // Saved now because the slot, and the identifier in it, disappear with the eviction.
  const std::string middle_id = a.subscription(middle);
  a.drain();
  ASSERT_EQ(a.deliver(a.packets(eldest)), Outcome::Handled);
  EXPECT_TRUE(a.client().slots().contains(eldest.key()));
  EXPECT_FALSE(a.client().slots().contains(middle.key()));
  EXPECT_TRUE(a.client().slots().contains(youngest.key()));
  EXPECT_TRUE(a.client().slots().contains(notifications.key()));
  EXPECT_EQ(a.viewer.compact(middle), "absent");
  EXPECT_NE(a.viewer.value(eldest), nullptr);
  EXPECT_EQ(describe(a.drain()).back(), "unsubscribe " + middle_id);
}

// --- against the host server ---

TEST(DocumentSession, AHostValueReachesTheViewAndFollowsItsChanges) {
  Session s;
  s.owner.publish(workspace_doc, R"({"name":"Loom","rooms":[1,2,3]})");
  s.admit();
  EXPECT_EQ(s.viewer.client.sync_support(), dc::SyncSupport::Supported);
  EXPECT_EQ(s.server->subscriptions().size(), 3u);
  EXPECT_EQ(s.viewer.compact(workspace_doc), R"({"name":"Loom","rooms":[1,2,3]})");
  // The owner published nothing for notifications, and the view shows that as null rather than as
  // a missing document.
  EXPECT_EQ(s.viewer.compact(notifications), "null");

  s.owner.publish(workspace_doc, R"({"name":"Loom","rooms":[1,3,4]})");
  // Asks for the document again so that its subscription does not lapse while the change travels.
  s.viewer.queue(first_page(workspace_doc));
  s.advance(600ms);
  EXPECT_EQ(s.viewer.compact(workspace_doc), R"({"name":"Loom","rooms":[1,3,4]})");
  EXPECT_FALSE(s.viewer.failed);
  EXPECT_FALSE(s.ended());
  // Nothing pending means that the server is waiting for no acknowledgement.
  for (const auto& [id, sub] : s.server->subscriptions()) EXPECT_FALSE(sub.pending) << id;
}

TEST(DocumentSession, ADocumentNoLongerAskedForLosesItsSubscriptionButKeepsItsValue) {
  Session s;
  const Document plans = doc(R"({"surface":"plans"})");
  s.owner.publish(plans, R"(["p1"])");
  s.admit();
  s.viewer.queue(first_page(plans));
  s.advance(100ms);
  ASSERT_EQ(s.viewer.compact(plans), R"(["p1"])");
  ASSERT_EQ(s.server->subscriptions().size(), 4u);
  // No reads are queued during this time, so plans, workspace and manager all lapse and the count
  // falls from four to one.
  s.advance(3100ms);
  EXPECT_EQ(s.server->subscriptions().size(), 1u);  // notifications stay followed
  EXPECT_EQ(s.viewer.compact(plans), R"(["p1"])");
  EXPECT_FALSE(s.ended());
}

TEST(DocumentSession, ARefusedDocumentShowsItsReasonUntilABatchOfItApplies) {
  Session s;
  const Document terminal = doc(R"({"surface":"terminal","agent":9,"scroll":0})");
  // Replaces the owner's answer for this one document with a failure, under the id of the request
  // it answers. Clearing the map later lets the published value through.
  s.owner.sample_answers[terminal.key()] = [](const ds::SyncRequest& r) {
    return ds::SyncSample{r.id, base::fail("Terminal no longer exists on this host")};
  };
  s.owner.publish(terminal, R"({"lines":["$"]})");
  s.admit();
  s.viewer.queue(first_page(terminal));
  s.advance(100ms);
  EXPECT_EQ(s.viewer.view.document_errors.at(terminal.key()), "Terminal no longer exists on this host");
  EXPECT_EQ(s.viewer.compact(terminal), "absent");
  s.owner.sample_answers.clear();
  // Six seconds outlast the five a refused document waits before it is subscribed again, and the
  // read in each round keeps it asked for meanwhile.
  for (int i = 0; i < 6; ++i) {
    s.viewer.queue(first_page(terminal));
    s.advance(1000ms);
  }
  EXPECT_EQ(s.viewer.compact(terminal), R"({"lines":["$"]})");
  EXPECT_FALSE(s.viewer.view.document_errors.contains(terminal.key()));
  EXPECT_FALSE(s.ended());
}

TEST(DocumentSession, AReconnectionResumesEachDocumentFromItsReplicasCursor) {
  Session s;
  s.owner.publish(workspace_doc, R"({"name":"Loom"})");
  s.admit();
  ASSERT_EQ(s.viewer.compact(workspace_doc), R"({"name":"Loom"})");
  const auto shown = s.viewer.value(workspace_doc);

  // The session ends; a new server serves the next one from the same owner.
  s.viewer.client.disconnected();
  // The same stream and host incarnation are used again, so the viewer keeps its replicas. The
  // server gets plain pointers into the session, whose members must outlive it.
  ds::Inputs in;
  in.transport = &s.to_viewer;
  in.host = &s.desk;
  in.stream = s.stream;
  in.admission = {"person", "viewer-dev", "host-dev", binding.workspace, binding.host_incarnation};
  in.host_device = "host-dev";
  in.workspace = base::WorkspaceId(7);
  in.clock = &s.clock;
  s.server = std::make_unique<ds::Server>(std::move(in));
  // Drops packets the first server left behind, which would otherwise reach the viewer during the
  // second session.
  s.to_viewer.messages.clear();
  s.admit();
  const std::string key = workspace_doc.key();
  // Searched by document key, because the new session gives the subscription another identifier.
  auto resumed = std::find_if(s.server->subscriptions().begin(), s.server->subscriptions().end(),
                              [&](const auto& e) { return e.second.document.key() == key; });
  ASSERT_NE(resumed, s.server->subscriptions().end());
  EXPECT_EQ(resumed->second.cursor, s.owner.publisher(workspace_doc).cursor());
  EXPECT_EQ(s.viewer.compact(workspace_doc), R"({"name":"Loom"})");
  // The first session used three identifiers, so a larger number shows that disconnecting did not
  // restart the counter.
  EXPECT_GT(s.viewer.client.subscription_counter(), 3u);  // identifiers are never used twice
}

namespace {

const Document conversation = doc(R"({"surface":"conversation","agent":3})");

// A conversation of 40 rows keyed 1..40, of which a reset carries the newest 32.
void publish_conversation(Owner& owner) {
  rep::Publisher& p = owner.publisher(conversation);
  ASSERT_TRUE(p.value(json(R"({"display_name":"A","provider":"codex","trimmed":false})")));
  for (int i = 1; i <= 40; ++i)
    ASSERT_TRUE(p.row(json(R"({"id":"r)" + std::to_string(i) + R"(","key":[)" + std::to_string(i) + R"(,0,0,0],"output":"o"})"), 1));
}

// The page keeps asking for the conversation while the clock moves.
void keep_reading(Session& s, std::chrono::seconds span) {
  // One read a second keeps the conversation from lapsing as an unread document does. The loop
  // ends early if the session does, leaving the caller's own checks to report it.
  for (auto passed = 0s; passed < span && !s.ended(); passed += 1s) {
    s.viewer.queue(first_page(conversation));
    s.advance(1000ms);
  }
}

// Takes the subscription held at the time of the call. The conversation must already have a slot;
// without a subscription the request goes out under "none".
wc::ClientControl older(Session& s, rep::ChronologyKey before) {
  const auto& slot = s.viewer.client.slots().at(conversation.key());
  return wc::SyncControl{slot.subscription.value_or("none"), rep::request::History{before}};
}

}  // namespace

TEST(DocumentSession, OlderRowsArriveWhenAskedForAtTheBookmark) {
  Session s;
  publish_conversation(s.owner);
  s.admit();
  keep_reading(s, 1s);
  const auto& slot = s.viewer.client.slots().at(conversation.key());
  ASSERT_EQ(slot.replica.rows().size(), 32u);
  // Of rows 1 to 40 the newest 32 are 9 to 40, so the lowest key held is 9. That key is the
  // bookmark from which older rows are asked for.
  ASSERT_EQ(slot.replica.lower(), (rep::ChronologyKey{9, 0, 0, 0}));
  s.viewer.queue(older(s, {9, 0, 0, 0}));
  keep_reading(s, 1s);
  // The 8 rows below the bookmark join the 32 already held.
  EXPECT_EQ(s.viewer.client.slots().at(conversation.key()).replica.rows().size(), 40u);
  EXPECT_FALSE(s.ended());
}

TEST(DocumentSession, AfterAStaleBookmarkTheViewerSubscribesAgainAndTheSessionHolds) {
  Session s;
  publish_conversation(s.owner);
  s.admit();
  keep_reading(s, 1s);
  ASSERT_EQ(s.viewer.client.slots().at(conversation.key()).replica.rows().size(), 32u);
  // Copied, since the slot will hold no such identifier once the host has refused it.
  const std::string first = *s.viewer.client.slots().at(conversation.key()).subscription;
  // The replica's lowest key is 9, so a bookmark of 3 does not match what the host has sent.
  s.viewer.queue(older(s, {3, 0, 0, 0}));
  s.advance(100ms);
  EXPECT_EQ(s.viewer.view.document_errors.at(conversation.key()), "History bookmark changed; refresh this document");
  EXPECT_FALSE(s.server->subscriptions().contains(first));
  // Long enough to pass the five-second wait after a refusal. The new subscription starts from a
  // reset, so the error goes and the replica again holds 32 rows.
  keep_reading(s, 6s);
  EXPECT_FALSE(s.viewer.view.document_errors.contains(conversation.key()));
  EXPECT_EQ(s.viewer.client.slots().at(conversation.key()).replica.rows().size(), 32u);
  // A much longer stretch of ordinary reading shows that the refusal left nothing behind that ends
  // the session later.
  keep_reading(s, 35s);
  EXPECT_FALSE(s.ended()) << s.server->ending();
  EXPECT_FALSE(s.viewer.failed);
}

}  // namespace workspace_document_client_test
