/*
 * Holds a subscriber's copy of a document and brings it forward batch by batch. A batch is first
 * matched against the binding, the known deliveries and the cursor, then its changes are applied,
 * and the result is checked for shape, row count and size. Only when all of that passes are the
 * sizes, cursor, window and delivery stored, so a refused batch leaves the replica as it was.
 * Readers get a value assembled from the root, the rows and the sync state.
 */
#include "workspace_document_sync/replica.hpp"

#include <set>
#include <type_traits>

#include "workspace_document_sync/publisher.hpp"

namespace workspace_replication::documents {

Replica::Replica(StreamBinding binding, Document document)
    : binding_(std::move(binding)), document_(std::move(document)) {}

// Gives true when the batch was applied and false when the same delivery with the same digest was
// applied before, in which case nothing changes.
base::Result<bool> Replica::apply(Batch batch, std::uint64_t delivery, std::string_view digest) {
  if (batch.version != 1 || !(batch.binding == binding_) || !(batch.document == document_))
    return base::fail("Wrong document binding");
  if (auto known = deliveries_.find(delivery); known != deliveries_.end()) {
    if (known->second == digest) return false;
    return base::fail("Conflicting document delivery");
  }
  // An increment's puts, patches and removes were chosen for one cursor and one window, so both
  // must equal the replica's own. A reset depends on neither.
  if (!batch.reset && (batch.base != cursor_ || batch.base_lower != lower_)) return base::fail("Document cursor gap");
  if (batch.cursor.epoch.empty() || batch.cursor.epoch.size() > 256 || batch.changes.size() > max_patches ||
      batch.total > max_total)
    return base::fail("Invalid document batch");
  // Within an epoch even a reset may not go back. An equal sequence is accepted, as a history
  // batch may bring older rows without any new change.
  if (cursor_ && cursor_->epoch == batch.cursor.epoch && cursor_->sequence > batch.cursor.sequence)
    return base::fail("Regressed document cursor");

  // An increment is applied to the replica's own state in place, each change recording what it
  // replaced, and taken back on a refusal; a reset is built apart and replaces the state whole.
  Json fresh_root;
  std::map<std::string, Json, std::less<>> fresh_rows;
  Json& root = batch.reset ? fresh_root : root_;
  auto& rows = batch.reset ? fresh_rows : rows_;
  std::vector<Undo> undo;
  // The log of a reset describes the fresh values, while roll_back works on root_ and rows_, so it
  // runs for increments only.
  auto refuse = [&](std::string sentence) -> base::Result<bool> {
    if (!batch.reset) roll_back(undo);
    return base::fail(std::move(sentence));
  };

  bool root_changed = false;
  std::set<std::string, std::less<>> touched;
  for (Delta& change : batch.changes) {
    if (auto* d = std::get_if<delta::Root>(&change)) {
      root_changed = true;
      // The log entry exists before the patches run, so that those applied ahead of a failing one
      // can be taken back too.
      auto& taken = undo.emplace_back(Undo{RootPatches{}});
      if (auto status = apply_patches(root, d->patches, &std::get<RootPatches>(taken.step).patches); !status)
        return refuse(std::move(status.error()));
    } else if (auto* d = std::get_if<delta::Put>(&change)) {
      auto identity = row_identity(d->row);
      if (!identity) return refuse(std::move(identity.error()));
      auto [held, added] = rows.try_emplace(identity->id);
      undo.push_back(Undo{RowBefore{identity->id, added ? std::nullopt : std::optional<Json>(std::move(held->second))}});
      held->second = std::move(d->row);
      touched.insert(identity->id);
    } else if (auto* d = std::get_if<delta::Row>(&change)) {
      auto held = rows.find(d->id);
      if (held == rows.end()) return refuse("Missing transcript row base");
      auto& taken = undo.emplace_back(Undo{RowPatches{d->id, {}}});
      if (auto status = apply_patches(held->second, d->patches, &std::get<RowPatches>(taken.step).patches); !status)
        return refuse(std::move(status.error()));
      // Patches can alter the fields that identify the row, and the map key must go on matching
      // its value.
      auto identity = row_identity(held->second);
      if (!identity) return refuse(std::move(identity.error()));
      if (identity->id != d->id) return refuse("Transcript identity changed");
      touched.insert(d->id);
    } else {
      const auto& id = std::get<delta::Remove>(change).id;
      // A row unknown here is no error: the publisher may send a remove for one that entered and
      // left the window between two batches.
      if (auto held = rows.find(id); held != rows.end()) {
        undo.push_back(Undo{RowBefore{id, std::move(held->second)}});
        rows.erase(held);
      }
      touched.insert(id);
    }
  }
  if (document_.is_conversation()) {
    const Json* name = root.find("display_name");
    const Json* provider = root.find("provider");
    const Json* trimmed = root.find("trimmed");
    if (!name || !name->is_string() || !provider || !provider->is_string() || !trimmed ||
        trimmed->kind() != Kind::boolean)
      return refuse("Invalid transcript metadata");
    // The total counts all the owner's rows and the window may hold fewer, but never more.
    if (rows.size() > max_total || rows.size() > batch.total) return refuse("Transcript count mismatch");
  } else if (!rows.empty() || batch.total != 0 || batch.lower || batch.more) {
    return refuse("Transcript operations on a non-conversation document");
  }

  // The state's measure: the root's and each row's kept sizes, of which only the changed ones are
  // measured again.
  std::uint64_t state = batch.reset ? 4 : state_bytes_;
  // The fresh root starts out counted as 4, which the first measurement takes off again: 4 - 4 +
  // 120 gives 120.
  std::uint64_t root_size = batch.reset ? 4 : root_size_;
  if (batch.reset || root_changed) {
    const std::uint64_t measured = root.encoded_size();
    state = state - root_size + measured;
    root_size = measured;
  }
  // New sizes wait here until the limit check has passed, so a refusal leaves row_sizes_ alone.
  // The pointers refer to strings in touched, which no longer changes.
  std::vector<std::pair<const std::string*, std::optional<std::uint64_t>>> measured_rows;
  measured_rows.reserve(touched.size());
  for (const std::string& id : touched) {
    if (!batch.reset)
      if (auto known = row_sizes_.find(id); known != row_sizes_.end()) state -= known->second;
    std::optional<std::uint64_t> measured;
    if (auto held = rows.find(id); held != rows.end()) {
      measured = held->second.encoded_size();
      state += *measured;
    }
    measured_rows.emplace_back(&id, measured);
  }
  if (state > state_limit) return refuse("Document state exceeds memory limit");

  state_bytes_ = state;
  root_size_ = root_size;
  if (batch.reset) {
    row_sizes_.clear();
    root_ = std::move(fresh_root);
    rows_ = std::move(fresh_rows);
  }
  for (const auto& [id, measured] : measured_rows) {
    if (measured) row_sizes_.insert_or_assign(*id, *measured);
    else if (auto known = row_sizes_.find(*id); known != row_sizes_.end()) row_sizes_.erase(known);
  }
  cursor_ = std::move(batch.cursor);
  lower_ = batch.lower;
  more_ = batch.more;
  total_ = batch.total;
  // Only an applied delivery is remembered, so a refused one can be tried again under its number.
  deliveries_[delivery] = std::string(digest);
  while (deliveries_.size() > max_deliveries) deliveries_.erase(deliveries_.begin());
  // What the batch replaced is released only now, with the undo log.
  return true;
}

// Steps go back newest first because each began from the result of the one before: a row put and
// then patched loses its patches first, then the put.
void Replica::roll_back(std::vector<Undo>& undo) {
  while (!undo.empty()) {
    std::visit(
        [this](auto& step) {
          using T = std::decay_t<decltype(step)>;
          if constexpr (std::is_same_v<T, RootPatches>) {
            step.patches.roll_back(root_);
          } else if constexpr (std::is_same_v<T, RowPatches>) {
            // The row is surely present: patching needed it, and every later step that may have
            // removed it has been undone.
            step.patches.roll_back(rows_.find(step.id)->second);
          } else if (step.before) {
            rows_.insert_or_assign(step.id, std::move(*step.before));
          } else {
            rows_.erase(step.id);
          }
        },
        undo.back().step);
    undo.pop_back();
  }
}

// Delivery numbers count afresh after a reconnect. With the same binding the state and cursor
// stay, so increments can continue; another binding starts an empty replica.
void Replica::reconnect(const StreamBinding& binding) {
  deliveries_.clear();
  if (binding == binding_) return;
  *this = Replica(binding, document_);
}

Json Replica::document_value(std::string_view subscription) const {
  Json value = root_;
  if (!document_.is_conversation()) return value;
  std::vector<Json> ordered;
  ordered.reserve(rows_.size());
  for (const auto& [id, row] : rows_) ordered.push_back(row);
  sort_rows(ordered);
  // Before the first batch the root is no object and could not take the members added below.
  if (!value.is_object()) value = Json::object();
  value.set_member("rows", Json::array(std::move(ordered)));
  std::vector<Json> before;
  if (lower_)
    for (std::uint64_t n : *lower_) before.push_back(Json::unsigned_integer(n));
  auto id = Json::string(std::string(subscription));
  value.set_member("_sync", Json::object({{"id", id ? *id : Json()},
                                          {"cursor", cursor_ ? cursor_value(*cursor_) : Json()},
                                          {"before", lower_ ? Json::array(std::move(before)) : Json()},
                                          {"more", Json::boolean(more_)},
                                          {"total", Json::unsigned_integer(total_)}}));
  return value;
}

}  // namespace workspace_replication::documents
