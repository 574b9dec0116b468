#pragma once
// The owner end of one replicated document: it remembers what it last published (a root value and,
// for a conversation, transcript rows by identity), journals every change as patches under a
// growing sequence, and prepares for a subscriber the changes since its acknowledged cursor, or the
// whole state when the journal no longer reaches back that far.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "workspace_document_sync/batch.hpp"
#include "workspace_replication/cursor_journal.hpp"

namespace workspace_replication::documents {

inline constexpr std::uint64_t state_limit = 33554432;
inline constexpr std::size_t row_limit = 2000;
inline constexpr std::size_t tail_rows = 32;
inline constexpr std::uint64_t tail_bytes = 65536;

struct RootChange {
  Patches patches;
};

struct RowChange {
  std::optional<ChronologyKey> base;  // the row's key before the change; none for a new row
  bool present = false;               // the row exists afterwards
  ChronologyKey key{};                // its key afterwards, when present
  std::string id;
  Patches patches;
};

using Entry = std::variant<RootChange, RowChange>;

class Publisher {
 public:
  struct Row {
    Json value;
    ChronologyKey key{};
    std::uint64_t revision = 0;
    std::uint64_t size = 0;
  };

  Publisher(StreamBinding binding, std::string epoch, Document document);

  base::Status value(const Json& next);
  base::Status field(std::string_view name, const Json& next);
  base::Status row(const Json& value, std::uint64_t revision);
  base::Status retain_rows(const std::set<std::string, std::less<>>& keep);
  std::optional<std::uint64_t> row_revision(std::string_view id) const;

  // The next batch for a subscriber at `cursor` with window `lower`; none when it is up to date.
  base::Result<std::optional<Batch>> prepare(const std::optional<Cursor>& cursor, const LowerBound& lower,
                                             bool history) const;

  Cursor cursor() const { return Cursor{epoch_, sequence_}; }
  const StreamBinding& binding() const { return binding_; }
  const Document& document() const { return document_; }
  const Json& root() const { return root_; }
  const std::map<std::string, Row, std::less<>>& rows() const { return rows_; }
  const cursor_journal::Retained<Entry>& journal() const { return journal_; }
  std::uint64_t root_size() const { return root_size_; }
  std::uint64_t row_bytes() const { return row_bytes_; }
  std::uint64_t accounted_bytes() const { return journal_.bytes() + root_size_ + row_bytes_; }

  // Free for the feeding source (see the owner's sampling); never read here.
  std::optional<std::uint64_t> source_revision;
  std::optional<std::uint64_t> source_instance;

 private:
  base::Status append(Entry entry, std::uint64_t size);
  std::vector<const Row*> tail(const LowerBound& bound) const;
  bool any_below(const ChronologyKey& bound) const;

  StreamBinding binding_;
  std::string epoch_;
  std::uint64_t sequence_ = 0;
  cursor_journal::Retained<Entry> journal_;
  Document document_;
  Json root_;
  std::uint64_t root_size_ = 4;
  std::map<std::string, Row, std::less<>> rows_;
  std::uint64_t row_bytes_ = 0;
};

// Whether a document lies inside the admitted workspace, from the owner's structured agents,
// workspaces and terminals. Positions index `workspaces`.
struct ScopeAgent {
  std::uint64_t id = 0;
  std::size_t workspace_position = 0;
};
struct PluginTerminal {
  std::uint64_t id = 0;
  std::uint64_t workspace = 0;
};
struct Scope {
  std::vector<ScopeAgent> structured_agents;
  std::vector<std::uint64_t> workspaces;  // workspace identifiers in settings order
  std::vector<ScopeAgent> terminal_agents;
  std::vector<PluginTerminal> plugin_terminals;
};

base::Status check_scope(const Document& document, std::uint64_t workspace, bool folder_administration,
                         const Scope& scope);

}  // namespace workspace_replication::documents
