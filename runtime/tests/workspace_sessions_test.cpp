// Remote workspace sessions end to end through the loopback gateway: grant renewal with its final
// and retried failures, a viewer network and a host network in one process whose threads find each
// other through the gateway and talk over in-process link pairs (the session logic is the product's;
// only WebRTC is left out), a host stopped and started again under the viewer, and the host's
// seventeenth viewer.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/worker.hpp"
#include "gateway_test_support.hpp"
#include "manager_state/snapshot.hpp"
#include "network_directory.hpp"
#include "wait_until.hpp"
#include "workspace_network/host_loop.hpp"
#include "workspace_network/renewal.hpp"
#include "workspace_network/viewer_loop.hpp"
#include "workspace_network_support.hpp"
#include "workspace_signaling_client/messages.hpp"

namespace {

using namespace gateway_test;
using namespace network_test;
namespace wd = workspace_discovery;
namespace wc = workspace_commands;
using namespace std::chrono_literals;

struct SessionFixture {
  discovery_test::DiscoveryServer server;
  SignedInAccount account{"token-session-tests"};
  rt::ServerClockRef server_clock = std::make_shared<rt::ServerClockSlot>();
  TestDevice viewer = make_device("dev-viewer", account, server_clock);
  TestDevice host = make_device("dev-host", account, server_clock);
  std::shared_ptr<LinkExchange> exchange = std::make_shared<LinkExchange>();
  // What the test admits through where it stands in for a host's or a viewer's loop.
  rt::VerifierRef own_host_verifier = std::make_shared<rt::SharedVerifier>();
  rt::VerifierRef own_viewer_verifier = std::make_shared<rt::SharedVerifier>();
  // Shared with the session threads, which may write a line after a test's last look.
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();

  SessionFixture() {
    server_clock->store(rt::ServerClock{base::wall_ms(), base::mono_now()});
    server.test("seed", fmt::format(R"({{"devices":[{},{}],"workspaces":[)"
                                    R"({{"id":"ws-1","hostDeviceId":"dev-host","displayName":"One"}}]}})",
                                    seed_device_json(viewer), seed_device_json(host)));
  }

  std::string address() const {
    const std::string https = server.address();
    return "wss://" + https.substr(8, https.size() - 9) + std::string(wsc::kGatewayPath);
  }
  wsc::GatewayOptions gateway_options() {
    wsc::GatewayOptions out;
    out.trust_anchors = server.authority();
    out.trace_sink = [](std::string_view) {};
    out.limits.poll_pace = 20ms;
    out.limits.answer = 3s;
    return out;
  }
  wn::SessionSeams seams() {
    return pair_seams(exchange, gateway_options(), [lines = lines](std::string_view line) {
      std::lock_guard lock(lines->mutex);
      lines->lines.emplace_back(line);
    });
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(lines->mutex);
    return lines->lines;
  }
  wd::WorkspaceDeviceAuthority identity(const TestDevice& device,
                                        std::vector<std::pair<base::WorkspaceId, std::string>> published) {
    return wd::WorkspaceDeviceAuthority{
        std::make_shared<const workspace_discovery_persistence::DeviceIdentityMaterial>(device.identity->device_key),
        device.id, device.incarnation, std::move(published), account.authority(), server_clock};
  }
  // A viewer thread's inputs for "ws-1" on the viewer device, its view showing "Connecting…", with
  // the ends the test keeps: the sender of its controls and its stop.
  struct LoneViewer {
    std::shared_ptr<wn::SharedView> view;
    base::Sender<wc::ClientControl> controls;
    wn::StopWriter stop;
    wn::ViewerThreadInputs inputs;
  };
  LoneViewer lone_viewer() {
    auto view = std::make_shared<wn::SharedView>();
    view->view.status = "Connecting…";
    auto [controls, receiver] = base::bounded<wc::ClientControl>(wn::control_capacity);
    auto [stop, stop_reader] = wn::stop_watch();
    wn::ViewerThreadInputs inputs{std::move(receiver), address(), "ws-1",
                                  std::make_shared<const wd::WorkspaceDeviceAuthority>(identity(viewer, {})),
                                  view, std::move(stop_reader), seams()};
    return LoneViewer{view, std::move(controls), std::move(stop), std::move(inputs)};
  }
  std::vector<std::string> gateway_actions() const {
    std::vector<std::string> out;
    const base::json::Value state = server.state();
    for (const auto& entry : state.as_object().at("gateway").as_array())
      out.emplace_back(entry.at("action").as_string());
    return out;
  }

  // One session negotiated straight through the gateway client: the viewer's and the host's link.
  std::pair<std::unique_ptr<wn::SessionLink>, std::unique_ptr<wn::SessionLink>> session() {
    auto seams = this->seams();
    std::unique_ptr<wsc::SessionChannel> host_channel;
    std::thread host_side([&] {
      auto client = wsc::GatewayClient::connect(address(), host.identity, gateway_options()).value();
      test_support::wait_until(
          [&] {
            auto accepted =
                client->accept_any({"ws-1"}, seams.peers({}, workspace_webrtc::Side::Host, own_host_verifier));
            if (accepted && *accepted) host_channel = std::move(**accepted);
            return !accepted || host_channel;
          },
          60s, 20ms);
    });
    auto client = wsc::GatewayClient::connect(address(), viewer.identity, gateway_options()).value();
    auto viewer_channel = client->viewer("ws-1", seams.peers({}, workspace_webrtc::Side::Viewer, own_viewer_verifier));
    host_side.join();
    if (!viewer_channel || !host_channel) throw std::runtime_error("no session");
    return {wn::as_link(std::move(*viewer_channel)), wn::as_link(std::move(host_channel))};
  }
};

// Renewal with a pause that takes no time: it records each wait and ends renewal after `waits`.
struct RenewalRun {
  std::vector<std::chrono::milliseconds> waits;
  std::function<void()> on_wait;
  std::size_t limit = 4;

  wn::SessionSeams seams(wn::SessionSeams seams) {
    seams.pause = [this](const wn::StopReader&, std::chrono::milliseconds duration) {
      waits.push_back(duration);
      if (on_wait) on_wait();
      return waits.size() > limit;
    };
    return seams;
  }
};

TEST(WorkspaceRenewal, RenewsEveryFifteenSecondsRetriesPassingFailuresAndEndsAtFinalOnes) {
  struct Case {
    const char* name;
    std::string faults;  // for the gateway's "renew"
    std::vector<std::chrono::milliseconds> waits;
    std::vector<std::string> lines;
    bool extended;
  };
  const std::vector<Case> cases = {
      {"renewed", "[]", {15s, 15s, 15s, 15s, 15s}, {}, true},
      {"busy, then renewed",
       R"([{"action":"renew","status":429,"error":"busy"},{"action":"renew","status":500,"error":"oops"}])",
       {15s, 2s, 2s, 15s, 15s},
       {"Workspace session renewal: Refused(429)", "Workspace session renewal: Refused(500)"},
       true},
      {"forbidden", R"([{"action":"renew","status":403,"error":"forbidden"}])", {15s},
       {"Workspace session renewal: Refused(403)"}, false},
      {"answered closed", R"([{"action":"renew","status":200,"body":{"status":"closed"}}])", {15s},
       {"Workspace session renewal: InvalidResponse"}, false},
      {"another peer", R"([{"action":"renew","grant":{"peer_fingerprint":"AA:BB"}}])", {15s},
       {"Workspace session renewal: Native(InvalidDescription)"}, false},
  };
  SessionFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [viewer_link, host_link] = f.session();
    const std::uint64_t admitted_expiry = viewer_link->expiry_ms();
    f.server.control(R"({"gateway_faults":)" + c.faults + "}");
    const std::size_t lines_before = f.logged().size();
    RenewalRun run;
    // Time passes between renewals, so a renewed grant expires later than the admitted one.
    run.on_wait = [] { std::this_thread::sleep_for(5ms); };
    auto [stop_writer, stop_reader] = wn::stop_watch();
    auto identity = std::make_shared<const wd::WorkspaceDeviceAuthority>(f.identity(f.viewer, {}));
    wn::maintain_session(f.address(), *viewer_link, identity, run.seams(f.seams()), stop_reader);
    EXPECT_EQ(run.waits, c.waits);
    auto lines = f.logged();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + lines_before, lines.end()), c.lines);
    if (c.extended) EXPECT_GT(viewer_link->expiry_ms(), admitted_expiry);
    else EXPECT_EQ(viewer_link->expiry_ms(), admitted_expiry) << "a refused renewal leaves the gate";
  }
}

