// "--deskloom-tool": one tool call from a terminal agent's shell through its bridge.

#include "base/fs/fd.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"
#include "local_tools/local_tools.hpp"

namespace local_tools {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Standard input to its end, but never more than one byte past the arguments gate.
base::Result<std::string> read_arguments(int fd) {
  std::string text;
  char buffer[16384];
  while (text.size() <= max_arguments) {
    // The loop runs only while text is within the bound, so want is at least 1 and a read of 0
    // bytes can only mean the end. With 65536 bytes held, want is 1: one more byte makes the text
    // too long, while the end of input lets it pass.
    const std::size_t want = std::min(sizeof buffer, max_arguments + 1 - text.size());
    auto got = base::fs::read_some(fd, std::span<char>(buffer, want));
    if (!got) return base::fail(got.error());
    if (*got == 0) break;
    text.append(buffer, *got);
  }
  if (text.size() > max_arguments) return base::fail(base::refused_gate("bridge_arguments", max_arguments, text.size()));
  if (!base::text::is_valid_utf8(text)) return base::fail("stream did not contain valid UTF-8");
  std::string_view rest(text);
  while (rest.starts_with(byte_order_mark)) rest.remove_prefix(byte_order_mark.size());
  return std::string(rest);
}

}  // namespace

// Everything that can be refused locally is checked before the exchange: the argument count, the
// credential, then the JSON. The credential comes before standard input, so a missing one fails
// without waiting for input. The reply's class isn't examined here; a reply that arrives is
// written out whatever it says.
base::Status run_client(const std::vector<std::string>& args, int input_fd, int output_fd) {
  if (args.size() != 3) return base::fail("Usage: --deskloom-tool TOOL JSON_ARGUMENTS REQUEST_ID (reuse request ID on retries)");
  auto credential = session_credential();
  if (!credential) return base::fail(credential.error());
  std::string text;
  if (args[1] == "-") {
    auto read = read_arguments(input_fd);
    if (!read) return base::fail(read.error());
    text = std::move(*read);
  } else {
    text = args[1];
  }
  auto arguments = base::json::parse(text);
  if (!arguments) return base::fail(arguments.error());
  auto line = call_owner_at(credential->endpoint, credential->token, args[0], *arguments, args[2]);
  if (!line) return base::fail(line.error());
  *line += '\n';
  return base::fs::write_all(output_fd, *line);
}

}  // namespace local_tools
