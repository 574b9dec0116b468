// Microphone capture through ALSA's default device, served by a private PulseAudio server whose
// default source is a pipe that a feeder process fills in real time: capture starts, and stops on
// silence, on starvation and when the server goes away.

#include <gtest/gtest.h>

#include <thread>

#include "dictation/capture.hpp"
#include "dictation_support.hpp"
#include "pulse_server_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace dictation_alsa_test {

namespace {

using namespace std::chrono_literals;

TEST(DictationAlsa, CaptureStopsOnSilenceStarvationAndDisconnection) {
  if (auto missing = pulse_test::PulseServer::missing()) GTEST_SKIP() << *missing;
  struct Case {
    std::string name;
    std::string after;       // what the feeder does after the recording
    bool kill_server;        // the server goes away once audio arrived
    std::uint8_t silence;    // seconds of silence that end a recording
    std::string sentence;    // empty: stopped normally
  };
  const std::vector<Case> cases = {
      {"silence", "silence", false, 3, ""},
      {"starved", "stop", false, 10, "Microphone stopped delivering audio. Check the device and retry"},
      {"disconnected", "silence", true, 10,
       "Microphone changed, disconnected, or its capture queue overflowed. Retry the recording"},
  };
  const std::string wav = dictation_test::wav_bytes(48000, {{1.0, true}, {0.2, false}});
  for (const Case& c : cases) {
    pulse_test::PulseServer server;
    ASSERT_TRUE(server.ready()) << c.name;
    ASSERT_TRUE(server.feed(wav, c.after)) << c.name;
    dictation::capture::set_host(nullptr);  // the system's sound server, through ALSA
    dictation::Preferences preferences;
    preferences.silence_seconds = c.silence;
    dictation::Job job(dictation::kNoLimit, "preparing");
    dictation::live::Audio audio;
    std::thread killer;
    if (c.kill_server) {
      killer = std::thread([&] {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (audio.pending() < 16000 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        server.kill();
      });
    }
    auto recorded = dictation::capture::record(preferences, job, audio);
    if (killer.joinable()) killer.join();
    EXPECT_EQ(recorded ? std::string() : recorded.error(), c.sentence) << c.name;
    EXPECT_FALSE(job.listening()) << c.name;
    // Started: the recording arrived, resampled to 16 kHz (0.7 s of it at least).
    EXPECT_GE(audio.pending(), 11000u) << c.name;
  }
}

}  // namespace

}  // namespace dictation_alsa_test