TEST(WorkspaceRenewal, AnExpiredGrantOrAnEndedSignInIsNotRenewed) {
  SessionFixture f;
  auto [viewer_link, host_link] = f.session();
  auto [stop_writer, stop_reader] = wn::stop_watch();
  auto identity = std::make_shared<const wd::WorkspaceDeviceAuthority>(f.identity(f.viewer, {}));
  const std::size_t actions = f.gateway_actions().size();

  // A session clock past the grant's expiry: renewal returns at its first check.
  struct Later final : base::Clock {
    std::uint64_t now_ms() const override { return base::wall_ms() + 3'600'000; }
    base::MonoTime now_mono() const override { return base::mono_now(); }
  } later;
  RenewalRun expired;
  auto seams = expired.seams(f.seams());
  seams.gateway.clock = &later;
  wn::maintain_session(f.address(), *viewer_link, identity, seams, stop_reader);
  EXPECT_EQ(expired.waits.size(), 1u);

  RenewalRun signed_out;
  signed_out.on_wait = [&] { f.account.sign_out(); };
  wn::maintain_session(f.address(), *viewer_link, identity, signed_out.seams(f.seams()), stop_reader);
  EXPECT_EQ(signed_out.waits.size(), 1u);
  EXPECT_EQ(f.gateway_actions().size(), actions) << "the gateway was not asked";
  EXPECT_TRUE(f.logged().empty());
}

// --- the viewer's session loop against a scripted host ---

// A viewer thread of one connection, and the test as its host: sessions are accepted through the
// gateway, and the host's side of each is written and read by hand in the real wire forms.
struct ScriptedHost : SessionFixture {
  wn::ViewRef view = std::make_shared<wn::SharedView>();
  base::Sender<wc::ClientControl> controls;
  wn::StopWriter stop;
  base::Worker thread;
  std::unique_ptr<wsc::GatewayClient> host_client;

  ScriptedHost() {
    view->view.remote_workspace_id = "ws-1";
    view->view.status = "Connecting…";
    auto [sender, receiver] = base::bounded<wc::ClientControl>(wn::control_capacity);
    controls = std::move(sender);
    auto [stop_writer, stop_reader] = wn::stop_watch();
    stop = std::move(stop_writer);
    wn::ViewerThreadInputs inputs{std::move(receiver), address(), "ws-1",
                                  std::make_shared<const wd::WorkspaceDeviceAuthority>(identity(viewer, {})),
                                  view, std::move(stop_reader), seams()};
    thread = base::start_joined_worker("workspace-webrtc-viewer", wn::viewer_thread, std::move(inputs)).value();
    host_client = wsc::GatewayClient::connect(address(), host.identity, gateway_options()).value();
  }
  ~ScriptedHost() {
    stop.set(true);
    thread.join();
  }

  // The host's end of the next session.
  std::unique_ptr<MemoryLink> accept() {
    auto peers = seams().peers({}, workspace_webrtc::Side::Host, own_host_verifier);
    std::unique_ptr<MemoryLink> link;
    test_support::wait_until(
        [&] {
          auto accepted = host_client->accept_any({"ws-1"}, peers);
          if (!accepted) throw std::runtime_error("accept failed: " + rt::render(accepted.error()));
          if (*accepted) link.reset(static_cast<MemoryLink*>(wn::as_link(std::move(**accepted)).release()));
          return link != nullptr;
        },
        60s, 20ms);
    if (!link) throw std::runtime_error("no viewer came");
    return link;
  }
  bool status_becomes(std::string_view status) {
    if (eventually([&](const wn::RemoteView& shown) { return shown.status == status; })) return true;
    std::lock_guard lock(view->mutex);
    ADD_FAILURE() << "status stayed " << view->view.status;
    return false;
  }
  std::string status() {
    std::lock_guard lock(view->mutex);
    return view->view.status;
  }
  bool eventually(const std::function<bool(const wn::RemoteView&)>& holds) {
    return test_support::wait_until(
        [&] {
          std::lock_guard lock(view->mutex);
          return holds(view->view);
        },
        60s);
  }
};

constexpr std::string_view sync_probe =
    R"({"type":"read","id":"verlith-document-sync-v1","request":{"document":{"surface":"workspace"},"revision":null,"offset":0,"limit":1}})";

// Whether the message asked for is a session's first document-sync probe; once the host answered
// it the viewer repeats it every second, and those repetitions are passed over.
enum class Probe { Passed, Expected };

std::string next_text(MemoryLink& link, Probe probe = Probe::Passed) {
  for (;;) {
    std::string text = link.receive_for(10s).value_or("<nothing>");
    if (probe == Probe::Expected || text != sync_probe) return text;
  }
}

std::string stream_text(const workspace_replication::StreamMessage& message) {
  return workspace_replication::write_message(message).value();
}

TEST(WorkspaceViewerSession, StatusTextsFollowTheStreamAndAReconnectAsksAgainForOpenReceipts) {
  ScriptedHost h;
  auto first = h.accept();
  const workspace_replication::StreamBinding binding{"ws-1", "inc-dev-host"};
  // A viewer without a cursor asks from the largest one, then probes for document sync.
  EXPECT_EQ(next_text(*first), stream_text(workspace_replication::message::CatchupRequest{binding, UINT64_MAX}));
  EXPECT_EQ(next_text(*first, Probe::Expected), sync_probe);

  // The clock alone leaves the status; the snapshot synchronizes and its end connects.
  ASSERT_TRUE(first->send_text(R"({"type":"host_clock","now_ms":1000})"));
  workspace_replication::HostStream stream(binding);
  manager::ManagerSnapshot records;
  records.groups.push_back(manager::GroupRecord{base::GroupId(1), base::WorkspaceId(7), "Lobby"});
  ASSERT_TRUE(stream.capture(records, 7));
  auto snapshot = stream.snapshot().value();
  ASSERT_TRUE(first->send_text(stream_text(snapshot[0]), rt::Lane::BulkState));
  EXPECT_TRUE(h.status_becomes("Synchronizing…"));
  for (std::size_t i = 1; i < snapshot.size(); ++i) ASSERT_TRUE(first->send_text(stream_text(snapshot[i]), rt::Lane::BulkState));
  EXPECT_TRUE(h.status_becomes("Connected · Route unavailable"));
  {
    std::lock_guard lock(h.view->mutex);
    EXPECT_EQ(h.view->view.records->size(), 1u);
    ASSERT_TRUE(h.view->view.host_clock);
    EXPECT_EQ(h.view->view.host_clock->host_ms, 1000u);
  }

  // A command goes out as fragments; an "accepted" receipt keeps it open.
  wc::Command command{2, "99-ab", "ws-1", "inc-dev-host", wc::Message{base::AgentId(3), 1, "hi"}};
  ASSERT_TRUE(h.controls.try_send(wc::CommandControl{command}));
  std::string fragment;
  for (int i = 0; i < 20 && !fragment.starts_with(R"({"command_fragment")"); ++i) fragment = next_text(*first);
  auto parsed = wc::read_fragment(fragment);
  ASSERT_TRUE(parsed) << fragment;
  ASSERT_TRUE(first->send_text(R"({"type":"command_receipt","id":"99-ab","outcome":"accepted","detail":"seen"})"));
  EXPECT_TRUE(h.eventually([](const wn::RemoteView& v) { return v.replies.contains("99-ab"); }));

  // The host ends the session: the view says so and keeps its records.
  first->close();
  EXPECT_TRUE(h.status_becomes("Reconnecting… Last synchronized view"));
  auto second = h.accept();
  EXPECT_EQ(next_text(*second), stream_text(workspace_replication::message::CatchupRequest{binding, stream.sequence()}));
  EXPECT_EQ(next_text(*second, Probe::Expected), sync_probe);
  EXPECT_EQ(next_text(*second), R"({"type":"receipt_query","id":"99-ab"})");
  EXPECT_EQ(h.status(), "Reconnecting… Last synchronized view") << "until the host speaks";
  // The stream is still live: the first clock restores the route.
  ASSERT_TRUE(second->send_text(R"({"type":"host_clock","now_ms":2000})"));
  EXPECT_TRUE(h.status_becomes("Connected · Route unavailable"));
  ASSERT_TRUE(second->send_text(R"({"type":"command_receipt","id":"99-ab","outcome":"completed","detail":"done"})"));

  // A message of no known kind ends the session; the next one no longer asks for the receipt.
  ASSERT_TRUE(second->send_text("not a message"));
  EXPECT_TRUE(h.status_becomes("Reconnecting… Last synchronized view"));
  auto third = h.accept();
  next_text(*third);
  next_text(*third, Probe::Expected);
  EXPECT_EQ(third->receive_for(300ms), std::nullopt) << "no receipt query for a settled command";
  {
    std::lock_guard lock(h.view->mutex);
    EXPECT_EQ(std::get<wc::CommandReceipt>(h.view->view.replies.at("99-ab")).outcome, wc::Outcome::Completed);
  }
}

