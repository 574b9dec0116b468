// The per-viewer host server: its start-up exchange, its pace, the probes, the hand-over of the
// viewer's requests with their refusals, the endings, and the viewer's document subscriptions,
// spoken over the real wire text.

#include <gtest/gtest.h>

#include "base/build_paths.hpp"
#include "base/hash.hpp"
#include "base/process/process.hpp"
#include "document_session_support.hpp"
#include "workspace_commands/message_link.hpp"

namespace workspace_document_server_test {

namespace {

using namespace document_session_support;

std::string text(const wc::ClientControl& control) { return *wc::write_control(control); }

wc::ClientControl subscribe(std::string id, const Document& document, std::optional<rep::Cursor> cursor = std::nullopt,
                            rep::LowerBound lower = std::nullopt) {
  return wc::SyncControl{std::move(id), rep::request::Subscribe{document, std::move(cursor), lower}};
}
wc::ClientControl ack(std::string id, std::uint64_t delivery, rep::Cursor cursor, rep::LowerBound lower = std::nullopt) {
  return wc::SyncControl{std::move(id), rep::request::Ack{delivery, std::move(cursor), lower}};
}
wc::ClientControl unsubscribe(std::string id) { return wc::SyncControl{std::move(id), rep::request::Unsubscribe{}}; }
wc::ClientControl history(std::string id, rep::ChronologyKey before) {
  return wc::SyncControl{std::move(id), rep::request::History{before}};
}
wc::ClientControl command(std::string id) {
  wc::Command c;
  c.id = std::move(id);
  c.workspace = binding.workspace;
  c.incarnation = binding.host_incarnation;
  return wc::CommandControl{std::move(c)};
}
wc::ClientControl read(std::string id, const Document& document, std::uint64_t offset = 0) {
  return wc::ReadControl{std::move(id), workspace_document::Request{document, std::nullopt, offset, 12288}};
}

const Document workspace_doc = doc(R"({"surface":"workspace"})");
const Document conversation = doc(R"({"surface":"conversation","agent":3})");

std::vector<wc::Reply> replies(Session& s) {
  std::vector<wc::Reply> out;
  for (auto& [lane, t] : s.to_viewer.messages)
    if (auto r = wc::read_reply(t)) out.push_back(std::move(*r));
  return out;
}

// The single reply the host sent since the last clear, as "type:id:detail".
std::string only_reply(Session& s) {
  auto all = replies(s);
  if (all.size() != 1) return "replies: " + std::to_string(all.size());
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, wc::DocumentRefused>) return "document_refused:" + r.id + ":" + r.detail;
        else if constexpr (std::is_same_v<T, wc::CommandRefused>) return "command_refused:" + r.id + ":" + r.detail;
        else if constexpr (std::is_same_v<T, wc::CommandReceipt>) return "command_receipt:" + r.id + ":" + r.detail;
        else if constexpr (std::is_same_v<T, wc::SyncCapabilities>) return "sync_capabilities:" + r.id;
        else if constexpr (std::is_same_v<T, wc::DocumentPage>) return "document_page:" + r.id;
        else return "host_clock";
      },
      all.front());
}

int count(const std::vector<std::string>& types, std::string_view type) {
  return static_cast<int>(std::count(types.begin(), types.end(), type));
}

}  // namespace

// --- start-up ---

