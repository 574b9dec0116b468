#pragma once
// Trace lines for measuring one path through several programs: with LOOMHALL_TRACE set in the
// environment, `trace` writes "trace <microseconds> <stage>" to standard error (as a diagnostic
// line), on the monotonic clock that every process of one computer shares, so that the stages of a
// keystroke on a viewer to its echo line up by their times. Without it nothing is formatted or
// written.

#include <string_view>

namespace base::diag {

bool tracing();
void trace(std::string_view stage);

}  // namespace base::diag