TEST(WorkspaceViewerSession, DictationRepliesPagedReadsAndRefusalsLandInTheView) {
  ScriptedHost h;
  auto link = h.accept();
  next_text(*link);
  EXPECT_EQ(next_text(*link, Probe::Expected), sync_probe);
  // The host refuses the probe: documents are read in pages from then on.
  ASSERT_TRUE(link->send_text(R"({"type":"document_refused","id":"verlith-document-sync-v1","detail":"no"})"));
  for (int i = 0; i < 65; ++i)
    ASSERT_TRUE(link->send_text(fmt::format(R"({{"dictation_reply":{{"n":{}}}}})", i)));

  const workspace_document::Document doc{workspace_document::surface::Workspace{}};
  const std::string body = R"({"name":"ws","rooms":[1,2,3]})";
  ASSERT_TRUE(h.controls.try_send(wc::ReadControl{doc.key(), workspace_document::Request{doc, std::nullopt, 0, 12288}}));
  std::string read;
  for (int i = 0; i < 20 && !read.starts_with(R"({"type":"read")"); ++i) read = next_text(*link);
  auto control = wc::read_control(read);
  ASSERT_TRUE(control) << read;
  // Two pages: the second is asked for at the first one's end.
  auto page = [&](std::uint64_t offset, std::uint64_t limit) {
    return workspace_document::page(workspace_document::Request{doc, std::nullopt, offset, limit}, body).value();
  };
  ASSERT_TRUE(link->send_text(wc::write_reply(wc::DocumentPage{doc.key(), page(0, 10)}).value()));
  auto more = wc::read_control(next_text(*link));
  ASSERT_TRUE(more);
  const auto& next = std::get<wc::ReadControl>(*more);
  EXPECT_EQ(next.request.offset, 10u);
  EXPECT_EQ(next.request.limit, 12288u);
  ASSERT_TRUE(link->send_text(wc::write_reply(wc::DocumentPage{doc.key(), page(10, 12288)}).value()));
  ASSERT_TRUE(link->send_text(R"({"type":"document_refused","id":"other","detail":"Not here"})"));
  EXPECT_TRUE(h.eventually([](const wn::RemoteView& v) { return v.document_errors.contains("other"); }));
  std::lock_guard lock(h.view->mutex);
  const wn::RemoteView& v = h.view->view;
  ASSERT_EQ(v.events.size(), 64u);
  EXPECT_EQ(v.events.front().as_object().at("dictation_reply").as_object().at("n").as_int64(), 1);
  ASSERT_TRUE(v.documents.contains(doc.key())) << v.documents.size() << " documents; errors: " << [&] {
    std::string out;
    for (const auto& [k, e] : v.document_errors) out += k + "=" + e + "; ";
    return out;
  }();
  EXPECT_EQ(*v.documents.at(doc.key()), base::json::parse(body).value());
  EXPECT_EQ(v.document_errors.at("other"), "Not here");
}

// A failed attempt shows its sentence and keeps it through the following attempts; a bad ICE
// configuration changes nothing but the rewrite of "Connecting…".
TEST(WorkspaceViewerSession, AFailedAttemptShowsItsSentenceUntilASessionWritesAnother) {
  struct Case {
    const char* name;
    std::function<void(SessionFixture&, wn::ViewerThreadInputs&)> arrange;
    std::string status;
    bool gateway_asked;
  };
  const std::vector<Case> cases = {
      {"an unusable ICE configuration",
       [](SessionFixture&, wn::ViewerThreadInputs& in) {
         in.seams.ice = [] {
           return base::Expected<workspace_ice::NativeConfig, rt::NativeError>(
               std::unexpected(rt::NativeError(rt::NativeErrorKind::InvalidDescription)));
         };
       },
       "Reconnecting… Last synchronized view", false},
      {"a host that never answers",
       [](SessionFixture&, wn::ViewerThreadInputs& in) { in.seams.gateway.limits.answer = 200ms; },
       "The host did not answer the connection request. Retrying…", true},
      {"a workspace the gateway does not know",
       [](SessionFixture&, wn::ViewerThreadInputs& in) { in.remote_workspace = "ws-none"; },
       std::string(wsc::user_message(rt::SignalingError(rt::SignalingErrorKind::WorkspaceGone))), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    auto [view, controls, stop, inputs] = f.lone_viewer();
    c.arrange(f, inputs);
    // Every attempt ends with the pause before the next.
    auto attempts = std::make_shared<std::atomic<int>>(0);
    inputs.seams.pause = [pause = inputs.seams.pause, attempts](const wn::StopReader& stop,
                                                                 std::chrono::milliseconds duration) {
      ++*attempts;
      return pause(stop, duration);
    };
    auto thread = base::start_joined_worker("workspace-webrtc-viewer", wn::viewer_thread, std::move(inputs)).value();
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          std::lock_guard lock(view->mutex);
          return view->view.status == c.status;
        },
        60s));
    // Further attempts fail the same way and the text stays.
    const int shown_after = attempts->load();
    EXPECT_TRUE(test_support::wait_until([&] { return attempts->load() >= shown_after + 2; }, 60s));
    {
      std::lock_guard lock(view->mutex);
      EXPECT_EQ(view->view.status, c.status);
    }
    stop.set(true);
    thread.join();
    const auto actions = f.gateway_actions();
    EXPECT_EQ(!actions.empty(), c.gateway_asked);
  }
}