TEST(DocumentServerStartup, AViewerThatDoesNotAskForTheStreamFirstHearsOneHostClockOnly) {
  struct Case {
    const char* name;
    std::string first;
  };
  const Case cases[] = {
      {"a control", text(probe())},
      {"another binding", catchup(StreamBinding{"rw-1", "inc-2"})},
      {"another workspace", catchup(StreamBinding{"rw-2", "inc-1"})},
      {"text that is not JSON", "hello"},
      {"another stream message", *workspace_replication::write_message(msg::Cursor{binding, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_TRUE(s.server->start());
    EXPECT_FALSE(s.server->receive(c.first));
    EXPECT_TRUE(s.ended());
    EXPECT_EQ(s.sent_types(), std::vector<std::string>{"host_clock"});
    EXPECT_FALSE(s.server->step(text(probe())));
  }
}

TEST(DocumentServerStartup, ASessionAdmittedForAnotherDeviceEndsWithoutFurtherTraffic) {
  Session s(32, "someone-else");
  ASSERT_TRUE(s.server->start());
  EXPECT_FALSE(s.server->receive(catchup()));
  EXPECT_EQ(s.sent_types(), std::vector<std::string>{"host_clock"});
}

TEST(DocumentServerStartup, AWellBehavedViewerHearsTwoHostClocksBeforeTheStream) {
  Session s;
  manager::ManagerSnapshot managers;
  managers.groups.push_back(manager::GroupRecord{base::GroupId(4), base::WorkspaceId(7), "Loom"});
  ASSERT_TRUE(s.stream->stream.capture(managers, 7));
  ASSERT_TRUE(s.server->start());
  ASSERT_TRUE(s.server->receive(catchup()));
  EXPECT_EQ(s.sent_types(), (std::vector<std::string>{"host_clock", "host_clock", "snapshot_begin", "snapshot_page",
                                                      "snapshot_end"}));
  EXPECT_EQ(s.server->stream_cursor(), s.stream->stream.sequence());
  EXPECT_EQ(s.server->context(),
            (wc::HumanContext{"person", "viewer-dev", "rw-1", "inc-1", base::WorkspaceId(7), s.desk.expiry_ms}));

  // A viewer already at the stream's sequence gets nothing but the two clocks.
  Session caught_up;
  ASSERT_TRUE(caught_up.stream->stream.capture(managers, 7));
  ASSERT_TRUE(caught_up.server->start());
  ASSERT_TRUE(caught_up.server->receive(catchup(binding, caught_up.stream->stream.sequence())));
  EXPECT_EQ(caught_up.sent_types(), (std::vector<std::string>{"host_clock", "host_clock"}));
}

// --- pace ---

TEST(DocumentServerPace, TheHostClockAndIdleCursorsSlowDownOnceTheViewerProbesForDocumentSync) {
  Session s;
  s.raw_admit(false);
  s.run_host(3000ms);
  auto types = s.sent_types();
  EXPECT_EQ(count(types, "host_clock"), 3);
  EXPECT_EQ(count(types, "cursor"), 3);

  // New records go out at the next poll, in place of the idle cursor.
  manager::ManagerSnapshot managers;
  managers.groups.push_back(manager::GroupRecord{base::GroupId(4), base::WorkspaceId(7), "Loom"});
  {
    std::lock_guard lock(s.stream->mutex);
    ASSERT_TRUE(s.stream->stream.capture(managers, 7));
  }
  s.to_viewer.messages.clear();
  s.run_host(1000ms);
  types = s.sent_types();
  EXPECT_EQ(count(types, "event"), 1);
  EXPECT_EQ(count(types, "cursor"), 0);
  EXPECT_EQ(s.server->stream_cursor(), s.stream->stream.sequence());

  ASSERT_TRUE(s.server->step(text(probe())));
  EXPECT_TRUE(s.server->document_sync());
  s.to_viewer.messages.clear();
  s.run_host(31000ms);
  types = s.sent_types();
  EXPECT_EQ(count(types, "host_clock"), 3);  // the one already due, then every 15 s
  EXPECT_EQ(count(types, "cursor"), 0);
}

// --- probes and hand-over ---

TEST(DocumentServerProbes, OnlyAFirstPageReadOfTheWorkspaceDocumentIsAProbe) {
  Session s;
  s.raw_admit(false);
  s.owner.hold = true;
  ASSERT_TRUE(s.send(probe(wc::document_sync_probe, "manager")));
  ASSERT_TRUE(s.send(read(std::string(wc::document_sync_probe), workspace_doc, 1)));
  EXPECT_FALSE(s.server->document_sync());
  EXPECT_EQ(s.server->outstanding(), 2u);
  s.owner.serve(s.desk);
  ASSERT_EQ(s.owner.held.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<wc::ReadControl>(s.owner.held[0].control));

  // A host without remote dictation leaves its probe unanswered and hands nothing over.
  ASSERT_TRUE(s.send(probe(wc::dictation_probe)));
  EXPECT_EQ(only_reply(s), "replies: 0");
  EXPECT_EQ(s.server->outstanding(), 2u);

  for (int repeat = 0; repeat < 2; ++repeat) {
    ASSERT_TRUE(s.send(probe()));
    EXPECT_EQ(only_reply(s), "sync_capabilities:verlith-document-sync-v1");
    s.to_viewer.messages.clear();
  }
  EXPECT_TRUE(s.server->document_sync());
}

TEST(DocumentServerHandOver, AnswersAreRelayedAsTheOwnerWroteThemAndEachHandOverWakesTheOwner) {
  Session s;
  s.raw_admit();
  ASSERT_TRUE(s.send(command("100-aa")));
  ASSERT_TRUE(s.send(wc::ReceiptQuery{"100-bb"}));
  EXPECT_EQ(s.desk.wakes, 2);
  s.owner.serve(s.desk);
  EXPECT_EQ(s.answers_arrived, 2);
  ASSERT_TRUE(s.server->answers());
  auto all = replies(s);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(std::get<wc::CommandReceipt>(all[0]).outcome, wc::Outcome::Completed);
  EXPECT_EQ(std::get<wc::CommandReceipt>(all[1]).outcome, wc::Outcome::Queued);
  EXPECT_EQ(s.server->outstanding(), 0u);
  // The request carried the session's person and its current expiry.
  s.owner.hold = true;
  s.desk.expiry_ms += 5000;
  ASSERT_TRUE(s.server->turn());
  ASSERT_TRUE(s.send(command("100-cc")));
  s.owner.serve(s.desk);
  ASSERT_EQ(s.owner.held.size(), 1u);
  EXPECT_EQ(s.owner.held[0].context.authority_expires_at_ms, s.desk.expiry_ms);
  EXPECT_EQ(s.owner.held[0].context.device, "viewer-dev");
}

TEST(DocumentServerHandOver, AnUploadedCommandIsHandedOverOnceWhole) {
  Session s;
  s.raw_admit();
  auto pieces = wc::fragments(command("100-up"));
  ASSERT_TRUE(pieces);
  for (const auto& piece : *pieces) ASSERT_TRUE(s.server->step(*wc::write_fragment(piece)));
  s.owner.serve(s.desk);
  ASSERT_TRUE(s.server->answers());
  EXPECT_EQ(only_reply(s), "command_receipt:100-up:done");
}

// A plugin panel's form that names a field twice keeps its later value; a key repeated anywhere
// else still makes the command unreadable.
TEST(DocumentServerHandOver, APluginPanelFormKeepsTheLastValueOfARepeatedField) {
  struct Case {
    const char* name;
    std::string action;                       // the action's JSON text
    std::map<std::string, std::string> form;  // the form handed over; empty: the command is refused
  };
  const Case cases[] = {
      {"fields once each", R"({"operation":"plugin_panel","plugin":4,"action":"go","form":{"b":"x","a":"y"}})",
       {{"a", "y"}, {"b", "x"}}},
      {"a field twice", R"({"operation":"plugin_panel","plugin":4,"action":"go","form":{"a":"1","b":"x","a":"2"}})",
       {{"a", "2"}, {"b", "x"}}},
      {"the action twice", R"({"operation":"plugin_panel","plugin":4,"action":"go","action":"stop","form":{}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.raw_admit();
    s.owner.hold = true;
    const std::string text = R"({"type":"command","command":{"version":2,"id":"100-pp","workspace":"rw-1",)"
                             R"("incarnation":"inc-1","action":)" + c.action + "}}";
    wc::CommandFragment piece;
    piece.command_fragment = {0, text.size(), base::sha256_hex(text), std::vector<std::uint8_t>(text.begin(), text.end())};
    const base::Status stepped = s.server->step(*wc::write_fragment(piece));
    s.owner.serve(s.desk);
    if (c.form.empty()) {
      EXPECT_FALSE(stepped);
      EXPECT_TRUE(s.owner.held.empty());
      continue;
    }
    ASSERT_TRUE(stepped) << s.server->ending();
    ASSERT_EQ(s.owner.held.size(), 1u);
    const auto& panel = std::get<wc::PluginPanel>(std::get<wc::CommandControl>(s.owner.held[0].control).command.action);
    std::map<std::string, std::string> form;
    for (const auto& [key, value] : panel.form) form[key] = std::string(value.as_string());
    EXPECT_EQ(form, c.form);
  }
}

TEST(DocumentServerHandOver, RefusalsWhenRequestsCannotBeHandedOver) {
  // 32 answers outstanding.
  {
    Session s;
    s.raw_admit();
    s.owner.hold = true;
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(s.send(wc::ReceiptQuery{"q" + std::to_string(i)}));
    s.owner.serve(s.desk);
    ASSERT_TRUE(s.send(command("100-c")));
    EXPECT_EQ(only_reply(s), "command_refused:100-c:Host request queue is full; request was not dispatched");
    s.to_viewer.messages.clear();
    ASSERT_TRUE(s.send(read("r", workspace_doc)));
    EXPECT_EQ(only_reply(s), "document_refused:r:Host request queue is full; retry later");
    EXPECT_EQ(s.server->outstanding(), 32u);
  }
  // The host-request channel full, then closed.
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "full");
    Session s(1);
    s.raw_admit();
    if (closed) s.desk.receiver.close();
    else ASSERT_TRUE(s.send(wc::ReceiptQuery{"first"}));
    s.to_viewer.messages.clear();
    ASSERT_TRUE(s.send(wc::ReceiptQuery{"q"}));
    EXPECT_EQ(only_reply(s), "command_refused:q:Host request queue is full; this request was not dispatched");
    s.to_viewer.messages.clear();
    ASSERT_TRUE(s.send(read("r", workspace_doc)));
    EXPECT_EQ(only_reply(s), "document_refused:r:Host request queue is full; retry this read later");
    EXPECT_FALSE(s.ended());
  }
}

// A viewer that keeps its reads outstanding on a host served by several sessions: its requests fill
// only its share of the host-request channel (the channel's room divided by the sessions, at least
// 2) and the rest are refused, while every other session still gets its reads and commands through.
// The share is given back as its requests are answered and as other sessions end.
TEST(DocumentServerHandOver, AFloodingSessionFillsOnlyItsShareOfTheHostsChannel) {
  for (const std::size_t sessions : {2u, 3u, 16u}) {
    SCOPED_TRACE(std::to_string(sessions) + " sessions");
    Host host;
    std::vector<std::unique_ptr<Session>> served;
    for (std::size_t i = 0; i < sessions; ++i) {
      served.push_back(std::make_unique<Session>(host, "device-" + std::to_string(i)));
      served.back()->raw_admit();
    }
    const std::size_t share = std::max<std::size_t>(2, 32 / sessions);
    ASSERT_EQ(host.shares->share(), share);
    // The owner answers every session but the first, whose requests it keeps unanswered.
    Owner owner;
    owner.publish(workspace_doc, R"({"rooms":[]})");
    std::vector<ds::Handover> kept;
    const auto serve = [&] {
      while (auto next = host.desk->receiver.try_recv()) {
        if (next->context.device == "device-0") kept.push_back(std::move(*next));
        else owner.answer(std::move(*next));
      }
    };
    Session& flood = *served[0];
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(flood.send(read("flood-" + std::to_string(i), workspace_doc)));
    serve();
    std::size_t refused = 0;
    for (const wc::Reply& reply : replies(flood)) {
      const auto* r = std::get_if<wc::DocumentRefused>(&reply);
      ASSERT_TRUE(r) << "only refusals reach the flooding viewer";
      EXPECT_EQ(r->detail, "Host request queue is full; retry this read later");
      ++refused;
    }
    EXPECT_EQ(kept.size(), share);
    EXPECT_EQ(refused, 40 - share);
    flood.to_viewer.messages.clear();

    // Every other session is served, a read and a command each, twice over.
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 1; i < sessions; ++i) {
        const std::string n = std::to_string(i) + "-" + std::to_string(round);
        ASSERT_TRUE(served[i]->send(read("calm-" + n, workspace_doc)));
        ASSERT_TRUE(served[i]->send(command("100-" + n)));
      }
      serve();
      for (std::size_t i = 1; i < sessions; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(served[i]->server->answers());
        std::vector<std::string> got;
        for (const wc::Reply& reply : replies(*served[i])) {
          if (std::holds_alternative<wc::DocumentPage>(reply)) got.push_back("page");
          else if (std::holds_alternative<wc::CommandReceipt>(reply)) got.push_back("receipt");
          else got.push_back("refusal");
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"page", "receipt"}));
        served[i]->to_viewer.messages.clear();
      }
    }

    // An answered request gives its room back to its own session.
    ASSERT_TRUE(kept.front().reply.send(wc::DocumentRefused{"flood-0", "answered"}));
    kept.erase(kept.begin());
    ASSERT_TRUE(flood.server->answers());
    ASSERT_TRUE(flood.send(read("flood-again", workspace_doc)));
    serve();
    EXPECT_EQ(kept.size(), share);
    // Once the others have ended, the flooding session's share is the whole channel.
    flood.to_viewer.messages.clear();
    served.resize(1);
    EXPECT_EQ(host.shares->share(), 32u);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(flood.send(read("alone-" + std::to_string(i), workspace_doc)));
    serve();
    EXPECT_EQ(kept.size(), 32u);
    EXPECT_EQ(replies(flood).size(), 40 - (32 - share)) << "refused beyond the whole channel's room";
  }
}

