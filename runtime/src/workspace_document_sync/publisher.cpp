/*
 * Turns each new value of the owner's document into patches, journals them, and builds subscriber
 * batches from that journal. The value, field and row methods keep one order: compare with what is
 * held, check the limits, append to the journal, and only then store the new value and its size. A
 * refused change therefore leaves value, sizes and sequence as they were. Preparing a batch is
 * const and reads the same root, rows and journal; the scope check uses none of them.
 */
#include "workspace_document_sync/publisher.hpp"

#include <algorithm>
#include <limits>

namespace workspace_replication::documents {

Publisher::Publisher(StreamBinding binding, std::string epoch, Document document)
    : binding_(std::move(binding)), epoch_(std::move(epoch)), document_(std::move(document)) {}

// Callers append before they touch root_ or rows_, so a failure here needs no undoing. The first
// entry gets number 1, and a cursor at sequence 0 stands before every entry.
base::Status Publisher::append(Entry entry, std::uint64_t size) {
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) return base::fail("Document cursor exhausted");
  ++sequence_;
  journal_.push(sequence_, std::move(entry), size);
  return base::ok();
}

base::Status Publisher::value(const Json& next) {
  // The difference compares the two values once; equal ones give no patches.
  Patches patches = difference(root_, next);
  if (patches.empty()) return base::ok();
  const std::uint64_t n = next.encoded_size();
  if (n + row_bytes_ > state_limit) return base::fail("Document state exceeds its memory limit");
  auto size = encoded_size(patches);
  if (!size) return base::fail(std::move(size.error()));
  if (auto status = append(RootChange{std::move(patches)}, *size); !status) return status;
  root_ = next;
  root_size_ = n;
  return base::ok();
}

base::Status Publisher::field(std::string_view name, const Json& next) {
  const Json* member = root_.find(name);
  if (!member) return base::fail("Missing owner projection field");
  Patches patches = difference(*member, next);
  if (patches.empty()) return base::ok();
  // Only the member's share of the root size changes: a root of 100 bytes whose member goes from
  // 10 to 25 becomes 115.
  const std::uint64_t r = root_size_ - member->encoded_size() + next.encoded_size();
  if (r + row_bytes_ > state_limit) return base::fail("Document memory limit");
  // The difference is relative to the member, while journaled patches start at the root: under the
  // field "list", the path "items", 3 becomes "list", "items", 3, and an empty path becomes just
  // the field's name.
  for (Patch& p : patches) {
    Path& path = path_of(p);
    path.insert(path.begin(), Segment::name(std::string(name)));
  }
  auto size = encoded_size(patches);
  if (!size) return base::fail(std::move(size.error()));
  if (auto status = append(RootChange{std::move(patches)}, *size); !status) return status;
  root_.set_member(name, next);
  root_size_ = r;
  return base::ok();
}

base::Status Publisher::row(const Json& value, std::uint64_t revision) {
  auto identity = row_identity(value);
  if (!identity) return base::fail(std::move(identity.error()));
  auto held = rows_.find(identity->id);
  // An equal value takes no sequence number and no journal entry; only the revision moves.
  if (held != rows_.end() && held->second.value == value) {
    held->second.revision = revision;
    return base::ok();
  }
  if (held == rows_.end() && rows_.size() >= row_limit) return base::fail("Transcript row limit");
  const std::uint64_t n = value.encoded_size();
  // The held size is already part of row_bytes_, so the subtraction cannot wrap: 500 bytes in all,
  // with a row going from 40 to 60, give 520.
  const std::uint64_t b = row_bytes_ + n - (held != rows_.end() ? held->second.size : 0);
  if (b + root_size_ > state_limit) return base::fail("Transcript memory limit");
  Patches patches = difference(held != rows_.end() ? held->second.value : Json(), value);
  auto size = encoded_size(patches);
  if (!size) return base::fail(std::move(size.error()));
  RowChange change{held != rows_.end() ? std::optional(held->second.key) : std::nullopt, true, identity->key,
                   identity->id, std::move(patches)};
  if (auto status = append(std::move(change), *size + identity->id.size() + 80); !status) return status;
  row_bytes_ = b;
  rows_[identity->id] = Row{value, identity->key, revision, n};
  return base::ok();
}

