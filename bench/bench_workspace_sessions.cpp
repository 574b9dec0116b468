// A change on the host to the new value in each viewer's replica: one host network and 1, 4 or 16
// viewer networks (one device each) in one process, finding each other through the loopback
// gateway of the discovery service. The sessions run over the in-process channel pair of the
// tests, not WebRTC: the session logic, the per-viewer document servers and the viewers' document
// clients are the product's, only the data channel is a pair of in-memory queues.
//
// The benchmark is the frame loop of every network: once a frame (16 ms) it polls them, asks for
// the workspace document in each viewer as the remote page does, and serves the host's requests
// as the request loop does, answering each owner sample from a publisher per document. A change
// is a new value published for the workspace document; its latency, per viewer, runs
// from the publication to the first look (every millisecond between frames) that finds the new
// value in the viewer's `RemoteView::documents`. Each run makes a fixed number of changes, spaced
// by varying pauses so that they fall at every point of the servers' sampling, and every wait is
// bounded. Reported: p50 and p99 over all viewers' latencies, in milliseconds ("p50_ms",
// "p99_ms"; the goal is one host tick, 50 ms, and one frame: under 100 ms at p99), and the same
// counted from the owner's answer that carried the change ("delivery_…"). The difference is the
// wait for the server's next sample: a document that was unchanged at its last sample is sampled
// again only after its surface's interval (500 ms for the workspace document).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "manager_state/snapshot.hpp"
#include "network_directory.hpp"
#include "workspace_document_sync/publisher.hpp"
#include "workspace_network/workspace_network.hpp"
#include "workspace_network_support.hpp"

namespace {

using namespace gateway_test;
using namespace network_test;
using namespace std::chrono_literals;
namespace wd = workspace_discovery;
namespace rep = workspace_replication::documents;
namespace wc = workspace_commands;
using Clock = std::chrono::steady_clock;

constexpr auto frame_interval = 16ms;
constexpr int changes_per_run = 40;
constexpr auto change_limit = 5s;
constexpr auto connect_limit = 30s;

const workspace_document::Document workspace_document_of{workspace_document::surface::Workspace{}};

// The host's documents as the owner keeps them: a publisher per followed document (the viewers'
// clients also follow the notifications), of which the workspace document gets a new value per
// change.
struct Owner {
  std::map<std::string, rep::Publisher> publishers;
  std::uint64_t value = 0;
  // When each viewer device's server was first answered with a batch of the current change.
  std::map<std::string, Clock::time_point> answered;

  rep::Json json() const {
    return rep::Json::object({{"name", *rep::Json::string("One")}, {"change", rep::Json::unsigned_integer(value)}});
  }
  base::Result<std::optional<rep::Batch>> sample(const wn::HostRequest& request, const rep::request::Sample& wanted) {
    const std::string key = wanted.document.key();
    auto found = publishers.find(key);
    if (found == publishers.end()) {
      found = publishers.try_emplace(key, request.context.stream_binding(), "e", wanted.document).first;
      const bool followed = key == workspace_document_of.key();
      if (auto set = found->second.value(followed ? json() : rep::Json::object()); !set)
        return base::fail(std::move(set).error());
    }
    auto prepared = found->second.prepare(wanted.cursor, wanted.lower, wanted.history);
    if (prepared && *prepared && key == workspace_document_of.key())
      answered.try_emplace(request.context.device, Clock::now());
    return prepared;
  }
  base::Status change() {
    ++value;
    answered.clear();
    auto found = publishers.find(workspace_document_of.key());
    return found == publishers.end() ? base::ok() : found->second.value(json());
  }
};

// The change number a view's replica of the workspace document holds; none before its first batch.
std::optional<std::uint64_t> replica_change(const wn::RemoteView& view) {
  auto found = view.documents.find(workspace_document_of.key());
  if (found == view.documents.end() || !found->second || !found->second->is_object()) return std::nullopt;
  const auto& object = found->second->as_object();
  auto change = object.find("change");
  if (change == object.end()) return std::nullopt;
  const base::json::Value& number = change->value();
  if (number.is_uint64()) return number.as_uint64();
  if (number.is_int64()) return static_cast<std::uint64_t>(number.as_int64());
  return std::nullopt;
}

struct Sessions {
  discovery_test::DiscoveryServer server;
  SignedInAccount account{"token-session-bench"};
  rt::ServerClockRef server_clock = std::make_shared<rt::ServerClockSlot>();
  TestDevice host = make_device("dev-host", account, server_clock);
  std::vector<TestDevice> viewers;
  std::shared_ptr<LinkExchange> exchange = std::make_shared<LinkExchange>();
  manager::ManagerSnapshot records;
  Directory host_discovery;
  std::vector<Directory> viewer_discovery;
  std::unique_ptr<wn::WorkspaceNetwork> host_network;
  std::vector<std::unique_ptr<wn::WorkspaceNetwork>> viewer_networks;
  Owner owner;