TEST(DocumentServerHandOver, ARequestTheOwnerDropsIsRefusedOnItsBehalfReadsAsWell) {
  Session s;
  s.raw_admit();
  s.owner.hold = true;
  ASSERT_TRUE(s.send(command("100-c")));
  ASSERT_TRUE(s.send(read("r", workspace_doc)));
  s.owner.serve(s.desk);
  s.owner.held.clear();
  ASSERT_TRUE(s.server->answers());
  const std::string detail = "Host response was interrupted; query the durable receipt before retrying an action";
  auto all = replies(s);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(std::get<wc::CommandRefused>(all[0]).detail, detail);
  EXPECT_EQ(std::get<wc::CommandRefused>(all[1]).id, "r");
  EXPECT_EQ(std::get<wc::CommandRefused>(all[1]).detail, detail);
}

// --- endings ---

TEST(DocumentServerEndings, ProtocolViolationsEndTheSessionWithoutAWord) {
  struct Case {
    const char* name;
    bool probed;
    std::vector<std::string> before;
    std::string message;
  };
  wc::Fragment late_start{5, 100, std::string(64, 'a'), std::vector<std::uint8_t>(10, 'x')};
  const std::string long_key = R"({"surface":"git_diff","path":")" + std::string(8200, 'p') + "\"}";
  const Case cases[] = {
      {"a fragment that breaks the upload rules", true, {}, *wc::write_fragment(wc::CommandFragment{late_start})},
      {"a document key over 8192 bytes", true, {}, text(subscribe("ds-1", doc(long_key)))},
      {"a cursor epoch over 256 bytes", true, {}, text(subscribe("ds-1", workspace_doc, rep::Cursor{std::string(257, 'e'), 1}))},
      {"a live identifier moved to another document",
       true,
       {text(subscribe("ds-1", workspace_doc))},
       text(subscribe("ds-1", conversation))},
      {"an identifier used again after its removal",
       true,
       {text(subscribe("ds-1", workspace_doc)), text(unsubscribe("ds-1"))},
       text(subscribe("ds-1", workspace_doc))},
      {"an acknowledgement of a delivery never sent",
       true,
       {text(subscribe("ds-1", workspace_doc))},
       text(ack("ds-1", 1, rep::Cursor{"epoch-1", 0}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.raw_admit(c.probed);
    s.owner.hold = true;
    for (const std::string& m : c.before) ASSERT_TRUE(s.server->step(m));
    s.to_viewer.messages.clear();
    EXPECT_FALSE(s.server->step(c.message));
    EXPECT_TRUE(s.ended());
    EXPECT_TRUE(s.to_viewer.messages.empty());
  }
}

// A viewer of another build, as a real process on the far end of two pipes: each message it sends
// that this session cannot read (not a control, an unknown kind or key, an identifier past its
// bounds) goes unanswered, and the receipt query it sends after each is answered as usual.
TEST(DocumentServerEndings, AMessageTheSessionCannotReadIsDroppedUnansweredAndTheSessionGoesOn) {
  base::process::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {std::string(build_paths::source_dir()) + "/runtime/tests/control_drop_peer.py"};
  options.stdin_mode = base::process::Stdio::Pipe;
  options.stderr_mode = base::process::Stdio::Inherit;
  auto child = base::process::spawn(options);
  ASSERT_TRUE(child) << child.error();
  auto link = wc::pipe_link(child->take_stdout(), child->take_stdin());
  ASSERT_TRUE(link) << link.error();

  Session s;
  s.raw_admit(false);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::optional<base::process::ExitStatus> status;
  while (!status && std::chrono::steady_clock::now() < deadline) {
    auto message = (*link)->receive(20ms);
    if (message) ASSERT_TRUE(s.server->step(message->bytes)) << s.server->ending();
    s.host_turn();
    for (auto& [lane, out] : s.to_viewer.take_with_lanes())
      base::ignore((*link)->send(static_cast<wc::Lane>(lane), std::move(out)));
    auto waited = child->try_wait();
    ASSERT_TRUE(waited) << waited.error();
    status = *waited;
  }
  (*link)->close();
  ASSERT_TRUE(status) << "the peer did not finish";
  EXPECT_EQ(status->code, 0) << "0: every unreadable message went unanswered and each query was answered";
  EXPECT_FALSE(s.ended());
}

// A second catch-up request is no control either and goes unanswered; document sync asked for
// without the probe is served all the same.
TEST(DocumentServerEndings, ASecondCatchUpIsDroppedAndASubscriptionBeforeTheProbeIsServed) {
  Session s;
  s.raw_admit(false);
  ASSERT_TRUE(s.server->step(catchup()));
  EXPECT_EQ(only_reply(s), "replies: 0");
  ASSERT_TRUE(s.send(subscribe("ds-1", workspace_doc)));
  EXPECT_FALSE(s.ended());
  EXPECT_TRUE(s.server->subscriptions().contains("ds-1"));
}

TEST(DocumentServerEndings, ALapsedSignInOrAnExpiredGrantEndsAnIdleSessionAtTheNextTurn) {
  for (bool grant : {false, true}) {
    SCOPED_TRACE(grant ? "grant expired" : "sign-in lapsed");
    Session s;
    s.raw_admit();
    s.run_host(200ms);
    ASSERT_FALSE(s.ended());
    if (grant) s.desk.expiry_ms = s.clock.now_ms() + 100;
    else s.desk.current = false;
    s.to_viewer.messages.clear();
    s.run_host(200ms);
    EXPECT_TRUE(s.ended());
    EXPECT_TRUE(s.to_viewer.messages.empty());
  }
}

TEST(DocumentServerEndings, AFailedSendEndsTheSession) {
  Session s;
  s.raw_admit();
  s.to_viewer.broken = true;
  EXPECT_FALSE(s.send(probe()));
  EXPECT_TRUE(s.ended());
}

// --- subscriptions ---

TEST(DocumentSubscriptions, SubscribingAgainToTheSameDocumentChangesNothing) {
  Session s;
  s.raw_admit();
  s.owner.hold = true;
  ASSERT_TRUE(s.send(subscribe("ds-1", workspace_doc)));
  ASSERT_TRUE(s.send(subscribe("ds-1", workspace_doc)));
  EXPECT_TRUE(s.to_viewer.messages.empty());
  EXPECT_EQ(s.server->subscriptions().size(), 1u);
  EXPECT_EQ(s.server->used_subscriptions().size(), 1u);
}

TEST(DocumentSubscriptions, ATenthSubscriptionOrADuplicateDocumentIsRefusedAndTheSessionGoesOn) {
  Session s;
  s.raw_admit();
  s.owner.hold = true;
  for (int i = 1; i <= 9; ++i)
    ASSERT_TRUE(s.send(subscribe("ds-" + std::to_string(i), doc(R"({"surface":"terminal","agent":)" +
                                                                std::to_string(i) + R"(,"scroll":0})"))));
  ASSERT_TRUE(s.send(subscribe("ds-10", workspace_doc)));
  EXPECT_EQ(only_reply(s), "document_refused:ds-10:Document subscription limit or duplicate descriptor");
  s.to_viewer.messages.clear();
  ASSERT_TRUE(s.send(unsubscribe("ds-9")));
  ASSERT_TRUE(s.send(subscribe("ds-11", doc(R"({"surface":"terminal","agent":1,"scroll":0})"))));
  EXPECT_EQ(only_reply(s), "document_refused:ds-11:Document subscription limit or duplicate descriptor");
  EXPECT_FALSE(s.ended());
  EXPECT_EQ(s.server->subscriptions().size(), 8u);
  // A refused identifier was never used: it may subscribe later.
  ASSERT_TRUE(s.send(subscribe("ds-10", workspace_doc)));
  EXPECT_EQ(s.server->subscriptions().size(), 9u);
}

TEST(DocumentSubscriptions, NoMoreThan4096IdentifiersInOneSession) {
  Session s;
  s.raw_admit();
  for (int i = 1; i <= 4096; ++i) {
    ASSERT_TRUE(s.server->receive(text(subscribe("ds-" + std::to_string(i), workspace_doc))));
    ASSERT_TRUE(s.server->receive(text(unsubscribe("ds-" + std::to_string(i)))));
  }
  EXPECT_FALSE(s.server->receive(text(subscribe("ds-4097", workspace_doc))));
  EXPECT_TRUE(s.ended());
}

TEST(DocumentSubscriptions, BatchesGoOutAsNumberedPacketsAndWaitForTheirAcknowledgement) {
  Session s;
  s.raw_admit();
  s.owner.publish(workspace_doc, R"({"name":"Loom","rooms":[1,2]})");
  ASSERT_TRUE(s.send(subscribe("ds-1", workspace_doc)));
  s.run_host(50ms);
  auto delivered = s.deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].delivery, 1u);
  EXPECT_EQ(delivered[0].subscription, "ds-1");
  EXPECT_TRUE(delivered[0].batch.reset);
  const rep::Cursor cursor = delivered[0].batch.cursor;
  ASSERT_TRUE(s.server->subscriptions().at("ds-1").pending);

  // No second sample while the batch waits, however the document changes.
  s.owner.publish(workspace_doc, R"({"name":"Loom 2","rooms":[1,2]})");
  const std::size_t samples = s.owner.samples.size();
  s.run_host(2000ms);
  EXPECT_EQ(s.owner.samples.size(), samples);

  // Acknowledgements of unknown subscriptions are ignored.
  ASSERT_TRUE(s.send(ack("ds-77", 1, cursor)));
  ASSERT_TRUE(s.send(ack("ds-1", 1, cursor)));
  EXPECT_EQ(s.server->subscriptions().at("ds-1").acknowledged, 1u);
  // The acknowledgement makes the document due at once: the change follows as delivery 2.
  s.run_host(50ms);
  delivered = s.deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].delivery, 2u);
  EXPECT_FALSE(delivered[0].batch.reset);
  // A repeat of the acknowledged delivery is ignored, whatever it carries; a wrong cursor ends.
  ASSERT_TRUE(s.send(ack("ds-1", 1, rep::Cursor{"other", 9})));
  EXPECT_FALSE(s.send(ack("ds-1", 2, rep::Cursor{"other", 9})));
  EXPECT_TRUE(s.ended());
}

