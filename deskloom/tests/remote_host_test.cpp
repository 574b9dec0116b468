// The host's loop over its viewers' requests, driven through the real application over a real
// manager store and writer thread in a temporary profile: requests from a scripted workspace
// network in the form the sessions hand them over, answered through their one-shot channels.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/fs/fault.hpp"
#include "base/fs/file.hpp"
#include "base/fs/path_guard.hpp"
#include "base/image.hpp"
#include "base/json/access.hpp"
#include "base/process/process.hpp"
#include "deskloom_test_support.hpp"
#include "killed_host_mode.hpp"
#include "manager_store/store.hpp"
#include "remote_host/request_loop.hpp"
#include "remote_host/revision_tokens.hpp"
#include "remote_page_test_support.hpp"
#include "remote_workspace_ui/page.hpp"
#include "screen_text.hpp"
#include "storage/settings.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace remote_host_test {

namespace {

namespace wc = workspace_commands;
namespace rh = remote_host;
namespace rw = remote_workspace_ui;
namespace surface = workspace_document::surface;
namespace documents = workspace_replication::documents;
namespace graph = collaboration_graph;
using workspace_document::Document;
using namespace std::chrono_literals;

// Each session runs under a transport identity of its own; the network tells them apart by it.
using Session = workspace_discovery::WorkspaceDeviceAuthority;
// The request loop never asks an identity anything: the scripted network answers for it.
std::shared_ptr<Session> make_session() {
  return std::make_shared<Session>(
      Session{nullptr, "device", "incarnation", {}, product_login::ProductDiscoveryAuthority(nullptr, {}, {}, 0), nullptr});
}

// The workspace network as the sessions will fill it: a queue of requests and the sessions whose
// authority is gone.
class ScriptedNetwork final : public rh::Network {
 public:
  std::optional<rh::HostRequest> take_request() override {
    if (waiting.empty()) return std::nullopt;
    rh::HostRequest next = std::move(waiting.front());
    waiting.pop_front();
    return next;
  }
  bool current(const rh::HostRequest& request) const override { return !revoked.contains(request.identity.get()); }
  void resample_terminal(base::WorkspaceId workspace, std::uint64_t terminal) override {
    resampled.emplace_back(workspace, terminal);
  }

  base::Receiver<rh::HostReply> send(rh::Control control, const wc::HumanContext& context,
                                     std::shared_ptr<Session> session) {
    auto [sender, receiver] = base::oneshot<rh::HostReply>();
    waiting.push_back(rh::HostRequest{std::move(control), context, std::move(session), std::move(sender)});
    return std::move(receiver);
  }

  std::deque<rh::HostRequest> waiting;
  std::set<const Session*> revoked;
  std::vector<std::pair<base::WorkspaceId, std::uint64_t>> resampled;
};

std::optional<rh::HostReply> answered(base::Receiver<rh::HostReply>& reply) {
  auto value = reply.try_recv();
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The test's own file, opened as the host's checked open gives it.
image_read::Confined opened(const std::filesystem::path& path) {
  auto fd = base::fs::open_nofollow(path, O_RDONLY);
  return image_read::Confined{path, fd ? std::move(*fd) : base::fs::UniqueFd()};
}

rh::Control sample_of(Document document, std::string id = "s") {
  return rh::SyncRequest{std::move(id), documents::request::Sample{std::nullopt, std::nullopt, std::move(document), false}};
}

constexpr std::string_view no_receipt_text =
    "No retained receipt is known. Receipts are retained through the command deadline plus two minutes; expired "
    "command IDs cannot execute again. Inspect host state before issuing a new command";
constexpr std::string_view expired_text =
    "Remote authority expired or revoked; any earlier dispatch must be reconciled through its receipt after "
    "reconnecting, not retried blindly";

class RemoteHost : public deskloom_test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    storage::Settings settings = two_workspaces();
    settings.remote_administration = true;
    write_settings(settings);
    open();
    app->remote_host.attach_network(&network);
    ASSERT_TRUE(frames_until([&] { return app->remote_host.has_ledger_key() && !app->managers.has_unsaved(); }));
  }
  void TearDown() override {
    if (app) app->remote_host.attach_network(nullptr);
    AppTest::TearDown();
  }