// A viewer stopped while it waits for the host's answer gives the wait up at once: its thread ends
// long before the answer's limit, the offered session is closed at the gateway, and the view keeps
// what it showed.
TEST(WorkspaceViewerSession, AStopWhileWaitingForTheAnswerClosesTheOfferedSession) {
  SessionFixture f;
  // The host never picks the offer up, and the answer's limit is far beyond any bound of this test.
  f.server.control(R"({"gateway_hold_offers":true})");
  auto [view, controls, stop, inputs] = f.lone_viewer();
  inputs.seams.gateway.limits.answer = 600s;
  inputs.seams.gateway.limits.poll_pace = 500ms;
  auto thread = base::start_joined_worker("workspace-webrtc-viewer", wn::viewer_thread, std::move(inputs)).value();
  const auto polls = [&] {
    const auto actions = f.gateway_actions();
    return std::count(actions.begin(), actions.end(), "poll");
  };
  ASSERT_TRUE(test_support::wait_until([&] { return polls() >= 2; }, 60s)) << "the viewer waits for the answer";
  stop.set(true);
  // Bounded well below the answer's limit: a wait that cannot be cancelled would still be polling.
  ASSERT_TRUE(test_support::wait_until([&] { return thread.done(); }, 60s))
      << "the stop did not end the wait for the answer";
  thread.join();
  const auto actions = f.gateway_actions();
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back(), "close") << "the offered session is closed at the gateway";
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "offer"), 1);
  std::lock_guard lock(view->mutex);
  EXPECT_EQ(view->view.status, "Connecting…") << "a stopped attempt writes no failure";
}

// A host stopped while it waits for the gateway ends its attempt at once, without a failure line
// and without its pause: stopped while the gateway holds back the reply to its answer of an offer,
// the host closes that offer's session at the gateway and its thread ends. The viewer's offer
// stands in the gateway for the test, which offers it itself.
TEST(WorkspaceHostLoop, AStopWhileTheHostWaitsForTheGatewayEndsTheAttemptAndClosesTheOffer) {
  SessionFixture f;
  f.server.control(R"({"gateway_faults":[{"action":"answer","silent":true}]})");
  const auto host_actions = [&] {
    std::vector<std::string> out;
    const base::json::Value state = f.server.state();
    for (const auto& entry : state.as_object().at("gateway").as_array())
      if (entry.at("device").as_string() == "dev-host") out.emplace_back(entry.at("action").as_string());
    return out;
  };
  auto [requests, taken] = base::bounded<wn::HostRequest>(wn::host_request_capacity);
  auto [stop, stop_reader] = wn::stop_watch();
  wn::PublishedStreams published;
  published.emplace(base::WorkspaceId(7),
                    std::make_shared<wn::SharedStream>(workspace_replication::StreamBinding{"ws-1", "inc-dev-host"}));
  wn::HostThreadInputs inputs{f.address(),
                              std::move(published),
                              std::make_shared<const wd::WorkspaceDeviceAuthority>(
                                  f.identity(f.host, {{base::WorkspaceId(7), "ws-1"}})),
                              std::move(requests),
                              std::make_shared<wn::WakeHook>(),
                              std::move(stop_reader),
                              f.seams()};
  // Far beyond any bound of this test: a wait the stop cannot cut short would still be waiting.
  inputs.seams.gateway.limits.reply = 600s;
  auto thread = base::start_joined_worker("workspace-webrtc-host", wn::host_thread, std::move(inputs)).value();

  auto viewer = wsc::GatewayClient::connect(f.address(), f.viewer.identity, f.gateway_options()).value();
  ASSERT_TRUE(viewer->exchange(workspace_signaling::OfferRequest{
      "ws-1", "inc-dev-host", gateway_test::description("offer", gateway_test::fingerprint_of("viewer"))}));
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        const auto actions = host_actions();
        return std::find(actions.begin(), actions.end(), "answer") != actions.end();
      },
      60s))
      << "the host answers the offer";
  stop.set(true);
  ASSERT_TRUE(test_support::wait_until([&] { return thread.done(); }, 60s))
      << "the stop did not end the wait for the reply to the answer";
  thread.join();
  const auto actions = host_actions();
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back(), "close") << "the answered offer is closed at the gateway";
  for (const std::string& line : f.logged())
    EXPECT_FALSE(line.starts_with("Workspace host connection: ")) << "a stopped attempt logged a failure: " << line;
}

// The page's look at the documents it follows is kept by the document client and sends nothing:
// it does not take the tick's one control, so a command queued behind several such looks goes out
// at once. Held behind them one a tick, it would come after the subscriptions of the first six
// looked-at documents (the client follows nine at most, three of them from the start).
TEST(WorkspaceViewerSession, ACommandQueuedBehindLooksAtFollowedDocumentsGoesOutAtOnce) {
  ScriptedHost h;
  auto link = h.accept();
  next_text(*link);
  EXPECT_EQ(next_text(*link, Probe::Expected), sync_probe);
  ASSERT_TRUE(link->send_text(R"({"type":"sync_capabilities","id":"verlith-document-sync-v1","version":1})"));
  const auto subscription = [](const std::string& text) {
    auto control = wc::read_control(text);
    const auto* sync = control ? std::get_if<wc::SyncControl>(&*control) : nullptr;
    return sync && std::holds_alternative<workspace_replication::documents::request::Subscribe>(sync->request);
  };
  // The notifications, the workspace and the manager are followed from the start.
  for (int seen = 0, i = 0; seen < 3 && i < 20; ++i) seen += subscription(next_text(*link));

  for (std::uint64_t terminal = 1; terminal <= 8; ++terminal) {
    const workspace_document::Document doc{workspace_document::surface::Terminal{terminal, 0}};
    ASSERT_TRUE(h.controls.try_send(wc::ReadControl{doc.key(), workspace_document::Request{doc, std::nullopt, 0, 12288}}));
  }
  wc::Command command{2, "99-ab", "ws-1", "inc-dev-host", wc::Message{base::AgentId(3), 1, "hi"}};
  ASSERT_TRUE(h.controls.try_send(wc::CommandControl{command}));
  int subscriptions_before = 0;
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text = next_text(*link);
    if (text.starts_with(R"({"command_fragment")")) break;
    subscriptions_before += subscription(text);
  }
  ASSERT_TRUE(wc::read_fragment(text)) << text;
  EXPECT_LT(subscriptions_before, 6) << "the command waited a tick for each look";
}

// Once the host has answered its first probe the viewer asks again every second, and each asking
// must be answered within its bound. A host that answers keeps a session with nothing else to say
// well past the bound. A host that falls silent, as a killed or frozen one does while the gateway
// still renews its grants, is left: the view shows its last state and the viewer comes back.
TEST(WorkspaceViewerSession, AHostThatAnswersItsProbesKeepsAQuietSessionAndOneThatFallsSilentIsLeft) {
  ScriptedHost h;
  auto link = h.accept();
  next_text(*link);
  EXPECT_EQ(next_text(*link, Probe::Expected), sync_probe);
  const std::string answer = R"({"type":"sync_capabilities","id":"verlith-document-sync-v1","version":1})";
  ASSERT_TRUE(link->send_text(answer));
  int asked = 0;
  const auto quiet_until = std::chrono::steady_clock::now() + 2 * wn::host_answer_bound;
  while (std::chrono::steady_clock::now() < quiet_until) {
    auto text = link->receive_for(100ms);
    if (!text) {
      ASSERT_FALSE(link->closed()) << "a host that answered every probe was left after " << asked;
      continue;
    }
    if (*text == sync_probe) {
      ++asked;
      ASSERT_TRUE(link->send_text(answer));
      continue;
    }
    auto control = wc::read_control(*text);
    const auto* sync = control ? std::get_if<wc::SyncControl>(&*control) : nullptr;
    if (sync && std::holds_alternative<workspace_replication::documents::request::Subscribe>(sync->request)) {
      // The host has none of these documents; the refusal keeps the client from asking again soon.
      ASSERT_TRUE(link->send_text(wc::write_reply(wc::DocumentRefused{sync->id, "Not here"}).value()));
    }
  }
  EXPECT_GE(asked, 2);
  EXPECT_EQ(h.status(), "Connecting…") << "nothing the host sent moved the status";
  EXPECT_TRUE(h.status_becomes("Reconnecting… Last synchronized view"));
  EXPECT_TRUE(link->closed());
  auto again = h.accept();
  EXPECT_EQ(next_text(*again, Probe::Expected).substr(0, 26), R"({"type":"catchup_request",)");
}