TEST(DocumentSubscriptions, OneSampleAndOneTransferAtATime) {
  Session s;
  s.raw_admit();
  const Document plans = doc(R"({"surface":"plans"})");
  s.owner.publish(workspace_doc, R"({"text":")" + std::string(100000, 'w') + "\"}");
  s.owner.hold = true;
  ASSERT_TRUE(s.server->receive(text(subscribe("ds-2", plans))));
  ASSERT_TRUE(s.server->receive(text(subscribe("ds-1", workspace_doc))));
  for (int i = 0; i < 3; ++i) {
    s.clock.advance(50ms);
    ASSERT_TRUE(s.server->tick());
  }
  // Both are due; the first by identifier goes, and nothing else while it is out.
  ASSERT_EQ(s.desk.receiver.size(), 1u);
  s.owner.serve(s.desk);
  ASSERT_EQ(std::get<ds::SyncRequest>(s.owner.held[0].control).id, "ds-1");
  s.owner.answer(std::move(s.owner.held[0]));
  s.owner.held.clear();
  ASSERT_TRUE(s.server->answers());
  ASSERT_TRUE(s.server->transferring());
  // Nor while its batch is still going out.
  s.clock.advance(50ms);
  ASSERT_TRUE(s.server->tick());
  EXPECT_EQ(s.desk.receiver.size(), 0u);
  while (s.server->transferring()) ASSERT_TRUE(s.server->transfer());
  ASSERT_TRUE(s.server->tick());
  s.owner.serve(s.desk);
  ASSERT_EQ(s.owner.held.size(), 1u);
  EXPECT_EQ(std::get<ds::SyncRequest>(s.owner.held[0].control).id, "ds-2");
}

