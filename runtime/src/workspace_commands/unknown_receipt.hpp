#pragma once
// The host's answer to a receipt query for a command it holds no receipt of: one it never admitted,
// or one whose receipt expired, or one sent to an incarnation of the host that has since ended. The
// viewer reads it as a settled answer: the command will not run now, and nothing is to be retried.

#include <string_view>

namespace workspace_commands {

inline constexpr std::string_view no_retained_receipt =
    "No retained receipt is known. Receipts are retained through the command deadline plus two minutes; expired "
    "command IDs cannot execute again. Inspect host state before issuing a new command";

}  // namespace workspace_commands
