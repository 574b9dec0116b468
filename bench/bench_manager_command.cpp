// The gates that a manager model's text passes. Goals: `parse_decision` of a 64 KiB reply with 16
// commands within 1 ms; `validate_shape` refuses an oversized 64 KiB text at the cost of checking a
// short one (its length is looked at before any character).

#include <benchmark/benchmark.h>

#include <string>

#include "manager_control/decision.hpp"
#include "manager_state/command.hpp"

namespace {

// A reply of exactly 64 KiB: 16 create_task commands whose descriptions fill it, pretty-printed as
// models write it.
std::string full_reply() {
  const auto with = [](std::size_t description) {
    std::string commands;
    for (int i = 0; i < 16; ++i) {
      commands += i ? ",\n    " : "\n    ";
      commands += "{\"id\": \"task-" + std::to_string(i) +
                  "\", \"op\": \"create_task\", \"title\": \"Port the exporter, part " + std::to_string(i) +
                  "\", \"description\": \"" + std::string(description, 'd') +
                  "\", \"acceptance_criteria\": \"Exports match the golden files.\", \"group_id\": 4, "
                  "\"reviewer_id\": 21, \"parent_task_id\": null, \"expected_parent_revision\": null, "
                  "\"dependencies\": [88, 90]}";
    }
    return "{\n  \"version\": 1,\n  \"decision_id\": \"decision-42\",\n  \"role_revision\": 7,\n"
           "  \"summary\": \"Split the exporter into sixteen parts and staff them.\",\n  \"commands\": [" +
           commands + "\n  ],\n  \"next\": \"wait\"\n}";
  };
  const std::size_t frame = with(0).size();
  std::string reply = with((65536 - frame) / 16);
  reply.append(65536 - reply.size(), ' ');
  return reply;
}

void BM_ParseDecisionOf64KiB(benchmark::State& state) {
  const std::string reply = full_reply();
  if (reply.size() != 65536) state.SkipWithError("the reply is not 64 KiB");
  if (!manager_control::parse_decision(reply, "decision-42", 7)) state.SkipWithError("the reply is refused");
  for (auto _ : state) {
    auto decision = manager_control::parse_decision(reply, "decision-42", 7);
    benchmark::DoNotOptimize(decision);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ParseDecisionOf64KiB)->Unit(benchmark::kMicrosecond);

// A help request whose reason is short, or blank and past its 16384-byte bound by one byte or four
// times over: an oversized reason costs the same whatever its length (the refusal's sentence is
// the only extra work).
void BM_ValidateShape(benchmark::State& state) {
  manager::ManagerCommand::RequestHelp help;
  help.task_id = base::ManagedTaskId{5};
  const auto length = static_cast<std::size_t>(state.range(0));
  help.reason = length ? std::string(length, ' ') : std::string("Blocked on the signing key");
  const manager::ManagerCommand command(help);
  for (auto _ : state) {
    auto verdict = command.validate_shape();
    benchmark::DoNotOptimize(verdict);
  }
  state.SetLabel(length ? "oversized reason of " + std::to_string(length) + " bytes" : "short reason");
}
BENCHMARK(BM_ValidateShape)->Arg(0)->Arg(16385)->Arg(64 * 1024);

}  // namespace
