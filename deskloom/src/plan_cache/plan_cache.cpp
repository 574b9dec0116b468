/*
 * Keeps a list of a folder's plans up to date without file access on the polling thread. `poll`
 * starts the worker when there is no channel, drains its replies, publishes a new catalogue if
 * something differs, and then decides whether to send the next request. The worker answers
 * requests in turn and remembers its last entries, so that `scan` can reuse those whose files look
 * unchanged. Published catalogues are replaced, not edited, so a reader may keep an old one.
 */
#include "plan_cache/plan_cache.hpp"

#include <limits>
#include <unordered_map>

namespace plan_cache {

Catalog Catalog::make(std::uint64_t generation, std::string folder, std::vector<plans::Entry> entries, bool truncated,
                      std::string error) {
  Catalog catalog;
  catalog.folder = std::move(folder);
  catalog.entries = std::move(entries);
  catalog.error = std::move(error);
  catalog.generation = generation;
  catalog.truncated = truncated;
  // Positions index into `entries`, so the two must not be changed apart. If a name occurs twice,
  // the later entry wins.
  for (std::size_t i = 0; i < catalog.entries.size(); ++i) catalog.positions.insert_or_assign(catalog.entries[i].name, i);
  return catalog;
}

std::optional<std::string> Catalog::revision(std::string_view name) const {
  auto found = positions.find(name);
  if (found == positions.end()) return std::nullopt;
  return entries[found->second].revision;
}

ScanResult scan(const std::string& folder, bool full, const std::vector<plans::Entry>& previous) {
  // The folder is checked and opened once; each unchanged plan then costs one metadata call.
  auto opened = plans::OpenedFolder::open(folder);
  // A folder that cannot be opened or listed keeps the previous entries and adds the error, while
  // a folder that is absent gives an empty list without one.
  if (!opened) return ScanResult{previous, false, opened.error()};
  if (!*opened) return ScanResult{};
  auto listed = (*opened)->names();
  if (!listed) return ScanResult{previous, false, listed.error()};
  // Keys and pointers refer into `previous`, which must stay unchanged while this map is in use.
  std::unordered_map<std::string_view, const plans::Entry*> known;
  known.reserve(previous.size());
  for (const plans::Entry& entry : previous) known.emplace(entry.name, &entry);

  ScanResult result;
  result.truncated = listed->truncated;
  result.entries.reserve(listed->names.size());
  for (const std::string& name : listed->names) {
    auto before = known.find(name);
    // An entry without a revision is read again on each scan, so a plan that could not be read
    // before gets another chance.
    if (!full && before != known.end() && before->second->revision) {
      auto stat = (*opened)->stat(name);
      if (stat && *stat && (*stat)->bytes == before->second->bytes && (*stat)->modified == before->second->modified) {
        result.entries.push_back(*before->second);
        continue;
      }
    }
    if (auto entry = (*opened)->entry(name)) result.entries.push_back(std::move(*entry));
  }
  return result;
}

base::Worker start_worker(base::Receiver<Request> requests, base::Sender<Reply> replies) {
  auto worker = base::start_joined_worker("plan-catalog", [requests = std::move(requests), replies = std::move(replies)]() mutable {
    std::string last_folder;
    std::vector<plans::Entry> previous;
    while (auto request = requests.recv()) {
      const bool changed = request->folder != last_folder;
      if (changed) {
        previous.clear();
        last_folder = request->folder;
      }
      ScanResult scanned = scan(request->folder, request->refresh || changed, previous);
      // Copied before the reply takes the entries by move; the next scan compares against this
      // copy.
      previous = scanned.entries;
      Reply reply{std::move(request->folder), std::move(scanned.entries), scanned.truncated, std::move(scanned.error)};
      if (!replies.send(std::move(reply))) return;
    }
  });
  // A worker that could not start leaves the request channel without a reader: the first request
  // then finds it closed and the next poll tries again.
  return worker ? std::move(*worker) : base::Worker{};
}

PlanCatalog::~PlanCatalog() {
  // The channel must go first: the worker waits in `recv` until the request side closes, and
  // joining before that would wait forever.
  channel.reset();
  worker_.join();
}

PlanCatalog::PlanCatalog(base::Clock& clock, WorkerStart start)
    : catalog(std::make_shared<const Catalog>()), clock_(&clock), start_(std::move(start)) {}

void PlanCatalog::poll(const std::string& wanted) {
  if (!channel) {
    auto [request_sender, request_receiver] = base::bounded<Request>(1);
    auto [reply_sender, reply_receiver] = base::unbounded<Reply>();
    // Installed before the worker starts, so that no reply can arrive unannounced. The wake
    // function must therefore be set before the first poll.
    if (wake_) reply_receiver.set_on_send(wake_);
    worker_ = start_(std::move(request_receiver), std::move(reply_sender));
    channel = Channel{std::move(request_sender), std::move(reply_receiver)};
  }

  std::optional<Reply> kept;
  while (auto reply = channel->replies.try_recv()) {
    in_flight = false;
    // A reply for a folder left behind describes nothing that is shown now.
    if (reply->folder == folder) kept = std::move(*reply);
  }
  if (kept) {
    const Catalog& current = *catalog;
    if (kept->folder == current.folder && kept->entries == current.entries && kept->truncated == current.truncated &&
        kept->error == current.error) {
      loading = false;
    } else {
      // The number rises only when the content differs and stops at the largest value instead of
      // wrapping to 0. It starts over with the empty catalogue of a new folder, so it orders
      // catalogues of one folder only.
      const std::uint64_t next = current.generation == std::numeric_limits<std::uint64_t>::max()
                                     ? current.generation
                                     : current.generation + 1;
      catalog = std::make_shared<const Catalog>(
          Catalog::make(next, kept->folder, std::move(kept->entries), kept->truncated, std::move(kept->error)));
      loading = false;
    }
  }

  const base::MonoTime now = clock_->now_mono();
  if (wanted != folder) {
    folder = wanted;
    catalog = std::make_shared<const Catalog>();
    loading = true;
    // A request for the old folder may still be running, but it must not hold back the new one;
    // its reply is dropped above by its folder.
    in_flight = false;
    last_request.reset();
  } else {
    if (last_request && now - *last_request < std::chrono::seconds(1)) return;
    if (in_flight) return;
  }

  // The flag is taken only when a request is about to go out, so a refresh asked for during the
  // wait is kept. If the queue is full, it is put back below.
  const bool full = std::exchange(refresh, false);
  auto sent = channel->requests.try_send(Request{folder, full});
  last_request = now;
  if (sent) {
    in_flight = true;
  } else if (sent.error() == base::TrySendError::Full) {
    refresh = refresh || full;
  } else {
    // The worker is gone: the next poll starts a new one.
    channel.reset();
  }
}

}  // namespace plan_cache
