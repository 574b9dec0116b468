// The streaming English recognizer through the real sherpa-onnx library (copied beside the test
// program from the speech packages) with a generated transducer that writes "HELLO WORLD" for every
// burst of sound: recordings played back as the microphone, uploads, and the files it refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "dictation/capture.hpp"
#include "dictation/model.hpp"
#include "dictation/streaming.hpp"
#include "dictation_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace dictation_streaming_test {

namespace {

using namespace std::chrono_literals;
using dictation::Status;

bool have_library() {
  return std::filesystem::exists(std::filesystem::path(build_paths::binary_dir()) / "libsherpa-onnx-c-api.so");
}

struct StreamingRig {
  dictation_test::ProfileHome home;
  std::array<std::string, 4> files = dictation_test::streaming_model();
  dictation_test::InstalledStreaming model{files};
  file_test::TempDir folder{"loomhall-wave"};
  std::shared_ptr<dictation::Service> service;

  StreamingRig() {
    dictation::Preferences preferences;
    preferences.engine = "streaming-en";
    preferences.silence_seconds = 3;
    EXPECT_TRUE(dictation::model::save_preferences(preferences));
    service = dictation::Service::create({});
    while (!service->ready()) std::this_thread::sleep_for(5ms);
  }
  ~StreamingRig() {
    service.reset();
    dictation::capture::set_host(nullptr);
  }
  static Status wait_final(dictation::Job& job) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (job.status().busy() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return job.status();
  }
  Status record(const std::string& wav, std::vector<std::string>* drafts = nullptr) {
    file_test::write_file(folder.path() / "input.wav", wav);
    dictation::capture::set_host(*dictation::capture::WaveHost::open(folder.path() / "input.wav", {.pace = 2.0}));
    auto job = service->record();
    EXPECT_TRUE(job) << job.error();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while ((*job)->status().busy() && std::chrono::steady_clock::now() < until) {
      const Status now = (*job)->status();
      if (drafts && now.text && (drafts->empty() || drafts->back() != *now.text)) drafts->push_back(*now.text);
      std::this_thread::sleep_for(10ms);
    }
    return (*job)->status();
  }
  Status upload(std::vector<float> samples, const std::string& language) {
    auto reservation = service->reserve("recording", 60s);
    EXPECT_TRUE(reservation);
    auto job = service->transcribe(std::move(*reservation), std::move(samples), language);
    EXPECT_TRUE(job) << job.error();
    return wait_final(**job);
  }
};

// A burst of tone after silence, as 16 kHz samples.
std::vector<float> burst() {
  std::vector<float> samples(8000, 0.0f);
  for (std::size_t i = 0; i < 8000; ++i) samples.push_back(static_cast<float>(0.5 * std::sin(0.1728 * i)));
  samples.resize(samples.size() + 16000, 0.0f);
  return samples;
}

TEST(DictationStreaming, TwoBurstsBecomeTwoUtterances) {
  if (!have_library()) GTEST_SKIP() << "the streaming library is not installed (run scripts/install-speech)";
  StreamingRig rig;
  ASSERT_FALSE(rig.files[0].empty());
  // The first utterance ends at its endpoint and is kept while the second one grows.
  std::vector<std::string> drafts;
  const Status final = rig.record(
      dictation_test::wav_bytes(48000, {{0.5, false}, {0.5, true}, {2.0, false}, {0.5, true}, {0.5, false}}), &drafts);
  EXPECT_EQ(final.phase, "done") << final.message;
  EXPECT_EQ(final.text, "HELLO WORLD HELLO WORLD");
  EXPECT_NE(std::find(drafts.begin(), drafts.end(), "HELLO WORLD"), drafts.end());
  EXPECT_EQ(rig.service->status().message, "CPU · stateful English streaming");

  struct Upload {
    std::string name;
    std::vector<float> samples;
    std::string language;
    std::string phase;
    std::string text_or_message;
  };
  const std::vector<Upload> uploads = {
      {"a burst, English", burst(), "en", "done", "HELLO WORLD"},
      {"a burst, no language", burst(), "", "done", "HELLO WORLD"},
      {"silence", std::vector<float>(32000), "", "error", "No speech recognized"},
      {"German", burst(), "de", "error",
       "Streaming English is selected. Choose Whisper multilingual in Voice settings for this language"},
  };
  for (const Upload& u : uploads) {
    const Status status = rig.upload(u.samples, u.language);
    EXPECT_EQ(status.phase, u.phase) << u.name << ": " << status.message;
    EXPECT_EQ(status.phase == "done" ? status.text.value_or("") : status.message, u.text_or_message) << u.name;
  }
}

TEST(DictationStreaming, OnlyVerifiedFilesReachTheLibrary) {
  if (!have_library()) GTEST_SKIP() << "the streaming library is not installed (run scripts/install-speech)";
  dictation_test::ProfileHome home;
  const std::array<std::string, 4> files = dictation_test::streaming_model();
  dictation_test::InstalledStreaming model(files);
  const std::filesystem::path folder = *dictation::model::directory();
  const std::string tokens_name = dictation::model::source().streaming[3].name;
  dictation::Job job(dictation::kNoLimit, "preparing");
  // A damaged token table: a dictation's preparation accepts it, loading refuses it, an installation
  // refuses it too.
  file_test::write_file(folder / tokens_name, "<blk> 0\n");
  EXPECT_TRUE(dictation::streaming::prepare(job, false));
  auto refused = dictation::streaming::load(folder, job);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error(), "Cannot initialize streaming speech recognition");
  EXPECT_FALSE(dictation::streaming::prepare(job, true));
  file_test::write_file(folder / tokens_name, files[3]);
  EXPECT_TRUE(dictation::streaming::load(folder, job));
}

// Loads a model whose encoder is no model but matches its catalogue entry, says what came of it
// and exits: 0 when the loading failed with the initialisation sentence.
[[noreturn]] void load_a_verified_non_model() {
  dictation_test::ProfileHome home;
  std::array<std::string, 4> files = dictation_test::streaming_model();
  files[0] = std::string(300, 'x');
  dictation_test::InstalledStreaming model(files);
  dictation::Job job(dictation::kNoLimit, "preparing");
  auto loaded = dictation::streaming::load(*dictation::model::directory(), job);
  std::fprintf(stderr, "outcome: %s\n", loaded ? "loaded" : loaded.error().c_str());
  std::exit(!loaded && loaded.error() == "Cannot initialize streaming speech recognition" ? 0 : 1);
}

// The library is handed only verified files, yet a verified file may still be no model: it says
// so in a child process, so that a library that ended its process could not end the tests.
TEST(DictationStreaming, AVerifiedFileThatIsNoModelIsRefusedInAChild) {
  if (!have_library()) GTEST_SKIP() << "the streaming library is not installed (run scripts/install-speech)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_a_verified_non_model(), ::testing::ExitedWithCode(0),
              "outcome: Cannot initialize streaming speech recognition");
}

}  // namespace

}  // namespace dictation_streaming_test
