#pragma once
// The host's side of the user's other devices: once a frame it takes what the viewer sessions
// handed over (owner samples of subscribed documents, paged reads, receipt queries, commands) and
// answers each request through its one-shot reply, or keeps it, in arrival order, for a later
// frame or turn between frames. A command moves through its durable receipt one step at a time:
// admission, then after that save dispatch, then the host operation (run once), then its recorded
// outcome, and only then the reply. Ledger changes wait while the manager host is busy, so every
// step is on disk before the next one starts; the end of each save asks for the next step.
//
// Everything here runs on the user-interface thread; the one worker loads the profile's ledger
// key and reports over a channel.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "base/worker.hpp"
#include "remote_host/host_request.hpp"
#include "remote_host/image_decodes.hpp"
#include "workspace_document/document.hpp"
#include "workspace_sync_owner/sources.hpp"

namespace application_view {
class ConnectionsPart;
}
namespace manager_runtime {
class Managers;
}
namespace storage {
struct Settings;
}

namespace remote_host {

// The one table through which samples and reads build document values.
struct DocumentBuilders {
  // The JSON value of a document of the workspace, or the sentence why not. Its objects' members
  // may stand in any order: the publisher and the read snapshots put them in key order.
  std::function<base::Result<base::json::Value>(base::WorkspaceId, const workspace_document::Document&)> value;
  // The file behind an image document, opened once and checked as opened; none when it resolves
  // to nothing, or to nothing it may read. It is read from its descriptor only.
  std::function<std::optional<image_read::Confined>(base::WorkspaceId, const workspace_document::surface::Image&)>
      image_file;
  // Makes an image document from the confined file it resolved to; runs on a worker. None: the
  // image reader's.
  ImageDecodes::Decode decode_image;
  // The "manager" document in the publisher's form, built after each commit of the manager state
  // from the records that changed; none: `value`'s, converted whole.
  std::function<base::Result<replication::Json>(base::WorkspaceId)> manager;
  // The "terminal" document in the publisher's form, its screen built again only when the
  // terminal's screen changed; none: `value`'s, converted whole.
  std::function<base::Result<replication::Json>(base::WorkspaceId, const workspace_document::surface::Terminal&)>
      terminal;
  // Publishes the structured agent's console into its conversation source.
  std::function<base::Status(base::WorkspaceId, std::uint64_t agent, replication::Publisher&)> publish_console;
};

// What the loop asks of the application.
class Host {
 public:
  virtual ~Host() = default;
  virtual const storage::Settings& settings() const = 0;
  virtual manager_runtime::Managers& managers() = 0;
  // The live agents and terminals by workspace position, for the document scope check.
  virtual replication::Scope scope() const = 0;
  // The process-wide number of the structured agent's console; none when the agent is gone.
  virtual std::optional<std::uint64_t> console_identity(std::uint64_t agent) const = 0;
  // The one executor of workspace actions, shared with the local views and the agents' tools.
  virtual wc::ExternalResult execute_remote_effect(base::WorkspaceId workspace, const wc::Action& action) = 0;
  // The application connections part, which runs the connection actions; none without one.
  virtual application_view::ConnectionsPart* applications() { return nullptr; }
  // The terminal agent's screen as last published: a new one after each publish of its output.
  // None when there is no such terminal.
  virtual std::shared_ptr<const void> terminal_screen(std::uint64_t terminal) const { return nullptr; }
  // Calls `wake` once, from the terminal's own thread, when the terminal agent next publishes new
  // output; nothing when there is no such terminal.
  virtual void wake_on_output(std::uint64_t terminal, std::function<void()> wake) {}
};

// Loads (or makes and stores) the profile's ledger key; runs on a worker.
using LedgerKeyLoader = std::function<base::Result<wc::LedgerKey>()>;

inline constexpr std::size_t max_pending_requests = 32;

// What tells an image document's file apart from its last version: 0 without a file, 1 when its
// metadata cannot be read from its descriptor, else SipHash-1-3 (zero key) of its length and
// modification time.
std::uint64_t image_stamp(const std::optional<image_read::Confined>& file);

class RequestLoop {
 public:
  explicit RequestLoop(const base::Clock& clock = base::system_clock());
  RequestLoop(RequestLoop&&) = delete;
  ~RequestLoop();

  // Starts loading the ledger key on the loop's worker; commands wait for it.
  void load_ledger_key(LedgerKeyLoader loader);
  void set_builders(DocumentBuilders builders) { builders_ = std::move(builders); }
  DocumentBuilders& builders() { return builders_; }
  // The sessions' queue; none while this computer hosts nothing.
  void attach_network(Network* network) { network_ = network; }
  // Asks for a turn between frames (`serve_samples`); called from any thread.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }
  // Tests move the clock of requests and sources by hand; the document sources start over.
  void set_clock(const base::Clock& clock);

  // One frame: intake, then every kept request served once, in arrival order.
  void poll(Host& host);
  // Between frames, when a session handed over a request, a save ended or a watched terminal
  // answered: the document samples and reads are served (one sample a turn, as in a frame), and
  // each command takes the steps of its road that draw nothing (its receipt's changes, once the
  // one before is saved, and a terminal's input); everything else is kept, in arrival order, for
  // the next frame. An idle host serves its viewers without frames, and a command moves on as
  // soon as its last step is on disk.
  void serve_samples(Host& host);
  // The host sessions that were served have ended: their viewers' document sources and the read
  // snapshots go with them, and the next session starts from fresh ones.
  void forget_sessions() {
    sources_.clear();
    snapshot_cache_.clear();
  }

