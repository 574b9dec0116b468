// The whisper engine through the real whisper.cpp library, with model files made here: a file
// that is not a model, an English-only model and a multilingual one (header, mel filters and
// vocabulary only, which the library loads as an empty model for testing).

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/hash.hpp"
#include "dictation/model.hpp"
#include "dictation/service.hpp"
#include "dictation_support.hpp"

namespace {

using namespace std::chrono_literals;

// A legacy ggml whisper file: magic, hyper-parameters, 80 × 201 zero mel filters and no words
// (the library adds its special tokens itself), no tensors.
std::string whisper_model_bytes(std::int32_t vocabulary) {
  std::string out;
  const auto put = [&](std::int32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); };
  put(0x67676d6c);
  for (std::int32_t value : {vocabulary, 1500, 64, 1, 1, 448, 64, 1, 1, 80, 1}) put(value);
  put(80);
  put(201);
  out.append(80 * 201 * 4, '\0');
  put(0);
  return out;
}

struct WhisperRig {
  dictation_test::ProfileHome home;
  std::shared_ptr<dictation::Service> service;

  explicit WhisperRig(const std::string& model) {
    dictation::model::Source source = dictation::model::release_source();
    source.whisper[0] = {"base", base::sha256_hex(model), model.size()};
    dictation::model::set_source(source);
    file_test::write_file(*dictation::model::directory() / "ggml-base.bin", model);
    service = dictation::Service::create({});
    while (!service->ready()) std::this_thread::sleep_for(5ms);
  }
  ~WhisperRig() {
    service.reset();
    dictation::model::set_source(dictation::model::release_source());
  }
  dictation::Status upload(std::vector<float> samples, const std::string& language) {
    auto reservation = service->reserve("recording", 60s);
    EXPECT_TRUE(reservation);
    auto job = service->transcribe(std::move(*reservation), std::move(samples), language);
    EXPECT_TRUE(job) << job.error();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while ((*job)->status().busy() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return (*job)->status();
  }
};

std::vector<float> speech(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(0.3 * std::sin(0.07 * i));
  return samples;
}

TEST(DictationWhisper, LoadingRefusalsAndTheLanguageGate) {
#ifndef LOOMHALL_WHISPER
  GTEST_SKIP() << "built without whisper.cpp (run scripts/install-speech)";
#endif
  struct Case {
    std::string name;
    std::string model;
    std::string language;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not a model", std::string(4096, 'x'), "", "Cannot load model; verify installation and available memory"},
      {"English only", whisper_model_bytes(51864), "", "An English-only model cannot replace the multilingual model"},
      {"unknown language", whisper_model_bytes(51865), "xx",
       "Unsupported language; use auto detection or a Whisper language code"},
  };
  for (const Case& c : cases) {
    WhisperRig rig(c.model);
    const dictation::Status status = rig.upload(speech(16000), c.language);
    EXPECT_EQ(status.phase, "error") << c.name;
    EXPECT_EQ(status.message, c.message) << c.name;
  }
}

}  // namespace