TEST(DocumentSubscriptions, ABatchLeftUnacknowledgedThirtySecondsAfterItsLastPacketEndsTheSession) {
  Session s;
  s.raw_admit();
  s.owner.publish(workspace_doc, R"({"name":"Loom"})");
  ASSERT_TRUE(s.send(subscribe("ds-1", workspace_doc)));
  s.run_host(50ms);
  ASSERT_EQ(s.deliveries().size(), 1u);
  s.run_host(29950ms);
  EXPECT_FALSE(s.ended());
  s.run_host(100ms);
  EXPECT_TRUE(s.ended());
}

TEST(DocumentSubscriptions, UnsubscribingDuringATransferStopsItBeforeItsNextPacket) {
  Session s;
  s.raw_admit();
  s.owner.publish(workspace_doc, R"({"text":")" + std::string(100000, 'w') + "\"}");
  ASSERT_TRUE(s.send(subscribe("ds-1", workspace_doc)));
  s.clock.advance(50ms);
  s.owner.serve(s.desk);
  ASSERT_TRUE(s.server->step(std::nullopt));
  s.owner.serve(s.desk);
  ASSERT_TRUE(s.server->answers());
  ASSERT_TRUE(s.server->transferring());
  ASSERT_TRUE(s.server->transfer());
  ASSERT_TRUE(s.server->transfer());
  EXPECT_EQ(s.to_viewer.messages.size(), 2u);
  ASSERT_TRUE(s.send(unsubscribe("ds-1")));
  EXPECT_FALSE(s.server->transferring());
  EXPECT_EQ(s.to_viewer.messages.size(), 2u);
}

