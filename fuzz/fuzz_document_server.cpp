// Feeds a host's per-viewer server the messages a viewer might send, after a proper start-up and
// the document-sync probe, interleaved with ticks, the owner's answers (real publishers) and
// packets. Its promises: it never crashes or leaks; once it has ended it sends nothing more; it
// never holds more than nine subscriptions, 4096 used identifiers or 32 outstanding replies; and
// every message it sends is a reply, a record-stream message or a document packet.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "workspace_commands/messages.hpp"
#include "workspace_document_sync/publisher.hpp"
#include "workspace_network/document_server.hpp"
#include "workspace_replication/records.hpp"

namespace {

namespace ds = workspace_network::document_server;
namespace wc = workspace_commands;
namespace rep = workspace_replication::documents;
using remote_transport::Lane;

void require(bool condition) {
  if (!condition) std::abort();
}

const workspace_replication::StreamBinding binding{"rw-1", "inc-1"};

struct Wire final : ds::Transport {
  bool ended = false;
  bool send(Lane, std::string message, bool) override {
    require(!ended);
    const bool known = message.starts_with("VLD1") || wc::read_reply(message).has_value() ||
                       workspace_replication::read_message(message).has_value();
    require(known);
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

// Answers everything handed over: samples from a publisher per document, the rest refused, every
// third request dropped unanswered.
void serve(Desk& desk, std::map<std::string, std::unique_ptr<rep::Publisher>>& publishers, unsigned& count) {
  while (auto next = desk.receiver.try_recv()) {
    if (++count % 3 == 0) continue;
    if (auto* sync = std::get_if<ds::SyncRequest>(&next->control)) {
      const auto* sample = std::get_if<rep::request::Sample>(&sync->request);
      require(sample != nullptr);
      auto& p = publishers[sample->document.key()];
      if (!p) p = std::make_unique<rep::Publisher>(binding, "e", sample->document);
      base::ignore(p->value(rep::Json::unsigned_integer(count)));
      base::ignore(next->reply.send(ds::SyncSample{sync->id, p->prepare(sample->cursor, sample->lower, sample->history)}));
      continue;
    }
    base::ignore(next->reply.send(wc::CommandRefused{"x", "No"}));
  }
}

constexpr std::size_t max_input = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > max_input) return 0;
  base::TestClock clock;
  Wire wire;
  Desk desk;
  auto stream = std::make_shared<ds::PublishedStream>(binding);
  ds::Inputs in;
  in.transport = &wire;
  in.host = &desk;
  in.stream = stream;
  in.admission = {"p", "viewer", "host", binding.workspace, binding.host_incarnation};
  in.host_device = "host";
  in.workspace = base::WorkspaceId(1);
  in.clock = &clock;
  ds::Server server(std::move(in));
  require(server.start().has_value());
  require(server.receive(*workspace_replication::write_message(
                             workspace_replication::message::CatchupRequest{binding, UINT64_MAX}))
              .has_value());
  workspace_document::Request probe{workspace_document::Document{workspace_document::surface::Workspace{}},
                                    std::nullopt, 0, 1};
  require(server.receive(*wc::write_control(wc::ReadControl{std::string(wc::document_sync_probe), probe})).has_value());

  std::map<std::string, std::unique_ptr<rep::Publisher>> publishers;
  unsigned served = 0;
  // Messages are separated by a zero byte; a message of one byte is a command to the driver.
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (server.phase() != ds::Server::Phase::Ended) {
    const std::size_t cut = rest.find('\0');
    const std::string_view message = rest.substr(0, cut);
    if (message.size() == 1) {
      switch (message[0] % 4) {
        case 0: clock.advance(std::chrono::milliseconds(50)); break;
        case 1: clock.advance(std::chrono::seconds(31)); break;
        case 2: serve(desk, publishers, served); break;
        default: break;
      }
      base::ignore(server.step(std::nullopt));
    } else if (!message.empty()) {
      base::ignore(server.step(message));
    }
    require(server.subscriptions().size() <= ds::max_subscriptions);
    require(server.used_subscriptions().size() <= ds::max_used_subscriptions);
    require(server.outstanding() <= ds::max_outstanding);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (server.phase() == ds::Server::Phase::Ended) {
    wire.ended = true;
    require(!server.step(std::nullopt).has_value());
    require(!server.tick().has_value());
  }
  return 0;
}