// Each row removed gets its own journal entry. If an append fails midway, the rows already removed
// stay removed and journaled, and the rest are still held.
base::Status Publisher::retain_rows(const std::set<std::string, std::less<>>& keep) {
  // Ids are gathered first because erasing from rows_ inside a loop over it would invalidate the
  // loop's iterator.
  std::vector<std::string> gone;
  for (const auto& [id, row] : rows_)
    if (!keep.contains(id)) gone.push_back(id);
  for (const std::string& id : gone) {
    auto held = rows_.find(id);
    RowChange change{held->second.key, false, {}, id, {}};
    if (auto status = append(std::move(change), id.size() + 80); !status) return status;
    row_bytes_ -= held->second.size;
    rows_.erase(held);
  }
  return base::ok();
}

std::optional<std::uint64_t> Publisher::row_revision(std::string_view id) const {
  auto held = rows_.find(id);
  if (held == rows_.end()) return std::nullopt;
  return held->second.revision;
}

bool Publisher::any_below(const ChronologyKey& bound) const {
  return std::any_of(rows_.begin(), rows_.end(), [&](const auto& item) { return item.second.key < bound; });
}

namespace {
std::vector<const Publisher::Row*> by_key(std::vector<const Publisher::Row*> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
  return rows;
}
}  // namespace

// Returns the newest rows strictly below the bound, or the newest of all without one, ordered
// oldest first. Counting back from the newest, sizes 40000, 20000 and 10000 stop after two rows,
// since the third would make 70000, above tail_bytes.
std::vector<const Publisher::Row*> Publisher::tail(const LowerBound& bound) const {
  std::vector<const Row*> older;
  for (const auto& [id, row] : rows_)
    if (!bound || row.key < *bound) older.push_back(&row);
  older = by_key(std::move(older));
  std::size_t k = 0;
  std::uint64_t bytes = 0;
  while (k < older.size() && k < tail_rows) {
    const std::uint64_t next = bytes + older[older.size() - 1 - k]->size;
    if (next > tail_bytes && k > 0) break;
    bytes = next;
    ++k;
    if (bytes > tail_bytes) break;  // a single row above the byte bound still goes, alone
  }
  return std::vector<const Row*>(older.end() - static_cast<std::ptrdiff_t>(k), older.end());
}

