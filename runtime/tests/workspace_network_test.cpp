// The workspace network as the frame loop drives it: which host worker and viewer connections a
// poll starts, keeps and stops from the sign-in, discovery and the transport identity; the stop
// generation; whether a host request is still current; and the current view's requests.

#include <gtest/gtest.h>

#include <deque>

#include "dictation_support.hpp"
#include "gateway_test_support.hpp"
#include "manager_state/snapshot.hpp"
#include "wait_until.hpp"
#include "workspace_network/workspace_network.hpp"

namespace {

namespace wn = workspace_network;
namespace wd = workspace_discovery;
namespace wc = workspace_commands;
using namespace std::chrono_literals;

// Discovery as the network reads it: a phase, a directory, and identity answers given by the test.
class ScriptedDiscovery final : public wn::DiscoverySource {
 public:
  wd::DiscoveryPhase phase() const override { return phase_; }
  const std::vector<wd::DiscoveryDevice>& devices() const override { return devices_; }
  // Each call counts, opens a new oneshot, parks its sender in `asked` and hands out the receiver.
  // The optional is never empty here, so a request stays pending until `answer` is called, and
  // `requests` is the exact number of times the network asked.
  std::optional<base::Receiver<std::optional<wd::WorkspaceDeviceAuthority>>> request_transport_identity() override {
    ++requests;
    auto [sender, receiver] = base::oneshot<std::optional<wd::WorkspaceDeviceAuthority>>();
    asked.push_back(std::move(sender));
    return std::move(receiver);
  }
  // Answers the oldest open request.
  void answer(std::optional<wd::WorkspaceDeviceAuthority> identity) {
    // A fatal assertion returns from this helper alone, so the calling test runs on after it. It
    // keeps `front()` from being called on an empty deque when the network did not ask.
    ASSERT_FALSE(asked.empty());
    base::ignore(asked.front().send(std::move(identity)));
    asked.pop_front();
  }

  wd::DiscoveryPhase phase_ = wd::DiscoveryPhase::Ready;
  std::vector<wd::DiscoveryDevice> devices_;
  int requests = 0;
  std::deque<base::OneshotSender<std::optional<wd::WorkspaceDeviceAuthority>>> asked;
};

// Threads are not started: their inputs are kept, so the test sees what each was given and
// whether it was told to stop.
struct RecordedThreads {
  std::vector<wn::HostThreadInputs> hosts;
  std::vector<wn::ViewerThreadInputs> viewers;
  bool host_fails = false;

  // The lambdas capture `this`, so the recorder must stay at its address and outlive the network
  // that holds the starter.
  wn::ThreadStarter starter() {
    return {[this](wn::HostThreadInputs in) -> base::Status {
              // A refused start returns before the inputs are recorded, so `hosts` holds just the
              // starts that succeeded.
              if (host_fails) return base::fail("no thread");
              hosts.push_back(std::move(in));
              return base::ok();
            },
            [this](wn::ViewerThreadInputs in) -> base::Status {
              viewers.push_back(std::move(in));
              return base::ok();
            }};
  }
  // Entries are appended and never removed, even after a stop. `hosts.size()` is therefore the
  // number of starts so far, while this counts those whose stop has not been requested; a restart
  // shows as size 2 with one running.
  std::size_t running_hosts() const {
    return std::count_if(hosts.begin(), hosts.end(), [](const auto& h) { return !wn::stop_requested(h.stop); });
  }
  std::size_t running_viewers() const {
    return std::count_if(viewers.begin(), viewers.end(), [](const auto& v) { return !wn::stop_requested(v.stop); });
  }
};

// The member order matters: `network` is declared last and so destroyed first, while the clock,
// recorder and dictation pointer that its options refer to still exist. Those options hold
// addresses inside the fixture, so a fixture must not be copied or moved.
struct NetworkFixture {
  gateway_test::SignedInAccount account{"token-network-tests"};
  base::TestClock clock;
  ScriptedDiscovery discovery;
  RecordedThreads threads;
  manager::ManagerSnapshot records;
  // The dictation service `stop` cancels; none unless a test makes one.
  std::shared_ptr<dictation::Service> dictation_service;
  std::unique_ptr<wn::WorkspaceNetwork> network;

