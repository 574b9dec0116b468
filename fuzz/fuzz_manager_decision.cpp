// Feeds arbitrary bytes to the control decision gate. The open turn is taken from the input itself
// when it names one (so that accepted decisions are reached), else a fixed one. Whatever the text,
// the gate answers with a decision or one sentence that can be shown; an accepted decision keeps
// every bound, writes compactly, and its written form passes the gate again to an equal decision.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "manager_control/decision.hpp"

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// A refusal is one sentence that can be shown to the user as it is.
bool showable(const std::string& sentence) { return !sentence.empty() && base::text::is_valid_utf8(sentence); }

void check(std::string_view text, const std::string& turn, std::uint64_t revision) {
  auto decision = manager_control::parse_decision(text, turn, revision);
  if (!decision) {
    if (!showable(decision.error())) fault("a refusal that cannot be shown", decision.error());
    if (text.size() > manager_control::max_decision_bytes && decision.error() != "Manager decision exceeds 64 KiB")
      fault("an oversized reply was read", decision.error());
    return;
  }
  if (text.size() > manager_control::max_decision_bytes) fault("an oversized reply was accepted", "");
  if (decision->version != 1 || decision->decision_id != turn || decision->role_revision != revision)
    fault("a decision of another turn was accepted", decision->decision_id);
  if (decision->summary.size() > 4096 || base::text::is_blank(decision->summary))
    fault("a summary out of bounds was accepted", decision->summary);
  if (decision->commands.size() > 16) fault("more than 16 commands were accepted", "");
  for (const auto& command : decision->commands) {
    if (command.id.size() > 128 || base::text::is_blank(command.id)) fault("an identity out of bounds", command.id);
    if (!command.command.validate_shape()) fault("a command of a bad shape was accepted", command.id);
  }
  auto written = base::json::to_compact(*decision);
  if (!written) fault("an accepted decision does not write", written.error());
  // The written form may outgrow the gate (escapes, canonical numbers); only a fitting one is re-read.
  if (written->size() > manager_control::max_decision_bytes) return;
  auto again = manager_control::parse_decision(*written, turn, revision);
  if (!again) fault("the written decision is refused", again.error() + " in " + *written);
  if (!(*again == *decision)) fault("the written decision reads to another", *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string turn = "decision-1";
  std::uint64_t revision = 1;
  if (size <= manager_control::max_decision_bytes) {
    if (auto doc = base::json::parse(text); doc && doc->is_object()) {
      if (const auto* id = doc->get_object().if_contains("decision_id"); id && id->is_string())
        turn.assign(id->get_string().data(), id->get_string().size());
      if (const auto* rev = doc->get_object().if_contains("role_revision"); rev && rev->is_uint64())
        revision = rev->get_uint64();
      else if (rev && rev->is_int64() && rev->get_int64() >= 0)
        revision = static_cast<std::uint64_t>(rev->get_int64());
    }
  }
  check(text, turn, revision);
  return 0;
}