TEST(DocumentSubscriptions, ASampleTheOwnerRefusesEndsItsSubscription) {
  struct Case {
    const char* name;
    std::function<ds::Answer(const ds::SyncRequest&)> answer;  // none: the reply channel is dropped
    std::string detail;
  };
  const Case cases[] = {
      {"an error text",
       [](const ds::SyncRequest& r) { return ds::SyncSample{r.id, base::fail("Agent is no longer in this workspace")}; },
       "Agent is no longer in this workspace"},
      {"a command refusal", [](const ds::SyncRequest& r) { return wc::CommandRefused{r.id, "Remote authority expired or revoked"}; },
       "Remote authority expired or revoked"},
      {"a document refusal", [](const ds::SyncRequest& r) { return wc::DocumentRefused{r.id, "Gone"}; }, "Gone"},
      {"another answer", [](const ds::SyncRequest& r) { return wc::CommandReceipt{r.id, wc::Outcome::Completed, ""}; },
       "Document owner response was interrupted"},
      {"no answer", nullptr, "Document owner response was interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.raw_admit();
    if (c.answer) s.owner.sample_answers[conversation.key()] = c.answer;
    else s.owner.hold = true;
    ASSERT_TRUE(s.send(subscribe("ds-5", conversation)));
    s.run_host(50ms);
    if (!c.answer) {
      ASSERT_EQ(s.owner.held.size(), 1u);
      s.owner.held.clear();
      ASSERT_TRUE(s.server->answers());
    }
    EXPECT_EQ(only_reply(s), "document_refused:ds-5:" + c.detail);
    EXPECT_TRUE(s.server->subscriptions().empty());
    EXPECT_FALSE(s.ended());
    // Only under a new identifier may the viewer subscribe again.
    EXPECT_TRUE(s.send(subscribe("ds-6", conversation)));
    EXPECT_FALSE(s.send(subscribe("ds-5", workspace_doc)));
  }
}

TEST(DocumentSubscriptions, AnUnchangedDocumentIsSampledAgainAfterItsSurfacesInterval) {
  struct Case {
    const char* document;
    std::chrono::milliseconds interval;
  };
  const Case cases[] = {
      {R"({"surface":"conversation","agent":3})", 150ms},
      {R"({"surface":"git_changes"})", 5000ms},
      {R"({"surface":"image","agent":3,"path":"a.png"})", 2000ms},
      {R"({"surface":"notifications"})", 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    Session s;
    s.raw_admit();
    const Document document = doc(c.document);
    ASSERT_TRUE(s.send(subscribe("ds-1", document)));
    s.run_host(50ms);
    auto delivered = s.deliveries();
    ASSERT_EQ(delivered.size(), 1u);
    ASSERT_TRUE(s.send(ack("ds-1", 1, delivered[0].batch.cursor, delivered[0].batch.lower)));
    s.run_host(50ms);  // sampled at once after the acknowledgement: unchanged
    const std::size_t after_ack = s.owner.samples.size();
    s.run_host(c.interval - 50ms);
    EXPECT_EQ(s.owner.samples.size(), after_ack);
    s.run_host(50ms);
    EXPECT_EQ(s.owner.samples.size(), after_ack + 1);
  }
}

namespace {

// Subscribes "ds-1" to `document` and acknowledges its first batch.
void subscribe_acknowledged(Session& s, const Document& document) {
  s.raw_admit();
  ASSERT_TRUE(s.send(subscribe("ds-1", document)));
  s.run_host(50ms);
  auto delivered = s.deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  ASSERT_TRUE(s.send(ack("ds-1", 1, delivered[0].batch.cursor, delivered[0].batch.lower)));
}

}  // namespace

// A terminal whose screen a command changed is sampled in the turn its naming wakes, ahead of its
// interval and of the next tick; a terminal of another workspace, or one with a batch still
// unacknowledged, is not.
TEST(DocumentSubscriptions, ATerminalTheHostNamesIsSampledAtOnce) {
  const Document terminal = doc(R"({"surface":"terminal","agent":5,"scroll":0})");
  Session s;
  ASSERT_NO_FATAL_FAILURE(subscribe_acknowledged(s, terminal));
  s.run_host(50ms);  // sampled at once after the acknowledgement: unchanged, due again in 150 ms
  const std::size_t sampled = s.owner.samples.size();
  const int wakes = s.answers_arrived;

  s.resamples->terminal_changed(base::WorkspaceId(8), 5);
  ASSERT_TRUE(s.server->step(std::nullopt));
  s.owner.serve(s.desk);
  EXPECT_EQ(s.owner.samples.size(), sampled);

  // The command's answer is on the screen: the woken turn samples it, the clock standing still.
  s.owner.publish(terminal, R"({"rows":["> k0"]})");
  s.resamples->terminal_changed(base::WorkspaceId(7), 5);
  EXPECT_EQ(s.answers_arrived, wakes + 2);
  ASSERT_TRUE(s.server->step(std::nullopt));
  s.owner.serve(s.desk);
  ASSERT_EQ(s.owner.samples.size(), sampled + 1);
  EXPECT_EQ(s.owner.samples.back().document, terminal);
  s.host_turn();
  EXPECT_EQ(s.deliveries().size(), 1u);

  // Named again before that batch is acknowledged: nothing more is sampled.
  s.resamples->terminal_changed(base::WorkspaceId(7), 5);
  ASSERT_TRUE(s.server->step(std::nullopt));
  s.owner.serve(s.desk);
  EXPECT_EQ(s.owner.samples.size(), sampled + 1);
  EXPECT_FALSE(s.ended());
}

// A naming that finds the terminal's sample already out, or its batch unacknowledged, is kept: the
// answer may hold the screen from before the command, so the terminal is sampled again as soon as
// that answer or acknowledgement is in, the clock standing still, not after its interval or tick.
TEST(DocumentSubscriptions, ATerminalNamedWhileItsSampleOrBatchIsOutIsSampledAgainRightAfter) {
  const Document terminal = doc(R"({"surface":"terminal","agent":5,"scroll":0})");
  Session s;
  ASSERT_NO_FATAL_FAILURE(subscribe_acknowledged(s, terminal));
  std::vector<workspace_replication::document_wire::Delivery> delivered;

  // The sample after the acknowledgement is out when the host names the terminal; it was taken
  // before the screen changed and comes back unchanged.
  s.owner.hold = true;
  s.run_host(50ms);
  ASSERT_EQ(s.owner.held.size(), 1u);
  s.resamples->terminal_changed(base::WorkspaceId(7), 5);
  ASSERT_TRUE(s.server->step(std::nullopt));
  s.owner.hold = false;
  s.owner.answer(std::move(s.owner.held[0]));
  s.owner.held.clear();
  const std::size_t sampled = s.owner.samples.size();
  s.owner.publish(terminal, R"({"rows":["> k0"]})");
  s.host_turn();
  ASSERT_EQ(s.owner.samples.size(), sampled + 1);
  delivered = s.deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].delivery, 2u);

  // Named while that batch waits for its acknowledgement: the acknowledgement brings the sample.
  s.owner.publish(terminal, R"({"rows":["> k0","> "]})");
  s.resamples->terminal_changed(base::WorkspaceId(7), 5);
  s.host_turn();
  EXPECT_EQ(s.owner.samples.size(), sampled + 1);
  ASSERT_TRUE(s.send(ack("ds-1", 2, delivered[0].batch.cursor, delivered[0].batch.lower)));
  s.host_turn();
  ASSERT_EQ(s.owner.samples.size(), sampled + 2);
  delivered = s.deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].delivery, 3u);

  // Once sampled the naming is spent: after this acknowledgement the terminal waits for the tick.
  ASSERT_TRUE(s.send(ack("ds-1", 3, delivered[0].batch.cursor, delivered[0].batch.lower)));
  s.host_turn();
  EXPECT_EQ(s.owner.samples.size(), sampled + 2);
  EXPECT_FALSE(s.ended());
}