  explicit Sessions(std::size_t count) {
    server_clock->store(rt::ServerClock{base::wall_ms(), base::mono_now()});
    std::string devices = seed_device_json(host);
    for (std::size_t i = 0; i < count; ++i) {
      viewers.push_back(make_device("dev-viewer-" + std::to_string(i), account, server_clock));
      devices += "," + seed_device_json(viewers.back());
    }
    server.test("seed", fmt::format(R"({{"devices":[{}],"workspaces":[)"
                                    R"({{"id":"ws-1","hostDeviceId":"dev-host","displayName":"One"}}]}})",
                                    devices));
    records.groups.push_back(manager::GroupRecord{base::GroupId(1), base::WorkspaceId(7), "Lobby"});
    host_discovery.identity = identity(host, {{base::WorkspaceId(7), "ws-1"}});
    host_network = make();
    viewer_discovery.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      viewer_discovery[i].identity = identity(viewers[i], {});
      viewer_discovery[i].devices_ = {wd::DiscoveryDevice{
          "dev-host", "Host", {wd::DiscoveryWorkspace{"ws-1", "One", wd::DiscoveryPresence::Online}}, false,
          wd::DiscoveryPresence::Online}};
      viewer_networks.push_back(make());
    }
  }
  // The networks' threads are detached and end by themselves once stopped; the gateway stays
  // until they did (bounded).
  ~Sessions() {
    host_network.reset();
    viewer_networks.clear();
    for (int i = 0; i < 500 && session_threads() > 0; ++i) std::this_thread::sleep_for(20ms);
  }

  std::string address() const {
    const std::string https = server.address();
    return "wss://" + https.substr(8, https.size() - 9) + std::string(wsc::kGatewayPath);
  }
  wd::WorkspaceDeviceAuthority identity(const TestDevice& device,
                                        std::vector<std::pair<base::WorkspaceId, std::string>> published) {
    return wd::WorkspaceDeviceAuthority{
        std::make_shared<const workspace_discovery_persistence::DeviceIdentityMaterial>(device.identity->device_key),
        device.id, device.incarnation, std::move(published), account.authority(), server_clock};
  }
  std::unique_ptr<wn::WorkspaceNetwork> make() {
    wsc::GatewayOptions gateway;
    gateway.trust_anchors = server.authority();
    gateway.trace_sink = [](std::string_view) {};
    gateway.limits.poll_pace = 20ms;
    gateway.limits.answer = 3s;
    wn::NetworkOptions options;
    options.gateway_address = address();
    options.seams = pair_seams(exchange, gateway, [](std::string_view) {});
    return std::make_unique<wn::WorkspaceNetwork>(std::move(options));
  }

  // One frame: every network polled, then the host's requests served as its request loop does.
  void frame() {
    host_network->poll(host_discovery, 1, records);
    for (std::size_t i = 0; i < viewer_networks.size(); ++i) {
      viewer_networks[i]->poll(viewer_discovery[i], 1, manager::ManagerSnapshot{});
      // The remote page asks for the documents it shows every frame; a refusal is asked again.
      if (viewer_networks[i]->view().connected())
        base::ignore(viewer_networks[i]->request_document(workspace_document_of));
    }
    while (auto request = host_network->take_request()) {
      if (!request->current(*host_network)) continue;
      if (auto* sync = std::get_if<wn::SyncRequest>(&request->control)) {
        base::Result<std::optional<rep::Batch>> result = base::fail(std::string("Only samples are served"));
        if (const auto* wanted = std::get_if<rep::request::Sample>(&sync->request))
          result = owner.sample(*request, *wanted);
        std::string id = sync->id;
        request->answer(wn::SyncSample{std::move(id), std::move(result)});
      } else if (auto* read = std::get_if<wc::ReadControl>(&request->control)) {
        std::string id = read->id;
        request->answer(wc::DocumentRefused{std::move(id), "Only followed documents are served"});
      }
    }
  }