// A host that falls silent before it has answered the first probe (it froze just after its clock)
// is left too: until that answer the viewer asks for a frame every second all the same, as a host
// still starting sends its clock every second.
TEST(WorkspaceViewerSession, AHostThatFallsSilentBeforeAnsweringTheProbeIsLeft) {
  ScriptedHost h;
  auto link = h.accept();
  next_text(*link);
  EXPECT_EQ(next_text(*link, Probe::Expected), sync_probe);
  ASSERT_TRUE(link->send_text(R"({"type":"host_clock","now_ms":1000})"));
  EXPECT_TRUE(h.status_becomes("Reconnecting… Last synchronized view"));
  EXPECT_TRUE(link->closed());
}

// --- two networks ---

struct TwoNetworks : SessionFixture {
  manager::ManagerSnapshot records;
  Directory host_discovery;
  Directory viewer_discovery;
  std::unique_ptr<wn::WorkspaceNetwork> host_network;
  std::unique_ptr<wn::WorkspaceNetwork> viewer_network;
  std::uint64_t revision = 1;

  TwoNetworks() {
    records.groups.push_back(manager::GroupRecord{base::GroupId(1), base::WorkspaceId(7), "Lobby"});
    host_discovery.identity = identity(host, {{base::WorkspaceId(7), "ws-1"}});
    viewer_discovery.identity = identity(viewer, {});
    viewer_discovery.devices_ = {wd::DiscoveryDevice{
        "dev-host", "Host", {wd::DiscoveryWorkspace{"ws-1", "One", wd::DiscoveryPresence::Online}}, false,
        wd::DiscoveryPresence::Online}};
    host_network = make();
    viewer_network = make();
  }
  // The networks' threads are detached: they end by themselves once stopped, and the test waits
  // for that before the gateway and the fixture go away.
  ~TwoNetworks() {
    std::vector<wn::ThreadsEnd> ends;
    for (auto* network : {&host_network, &viewer_network}) {
      if (!*network) continue;
      ends.push_back((*network)->threads_end());
      network->reset();
    }
    for (const wn::ThreadsEnd& end : ends)
      EXPECT_TRUE(end.wait_until(std::chrono::steady_clock::now() + 60s)) << "a network's thread never ended";
  }
  // `trace`: where the network's gateway connections write their trace (none: nowhere).
  std::unique_ptr<wn::WorkspaceNetwork> make(workspace_connection_trace::LineSink trace = {}) {
    wn::NetworkOptions options;
    options.gateway_address = address();
    options.seams = seams();
    if (trace) options.seams.gateway.trace_sink = std::move(trace);
    return std::make_unique<wn::WorkspaceNetwork>(std::move(options));
  }
  void frame() {
    if (host_network) host_network->poll(host_discovery, revision, records);
    viewer_network->poll(viewer_discovery, 1, manager::ManagerSnapshot{});
  }
  // Runs frames until the viewed workspace's view satisfies `done`, for at most a minute.
  bool frames_until(const std::function<bool(const wn::RemoteView&)>& done) {
    return test_support::wait_until(
        [&] {
          frame();
          return done(viewer_network->view());
        },
        60s, 20ms);
  }
};

bool has_room(const wn::RemoteView& view, std::string_view name) {
  auto found = view.records->find("room:1");
  return found != view.records->end() &&
         std::get<workspace_replication::record::Room>(found->second).name == name;
}

TEST(WorkspaceSessions, AViewerFollowsTheHostThroughAStopAndARestart) {
  TwoNetworks n;
  n.frame();
  n.viewer_network->open_view("ws-1", "One");
  ASSERT_EQ(n.viewer_network->view().status, "Connecting…");
  std::vector<std::string> statuses;
  auto seen = [&](const wn::RemoteView& view) {
    if (statuses.empty() || statuses.back() != view.status) statuses.push_back(view.status);
  };
  ASSERT_TRUE(n.frames_until([&](const wn::RemoteView& view) {
    seen(view);
    return view.status == "Connected · Route unavailable" && has_room(view, "Lobby");
  })) << n.viewer_network->view().status;
  EXPECT_EQ(n.viewer_network->view().host_incarnation, "inc-dev-host");
  EXPECT_TRUE(n.viewer_network->view().host_clock);

  // A change on the host reaches the viewer's records.
  n.records.groups = {manager::GroupRecord{base::GroupId(1), base::WorkspaceId(7), "Hall"}};
  ++n.revision;
  ASSERT_TRUE(n.frames_until([](const wn::RemoteView& view) { return has_room(view, "Hall"); }));

  // The host stops: the viewer keeps its last view and says so.
  n.host_network->stop();
  ASSERT_TRUE(n.frames_until([&](const wn::RemoteView& view) {
    seen(view);
    return view.status == "Reconnecting… Last synchronized view";
  })) << n.viewer_network->view().status;
  EXPECT_TRUE(has_room(n.viewer_network->view(), "Hall")) << "the last synchronized records stay";

  // It comes back under the same incarnation with its streams started over, and the viewer resumes.
  n.records.groups = {manager::GroupRecord{base::GroupId(1), base::WorkspaceId(7), "Atrium"}};
  ++n.revision;
  ASSERT_TRUE(n.frames_until([&](const wn::RemoteView& view) {
    seen(view);
    return view.connected() && has_room(view, "Atrium");
  })) << n.viewer_network->view().status;
  EXPECT_EQ(statuses.front(), "Connecting…");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Reconnecting… Last synchronized view"), statuses.end());
  EXPECT_EQ(statuses.back(), "Connected · Route unavailable");
  n.viewer_network->stop();
}

// A program waits for its networks' threads before its static objects go. The end of a network's
// threads comes only once the last has returned, here the viewer's, still waiting for the
// gateway's answer to the close of its session long after its network was dropped.
TEST(WorkspaceSessions, TheEndOfANetworksThreadsComesOnlyAfterTheLastOfThemReturned) {
  TwoNetworks n;
  auto trace = std::make_shared<SessionFixture::Lines>();
  n.viewer_network = n.make([trace](std::string_view line) {
    std::lock_guard lock(trace->mutex);
    trace->lines.emplace_back(line);
  });
  n.frame();
  n.viewer_network->open_view("ws-1", "One");
  ASSERT_TRUE(n.frames_until([](const wn::RemoteView& view) { return view.connected(); }));
  n.server.control(R"({"gateway_faults":[{"action":"close","silent":true}]})");
  const wn::ThreadsEnd end = n.viewer_network->threads_end();
  EXPECT_FALSE(end.wait_until(std::chrono::steady_clock::now())) << "the network itself holds a share";
  n.viewer_network.reset();
  // The close waits for its limit, seconds beyond this look.
  EXPECT_FALSE(end.wait_until(std::chrono::steady_clock::now() + 200ms));
  ASSERT_TRUE(end.wait_until(std::chrono::steady_clock::now() + 60s));
  std::lock_guard lock(trace->mutex);
  const bool closed = std::any_of(trace->lines.begin(), trace->lines.end(), [](const std::string& line) {
    return line.find("gateway operation=close") != std::string::npos && line.find("error=ReplyTimeout") != std::string::npos;
  });
  EXPECT_TRUE(closed) << "the end came before the viewer's last exchange was over";
}