  base::WorkspaceId loom_id() { return app->settings().workspaces[0].id; }
  wc::HumanContext phone(std::uint64_t now_ms) {
    return {"account-7", "phone", "remote-w", "host-1", loom_id(), now_ms + 600'000};
  }
  wc::HumanContext phone() { return phone(agent_status::now_ms()); }

  wc::Command command(wc::Action action) {
    static int serial = 0;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%016x", ++serial);
    return wc::Command{2, std::to_string(agent_status::now_ms() + 60'000) + "-" + suffix, "remote-w", "host-1",
                       std::move(action)};
  }

  base::Receiver<rh::HostReply> send(rh::Control control, std::optional<wc::HumanContext> context = std::nullopt) {
    return network.send(std::move(control), context ? *context : phone(), session);
  }

  // Runs frames until the reply arrives; how many it took.
  std::pair<std::optional<rh::HostReply>, int> frames_until_answered(base::Receiver<rh::HostReply>& reply) {
    std::optional<rh::HostReply> got;
    int frames = 0;
    frames_until([&] {
      ++frames;
      got = answered(reply);
      return got.has_value();
    });
    return {std::move(got), frames};
  }

  ScriptedNetwork network;
  std::shared_ptr<Session> session = make_session();
};

// --- the loop ---

TEST_F(RemoteHost, FortyWaitingRequestsAreTakenThirtyTwoAFrameInArrivalOrder) {
  std::vector<base::Receiver<rh::HostReply>> replies;
  for (int i = 0; i < 40; ++i) replies.push_back(send(wc::ReceiptQuery{"q" + std::to_string(i)}));
  app->poll_remote_commands();
  EXPECT_EQ(network.waiting.size(), 8u);
  for (int i = 0; i < 40; ++i) {
    auto reply = answered(replies[i]);
    ASSERT_EQ(reply.has_value(), i < 32) << i;
    if (!reply) continue;
    const auto& refused = std::get<wc::CommandRefused>(*reply);
    EXPECT_EQ(refused.id, "q" + std::to_string(i));
    EXPECT_EQ(refused.detail, no_receipt_text);
  }
  app->poll_remote_commands();
  EXPECT_TRUE(network.waiting.empty());
  for (int i = 32; i < 40; ++i) EXPECT_TRUE(answered(replies[i])) << i;
}

TEST_F(RemoteHost, OneSampleAFrameInArrivalOrderAndAnExpiredOneAnsweredAtOnce) {
  auto revoked = make_session();
  network.revoked.insert(revoked.get());
  auto expired = network.send(sample_of(Document{surface::Workspace{}}, "gone"), phone(), revoked);
  std::vector<base::Receiver<rh::HostReply>> samples;
  for (int i = 0; i < 3; ++i) samples.push_back(send(sample_of(Document{surface::Workspace{}}, "s" + std::to_string(i))));
  for (int served = 1; served <= 3; ++served) {
    app->poll_remote_commands();
    if (served == 1) {
      auto reply = answered(expired);
      ASSERT_TRUE(reply);
      const auto& sample = std::get<rh::SyncSample>(*reply);
      EXPECT_EQ(sample.id, "gone");
      ASSERT_FALSE(sample.result);
      EXPECT_EQ(sample.result.error(), "Remote authority expired or revoked");
    }
    for (int i = 0; i < 3; ++i) {
      auto reply = answered(samples[i]);
      if (i + 1 != served) {
        EXPECT_EQ(reply.has_value(), false) << "sample " << i << " in frame " << served;
        continue;
      }
      ASSERT_TRUE(reply) << "sample " << i << " in frame " << served;
      const auto& sample = std::get<rh::SyncSample>(*reply);
      EXPECT_EQ(sample.id, "s" + std::to_string(i));
      ASSERT_TRUE(sample.result) << sample.result.error();
    }
    // Each answered sample replaced its receiver's end; keep only the unanswered ones looking.
  }
  EXPECT_EQ(app->remote_host.pending(), 0u);
}

// Between frames samples and reads are served, one sample a turn, in arrival order; a receipt
// query waits for the frame. What waits asks for what it needs: another turn, a frame.
TEST_F(RemoteHost, BetweenFramesSamplesAndReadsAreServedAndTheRestWaitsForAFrame) {
  const Document workspace{surface::Workspace{}};
  auto first = send(sample_of(workspace, "s0"));
  auto query = send(wc::ReceiptQuery{"q"});
  auto second = send(sample_of(workspace, "s1"));
  auto read = send(wc::ReadControl{"r", workspace_document::Request{workspace, std::nullopt, 0, 12288}});
  gui::Context& ui = host->context();
  const std::uint64_t serves = ui.waker().serves();
  ui.repaint().clear();

  app->serve(ui);
  EXPECT_TRUE(answered(first));
  EXPECT_TRUE(answered(read));
  EXPECT_FALSE(answered(second));
  EXPECT_FALSE(answered(query));
  EXPECT_GT(ui.waker().serves(), serves) << "another turn for the second sample";
  EXPECT_TRUE(ui.repaint().deadline()) << "a frame for the receipt query";

  app->serve(ui);
  EXPECT_TRUE(answered(second));
  EXPECT_FALSE(answered(query));
  app->poll_remote_commands();
  auto refused = answered(query);
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<wc::CommandRefused>(*refused).detail, no_receipt_text);
  EXPECT_EQ(app->remote_host.pending(), 0u);
}

// The end of a save is taken in the turn between frames that it asks for, and a frame follows, as
// one did after every save: the frame hands the agents what the save released.
TEST_F(RemoteHost, TheEndOfASaveIsTakenBetweenFramesAndAFrameFollows) {
  ASSERT_TRUE(app->managers.edit([](manager::ManagerEngine&) { return base::ok(); }));
  app->managers.save_now();
  ASSERT_TRUE(app->managers.saving());
  gui::Context& ui = host->context();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (app->managers.saving() && std::chrono::steady_clock::now() < deadline) {
    ui.repaint().clear();
    app->serve(ui);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(app->managers.has_unsaved());
  EXPECT_TRUE(ui.repaint().deadline()) << "no frame after the save";
}

TEST_F(RemoteHost, SamplesOutsideWhatTheHostServesAreRefusedAndNotKept) {
  struct Case {
    const char* name;
    rh::Control control;
    std::optional<wc::HumanContext> context;
    bool administration;
    const char* detail;
  };
  wc::HumanContext elsewhere = phone();
  elsewhere.workspace = base::WorkspaceId(987654);
  const std::vector<Case> cases = {
      {"an agent that left", sample_of(Document{surface::Conversation{4242}}), std::nullopt, true,
       "Agent is no longer in this workspace"},
      {"a terminal that is gone", sample_of(Document{surface::Terminal{4243, 0}}), std::nullopt, true,
       "Terminal no longer exists on this host"},
      {"folders without administration", sample_of(Document{surface::Folders{"/"}}), std::nullopt, false,
       "Host folder administration is disabled"},
      {"a workspace that is gone", sample_of(Document{surface::Workspace{}}), elsewhere, true,
       "Workspace is no longer available"},
      {"a replication request that is not a sample", rh::SyncRequest{"s", documents::request::Unsubscribe{}},
       std::nullopt, true, "Only admitted sessions can request owner samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app->settings_for_tests().remote_administration = c.administration;
    auto reply = send(c.control, c.context);
    app->poll_remote_commands();
    auto got = answered(reply);
    ASSERT_TRUE(got);
    const auto& sample = std::get<rh::SyncSample>(*got);
    ASSERT_FALSE(sample.result);
    EXPECT_EQ(sample.result.error(), c.detail);
    EXPECT_EQ(app->remote_host.pending(), 0u);
    EXPECT_TRUE(app->remote_host.sources().sources().empty());
  }
}

// The viewer names a terminal agent by the "terminal" number of its campus row, the terminal's
// own: its screen is served whether or not the launch was saved as a profile.
TEST_F(RemoteHost, ATerminalAgentsScreenIsServedUnderTheNumberItsCampusRowCarries) {
  for (const bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "saved launch" : "unsaved launch");
    const std::size_t before = app->fleet.agents.size();
    ASSERT_TRUE(app->terminals.launch_terminal_at(0, 0, saved ? "Saved" : "Shell", "/bin/cat", {}, saved, false,
                                                  std::nullopt, std::nullopt));
    ASSERT_TRUE(frames_until([&] { return app->fleet.agents.size() == before + 1; })) << app->shell_state.status;
    const std::uint64_t terminal = app->fleet.agents.back().terminal.id();
    auto reply = send(sample_of(Document{surface::Terminal{terminal, 0}}));
    app->poll_remote_commands();
    auto got = answered(reply);
    ASSERT_TRUE(got);
    const auto& sample = std::get<rh::SyncSample>(*got);
    ASSERT_TRUE(sample.result) << sample.result.error();
    EXPECT_TRUE(sample.result->has_value()) << "the first sample carries the whole screen";
  }
}

TEST_F(RemoteHost, RawPacketsAndUnknownReceiptsAreRefusedOnceTheManagerHostIsNotSaving) {
  ASSERT_TRUE(app->managers.edit([](manager::ManagerEngine&) { return base::ok(); }));
  ASSERT_TRUE(app->managers.has_unsaved());
  auto query = send(wc::ReceiptQuery{"q"});
  auto raw = send(rh::RawPacket{});
  app->poll_remote_commands();
  EXPECT_FALSE(answered(query)) << "kept while the manager state waits to be saved";
  EXPECT_FALSE(answered(raw));
  EXPECT_EQ(app->remote_host.pending(), 2u);
  auto [refused, frames] = frames_until_answered(query);
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<wc::CommandRefused>(*refused).id, "q");
  EXPECT_EQ(std::get<wc::CommandRefused>(*refused).detail, no_receipt_text);
  auto raw_reply = answered(raw);
  ASSERT_TRUE(raw_reply);
  EXPECT_EQ(std::get<wc::CommandRefused>(*raw_reply).id, "");
  EXPECT_EQ(std::get<wc::CommandRefused>(*raw_reply).detail, "Raw viewer packets are not host commands");
}

// --- document sources on a clock of the test's own ---

class RemoteHostSources : public RemoteHost {
 protected:
  void SetUp() override {
    RemoteHost::SetUp();
    app->remote_host.set_clock(clock);
    // Every build is counted by document, the manager's and the terminals' too; its value says how
    // many builds there were.
    app->remote_host.builders().manager = nullptr;
    app->remote_host.builders().terminal = nullptr;
    app->remote_host.builders().value = [this](base::WorkspaceId, const Document& document) -> base::Result<base::json::Value> {
      const int n = ++builds[document.key()];
      // The manager document carries the two members refreshed on every sample.
      return base::json::Value(
          base::json::Object{{"build", n}, {"field_move_orphans", base::json::Array{}}, {"gauge", nullptr}});
    };
  }

