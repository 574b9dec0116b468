#pragma once
// The viewer end of one replicated document: the state as last applied, the publisher cursor and
// window bound it stands at, and the deliveries already applied. A batch applies all or nothing,
// and only when it continues exactly from this state.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "workspace_document_sync/batch.hpp"

namespace workspace_replication::documents {

class Replica {
 public:
  static constexpr std::size_t max_deliveries = 64;
  static constexpr std::uint64_t max_total = 2000;

  Replica(StreamBinding binding, Document document);

  // True: applied; false: this delivery was applied already. The digest is compared byte for byte.
  base::Result<bool> apply(Batch batch, std::uint64_t delivery, std::string_view digest);
  void reconnect(const StreamBinding& binding);
  // The value the views read; for a conversation with its "rows" and "_sync" members.
  Json document_value(std::string_view subscription) const;

  const LowerBound& lower() const { return lower_; }
  const StreamBinding& binding() const { return binding_; }
  const std::optional<Cursor>& cursor() const { return cursor_; }
  const Document& document() const { return document_; }
  const Json& root() const { return root_; }
  std::uint64_t total() const { return total_; }
  bool more() const { return more_; }
  const std::map<std::string, Json, std::less<>>& rows() const { return rows_; }
  const std::map<std::uint64_t, std::string>& deliveries() const { return deliveries_; }
  std::uint64_t state_bytes() const { return state_bytes_; }
  std::uint64_t root_size() const { return root_size_; }

 private:
  // How to take back one change of a batch applied in place: the root's patches, a row's patches,
  // or a row as it was before a put or a removal (none: it was absent).
  struct RootPatches {
    PatchUndo patches;
  };
  struct RowPatches {
    std::string id;
    PatchUndo patches;
  };
  struct RowBefore {
    std::string id;
    std::optional<Json> before;
  };
  struct Undo {
    std::variant<RootPatches, RowPatches, RowBefore> step;
  };
  // Takes back the changes, newest first.
  void roll_back(std::vector<Undo>& undo);

  LowerBound lower_;
  StreamBinding binding_;
  std::optional<Cursor> cursor_;
  Document document_;
  Json root_;
  std::uint64_t total_ = 0;
  std::map<std::string, Json, std::less<>> rows_;
  std::map<std::uint64_t, std::string> deliveries_;
  std::uint64_t state_bytes_ = 4;
  std::uint64_t root_size_ = 4;
  std::map<std::string, std::uint64_t, std::less<>> row_sizes_;
  bool more_ = false;
};

}  // namespace workspace_replication::documents
