// Feeds arbitrary bytes to the manager command reader in its three entry forms: as a tool's
// argument (a value parsed as peer text), as a value nested in a document, and as the entries of a
// decision command less its "id". Whatever reads must write its canonical text, read back from it
// in every form to an equal command, and write the same bytes again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "manager_state/command.hpp"

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void check(const base::Result<manager::ManagerCommand>& command) {
  if (!command) {
    if (command.error().empty()) fault("a refusal without a sentence", "");
    return;
  }
  auto written = manager::write_command_compact(*command);
  if (!written) fault("a command that read did not write", written.error());
  auto parsed = base::json::parse(*written);
  if (!parsed) fault("the canonical text does not parse", parsed.error());
  for (const auto& again : {manager::read_command_value(*parsed), manager::read_command_nested(*parsed),
                            manager::read_command_flattened(parsed->get_object(), "id")}) {
    if (!again) fault("the canonical text does not read back", again.error());
    if (!(*again == *command)) fault("the canonical text reads back to another command", *written);
    auto rewritten = manager::write_command_compact(*again);
    if (!rewritten || *rewritten != *written) fault("writing is not stable", *written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::json::ReadLimits peer;
  peer.peer_text = true;
  if (auto value = base::json::parse(text, peer)) check(manager::read_command_value(*value));
  if (auto document = base::json::parse(text)) {
    check(manager::read_command_nested(*document));
    if (document->is_object()) check(manager::read_command_flattened(document->get_object(), "id"));
  }
  return 0;
}