  int sample(const Document& document) {
    auto reply = send(sample_of(document), phone(clock.now_ms()));
    app->poll_remote_commands();
    auto got = answered(reply);
    EXPECT_TRUE(got);
    if (got && !std::get<rh::SyncSample>(*got).result) ADD_FAILURE() << std::get<rh::SyncSample>(*got).result.error();
    return builds[document.key()];
  }

  base::TestClock clock{agent_status::now_ms()};
  std::map<std::string, int> builds;
};

TEST_F(RemoteHostSources, ValuesAreRebuiltNoMoreOftenThanTheirSurfacesInterval) {
  struct Case {
    Document document;
    std::chrono::milliseconds interval;
  };
  const Case cases[] = {
      {Document{surface::GitChanges{}}, 4000ms},
      {Document{surface::Plan{"roadmap"}}, 1500ms},
      {Document{surface::Workspace{}}, 100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document.key());
    EXPECT_EQ(sample(c.document), 1);
    clock.advance(c.interval - 1ms);
    EXPECT_EQ(sample(c.document), 1) << "not yet due: the batch comes from the unchanged publisher";
    clock.advance(1ms);
    EXPECT_EQ(sample(c.document), 2);
  }
}

// A line that a command sends to a terminal: once the terminal's screen shows its answer, the
// sessions are told to sample it at once, and its source is built again ahead of its interval, once.
TEST_F(RemoteHostSources, ATerminalThatACommandWroteToIsSampledAgainAsSoonAsItAnswers) {
  ASSERT_TRUE(app->terminals.launch_terminal_at(0, 0, "Shell", "/bin/cat", {}, false, false, std::nullopt, std::nullopt));
  ASSERT_TRUE(frames_until([&] { return !app->fleet.agents.empty(); })) << app->shell_state.status;
  const std::uint64_t terminal = app->fleet.agents.back().terminal.id();
  const Document screen{surface::Terminal{terminal, 0}};
  ASSERT_EQ(sample(screen), 1);
  ASSERT_TRUE(frames_until([&] { return app->fleet.agents.back().terminal.shared_snapshot().has_value(); }));
  clock.advance(1ms);  // the screen changes after that build

  const std::string line = "hello\n";
  auto reply = send(wc::CommandControl{command(wc::Terminal{terminal, wc::TerminalInput{{line.begin(), line.end()}}})},
                    phone(clock.now_ms()));
  ASSERT_TRUE(frames_until([&] { return !network.resampled.empty(); }));
  EXPECT_EQ(network.resampled.front(), std::pair(loom_id(), terminal));
  EXPECT_EQ(sample(screen), 2) << "built again, its interval not passed";
  EXPECT_EQ(sample(screen), 2) << "and only once";
  auto [got, frames] = frames_until_answered(reply);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<wc::CommandReceipt>(*got));
  EXPECT_EQ(network.resampled.size(), 1u);
}

TEST_F(RemoteHostSources, TheSampleAndTheReadsOfADocumentShareOneBuildInAFrameAndPageItsMembersInKeyOrder) {
  // Members in the order a builder makes them; the publisher and the pages put them in key order.
  app->remote_host.builders().value = [this](base::WorkspaceId, const Document& document) -> base::Result<base::json::Value> {
    const int n = ++builds[document.key()];
    return base::json::Value(base::json::Object{{"z", base::json::Array{base::json::Object{{"y", 1}, {"b", 2}}}},
                                                {"build", n},
                                                {"field_move_orphans", base::json::Array{}},
                                                {"gauge", nullptr}});
  };
  const Document workspace{surface::Workspace{}};
  const Document manager{surface::Manager{}};
  const wc::HumanContext tablet{"account-7", "tablet", "remote-w", "host-1", loom_id(), clock.now_ms() + 600'000};
  const auto page_of = [](std::optional<rh::HostReply> reply) -> workspace_document::Page {
    if (!reply) ADD_FAILURE() << "not answered";
    else if (const auto* page = std::get_if<wc::DocumentPage>(&*reply)) return page->page;
    else ADD_FAILURE() << std::get<wc::DocumentRefused>(*reply).detail;
    return {};
  };
  const auto text_of = [](const workspace_document::Page& page) { return std::string(page.bytes.begin(), page.bytes.end()); };

  auto sampled = send(sample_of(workspace), phone(clock.now_ms()));
  auto first = send(wc::ReadControl{"r1", {workspace, std::nullopt, 0, 4096}}, phone(clock.now_ms()));
  auto second = send(wc::ReadControl{"r2", {workspace, std::nullopt, 0, 4096}}, tablet);
  auto other = send(wc::ReadControl{"r3", {manager, std::nullopt, 0, 4096}}, phone(clock.now_ms()));
  auto head = send(wc::ReadControl{"r4", {workspace, std::nullopt, 0, 10}}, phone(clock.now_ms()));
  app->poll_remote_commands();
  ASSERT_TRUE(answered(sampled));
  EXPECT_EQ(builds[workspace.key()], 1) << "one build for the sample and three first pages of two viewers";
  EXPECT_EQ(builds[manager.key()], 1);
  const std::string whole = R"({"build":1,"field_move_orphans":[],"gauge":null,"z":[{"b":2,"y":1}]})";
  EXPECT_EQ(text_of(page_of(answered(first))), whole);
  EXPECT_EQ(text_of(page_of(answered(second))), whole);
  const workspace_document::Page start = page_of(answered(head));
  EXPECT_EQ(text_of(start), whole.substr(0, 10));
  EXPECT_EQ(text_of(page_of(answered(other))), whole);

  // The rest is paged at the first page's revision, from the kept snapshot; a later frame's first
  // page is built again.
  auto rest = send(wc::ReadControl{"r5", {workspace, start.revision, 10, 4096}}, phone(clock.now_ms()));
  auto again = send(wc::ReadControl{"r6", {workspace, std::nullopt, 0, 4096}}, tablet);
  app->poll_remote_commands();
  EXPECT_EQ(text_of(page_of(answered(rest))), whole.substr(10));
  EXPECT_EQ(text_of(page_of(answered(again))), R"({"build":2,"field_move_orphans":[],"gauge":null,"z":[{"b":2,"y":1}]})");
  EXPECT_EQ(builds[workspace.key()], 2);
}

TEST_F(RemoteHostSources, ThePlansListingIsReadAgainOnlyWhenAPlanChanged) {
  const Document plans{surface::Plans{}};
  const std::filesystem::path folder = root / "project" / "plans";
  // A plan written with the modification time given, in seconds of the test's clock.
  const auto write_plan = [&](const std::string& name, const std::string& text, std::int64_t seconds_ago) {
    ASSERT_TRUE(base::fs::write_atomic(folder / (name + ".md"), text));
    const std::int64_t at = static_cast<std::int64_t>(clock.now_ms() / 1000) - seconds_ago;
    const timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / (name + ".md")).c_str(), times, 0), 0);
  };
  std::filesystem::create_directories(folder);
  write_plan("alpha", "# Alpha\n", 60);
  EXPECT_EQ(sample(plans), 1);
  clock.advance(1500ms);
  EXPECT_EQ(sample(plans), 1) << "no plan changed: nothing is read";

  write_plan("beta", "# Beta\n", 60);
  clock.advance(1500ms);
  EXPECT_EQ(sample(plans), 2) << "a new plan";
  write_plan("alpha", "# Alpha, longer\n", 60);
  clock.advance(1499ms);
  EXPECT_EQ(sample(plans), 2) << "not yet due";
  clock.advance(1ms);
  EXPECT_EQ(sample(plans), 3) << "a plan whose size changed";

  // A plan changed within the last two seconds may change again unseen inside the same second:
  // the listing is read whole at every due time until its time is old enough. (The clock is
  // put on a whole second first, so the times below fall on known seconds.)
  clock.advance(std::chrono::milliseconds(1000 - clock.now_ms() % 1000));
  write_plan("beta", "# Beta!\n", 0);
  clock.advance(1500ms);
  EXPECT_EQ(sample(plans), 4);
  clock.advance(1500ms);
  EXPECT_EQ(sample(plans), 5);
  clock.advance(1500ms);
  EXPECT_EQ(sample(plans), 5) << "settled: its time is more than two seconds old";
}

