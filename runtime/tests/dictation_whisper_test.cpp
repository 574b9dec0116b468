// The whisper engine through the real whisper.cpp library, with model files made by the test
// generator: a file that is not a model, an English-only model and a multilingual one that hears
// any speech as " Hello world.", fed with the spoken sample whisper.cpp ships.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/hash.hpp"
#include "dictation/capture.hpp"
#include "dictation/model.hpp"
#include "dictation/service.hpp"
#include "dictation_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace dictation_whisper_test {

namespace {

using namespace std::chrono_literals;

struct WhisperRig {
  dictation_test::ProfileHome home;
  dictation_test::InstalledWhisper model;
  file_test::TempDir folder{"loomhall-wave"};
  std::shared_ptr<dictation::Service> service;

  explicit WhisperRig(const std::string& bytes) : model(bytes) {
    service = dictation::Service::create({});
    while (!service->ready()) std::this_thread::sleep_for(5ms);
  }
  ~WhisperRig() {
    service.reset();
    dictation::capture::set_host(nullptr);
  }
  // The decoding threads run below the program's priority: beside a busy machine's other work a
  // decode can take minutes, so jobs get that long before they time out.
  static constexpr std::chrono::seconds kDecodeLimit{240};
  static dictation::Status wait_final(dictation::Job& job) {
    const auto until = std::chrono::steady_clock::now() + kDecodeLimit;
    while (job.status().busy() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return job.status();
  }
  dictation::Status upload(std::vector<float> samples, const std::string& language) {
    auto reservation = service->reserve("recording", kDecodeLimit);
    EXPECT_TRUE(reservation);
    auto job = service->transcribe(std::move(*reservation), std::move(samples), language);
    EXPECT_TRUE(job) << job.error();
    return wait_final(**job);
  }
  // Plays `wav` as the microphone (at `pace`) and records until its trailing silence ends it.
  dictation::Status record(const std::string& wav, double pace) {
    file_test::write_file(folder.path() / "input.wav", wav);
    dictation::capture::set_host(*dictation::capture::WaveHost::open(folder.path() / "input.wav", {.pace = pace}));
    dictation::Preferences preferences = service->preferences();
    preferences.silence_seconds = 3;
    EXPECT_TRUE(service->configure(preferences));
    auto job = service->record();
    EXPECT_TRUE(job) << job.error();
    return wait_final(**job);
  }
};

std::vector<float> speech(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(0.3 * std::sin(0.07 * i));
  return samples;
}

// Decoding threads wait for each other by spinning, so a decode takes the processors it may use
// less those that other work keeps busy.
TEST(DictationWhisperThreads, TheDecodeLeavesBusyProcessorsAlone) {
  struct Case {
    int allowed, machine;
    double load;
    int threads;
  };
  const Case cases[] = {
      {8, 8, 0.0, 8},  {16, 16, 0.2, 8}, {4, 8, 0.0, 4}, {4, 8, 4.0, 2}, {4, 8, 24.0, 1}, {8, 8, 7.9, 1},
      {2, 2, 1.0, 1},  {8, 8, 2.0, 6},   {0, 0, 0.0, 2}, {0, 4, 1.0, 3}, {4, 8, -1.0, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dictation::decoding_threads(c.allowed, c.machine, c.load), c.threads)
        << c.allowed << " of " << c.machine << " at load " << c.load;
}

TEST(DictationWhisper, LoadingRefusalsAndTheLanguageGate) {
  DICTATION_SKIP_WITHOUT_WHISPER();
  struct Case {
    std::string name;
    std::string model;
    std::string language;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not a model", std::string(4096, 'x'), "", "Cannot load model; verify installation and available memory"},
      {"English only", dictation_test::whisper_model({}, true), "",
       "An English-only model cannot replace the multilingual model"},
      {"unknown language", dictation_test::hello_world_model(), "xx",
       "Unsupported language; use auto detection or a Whisper language code"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.model.empty()) << c.name;
    WhisperRig rig(c.model);
    const dictation::Status status = rig.upload(speech(16000), c.language);
    EXPECT_EQ(status.phase, "error") << c.name;
    EXPECT_EQ(status.message, c.message) << c.name;
  }
}

// The real decoder over the speech sample: an upload is one pass, a recording and a live stream
// are transcribed in sliding windows of 8 s whose texts are joined, and audio the gates refuse is
// never decoded.
TEST(DictationWhisper, SpeechBecomesTheModelsWords) {
  DICTATION_SKIP_WITHOUT_WHISPER();
  ASSERT_TRUE(std::filesystem::exists(dictation_test::speech_sample())) << "run scripts/install-speech";
  WhisperRig rig(dictation_test::hello_world_model());
  struct Upload {
    std::string name;
    std::vector<float> samples;
    std::string language;
    std::string phase;
    std::string text;
  };
  std::vector<float> not_a_number = dictation_test::speech_floats(2);
  not_a_number[100] = std::nanf("");
  const std::vector<Upload> uploads = {
      {"the whole sample", dictation_test::speech_floats(11), "", "done", "Hello world."},
      {"English named", dictation_test::speech_floats(3), "en", "done", "Hello world."},
      {"another language", dictation_test::speech_floats(3), "de", "done", "Hello world."},
      {"too short to decode", dictation_test::speech_floats(3999.0 / 16000), "", "ready", ""},
      {"not a number", not_a_number, "", "ready", ""},
      {"silence", std::vector<float>(32000), "", "ready", ""},
  };
  for (const Upload& u : uploads) {
    const dictation::Status status = rig.upload(u.samples, u.language);
    EXPECT_EQ(status.phase, u.phase) << u.name << ": " << status.message;
    EXPECT_EQ(status.text.value_or(""), u.text) << u.name;
  }

  const dictation::Status recorded = rig.record(dictation_test::speech_wav(5, 3.5), 1.0);
  EXPECT_EQ(recorded.phase, "done") << recorded.message;
  EXPECT_EQ(recorded.text, "Hello world.");

  // Twenty seconds of a live stream: three windows, each heard as the phrase.
  auto audio = std::make_shared<dictation::live::Audio>();
  ASSERT_TRUE(audio->push(dictation_test::speech_floats(20)));
  audio->finish(std::nullopt);
  auto reservation = rig.service->reserve("recording", WhisperRig::kDecodeLimit);
  ASSERT_TRUE(reservation);
  auto live = rig.service->stream(std::move(*reservation), audio, "");
  ASSERT_TRUE(live) << live.error();
  const dictation::Status streamed = WhisperRig::wait_final(**live);
  EXPECT_EQ(streamed.phase, "done") << streamed.message;
  EXPECT_EQ(streamed.text, "Hello world. Hello world. Hello world.");
}

}  // namespace

}  // namespace dictation_whisper_test
