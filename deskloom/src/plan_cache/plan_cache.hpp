#pragma once
// A catalogue of one workspace's plan files, built on a worker thread so that the
// user-interface thread never touches the file system for it. The task board polls it once
// per frame; each new result is published as an immutable, shared `Catalog`.
//
// Two threads: the user-interface thread owns the `PlanCatalog` and alone reads or writes its
// fields; the worker owns its last folder and previous entries. They share only the two
// channels (requests bounded to one, replies unbounded) and the immutable catalogues. At most
// one request is outstanding, requests for an unchanged folder follow each other no faster than
// once a second, and a change of folder or a refresh is sent at once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/worker.hpp"
#include "plans/plans.hpp"

namespace plan_cache {

struct Catalog {
  std::string folder;  // empty in the catalogue of a folder not listed yet
  std::vector<plans::Entry> entries;
  std::string error;  // the first refusal met while producing it
  std::map<std::string, std::size_t, std::less<>> positions;
  std::uint64_t generation = 0;
  bool truncated = false;

  static Catalog make(std::uint64_t generation, std::string folder, std::vector<plans::Entry> entries, bool truncated,
                      std::string error);
  // The plan's content revision; none when unknown or unreadable.
  std::optional<std::string> revision(std::string_view name) const;
};

struct Request {
  std::string folder;
  bool refresh = false;
};

struct Reply {
  std::string folder;
  std::vector<plans::Entry> entries;
  bool truncated = false;
  std::string error;
};

struct ScanResult {
  std::vector<plans::Entry> entries;
  bool truncated = false;
  std::string error;
};

// Lists the folder; an unchanged file (same size and modification time as in `previous`, with
// a revision) costs one metadata call and keeps its title and revision unless `full`.
ScanResult scan(const std::string& folder, bool full, const std::vector<plans::Entry>& previous);

// Starts the worker on the two channel ends; it ends when the request channel closes or the
// reply receiver is gone. The catalogue joins the worker it got (an empty one when the start
// failed or no thread was needed).
using WorkerStart = std::function<base::Worker(base::Receiver<Request>, base::Sender<Reply>)>;
base::Worker start_worker(base::Receiver<Request> requests, base::Sender<Reply> replies);

class PlanCatalog {
 public:
  explicit PlanCatalog(base::Clock& clock = base::system_clock(), WorkerStart start = start_worker);
  PlanCatalog(PlanCatalog&&) = default;
  PlanCatalog& operator=(PlanCatalog&&) = default;
  // Closes the request channel, then waits for the worker to see it closed.
  ~PlanCatalog();

  // Once per frame with the folder to catalogue; never blocks.
  void poll(const std::string& folder);
  // Called when a reply arrives, from the worker's thread (to wake the frame loop).
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

  struct Channel {
    base::Sender<Request> requests;
    base::Receiver<Reply> replies;
  };
  std::optional<Channel> channel;
  std::string folder;
  std::optional<base::MonoTime> last_request;
  std::shared_ptr<const Catalog> catalog;
  bool in_flight = false;
  // The next request asks for a full rescan; set it and clear `last_request` to refresh now.
  bool refresh = false;
  // No reply for the current folder has arrived yet.
  bool loading = true;

 private:
  base::Clock* clock_;
  WorkerStart start_;
  std::function<void()> wake_;
  base::Worker worker_;
};

}  // namespace plan_cache
