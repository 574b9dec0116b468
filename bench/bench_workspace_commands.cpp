// The costs of the workspace command pipeline. Goals: validating a transaction that adds one
// receipt to a ledger of 4095 receipts of about 2 KiB within 1 ms (receipts shared with the last
// validated snapshot are not hashed again; the first validation after loading hashes them all); a
// 2 MiB upload of 171 fragments parsed, assembled, digested and read within 60 ms (compared with
// reading the same text whole); the compact text and digest of a 2 MiB command within 10 ms;
// dispatching a message at the M and L sample profiles within 2 ms and 8 ms.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "manager/engine.hpp"
#include "manager_samples.hpp"
#include "workspace_commands/messages.hpp"
#include "workspace_commands/workspace_commands.hpp"

namespace {

namespace wc = workspace_commands;
// A fixed clock keeps ids and checks the same from run to run.
constexpr std::uint64_t now_ms = 1'700'000'000'000;

// Receipts differ by `i`, which ends the id: index 5 gives "1700000060000-r5". Equal indexes would
// give equal ids.
wc::Receipt receipt_of(std::size_t i) {
  wc::Receipt r;
  r.principal = "account-7";
  r.device = "phone";
  r.workspace = 1;
  r.remote_workspace = "remote-w";
  r.id = std::to_string(now_ms + 60'000) + "-r" + std::to_string(i);
  // The 1800-character text makes up most of the roughly 2 KiB. `r.id` must be set before this
  // line, since the command takes its id from it.
  r.command = wc::Command{2, r.id, "remote-w", "host-1", wc::Message{base::AgentId(200), 1, std::string(1800, 'm')}};
  // Computed from the finished command; changing any command field afterwards would leave the
  // receipt with a digest of something else.
  r.digest = *wc::digest(r.command);
  r.outcome = wc::Outcome::Completed;
  r.detail = "Message queued on the host; provider completion is separate";
  return r;
}

manager::ManagerSnapshot ledger_of(std::size_t count) {
  manager::ManagerSnapshot s = manager::ManagerSnapshot::new_document();
  for (std::size_t i = 0; i < count; ++i) s.remote_commands.push_back(receipt_of(i));
  return s;
}

// Each iteration starts from the same 4095 receipts and ends at 4096. Index 5000 lies outside 0 to
// 4094, so the added id is no duplicate. Copying the snapshot and appending are part of the
// measured time.
void BM_ValidateAddingOneReceiptTo4095(benchmark::State& state) {
  const manager::ManagerSnapshot known = ledger_of(4095);
  if (!known.validate()) state.SkipWithError("the ledger does not validate");
  const wc::Receipt added = receipt_of(5000);
  for (auto _ : state) {
    manager::ManagerSnapshot candidate = known;
    candidate.remote_commands.push_back(added);
    auto valid = candidate.validate_against(known);
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_ValidateAddingOneReceiptTo4095)->Unit(benchmark::kMicrosecond);

// The floor for the benchmark above: the same copy and comparison with no receipts, so the
// difference between the two is what the ledger costs.
void BM_ValidateAnEmptyLedger(benchmark::State& state) {
  const manager::ManagerSnapshot known = ledger_of(0);
  for (auto _ : state) {
    manager::ManagerSnapshot candidate = known;
    auto valid = candidate.validate_against(known);
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_ValidateAnEmptyLedger)->Unit(benchmark::kMicrosecond);

// No earlier snapshot is passed to compare with. Building the ledger, which digests 4096 commands,
// stays outside the timing.
void BM_FirstValidationOf4096AfterLoad(benchmark::State& state) {
  const manager::ManagerSnapshot loaded = ledger_of(4096);
  for (auto _ : state) benchmark::DoNotOptimize(loaded.validate());
}
BENCHMARK(BM_FirstValidationOf4096AfterLoad)->Unit(benchmark::kMillisecond);

// Writes the control once with an empty text to measure its envelope, then fills the text with
// what is left of the limit. Were the envelope 300 bytes, a limit of 2,097,152 would leave
// 2,096,852 letters. An 'x' needs no escaping in JSON, so each adds exactly one byte.
wc::ClientControl control_of_2mib() {
  wc::Command command{2, std::to_string(now_ms + 60'000) + "-big", "remote-w", "host-1",
                      wc::Message{base::AgentId(200), 1, ""}};
  const std::size_t base = wc::write_control(wc::CommandControl{command})->size();
  std::get<wc::Message>(command.action).text = std::string(wc::max_upload_bytes - base, 'x');
  return wc::CommandControl{command};
}

void BM_Upload2MiB(benchmark::State& state) {
  std::vector<std::string> messages;
  const auto pieces = wc::fragments(control_of_2mib());
  if (!pieces) state.SkipWithError(pieces.error().c_str());
  for (const wc::CommandFragment& f : *pieces) messages.push_back(*wc::write_fragment(f));
  // Pins the amount of work: a change in how uploads are cut is reported here instead of quietly
  // shifting the timings.
  if (messages.size() != 171) state.SkipWithError("not 171 fragments");
  const wc::HumanContext viewer{"account-7", "phone", "remote-w", "host-1", base::WorkspaceId(1), now_ms + 600'000};
  for (auto _ : state) {
    // A new intake per iteration, so every upload begins with no fragments held.
    wc::OwnerIntake intake(viewer);
    wc::Intake last;
    // Each result overwrites the one before, so the check below looks at the answer to the final
    // fragment, where the complete request is expected.
    for (const std::string& m : messages) last = intake.receive(m, now_ms);
    if (!std::holds_alternative<wc::HostRequest>(last)) state.SkipWithError("the upload did not complete");
    benchmark::DoNotOptimize(last);
  }
}
BENCHMARK(BM_Upload2MiB)->Unit(benchmark::kMillisecond);

// The baseline for the upload: the same control read from one text, without fragments to parse and
// join.
void BM_ReadThe2MiBControlWhole(benchmark::State& state) {
  const std::string text = *wc::write_control(control_of_2mib());
  for (auto _ : state) benchmark::DoNotOptimize(wc::read_control(text));
}
BENCHMARK(BM_ReadThe2MiBControlWhole)->Unit(benchmark::kMillisecond);

void BM_CompactAndDigestOf2MiBCommand(benchmark::State& state) {
  // Held by value because the control it comes from is a temporary. `std::get` would throw for
  // another alternative, but `control_of_2mib` returns a `CommandControl`.
  const wc::Command command = std::get<wc::CommandControl>(control_of_2mib()).command;
  for (auto _ : state) benchmark::DoNotOptimize(wc::digest(command));
}
BENCHMARK(BM_CompactAndDigestOf2MiBCommand)->Unit(benchmark::kMillisecond);

void BM_DispatchMessage(benchmark::State& state) {
  const auto size = state.range(0) == 0 ? manager_samples::Size::M : manager_samples::Size::L;
  manager::ManagerSnapshot s = manager_samples::sized(size);
  // Refers into `s`, so everything needed from it is read before `s` is moved into the engine.
  const manager::AgentRecord& agent = s.agents[0];
  const wc::HumanContext phone{"account-7", "phone", "remote-w", "host-1", agent.workspace_id, now_ms + 600'000};
  const wc::Action message = wc::Message{agent.id, agent.generation, "Please look at the exporter"};
  auto engine = manager::ManagerEngine::create(std::move(s));
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  // The state each iteration returns to; without it accepted commands would pile up and later
  // iterations would measure a larger ledger.
  const manager::ManagerSnapshot start = engine->snapshot();
  const wc::LedgerKey key = *wc::LedgerKey::generate();
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Restoring and accepting are left out of the timing. Nothing between pause and resume may
    // leave the loop body, or the timer would stay stopped.
    state.PauseTiming();
    base::ignore(engine->replace_snapshot(start));
    const wc::Command command{2, std::to_string(now_ms + 60'000) + "-d" + std::to_string(n++), "remote-w", "host-1",
                              message};
    // Has to come before the dispatch, which is given just the command's id and relies on the
    // command having been accepted into the engine's snapshot.
    auto accepted = wc::accept(engine->host_snapshot(), phone, command, now_ms, true, key);
    if (!accepted) state.SkipWithError(accepted.error().c_str());
    state.ResumeTiming();
    auto receipt = wc::dispatch_domain(*engine, phone, command.id, now_ms, true, true);
    // Any outcome other than `Queued` fails the run, so a quick refusal cannot pass for a fast
    // dispatch.
    if (!receipt || receipt->outcome != wc::Outcome::Queued)
      state.SkipWithError(receipt ? receipt->detail.c_str() : receipt.error().c_str());
    benchmark::DoNotOptimize(receipt);
  }
}
// Argument 0 selects the M profile and 1 the L profile.
BENCHMARK(BM_DispatchMessage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