  NetworkFixture() {
    // One group in workspace 7, the workspace that the default identity publishes, gives its
    // stream exactly one record to capture.
    records.groups.push_back(manager::GroupRecord{base::GroupId(1), base::WorkspaceId(7), "room"});
    wn::NetworkOptions options;
    options.gateway_address = "wss://127.0.0.1:9/v1/workspace-ws";
    options.clock = &clock;
    options.threads = threads.starter();
    // The callback reads the member when it is called, so a test can assign a service after the
    // network has been built.
    options.dictation = [this] { return dictation_service; };
    network = std::make_unique<wn::WorkspaceNetwork>(std::move(options));
  }

  // Two calls with the defaults give the same device, incarnation and published pairs, which is
  // what the tests mean by "the same identity". Changing one argument isolates one reason for the
  // network to react.
  wd::WorkspaceDeviceAuthority identity(std::string device = "dev-this", std::string incarnation = "inc-1",
                                        std::vector<std::pair<base::WorkspaceId, std::string>> published = {
                                            {base::WorkspaceId(7), "ws-seven"}}) {
    return wd::WorkspaceDeviceAuthority{nullptr, std::move(device), std::move(incarnation), std::move(published),
                                        account.authority(), nullptr};
  }

  // Repeated polls with the default present the same record revision, so a test that wants changed
  // records captured has to pass a higher one.
  void poll(std::uint64_t revision = 1) { network->poll(discovery, revision, records); }
  // One poll that asks for an identity and one that receives the answer.
  void host_with(std::optional<wd::WorkspaceDeviceAuthority> answer, std::uint64_t revision = 1) {
    // The network asks at most once in two seconds. Without this advance the first poll might not
    // ask, and `answer` would find nothing to answer. The second poll runs at the same instant and
    // takes in the reply.
    clock.advance(2s);
    poll(revision);
    discovery.answer(std::move(answer));
    poll(revision);
  }
};

// The name doubles as the device id. The device itself is marked Online whatever its workspaces
// are, so in a test the presence of the single workspaces is what differs.
wd::DiscoveryDevice device(std::string name, std::vector<wd::DiscoveryWorkspace> workspaces, bool this_computer = false) {
  return wd::DiscoveryDevice{name, name, std::move(workspaces), this_computer, wd::DiscoveryPresence::Online};
}
wd::DiscoveryWorkspace online(std::string id) { return {id, "name " + id, wd::DiscoveryPresence::Online}; }

TEST(WorkspaceNetworkPoll, AskForAnIdentityEveryTwoSecondsWhileNoAnswerIsPending) {
  NetworkFixture f;
  // The first poll asks at once, with no clock advance: the two-second interval separates requests
  // and does not delay the first.
  f.poll();
  EXPECT_EQ(f.discovery.requests, 1);
  f.discovery.answer(f.identity());
  f.poll();
  EXPECT_TRUE(f.network->hosting());
  f.clock.advance(1999ms);
  f.poll();
  EXPECT_EQ(f.discovery.requests, 1);
  // This brings the clock to exactly 2000 ms after the first request, so the boundary itself
  // counts as due; 1999 ms did not.
  f.clock.advance(1ms);
  f.poll();
  EXPECT_EQ(f.discovery.requests, 2) << "a fresh identity is asked for while hosting too";
  f.clock.advance(5s);
  f.poll();
  EXPECT_EQ(f.discovery.requests, 2) << "an unanswered request delays the next";
  f.discovery.answer(f.identity());
  f.poll();
  EXPECT_EQ(f.threads.hosts.size(), 1u) << "the same identity leaves the worker alone";
  // The last request was made at 2 s and the clock now stands at 7 s, so a new one is long due
  // once the pending answer has been taken. The count is checked after this second poll, which
  // leaves open which of the two polls asked.
  f.poll();
  EXPECT_EQ(f.discovery.requests, 3);
}

// From a running host worker with one viewer connection open as the current view, the next
// discovery state decides what keeps running.
TEST(WorkspaceNetworkPoll, TheNextIdentityDecidesWhatKeepsRunning) {
  struct Case {
    const char* name;
    // Runs on a fixture that already hosts, has one viewer connection and shows it as the current
    // view.
    std::function<void(NetworkFixture&)> next;
    // True when a second worker start is recorded. It is separate from `host_running`, because a
    // stop without a replacement also ends the first worker.
    bool host_restarted;
    bool host_running;
    bool viewers_kept;
    std::uint64_t generation;
  };
  const std::vector<Case> cases = {
      {"the same identity", [](NetworkFixture& f) { f.host_with(f.identity()); }, false, true, true, 0},
      {"a published-only change",
       [](NetworkFixture& f) {
         // Workspace 8 is added while device and incarnation stay the same. The worker is replaced
         // to publish the new set, but the viewer connections survive and the generation stays 0.
         f.host_with(f.identity("dev-this", "inc-1", {{base::WorkspaceId(7), "ws-seven"}, {base::WorkspaceId(8), "ws-8"}}));
       },
       true, true, true, 0},
      {"a new incarnation", [](NetworkFixture& f) { f.host_with(f.identity("dev-this", "inc-2")); }, true, true, false, 1},
      {"another device", [](NetworkFixture& f) { f.host_with(f.identity("dev-other")); }, true, true, false, 1},
      {"no identity", [](NetworkFixture& f) { f.host_with(std::nullopt); }, false, false, false, 1},
      {"signed out",
       [](NetworkFixture& f) {
         // Neither the clock nor an identity answer changes here, so the phase alone has to bring
         // everything down.
         f.discovery.phase_ = wd::DiscoveryPhase::SignedOut;
         f.poll();
       },
       false, false, false, 1},
      {"revoked",
       [](NetworkFixture& f) {
         f.discovery.phase_ = wd::DiscoveryPhase::Revoked;
         f.poll();
       },
       false, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkFixture f;
    f.discovery.devices_ = {device("phone", {online("ws-far")})};
    f.poll();
    // The answer is taken in by the next poll, which starts both the host worker and the viewer
    // connection; the assertions below need that single poll to do both.
    f.discovery.answer(f.identity());
    f.poll();
    ASSERT_EQ(f.threads.hosts.size(), 1u);
    ASSERT_EQ(f.threads.viewers.size(), 1u);
    f.network->open_view("ws-far", "Far");
    ASSERT_EQ(f.network->view().remote_workspace_id, "ws-far");

    c.next(f);
    EXPECT_EQ(f.threads.hosts.size(), c.host_restarted ? 2u : 1u);
    EXPECT_EQ(f.threads.running_hosts(), c.host_running ? 1u : 0u);
    EXPECT_EQ(f.network->hosting(), c.host_running);
    // Index 0 is the connection from before the change, so a replacement connection to the same
    // workspace does not count as kept.
    EXPECT_EQ(!wn::stop_requested(f.threads.viewers[0].stop), c.viewers_kept);
    // The view is emptied along with its connection and is not reopened by the replacement. After
    // a new incarnation there are two viewer starts for "ws-far", yet the current view is still
    // blank.
    EXPECT_EQ(f.network->view().remote_workspace_id, c.viewers_kept ? "ws-far" : "");
    EXPECT_EQ(f.network->stop_generation(), c.generation);
    // A viewer stopped with everything else comes back with the next host, as a new connection.
    EXPECT_EQ(f.threads.viewers.size(), c.host_running && !c.viewers_kept ? 2u : 1u);
  }
}

TEST(WorkspaceNetworkPoll, AHostIsStartedOnlyAfterEveryStreamWasCapturedAndNeverWhileSignedOut) {
  NetworkFixture f;
  f.discovery.phase_ = wd::DiscoveryPhase::SignedOut;
  for (int i = 0; i < 3; ++i) {
    // Advancing the full interval each time rules out the request timer as the reason that nothing
    // is asked while signed out.
    f.clock.advance(2s);
    f.poll();
  }
  EXPECT_EQ(f.discovery.requests, 0);
  EXPECT_TRUE(f.threads.hosts.empty());

  f.discovery.phase_ = wd::DiscoveryPhase::Ready;
  // The failed start must not be remembered as a hosted identity. The next `host_with` brings an
  // equal identity, and if that were taken for "unchanged" no worker would ever start.
  f.threads.host_fails = true;
  f.host_with(f.identity());
  EXPECT_FALSE(f.network->hosting()) << "a thread that cannot start leaves no worker";
  f.threads.host_fails = false;
  f.host_with(f.identity());
  ASSERT_TRUE(f.network->hosting());
  const auto& published = f.threads.hosts.back().published;
  ASSERT_EQ(published.size(), 1u);
  const auto& stream = published.at(base::WorkspaceId(7));
  EXPECT_EQ(stream->stream.binding(), (workspace_replication::StreamBinding{"ws-seven", "inc-1"}));
  EXPECT_EQ(stream->stream.records().size(), 1u) << "captured before the thread started";

  // A sign-in that ends stops the worker at the next poll.
  f.account.sign_out();
  // The phase is still Ready and no new identity has been answered, so the stop comes from the
  // ended account authority carried by the hosted identity.
  f.poll();
  EXPECT_FALSE(f.network->hosting());
  EXPECT_EQ(f.threads.running_hosts(), 0u);
}

TEST(WorkspaceNetworkPoll, CapturesOnceARevisionAndRetriesAStreamTheHostHolds) {
  NetworkFixture f;
  f.host_with(f.identity(), 1);
  // The copied pointer refers to the same stream that the network captures into, so later captures
  // can be seen here without another worker start.
  auto stream = f.threads.hosts.back().published.at(base::WorkspaceId(7));
  const auto first = stream->stream.sequence();
  // The records change but the revision passed below does not, which shows that the revision
  // number decides whether to capture, not a comparison of contents.
  f.records.groups.push_back(manager::GroupRecord{base::GroupId(2), base::WorkspaceId(7), "second"});
  f.poll(1);
  EXPECT_EQ(stream->stream.sequence(), first) << "the same revision is not captured again";
  {
    // The test holds the mutex on the very thread that calls `poll`, so the poll may only try the
    // lock. A blocking lock would hang the frame loop here.
    std::lock_guard held(stream->mutex);
    f.poll(2);
  }
  EXPECT_EQ(stream->stream.sequence(), first) << "a stream the host thread holds is skipped";
  // Revision 2 is polled again. The skipped capture must not have marked the revision as done, or
  // the second group would stay missing until the next change.
  f.poll(2);
  EXPECT_GT(stream->stream.sequence(), first) << "and captured at the next frame";
  EXPECT_EQ(stream->stream.records().size(), 2u);
}

TEST(WorkspaceNetworkPoll, ConnectsTheFirstSixteenOnlineWorkspacesOfOtherDevices) {
  NetworkFixture f;
  std::vector<wd::DiscoveryWorkspace> many;
  for (int i = 0; i < 20; ++i) many.push_back(online(fmt::format("ws-{:02}", i)));
  // The entries that must not be connected stand before the phone. If one of them wrongly took one
  // of the sixteen places, "ws-15" would drop out of the expected list.
  f.discovery.devices_ = {
      device("this computer", {online("ws-mine")}, true),
      device("offline", {{"ws-off", "off", wd::DiscoveryPresence::Offline},
                         {"ws-last", "last", wd::DiscoveryPresence::LastKnown},
                         {"ws-revoked", "revoked", wd::DiscoveryPresence::Revoked}}),
      device("phone", many),
  };
  f.poll();
  EXPECT_TRUE(f.threads.viewers.empty()) << "no connection while nothing is hosted";
  f.discovery.answer(f.identity());
  f.poll();
  std::vector<std::string> expected;
  for (int i = 0; i < 16; ++i) expected.push_back(fmt::format("ws-{:02}", i));
  EXPECT_EQ(f.network->connections(), expected);
  ASSERT_EQ(f.threads.viewers.size(), 16u);
  EXPECT_EQ(f.threads.viewers[3].remote_workspace, "ws-03");
  EXPECT_EQ(f.threads.viewers[3].identity->device_id, "dev-this");
  {
    // The view is shared with the viewer thread in real use, so its fields are read under its
    // mutex even though no thread runs here.
    std::lock_guard lock(f.threads.viewers[3].view->mutex);
    EXPECT_EQ(f.threads.viewers[3].view->view.status, "Connecting…");
    EXPECT_EQ(f.threads.viewers[3].view->view.display_name, "name ws-03");
  }
  f.poll();
  EXPECT_EQ(f.threads.viewers.size(), 16u) << "connected workspaces are skipped";

  // Opening a seventeenth evicts the first other than the one viewed.
  f.network->open_view("ws-00", "zero");
  f.network->open_view("ws-19", "nineteen");
  // "ws-00" is the oldest connection but is being viewed when "ws-19" is opened, so it is passed
  // over and "ws-01" goes. The list stays at sixteen, with the new connection at the end.
  expected.erase(expected.begin() + 1);
  expected.push_back("ws-19");
  EXPECT_EQ(f.network->connections(), expected);
  EXPECT_TRUE(wn::stop_requested(f.threads.viewers[1].stop));
  EXPECT_EQ(f.network->view().remote_workspace_id, "ws-19");
}

TEST(WorkspaceNetworkPoll, ClosingAViewKeepsItsConnectionAndStopAdvancesTheGenerationOnlyWhenSomethingWasShown) {
  NetworkFixture f;
  f.discovery.devices_ = {device("phone", {online("ws-a")})};
  f.host_with(f.identity());
  f.network->open_view("ws-a", "A");
  {
    std::lock_guard lock(f.threads.viewers[0].view->mutex);
    // The test plays the viewer thread's part by writing the status. Reopening the view below must
    // find this text, which proves that the state lives with the connection and not with the view.
    f.threads.viewers[0].view->view.status = "Connected directly";
  }
  f.network->close_view();
  EXPECT_EQ(f.network->view().remote_workspace_id, "");
  EXPECT_EQ(f.threads.running_viewers(), 1u);
  f.network->open_view("ws-a", "A");
  EXPECT_EQ(f.network->view().status, "Connected directly") << "the accumulated state shows at once";

  // Stopping the hosts alone leaves the viewer connection running and does not advance the
  // generation.
  f.network->stop_hosts();
  EXPECT_EQ(f.network->stop_generation(), 0u);
  EXPECT_EQ(f.threads.running_viewers(), 1u);
  // The view is closed first so that `stop` finds nothing but a connection. An open view would
  // count as something shown.
  f.network->close_view();
  f.network->stop();
  EXPECT_EQ(f.network->stop_generation(), 0u) << "only viewer connections ran";
  EXPECT_EQ(f.threads.running_viewers(), 0u);
  f.host_with(f.identity());
  f.network->stop();
  EXPECT_EQ(f.network->stop_generation(), 1u);
}

// A viewer's recording runs in the host's one dictation service, outside every session: `stop`
// cancels the service's running job whenever a host worker, a connection or a view was running,
// and leaves it alone otherwise.
TEST(WorkspaceNetworkPoll, StopCancelsTheDictationJobWhenSomethingRan) {
  dictation_test::ProfileHome home;
  struct Case {
    const char* name;
    std::function<void(NetworkFixture&)> arrange;
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"nothing running", [](NetworkFixture&) {}, false},
      {"a host worker", [](NetworkFixture& f) { f.host_with(f.identity()); }, true},
      {"only a viewer connection",
       [](NetworkFixture& f) {
         f.discovery.devices_ = {device("phone", {online("ws-a")})};
         f.host_with(f.identity());
         f.network->stop_hosts();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkFixture f;
    f.dictation_service = dictation::Service::create({});
    // Readiness is waited for in real time, not on the test clock, because the service becomes
    // ready on its own schedule.
    ASSERT_TRUE(test_support::wait_until([&] { return f.dictation_service->ready(); }, 60s));
    c.arrange(f);
    // Reserved after `arrange`, so `stop_hosts` in the third row has no job to touch and a
    // cancelled job can only come from the `stop` below.
    auto reservation = f.dictation_service->reserve("recording", 60s);
    ASSERT_TRUE(reservation) << reservation.error();
    f.network->stop();
    EXPECT_EQ(reservation->job()->cancelled(), c.cancelled);
    // Cancelling does not free the slot: while the reservation object lives, a second reserve is
    // refused in every row, cancelled or not.
    EXPECT_EQ(f.dictation_service->reserve("recording", 60s).has_value(), false) << "the slot stays its holder's";
  }
}

TEST(WorkspaceNetworkPoll, ARequestIsCurrentOnlyForTheRunningHostAndItsPublishedPairs) {
  NetworkFixture f;
  auto request = [&](wd::WorkspaceDeviceAuthority identity, std::string incarnation, std::uint64_t local,
                     std::string remote) {
    // The context carries its own incarnation and workspace pair next to the identity, so each can
    // disagree with the host separately. The identity is a new object per request, so the accepted
    // row shows that it is matched by content and not by pointer.
    wc::HumanContext context{"person", "phone", std::move(remote), std::move(incarnation), base::WorkspaceId(local), 0};
    return wn::HostRequest{wc::ReceiptQuery{"q"}, context,
                           std::make_shared<const wd::WorkspaceDeviceAuthority>(std::move(identity)), {}};
  };
  EXPECT_FALSE(request(f.identity(), "inc-1", 7, "ws-seven").current(*f.network)) << "no worker";
  f.host_with(f.identity());
  struct Case {
    const char* name;
    wn::HostRequest request;
    bool current;
  };
  std::vector<Case> cases;
  cases.push_back({"the hosted pair", request(f.identity(), "inc-1", 7, "ws-seven"), true});
  // This row and those after it change a single value of the accepted request, so each refusal
  // points to one comparison. In the incarnation row the identity still says "inc-1" and just the
  // context says "inc-0".
  cases.push_back({"another device", request(f.identity("dev-other"), "inc-1", 7, "ws-seven"), false});
  cases.push_back({"another incarnation", request(f.identity(), "inc-0", 7, "ws-seven"), false});
  cases.push_back({"another local workspace", request(f.identity(), "inc-1", 8, "ws-seven"), false});
  cases.push_back({"another remote workspace", request(f.identity(), "inc-1", 7, "ws-eight"), false});
  for (const Case& c : cases) EXPECT_EQ(c.request.current(*f.network), c.current) << c.name;
  // No poll follows, so the network has not yet stopped the worker. `current` must look at the
  // sign-in itself, or a request could still be acted on between the sign-out and the next frame.
  f.account.sign_out();
  EXPECT_FALSE(cases[0].request.current(*f.network)) << "a sign-in that ended";
}

TEST(WorkspaceNetworkPoll, RequestsArriveThroughTheBoundedChannelWithoutWaiting) {
  NetworkFixture f;
  EXPECT_FALSE(f.network->take_request());
  f.host_with(f.identity());
  auto& sender = f.threads.hosts.back().requests;
  // Thirty-two requests fill the channel. The next `try_send` reports Full at once, so a host
  // thread is not blocked by a slow frame loop.
  for (int i = 0; i < 32; ++i) {
    wn::HostRequest r{wc::ReceiptQuery{std::to_string(i)}, {}, nullptr, {}};
    ASSERT_TRUE(sender.try_send(std::move(r)));
  }
  EXPECT_EQ(sender.try_send(wn::HostRequest{}).error(), base::TrySendError::Full);
  auto first = f.network->take_request();
  ASSERT_TRUE(first);
  // Requests come out in the order they were sent, so the first one taken is "0".
  EXPECT_EQ(first->id(), "0");
}

// --- the current view's requests ---

struct ViewFixture : NetworkFixture {
  ViewFixture() {
    discovery.devices_ = {device("phone", {online("ws-a")})};
    // The second poll inside `host_with` starts the viewer thread, so `viewers.at(0)` exists from
    // here on. `open_view` then shows that connection and does not start another.
    host_with(identity());
    network->open_view("ws-a", "A");
  }
  wn::SharedView& shared() { return *threads.viewers.at(0).view; }
  // Writes the three fields under one lock, as one consistent state. An empty incarnation or no
  // clock sample stands for a host that has not reported it yet.
  void show(std::string status, std::string incarnation, std::optional<wn::HostClockSample> clock_sample) {
    std::lock_guard lock(shared().mutex);
    shared().view.status = std::move(status);
    shared().view.host_incarnation = std::move(incarnation);
    shared().view.host_clock = clock_sample;
  }
  // The receiving end of the viewer's control channel: the tests read here what the network queued
  // for the thread.
  base::Receiver<wc::ClientControl>& controls() { return threads.viewers.at(0).controls; }
};

wc::Action message(std::size_t length = 5) { return wc::Message{base::AgentId(3), 1, std::string(length, 'x')}; }

TEST(WorkspaceNetworkRequests, SubmitRefusesUntilConnectedAndKnownInTheOrderOfItsChecks) {
  struct Case {
    std::string status;
    std::string incarnation;
    bool clock;
    std::string refusal;  // empty: queued
  };
  // Each refused row breaks a single condition: the status, the incarnation or the clock sample.
  // "Connecte" is one letter short, so a looser prefix test would let it through, while any text
  // after "Connected" is accepted, even "Route unavailable".
  const std::vector<Case> cases = {
      {"Connecting…", "inc", true, "Remote workspace is not connected"},
      {"Synchronizing…", "inc", true, "Remote workspace is not connected"},
      {"Reconnecting… Last synchronized view", "inc", true, "Remote workspace is not connected"},
      {"Connected via relay", "", true, "Remote workspace is not connected"},
      {"Connecte", "inc", true, "Remote workspace is not connected"},
      {"Connected via relay", "inc", false, "Waiting for host state"},
      {"Connected via relay", "inc", true, ""},
      {"Connected · Route unavailable", "inc", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " / " + c.incarnation);
    ViewFixture f;
    f.show(c.status, c.incarnation,
           c.clock ? std::optional(wn::HostClockSample{1000, f.clock.now_mono()}) : std::nullopt);
    auto id = f.network->submit(message());
    if (c.refusal.empty()) {
      ASSERT_TRUE(id) << id.error();
      auto queued = f.controls().try_recv();
      ASSERT_TRUE(queued);
      const auto& command = std::get<wc::CommandControl>(*queued).command;
      EXPECT_EQ(command.id, *id);
      EXPECT_EQ(command.version, 2);
      EXPECT_EQ(command.workspace, "ws-a");
      EXPECT_EQ(command.incarnation, "inc");
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error(), c.refusal);
      // A refusal must leave the queue empty, or the viewer would send a command that the caller
      // was told had failed.
      EXPECT_FALSE(f.controls().try_recv());
    }
  }
}

TEST(WorkspaceNetworkRequests, TheCommandIdentifierIsTheHostDeadlineAndThirtyTwoHexDigits) {
  ViewFixture f;
  f.show("Connected directly", "inc", wn::HostClockSample{5'000'000, f.clock.now_mono()});
  f.clock.advance(10s);
  auto id = f.network->submit(message());
  ASSERT_TRUE(id);
  const auto hyphen = id->find('-');
  // The host's clock is carried forward by the local monotonic clock: the sample 5,000,000 ms plus
  // 10,000 ms elapsed plus a 60,000 ms lifetime gives 5,070,000.
  EXPECT_EQ(id->substr(0, hyphen), std::to_string(5'000'000 + 10'000 + 60'000));
  const std::string hex = id->substr(hyphen + 1);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The sample lies 5 below the largest 64-bit value, so adding 1,000 and 60,000 would wrap to a
  // small number and the command would look long expired. The sum stops at the maximum instead.
  f.show("Connected directly", "inc", wn::HostClockSample{std::numeric_limits<std::uint64_t>::max() - 5, f.clock.now_mono()});
  f.clock.advance(1s);
  auto saturated = f.network->submit(message());
  ASSERT_TRUE(saturated);
  EXPECT_TRUE(saturated->starts_with("18446744073709551615-"));
}

TEST(WorkspaceNetworkRequests, SizeLimitQueueFullAndClosedViewerHaveTheirSentences) {
  ViewFixture f;
  f.show("Connected directly", "inc", wn::HostClockSample{1000, f.clock.now_mono()});
  // The command's JSON without the text, to size a text that brings it to exactly the limit.
  wc::Command probe{2, std::string(20, '9') + "-" + std::string(32, 'a'), "ws-a", "inc", message(0)};
  // Every 'x' adds one byte to the JSON, so the text length can be worked out by subtraction. The
  // probe's deadline has 20 digits while the real one here is 61000, five digits, which makes a
  // real command 15 bytes smaller.
  const std::size_t frame = base::json::to_compact(probe)->size();
  // The deadline's digits vary; a shorter one only makes the command smaller.
  EXPECT_TRUE(f.network->submit(message(2096128 - frame)));
  // With the shorter deadline this command is 10 bytes over the limit (25 - 15), and the one
  // before it 15 bytes under.
  EXPECT_EQ(f.network->submit(message(2096128 - frame + 25)).error(), "Command exceeds size limit");
  // Starts at 1 because the large command above already holds a place, while the oversized one
  // took none. Thirty-one more fill the queue of 32, which document requests share.
  for (int i = 1; i < 32; ++i) ASSERT_TRUE(f.network->submit(message())) << i;
  EXPECT_EQ(f.network->submit(message()).error(), "Remote command queue is full");
  EXPECT_EQ(f.network->request_document(workspace_document::Document{workspace_document::surface::Workspace{}}).error(),
            "Remote request queue full");

  f.network->close_view();
  // The queue is still full, yet the sentence is about the connection: the missing view is noticed
  // before anything is queued.
  EXPECT_EQ(f.network->submit(message()).error(), "Remote workspace is not connected");
  EXPECT_EQ(f.network->request_document(workspace_document::Document{workspace_document::surface::Workspace{}}).error(),
            "Remote viewer closed");
}

TEST(WorkspaceNetworkRequests, ADocumentIsAskedForByItsFirstPage) {
  ViewFixture f;
  const workspace_document::Document doc{workspace_document::surface::Workspace{}};
  ASSERT_TRUE(f.network->request_document(doc)) << "the connection state plays no part";
  auto queued = f.controls().try_recv();
  ASSERT_TRUE(queued);
  const auto& read = std::get<wc::ReadControl>(*queued);
  // The document's key serves as the id of the read.
  EXPECT_EQ(read.id, doc.key());
  EXPECT_EQ(read.request.offset, 0u);
  EXPECT_EQ(read.request.limit, 12288u);
  EXPECT_FALSE(read.request.revision);
}

TEST(WorkspaceNetworkRequests, OlderRowsNeedAConversationWithAHistoryIdentityAndALowerBound) {
  const workspace_document::Document conversation{workspace_document::surface::Conversation{4}};
  struct Case {
    std::string status;
    std::optional<std::string> value;  // the document's JSON; none: not received
    std::string refusal;
  };
  // The first row has a complete `_sync` and is refused for its status alone. An `id` that is not
  // a string counts as no paging support, while a `before` that is missing, null, too short or
  // holds a negative number counts as having nothing older.
  const std::vector<Case> cases = {
      {"Synchronizing…", R"({"_sync":{"id":"s","before":[1,2,3,4]}})", "Remote viewer is disconnected"},
      {"Connected directly", std::nullopt, "Conversation has not loaded"},
      {"Connected directly", R"({"rows":[]})", "Host does not support history paging"},
      {"Connected directly", R"({"_sync":{"id":5,"before":[1,2,3,4]}})", "Host does not support history paging"},
      {"Connected directly", R"({"_sync":{"id":"s","before":null}})", "No older retained messages"},
      {"Connected directly", R"({"_sync":{"id":"s"}})", "No older retained messages"},
      {"Connected directly", R"({"_sync":{"id":"s","before":[1,2,3]}})", "No older retained messages"},
      {"Connected directly", R"({"_sync":{"id":"s","before":[1,2,-3,4]}})", "No older retained messages"},
      {"Connected directly", R"({"_sync":{"id":"s","before":[1,2,3,4]}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("none"));
    ViewFixture f;
    // No clock sample is given, and the last row still succeeds: paging needs a connected status
    // but, unlike `submit`, no host clock.
    f.show(c.status, "inc", std::nullopt);
    if (c.value) {
      // The lock ends with this block, before `request_older` reads the same view.
      std::lock_guard lock(f.shared().mutex);
      f.shared().view.documents[conversation.key()] = std::make_shared<const base::json::Value>(*base::json::parse(*c.value));
    }
    auto asked = f.network->request_older(conversation);
    if (c.refusal.empty()) {
      ASSERT_TRUE(asked) << asked.error();
      auto queued = f.controls().try_recv();
      ASSERT_TRUE(queued);
      const auto& sync = std::get<wc::SyncControl>(*queued);
      // The id sent back is the history identity from the document's `_sync`, not the document key
      // that a plain read uses.
      EXPECT_EQ(sync.id, "s");
      EXPECT_EQ(std::get<workspace_replication::documents::request::History>(sync.request).before,
                (std::array<std::uint64_t, 4>{1, 2, 3, 4}));
    } else {
      ASSERT_FALSE(asked);
      EXPECT_EQ(asked.error(), c.refusal);
    }
  }
}

}  // namespace
