/*
 * Creates, swaps and measures the host's manager state, and closes each edit by keeping or undoing
 * it. Loading sets up the engine and, when the file was read and writing is allowed, the writer;
 * if no engine could be made, `state()` falls back to `saved_`. An edit changes the engine's
 * snapshot and then ends in settle_transaction or refused, and either outcome moves `revision_`.
 * The size gauge and the cached projection compare their own tag with that counter, so code that
 * changes the live snapshot must advance it or viewers keep reading old data.
 */
#include "manager_runtime/managers.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "base/json/codec.hpp"
#include "manager_runtime/detail.hpp"

namespace manager_runtime {

namespace {

using detail::saturating_add;

// The serialised size of a state that passes the size gate, as belonging to `revision`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> measured(const manager::ManagerSnapshot& state,
                                                                 std::uint64_t revision) {
  // An empty result means that the size is unknown, because the state failed the gate or could not
  // be written as text.
  if (!manager_store::validate_candidate(state)) return std::nullopt;
  auto text = base::json::to_pretty(state);
  if (!text) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(revision, text->size());
}

}  // namespace

base::json::Value gauge_value(const SnapshotGauge& gauge) {
  base::json::Object object;
  // An unknown size goes out as null, which a reader can tell from a size of 0.
  if (gauge.bytes) object["bytes"] = *gauge.bytes;
  else object["bytes"] = nullptr;
  object["limit"] = gauge.limit;
  object["pending"] = gauge.pending;
  return object;
}

std::shared_ptr<const ManagerProjection> ManagerProjection::build(std::uint64_t revision,
                                                                  manager::ManagerSnapshot snapshot) {
  auto projection = std::make_shared<ManagerProjection>();
  projection->tasks_by_id.reserve(snapshot.tasks.size());
  std::size_t at = 0;
  // The maps hold positions rather than pointers, so they stay right when the snapshot is moved in
  // below. Ids 7, 9, 7 end as 7 at position 2 and 9 at position 1.
  for (const manager::ManagedTask& task : snapshot.tasks) projection->tasks_by_id[task.id.value] = at++;
  projection->agents_by_id.reserve(snapshot.agents.size());
  at = 0;
  for (const manager::AgentRecord& agent : snapshot.agents) projection->agents_by_id[agent.id.value] = at++;
  projection->snapshot = std::move(snapshot);
  projection->revision = revision;
  return projection;
}

// The pointer leads into this projection's own snapshot, so the caller must hold the projection
// for as long as it uses the task.
const manager::ManagedTask* ManagerProjection::task(base::ManagedTaskId id) const {
  auto found = tasks_by_id.find(id.value);
  return found == tasks_by_id.end() ? nullptr : &snapshot.tasks[found->second];
}

const manager::AgentRecord* ManagerProjection::agent(manager::AgentId id) const {
  auto found = agents_by_id.find(id.value);
  return found == agents_by_id.end() ? nullptr : &snapshot.agents[found->second];
}

Managers::Managers() = default;
Managers::Managers(Managers&&) noexcept = default;
Managers& Managers::operator=(Managers&&) noexcept = default;
Managers::~Managers() {
  // The last commit of a run reaches the disk before the host goes, within a bound.
  if (store_ && store_->pending() > 0) static_cast<void>(store_->wait_for_pending(std::chrono::seconds(10)));
}

Managers Managers::load(bool persistent) { return load_from(manager_store::manager_state_path(), persistent); }

Managers Managers::load_from(base::Result<std::filesystem::path> path, bool persistent, const base::Clock& clock) {
  Managers managers;
  manager::ManagerSnapshot snapshot;
  std::optional<std::string> failure;
  if (!path) {
    failure = path.error();
  } else {
    manager::EngineRecovery recovery(clock);
    auto loaded = manager_store::load(*path, recovery);
    if (!loaded) failure = loaded.error();
    else snapshot = std::move(*loaded);
  }
  if (failure) {
    // An empty document takes the place of what could not be read. No store is started on this
    // path, so the empty document is not written over the file.
    snapshot = manager::ManagerSnapshot::new_document();
    managers.storage_error_ = std::string(preserved_prefix) + *failure;
  } else if (persistent) {
    managers.store_.emplace(manager_store::ManagerStore::start(*path));
  } else {
    // The reason is kept as a storage error, which makes storage_healthy() false and so refuses
    // edits.
    managers.storage_error_ = std::string(saving_disabled);
  }
  auto engine = manager::ManagerEngine::create(snapshot, clock);
  if (engine) managers.engine_.emplace(std::move(*engine));
  managers.saved_ = std::move(snapshot);
  // Tagged 0 because `revision_` starts there, so the gauge accepts the size at once.
  if (managers.engine_) managers.candidate_size_ = measured(managers.saved_, 0);
  return managers;
}

