#pragma once
// The scan that string literals are written and measured with, shared by the writers.

#include <cstddef>
#include <string_view>

namespace base::json {

// Length of the leading run of `s` that a string literal holds byte for byte: no quotation mark,
// reverse solidus or control character, and with `ascii_only` no byte of 0x80 and above either.
std::size_t verbatim_prefix(std::string_view s, bool ascii_only);

}  // namespace base::json