TEST(WorkspaceSessions, ACommandReachesTheHostsRequestChannelAndItsReceiptTheView) {
  TwoNetworks n;
  n.frame();
  n.viewer_network->open_view("ws-1", "One");
  ASSERT_TRUE(n.frames_until([](const wn::RemoteView& view) { return view.connected(); }));
  auto id = n.viewer_network->submit(wc::Message{base::AgentId(3), 1, "hello"});
  ASSERT_TRUE(id) << id.error();
  std::optional<wn::HostRequest> request;
  test_support::wait_until(
      [&] {
        n.frame();
        while (auto next = n.host_network->take_request()) {
          // The viewer's document subscriptions ask for samples too; nothing changed for them.
          if (auto* sync = std::get_if<wn::SyncRequest>(&next->control)) {
            next->answer(wn::SyncSample{sync->id, std::optional<workspace_replication::documents::Batch>()});
          } else {
            request = std::move(next);
            break;
          }
        }
        return request.has_value();
      },
      60s, 20ms);
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->current(*n.host_network));
  EXPECT_EQ(request->id(), *id);
  EXPECT_EQ(request->context.remote_workspace, "ws-1");
  EXPECT_EQ(request->context.workspace, base::WorkspaceId(7));
  EXPECT_EQ(request->context.device, "dev-viewer");
  request->answer(wc::CommandReceipt{*id, wc::Outcome::Completed, "done"});
  ASSERT_TRUE(n.frames_until([&](const wn::RemoteView& view) { return view.replies.contains(*id); }));
  const wn::RemoteView view = n.viewer_network->view();
  const auto& reply = std::get<wc::CommandReceipt>(view.replies.at(*id));
  EXPECT_EQ(reply.outcome, wc::Outcome::Completed);
  EXPECT_EQ(reply.detail, "done");
}

// `count` more devices of the account, named PREFIX0, PREFIX1, …, known to the discovery service.
std::vector<TestDevice> seed_devices(TwoNetworks& n, const std::string& prefix, int count) {
  std::vector<TestDevice> devices;
  std::string seeded;
  for (int d = 0; d < count; ++d) {
    devices.push_back(make_device(prefix + std::to_string(d), n.account, n.server_clock));
    seeded += (seeded.empty() ? "" : ",") + seed_device_json(devices.back());
  }
  n.server.test("seed", R"({"devices":[)" + seeded + "]}");
  return devices;
}

// Whether a diagnostic line of the host's attempts ended with `error` in its parentheses.
bool host_line_with(const std::vector<std::string>& lines, std::string_view error) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with("Workspace host connection: ") && line.ends_with("(" + std::string(error) + ")");
  });
}

std::size_t count_of(const std::vector<std::string>& actions, std::string_view action) {
  return static_cast<std::size_t>(std::count(actions.begin(), actions.end(), action));
}

// The renewals of a session the gateway answered, and those it refused.
std::pair<std::size_t, std::size_t> renewals(const base::json::Value& state) {
  std::pair<std::size_t, std::size_t> out;
  for (const auto& entry : state.as_object().at("gateway").as_array()) {
    if (entry.at("action").as_string() != "renew") continue;
    ++(entry.at("status").as_int64() == 200 ? out.first : out.second);
  }
  return out;
}

// A gateway hands the host an offer it has already taken, grant and nonce unchanged: while the
// grant lives, and once it has expired while the session it names, renewed since, still runs. The
// host knows the sessions it serves and the nonces it admitted, so it refuses the offer as a
// replay either way and answers nothing for it; the session it names is not closed at the gateway,
// and its renewals go on being granted. (Renewals come every 750 ms here, so short grants hold.)
TEST(WorkspaceSessions, AnOfferHandedAgainIsRefusedAsAReplayWithinItsGrantsLifetimeAndPastIt) {
  struct Case {
    const char* name;
    const char* grants;
    const char* replay;
  };
  const Case cases[] = {
      {"within the grant's lifetime", R"({"grant_ms":60000})",
       R"({"gateway_faults":[{"action":"pending_device","replay":true}]})"},
      {"past it", R"({"grant_ms":4000})",
       R"({"gateway_faults":[{"action":"pending_device","replay":true,"expired":true}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoNetworks n;
    n.server.control(c.grants);
    n.frame();
    n.viewer_network->open_view("ws-1", "One");
    ASSERT_TRUE(n.frames_until([](const wn::RemoteView& view) { return view.connected(); }));
    ASSERT_EQ(count_of(n.gateway_actions(), "answer"), 1u);
    n.server.control(c.replay);
    ASSERT_TRUE(n.frames_until(
        [&](const wn::RemoteView&) { return host_line_with(n.logged(), "Native(Contract(Replay))"); }))
        << ::testing::PrintToString(n.logged());
    EXPECT_EQ(count_of(n.gateway_actions(), "answer"), 1u) << "the replayed offer was answered";
    EXPECT_EQ(count_of(n.gateway_actions(), "close"), 0u) << "the running session was closed for the replay";
    const std::size_t granted = renewals(n.server.state()).first;
    ASSERT_TRUE(n.frames_until([&](const wn::RemoteView&) { return renewals(n.server.state()).first > granted + 2; }));
    EXPECT_EQ(renewals(n.server.state()).second, 0u) << "a renewal was refused";
    EXPECT_TRUE(n.viewer_network->view().connected());
    EXPECT_EQ(count_of(n.gateway_actions(), "offer"), 1u) << "the viewer had to connect again";
  }
}

// Revocations handed to the network reach the verifier of every loop that admits, whether it runs
// at the call or starts after it: revoked before the first frame, when neither the host loop nor
// any viewer connection exists yet, they hold as they do once both run. The host's refuses a
// revoked viewer device and a revoked revision of its workspace's grants, a viewer connection's the
// answer of a revoked host device or revision. Nothing of it opens.
TEST(WorkspaceSessions, RevocationsReachTheLoopsThatAdmitWhetherTheyRunAtTheCallOrStartAfter) {
  enum class When { BeforeAnyLoop, WhileTheyRun };
  struct Case {
    const char* name;
    When when;
    bool on_host;
    std::function<void(wn::WorkspaceNetwork&)> revoke;
    const char* host_error;  // none: the host answered, the viewer refused
  };
  const std::uint64_t until = rt::now_ms() + 600000;
  const auto viewer_device = [&](wn::WorkspaceNetwork& n) { n.revoke_device("dev-viewer", until); };
  const auto host_device = [&](wn::WorkspaceNetwork& n) { n.revoke_device("dev-host", until); };
  const auto grants = [&](wn::WorkspaceNetwork& n) { n.revoke_grants("ws-1", 1, until); };
  const Case cases[] = {
      {"the viewer's device", When::WhileTheyRun, true, viewer_device, "Native(Contract(DeviceRevoked))"},
      {"the workspace's grants through revision 1", When::WhileTheyRun, true, grants, "Native(Contract(GrantRevoked))"},
      {"the host's device, on the viewer", When::WhileTheyRun, false, host_device, nullptr},
      {"the viewer's device, before hosting", When::BeforeAnyLoop, true, viewer_device,
       "Native(Contract(DeviceRevoked))"},
      {"the workspace's grants, before hosting", When::BeforeAnyLoop, true, grants, "Native(Contract(GrantRevoked))"},
      {"the host's device, on the viewer before it connects", When::BeforeAnyLoop, false, host_device, nullptr},
      {"the workspace's grants, on the viewer before it connects", When::BeforeAnyLoop, false, grants, nullptr},
  };
  for (const Case& c : cases) {
    TwoNetworks n;
    wn::WorkspaceNetwork& revoking = c.on_host ? *n.host_network : *n.viewer_network;
    if (c.when == When::BeforeAnyLoop) {
      ASSERT_FALSE(revoking.hosting()) << c.name;
      ASSERT_TRUE(revoking.connections().empty()) << c.name;
      c.revoke(revoking);
    }
    n.frame();
    n.viewer_network->open_view("ws-1", "One");
    if (c.when == When::WhileTheyRun) {
      ASSERT_TRUE(n.host_network->hosting()) << c.name;
      ASSERT_EQ(n.viewer_network->connections(), std::vector<std::string>{"ws-1"}) << c.name;
      c.revoke(revoking);
    }
    if (c.host_error) {
      EXPECT_TRUE(n.frames_until([&](const wn::RemoteView&) { return host_line_with(n.logged(), c.host_error); }))
          << c.name << ": " << ::testing::PrintToString(n.logged());
      EXPECT_EQ(count_of(n.gateway_actions(), "answer"), 0u) << c.name;
    } else {
      // The viewer gives up the session it offered and closes it at the gateway.
      EXPECT_TRUE(n.frames_until([&](const wn::RemoteView&) {
        return count_of(n.gateway_actions(), "answer") == 1 && count_of(n.gateway_actions(), "close") >= 1;
      })) << c.name;
    }
    EXPECT_FALSE(n.viewer_network->view().connected()) << c.name;
    n.viewer_network->stop();
  }
}

// The host ends the session of a viewer that repeated its document-sync probe and then fell silent,
// as a killed or frozen one does while the gateway still renews, and gives its slot back; a viewer
// that never repeated the probe keeps its session however quiet. Here sixteen such viewers of four
// devices fill the slots, fifteen of them silent after repeating the probe.
TEST(WorkspaceSessions, TheHostFreesTheSlotsOfViewersThatFellSilent) {
  TwoNetworks n;
  n.viewer_discovery.devices_.clear();
  const std::vector<TestDevice> devices = seed_devices(n, "dev-quiet-", 5);
  n.frame();
  for (int i = 0; i < 50 && !n.host_network->hosting(); ++i) n.frame();
  ASSERT_TRUE(n.host_network->hosting());
  auto seams = n.seams();
  // Four sessions of each of four devices fill the slots; a fifth device's is the seventeenth.
  std::vector<std::unique_ptr<wsc::GatewayClient>> clients;
  for (int d = 0; d < 5; ++d)
    clients.push_back(wsc::GatewayClient::connect(n.address(), devices[d].identity, n.gateway_options()).value());
  const auto open = [&](std::size_t device) -> std::unique_ptr<MemoryLink> {
    auto channel =
        clients[device]->viewer("ws-1", seams.peers({}, workspace_webrtc::Side::Viewer, n.own_viewer_verifier));
    EXPECT_TRUE(channel) << (channel ? "" : rt::render(channel.error()));
    if (!channel) return nullptr;
    clients[device]->set_pending_session(std::nullopt);
    return std::unique_ptr<MemoryLink>(static_cast<MemoryLink*>(wn::as_link(std::move(*channel)).release()));
  };
  const std::string catchup =
      stream_text(workspace_replication::message::CatchupRequest{{"ws-1", "inc-dev-host"}, UINT64_MAX});
  std::vector<std::unique_ptr<MemoryLink>> links;
  for (std::size_t i = 0; i < wn::max_host_sessions; ++i) {
    links.push_back(open(i / wn::max_device_sessions));
    ASSERT_TRUE(links.back());
    ASSERT_TRUE(next_text(*links.back()).starts_with(R"({"type":"host_clock")")) << i;
    ASSERT_TRUE(links.back()->send_text(catchup) && links.back()->send_text(sync_probe));
    if (i + 1 < wn::max_host_sessions) ASSERT_TRUE(links.back()->send_text(sync_probe));
  }
  // All sixteen are held: the next viewer is told so and its channel closes.
  auto refused = open(4);
  ASSERT_TRUE(refused);
  EXPECT_EQ(next_text(*refused), R"({"type":"session_refused","reason":"capacity"})");
  EXPECT_EQ(refused->receive_for(10s), std::nullopt);
  EXPECT_TRUE(refused->closed());

  const auto ended = [&] {
    return std::count_if(links.begin(), links.end() - 1, [](const auto& link) { return link->closed(); });
  };
  const auto deadline = std::chrono::steady_clock::now() + 5 * wn::viewer_silence_bound;
  while (ended() < static_cast<long>(links.size() - 1) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ended(), static_cast<long>(links.size() - 1)) << "the silent viewers that repeated their probe";
  EXPECT_FALSE(links.back()->closed()) << "a viewer that never repeated its probe was ended for its silence";
  // Their slots are free again once their sessions' tasks have ended, which comes a little after
  // their channels closed.
  std::string first;
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        auto served = open(4);
        first = served ? next_text(*served) : "no session";
        return first.starts_with(R"({"type":"host_clock")");
      },
      60s))
      << first;
  n.host_network->stop();
}

