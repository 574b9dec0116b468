// The discovery worker and its controller against real peers: the sign-in against its loopback
// identity service for the bearer, gnome-keyring on a private bus for the device key, and the
// loopback discovery service, which checks every device proof. The worker's clock is a test clock,
// so its 3-second retry and its heartbeat schedule move only when a test moves it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "discovery_service_support.hpp"
#include "identity_server_support.hpp"
#include "product_login/product_login.hpp"
#include "remote_transport/admission.hpp"
#include "secret_service_test_support.hpp"
#include "wait_until.hpp"
#include "workspace_discovery/controller.hpp"
#include "workspace_discovery/worker.hpp"

namespace discovery_worker_test {

namespace {

namespace wd = workspace_discovery;
namespace wdp = workspace_discovery_persistence;
using namespace std::chrono_literals;
using wd::WorkerFailureKind;

std::string unique_scope() {
  static std::atomic<int> next{0};
  return "discovery-worker-login-" + std::to_string(next++);
}

// This process's runtime folder, where the vault keeps its owner locks.
struct UseRuntimeFolder {
  std::optional<std::string> previous;
  explicit UseRuntimeFolder(const std::filesystem::path& folder) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) previous = old;
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  ~UseRuntimeFolder() {
    if (previous) ::setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
};

// A signed-in account, a keyring and the discovery service.
struct Rig {
  secret_service_test::PrivateBus bus{secret_service_test::PrivateBus::Kind::Keyring};
  secret_service_test::UseBus use{bus};
  UseRuntimeFolder runtime{bus.home() / "run"};
  identity_test::IdentityServer identity;
  discovery_test::DiscoveryServer service;
  file_test::TempDir folder{"loomhall-discovery-worker"};
  std::shared_ptr<identity_test::SettableClock> epoch = std::make_shared<identity_test::SettableClock>(1'000'000);
  std::unique_ptr<product_login::ProductLoginController> login;

  Rig() {
    // The vault's owner locks live in a private folder.
    std::filesystem::create_directories(folder.path() / "locks");
    std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(folder.path() / "locks", std::filesystem::perms::owner_all);
    login = std::make_unique<product_login::ProductLoginController>(
        product_login::ProductAuthConfig::verlith_development_with_workspace_transport(identity.issuer()),
        product_login::ProductLoginEnvironment{.browser = identity_test::curl_browser(identity),
                                               .clock = epoch,
                                               .owner_scope = unique_scope(),
                                               .trust_anchors = identity.authority()});
    EXPECT_TRUE(settle());
    sign_in();
  }