  std::size_t pending() const { return pending_host_requests_.size(); }
  // A kept request that a frame serves (a command, a receipt query); samples and reads aside.
  bool wants_frame() const;
  // A kept sample waits for the next turn.
  bool samples_waiting() const;
  // The last frame took a command a step on (its receipt changed, or its operation ran): the
  // next step can come in the next frame, once the change is saved.
  bool moved_on() const { return moved_on_; }
  // A terminal that a command wrote to has not shown its answer yet: a frame looks again.
  bool watching_terminals() const { return !terminal_watches_.empty(); }
  bool has_ledger_key() const { return ledger_key_.has_value(); }
  const std::map<std::uint64_t, std::string>& in_flight_owner_calls() const { return in_flight_owner_calls_; }
  const std::map<std::string, wc::ExternalResult>& external_outcomes() const { return external_outcomes_; }
  const workspace_sync_owner::Sources& sources() const { return sources_; }

 private:
  // A document built in this frame, with its read snapshot once one was asked for.
  struct Built {
    base::Result<base::json::Value> value;
    std::optional<base::Result<std::string>> text;
  };
  struct Frame {
    Host& host;
    std::uint64_t now_ms = 0;
    // A turn between frames: only what draws nothing runs (`runs_between_frames`).
    bool between_frames = false;
    bool sample_served = false;
    std::vector<HostRequest> deferred;
    // The documents built so far, by workspace and document: the sample and the reads of one
    // document share one build and one encoding, until a command step changes the host.
    std::map<std::string, Built> built;
    bool moved = false;
    void changed() {
      built.clear();
      moved = true;
    }
  };
  // A terminal that a command wrote to, until its screen changed or a second has passed.
  struct TerminalWatch {
    base::WorkspaceId workspace;
    std::shared_ptr<const void> screen;
    base::MonoTime until;
  };

  void take_ledger_key();
  void intake();
  // Keeps what waits for a later turn and starts saving what this one changed.
  void finish(Frame& frame);
  void serve(Frame& frame, HostRequest request);
  // The watched terminals whose screen changed are sampled at once (`terminal_changed_`), by
  // their sources here and by every session that subscribes them.
  void look_at_terminals(Host& host);
  void watch_terminal(Host& host, base::WorkspaceId workspace, const wc::Action& action);
  void unwatch_terminal(const wc::Action& action);
  void expire(Frame& frame, HostRequest request);

  // The sample and read paths (sample_path.cpp).
  void sample(Frame& frame, HostRequest request);
  base::Result<std::optional<replication::Batch>> prepare_sample(Frame& frame, const HostRequest& request,
                                                               const replication::request::Sample& sample);
  base::Status refresh(Frame& frame, const HostRequest& request, const workspace_document::Document& document,
                       workspace_sync_owner::Source& source);
  void read(Frame& frame, HostRequest request);
  Built& build(Frame& frame, base::WorkspaceId workspace, const workspace_document::Document& document);
  base::Result<std::string> snapshot(Frame& frame, base::WorkspaceId workspace,
                                     const workspace_document::Document& document);

  // The command road (command_road.cpp). Each either answers the request or keeps it.
  void admit(Frame& frame, HostRequest request);
  void follow_receipt(Frame& frame, HostRequest request, const wc::Receipt& receipt);
  void host_operation(Frame& frame, HostRequest request, const wc::Receipt& receipt);
  void record_outcome(Frame& frame, HostRequest request, const std::string& key);
  void expire_command(Frame& frame, HostRequest request);
  // Connection actions run on the application connections owner (connection_calls.cpp): the
  // owner's call is entered in `in_flight_owner_calls_`, or the refusal is the outcome.
  std::optional<wc::ExternalResult> submit_connection(Frame& frame, const HostRequest& request,
                                                      const wc::Connection& action, const std::string& key);
  // Takes the ends of the owner calls in flight into `external_outcomes_`.
  void settle_owner_calls(Host& host);
  bool manager_busy(Frame& frame) const;

  const base::Clock* clock_;
  Network* network_ = nullptr;
  std::function<void()> wake_;
  DocumentBuilders builders_;
  std::vector<HostRequest> pending_host_requests_;
  workspace_sync_owner::Sources sources_;
  workspace_document::SnapshotCache snapshot_cache_;
  // Application owner operations in flight: the owner's call number to the receipt key.
  std::map<std::uint64_t, std::string> in_flight_owner_calls_;
  // Host operations that ended (or were refused before starting) and wait to be recorded, by
  // receipt key: what keeps an operation from running twice while the application runs.
  std::map<std::string, wc::ExternalResult> external_outcomes_;
  ImageDecodes image_decodes_;
  bool moved_on_ = false;
  std::map<std::uint64_t, TerminalWatch> terminal_watches_;
  // When each watched terminal's screen was seen to change: a source built before that is built
  // again at its next sample, whatever its interval.
  std::map<std::uint64_t, base::MonoTime> terminal_changed_;
  std::optional<wc::LedgerKey> ledger_key_;
  std::optional<base::Receiver<wc::LedgerKey>> ledger_key_answer_;
  base::WorkerGroup workers_;
};

}  // namespace remote_host