TEST_F(RemoteHostSources, AConversationIsPublishedFromItsConsoleRowByRowAndStartsOverWithANewConsole) {
  app->fleet.chat_agents.push_back(conversation_view::ChatAgent::start_acp_with_env(
      "Ada", 0, app->settings().workspaces[0].group_ids[0], structured::ProviderKind::Kiro,
      providers::Command{"/nonexistent/provider", {}}, (root / "project").string(), {}));
  app->fleet.chat_agents.back().id = base::AgentId(77);
  const Document conversation{surface::Conversation{77}};
  structured_console::Console& console = app->fleet.chat_agents.back().console;
  const auto source = [&]() -> const workspace_sync_owner::Source* {
    for (const auto& [key, candidate] : app->remote_host.sources().sources())
      if (candidate.publisher.document().key() == conversation.key()) return &candidate;
    return nullptr;
  };
  const auto rows = [&] {
    std::set<std::string> ids;
    for (const auto& [id, row] : source()->publisher.rows()) ids.insert(id);
    return ids;
  };
  const auto console_rows = [&] {
    std::set<std::string> ids;
    for (const auto& row : console.rows()) ids.insert(row.id);
    return ids;
  };
  console.note("n", "first");
  sample(conversation);
  ASSERT_TRUE(source());
  EXPECT_EQ(rows(), console_rows());
  EXPECT_EQ(builds[conversation.key()], 0) << "the console publishes itself; no whole document is built";
  const std::uint64_t sequence = source()->publisher.cursor().sequence;
  sample(conversation);
  EXPECT_EQ(source()->publisher.cursor().sequence, sequence) << "nothing changed, nothing published";

  const std::string added = console.note("n", "second");
  sample(conversation);
  EXPECT_EQ(rows(), console_rows());
  EXPECT_TRUE(rows().contains(added));
  EXPECT_EQ(source()->publisher.cursor().sequence, sequence + 1) << "the new row alone";

  // A replaced console (a restarted agent's, known by its process-wide number) starts its rows
  // over in a fresh source.
  const std::string epoch = source()->publisher.cursor().epoch;
  console.console_id += 1'000'000;
  sample(conversation);
  EXPECT_NE(source()->publisher.cursor().epoch, epoch);
  EXPECT_EQ(rows(), console_rows());
}

TEST_F(RemoteHostSources, TheManagerDocumentIsRebuiltOnlyWhenANewManagerStateIsOnDisk) {
  const Document manager{surface::Manager{}};
  EXPECT_EQ(sample(manager), 1);
  clock.advance(10s);
  EXPECT_EQ(sample(manager), 1);
  ASSERT_TRUE(app->managers.edit([](manager::ManagerEngine&) { return base::ok(); }));
  EXPECT_EQ(sample(manager), 1) << "changed, not yet saved";
  ASSERT_TRUE(frames_until([&] { return !app->managers.has_unsaved(); }));
  EXPECT_EQ(sample(manager), 2);
}

TEST_F(RemoteHostSources, AnImageIsDecodedOnAWorkerAndAgainOnlyAfterItsFileChangedOnceItsCheckIsDue) {
  const std::filesystem::path picture = root / "project" / "shot.png";
  ASSERT_TRUE(base::fs::write_atomic(picture, "first"));
  app->remote_host.builders().image_file = [&](base::WorkspaceId, const surface::Image&) {
    return std::optional<image_read::Confined>(opened(picture));
  };
  // The decode reads the file as it is, on whichever thread runs it; what it saw outlives the
  // test's body, as a worker may.
  struct Seen {
    std::atomic<int> decodes = 0;
    std::atomic<bool> on_the_frames_thread = false;
    std::thread::id frames_thread = std::this_thread::get_id();
  };
  const auto seen = std::make_shared<Seen>();
  std::atomic<int>& decodes = seen->decodes;
  std::atomic<bool>& on_the_frames_thread = seen->on_the_frames_thread;
  app->remote_host.builders().decode_image = [seen](const std::string& asked, image_read::Confined file) {
    ++seen->decodes;
    if (std::this_thread::get_id() == seen->frames_thread) seen->on_the_frames_thread = true;
    auto bytes = base::fs::read_to_end(file.fd.get(), 1 << 20);
    return base::json::Value(base::json::Object{{"asked", asked}, {"bytes", bytes.value_or("unreadable")}});
  };
  const Document image{surface::Image{0, "shot.png"}};
  app->fleet.chat_agents.push_back(conversation_view::ChatAgent::start_acp_with_env(
      "Ada", 0, app->settings().workspaces[0].group_ids[0], structured::ProviderKind::Kiro,
      providers::Command{"/nonexistent/provider", {}}, (root / "project").string(), {}));
  app->fleet.chat_agents.back().id = base::AgentId(0);
  const auto published = [&]() -> std::string {
    for (const auto& [key, source] : app->remote_host.sources().sources()) {
      if (source.publisher.document().key() != image.key()) continue;
      const base::json::Value root = source.publisher.root().to_value();
      return base::json::text_of(base::json::member(root, "bytes")).value_or("");
    }
    return "";
  };
  // Samples until the decoded document is published (the first samples find it still decoding).
  const auto sample_until = [&](const std::string& bytes) {
    for (int i = 0; i < 2000 && published() != bytes; ++i) {
      sample(image);
      std::this_thread::sleep_for(1ms);
    }
    return published() == bytes;
  };
  ASSERT_TRUE(sample_until("first"));
  EXPECT_EQ(decodes, 1);
  EXPECT_FALSE(on_the_frames_thread) << "decoded inside the frame";

  // Same length, another modification time.
  ASSERT_TRUE(base::fs::write_atomic(picture, "other"));
  const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, picture.c_str(), times, 0), 0);
  clock.advance(1000ms);
  sample(image);
  EXPECT_EQ(published(), "first") << "checked at most every 1.5 seconds";
  EXPECT_EQ(decodes, 1);
  clock.advance(500ms);
  ASSERT_TRUE(sample_until("other"));
  EXPECT_EQ(decodes, 2);
  clock.advance(1500ms);
  sample(image);
  EXPECT_EQ(decodes, 2) << "an unchanged file is not decoded again";
  EXPECT_EQ(builds[image.key()], 0) << "a file that exists never reaches the builder in the frame";

  // A paged read of a changed image waits for its decode among the kept requests.
  ASSERT_TRUE(base::fs::write_atomic(picture, "third"));
  auto read = send(wc::ReadControl{"r", {image, std::nullopt, 0, 4096}}, phone(clock.now_ms()));
  app->poll_remote_commands();
  EXPECT_FALSE(answered(read)) << "answered before its decode";
  EXPECT_EQ(app->remote_host.pending(), 1u);
  auto [page, frames] = frames_until_answered(read);
  ASSERT_TRUE(page);
  ASSERT_TRUE(std::holds_alternative<wc::DocumentPage>(*page)) << std::get<wc::DocumentRefused>(*page).detail;
  const auto& bytes = std::get<wc::DocumentPage>(*page).page.bytes;
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"({"asked":"shot.png","bytes":"third"})");
  EXPECT_EQ(decodes, 3);
  EXPECT_FALSE(on_the_frames_thread);

  // A file that goes away is answered by the builder (its not-found document) without a decode.
  app->remote_host.builders().image_file = [](base::WorkspaceId, const surface::Image&) {
    return std::optional<image_read::Confined>();
  };
  clock.advance(1500ms);
  EXPECT_EQ(sample(image), 1);
  EXPECT_EQ(decodes, 3);

  EXPECT_EQ(rh::image_stamp(std::nullopt), 0u);
  EXPECT_EQ(rh::image_stamp(image_read::Confined{picture, base::fs::UniqueFd()}), 1u) << "no descriptor to ask";
  EXPECT_GT(rh::image_stamp(opened(picture)), 1u);
}

