#pragma once
// One viewer session of a published workspace, in process: the per-viewer host server and the
// viewer's document client joined by a channel pair that carries the real wire text, the host's
// bounded request channel served by an owner whose documents are real publishers, and a test
// clock that moves only when told.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "manager_state/snapshot.hpp"
#include "workspace_commands/messages.hpp"
#include "workspace_document/document.hpp"
#include "workspace_document_sync/publisher.hpp"
#include "workspace_document_wire/document_wire.hpp"
#include "workspace_network/document_client.hpp"
#include "workspace_network/document_server.hpp"
#include "workspace_replication/records.hpp"

namespace document_session_support {

using namespace std::chrono_literals;
namespace ds = workspace_network::document_server;
namespace dc = workspace_network::document_client;
namespace wc = workspace_commands;
namespace rep = workspace_replication::documents;
namespace msg = workspace_replication::message;
using remote_transport::Lane;
using workspace_document::Document;
using workspace_replication::StreamBinding;
using workspace_replication::StreamMessage;

inline Document doc(std::string_view text) { return *workspace_document::read_document(text); }
inline rep::Json json(std::string_view text) { return *rep::Json::parse(text); }
inline const StreamBinding binding{"rw-1", "inc-1"};

// One direction of the channel pair: whole messages with their lanes, in order sent.
struct Wire final : ds::Transport {
  std::deque<std::pair<Lane, std::string>> messages;
  bool broken = false;
  bool send(Lane lane, std::string message, bool) override {
    if (broken) return false;
    messages.emplace_back(lane, std::move(message));
    return true;
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (auto& [lane, text] : messages) out.push_back(std::move(text));
    messages.clear();
    return out;
  }
  std::deque<std::pair<Lane, std::string>> take_with_lanes() { return std::exchange(messages, {}); }
};

// The host side as the server sees it: a real bounded host-request channel, the wake hook, the
// sign-in authority and the session gate.
struct Desk final : ds::Host {
  explicit Desk(std::size_t capacity = 32) {
    auto [tx, rx] = base::bounded<ds::Handover>(capacity);
    sender = std::move(tx);
    receiver = std::move(rx);
  }
  bool hand_over(ds::Handover request) override { return sender.try_send(std::move(request)).has_value(); }
  void wake() override { ++wakes; }
  bool authority_current() const override { return current; }
  std::uint64_t session_expiry_ms() const override { return expiry_ms; }

  base::Sender<ds::Handover> sender;
  base::Receiver<ds::Handover> receiver;
  int wakes = 0;
  bool current = true;
  std::uint64_t expiry_ms = 0;
};

// The owner's user-interface thread: samples come from real publishers (one per document key,
// filled by `publish`), commands are answered with a completed receipt, reads with pages of the
// document's compact text. `hold` keeps requests unanswered instead.
struct Owner {
  std::map<std::string, std::unique_ptr<rep::Publisher>> publishers;
  std::vector<ds::Handover> held;
  bool hold = false;
  // Overrides the answer to a sample of a document key.
  std::map<std::string, std::function<ds::Answer(const ds::SyncRequest&)>> sample_answers;
  std::vector<ds::Handover> served;  // copies of what was served (without reply channels)
  std::vector<rep::request::Sample> samples;

  rep::Publisher& publisher(const Document& document) {
    auto& p = publishers[document.key()];
    if (!p) p = std::make_unique<rep::Publisher>(binding, "epoch-1", document);
    return *p;
  }
  void publish(const Document& document, std::string_view value) {
    ASSERT_TRUE(publisher(document).value(json(value)));
  }

  void serve(Desk& desk) {
    while (auto next = desk.receiver.try_recv()) {
      if (hold) {
        held.push_back(std::move(*next));
        continue;
      }
      answer(std::move(*next));
    }
  }

  void answer(ds::Handover request) {
    if (auto* sync = std::get_if<ds::SyncRequest>(&request.control)) {
      const auto& sample = std::get<rep::request::Sample>(sync->request);
      samples.push_back(sample);
      const std::string key = sample.document.key();
      if (auto custom = sample_answers.find(key); custom != sample_answers.end()) {
        base::ignore(request.reply.send(custom->second(*sync)));
        return;
      }
      auto batch = publisher(sample.document).prepare(sample.cursor, sample.lower, sample.history);
      base::ignore(request.reply.send(ds::SyncSample{sync->id, std::move(batch)}));
      return;
    }
    if (auto* command = std::get_if<wc::CommandControl>(&request.control)) {
      base::ignore(request.reply.send(wc::CommandReceipt{command->command.id, wc::Outcome::Completed, "done"}));
      return;
    }
    if (auto* query = std::get_if<wc::ReceiptQuery>(&request.control)) {
      base::ignore(request.reply.send(wc::CommandReceipt{query->id, wc::Outcome::Queued, "queued"}));
      return;
    }
    const auto& read = std::get<wc::ReadControl>(request.control);
    const std::string text = publisher(read.request.document).root().compact();
    auto page = workspace_document::page(read.request, text);
    if (page) base::ignore(request.reply.send(wc::DocumentPage{read.id, std::move(*page)}));
    else base::ignore(request.reply.send(wc::DocumentRefused{read.id, page.error()}));
  }
};

// The viewer end: the document client and its view, with the smallest session loop around it
// (packets and replies to the client first, the rest kept for the test to read).
struct Viewer {
  explicit Viewer(const base::Clock& clock) : client(clock) {}
  dc::ViewRef view_ref() { return dc::ViewRef{mutex, view}; }

