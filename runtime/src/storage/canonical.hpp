#pragma once
// The canonical text of a saved record (compact JSON, keys in declaration order) and the revision
// token computed over it. Both are part of the stored format: equal records give equal tokens.

#include <string>

#include "base/hash.hpp"
#include "base/json/codec.hpp"
#include "base/result.hpp"

namespace storage {

template <class Record>
base::Result<std::string> canonical_text(const Record& record) {
  return base::json::to_compact(record);
}

// Lower-case hexadecimal SHA-256 of the canonical text.
template <class Record>
base::Result<std::string> revision_token(const Record& record) {
  auto text = canonical_text(record);
  if (!text) return base::fail(text.error());
  return base::sha256_hex(*text);
}

}  // namespace storage