// A process in the workspace swaps a link in between the host's check of an image's path and its
// open: the file, or a folder above it, now leads outside. The viewer's read is answered as a
// missing file would be and the outside picture is never read; with nothing swapped it is read,
// a file the agent's transcript named outside the workspace as well.
TEST_F(RemoteHost, AnImageLinkSwappedInBetweenTheCheckAndTheOpenReadsAsMissing) {
  namespace fs = std::filesystem;
  const std::string missing = "Cannot open image: " + base::fs::os_error_text(ENOENT);
  const auto png = [](int side, std::uint8_t shade) {
    const std::size_t bytes = static_cast<std::size_t>(side) * side * 4;
    return base::image::encode_png(base::image::Image{side, side, std::vector<std::uint8_t>(bytes, shade)}).value();
  };
  const std::string picture = png(2, 90);
  const std::string secret = png(3, 7);
  deskloom_test::write_file(root / "secret" / "shot.png", secret);
  conversation_view::ChatAgent agent = conversation_view::ChatAgent::start_acp_with_env(
      "Ada", 0, app->settings().workspaces[0].group_ids[0], structured::ProviderKind::Kiro,
      providers::Command{"/nonexistent/provider", {}}, (root / "project").string(), {});
  agent.id = base::AgentId(31);
  app->fleet.chat_agents.push_back(std::move(agent));
  structured_console::Console& console = app->fleet.chat_agents.back().console;

  struct Case {
    std::string name;
    fs::path folder;  // holds shot.png; inside the project or named by the transcript
    enum class Swap { None, File, Folder } swap;
    bool read;
  };
  const fs::path named = fs::canonical(root) / "named";
  const std::vector<Case> cases = {
      {"a workspace file, nothing swapped", root / "project" / "one", Case::Swap::None, true},
      {"a workspace file swapped for a link", root / "project" / "two", Case::Swap::File, false},
      {"a workspace folder swapped for a link", root / "project" / "three", Case::Swap::Folder, false},
      {"a file the transcript named, nothing swapped", named / "four", Case::Swap::None, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deskloom_test::write_file(c.folder / "shot.png", picture);
    const std::string file = (fs::canonical(c.folder) / "shot.png").string();
    if (!c.folder.string().starts_with((root / "project").string())) console.note(c.name, "Saved " + file);
    const auto swap = [&] {
      if (c.swap == Case::Swap::File) {
        fs::rename(c.folder / "shot.png", c.folder / "kept.png");
        fs::create_symlink(root / "secret" / "shot.png", c.folder / "shot.png");
      } else if (c.swap == Case::Swap::Folder) {
        fs::rename(c.folder, c.folder.string() + "-kept");
        fs::create_directory_symlink(root / "secret", c.folder);
      }
    };
    base::fs::fault::Scoped swapped(
        {.step = base::fs::fault::Step::OpenChecked, .error = 0, .path_contains = file, .before = swap});
    const Document image{surface::Image{31, file}};
    auto reply = send(wc::ReadControl{"read-" + c.name, {image, std::nullopt, 0, 12288}});
    auto [got, frames] = frames_until_answered(reply);
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<wc::DocumentPage>(*got)) << std::get<wc::DocumentRefused>(*got).detail;
    const auto& bytes = std::get<wc::DocumentPage>(*got).page.bytes;
    auto document = base::json::parse(std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(document) << std::string(bytes.begin(), bytes.end());
    if (c.read) {
      EXPECT_EQ(document->at("mime"), "image/jpeg") << *base::json::to_compact(*document);
      EXPECT_EQ(document->at("original_width"), 2u) << "the workspace's own picture";
    } else {
      EXPECT_EQ(document->at("error"), base::json::Value(missing)) << *base::json::to_compact(*document);
      EXPECT_FALSE(document->as_object().contains("data")) << "the outside picture was read";
      EXPECT_FALSE(document->as_object().contains("original_width"));
    }
  }
}

// --- the command road ---

class RemoteCommands : public RemoteHost {
 protected:
  void SetUp() override {
    RemoteHost::SetUp();
    conversation_view::ChatAgent agent = conversation_view::ChatAgent::start_acp_with_env(
        "Ada", 0, app->settings().workspaces[0].group_ids[0], structured::ProviderKind::Kiro,
        providers::Command{"/nonexistent/provider", {}}, (root / "project").string(), {});
    agent.id = ada;
    app->fleet.chat_agents.push_back(std::move(agent));
    ASSERT_TRUE(frames_until([&] { return app->managers.state().find_agent(ada) && !app->managers.has_unsaved(); }));
  }

  std::string revision() { return rh::workspace_configuration_revision(app->settings().workspaces[0]); }
  wc::Action roles(graph::Specialty specialty) { return wc::AgentSpecialties{ada.value, {specialty}, revision()}; }
  std::string summary() { return app->settings().workspaces[0].collaboration.summary(ada); }

  const wc::Receipt* receipt(const manager::ManagerSnapshot& state, const wc::Command& sent) {
    return phone().receipt(state, sent.id);
  }
  // Dispatch runs only once the accepted receipt is on disk: checked at the first look that finds
  // the command past its acceptance.
  void expect_saved_before_dispatch(const wc::Command& sent, bool& dispatched) {
    const wc::Receipt* live = receipt(app->managers.state(), sent);
    if (dispatched || !live || live->outcome == wc::Outcome::Accepted) return;
    dispatched = true;
    const wc::Receipt* saved = receipt(app->managers.saved(), sent);
    ASSERT_TRUE(saved) << "dispatched before the accepted receipt was saved";
    EXPECT_EQ(saved->outcome, wc::Outcome::Accepted);
  }

  static constexpr base::AgentId ada{900};
};

TEST_F(RemoteCommands, ACommandIsAnsweredAfterItsAcceptedReceiptIsSavedAndItsOutcomeRecorded) {
  const wc::Command sent = command(roles(graph::Specialty::Builder));
  auto reply = send(wc::CommandControl{sent});
  std::optional<rh::HostReply> got;
  int frames = 0;
  bool dispatched = false;
  while (!got && frames < 2000) {
    frame();
    ++frames;
    got = answered(reply);
    expect_saved_before_dispatch(sent, dispatched);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(got);
  EXPECT_GE(frames, 3);
  const auto& first = std::get<wc::CommandReceipt>(*got);
  EXPECT_EQ(first.id, sent.id);
  EXPECT_EQ(first.outcome, wc::Outcome::Completed);
  EXPECT_EQ(first.detail, "Agent roles saved; permissions unchanged");
  EXPECT_EQ(summary(), "Builder");
  EXPECT_TRUE(app->remote_host.external_outcomes().empty());

  // The same command again: its first receipt, and nothing runs again (a second run would find
  // the workspace's revision moved and be refused).
  auto again = send(wc::CommandControl{sent});
  app->poll_remote_commands();
  auto repeat = answered(again);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(std::get<wc::CommandReceipt>(*repeat).outcome, first.outcome);
  EXPECT_EQ(std::get<wc::CommandReceipt>(*repeat).detail, first.detail);

  // Another action under the same identity.
  wc::Command changed = sent;
  changed.action = roles(graph::Specialty::Writer);
  auto other = send(wc::CommandControl{changed});
  app->poll_remote_commands();
  auto refused = answered(other);
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<wc::CommandRefused>(*refused).detail, "Command ID already binds a different payload");
  EXPECT_EQ(summary(), "Builder");
  EXPECT_EQ(receipt(app->managers.state(), sent)->outcome, wc::Outcome::Completed);
}

// Between frames, as each save ends: a line for a terminal takes its whole road, its accepted
// receipt on disk before it is dispatched, and reaches the terminal without a frame.
TEST_F(RemoteCommands, ATerminalsLineTakesItsWholeRoadBetweenFramesAsEachSaveEnds) {
  ASSERT_TRUE(app->terminals.launch_terminal_at(0, 0, "Shell", "/bin/cat", {}, false, false, std::nullopt, std::nullopt));
  ASSERT_TRUE(frames_until([&] { return !app->fleet.agents.empty() && !app->managers.has_unsaved(); }))
      << app->shell_state.status;
  terminal::Terminal& shell = app->fleet.agents.back().terminal;
  const std::string line = "between frames\n";
  const wc::Command sent = command(wc::Terminal{shell.id(), wc::TerminalInput{{line.begin(), line.end()}}});
  auto reply = send(wc::CommandControl{sent});
  gui::Context& ui = host->context();
  std::optional<rh::HostReply> got;
  bool dispatched = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    app->serve(ui);
    got = answered(reply);
    expect_saved_before_dispatch(sent, dispatched);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(got);
  const auto& settled = std::get<wc::CommandReceipt>(*got);
  EXPECT_EQ(settled.outcome, wc::Outcome::Completed) << settled.detail;
  EXPECT_EQ(receipt(app->managers.saved(), sent)->outcome, wc::Outcome::Completed) << "answered before it was saved";
  const auto shown = std::chrono::steady_clock::now() + 20s;
  while (shell.screen().find("between frames") == std::string::npos && std::chrono::steady_clock::now() < shown)
    std::this_thread::sleep_for(5ms);
  EXPECT_NE(shell.screen().find("between frames"), std::string::npos) << shell.screen();
}

// Between frames a command goes as far as an operation that changes what the window draws; that
// runs in the next frame, once.
TEST_F(RemoteCommands, BetweenFramesACommandStopsBeforeAnOperationThatWaitsForAFrame) {
  const std::string before = summary();
  const wc::Command sent = command(roles(graph::Specialty::Builder));
  auto reply = send(wc::CommandControl{sent});
  gui::Context& ui = host->context();
  const auto executing = [&] {
    const wc::Receipt* live = receipt(app->managers.saved(), sent);
    return live && live->outcome == wc::Outcome::Executing && !app->managers.has_unsaved();
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!executing() && std::chrono::steady_clock::now() < deadline) {
    app->serve(ui);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(executing());
  app->serve(ui);
  EXPECT_FALSE(answered(reply));
  EXPECT_EQ(summary(), before) << "ran between frames";
  EXPECT_TRUE(app->remote_host.wants_frame());

  auto [got, frames] = frames_until_answered(reply);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<wc::CommandReceipt>(*got).outcome, wc::Outcome::Completed);
  EXPECT_EQ(summary(), "Builder");
}

TEST_F(RemoteCommands, ACommandInterruptedOnItsRoadSettlesWithoutRunning) {
  struct Case {
    const char* name;
    wc::Outcome stage;  // the receipt's state when the interruption comes
    bool revoke;        // the session's authority ends; otherwise administration is switched off
    std::optional<wc::Outcome> settled;
    const char* receipt_detail;
    bool answered_with_receipt;
  };
  const Case cases[] = {
      {"administration off before dispatch", wc::Outcome::Accepted, false, wc::Outcome::Refused,
       "Host workspace edits are disabled", true},
      {"administration off while executing", wc::Outcome::Executing, false, wc::Outcome::Refused,
       "Host administration was disabled before the operation", true},
      {"authority gone while executing", wc::Outcome::Executing, true, wc::Outcome::Refused,
       "Authority expired before external dispatch", false},
      {"authority gone before dispatch", wc::Outcome::Accepted, true, wc::Outcome::Accepted,
       "Durable acceptance pending", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app->settings_for_tests().remote_administration = true;
    session = make_session();
    const std::string before = summary();
    const wc::Command sent = command(roles(graph::Specialty::Reviewer));
    auto reply = send(wc::CommandControl{sent});
    ASSERT_TRUE(frames_until([&] {
      const wc::Receipt* live = receipt(app->managers.state(), sent);
      return live && live->outcome == c.stage;
    }));
    if (c.revoke) network.revoked.insert(session.get());
    else app->settings_for_tests().remote_administration = false;
    auto [got, frames] = frames_until_answered(reply);
    ASSERT_TRUE(got);
    if (c.answered_with_receipt) {
      const auto& settled = std::get<wc::CommandReceipt>(*got);
      EXPECT_EQ(settled.outcome, *c.settled);
      EXPECT_EQ(settled.detail, c.receipt_detail);
    } else {
      EXPECT_EQ(std::get<wc::CommandRefused>(*got).detail, expired_text);
    }
    const wc::Receipt* stored = receipt(app->managers.state(), sent);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->outcome, *c.settled);
    EXPECT_EQ(stored->detail, c.receipt_detail);
    EXPECT_EQ(summary(), before) << "the operation never ran";
    EXPECT_TRUE(app->remote_host.external_outcomes().empty());
  }
}

TEST_F(RemoteCommands, AReceiptQueryCannotReplayAnOperationWhoseInputWasWithheld) {
  const wc::Command sent =
      command(wc::StartTerminal{app->settings().workspaces[0].group_ids[0].value, "Shell", "/bin/sh", {"-c", "true"},
                                false, revision()});
  const wc::LedgerKey key = *wc::LedgerKey::generate();
  const std::uint64_t now = agent_status::now_ms();
  ASSERT_TRUE(app->managers.edit([&](manager::ManagerEngine& engine) {
    return wc::accept(engine.host_snapshot(), phone(), sent, now, true, key);
  }));
  ASSERT_TRUE(frames_until([&] { return !app->managers.has_unsaved(); }));
  auto dispatched = app->managers.edit([&](manager::ManagerEngine& engine) {
    return wc::dispatch_domain(engine, phone(), sent.id, now, true, true);
  });
  ASSERT_TRUE(dispatched) << dispatched.error();
  ASSERT_EQ(dispatched->outcome, wc::Outcome::Executing);
  const std::size_t terminals = app->fleet.agents.size() + app->fleet.pending_launches.size();

  auto query = send(wc::ReceiptQuery{sent.id});
  auto [got, frames] = frames_until_answered(query);
  ASSERT_TRUE(got);
  const auto& settled = std::get<wc::CommandReceipt>(*got);
  EXPECT_EQ(settled.outcome, wc::Outcome::Refused);
  EXPECT_EQ(settled.detail, "Sensitive input is not retained; it cannot be reconstructed or replayed");
  EXPECT_EQ(app->fleet.agents.size() + app->fleet.pending_launches.size(), terminals);
  // The withheld arguments never reached the ledger.
  const auto stored = std::get<wc::StartTerminal>(receipt(app->managers.state(), sent)->command.action);
  EXPECT_TRUE(stored.args.empty());
  const auto file = base::fs::read_bounded(manager_store::manager_state_path().value(), 1 << 24);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find("\"-c\""), std::string::npos);
}