base::Result<std::optional<Batch>> Publisher::prepare(const std::optional<Cursor>& cursor, const LowerBound& bound,
                                                      bool history) const {
  bool replay = false;
  if (cursor && cursor->epoch == epoch_) {
    const std::uint64_t s = cursor->sequence;
    if (journal_.empty()) {
      replay = s == sequence_;
    } else {
      // A replay needs every entry after s. With entries 5 to 9 held, a cursor at 4 can be served
      // because it needs 5 onwards, while 3 gets a reset, as does a number above sequence_. The
      // test for 0 keeps f - 1 from wrapping.
      const std::uint64_t f = journal_.items().front().sequence;
      replay = (f == 0 ? 0 : f - 1) <= s && s <= sequence_;
    }
  }
  Batch batch;
  batch.version = 1;
  batch.binding = binding_;
  batch.document = document_;
  batch.reset = !replay;
  batch.base = cursor;
  batch.base_lower = bound;
  batch.lower = bound;
  batch.cursor = this->cursor();
  batch.total = rows_.size();
  batch.more = bound && any_below(*bound);
  const bool conversation = document_.is_conversation();

  if (batch.reset) {
    batch.changes.push_back(delta::Root{{patch::Set{{}, root_}}});
    if (!conversation) return std::optional<Batch>(std::move(batch));
    std::vector<const Row*> selected;
    // A cursor of this epoch keeps its window, so every row from the bound up is sent again.
    // Otherwise the subscriber starts with the tail, and the oldest row sent sets its lower bound.
    if (cursor && cursor->epoch == epoch_) {
      for (const auto& [id, row] : rows_)
        if (!bound || row.key >= *bound) selected.push_back(&row);
      selected = by_key(std::move(selected));
    } else {
      selected = tail(std::nullopt);
      batch.lower = selected.empty() ? LowerBound() : LowerBound(selected.front()->key);
    }
    batch.more = batch.lower && any_below(*batch.lower);
    // An absent lower bound means the window reaches the oldest row, so the bound is dropped once
    // nothing lies below it.
    if (!batch.more) batch.lower.reset();
    for (const Row* row : selected) batch.changes.push_back(delta::Put{row->value});
    return std::optional<Batch>(std::move(batch));
  }

  // A replay implies a cursor, so it can be read here. A history request goes on even when nothing
  // changed, since it asks for older rows.
  if (*cursor == this->cursor() && !history) return std::optional<Batch>();

  struct Accumulated {
    std::optional<ChronologyKey> base;
    Patches patches;
    bool visible = false;
  };
  std::map<std::string, Accumulated, std::less<>> accumulated;
  for (const auto& item : journal_.items()) {
    if (item.sequence <= cursor->sequence) continue;
    if (const auto* root = std::get_if<RootChange>(&item.item)) {
      batch.changes.push_back(delta::Root{root->patches});
      continue;
    }
    const auto& change = std::get<RowChange>(item.item);
    auto [slot, fresh] = accumulated.try_emplace(change.id);
    // The first entry after the cursor tells where the row stood for the subscriber; later entries
    // only add their patches, in journal order.
    if (fresh) slot->second.base = change.base;
    slot->second.patches.insert(slot->second.patches.end(), change.patches.begin(), change.patches.end());
    // A change is visible when the row was in the window before it or is in it afterwards. This
    // decides whether a row now gone or below the bound needs a remove.
    const bool visible = change.base ? (!bound || *change.base >= *bound || (change.present && change.key >= *bound))
                                     : (change.present && (!bound || change.key >= *bound));
    if (visible) slot->second.visible = true;
  }
  for (auto& [id, acc] : accumulated) {
    auto held = rows_.find(id);
    if (held != rows_.end() && (!bound || held->second.key >= *bound)) {
      // Patches work only on a row the subscriber already holds, one that stood in the window at
      // its cursor. A row that is new or rose from below the bound goes whole.
      if (acc.base && (!bound || *acc.base >= *bound)) batch.changes.push_back(delta::Row{id, std::move(acc.patches)});
      else batch.changes.push_back(delta::Put{held->second.value});
    } else if (acc.visible) {
      batch.changes.push_back(delta::Remove{id});
    }
  }
  if (conversation && history) {
    if (bound) {
      // These puts follow the removes above, so a row that sank below the bound since the cursor
      // is first removed and then sent again as history; the reverse order would lose it.
      const auto older = tail(bound);
      if (!older.empty()) {
        batch.lower = older.front()->key;
        for (const Row* row : older) batch.changes.push_back(delta::Put{row->value});
      }
    }
    batch.more = bound && batch.lower && any_below(*batch.lower);
    if (!batch.more) batch.lower.reset();
  } else if (conversation && !batch.more) {
    batch.lower.reset();
  }
  if (batch.changes.size() > max_patches) return base::fail("Too many document changes");
  return std::optional<Batch>(std::move(batch));
}

// A surface that names an agent must find it in the matching list, at a position that holds this
// workspace. Folders depend on the flag alone, and a surface not tested here passes.
base::Status check_scope(const Document& document, std::uint64_t workspace, bool folder_administration,
                         const Scope& scope) {
  using namespace workspace_document::surface;
  auto in_workspace = [&](const std::vector<ScopeAgent>& agents, std::uint64_t id) {
    auto found = std::find_if(agents.begin(), agents.end(), [&](const ScopeAgent& a) { return a.id == id; });
    return found != agents.end() && found->workspace_position < scope.workspaces.size() &&
           scope.workspaces[found->workspace_position] == workspace;
  };
  const auto& s = document.surface;
  std::optional<std::uint64_t> structured;
  if (const auto* c = std::get_if<Conversation>(&s)) structured = c->agent;
  if (const auto* c = std::get_if<Diagnostics>(&s)) structured = c->agent;
  if (const auto* c = std::get_if<Provider>(&s)) structured = c->agent;
  if (const auto* c = std::get_if<Approvals>(&s)) structured = c->agent;
  if (const auto* c = std::get_if<Image>(&s)) structured = c->agent;
  if (structured && !in_workspace(scope.structured_agents, *structured))
    return base::fail("Agent is no longer in this workspace");
  if (const auto* t = std::get_if<Terminal>(&s)) {
    // Plugin terminals are served by the terminal document too, each filed under its workspace.
    const bool plugin = std::any_of(scope.plugin_terminals.begin(), scope.plugin_terminals.end(),
                                    [&](const PluginTerminal& p) { return p.id == t->agent && p.workspace == workspace; });
    if (!plugin && !in_workspace(scope.terminal_agents, t->agent))
      return base::fail(std::string(workspace_document::terminal_gone));
  }
  if (std::holds_alternative<Folders>(s) && !folder_administration)
    return base::fail("Host folder administration is disabled");
  return base::ok();
}

}  // namespace workspace_replication::documents
