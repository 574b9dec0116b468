// One device's remote workspace sessions as a process of its own, for the session tests: the real
// workspace network polled by a small frame loop, over the real gateway client and real WebRTC.
//
//   network_peer host|viewer AUTHORITY_PEM DEVICE_ID WORKSPACE_ID PROFILE_DIR
//
// The gateway is the one named by "VERLITH_WORKSPACE_GATEWAY_URL", trusted through the PEM
// authority; the ICE configuration comes from the environment as in the program. The device key
// lives in PROFILE_DIR ("device-key.json", made on the first start), so a restarted process is the
// same device. The process prints {"event":"device","device":{...}} (the seed record the driver
// enrols with the service) and waits for any line on standard input before it starts hosting.
//
// The host publishes WORKSPACE_ID as local workspace 7 with one room (group 1), and serves the
// viewers' requests as the application's request loop would: document samples from a real
// publisher of the "workspace" document (samples of any other document refused with an error
// text), commands answered with a completed receipt. Lines in:
//   {"room":"NAME"}   renames the room and publishes {"room":"NAME"} as the workspace document
// Lines out: {"event":"hosting"} once the host worker runs; {"event":"command","id":...} for each
// command served.
//
// The viewer sees WORKSPACE_ID online on the device "dev-host…" named by "NETWORK_PEER_HOST_DEVICE",
// opens its view, subscribes to the workspace document once connected, and prints
//   {"event":"view","status":...,"room":...|null,"document":...|null,"replies":{id:outcome}}
// whenever any of these changed. Lines in: {"submit":"TEXT"} sends a message command, answered by
// {"event":"submitted","id":...} or {"event":"submit_failed","error":...}.

#include <boost/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../gateway_test_support.hpp"
#include "../network_directory.hpp"
#include "base/fs/file.hpp"
#include "manager_state/snapshot.hpp"
#include "workspace_document_sync/publisher.hpp"
#include "workspace_network/workspace_network.hpp"

