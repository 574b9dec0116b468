#pragma once
// Plan names, content revisions and titles: the pure rules every plan operation shares.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace plans {

inline constexpr std::size_t max_name_bytes = 64;
inline constexpr std::size_t max_slug_title_bytes = 200;
inline constexpr std::size_t max_title_bytes = 120;
// derived_title looks at no more of the content than this.
inline constexpr std::size_t title_scan_bytes = 4096;

// The name without one trailing ".md", or the sentence that refuses it. The one name check of
// the program: the plan index and the command shape checks use it too.
base::Result<std::string> validate_name(std::string_view name);

// A valid plan name made from a title, or the sentence that refuses the title.
base::Result<std::string> slug(std::string_view title);

// The content revision: FNV-1a 64 of the bytes as 16 lower-case hexadecimal digits.
std::string revision(std::string_view bytes);

// The first "# " heading within the first 4096 bytes, trimmed and cut to 120 bytes on a
// character boundary; the plan name when there is none. Invalid UTF-8 is replaced, not refused.
std::string derived_title(std::string_view content, std::string_view name);

// True for con, prn, aux, nul, com1–com9 and lpt1–lpt9.
bool is_reserved_device_name(std::string_view name);

}  // namespace plans