// Every reply line of the remote page names the command it answers, whatever the host said: a line
// typed into a terminal and a saved activity, which the host completes in the same words, and a
// line whose receipt the host refuses once the session runs under its new incarnation (the host
// started again after it took the line). The page is drawn in headless frames; its commands take
// this host's road as the viewer's session hands them over, and each answer comes back into the
// page's view under the number the page gave its command.
TEST_F(RemoteHost, EveryReplyLineOfTheRemotePageNamesTheCommandItAnswers) {
  ASSERT_TRUE(app->terminals.launch_terminal_at(0, 0, "Shell", "/bin/cat", {}, false, false, std::nullopt, std::nullopt));
  ASSERT_TRUE(frames_until([&] { return !app->fleet.agents.empty() && !app->managers.has_unsaved(); }))
      << app->shell_state.status;
  const std::uint64_t terminal = app->fleet.agents.back().terminal.id();
  remote_page_test::ScriptedNetwork viewer;
  rw::Pages pages;
  pages.state("ws-remote").selected_terminal = terminal;
  for (const workspace_document::Surface s : {workspace_document::Surface(surface::Workspace{}),
                                               workspace_document::Surface(surface::Terminal{terminal, 0})}) {
    auto value = app->remote_document_value(loom_id(), Document{s});
    ASSERT_TRUE(value) << value.error();
    viewer.put(s, std::move(*value));
  }
  auto page = [&] {
    rw::page_inner(host->context(), pages, viewer, true, rw::RemoteTab::Terminal);
  };
  auto shown = [&] {
    host->frame(page);
    host->frame(page);
    return screen_text::ScreenText().read();
  };
  // Presses `label` on the page: the page's newest command.
  auto press = [&](std::string_view label) -> std::optional<wc::Command> {
    const auto at = screen_text::find_text(shown(), label);
    if (!at) return std::nullopt;
    const std::size_t before = viewer.submitted.size();
    host->click(at->x, at->y, page);
    if (viewer.submitted.size() != before + 1) return std::nullopt;
    return command(viewer.submitted.back());
  };
  auto answer = [&](std::optional<rh::HostReply> reply) {
    ASSERT_TRUE(reply);
    const std::string id = fmt::format("c{:04}", viewer.submitted.size());
    if (auto* receipt = std::get_if<wc::CommandReceipt>(&*reply)) {
      receipt->id = id;
      viewer.current.replies[id] = *receipt;
    } else if (auto* refused = std::get_if<wc::CommandRefused>(&*reply)) {
      refused->id = id;
      viewer.current.replies[id] = *refused;
    } else {
      FAIL() << "not an answer to a command";
    }
  };
  constexpr std::string_view accepted =
      ": Completed: Terminal operation accepted by the host; process output is observed separately";
  rw::RemoteTerminal& replica = pages.state("ws-remote").terminals[rw::agent_key("ws-remote", terminal)];

  replica.line = "echo hi";
  std::optional<wc::Command> sent = press("Send line");
  ASSERT_TRUE(sent);
  auto line_reply = send(wc::CommandControl{*sent});
  ASSERT_NO_FATAL_FAILURE(answer(frames_until_answered(line_reply).first));
  EXPECT_TRUE(screen_text::shows(shown(), "Line \"echo hi\"" + std::string(accepted))) << shown();

  ASSERT_TRUE(replica.activity);
  replica.activity->second = "Fixing tests";
  sent = press("Save activity");
  ASSERT_TRUE(sent);
  auto activity_reply = send(wc::CommandControl{*sent});
  ASSERT_NO_FATAL_FAILURE(answer(frames_until_answered(activity_reply).first));
  EXPECT_EQ(app->fleet.agents.back().activity, "Fixing tests");
  EXPECT_TRUE(screen_text::shows(shown(), "Save activity" + std::string(accepted))) << shown();

  // The host took the line before it started again; the session that asks for its receipt runs
  // under the new incarnation.
  replica.line = "echo late";
  sent = press("Send line");
  ASSERT_TRUE(sent);
  const wc::LedgerKey key = *wc::LedgerKey::generate();
  ASSERT_TRUE(app->managers.edit([&](manager::ManagerEngine& engine) {
    return wc::accept(engine.host_snapshot(), phone(), *sent, agent_status::now_ms(), true, key);
  }));
  ASSERT_TRUE(frames_until([&] { return !app->managers.has_unsaved(); }));
  wc::HumanContext restarted = phone();
  restarted.incarnation = "host-2";
  auto late_reply = send(wc::ReceiptQuery{sent->id}, restarted);
  ASSERT_NO_FATAL_FAILURE(answer(frames_until_answered(late_reply).first));
  EXPECT_TRUE(screen_text::shows(shown(), R"(Line "echo late": Refused: Remote target or incarnation changed)"))
      << shown();
}

