#pragma once
// What a manager agent reads of the manager state through its inspect tool: an overview of
// previews and counts, one page of the exact JSON text of a section, a record or a message
// exchange, pages of up to 64 independently paged records, or the control-centre projection.
//
//   auto answer = manager_context::inspect(std::move(state), arguments);   // Result<Value>
//
// Pure: no state between calls, no files, no threads; only the control-centre view reads the
// clock. Every answer is built with the members of each object in ascending byte order, so its
// compact text is the canonical one. Pages are cut on UTF-8 character boundaries and carry a
// revision of the whole text they were cut from: an agent that follows "next_offset" with that
// revision rebuilds the exact text, or is told to restart when anything changed in between.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/clock.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"

namespace manager_context {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// Page sizes in bytes of JSON text.
inline constexpr std::uint64_t default_page_bytes = 8192;
inline constexpr std::uint64_t min_page_bytes = 4;  // room for any one character
inline constexpr std::uint64_t max_page_bytes = 32768;
// Cursors of one multi-record call, and the bytes their pages share.
inline constexpr std::size_t max_record_cursors = 64;
inline constexpr std::uint64_t records_budget_bytes = 196608;
inline constexpr std::size_t max_correlation_id_bytes = 128;
// Previews: characters of a string, items of an array (also the items the census walks).
inline constexpr std::size_t preview_chars = 160;
inline constexpr std::size_t preview_items = 8;

// One inspect call over the workspace-scoped state object (taken over) with the tool's arguments:
// the answer, or the one sentence that refuses the call. The control-centre view reads `clock`.
// Arguments are read strictly: an unknown member is refused, and an optional member given as null
// ("id", "correlation_id", an offset, "revision", "limit", a cursor's "id" or "offset") reads as
// absent. A state that is not an object has no sections and previews as an empty object.
base::Result<Value> inspect(Value state, const Value& arguments, const base::Clock& clock = base::system_clock());

// The answer to an empty arguments object: the preview of the state with an "inspection" member
// holding the counts of its arrays, the nested-array census and how to read exact text.
Value overview(Value state);

// The multi-record mode of `inspect` (arguments with "records" and no "view").
base::Result<Value> inspect_records(const Value& state, const Value& arguments);

// Every array of the state reachable through objects and the first 8 items of arrays, in
// depth-first pre-order: its path, shown and total counts, and a locator to read it exactly.
Array nested_array_counts(const Value& state);

// The bounded preview: strings cut to their first 160 characters and arrays to their first 8
// items at every level; objects keep all their members; other values unchanged. Never fails.
Value preview(const Value& value);

// The page size that a "limit" member asks for: 8192 unless it is a non-negative integer, which is
// clamped to 4 … 32768.
std::uint64_t page_bytes(const Value* limit);

// The revision of one page of a section: SipHash-1-3 under a zero key of the text and a 0xFF
// byte, as 16 lower-case hexadecimal digits.
std::string section_revision(std::string_view text);

}  // namespace manager_context
