// Git's status records and diff texts as the Git changes view reads them: the status parser
// either lists files or refuses with a sentence, and the diff rows keep every pair's numbering in
// step with the lines they came from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "git_changes/git_changes.hpp"
#include "git_changes_view/diff_rows.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto files = git_changes::parse_status(input)) {
    for (const auto& file : *files) {
      if (file.status.size() != 2) std::abort();
    }
  } else if (files.error().empty()) {
    std::abort();
  }
  const auto rows = git_changes_view::diff_rows(input);
  std::size_t cells = 0;
  for (const auto& row : rows) {
    if (const auto* pair = std::get_if<git_changes_view::DiffRow::Pair>(&row.kind)) {
      if (!pair->left && !pair->right) std::abort();
      cells += pair->left ? 1 : 0;
      cells += pair->right ? 1 : 0;
    }
  }
  // At most two cells a line (a context line), so the rows never outgrow the text.
  if (cells > 2 * (size + 1)) std::abort();
  return 0;
}