// One sample and one transfer at a time: a terminal named while another document's sample is out
// waits for that document's batch, and is sampled in the turn that sends the batch's last packet,
// the clock standing still, not at the next tick.
TEST(DocumentSubscriptions, ATerminalNamedBehindAnotherDocumentsBatchIsSampledAsThatBatchHasGone) {
  const Document terminal = doc(R"({"surface":"terminal","agent":5,"scroll":0})");
  Session s;
  ASSERT_NO_FATAL_FAILURE(subscribe_acknowledged(s, terminal));
  s.run_host(50ms);  // sampled after the acknowledgement: unchanged, due again in 150 ms
  // The workspace document's batch takes several packets.
  s.owner.publish(workspace_doc, R"({"text":")" + std::string(40000, 'w') + "\"}");
  s.owner.hold = true;
  ASSERT_TRUE(s.send(subscribe("ds-2", workspace_doc)));
  s.run_host(50ms);
  ASSERT_EQ(s.owner.held.size(), 1u);
  ASSERT_EQ(std::get<ds::SyncRequest>(s.owner.held[0].control).id, "ds-2");
  const auto terminal_samples = [&] {
    return std::count_if(s.owner.samples.begin(), s.owner.samples.end(),
                         [&](const rep::request::Sample& sample) { return sample.document == terminal; });
  };
  const auto before = terminal_samples();

  // The command's answer is on the terminal's screen while the workspace sample is out.
  s.owner.publish(terminal, R"({"rows":["> k0"]})");
  s.resamples->terminal_changed(base::WorkspaceId(7), 5);
  ASSERT_TRUE(s.server->step(std::nullopt));
  s.owner.hold = false;
  s.owner.answer(std::move(s.owner.held[0]));
  s.owner.held.clear();
  ASSERT_TRUE(s.server->step(std::nullopt));
  ASSERT_TRUE(s.server->transferring());
  s.owner.serve(s.desk);
  EXPECT_EQ(terminal_samples(), before);

  // The host loop turns at once while a batch goes out, one packet a turn.
  int turns = 0;
  while (s.server->transferring() && turns < 16) {
    ASSERT_TRUE(s.server->step(std::nullopt));
    ++turns;
  }
  ASSERT_FALSE(s.server->transferring());
  s.owner.serve(s.desk);
  EXPECT_EQ(terminal_samples(), before + 1);
  s.host_turn();
  const auto delivered = s.deliveries();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].subscription, "ds-2");
  EXPECT_EQ(delivered[1].subscription, "ds-1");
  EXPECT_FALSE(s.ended());
}

