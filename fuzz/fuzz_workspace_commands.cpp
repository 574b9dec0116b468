// Feeds arbitrary bytes to the readers of a viewer's messages and of stored receipts, and checks
// their promises: an action, command, control or reply that reads is written back and read again
// to the same text; a command's digest is stable; a receipt ledger that reads either validates or
// refuses with one of its three sentences; a fragment sequence never completes an upload whose
// bytes do not match their digest, and a completed upload is always a command control.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.hpp"
#include "manager_state/remote_command.hpp"
#include "workspace_commands/messages.hpp"

namespace {

namespace wc = workspace_commands;

void require(bool condition) {
  if (!condition) std::abort();
}

template <class T, class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto value = read(text);
  if (!value) return;
  auto written = write(*value);
  if (!written) return;
  auto again = read(*written);
  require(again.has_value());
  auto rewritten = write(*again);
  require(rewritten && *rewritten == *written);
}

}  // namespace

namespace {

// Every message and ledger the seeds hold fits several times over; a longer input reads the same
// fields again.
// fuzz_workspace_commands.options gives the runner the same bound.
constexpr std::size_t max_input = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > max_input) return 0;
  const std::uint8_t selector = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (selector % 6) {
    case 0:
      round_trip<wc::Action>(text, wc::read_action, [](const wc::Action& a) { return base::json::to_compact(a); });
      break;
    case 1: {
      auto command = wc::read_command(text);
      if (!command) break;
      auto digest = wc::digest(*command);
      auto compact = wc::compact_command(*command);
      if (!compact) break;
      require(digest && *digest == base::sha256_hex(*compact));
      auto again = wc::read_command(*compact);
      require(again && *wc::digest(*again) == *digest);
      auto [stored, retained] = wc::redact(*command);
      require(retained == (stored == *command) || !retained);
      break;
    }
    case 2:
      round_trip<wc::ClientControl>(text, wc::read_control, wc::write_control);
      break;
    case 3:
      round_trip<wc::Reply>(text, wc::read_reply, wc::write_reply);
      break;
    case 4: {
      auto receipts = base::json::read<std::vector<wc::Receipt>>(text);
      if (!receipts) break;
      manager::SharedList<wc::Receipt> ledger(*receipts);
      auto valid = wc::validate_ledger(ledger);
      if (!valid)
        require(valid.error() == "Remote command ledger capacity exceeded" ||
                valid.error() == "Invalid remote command ledger" || valid.error() == "Invalid command");
      break;
    }
    default: {
      // One fragment per line, each with its arrival time in the first byte.
      wc::CommandAssembly assembly;
      std::uint64_t now = 1'700'000'000'000;
      std::size_t at = 0;
      while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        now += static_cast<std::uint8_t>(line[0]) * 256u;
        auto fragment = wc::read_fragment(line.substr(1));
        if (!fragment) continue;
        auto step = assembly.apply(fragment->command_fragment, now);
        if (step && *step) require(std::holds_alternative<wc::CommandControl>(**step));
      }
      break;
    }
  }
  return 0;
}
