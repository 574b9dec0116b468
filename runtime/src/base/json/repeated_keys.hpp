#pragma once
// Reading a text whose objects under one member name may give a key twice, the later value standing
// in the place of the first (a form a sender built by appending its fields); a key repeated
// anywhere else is refused as the strict reader refuses it.

#include <string_view>

#include "base/json/codec.hpp"

namespace base::json {

// `parse`, except that the object of any member named `member`, at any depth, keeps the later
// value of a repeated key.
Result<Value> parse_keeping_last_in(std::string_view text, std::string_view member, const ReadLimits& limits = {});

// `read`, with the objects under `member` read as `parse_keeping_last_in` reads them.
template <class T>
Result<T> read_keeping_last_in(std::string_view text, std::string_view member, const ReadLimits& limits = {}) {
  auto doc = parse_keeping_last_in(text, member, limits);
  if (!doc) return fail(std::move(doc.error()));
  return read_parsed<T>(*doc, text);
}

}  // namespace base::json