  // Frames until `done` holds after one, within `limit`.
  bool frames_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(frame_interval);
    }
    return false;
  }

  // Every viewer connected, following the workspace document and holding its first value.
  bool connect() {
    frame();
    for (auto& network : viewer_networks) network->open_view("ws-1", "One");
    return frames_until(
        [&] {
          for (const auto& network : viewer_networks)
            if (replica_change(network->view()) != owner.value) return false;
          return true;
        },
        connect_limit);
  }

  // Publishes one change and adds each viewer's latency to `samples` and the part of it after the
  // owner's answer to `delivered`, in milliseconds; false when a viewer did not see it within the
  // limit.
  bool change(std::vector<double>& samples, std::vector<double>& delivered) {
    if (!owner.change()) return false;
    const auto published = Clock::now();
    std::vector<bool> seen(viewer_networks.size(), false);
    std::size_t remaining = viewer_networks.size();
    auto next_frame = published + frame_interval;
    while (remaining > 0) {
      const auto now = Clock::now();
      if (now - published > change_limit) return false;
      if (now >= next_frame) {
        frame();
        next_frame += frame_interval;
      }
      for (std::size_t i = 0; i < viewer_networks.size(); ++i) {
        if (seen[i] || replica_change(viewer_networks[i]->view()) != owner.value) continue;
        seen[i] = true;
        --remaining;
        const auto now_seen = Clock::now();
        samples.push_back(std::chrono::duration<double, std::milli>(now_seen - published).count());
        if (auto answer = owner.answered.find(viewers[i].id); answer != owner.answered.end())
          delivered.push_back(std::chrono::duration<double, std::milli>(now_seen - answer->second).count());
      }
      if (remaining > 0) std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

void BM_HostChangeToViewers(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<double> samples;
  std::vector<double> delivered;
  for (auto _ : state) {
    Sessions sessions(count);
    if (!sessions.connect()) {
      const wn::RemoteView view = sessions.viewer_networks.front()->view();
      std::string errors;
      for (const auto& [key, error] : view.document_errors) errors += "; " + key + ": " + error;
      static std::string message;
      message = "the viewers did not connect and follow the workspace document (" + view.status + errors + ")";
      state.SkipWithError(message.c_str());
      break;
    }
    for (int k = 0; k < changes_per_run; ++k) {
      if (!sessions.change(samples, delivered)) {
        state.SkipWithError("a change did not reach every viewer in time");
        break;
      }
      // Frames run on through a pause of 0 to 600 ms, so the next change lands at another point
      // of the sampling.
      const auto pause = std::chrono::milliseconds((k * 137) % 601);
      sessions.frames_until([] { return false; }, pause);
    }
    // The time shown is the mean latency; the percentiles are the figures to read.
    double sum = 0;
    for (double sample : samples) sum += sample;
    state.SetIterationTime(samples.empty() ? 0.0 : sum / static_cast<double>(samples.size()) / 1000.0);
  }
  bench_support::report_percentiles(state, samples, "ms");
  // The same from the owner's answer on: the per-viewer server's packets, the channel, the
  // viewer's client and its replica, without the wait for the server's next sample.
  std::sort(delivered.begin(), delivered.end());
  if (!delivered.empty()) {
    state.counters["delivery_p50_ms"] = bench_support::percentile(delivered, 0.50);
    state.counters["delivery_p99_ms"] = bench_support::percentile(delivered, 0.99);
  }
  // Changes times viewers.
  state.counters["changes"] = static_cast<double>(samples.size());
}
BENCHMARK(BM_HostChangeToViewers)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