// --- connection actions through the application connections owner ---

class RemoteConnections : public RemoteHost {
 protected:
  void SetUp() override {
    // The owner's forget of "erp" waits on its worker until the case lets it go.
    adjust_start = [this](deskloom::StartOptions& options) {
      application_desktop::LoadOptions load;
      load.discovery = false;
      load.job_starts = [held = held_](const application_desktop::CompletionKind& kind) {
        const auto* owner = std::get_if<application_desktop::OwnerKind>(&kind);
        if (!owner || owner->connection_id != "erp") return;
        held->started = true;
        while (held->hold) std::this_thread::sleep_for(1ms);
      };
      options.application_connections = std::move(load);
    };
    RemoteHost::SetUp();
    for (const auto& [workspace, id] : {std::pair{0, "crm"}, {0, "erp"}, {1, "books"}}) {
      auto added = owner().add_connection(
          application_desktop::ConnectionConfig::make(app->settings().workspaces[workspace].id.value, id, id, "k"));
      ASSERT_TRUE(added) << added.error();
    }
    ASSERT_TRUE(frames_until([&] { return !owner().busy(); }));
  }
  void TearDown() override {
    held_->hold = false;
    RemoteHost::TearDown();
  }

  application_desktop::Applications& owner() { return *app->applications.owner(); }
  bool configured(std::size_t workspace, const std::string& id) {
    return owner().configs().contains({app->settings().workspaces[workspace].id.value, id});
  }
  std::string revision(const std::string& id) { return owner().owner_revision(loom_id().value, id).value_or(""); }

