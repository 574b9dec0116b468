#include "workspace_document_sync/replica.hpp"

#include <set>

#include "workspace_document_sync/publisher.hpp"

namespace workspace_replication::documents {

Replica::Replica(StreamBinding binding, Document document)
    : binding_(std::move(binding)), document_(std::move(document)) {}

base::Result<bool> Replica::apply(Batch batch, std::uint64_t delivery, std::string_view digest) {
  if (batch.version != 1 || !(batch.binding == binding_) || !(batch.document == document_))
    return base::fail("Wrong document binding");
  if (auto known = deliveries_.find(delivery); known != deliveries_.end()) {
    if (known->second == digest) return false;
    return base::fail("Conflicting document delivery");
  }
  if (!batch.reset && (batch.base != cursor_ || batch.base_lower != lower_)) return base::fail("Document cursor gap");
  if (batch.cursor.epoch.empty() || batch.cursor.epoch.size() > 256 || batch.changes.size() > max_patches ||
      batch.total > max_total)
    return base::fail("Invalid document batch");
  if (cursor_ && cursor_->epoch == batch.cursor.epoch && cursor_->sequence > batch.cursor.sequence)
    return base::fail("Regressed document cursor");

  Json root = batch.reset ? Json() : root_;
  std::map<std::string, Json, std::less<>> rows = batch.reset ? decltype(rows_)() : rows_;
  bool root_changed = false;
  std::set<std::string, std::less<>> touched;
  for (Delta& change : batch.changes) {
    if (auto* d = std::get_if<delta::Root>(&change)) {
      if (auto status = apply_patches(root, d->patches); !status) return base::fail(std::move(status.error()));
      root_changed = true;
    } else if (auto* d = std::get_if<delta::Put>(&change)) {
      auto identity = row_identity(d->row);
      if (!identity) return base::fail(std::move(identity.error()));
      rows[identity->id] = std::move(d->row);
      touched.insert(identity->id);
    } else if (auto* d = std::get_if<delta::Row>(&change)) {
      auto held = rows.find(d->id);
      if (held == rows.end()) return base::fail("Missing transcript row base");
      if (auto status = apply_patches(held->second, d->patches); !status) return base::fail(std::move(status.error()));
      auto identity = row_identity(held->second);
      if (!identity) return base::fail(std::move(identity.error()));
      if (identity->id != d->id) return base::fail("Transcript identity changed");
      touched.insert(d->id);
    } else {
      const auto& id = std::get<delta::Remove>(change).id;
      rows.erase(id);
      touched.insert(id);
    }
  }
  if (document_.is_conversation()) {
    const Json* name = root.find("display_name");
    const Json* provider = root.find("provider");
    const Json* trimmed = root.find("trimmed");
    if (!name || !name->is_string() || !provider || !provider->is_string() || !trimmed ||
        trimmed->kind() != Kind::boolean)
      return base::fail("Invalid transcript metadata");
    if (rows.size() > max_total || rows.size() > batch.total) return base::fail("Transcript count mismatch");
  } else if (!rows.empty() || batch.total != 0 || batch.lower || batch.more) {
    return base::fail("Transcript operations on a non-conversation document");
  }

  std::uint64_t state = batch.reset ? 4 : state_bytes_;
  std::uint64_t root_size = batch.reset ? 4 : root_size_;
  auto sizes = batch.reset ? decltype(row_sizes_)() : row_sizes_;
  if (batch.reset || root_changed) {
    const std::uint64_t measured = root.encoded_size();
    state = state - root_size + measured;
    root_size = measured;
  }
  for (const std::string& id : touched) {
    if (auto known = sizes.find(id); known != sizes.end()) {
      state -= known->second;
      sizes.erase(known);
    }
    if (auto held = rows.find(id); held != rows.end()) {
      const std::uint64_t measured = held->second.encoded_size();
      sizes[id] = measured;
      state += measured;
    }
  }
  if (state > state_limit) return base::fail("Document state exceeds memory limit");

  state_bytes_ = state;
  root_size_ = root_size;
  row_sizes_ = std::move(sizes);
  root_ = std::move(root);
  rows_ = std::move(rows);
  cursor_ = std::move(batch.cursor);
  lower_ = batch.lower;
  more_ = batch.more;
  total_ = batch.total;
  deliveries_[delivery] = std::string(digest);
  while (deliveries_.size() > max_deliveries) deliveries_.erase(deliveries_.begin());
  return true;
}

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
