#pragma once
// Percent-encoding (RFC 3986 section 2.1), as URLs, file URLs and D-Bus addresses write bytes
// outside their plain set.

#include <string>
#include <string_view>

namespace base {

// `text` with every byte but ASCII letters, digits and the characters of `kept` written as "%XX"
// (upper-case hexadecimal).
std::string percent_encode(std::string_view text, std::string_view kept);

}  // namespace base