  struct Held {
    std::atomic<bool> hold = true;
    std::atomic<bool> started = false;
  };
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

TEST_F(RemoteConnections, AConnectionOutsideTheWorkspaceOrChangedSinceItWasReadIsRefusedWithoutReachingTheOwner) {
  struct Case {
    const char* name;
    wc::Connection action;
    const char* detail;
  };
  const Case cases[] = {
      {"unknown", {"nowhere", revision("crm"), wc::ConnectionForget{}},
       "Connection is not configured in the admitted workspace"},
      {"another workspace's", {"books", revision("crm"), wc::ConnectionForget{}},
       "Connection is not configured in the admitted workspace"},
      {"registration changed", {"crm", revision("crm") + "-old", wc::ConnectionForget{}},
       "Connection registration changed; refresh before acting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const wc::Command sent = command(c.action);
    auto reply = send(wc::CommandControl{sent});
    auto [got, frames] = frames_until_answered(reply);
    ASSERT_TRUE(got);
    const auto& settled = std::get<wc::CommandReceipt>(*got);
    EXPECT_EQ(settled.outcome, wc::Outcome::Refused);
    EXPECT_EQ(settled.detail, c.detail);
    EXPECT_TRUE(app->remote_host.in_flight_owner_calls().empty());
  }
  EXPECT_TRUE(configured(0, "crm"));
  EXPECT_TRUE(configured(1, "books"));
}

// Each connection action of the registration itself, quoting a registration revision the host no
// longer has: refused before the owner sees it (a pairing's token included), and the registration
// stays as it was. (The access row's actions name an agent, which admission checks first.)
TEST_F(RemoteConnections, ARegistrationActionOnAStaleRegistrationIsRefusedAndChangesNothing) {
  const std::string current = revision("crm");
  const wc::ConnectionAction actions[] = {
      wc::ConnectionPair{"wss://crm.example/pair", "tok-1", std::nullopt},
      wc::ConnectionReconnect{},
      wc::ConnectionDisconnect{},
      wc::ConnectionForget{},
  };
  for (const wc::ConnectionAction& action : actions) {
    SCOPED_TRACE(action.index());
    auto reply = send(wc::CommandControl{command(wc::Connection{"crm", current + "-old", action})});
    auto [got, frames] = frames_until_answered(reply);
    ASSERT_TRUE(got);
    // A receipt of the refusal, or a refusal before any receipt: either way the host's sentence.
    std::string detail = "(not refused)";
    if (const auto* receipt = std::get_if<wc::CommandReceipt>(&*got); receipt && receipt->outcome == wc::Outcome::Refused)
      detail = receipt->detail;
    if (const auto* refused = std::get_if<wc::CommandRefused>(&*got)) detail = "before a receipt: " + refused->detail;
    EXPECT_EQ(detail, "Connection registration changed; refresh before acting");
    EXPECT_TRUE(app->remote_host.in_flight_owner_calls().empty());
  }
  EXPECT_TRUE(configured(0, "crm"));
  EXPECT_EQ(revision("crm"), current) << "the registration was not touched";
}

TEST_F(RemoteConnections, AForgetRunsOnTheOwnerAcrossFramesAndItsEndSettlesTheReceipt) {
  const wc::Command crm = command(wc::Connection{"crm", revision("crm"), wc::ConnectionForget{}});
  auto reply = send(wc::CommandControl{crm});
  auto [got, frames] = frames_until_answered(reply);
  ASSERT_TRUE(got);
  const auto& settled = std::get<wc::CommandReceipt>(*got);
  EXPECT_EQ(settled.outcome, wc::Outcome::Completed);
  EXPECT_EQ(settled.detail, "Host application owner operation completed and its metadata persistence settled");
  EXPECT_FALSE(configured(0, "crm"));
  EXPECT_TRUE(app->remote_host.external_outcomes().empty());

  // The owner is still working when the viewer's authority ends: the request waits for the
  // owner's end, records it, and only then tells the viewer to reconcile through the receipt.
  const wc::Command erp = command(wc::Connection{"erp", revision("erp"), wc::ConnectionForget{}});
  auto held_reply = send(wc::CommandControl{erp});
  ASSERT_TRUE(frames_until([&] { return held_->started.load(); }));
  ASSERT_EQ(app->remote_host.in_flight_owner_calls().size(), 1u);
  network.revoked.insert(session.get());
  for (int i = 0; i < 20; ++i) frame();
  EXPECT_FALSE(answered(held_reply)) << "answered while the owner still works";
  EXPECT_EQ(phone().receipt(app->managers.state(), erp.id)->outcome, wc::Outcome::Executing);
  held_->hold = false;
  auto [late, more] = frames_until_answered(held_reply);
  ASSERT_TRUE(late);
  EXPECT_EQ(std::get<wc::CommandRefused>(*late).detail, expired_text);
  const wc::Receipt* stored = phone().receipt(app->managers.state(), erp.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->outcome, wc::Outcome::Completed);
  EXPECT_FALSE(configured(0, "erp"));
  EXPECT_TRUE(app->remote_host.in_flight_owner_calls().empty());
}

// --- a host killed while its operation runs ---

constexpr std::string_view killed_flag = "--killed-request-loop";

TEST_F(RemoteCommands, AHostKilledWhileItsOperationRunsAnswersUncertainAfterARestart) {
  const wc::Command sent = command(roles(graph::Specialty::Builder));
  const std::string before = summary();
  const std::filesystem::path state_path = manager_store::manager_state_path().value();
  close_app();

  // The host is this test program started again: a process of its own with its own manager store
  // and writer thread, whose operation kills it once the command is executing on disk.
  base::process::SpawnOptions options;
  options.program = std::filesystem::read_symlink("/proc/self/exe").string();
  options.args = {std::string(killed_flag), state_path.string(), settings_path.string(),
                  wc::compact_command(sent).value()};
  options.stdout_mode = base::process::Stdio::Inherit;
  options.stderr_mode = base::process::Stdio::Inherit;
  auto child = base::process::spawn(options);
  ASSERT_TRUE(child) << child.error();
  auto ended = child->wait_for(120s);
  ASSERT_TRUE(ended && *ended) << "the killed host did not end";
  ASSERT_EQ((*ended)->signal, SIGKILL) << (*ended)->describe();

  open();
  app->remote_host.attach_network(&network);
  auto reply = send(wc::CommandControl{sent});
  auto [got, frames] = frames_until_answered(reply);
  ASSERT_TRUE(got);
  const auto& settled = std::get<wc::CommandReceipt>(*got);
  EXPECT_EQ(settled.outcome, wc::Outcome::Uncertain);
  EXPECT_EQ(settled.detail, "Host restarted before the operation result was committed; reconcile before retrying");
  EXPECT_EQ(summary(), before) << "never run after the restart";
}

// The killed host's own view of the application: its settings, its manager host, and an
// executor that dies while the operation runs, after the executing receipt is on disk.
class KilledHost final : public rh::Host {
 public:
  KilledHost(storage::Settings settings, manager_runtime::Managers& managers)
      : settings_(std::move(settings)), managers_(managers) {}
  const storage::Settings& settings() const override { return settings_; }
  manager_runtime::Managers& managers() override { return managers_; }
  documents::Scope scope() const override { return {}; }
  std::optional<std::uint64_t> console_identity(std::uint64_t) const override { return std::nullopt; }
  wc::ExternalResult execute_remote_effect(base::WorkspaceId, const wc::Action&) override {
    const wc::Receipt& executing = managers_.saved().remote_commands[managers_.saved().remote_commands.size() - 1];
    if (executing.outcome == wc::Outcome::Executing) raise(SIGKILL);
    return wc::EffectFailure::refused("the executing receipt was not on disk");
  }

 private:
  storage::Settings settings_;
  manager_runtime::Managers& managers_;
};

}  // namespace

std::optional<int> run_killed_loop_mode(const std::vector<std::string>& args) {
  if (args.size() != 5 || args[1] != killed_flag) return std::nullopt;
  auto settings = storage::Settings::load_with_migration_from(args[3]);
  auto sent = wc::read_command(args[4]);
  if (!settings || !sent) return 3;
  manager_runtime::Managers managers = manager_runtime::Managers::load_from(std::filesystem::path(args[2]), true);
  KilledHost host(std::move(settings->settings), managers);
  const wc::HumanContext context{"account-7", "phone", "remote-w", "host-1", host.settings().workspaces[0].id,
                                 agent_status::now_ms() + 600'000};
  ScriptedNetwork network;
  auto reply = network.send(wc::CommandControl{*sent}, context, make_session());
  rh::RequestLoop loop;
  loop.attach_network(&network);
  loop.load_ledger_key([] { return wc::LedgerKey::generate(); });
  for (int round = 0; round < 200; ++round) {
    loop.poll(host);
    managers.tick(agent_status::now_ms() / 1000);
    managers.wait_for_saves(5s);
    managers.tick(agent_status::now_ms() / 1000);
    std::this_thread::sleep_for(5ms);
  }
  return 4;
}

}  // namespace remote_host_test