  dc::Client client;
  std::mutex mutex;
  workspace_network::RemoteView view;
  std::vector<wc::Reply> replies;  // replies the client left to the session loop
  std::vector<StreamMessage> stream;
  std::vector<std::string> to_host;
  bool failed = false;

  void receive(const std::string& text) {
    // The host's dictation replies are kept as the view's events, unread.
    if (text.size() >= 19 && text.starts_with(R"({"dictation_reply":)")) {
      if (auto event = base::json::parse(text)) {
        std::lock_guard lock(mutex);
        view.push_event(std::move(*event));
      }
      return;
    }
    const dc::Outcome packet = client.packet(text, view_ref());
    if (packet == dc::Outcome::Failed) failed = true;
    if (packet != dc::Outcome::NotHandled) return;
    if (auto reply = wc::read_reply(text)) {
      const dc::Outcome outcome = client.response(*reply, view_ref());
      if (outcome == dc::Outcome::Failed) failed = true;
      if (outcome == dc::Outcome::NotHandled) replies.push_back(std::move(*reply));
      return;
    }
    auto message = workspace_replication::read_message(text);
    ASSERT_TRUE(message) << text;
    stream.push_back(std::move(*message));
  }
  void tick() {
    auto out = client.outgoing(view_ref());
    if (!out) {
      failed = true;
      return;
    }
    for (const wc::ClientControl& control : *out) to_host.push_back(*wc::write_control(control));
  }
  // A control queued by the page: through the client's intercept, then to the host.
  void queue(const wc::ClientControl& control) {
    const dc::Outcome outcome = client.intercept(control, view_ref());
    if (outcome == dc::Outcome::Failed) failed = true;
    if (outcome == dc::Outcome::NotHandled) to_host.push_back(*wc::write_control(control));
  }
  std::shared_ptr<const base::json::Value> value(const Document& document) {
    std::lock_guard lock(mutex);
    auto found = view.documents.find(document.key());
    return found == view.documents.end() ? nullptr : found->second;
  }
  std::string compact(const Document& document) {
    auto v = value(document);
    return v ? *base::json::to_compact(*v) : "absent";
  }
};

inline wc::ClientControl probe(std::string_view id = wc::document_sync_probe, std::string_view surface = "workspace") {
  workspace_document::Request request{doc(R"({"surface":")" + std::string(surface) + "\"}"), std::nullopt, 0, 1};
  return wc::ReadControl{std::string(id), std::move(request)};
}

inline std::string catchup(const StreamBinding& b = binding, std::uint64_t cursor = UINT64_MAX) {
  return *workspace_replication::write_message(msg::CatchupRequest{b, cursor});
}

inline std::string type_of(const std::string& text) {
  auto value = base::json::parse(text);
  if (!value || !value->is_object()) return text.starts_with("VLD1") ? "packet" : "?";
  const base::json::Value* type = value->as_object().if_contains("type");
  return type && type->is_string() ? std::string(type->as_string()) : "?";
}

// Several sessions of one host: the host-request channel they all hand over to and the shares of
// it among them.
struct Host {
  std::shared_ptr<Desk> desk = std::make_shared<Desk>();
  std::shared_ptr<ds::RequestShares> shares = std::make_shared<ds::RequestShares>();
};

// One admitted session: server, viewer, owner and the clock; alone, or as one of a host's sessions
// from a viewer device of its own.
struct Session {
  base::TestClock clock;
  Wire to_viewer;
  std::shared_ptr<Desk> desk_held;
  Desk& desk;
  Owner owner;
  std::shared_ptr<ds::PublishedStream> stream = std::make_shared<ds::PublishedStream>(binding);
  std::shared_ptr<ds::Resamples> resamples = std::make_shared<ds::Resamples>();
  std::unique_ptr<ds::Server> server;
  Viewer viewer{clock};