// The host's 16 slots, at most 4 of them for one device: a session past either bound is
// negotiated in full, told why and closed, and polling goes on at once; every other device still
// gets in. A slot is given back when its session ends.
TEST(WorkspaceSessions, NoDeviceTakesMoreThanFourOfTheSixteenSlots) {
  TwoNetworks n;
  // The viewer network hosts nothing and views nothing here: all 16 slots are the test's.
  n.viewer_discovery.devices_.clear();
  const std::vector<TestDevice> devices = seed_devices(n, "dev-phone-", 5);
  n.frame();
  for (int i = 0; i < 50 && !n.host_network->hosting(); ++i) n.frame();
  ASSERT_TRUE(n.host_network->hosting());
  auto seams = n.seams();
  std::vector<std::unique_ptr<wsc::GatewayClient>> clients;
  for (const TestDevice& device : devices)
    clients.push_back(wsc::GatewayClient::connect(n.address(), device.identity, n.gateway_options()).value());
  const std::string refusal = R"({"type":"session_refused","reason":"capacity"})";
  // One session of a device; what the host sent first, and whether its channel then ended.
  struct Opened {
    std::unique_ptr<wn::SessionLink> link;
    std::string first;
    bool ended = false;
  };
  const auto open = [&](int device) {
    auto channel = clients[device]->viewer("ws-1", seams.peers({}, workspace_webrtc::Side::Viewer, n.own_viewer_verifier));
    EXPECT_TRUE(channel) << device << ": " << (channel ? "" : rt::render(channel.error()));
    if (!channel) return Opened{};
    clients[device]->set_pending_session(std::nullopt);
    Opened opened{wn::as_link(std::move(*channel))};
    if (auto first = opened.link->receive()) opened.first.assign(first->payload.begin(), first->payload.end());
    if (opened.first == refusal) opened.ended = !opened.link->receive();
    return opened;
  };
  const auto admitted = [](const Opened& opened) { return opened.first.starts_with(R"({"type":"host_clock")"); };

  std::vector<Opened> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(open(0));
    ASSERT_TRUE(admitted(held.back())) << i << ": " << held.back().first;
  }
  Opened fifth = open(0);
  EXPECT_EQ(fifth.first, refusal) << "a device's fifth session";
  EXPECT_TRUE(fifth.ended);
  for (int d = 1; d < 4; ++d) {
    for (int i = 0; i < 4; ++i) {
      held.push_back(open(d));
      ASSERT_TRUE(admitted(held.back())) << "device " << d << " beside the full one: " << held.back().first;
    }
  }
  Opened seventeenth = open(4);
  EXPECT_EQ(seventeenth.first, refusal) << "all 16 slots held";
  EXPECT_TRUE(seventeenth.ended);

  // One of device 1's sessions ends: the slot goes to the device that had none.
  held[4].link->close();
  held.erase(held.begin() + 4);
  // The slot comes back once the host's session task has seen its channel end.
  std::optional<Opened> again;
  test_support::wait_until(
      [&] {
        Opened opened = open(4);
        if (admitted(opened)) again = std::move(opened);
        return again.has_value();
      },
      60s);
  EXPECT_TRUE(again) << "a freed slot admits another device";
  // Each refused session was closed at the gateway by the host as well.
  const base::json::Value state = n.server.state();
  std::size_t closed = 0;
  for (const auto& entry : state.as_object().at("gateway").as_array())
    if (entry.at("action").as_string() == "close" && entry.at("device").as_string() == "dev-host") ++closed;
  EXPECT_GE(closed, 2u);
  n.host_network->stop();
}

