// Feeds a viewer's document client the messages a host might send (packets and replies), with
// ticks between them. Its promises: it never crashes or leaks; it never queues more than 32
// controls, follows more than 16 documents or keeps more than nine subscriptions; a control it
// hands out is one a host reads; and a subscription identifier is never handed out twice.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "workspace_commands/messages.hpp"
#include "workspace_network/document_client.hpp"

namespace {

namespace dc = workspace_network::document_client;
namespace wc = workspace_commands;
namespace rep = workspace_replication::documents;

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::size_t max_input = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > max_input) return 0;
  base::TestClock clock;
  dc::Client client(clock);
  std::mutex mutex;
  workspace_network::RemoteView view;
  dc::ViewRef ref{mutex, view};
  client.attach({"rw-1", "inc-1"}, ref);
  std::set<std::string> subscribed;

  auto tick = [&] {
    auto out = client.outgoing(ref);
    if (!out) return false;
    require(out->size() <= dc::per_call);
    for (const wc::ClientControl& control : *out) {
      auto text = wc::write_control(control);
      require(text && wc::read_control(*text));
      if (const auto* sync = std::get_if<wc::SyncControl>(&control))
        if (std::holds_alternative<rep::request::Subscribe>(sync->request)) require(subscribed.insert(sync->id).second);
    }
    return true;
  };

  // Records: a byte 0 moves the clock by the next byte times 50 ms and ticks; any other byte is
  // followed by a two-byte length and that many bytes of one message from the host.
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  bool failed = false;
  while (!failed && rest.size() >= 2) {
    if (rest[0] == 0) {
      clock.advance(std::chrono::milliseconds(static_cast<std::uint8_t>(rest[1]) * 50));
      rest.remove_prefix(2);
      failed = !tick();
    } else {
      if (rest.size() < 3) break;
      const std::size_t length = static_cast<std::uint8_t>(rest[1]) << 8 | static_cast<std::uint8_t>(rest[2]);
      rest.remove_prefix(3);
      const std::string_view message = rest.substr(0, length);
      rest.remove_prefix(message.size());
      dc::Outcome outcome = client.packet(message, ref);
      if (outcome == dc::Outcome::NotHandled) {
        if (auto reply = wc::read_reply(message)) outcome = client.response(*reply, ref);
      }
      failed = outcome == dc::Outcome::Failed || !tick();
    }
    require(client.queued().size() <= dc::max_queued);
    require(client.slots().size() <= dc::max_slots);
    std::size_t active = 0;
    for (const auto& [key, slot] : client.slots()) active += slot.subscription.has_value();
    require(active <= dc::max_active);
  }
  return 0;
}