  bool settle() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      login->poll();
      if (!login->operation_pending() && !login->preparation_running()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void sign_in() {
    ASSERT_TRUE(login->sign_in());
    ASSERT_TRUE(settle());
    ASSERT_EQ(login->state().session, product_login::ProductSessionState::SignedIn);
  }
  void sign_out() {
    ASSERT_TRUE(login->sign_out());
    ASSERT_TRUE(settle());
  }
  product_login::ProductDiscoveryAuthority authority() const { return *login->discovery_authority(); }

  wd::WorkspaceDiscoveryConfig config() const {
    auto made = wd::WorkspaceDiscoveryConfig::discovery_service(
        service.address(), "Desk", "linux", "0.1.4", 1, service.authority(),
        std::make_shared<wdp::NativeDeviceIdentityStoreFactory>(std::string(32, '7'), folder.path() / "locks"));
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  std::filesystem::path journal_path() const { return folder.path() / "workspace-discovery.json"; }
  wdp::DiscoveryJournal journal() const {
    auto loaded = wdp::DiscoveryJournal::load(journal_path());
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? std::move(**loaded) : wdp::DiscoveryJournal{};
  }
  std::size_t requests(const std::string& prefix) const {
    std::size_t n = 0;
    const auto state = service.state();
    for (const auto& line : state.at("requests").as_array())
      n += std::string_view(line.as_string()).starts_with(prefix);
    return n;
  }
};

// The diagnostic lines the worker wrote.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// The worker on a thread of its own, driven through its two channels.
struct Worker {
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  base::Sender<wd::WorkerCommand> commands;
  base::Receiver<wd::WorkerEvent> events;
  std::shared_ptr<base::TestClock> clock_owner = std::make_shared<base::TestClock>();
  base::TestClock& clock = *clock_owner;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::thread thread;

  explicit Worker(const Rig& rig) {
    auto [command_sender, command_receiver] = base::bounded<wd::WorkerCommand>(wd::channel_capacity);
    auto [event_sender, event_receiver] = base::bounded<wd::WorkerEvent>(wd::channel_capacity);
    commands = std::move(command_sender);
    events = std::move(event_receiver);
    wd::WorkerSeams seams{clock_owner, 20ms, [lines = lines](std::string_view line) { lines->add(line); }};
    thread = std::thread(wd::run_worker, rig.config(), rig.journal_path(), generation, std::move(command_receiver),
                         std::move(event_sender), std::move(seams));
  }
  ~Worker() {
    events.close();
    base::ignore(commands.try_send(wd::ShutdownCommand{}));
    commands.close();
    thread.join();
  }

  wd::WorkerEvent next(wd::WorkerEvent::Kind kind) {
    for (;;) {
      auto event = events.recv_for(60s);
      if (!event) throw std::runtime_error("the worker did not answer");
      if (event->kind == kind) return std::move(*event);
    }
  }
  wd::WorkerEvent sync(const product_login::ProductDiscoveryAuthority& authority,
                       std::vector<wd::LocalHostedWorkspace> local, std::optional<bool> availability = true,
                       bool refresh = true, bool heartbeat_only = false) {
    if (!commands.send(wd::SynchronizeCommand{std::move(local), authority, generation->load(), refresh, heartbeat_only,
                                              availability}))
      throw std::runtime_error("the worker is gone");
    return next(wd::WorkerEvent::Kind::Completed);
  }
  std::optional<wd::WorkspaceDeviceAuthority> identity(const product_login::ProductDiscoveryAuthority& authority) {
    auto [reply, answer] = base::oneshot<std::optional<wd::WorkspaceDeviceAuthority>>();
    if (!commands.send(wd::TransportIdentityCommand{authority, std::move(reply)})) return std::nullopt;
    auto got = answer.recv_for(30s);
    return got ? std::move(*got) : std::nullopt;
  }
};

std::vector<wd::LocalHostedWorkspace> local(std::vector<std::pair<std::uint64_t, std::string>> list) {
  std::vector<wd::LocalHostedWorkspace> out;
  for (auto& [id, name] : list) out.push_back({base::WorkspaceId(id), std::move(name)});
  return out;
}

std::string failure_of(const wd::WorkerEvent& event) {
  return event.result ? "success" : std::string(wd::worker_failure_name(event.result.error().kind));
}

}  // namespace

TEST(DiscoveryWorker, EveryStageAgainstTheServiceAndTheTransportIdentity) {
  Rig rig;
  Worker worker(rig);
  const auto authority = rig.authority();

  // A lost enrolment reply: the next synchronization repeats the same operation.
  rig.service.control(R"({"faults":[{"method":"POST","path":"/v1/devices","lose":true}]})");
  auto lost = worker.sync(authority, local({{7, "Main"}, {9, "Notes"}}));
  EXPECT_EQ(failure_of(lost), "Unavailable");
  const wdp::DiscoveryJournal first = rig.journal();
  const wdp::EnrollmentIntent* pending = first.enrollment(authority.account_binding());
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->confirmed());
  EXPECT_TRUE(std::regex_match(first.installation_id, std::regex("installation-[0-9a-f]{32}")));
  EXPECT_EQ(worker.lines->taken(), std::vector<std::string>{"Workspace discovery unavailable: stage=enrollment detail=unspecified"});

  auto done = worker.sync(authority, local({{7, "Main"}, {9, "Notes"}}));
  ASSERT_TRUE(done.result) << failure_of(done);
  EXPECT_EQ(rig.requests("POST /v1/devices enroll:"), 2u);
  const auto log = rig.service.state();
  for (const auto& line : log.at("requests").as_array()) {
    const std::string_view text = line.as_string();
    if (text.starts_with("POST /v1/devices ")) {
      EXPECT_NE(text.find(pending->operation_id), std::string_view::npos) << text;
    }
  }
  EXPECT_TRUE(done.result->presence_started);
  EXPECT_EQ(done.result->heartbeat_interval, 30u);
  ASSERT_TRUE(done.result->directory);
  ASSERT_EQ(done.result->directory->devices.size(), 1u);
  const wdp::CachedDevice& self = done.result->directory->devices[0];
  EXPECT_TRUE(self.is_this_computer);
  EXPECT_EQ(self.display_name, "Desk");
  EXPECT_EQ(self.presence, wdp::CachedPresence::Online);
  ASSERT_EQ(self.workspaces.size(), 2u);

