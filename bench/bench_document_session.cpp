// A whole-document reset through one viewer session in process: the owner's prepared batch of a
// document near the 32 MiB bound goes from the per-viewer host server as packets to the viewer's
// document client, which assembles, checks and applies it to its replica and publishes the value
// into the view. Reported: megabytes of document per second over the whole path.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "workspace_commands/messages.hpp"
#include "workspace_document_sync/publisher.hpp"
#include "workspace_network/document_client.hpp"
#include "workspace_network/document_server.hpp"

namespace {

namespace ds = workspace_network::document_server;
namespace dc = workspace_network::document_client;
namespace wc = workspace_commands;
namespace rep = workspace_replication::documents;
using remote_transport::Lane;

const workspace_replication::StreamBinding binding{"rw-1", "inc-1"};

// The channel pair's host-to-viewer direction: each message goes straight to the viewer's client.
struct Wire final : ds::Transport {
  dc::Client* client = nullptr;
  dc::ViewRef* view = nullptr;
  bool host_only = false;
  bool send(Lane, std::string message, bool) override {
    if (message.starts_with("VLD1"))
      return host_only || client->packet(message, *view) != dc::Outcome::Failed;
    if (auto reply = wc::read_reply(message)) client->response(*reply, *view);
    return true;
  }
};

struct Desk final : ds::Host {
  Desk() {
    auto [tx, rx] = base::bounded<ds::Handover>(32);
    sender = std::move(tx);
    receiver = std::move(rx);
  }
  bool hand_over(ds::Handover request) override { return sender.try_send(std::move(request)).has_value(); }
  void wake() override {}
  bool authority_current() const override { return true; }
  std::uint64_t session_expiry_ms() const override { return UINT64_MAX; }
  base::Sender<ds::Handover> sender;
  base::Receiver<ds::Handover> receiver;
};

void reset_through_session(benchmark::State& state, bool host_only) {
  const auto document = *workspace_document::read_document(R"({"surface":"plan","name":"big"})");
  rep::Publisher publisher(binding, "e", document);
  const std::size_t bytes = 30u << 20;
  // Argument 0: many short strings, as a large listing holds them; 1: one long text.
  std::vector<rep::Json> items;
  if (state.range(0) == 0) {
    for (std::size_t i = 0; i < bytes / 64; ++i) items.push_back(*rep::Json::string(std::string(60, 'a' + i % 26)));
  } else {
    items.push_back(*rep::Json::string(std::string(bytes, 't')));
  }
  if (!publisher.value(rep::Json::object({{"items", rep::Json::array(std::move(items))}}))) {
    state.SkipWithError("publish failed");
    return;
  }
  auto batch = publisher.prepare(std::nullopt, std::nullopt, false);
  if (!batch || !*batch) {
    state.SkipWithError("prepare failed");
    return;
  }
  const std::uint64_t text_bytes = publisher.root().encoded_size();

  for (auto _ : state) {
    state.PauseTiming();
    base::TestClock clock;
    std::mutex mutex;
    workspace_network::RemoteView view;
    dc::ViewRef ref{mutex, view};
    dc::Client client(clock);
    client.attach(binding, ref);
    Wire wire;
    wire.client = &client;
    wire.view = &ref;
    wire.host_only = host_only;
    Desk desk;
    ds::Inputs in;
    in.transport = &wire;
    in.host = &desk;
    in.stream = std::make_shared<ds::PublishedStream>(binding);
    in.admission = {"p", "viewer", "host", binding.workspace, binding.host_incarnation};
    in.host_device = "host";
    in.workspace = base::WorkspaceId(1);
    in.clock = &clock;
    ds::Server server(std::move(in));
    bool ok = server.start() && server.receive(*workspace_replication::write_message(
                                    workspace_replication::message::CatchupRequest{binding, UINT64_MAX}));
    workspace_document::Request probe{workspace_document::Document{workspace_document::surface::Workspace{}},
                                      std::nullopt, 0, 1};
    ok = ok && server.receive(*wc::write_control(wc::ReadControl{std::string(wc::document_sync_probe), probe}));
    // The viewer's client follows the document and names its subscription; only that one goes
    // to the host.
    client.intercept(wc::ReadControl{document.key(), {document, std::nullopt, 0, 12288}}, ref);
    for (auto out = client.outgoing(ref); out && !out->empty(); out = client.outgoing(ref)) {
    }
    const auto& slot = client.slots().at(document.key());
    const std::string id = slot.subscription.value_or("none");
    ok = ok && server.receive(*wc::write_control(wc::SyncControl{id, rep::request::Subscribe{document, {}, {}}}));
    ok = ok && server.tick();
    auto request = desk.receiver.try_recv();
    if (!ok || !request) {
      state.SkipWithError("session did not start");
      return;
    }
    base::ignore(request->reply.send(ds::SyncSample{id, **batch}));
    state.ResumeTiming();

    ok = server.answers().has_value();
    while (ok && server.transferring()) ok = server.transfer().has_value();
    if (!ok) {
      state.SkipWithError("transfer failed");
      return;
    }
    state.PauseTiming();
    benchmark::DoNotOptimize(view.documents.size());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_bytes));
}
// The whole path, and its host half alone (the batch written, digested and cut into packets).
void BM_ResetThroughSession(benchmark::State& state) { reset_through_session(state, false); }
void BM_ResetHostHalf(benchmark::State& state) { reset_through_session(state, true); }
BENCHMARK(BM_ResetThroughSession)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ResetHostHalf)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