// Two viewers of one host, one of them keeping forty reads outstanding while the host's
// user-interface thread leaves them unanswered: its requests fill only its share of the
// host-request channel (16 of the 32 with two sessions) and the rest are refused, while the other
// viewer's read and command reach the host and are answered. An answered request gives its room
// back.
TEST(WorkspaceSessions, AViewerKeepingItsReadsOutstandingFillsOnlyItsShareOfTheHostsRequests) {
  TwoNetworks n;
  n.viewer_discovery.devices_.clear();
  TestDevice calm_device = make_device("dev-calm", n.account, n.server_clock);
  n.server.test("seed", R"({"devices":[)" + seed_device_json(calm_device) + "]}");
  n.frame();
  for (int i = 0; i < 50 && !n.host_network->hosting(); ++i) n.frame();
  ASSERT_TRUE(n.host_network->hosting());
  auto seams = n.seams();
  const auto open = [&](const TestDevice& device) -> std::unique_ptr<wn::SessionLink> {
    auto client = wsc::GatewayClient::connect(n.address(), device.identity, n.gateway_options()).value();
    auto channel = client->viewer("ws-1", seams.peers({}, workspace_webrtc::Side::Viewer, n.own_viewer_verifier));
    if (!channel) return nullptr;
    client->set_pending_session(std::nullopt);
    auto link = wn::as_link(std::move(*channel));
    auto* memory = dynamic_cast<MemoryLink*>(link.get());
    const auto catchup = workspace_replication::write_message(
        workspace_replication::message::CatchupRequest{{"ws-1", "inc-dev-host"}, UINT64_MAX});
    const workspace_document::Document workspace{workspace_document::surface::Workspace{}};
    const wc::ReadControl probe{std::string(wc::document_sync_probe), {workspace, std::nullopt, 0, 1}};
    if (!memory || !memory->send_text(*catchup) || !memory->send_text(*wc::write_control(probe))) return nullptr;
    return link;
  };
  auto flood = open(n.viewer);
  auto calm = open(calm_device);
  ASSERT_TRUE(flood && calm);
  const workspace_document::Document workspace{workspace_document::surface::Workspace{}};
  const auto read = [&](std::string id) {
    return *wc::write_control(wc::ReadControl{std::move(id), {workspace, std::nullopt, 0, 12288}});
  };
  // The replies a viewer received since the last look, other traffic aside.
  const auto replies = [](wn::SessionLink& link, std::vector<wc::Reply>& into) {
    auto& memory = dynamic_cast<MemoryLink&>(link);
    while (auto text = memory.receive_for(20ms)) {
      auto reply = wc::read_reply(*text);
      const bool other = !reply || std::holds_alternative<wc::HostClock>(*reply) ||
                         std::holds_alternative<wc::SyncCapabilities>(*reply);
      if (!other) into.push_back(std::move(*reply));
    }
  };
  std::vector<wn::HostRequest> kept;
  std::size_t answered = 0;
  // The host's user-interface thread: the calm viewer's requests are answered at once, the
  // flooding viewer's kept.
  const auto serve = [&] {
    n.frame();
    while (auto request = n.host_network->take_request()) {
      if (request->context.device == n.viewer.id) {
        kept.push_back(std::move(*request));
      } else if (auto* r = std::get_if<wc::ReadControl>(&request->control)) {
        request->answer(wc::DocumentPage{r->id, *workspace_document::page(r->request, "{}")});
        ++answered;
      } else {
        request->answer(wc::CommandReceipt{request->id(), wc::Outcome::Completed, "done"});
        ++answered;
      }
    }
  };

  auto& flood_link = dynamic_cast<MemoryLink&>(*flood);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(flood_link.send_text(read("flood-" + std::to_string(i))));
  std::vector<wc::Reply> to_flood;
  test_support::wait_until(
      [&] {
        serve();
        replies(*flood, to_flood);
        return kept.size() + to_flood.size() >= 40;
      },
      60s, 0ms);
  EXPECT_EQ(kept.size(), 16u) << "the flooding viewer's share";
  ASSERT_EQ(to_flood.size(), 24u);
  for (const wc::Reply& reply : to_flood) {
    const auto* refused = std::get_if<wc::DocumentRefused>(&reply);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->detail, "Host request queue is full; retry this read later");
  }

  auto& calm_link = dynamic_cast<MemoryLink&>(*calm);
  ASSERT_TRUE(calm_link.send_text(read("calm-read")));
  wc::Command command{2, "100-calm", "ws-1", "inc-dev-host", wc::Message{base::AgentId(3), 1, "hello"}};
  const auto pieces = wc::fragments(wc::CommandControl{command});
  ASSERT_TRUE(pieces);
  for (const auto& piece : *pieces) ASSERT_TRUE(calm_link.send_text(*wc::write_fragment(piece)));
  std::vector<wc::Reply> to_calm;
  test_support::wait_until(
      [&] {
        serve();
        replies(*calm, to_calm);
        return to_calm.size() >= 2;
      },
      60s, 0ms);
  ASSERT_EQ(to_calm.size(), 2u);
  std::set<std::string> got;
  for (const wc::Reply& reply : to_calm) {
    if (const auto* page = std::get_if<wc::DocumentPage>(&reply)) got.insert("page " + page->id);
    else if (const auto* receipt = std::get_if<wc::CommandReceipt>(&reply)) got.insert("receipt " + receipt->id);
    else got.insert("something else");
  }
  EXPECT_EQ(got, (std::set<std::string>{"page calm-read", "receipt 100-calm"}));
  EXPECT_EQ(answered, 2u);

  // One of the kept reads answered: the flooding viewer's next read is handed over in its place.
  kept.front().answer(wc::DocumentRefused{kept.front().id(), "answered late"});
  kept.erase(kept.begin());
  ASSERT_TRUE(flood_link.send_text(read("flood-again")));
  test_support::wait_until(
      [&] {
        serve();
        return kept.size() >= 16;
      },
      60s);
  EXPECT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.back().id(), "flood-again");
  n.host_network->stop();
}

// A viewer of a device that already holds its four sessions on the host is told why, keeps trying,
// and gets in once one of them ends.
TEST(WorkspaceSessions, AViewerPastItsDevicesShareShowsWhyUntilASlotIsFree) {
  TwoNetworks n;
  n.viewer_discovery.devices_.clear();
  n.frame();
  for (int i = 0; i < 50 && !n.host_network->hosting(); ++i) n.frame();
  ASSERT_TRUE(n.host_network->hosting());
  auto seams = n.seams();
  auto client = wsc::GatewayClient::connect(n.address(), n.viewer.identity, n.gateway_options()).value();
  std::vector<std::unique_ptr<wn::SessionLink>> links;
  for (int i = 0; i < 4; ++i) {
    auto channel = client->viewer("ws-1", seams.peers({}, workspace_webrtc::Side::Viewer, n.own_viewer_verifier));
    ASSERT_TRUE(channel) << i;
    client->set_pending_session(std::nullopt);
    links.push_back(wn::as_link(std::move(*channel)));
    ASSERT_TRUE(links.back()->receive()) << "admitted: " << i;
  }
  auto [view, controls, stop, inputs] = n.lone_viewer();
  auto thread = base::start_joined_worker("workspace-webrtc-viewer", wn::viewer_thread, std::move(inputs)).value();
  const auto status_becomes = [&](const std::string& wanted) {
    return test_support::wait_until(
        [&] {
          {
            std::lock_guard lock(view->mutex);
            if (view->view.status == wanted) return true;
          }
          n.frame();
          return false;
        },
        60s);
  };
  EXPECT_TRUE(status_becomes("Previous remote sessions are still occupying connection slots. Retrying…"));
  links.front()->close();
  EXPECT_TRUE(status_becomes("Connected · Route unavailable"));
  {
    std::lock_guard lock(view->mutex);
    EXPECT_EQ(view->view.status, "Connected · Route unavailable") << "the refusal's sentence is gone once connected";
  }
  stop.set(true);
  thread.join();
  n.host_network->stop();
}

}  // namespace
