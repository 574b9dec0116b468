#pragma once
// The side-by-side rows of a diff text: removed and added lines paired line by line with their
// numbers in the old and the new file. Plain data, no drawing, so it is tested and fuzzed alone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace git_changes_view {

// One side of a side-by-side row.
struct DiffCell {
  std::string text;          // the line without its diff marker; a preview line whole
  std::uint64_t number = 0;  // line number in the old (left) or new (right) file
  bool changed = false;      // removed (left) or added (right)
  bool operator==(const DiffCell&) const = default;
};

struct DiffRow {
  struct Header {
    std::string line;
    bool operator==(const Header&) const = default;
  };
  struct Pair {
    std::optional<DiffCell> left;
    std::optional<DiffCell> right;
    bool operator==(const Pair&) const = default;
  };
  std::variant<Header, Pair> kind;
  bool operator==(const DiffRow&) const = default;
};

using DiffRows = std::vector<DiffRow>;
using SharedRows = std::shared_ptr<const DiffRows>;

// The side-by-side rows of a diff text or an untracked preview; pure.
DiffRows diff_rows(std::string_view text);
// Appends the queued removed and added cells as pairs, line by line, and empties both queues.
void flush(DiffRows& rows, std::vector<DiffCell>& removed, std::vector<DiffCell>& added);

}  // namespace git_changes_view
