#pragma once
// The JSON difference that turns a published value into patches, the measure of compact JSON
// text that both ends charge against their memory limits, and the identity and chronology of
// transcript rows.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "workspace_document_sync/patch.hpp"

namespace workspace_replication::documents {

// A list that, applied to `before`, gives `after`: at most 16384 patches, paths of at most 96
// segments. Never fails; a change too large to describe becomes one set of the whole value.
Patches difference(const Json& before, const Json& after);

base::Result<std::uint64_t> encoded_size(const Json& value);
base::Result<std::uint64_t> encoded_size(std::span<const Patch> patches);

// The chronology key of a transcript row; rows order by it, number by number.
using ChronologyKey = std::array<std::uint64_t, 4>;

struct RowIdentity {
  std::string id;
  ChronologyKey key{};
};

inline constexpr std::size_t max_row_id = 192;
inline constexpr std::size_t max_row_output = 262400;

base::Result<RowIdentity> row_identity(const Json& row);

// Rows in chronology order; rows given in ascending identity order keep it among equal keys, and a
// row without a readable identity sorts as if its key were all zeros.
void sort_rows(std::vector<Json>& rows);

}  // namespace workspace_replication::documents