namespace {

namespace json = boost::json;
namespace wn = workspace_network;
namespace wd = workspace_discovery;
namespace wc = workspace_commands;
namespace rep = workspace_replication::documents;
namespace persistence = workspace_discovery_persistence;
using namespace std::chrono_literals;

constexpr auto frame = 20ms;
constexpr base::WorkspaceId local_workspace{7};
constexpr std::string_view account_token = "token-network-peers";
constexpr std::string_view not_published = "This host publishes only the workspace document";

void say(const json::object& line) {
  std::string text = json::serialize(line);
  text.push_back('\n');
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Standard input, read on a thread of its own so the frame loop never waits for it.
class Input {
 public:
  Input() {
    std::thread([this] {
      std::string line;
      while (std::getline(std::cin, line)) push(std::move(line));
      push(std::nullopt);
    }).detach();
  }
  // The next line; none while nothing came. `closed` turns true at the end of input.
  std::optional<json::object> next(bool& closed) {
    std::lock_guard lock(mutex_);
    if (lines_.empty()) return std::nullopt;
    auto line = std::move(lines_.front());
    lines_.pop_front();
    if (!line) {
      closed = true;
      return std::nullopt;
    }
    json::error_code ec;
    json::value value = json::parse(*line, ec);
    if (ec || !value.is_object()) return json::object{};
    return value.as_object();
  }

 private:
  void push(std::optional<std::string> line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::deque<std::optional<std::string>> lines_;
};

// The device key of this profile: read back when it exists, made and kept otherwise.
std::optional<persistence::DeviceIdentityMaterial> profile_key(const std::filesystem::path& profile) {
  const auto path = profile / "device-key.json";
  if (std::filesystem::exists(path)) {
    auto stored = base::fs::read_bounded(path, persistence::max_device_key_bytes * 4);
    if (!stored) return std::nullopt;
    auto material = persistence::read_device_identity(
        std::span(reinterpret_cast<const std::uint8_t*>(stored->data()), stored->size()));
    if (!material) return std::nullopt;
    return std::move(*material);
  }
  auto made = persistence::generate_device_identity();
  if (!made) return std::nullopt;
  auto payload = persistence::write_device_identity(*made);
  if (!payload) return std::nullopt;
  std::filesystem::create_directories(profile);
  const std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
  if (!base::fs::write_atomic(path, text)) return std::nullopt;
  return made;
}

rep::Json room_document(std::string_view room) {
  return *rep::Json::parse(*base::json::to_compact(base::json::Value(base::json::Object{{"room", std::string(room)}})));
}

// The application's request loop, as far as these sessions need it.
struct Owner {
  rep::Publisher publisher;

  void serve(wn::WorkspaceNetwork& network) {
    while (auto request = network.take_request()) {
      if (!request->current(network)) continue;  // dropped unanswered: the server answers for it
      if (auto* sync = std::get_if<wn::SyncRequest>(&request->control)) {
        const auto* sample = std::get_if<rep::request::Sample>(&sync->request);
        if (!sample) continue;
        // The viewer also follows the notifications and manager documents, which this host does
        // not publish: their samples are refused. Another document's batch would be refused by
        // the viewer's replica, and the fourth such refusal ends the viewer's session.
        if (sample->document != publisher.document()) {
          request->answer(wn::SyncSample{sync->id, base::fail(std::string(not_published))});
          continue;
        }
        auto batch = publisher.prepare(sample->cursor, sample->lower, sample->history);
        request->answer(wn::SyncSample{sync->id, std::move(batch)});
      } else if (auto* command = std::get_if<wc::CommandControl>(&request->control)) {
        say({{"event", "command"}, {"id", command->command.id}});
        request->answer(wc::CommandReceipt{command->command.id, wc::Outcome::Completed, "done"});
      } else if (auto* query = std::get_if<wc::ReceiptQuery>(&request->control)) {
        request->answer(wc::CommandReceipt{query->id, wc::Outcome::Completed, "done"});
      } else if (auto* read = std::get_if<wc::ReadControl>(&request->control)) {
        auto page = workspace_document::page(read->request, publisher.root().compact());
        if (page) request->answer(wc::DocumentPage{read->id, std::move(*page)});
        else request->answer(wc::DocumentRefused{read->id, page.error()});
      }
    }
  }
};

// A receipt's outcome as it travels ("completed", …); "refused" for a refusal.
std::string outcome_text(const wc::Reply& reply) {
  if (std::holds_alternative<wc::CommandRefused>(reply)) return "refused";
  auto text = wc::write_reply(reply);
  if (!text) return "unwritable";
  json::error_code ec;
  json::value value = json::parse(*text, ec);
  if (ec || !value.is_object() || !value.as_object().contains("outcome")) return "other";
  return std::string(value.as_object().at("outcome").as_string());
}

json::object view_line(const wn::RemoteView& view, const workspace_document::Document& document) {
  json::object line{{"event", "view"}, {"status", view.status}, {"room", nullptr}, {"document", nullptr}};
  if (auto room = view.records->find("room:1"); room != view.records->end())
    line["room"] = std::get<workspace_replication::record::Room>(room->second).name;
  if (auto value = view.documents.find(document.key()); value != view.documents.end() && value->second)
    line["document"] = *base::json::to_compact(*value->second);
  json::object replies;
  for (const auto& [id, reply] : view.replies) replies[id] = outcome_text(reply);
  line["replies"] = std::move(replies);
  return line;
}

int run(bool host, const std::string& authority, const std::string& device_id, const std::string& workspace,
        const std::filesystem::path& profile) {
  auto key = profile_key(profile);
  if (!key) {
    say({{"event", "failed"}, {"error", "no device key"}});
    return 1;
  }
  auto server_clock = std::make_shared<remote_transport::ServerClockSlot>();
  server_clock->store(remote_transport::ServerClock{base::wall_ms(), base::mono_now()});
  gateway_test::SignedInAccount account{std::string(account_token)};
  const std::string incarnation = "inc-" + device_id;
  std::vector<std::pair<base::WorkspaceId, std::string>> published;
  if (host) published.emplace_back(local_workspace, workspace);
  network_test::Directory discovery;
  discovery.identity = wd::WorkspaceDeviceAuthority{
      std::make_shared<const persistence::DeviceIdentityMaterial>(std::move(*key)),
      device_id, incarnation, published, account.authority(), server_clock};
  if (!host) {
    const char* host_device = std::getenv("NETWORK_PEER_HOST_DEVICE");
    discovery.devices_ = {wd::DiscoveryDevice{host_device ? host_device : "dev-host",
                                              "Host",
                                              {wd::DiscoveryWorkspace{workspace, "Remote", wd::DiscoveryPresence::Online}},
                                              false,
                                              wd::DiscoveryPresence::Online}};
  }
  const auto& public_key = discovery.identity->device_key_material->public_key;
  json::object seed{{"id", device_id},
                    {"displayName", device_id},
                    {"publicKey", base::base64url_encode(std::string_view(
                                      reinterpret_cast<const char*>(public_key.data()), public_key.size()))},
                    {"incarnation", incarnation}};
  say({{"event", "device"}, {"device", std::move(seed)}});

  Input input;
  bool closed = false;
  for (;;) {
    if (input.next(closed) || closed) break;
    std::this_thread::sleep_for(frame);
  }
  if (closed) return 0;

  wn::NetworkOptions options;
  options.seams.gateway.trust_anchors = authority;
  auto owned = std::make_unique<wn::WorkspaceNetwork>(std::move(options));
  wn::WorkspaceNetwork& network = *owned;
  manager::ManagerSnapshot records;
  records.groups.push_back(manager::GroupRecord{base::GroupId(1), local_workspace, "Lobby"});
  std::uint64_t revision = 1;
  const workspace_document::Document document{workspace_document::surface::Workspace{}};
  Owner owner{rep::Publisher({workspace, incarnation}, "epoch-" + incarnation, document)};
  base::ignore(owner.publisher.value(room_document("Lobby")));

  bool hosting = false;
  bool subscribed = false;
  std::string last_line;
  while (!closed) {
    while (auto line = input.next(closed)) {
      if (auto* room = line->if_contains("room")) {
        const std::string name(room->as_string());
        records.groups = {manager::GroupRecord{base::GroupId(1), local_workspace, name}};
        ++revision;
        base::ignore(owner.publisher.value(room_document(name)));
      } else if (auto* text = line->if_contains("submit")) {
        auto id = network.submit(wc::Message{base::AgentId(3), 1, std::string(text->as_string())});
        if (id) say({{"event", "submitted"}, {"id", *id}});
        else say({{"event", "submit_failed"}, {"error", id.error()}});
      }
    }
    if (host) owner.serve(network);
    network.poll(discovery, revision, records);
    if (network.hosting() && !hosting) {
      hosting = true;
      if (host) say({{"event", "hosting"}});
    }
    if (!host) {
      if (network.hosting() && network.view().remote_workspace_id.empty()) network.open_view(workspace, "Remote");
      const wn::RemoteView view = network.view();
      if (view.connected() && !subscribed) {
        if (auto asked = network.request_document(document); asked) subscribed = true;
        else say({{"event", "subscribe_failed"}, {"error", asked.error()}});
      }
      std::string line = json::serialize(view_line(view, document));
      if (line != last_line) {
        say(view_line(view, document));
        last_line = std::move(line);
      }
    }
    std::this_thread::sleep_for(frame);
  }
  // The network's threads end before the program does, as the application's do.
  const wn::ThreadsEnd end = network.threads_end();
  owned.reset();
  end.wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (std::string_view(argv[1]) != "host" && std::string_view(argv[1]) != "viewer")) {
    std::fputs("usage: network_peer host|viewer AUTHORITY_PEM DEVICE_ID WORKSPACE_ID PROFILE_DIR\n", stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  return run(std::string_view(argv[1]) == "host", argv[2], argv[3], argv[4], argv[5]);
}
