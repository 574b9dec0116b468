// The shared ground's hot paths: channels between workers and the user-interface thread,
// digests of stored documents, UTF-8 work on transcript-sized text, and the atomic write.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "base/fs/file.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"

namespace {

// Appends whole pieces only, so no multi-byte character is cut and the text stays valid UTF-8. The
// result can be shorter than asked: 2 MiB holds 43,690 pieces of 48 bytes, which is 2,097,120
// bytes, 32 fewer. Callers therefore report text.size().
std::string mixed_text(std::size_t bytes) {
  const std::string piece = "plain words, accents \xC3\xA9\xC3\xA0, symbols \xE2\x82\xAC and \xF0\x9F\x98\x80\n";
  std::string out;
  while (out.size() + piece.size() <= bytes) out += piece;
  return out;
}

// Each iteration builds a new channel and thread, so their setup is part of the time. With 16
// slots for 100,000 values the two sides must keep handing over to each other.
void channel_bounded_16(benchmark::State& state) {
  for (auto _ : state) {
    auto [tx, rx] = base::bounded<int>(16);
    constexpr int count = 100'000;
    std::thread producer([tx = std::move(tx)]() mutable {
      // The receiver drains every value before it goes, so no send fails.
      for (int i = 0; i < count; ++i) base::ignore(tx.send(i));
    });
    // The sender was moved into the producer and goes away with it, which ends this loop. A sender
    // left in this scope would keep the channel open, and the loop would wait forever.
    long sum = 0;
    while (auto value = rx.recv()) sum += *value;
    producer.join();
    benchmark::DoNotOptimize(sum);
    // Adds to the count so far, so three iterations report 300,000 items.
    state.SetItemsProcessed(state.items_processed() + count);
  }
}
BENCHMARK(channel_bounded_16)->Unit(benchmark::kMillisecond);

void sha256_1mib(benchmark::State& state) {
  std::string data(1 << 20, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(base::sha256_hex(data));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(sha256_1mib);

void fnv1a64_1mib(benchmark::State& state) {
  std::string data(1 << 20, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(base::fnv1a64(data));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(fnv1a64_1mib);

// Section texts of the manager state are hashed with SipHash-1-3 under a zero key (goal: 1 GB/s).
void siphash13_4mib(benchmark::State& state) {
  std::string data(4 << 20, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(base::siphash13(data));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(siphash13_4mib);

// The input is valid throughout, so the replacement of broken bytes is not measured.
void utf8_lossy_2mib_valid(benchmark::State& state) {
  std::string text = mixed_text(2 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(base::text::to_utf8_lossy(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(utf8_lossy_2mib_valid);

// A 48-byte piece holds 41 code points, so the byte length cannot serve as the answer.
void char_count_2mib(benchmark::State& state) {
  std::string text = mixed_text(2 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(base::text::char_count(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(char_count_2mib);

void atomic_write_1mib(benchmark::State& state) {
  // mkdtemp writes the final name over the X characters, so it needs a string it may change.
  std::string pattern = (std::filesystem::temp_directory_path() / "loomhall-bench-XXXXXX").string();
  std::filesystem::path folder = ::mkdtemp(pattern.data());
  std::string data(1 << 20, 'x');
  for (auto _ : state) {
    // The same name is written each time, so every write after the first replaces an existing
    // file.
    if (!base::fs::write_atomic(folder / "workspaces.json", data)) state.SkipWithError("write failed");
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(atomic_write_1mib)->Unit(benchmark::kMillisecond);

}  // namespace