  explicit Session(std::size_t desk_capacity = 32, std::string destination = "host-dev",
                   ds::Dictation* dictation = nullptr)
      : Session(std::make_shared<Desk>(desk_capacity), nullptr, "viewer-dev", std::move(destination), dictation) {}
  Session(const Host& host, std::string device) : Session(host.desk, host.shares, std::move(device), "host-dev") {}
  Session(std::shared_ptr<Desk> shared_desk, std::shared_ptr<ds::RequestShares> shares, std::string device,
          std::string destination, ds::Dictation* dictation = nullptr)
      : desk_held(std::move(shared_desk)), desk(*desk_held) {
    desk.expiry_ms = clock.now_ms() + 3'600'000;
    ds::Inputs in;
    in.transport = &to_viewer;
    in.host = &desk;
    in.stream = stream;
    in.shares = std::move(shares);
    in.admission = {"person", std::move(device), std::move(destination), binding.workspace, binding.host_incarnation};
    in.host_device = "host-dev";
    in.workspace = base::WorkspaceId(7);
    in.clock = &clock;
    in.dictation = dictation;
    in.on_answer = [this] { ++answers_arrived; };
    in.resamples = resamples;
    server = std::make_unique<ds::Server>(std::move(in));
  }
  int answers_arrived = 0;  // the host loop's wake-up on each answer

  bool ended() const { return server->phase() == ds::Server::Phase::Ended; }

  // The start-up exchange and the document-sync probe, as a viewer sends them.
  void admit(bool with_probe = true) {
    ASSERT_TRUE(server->start());
    viewer.client.attach(binding, viewer.view_ref());
    ASSERT_TRUE(server->receive(catchup()));
    if (with_probe) viewer.to_host.push_back(*wc::write_control(probe()));
    pump();
    // Samples are taken one a tick, which needs the clock to move.
    advance(300ms);
  }

  // Sends the viewer's messages to the server one by one, serves the owner, delivers the host's
  // messages to the viewer and lets the viewer tick, until nothing moves (the clock stands).
  void pump(int rounds = 64) {
    for (int i = 0; i < rounds && !ended(); ++i) {
      bool moved = false;
      auto outbound = std::exchange(viewer.to_host, {});
      for (const std::string& text : outbound) {
        moved = true;
        if (!server->step(text)) return;
      }
      host_turn();
      if (ended()) return;
      for (std::string& text : to_viewer.take()) {
        moved = true;
        viewer.receive(text);
      }
      viewer.tick();
      if (!moved && viewer.to_host.empty()) return;
    }
  }

  // Moves the clock in ticks, pumping after each.
  void advance(std::chrono::milliseconds span) {
    for (auto passed = 0ms; passed < span && !ended(); passed += ds::tick_interval) {
      clock.advance(ds::tick_interval);
      pump();
    }
  }

  // The start-up exchange and the probe sent by hand, for tests that speak the viewer's side of the
  // subscriptions themselves; what the host sent so far is dropped.
  void raw_admit(bool with_probe = true) {
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(server->receive(catchup()));
    if (with_probe) ASSERT_TRUE(server->step(*wc::write_control(probe())));
    to_viewer.messages.clear();
  }

  // Runs the host alone for a span, tick by tick: the owner serves, the server sends; nothing is
  // delivered to the viewer.
  void run_host(std::chrono::milliseconds span) {
    for (auto passed = 0ms; passed < span && !ended(); passed += ds::tick_interval) {
      clock.advance(ds::tick_interval);
      host_turn();
    }
  }
  void host_turn() {
    do {
      owner.serve(desk);
      if (!server->step(std::nullopt)) return;
      owner.serve(desk);
      if (!server->answers()) return;
    } while (server->transferring());
  }

  // The batches in the packets the host sent (assembled as a viewer would), in order; the other
  // messages stay.
  std::vector<workspace_replication::document_wire::Delivery> deliveries() {
    std::vector<workspace_replication::document_wire::Delivery> out;
    std::deque<std::pair<Lane, std::string>> rest;
    for (auto& [lane, text] : to_viewer.messages) {
      if (!text.starts_with("VLD1")) {
        rest.emplace_back(lane, std::move(text));
        continue;
      }
      auto got = assembly.accept(text, clock.now_mono());
      EXPECT_TRUE(got) << (got ? "" : got.error());
      if (got && *got) out.push_back(std::move(**got));
    }
    to_viewer.messages = std::move(rest);
    return out;
  }
  workspace_replication::document_wire::Assembly assembly;

  // Sends one raw control text from the viewer straight to the server.
  base::Status send(const wc::ClientControl& control) { return server->step(*wc::write_control(control)); }
  std::vector<std::string> sent_types() {
    std::vector<std::string> out;
    for (auto& [lane, text] : to_viewer.messages) out.push_back(type_of(text));
    return out;
  }
};

}  // namespace document_session_support
