#pragma once
// The slow path of the reader: runs only after a failure, to say what is wrong and where.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace base::json::scan {

struct Diagnosis {
  std::string message;
  std::size_t consumed = 0;  // bytes up to and including the offending one; the size at end of input
};

// The first problem of `text` in reading order, with the reader's sentence; none when the text is
// one well-formed JSON value within the depth limit and without repeated keys (unless allowed
// everywhere, in the object of the top-level member `last_key_wins_in`, or in the object of any
// member named `last_key_wins_in_any`, when given).
std::optional<Diagnosis> diagnose(std::string_view text, std::size_t max_depth, bool repeated_keys = false,
                                  std::string_view last_key_wins_in = {}, std::string_view last_key_wins_in_any = {});

// Where in well-formed `text` the value at `path` sits, as the byte count to report (see
// position_suffix); none when the path does not lead anywhere.
std::optional<std::size_t> locate(std::string_view text, std::span<const PathStep> path, Anchor anchor);

}  // namespace base::json::scan
