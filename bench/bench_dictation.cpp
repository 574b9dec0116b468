// Dictation's hot paths: resampling one second of microphone audio at 48 and 44.1 kHz (target
// under 1 ms), verifying a model file against `sha256sum` of the same file (at most 1.2 times its
// time), a 128,000-sample snapshot of the live buffer (under 50 µs), a live draft rewritten over
// 64 KiB of user text (under 0.2 ms), and one idle microphone button frame (under 20 µs).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "dictation/capture.hpp"
#include "dictation/job.hpp"
#include "dictation/live.hpp"
#include "dictation/model.hpp"
#include "dictation_types/dictation_types.hpp"
#include "dictation_ui/dictation_ui.hpp"
#include "gui/headless.hpp"

namespace {

void resample(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  std::vector<float> second(rate);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<float>(0.3 * std::sin(0.05 * i));
  auto resampler = *dictation::capture::Resampler::make(rate);
  std::vector<float> out;
  out.reserve(16000);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(resampler.push(second, out));
  }
}
BENCHMARK(resample)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);

// A 64 MiB file verified in-process, and `sha256sum` of the same file as the yardstick.
std::filesystem::path model_file() {
  static const std::filesystem::path file = [] {
    const auto path = std::filesystem::temp_directory_path() / "loomhall-bench-model.bin";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 64; ++i) {
      for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((j * 31 + i) & 0xff);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return path;
  }();
  return file;
}

void verify_model(benchmark::State& state) {
  const auto file = model_file();
  dictation::model::ModelSpec wanted{"base", std::string(64, '0'), 64u << 20};
  for (auto _ : state) {
    dictation::Job job(dictation::kNoLimit, "verifying");
    benchmark::DoNotOptimize(dictation::model::verify(file, wanted, job));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (64 << 20));
}
BENCHMARK(verify_model)->Unit(benchmark::kMillisecond);

void sha256sum_yardstick(benchmark::State& state) {
  const std::string command = "sha256sum " + model_file().string() + " > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (64 << 20));
}
BENCHMARK(sha256sum_yardstick)->Unit(benchmark::kMillisecond);

void audio_snapshot(benchmark::State& state) {
  dictation::live::Audio audio;
  (void)audio.push(std::vector<float>(400000, 0.1f));
  for (auto _ : state) benchmark::DoNotOptimize(audio.snapshot(0));
}
BENCHMARK(audio_snapshot)->Unit(benchmark::kMicrosecond);

void live_draft_update(benchmark::State& state) {
  const std::string note(65536 - 200, 'n');
  for (auto _ : state) {
    state.PauseTiming();
    dictation::LiveDraft draft;
    std::string input = note;
    state.ResumeTiming();
    benchmark::DoNotOptimize(draft.update(input, "hello world this is dictated text", false));
  }
}
BENCHMARK(live_draft_update)->Unit(benchmark::kMicrosecond);

// The button of an input with no recording, in a headless frame; the frame itself is measured
// apart and subtracted by comparing with `empty_frame`.
void idle_microphone_frame(benchmark::State& state) {
  gui::HeadlessHost host(800, 300);
  std::string text = "draft";
  const auto target = dictation::Target::make(std::uint64_t{1}, std::uint64_t{2}, "agent-prompt", std::uint64_t{1});
  const bool with_button = state.range(0) != 0;
  for (auto _ : state) {
    host.frame([&] {
      if (!with_button) return;
      dictation_ui::Frame guard(host.context());
      dictation_ui::microphone(host.context(), text, target, true, false, ImRect(10, 10, 400, 60));
    });
  }
}
BENCHMARK(idle_microphone_frame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
