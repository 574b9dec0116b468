// Live transcription's windows over a growing buffer, the decode gates, and the backend learned
// from the engine's log lines.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "dictation/gpu.hpp"
#include "dictation/job.hpp"
#include "dictation/live.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace dictation_live_test {

namespace {

using namespace std::chrono_literals;
using dictation::live::Audio;

// The amplitude of 0.3 gives a mean square near 0.045, far above the quiet levels tried below, so
// a tone is refused for its length or a bad sample and not for its loudness.
std::vector<float> tone(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(0.3 * std::sin(0.07 * i));
  return samples;
}

TEST(DictationLive, DecodeGates) {
  using dictation::live::worth_decoding;
  // At 16 kHz, 4000 samples are a quarter of a second: one sample fewer is refused.
  EXPECT_FALSE(worth_decoding(tone(3999)));
  EXPECT_TRUE(worth_decoding(tone(4000)));
  auto with_nan = tone(8000);
  // A single NaN among 8000 good samples is enough to refuse the whole window.
  with_nan[100] = std::nanf("");
  EXPECT_FALSE(worth_decoding(with_nan));
  EXPECT_FALSE(worth_decoding(std::vector<float>(16000, 0.001f)));  // mean square 0.000001
  // The mean square is 0.0021 squared, about 0.0000044, so the limit lies between this and the
  // 0.000001 above.
  EXPECT_TRUE(worth_decoding(std::vector<float>(16000, 0.0021f)));
}

TEST(DictationLive, TwentySecondsAreTwoFixedWindowsAndALastOne) {
  Audio audio;
  // All 20 seconds are pushed and the buffer finished before transcribe runs, so it needs no
  // second thread and the windows come out the same each time.
  ASSERT_TRUE(audio.push(tone(320000)));
  audio.finish(std::nullopt);
  dictation::Job job(dictation::kNoLimit, "preparing");
  std::vector<std::size_t> windows;
  auto text = dictation::live::transcribe(audio, job, [&](std::vector<float>& samples) -> base::Result<std::string> {
    windows.push_back(samples.size());
    return std::string("Hello world.");
  });
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Hello world. Hello world. Hello world.");
  // Two windows of 8 seconds and the 4 that remain: 128000 + 128000 + 64000 = 320000 samples, none
  // decoded twice.
  EXPECT_EQ(windows, (std::vector<std::size_t>{128000, 128000, 64000}));
  EXPECT_EQ(job.status().phase, "transcribing");
  // The seconds are those of the last window, 64000 / 16000 = 4, not the 20 of the recording.
  EXPECT_FLOAT_EQ(job.status().seconds, 4.0f);
}

TEST(DictationLive, HalfASecondOfNewAudioStartsAPassAndShortRecordingsRecogniseNothing) {
  auto audio = std::make_shared<Audio>();
  dictation::Job job(dictation::kNoLimit, "preparing");
  std::atomic<int> passes{0};
  base::Result<std::string> outcome = std::string();
  std::thread engine([&] {
    outcome = dictation::live::transcribe(*audio, job, [&](std::vector<float>&) -> base::Result<std::string> {
      ++passes;
      return std::string("hi");
    });
  });
  // Waits up to 20 seconds, then compares for equality, so a pass too many fails as well as one
  // too few.
  const auto passes_reach = [&](int wanted) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (passes.load() < wanted && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return passes.load() == wanted;
  };
  ASSERT_TRUE(audio->push(tone(10000)));
  EXPECT_TRUE(passes_reach(1));
  // The first pass saw 10000 samples. With 7999 more the buffer is one short of the 8000 new ones,
  // half a second, that start another; the single sample pushed later completes them.
  ASSERT_TRUE(audio->push(tone(7999)));
  std::this_thread::sleep_for(300ms);  // time for a pass that must not come
  EXPECT_EQ(passes.load(), 1);
  ASSERT_TRUE(audio->push(tone(1)));
  EXPECT_TRUE(passes_reach(2));
  audio->finish(std::nullopt);
  // The engine thread writes outcome without a lock, so it may be read only after the join.
  engine.join();
  EXPECT_EQ(passes.load(), 2);  // the complete window holds nothing new
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "hi");

  Audio short_one;
  // 3000 samples are below the 4000 that the gate asks for, so the decoder's "never" must not turn
  // up as text.
  ASSERT_TRUE(short_one.push(tone(3000)));
  short_one.finish(std::nullopt);
  dictation::Job other(dictation::kNoLimit, "preparing");
  auto nothing = dictation::live::transcribe(short_one, other, [](std::vector<float>&) -> base::Result<std::string> {
    return std::string("never");
  });
  EXPECT_EQ(nothing.error(), "No speech recognized. Check your microphone and try again");

  Audio broken;
  broken.finish("Microphone stopped delivering audio. Check the device and retry");
  dictation::Job third(dictation::kNoLimit, "preparing");
  auto failed = dictation::live::transcribe(broken, third, [](std::vector<float>&) -> base::Result<std::string> {
    return std::string();
  });
  EXPECT_EQ(failed.error(), "Microphone stopped delivering audio. Check the device and retry");
}

TEST(DictationLive, BackendLabelFromLogLines) {
  using dictation::gpu::label;
  using dictation::gpu::observe_log;
  // The label is state shared by the whole process, so the test sets it before the first check and
  // puts it back at the end.
  dictation::gpu::mark_cpu();
  EXPECT_EQ(label(), "CPU");
  // This line ties index 0 to a device name; the next one selects Vulkan0, and the label shows
  // that name without the driver in brackets.
  observe_log("ggml_vulkan: 0 = Radeon RX 7600 (AMD proprietary driver) | uma: 0 | fp16: 1\n");
  observe_log("whisper_backend_init_gpu: using Vulkan0 backend");
  EXPECT_EQ(label(), "GPU · Radeon RX 7600");
  observe_log("whisper_backend_init_gpu: using CUDA0 backend with extras");  // not ending in " backend"
  EXPECT_EQ(label(), "GPU · Radeon RX 7600");
  observe_log("whisper_backend_init_gpu: using Metal GPU device backend");
  EXPECT_EQ(label(), "GPU · Metal GPU device");
  observe_log("whisper_backend_init_gpu: no GPU found");
  EXPECT_EQ(label(), "CPU");
  observe_log("ggml_vulkan: x = Other | y");  // an index that does not parse changes nothing
  // No device was logged for index 7, so the backend's own name is shown. The spaces at the end do
  // not stop the match.
  observe_log("whisper_backend_init_gpu: using Vulkan7 backend   ");
  EXPECT_EQ(label(), "GPU · Vulkan7");
  dictation::gpu::mark_cpu();
}

}  // namespace

}  // namespace dictation_live_test