TEST(DocumentSubscriptions, AFullHostRequestChannelPutsTheSampleOffByHalfASecond) {
  Session s(1);
  s.raw_admit();
  ASSERT_TRUE(s.desk.sender.try_send(ds::Handover{wc::ReceiptQuery{"filler"}, {}, {}}));
  ASSERT_TRUE(s.send(subscribe("ds-1", workspace_doc)));
  s.clock.advance(50ms);
  ASSERT_TRUE(s.server->step(std::nullopt));  // due, but the channel is full
  EXPECT_EQ(s.desk.receiver.size(), 1u);
  EXPECT_TRUE(s.to_viewer.messages.empty());
  ASSERT_TRUE(s.desk.receiver.try_recv());
  s.run_host(450ms);
  EXPECT_TRUE(s.owner.samples.empty());
  s.run_host(50ms);
  EXPECT_EQ(s.owner.samples.size(), 1u);
}

TEST(DocumentSubscriptions, HistoryAtTheLowerBoundOfAConversationAsksTheOwnerForOlderRows) {
  Session s;
  s.raw_admit();
  const rep::ChronologyKey lower{5, 0, 0, 0};
  s.owner.hold = true;
  // Straight to the subscriptions, before any tick samples the document.
  ASSERT_TRUE(s.server->receive(text(subscribe("ds-1", conversation, std::nullopt, lower))));
  ASSERT_TRUE(s.server->receive(text(history("ds-1", {6, 0, 0, 0}))));  // above the bound: nothing
  ASSERT_TRUE(s.server->receive(text(history("ds-9", lower))));         // unknown: nothing
  ASSERT_TRUE(s.server->receive(text(history("ds-1", lower))));
  EXPECT_TRUE(s.to_viewer.messages.empty());
  s.run_host(50ms);
  ASSERT_EQ(s.owner.held.size(), 1u);
  const auto& sample = std::get<rep::request::Sample>(std::get<ds::SyncRequest>(s.owner.held[0].control).request);
  EXPECT_TRUE(sample.history);
  EXPECT_EQ(sample.lower, lower);

  // The batch that answers it clears the flag.
  rep::Publisher& publisher = s.owner.publisher(conversation);
  ASSERT_TRUE(publisher.value(json(R"({"display_name":"A","provider":"codex","trimmed":false})")));
  auto batch = publisher.prepare(std::nullopt, lower, true);
  ASSERT_TRUE(batch && *batch);
  ASSERT_TRUE(s.owner.held[0].reply.send(ds::SyncSample{"ds-1", std::move(*batch)}));
  s.owner.held.clear();
  ASSERT_TRUE(s.server->answers());
  EXPECT_FALSE(s.server->subscriptions().at("ds-1").history);
}

TEST(DocumentSubscriptions, AChangedHistoryBookmarkIsRefusedAndTheSubscriptionEnds) {
  struct Case {
    const char* name;
    Document document;
    rep::ChronologyKey before;
  };
  const rep::ChronologyKey lower{5, 0, 0, 0};
  const Case cases[] = {
      {"before the bound", conversation, {4, 9, 9, 9}},
      {"not a conversation", doc(R"({"surface":"terminal","agent":3,"scroll":0})"), lower},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.raw_admit();
    s.owner.hold = true;
    ASSERT_TRUE(s.send(subscribe("ds-1", c.document, std::nullopt, lower)));
    ASSERT_TRUE(s.send(history("ds-1", c.before)));
    EXPECT_EQ(only_reply(s), "document_refused:ds-1:History bookmark changed; refresh this document");
    EXPECT_TRUE(s.server->subscriptions().empty());
    // The viewer's fresh subscription of the same document is taken, not refused as a duplicate.
    s.to_viewer.messages.clear();
    ASSERT_TRUE(s.send(subscribe("ds-2", c.document)));
    EXPECT_TRUE(s.to_viewer.messages.empty());
    EXPECT_EQ(s.server->subscriptions().size(), 1u);
  }
}

}  // namespace workspace_document_server_test