  // The identity: the enrolled device, this run's incarnation, both published workspaces.
  auto identity = worker.identity(authority);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->device_id, self.row_key);
  EXPECT_TRUE(std::regex_match(identity->host_incarnation, std::regex("inc-[0-9a-f]{32}")));
  ASSERT_EQ(identity->published_workspaces.size(), 2u);
  EXPECT_EQ(identity->published_workspaces[0].first, base::WorkspaceId(7));
  EXPECT_TRUE(identity->server_clock->server_now_ms().has_value());
  EXPECT_EQ(worker.identity(authority)->host_incarnation, identity->host_incarnation);

  // Two renames while the first is unconfirmed: both are sent, in order, the second expecting the
  // revision the first produced.
  rig.service.control(R"({"faults":[{"method":"POST","path":"/v1/workspaces/reconcile","status":503}]})");
  EXPECT_EQ(failure_of(worker.sync(authority, local({{7, "Main two"}, {9, "Notes"}}))), "Unavailable");
  auto renamed = worker.sync(authority, local({{7, "Main three"}, {9, "Notes"}}));
  ASSERT_TRUE(renamed.result) << failure_of(renamed);
  EXPECT_EQ(rig.requests("POST /v1/workspaces/reconcile"), 5u);  // two first, one refused, two now
  std::vector<std::string> names;
  const auto published = rig.service.state();
  for (const auto& w : published.at("workspaces").as_array()) names.emplace_back(w.at("displayName").as_string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Main three", "Notes"}));
  const wdp::DiscoveryJournal renamed_journal = rig.journal();
  for (const auto& [id, intent] : renamed_journal.workspace_intents(authority.account_binding())) {
    EXPECT_TRUE(intent.confirmed()) << id;
    EXPECT_TRUE(intent.pending_operations.empty()) << id;
  }

  // Availability off withdraws everything and answers an identity without workspaces; on again
  // asks for the registration state and publishes anew.
  auto off = worker.sync(authority, local({{7, "Main three"}, {9, "Notes"}}), false);
  ASSERT_TRUE(off.result) << failure_of(off);
  EXPECT_FALSE(off.result->availability_enabled);
  EXPECT_FALSE(off.result->presence_started);
  EXPECT_TRUE(rig.service.state().at("workspaces").as_array().empty());
  const wdp::DiscoveryJournal disabled = rig.journal();
  EXPECT_FALSE(disabled.directory_cache(authority.account_binding()));
  EXPECT_FALSE(disabled.presence(authority.account_binding()));
  EXPECT_TRUE(worker.identity(authority)->published_workspaces.empty());
  auto on = worker.sync(authority, local({{7, "Main three"}, {9, "Notes"}}), true);
  ASSERT_TRUE(on.result) << failure_of(on);
  EXPECT_EQ(rig.requests("POST /v1/workspaces/registration-state"), 2u);
  EXPECT_EQ(rig.service.state().at("workspaces").as_array().size(), 2u);
  EXPECT_EQ(worker.identity(authority)->published_workspaces.size(), 2u);
  EXPECT_EQ(worker.lines->taken().size(), 2u);
}

TEST(DiscoveryWorker, AnUnavailableServiceIsRetriedEveryThreeSecondsWithOneLine) {
  Rig rig;
  Worker worker(rig);
  const auto authority = rig.authority();
  rig.service.control(R"({"faults":[{"path":"/v1/presence/start","lose":true,"times":1000}]})");
  EXPECT_EQ(failure_of(worker.sync(authority, {})), "Unavailable");
  const std::string line = "Workspace discovery unavailable: stage=presence_start detail=transport_ambiguous";
  EXPECT_EQ(worker.lines->taken(), std::vector<std::string>{line});
  const std::size_t first = rig.requests("POST /v1/presence/start");

  // Each retry is a scheduled run three seconds later on the worker's clock, and the line is not
  // written again.
  for (int retry = 1; retry <= 3; ++retry) {
    worker.clock.advance(3000ms);
    EXPECT_EQ(failure_of(worker.next(wd::WorkerEvent::Kind::Scheduled)), "Unavailable");
    EXPECT_EQ(rig.requests("POST /v1/presence/start"), first + retry);
  }
  EXPECT_EQ(worker.lines->taken(), std::vector<std::string>{line});

  // The service comes back: the next retry succeeds and the schedule becomes the heartbeat's.
  rig.service.control(R"({"faults":[]})");
  worker.clock.advance(3000ms);
  auto back = worker.next(wd::WorkerEvent::Kind::Scheduled);
  ASSERT_TRUE(back.result) << failure_of(back);
  EXPECT_EQ(back.result->heartbeat_interval, 30u);

  // After a success the same outage is written again, as the renewal's stage.
  rig.service.control(R"({"faults":[{"path":"/v1/presence/heartbeat","lose":true,"times":1000}]})");
  worker.clock.advance(30s);
  EXPECT_EQ(failure_of(worker.next(wd::WorkerEvent::Kind::Scheduled)), "Unavailable");
  EXPECT_EQ(worker.lines->taken(),
            (std::vector<std::string>{line, "Workspace discovery unavailable: stage=presence_heartbeat detail=unspecified"}));
}

TEST(DiscoveryWorker, ARefusedHeartbeatReconnectsAndTooManyDevicesKeepTheCache) {
  Rig rig;
  Worker worker(rig);
  const auto authority = rig.authority();
  ASSERT_TRUE(worker.sync(authority, local({{3, "Main"}})).result);
  const auto account = authority.account_binding();
  const wdp::DiscoveryJournal started = rig.journal();
  ASSERT_TRUE(started.presence(account));
  const std::string connection = started.presence(account)->connection_id;
  EXPECT_TRUE(std::regex_match(connection, std::regex("connection-[0-9a-f]{32}")));

  // 409 to the heartbeat: one reconnection with the same body; the journal keeps the new identifier.
  rig.service.control(R"({"faults":[{"path":"/v1/presence/heartbeat","status":409}]})");
  auto renewed = worker.sync(authority, local({{3, "Main"}}), std::nullopt, false, true);
  ASSERT_TRUE(renewed.result) << failure_of(renewed);
  EXPECT_EQ(rig.requests("POST /v1/presence/reconnect"), 1u);
  const wdp::DiscoveryJournal reconnected = rig.journal();
  const wdp::PresenceIntent* presence = reconnected.presence(account);
  ASSERT_TRUE(presence);
  EXPECT_EQ(presence->connection_id, remote_transport::reconnected_presence_id(connection));
  EXPECT_TRUE(presence->started);
  EXPECT_EQ(rig.requests("POST /v1/workspaces/reconcile"), 1u) << "a heartbeat does not reconcile";

  // 129 devices: refused, and the cache in memory and on disk stays the one of before.
  std::string seed = R"({"devices":[)";
  for (int i = 0; i < 128; ++i) seed += (i ? "," : "") + std::string(R"({"id":"dev-)") + std::to_string(i) + R"(","displayName":"D"})";
  rig.service.test("seed", seed + "]}");
  auto refused = worker.sync(authority, local({{3, "Main"}}), std::nullopt, true);
  EXPECT_EQ(failure_of(refused), "InvalidResponse");
  ASSERT_TRUE(refused.result.error().cache);
  EXPECT_EQ(refused.result.error().cache->devices.size(), 1u);
  const wdp::DiscoveryJournal kept = rig.journal();
  ASSERT_TRUE(kept.directory_cache(account));
  EXPECT_EQ(kept.directory_cache(account)->devices.size(), 1u);
}

// Every change is written into the journal before it is sent: changes the service refused wait
// there in order, and a change that cannot be written is never sent.
TEST(DiscoveryWorker, QueuedAvailabilityChangesGoOutInOrderAndAnUnwrittenChangeIsNeverSent) {
  Rig rig;
  Worker worker(rig);
  const auto authority = rig.authority();
  const auto account = authority.account_binding();
  ASSERT_TRUE(worker.sync(authority, local({{3, "Main"}})).result);
  const std::uint64_t policy = *rig.journal().enrollment(account)->policy_revision;

  // Off, then on again, while the service refuses both: two changes wait, each expecting the
  // revision confirmed before them.
  rig.service.control(R"({"faults":[{"method":"PUT","status":503,"times":2}]})");
  EXPECT_EQ(failure_of(worker.sync(authority, local({{3, "Main"}}), false)), "Unavailable");
  EXPECT_EQ(failure_of(worker.sync(authority, local({{3, "Main"}}), true)), "Unavailable");
  const wdp::DiscoveryJournal waiting = rig.journal();
  const auto& queue = waiting.accounts.at(wdp::account_key(account)).availability_operations;
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_FALSE(queue[0].enabled);
  EXPECT_TRUE(queue[1].enabled);
  EXPECT_EQ(queue[0].expected_policy_revision, policy);
  EXPECT_EQ(queue[1].expected_policy_revision, policy);

  // The service is back: the first goes out, then the second expecting the revision the first
  // produced (the service refuses any other), and the workspace is published again.
  auto back = worker.sync(authority, local({{3, "Main"}}), true);
  ASSERT_TRUE(back.result) << failure_of(back);
  const std::size_t puts = rig.requests("PUT /v1/devices/");
  EXPECT_EQ(puts, 4u);
  const wdp::DiscoveryJournal settled = rig.journal();
  EXPECT_TRUE(settled.accounts.at(wdp::account_key(account)).availability_operations.empty());
  EXPECT_EQ(settled.enrollment(account)->policy_revision, policy + 2);
  EXPECT_EQ(settled.enrollment(account)->availability_enabled, true);
  EXPECT_EQ(rig.service.state().at("workspaces").as_array().size(), 1u);

  // Another writer saves the journal: the worker's rename cannot be written, so it is not sent,
  // and the other writer's file stays.
  wdp::DiscoveryJournal other = rig.journal();
  other.accounts.at(wdp::account_key(account)).availability_enabled = true;
  ASSERT_TRUE(other.save_cas(rig.journal_path(), other.revision));
  const std::size_t reconciles = rig.requests("POST /v1/workspaces/reconcile");
  EXPECT_EQ(failure_of(worker.sync(authority, local({{3, "Renamed"}}), true)), "ProtectedStorageOwned");
  EXPECT_EQ(rig.requests("POST /v1/workspaces/reconcile"), reconciles);
  EXPECT_EQ(rig.journal().revision, other.revision);
  EXPECT_EQ(rig.journal().workspace_intents(account).at(0).second.display_name, "Main");
}

TEST(DiscoveryController, AnswersForAnEarlierAccountAreDroppedAndTheNextAccountStartsAfresh) {
  Rig rig;
  auto clock_owner = std::make_shared<base::TestClock>();
  auto controller = wd::WorkspaceDiscoveryController::new_always_available(rig.config(), rig.journal_path(),
                                                                          {clock_owner, 20ms, [](std::string_view) {}});
  const auto& shown = controller->projection();
  EXPECT_EQ(shown.phase, wd::DiscoveryPhase::SignedOut);
  EXPECT_EQ(shown.issue, wd::issue_signed_out);
  auto offered = local({{5, "Main"}});
  controller->replace_local_workspaces(offered);
  auto frames_until = [&](auto done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      controller->observe_account(rig.login->discovery_authority());
      controller->replace_local_workspaces(offered);
      controller->poll();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };

  // Signed in: one synchronization with availability on, then Ready with this computer.
  controller->observe_account(rig.login->discovery_authority());
  EXPECT_EQ(shown.phase, wd::DiscoveryPhase::Preparing);
  EXPECT_TRUE(shown.busy);
  EXPECT_EQ(shown.generation, 2u);
  ASSERT_TRUE(frames_until([&] { return shown.phase == wd::DiscoveryPhase::Ready; })) << int(shown.issue);
  ASSERT_EQ(shown.devices.size(), 1u);
  EXPECT_EQ(shown.devices[0].workspaces.at(0).display_name, "Main");
  EXPECT_TRUE(shown.can_refresh);
  EXPECT_FALSE(shown.can_retry);

  // A refresh, then a sign-out before its answer: the answer is dropped and nothing is shown.
  rig.service.control(R"({"faults":[{"method":"GET","path":"/v1/devices","late":1}]})");
  EXPECT_FALSE(controller->apply_action({wd::DiscoveryAction::Kind::Refresh, shown.generation - 1}));
  ASSERT_TRUE(controller->apply_action({wd::DiscoveryAction::Kind::Refresh, shown.generation}));
  EXPECT_EQ(shown.phase, wd::DiscoveryPhase::Loading);
  rig.sign_out();
  ASSERT_TRUE(frames_until([&] { return controller->dropped_answers() == 1; }));
  EXPECT_EQ(shown.phase, wd::DiscoveryPhase::SignedOut);
  EXPECT_TRUE(shown.devices.empty());
  EXPECT_FALSE(shown.directory_time);

  // Another account signs in: a new generation, Ready again with a transport identity. (The
  // loopback service counts every token as one account, so the second offers no workspace that
  // the first one registered already.)
  offered.clear();
  controller->replace_local_workspaces(offered);
  rig.identity.control(R"({"subject":"subject-0002"})");
  rig.sign_in();
  ASSERT_TRUE(frames_until([&] { return shown.phase == wd::DiscoveryPhase::Ready; })) << int(shown.issue);
  EXPECT_EQ(shown.generation, 4u);
  auto reply = controller->request_transport_identity();
  ASSERT_TRUE(reply);
  auto identity = reply->recv_for(30s);
  ASSERT_TRUE(identity && *identity);
  EXPECT_TRUE((*identity)->published_workspaces.empty());
  EXPECT_EQ(rig.journal().accounts.size(), 2u);
}

// The worker is never joined: a controller dropped while a request is on the wire leaves the worker
// to finish it alone, still holding everything it reads (here the clock, whose only other owner
// lets go at once), and the worker ends by itself afterwards.
TEST(DiscoveryController, ADroppedControllerLeavesALateRequestToItsWorkerWhichThenEnds) {
  Rig rig;
  auto clock_owner = std::make_shared<base::TestClock>();
  auto controller = wd::WorkspaceDiscoveryController::new_always_available(rig.config(), rig.journal_path(),
                                                                          {clock_owner, 20ms, [](std::string_view) {}});
  const auto& shown = controller->projection();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (shown.phase != wd::DiscoveryPhase::Ready && std::chrono::steady_clock::now() < until) {
    controller->observe_account(rig.login->discovery_authority());
    controller->poll();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(shown.phase, wd::DiscoveryPhase::Ready) << int(shown.issue);

  rig.service.control(R"({"faults":[{"method":"GET","path":"/v1/devices","late":5}]})");
  const std::size_t asked = rig.requests("GET /v1/devices");
  ASSERT_TRUE(controller->apply_action({wd::DiscoveryAction::Kind::Refresh, shown.generation}));
  // The refresh is on the wire once the service has it: it holds the answer for 5 s.
  ASSERT_TRUE(test_support::wait_until([&] { return rig.requests("GET /v1/devices") > asked; }, 60s, 20ms));
  controller.reset();
  std::weak_ptr<base::TestClock> clock_seen = clock_owner;
  clock_owner.reset();
  EXPECT_FALSE(clock_seen.expired()) << "the worker still holds the clock while its request is out";
  const auto ended_by = std::chrono::steady_clock::now() + 60s;
  while (!clock_seen.expired() && std::chrono::steady_clock::now() < ended_by) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(clock_seen.expired()) << "the worker ended and let go of what it held";
}

TEST(DiscoveryController, LocalWorkspaceListsAreCheckedWhole) {
  struct Case {
    const char* name;
    std::vector<wd::LocalHostedWorkspace> list;
    bool valid;
  };
  std::vector<wd::LocalHostedWorkspace> many;
  for (std::uint64_t i = 1; i <= 129; ++i) many.push_back({base::WorkspaceId(i), "W"});
  std::vector<wd::LocalHostedWorkspace> enough(many.begin(), many.end() - 1);
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"128 entries", enough, true},
      {"name of 160 bytes", local({{1, std::string(160, 'n')}}), true},
      {"129 entries", many, false},
      {"a repeated key", local({{1, "A"}, {1, "B"}}), false},
      {"key 0", local({{0, "A"}}), false},
      {"trailing space", local({{1, "A "}}), false},
      {"empty name", local({{1, ""}}), false},
      {"name of 161 bytes", local({{1, std::string(161, 'n')}}), false},
  };
  for (const Case& c : cases) {
    wd::WorkspaceDiscoveryController controller(std::nullopt, "/nonexistent/workspace-discovery.json");
    EXPECT_EQ(controller.projection().phase, wd::DiscoveryPhase::NotConfigured);
    controller.replace_local_workspaces(c.list);
    EXPECT_EQ(controller.projection().phase,
              c.valid ? wd::DiscoveryPhase::NotConfigured : wd::DiscoveryPhase::Error) << c.name;
    EXPECT_EQ(controller.projection().issue, c.valid ? wd::issue_not_configured : wd::issue_invalid) << c.name;
    EXPECT_FALSE(controller.apply_action({wd::DiscoveryAction::Kind::Refresh, controller.projection().generation}));
    EXPECT_FALSE(controller.request_transport_identity());
  }
}

}  // namespace discovery_worker_test