void Managers::adopt(manager::ManagerSnapshot state) {
  // If the state is refused, the old engine has to go too, since state() would otherwise go on
  // returning the earlier snapshot.
  auto engine = manager::ManagerEngine::create(state);
  if (engine) engine_.emplace(std::move(*engine));
  else engine_.reset();
  saved_ = std::move(state);
  dirty_ = false;
  // Must come before the measuring, which tags the size with the new revision.
  advance();
  // A state put in place from outside is measured as a loaded one is, so the board shows its size
  // rather than waiting for a save that a host without a store never makes.
  candidate_size_ = engine_ ? measured(saved_, revision_) : std::nullopt;
}

void Managers::set_waker(std::function<void()> wake) {
  if (store_) store_->set_on_ack(std::move(wake));
}

void Managers::save_now() {
  if (!store_ || !engine_ || saving_ || !storage_error_.empty() || !ready_deliveries_.empty() ||
      !ready_launches_.empty())
    return;
  commit();
}

void Managers::advance() { revision_ = saturating_add(revision_); }

// Unlike settle_transaction, this neither checks nor measures. A size tagged 5 no longer matches
// revision 6, so the gauge falls back to the last saved size.
void Managers::settle() {
  if (engine_) engine_->host_snapshot().compact_delivery_history();
  advance();
  dirty_ = true;
}

// Needs an engine, which edit() has checked. Compacting comes first so that the checks and the
// size apply to what will really be kept. An early return leaves revision and dirty mark alone;
// refused() then restores the copy.
base::Status Managers::settle_transaction() {
  engine_->host_snapshot().compact_delivery_history();
  if (auto valid = engine_->check(); !valid) return valid;
  if (auto gate = manager_store::validate_candidate(engine_->snapshot()); !gate) return gate;
  auto text = base::json::to_pretty(engine_->snapshot());
  advance();
  dirty_ = true;
  if (text) candidate_size_ = std::pair<std::uint64_t, std::uint64_t>(revision_, text->size());
  else candidate_size_.reset();
  gate_refusal_.clear();
  return base::ok();
}

// The dirty mark is left as it was, since earlier kept changes may still be waiting for a save.
void Managers::refused(manager::ManagerSnapshot before, const std::string& sentence) {
  base::ignore(engine_->replace_snapshot(std::move(before)));
  advance();
  // Other refusals leave the last gate sentence standing; the next kept transaction clears it.
  if (sentence.find(" gate limit=") != std::string::npos) gate_refusal_ = sentence;
}

base::Result<std::string> Managers::command(const manager::Actor& actor, manager::ManagerCommand command) {
  return edit([&](manager::ManagerEngine& engine) -> base::Result<std::string> {
    auto applied = engine.apply(actor, std::move(command));
    if (!applied) return base::fail(std::move(applied).error());
    return std::move(applied->message);
  });
}

// While a save is in flight, its acknowledgement would later replace `saved_` with the committed
// copy, so nothing is put back then.
void Managers::rollback_uncommitted(manager::ManagerSnapshot snapshot) {
  if (saving_ || !engine_) return;
  base::ignore(engine_->replace_snapshot(snapshot));
  saved_ = std::move(snapshot);
  dirty_ = false;
  advance();
}

// At revision 7, a candidate tagged 7 gives its size, not pending. With a candidate tagged 6 and a
// save tagged 5, the saved size is shown as pending. With neither, bytes stay empty and pending
// stays true.
SnapshotGauge Managers::snapshot_gauge() const {
  SnapshotGauge gauge;
  if (candidate_size_ && candidate_size_->first == revision_) {
    gauge.bytes = candidate_size_->second;
    gauge.pending = false;
  } else if (saved_size_) {
    gauge.bytes = saved_size_->second;
    gauge.pending = saved_size_->first != revision_;
  }
  return gauge;
}

// A new object is built instead of changing the old one, so whoever still holds an earlier
// projection keeps a consistent view.
std::shared_ptr<const ManagerProjection> Managers::projection() {
  if (projection_ && projection_->revision == revision_) return projection_;
  projection_ = ManagerProjection::build(revision_, state());
  return projection_;
}

void Managers::wait_for_saves(std::chrono::milliseconds timeout) {
  if (!store_) return;
  // The acknowledgements are handled by the next tick as if they had just arrived.
  pending_acks_ = store_->wait_for_pending(timeout);
}

}  // namespace manager_runtime
