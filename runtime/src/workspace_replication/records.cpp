/*
 * Reduces a manager snapshot to keyed summary records and keeps a viewer's copy of them in step.
 * On the host side, capture() compares the new set with the held one and journals the differences
 * as numbered events; catchup() replays those after a cursor, and snapshot() cuts the whole set
 * into pages. On the viewer side, apply() takes a begin, its pages and an end, swaps in the
 * decoded set with its cursor, and from then on accepts the event numbered one above that cursor.
 */
#include "workspace_replication/records.hpp"

#include <limits>

#include "base/hash.hpp"
#include "manager_state/snapshot.hpp"

namespace workspace_replication {

namespace record {
using base::json::field;
using base::json::record;
inline auto json_record(base::json::tag<Room>) {
  return record<Room>(field("id", &Room::id), field("name", &Room::name)).named("Room").deny_unknown();
}
inline auto json_record(base::json::tag<Agent>) {
  return record<Agent>(field("id", &Agent::id), field("room", &Agent::room), field("name", &Agent::name),
                       field("generation", &Agent::generation), field("revision", &Agent::revision),
                       field("active", &Agent::active), field("busy", &Agent::busy))
      .named("Agent")
      .deny_unknown();
}
inline auto json_record(base::json::tag<Task>) {
  return record<Task>(field("id", &Task::id), field("room", &Task::room), field("title", &Task::title),
                      field("revision", &Task::revision), field("state", &Task::state),
                      field("assignee", &Task::assignee), field("attempt", &Task::attempt))
      .named("Task")
      .deny_unknown();
}
inline auto json_record(base::json::tag<Manager>) {
  return record<Manager>(field("id", &Manager::id), field("room", &Manager::room),
                         field("revision", &Manager::revision), field("state", &Manager::state))
      .named("Manager")
      .deny_unknown();
}
// The names pair with the alternatives of Record by position, so a reordered variant needs the
// same change here and in the prefixes of key().
inline auto json_variant(base::json::tag<Record>) {
  return base::json::tagged<Record>("kind", {"room", "agent", "task", "manager"}).named("Record");
}
}  // namespace record

namespace change {
inline auto json_record(base::json::tag<Upsert>) {
  return base::json::record<Upsert>(base::json::field("record", &Upsert::record)).named("Upsert").deny_unknown();
}
inline auto json_record(base::json::tag<Remove>) {
  return base::json::record<Remove>(base::json::field("key", &Remove::key)).named("Remove").deny_unknown();
}
inline auto json_variant(base::json::tag<Change>) {
  return base::json::tagged<Change>("operation", {"upsert", "remove"}).named("Change");
}
}  // namespace change

namespace message {
using base::json::field;
using base::json::record;
inline auto json_record(base::json::tag<SnapshotBegin>) {
  return record<SnapshotBegin>(field("binding", &SnapshotBegin::binding), field("cursor", &SnapshotBegin::cursor),
                               field("pages", &SnapshotBegin::pages), field("bytes", &SnapshotBegin::bytes),
                               field("digest", &SnapshotBegin::digest))
      .deny_unknown();
}
inline auto json_record(base::json::tag<SnapshotPage>) {
  return record<SnapshotPage>(field("binding", &SnapshotPage::binding), field("cursor", &SnapshotPage::cursor),
                              field("index", &SnapshotPage::index), field("bytes", &SnapshotPage::bytes))
      .deny_unknown();
}
inline auto json_record(base::json::tag<SnapshotEnd>) {
  return record<SnapshotEnd>(field("binding", &SnapshotEnd::binding), field("cursor", &SnapshotEnd::cursor))
      .deny_unknown();
}
inline auto json_record(base::json::tag<Event>) {
  return record<Event>(field("binding", &Event::binding), field("sequence", &Event::sequence),
                       field("change", &Event::change))
      .deny_unknown();
}
inline auto json_record(base::json::tag<CatchupRequest>) {
  return record<CatchupRequest>(field("binding", &CatchupRequest::binding), field("cursor", &CatchupRequest::cursor))
      .deny_unknown();
}
inline auto json_record(base::json::tag<Cursor>) {
  return record<Cursor>(field("binding", &Cursor::binding), field("cursor", &Cursor::cursor)).deny_unknown();
}
inline auto json_record(base::json::tag<ResyncRequired>) {
  return record<ResyncRequired>(field("binding", &ResyncRequired::binding)).deny_unknown();
}
// The names follow the order of the StreamMessage alternatives; a swapped pair would send one
// message under another's type.
inline auto json_variant(base::json::tag<StreamMessage>) {
  return base::json::tagged<StreamMessage>("type", {"snapshot_begin", "snapshot_page", "snapshot_end", "event",
                                                    "catchup_request", "cursor", "resync_required"})
      .named("StreamMessage");
}
}  // namespace message

// The variant index picks the prefix, so a task with id 7 (index 2) gives "task:7". Ids are not
// padded, so the set sorts them as text: "agent:10" stands before "agent:2".
std::string key(const Record& r) {
  static constexpr std::string_view prefixes[] = {"room:", "agent:", "task:", "manager:"};
  const std::uint64_t id = std::visit([](const auto& x) { return x.id; }, r);
  return std::string(prefixes[r.index()]) + std::to_string(id);
}

std::string digest(std::string_view bytes) { return base::sha256_hex(bytes); }

// Parsing alone does not check binding, order or size limits; ViewerStream::apply does that.
base::Result<StreamMessage> read_message(std::string_view text) { return base::json::read<StreamMessage>(text); }
base::Result<std::string> write_message(const StreamMessage& m) { return base::json::to_compact(m); }
base::Result<std::string> write_records(const RecordSet& records) { return base::json::to_compact(records); }
base::Result<RecordSet> read_records(std::string_view text) { return base::json::read<RecordSet>(text); }

// The names are indexed by the enumerator's value and must stay in the order of StreamError.
std::string_view describe(StreamError error) {
  static constexpr std::string_view names[] = {"limit", "invalid", "binding", "gap", "snapshot", "resync", "exhausted"};
  return names[static_cast<int>(error)];
}

// Sizes the set as JSON text without writing it whole: 2 for the outer braces, then each key and
// record plus 4 for two quotes, a colon and a comma. A 33-byte record under "room:7" counts 2 + 6
// + 33 + 4 = 45, one more than its real text, since the last entry has no comma.
StreamStatus validate_records(const RecordSet& records) {
  if (records.size() > max_records) return std::unexpected(StreamError::Limit);
  std::uint64_t total = 2;
  std::string scratch;
  for (const auto& [k, r] : records) {
    // The key travels beside the record in a snapshot, so a mismatch would file a record where
    // later upserts and removes cannot find it.
    if (k != key(r)) return std::unexpected(StreamError::Invalid);
    scratch.clear();
    if (!base::json::append_compact(scratch, r)) return std::unexpected(StreamError::Invalid);
    if (scratch.size() > max_record_bytes) return std::unexpected(StreamError::Limit);
    total += k.size() + scratch.size() + 4;
  }
  if (total > max_snapshot_bytes) return std::unexpected(StreamError::Limit);
  return {};
}

namespace {

RecordSet summarise(const manager::ManagerSnapshot& s, std::uint64_t workspace) {
  RecordSet set;
  // std::move(r) only casts here; the record is moved inside insert_or_assign, after key(r) has
  // been computed, so the argument order does not matter.
  auto put = [&set](Record r) { set.insert_or_assign(key(r), std::move(r)); };
  for (const auto& g : s.groups)
    if (g.workspace_id.value == workspace) put(record::Room{g.id.value, g.display_name});
  for (const auto& a : s.agents)
    if (a.workspace_id.value == workspace)
      put(record::Agent{a.id.value, a.group_id.value, a.display_name, a.generation, a.status.status_revision,
                        a.is_active(), a.is_busy()});
  for (const auto& t : s.tasks)
    if (t.workspace_id.value == workspace)
      put(record::Task{t.id.value, t.group_id.value, t.title, t.revision, t.state,
                       t.assignee_id ? std::optional<std::uint64_t>(t.assignee_id->value) : std::nullopt, t.attempt});
  // A manager is scoped to a group or to a whole workspace, and the workspace id is read from
  // whichever scope it holds. Workspace scope leaves the room empty. The record takes the agent's
  // id, so "agent:7" and "manager:7" can stand side by side.
  for (const auto& m : s.managers) {
    const auto* group = std::get_if<manager::GroupScope>(&m.scope);
    const std::uint64_t scope_workspace =
        group ? group->workspace_id.value : std::get<manager::WorkspaceScope>(m.scope).workspace_id.value;
    if (scope_workspace == workspace)
      put(record::Manager{m.agent_id.value, group ? std::optional<std::uint64_t>(group->group_id.value) : std::nullopt,
                          m.role_revision, m.state});
  }
  return set;
}

}  // namespace

// With agent:1, room:1 and task:1 held at sequence 10, a new set of a changed agent:1, the same
// task:1 and a new task:2 gives event 11 removing room:1, then 12 and 13 upserting agent:1 and
// task:2. The limit checks come before the first event, so exceeding one leaves the held set,
// journal and sequence as they were.
StreamStatus HostStream::capture(const manager::ManagerSnapshot& managers, std::uint64_t workspace) {
  RecordSet next = summarise(managers, workspace);
  if (next.size() > max_records) return std::unexpected(StreamError::Limit);

  // One walk over both sets in key order finds the changes and measures the new set. A record
  // equal to the one held keeps its measured length; only new and changed records are written.
  std::vector<std::string> removed;
  // These point into the nodes of next, which must stay in place until the events below have
  // copied the records.
  std::vector<const Record*> upserted;
  std::vector<std::uint32_t> sizes;
  sizes.reserve(next.size());
  std::uint64_t total = 2;
  std::string scratch;
  auto held = records_.begin();
  // Position of held within sizes_; it has to advance whenever the iterator does, or lengths would
  // be read for the wrong record.
  std::size_t held_at = 0;
  for (const auto& [k, r] : next) {
    // Held keys below k can no longer turn up in the sorted new set, so they are gone.
    while (held != records_.end() && held->first < k) {
      removed.push_back(held->first);
      ++held;
      ++held_at;
    }
    const bool present = held != records_.end() && held->first == k;
    std::size_t size = 0;
    // An unchanged record yields no event and reuses its length.
    if (present && held_at < sizes_.size() && held->second == r) {
      size = sizes_[held_at];
    } else {
      scratch.clear();
      if (!base::json::append_compact(scratch, r)) return std::unexpected(StreamError::Invalid);
      if (scratch.size() > max_record_bytes) return std::unexpected(StreamError::Limit);
      size = scratch.size();
      upserted.push_back(&r);
    }
    // The length fits 32 bits because max_record_bytes was enforced when the record was measured.
    sizes.push_back(static_cast<std::uint32_t>(size));
    total += k.size() + size + 4;
    if (present) {
      ++held;
      ++held_at;
    }
  }
  // Held keys beyond the last new one were removed as well; an empty new set removes everything
  // here.
  for (; held != records_.end(); ++held) removed.push_back(held->first);
  if (total > max_snapshot_bytes) return std::unexpected(StreamError::Limit);

  const std::size_t count = removed.size() + upserted.size();
  // Checked for the whole batch before numbering starts, so that ++sequence_ cannot wrap.
  if (count > std::numeric_limits<std::uint64_t>::max() - sequence_) return std::unexpected(StreamError::Exhausted);
  // Numbers one change and journals it, charged with the length of its full message text. The
  // journal may evict older events meanwhile: 300 small changes from sequence 0 leave at most 45
  // to 300.
  auto journal = [this](Change change) -> StreamStatus {
    ++sequence_;
    message::Event event{binding_, sequence_, std::move(change)};
    auto text = base::json::to_compact(StreamMessage(event));
    if (!text) return std::unexpected(StreamError::Invalid);
    journal_.push(sequence_, std::move(event), text->size());
    return {};
  };
  // Removals go first because the viewer checks max_records after each event. Replacing one record
  // in a full set then passes through 8191 records, where the other order would reach 8193 and be
  // refused.
  for (std::string& k : removed)
    if (auto status = journal(change::Remove{std::move(k)}); !status) return status;
  for (const Record* r : upserted)
    if (auto status = journal(change::Upsert{*r}); !status) return status;
  // Both are replaced together, so that each length keeps matching the record at the same
  // position.
  records_ = std::move(next);
  sizes_ = std::move(sizes);
  return {};
}

// An empty result means that the viewer is up to date. When the journal cannot bridge the
// distance, the result is a single ResyncRequired carrying the host's own binding.
std::vector<StreamMessage> HostStream::catchup(const StreamBinding& binding, std::uint64_t cursor) const {
  const std::vector<StreamMessage> resync{message::ResyncRequired{binding_}};
  if (!(binding == binding_)) return resync;
  // The journal is empty before the first change, and also after an event larger than its byte
  // bound has pushed everything out.
  if (journal_.empty()) return cursor == sequence_ ? std::vector<StreamMessage>{} : resync;
  const std::uint64_t first = journal_.items().front().sequence;
  // Sequences start at 1, so first - 1 does not wrap. With 45 to 300 retained, cursor 44 gets all
  // 256 events, 300 gets none, and 43 or 301 must resync.
  if (cursor > sequence_ || cursor < first - 1) return resync;
  std::vector<StreamMessage> events;
  for (const auto& item : journal_.items())
    if (item.sequence > cursor) events.push_back(item.item);
  return events;
}

std::expected<std::vector<StreamMessage>, StreamError> HostStream::snapshot() const {
  auto body = write_records(records_);
  if (!body) return std::unexpected(StreamError::Invalid);
  if (body->size() > max_snapshot_bytes) return std::unexpected(StreamError::Limit);
  // Rounds up: 30000 bytes make three pages of 12288, 12288 and 5424. An empty set is still
  // written as "{}", so there is at least one page, which apply() insists on.
  const std::uint32_t pages = static_cast<std::uint32_t>((body->size() + page_bytes - 1) / page_bytes);
  std::vector<StreamMessage> out;
  out.push_back(message::SnapshotBegin{binding_, sequence_, pages, body->size(), digest(*body)});
  for (std::uint32_t i = 0; i < pages; ++i) {
    const std::size_t from = std::size_t{i} * page_bytes;
    const std::size_t to = std::min(body->size(), from + page_bytes);
    // Pages are plain byte slices and may split a character or a JSON token; only the joined body
    // can be parsed.
    out.push_back(message::SnapshotPage{binding_, sequence_, i, std::vector<std::uint8_t>(body->begin() + from, body->begin() + to)});
  }
  out.push_back(message::SnapshotEnd{binding_, sequence_});
  return out;
}

StreamStatus ViewerStream::apply(StreamMessage m) {
  // Needs a binding member in every alternative. The explicit return type yields a reference into
  // m instead of a copy.
  const StreamBinding& binding = std::visit([](const auto& x) -> const StreamBinding& { return x.binding; }, m);
  if (!(binding == binding_)) return std::unexpected(StreamError::Binding);
  if (auto* begin = std::get_if<message::SnapshotBegin>(&m)) {
    // The byte bound is tested first, which keeps the rounding sum small. The page count must be
    // exactly the one that snapshot() would compute, so 30000 bytes with 4 pages is refused.
    if (begin->bytes > max_snapshot_bytes || begin->pages == 0 ||
        begin->pages != (begin->bytes + page_bytes - 1) / page_bytes || begin->digest.size() != 64)
      return std::unexpected(StreamError::Limit);
    // A snapshot below the viewer's cursor under the same binding is a reset, not a fault: a host
    // whose published list changed restarts its streams at 0 under the same incarnation.
    staging_ = Staging{std::move(begin->digest), {}, begin->cursor, begin->bytes, begin->pages, 0};
    return {};
  }
  if (auto* page = std::get_if<message::SnapshotPage>(&m)) {
    if (!staging_) return std::unexpected(StreamError::Snapshot);
    Staging& s = *staging_;
    // The index has to equal the number of pages received, so a skipped, repeated or reordered
    // page fails, and the body cannot outgrow the announced total. A refused page leaves the
    // staging unchanged.
    if (page->cursor != s.cursor || page->index != s.received || s.received == s.pages || page->bytes.size() > page_bytes ||
        s.body.size() + page->bytes.size() > s.total)
      return std::unexpected(StreamError::Invalid);
    s.body.append(page->bytes.begin(), page->bytes.end());
    ++s.received;
    return {};
  }
  if (auto* end = std::get_if<message::SnapshotEnd>(&m)) {
    // Taken out before the checks, so a failed end also discards the pages and a new begin is
    // needed. The reset is required because a moved-from optional still holds a value.
    std::optional<Staging> staged = std::move(staging_);
    staging_.reset();
    if (!staged) return std::unexpected(StreamError::Snapshot);
    if (end->cursor != staged->cursor || staged->received != staged->pages || staged->body.size() != staged->total ||
        digest(staged->body) != staged->digest)
      return std::unexpected(StreamError::Snapshot);
    auto decoded = read_records(staged->body);
    if (!decoded) return std::unexpected(StreamError::Invalid);
    // The digest only shows that the bytes are the announced ones; the record rules still need
    // checking.
    if (auto valid = validate_records(*decoded); !valid) return valid;
    // Until this point readers see the previous records and cursor.
    records_ = std::move(*decoded);
    cursor_ = staged->cursor;
    // Numbers can restart under the same binding, and an old digest for event 5 would make a new
    // event 5 look like a conflicting repeat.
    digests_.clear();
    return {};
  }
  if (auto* event = std::get_if<message::Event>(&m)) return apply_event(*event);
  // This message is meant for the host end, where catchup() answers such a question.
  if (std::holds_alternative<message::CatchupRequest>(m)) return std::unexpected(StreamError::Invalid);
  // Confirms a position without moving it: any cursor but the viewer's own means events are
  // missing, as does having none yet.
  if (auto* c = std::get_if<message::Cursor>(&m)) {
    if (cursor_ && *cursor_ == c->cursor) return {};
    return std::unexpected(StreamError::Gap);
  }
  // Only ResyncRequired is left. Records and cursor stay, and the Resync error tells the caller
  // that a snapshot is needed.
  staging_.reset();
  return std::unexpected(StreamError::Resync);
}

StreamStatus ViewerStream::apply_event(const message::Event& event) {
  if (staging_) return std::unexpected(StreamError::Snapshot);
  auto text = base::json::to_compact(StreamMessage(event));
  if (!text) return std::unexpected(StreamError::Invalid);
  // The hash covers the re-encoded message, so a repeat that differed only in JSON spacing still
  // matches.
  const auto hash = base::sha256(*text);
  // Must precede the gap test, which would reject any repeated number. An identical repeat
  // succeeds without being applied again; a different event under a known number is invalid.
  if (auto known = digests_.find(event.sequence); known != digests_.end()) {
    if (known->second == hash) return {};
    return std::unexpected(StreamError::Invalid);
  }
  // Without a snapshot there is no cursor and no event fits. At cursor 41 only 42 does; the
  // maximum is tested first because adding 1 would wrap to 0.
  if (!cursor_ || *cursor_ == std::numeric_limits<std::uint64_t>::max() || *cursor_ + 1 != event.sequence)
    return std::unexpected(StreamError::Gap);
  // Changes go to a copy, so a refused event leaves records and cursor untouched.
  RecordSet copy = records_;
  if (const auto* remove = std::get_if<change::Remove>(&event.change)) {
    // Removing a key that is not held shows that the two copies have diverged.
    if (copy.erase(remove->key) == 0) return std::unexpected(StreamError::Invalid);
  } else {
    const Record& r = std::get<change::Upsert>(event.change).record;
    const std::string k = key(r);
    // An update may not step back in revision; equal revisions pass. Rooms carry no revision and
    // are not compared.
    if (auto held = copy.find(k); held != copy.end() && held->second.index() == r.index()) {
      bool regressed = false;
      if (const auto* now = std::get_if<record::Agent>(&r)) {
        const auto& before = std::get<record::Agent>(held->second);
        // Generation outranks revision: from generation 3, revision 9, the pair 4 and 0 is
        // accepted, while 3 and 8 is refused.
        regressed = now->generation < before.generation ||
                    (now->generation == before.generation && now->revision < before.revision);
      } else if (const auto* now = std::get_if<record::Task>(&r)) {
        regressed = now->revision < std::get<record::Task>(held->second).revision;
      } else if (const auto* now = std::get_if<record::Manager>(&r)) {
        regressed = now->revision < std::get<record::Manager>(held->second).revision;
      }
      if (regressed) return std::unexpected(StreamError::Invalid);
    }
    copy.insert_or_assign(k, r);
  }
  if (auto valid = validate_records(copy); !valid) return valid;
  records_ = std::move(copy);
  cursor_ = event.sequence;
  // The map is ordered by sequence, so trimming from begin() drops the oldest: after events 1 to
  // 300, 45 to 300 remain. A repeat of an older one is then reported as a gap.
  digests_[event.sequence] = hash;
  while (digests_.size() > max_event_digests) digests_.erase(digests_.begin());
  return {};
}

}  // namespace workspace_replication

BASE_JSON_DEFINE_CODEC(workspace_replication::Record)
BASE_JSON_DEFINE_CODEC(workspace_replication::Change)
BASE_JSON_DEFINE_CODEC(workspace_replication::StreamMessage)
