// The whisper engine: a verified multilingual model loaded into a context that the worker keeps
// between jobs, a transcription state per job, and live transcription over the job's audio.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>

#include "base/text.hpp"
#include "base/worker.hpp"
#include "dictation/gpu.hpp"
#include "dictation/model.hpp"
#include "dictation/service.hpp"

#ifdef LOOMHALL_WHISPER
#include <whisper.h>
#endif

namespace dictation {

namespace {

// The installed file of model `id`, checked against its catalogue entry.
base::Result<std::filesystem::path> verified_model(const std::string& id, Job& job) {
  auto file = model::path(id);
  if (!file) return base::fail(file.error());
  auto entry = model::catalogue_entry(id);
  if (!entry) return base::fail(entry.error());
  if (auto verified = model::verify(*file, *entry, job); !verified) return base::fail(verified.error());
  return *file;
}

}  // namespace

int decoding_threads(int allowed, int machine, double load) {
  if (allowed <= 0) allowed = machine > 0 ? machine : 2;
  if (machine <= 0) machine = allowed;
  // The share of the allowed processors that other work is not already keeping busy.
  const double busy = std::clamp(load / machine, 0.0, 1.0) * allowed;
  const int free = static_cast<int>(allowed - busy + 0.5);
  return std::clamp(free, 1, std::min(allowed, 8));
}

#ifdef LOOMHALL_WHISPER
namespace {

constexpr std::size_t kPadded = 32000;
constexpr float kMaxNoSpeech = 0.8f;
constexpr std::size_t kMaxText = 16384;

// The processors this process may run on (a narrower affinity than the machine's, as under
// taskset or a container's CPU set) less those other work keeps busy, at least 1 and at most 8.
// The engine's threads wait for each other by spinning: more of them than can run at once makes
// every step wait for a descheduled thread, and a short clip then took minutes on a busy machine.
int decoding_threads_now() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int count = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  double load[1] = {0};
  if (getloadavg(load, 1) != 1) load[0] = 0;
  return decoding_threads(count, static_cast<int>(std::thread::hardware_concurrency()), load[0]);
}

// How much lower than the program's the decoding threads are scheduled.
constexpr int kDecodeNiceness = 5;

// Runs one transcription on a thread of its own scheduled below the program's threads; the
// engine's threads inherit that, so a decode that keeps every processor busy still leaves the
// microphone's capture thread and the window their turn and no recorded audio is dropped. Runs
// on the calling thread when no thread can be started.
int transcribe_below_program(const std::function<int()>& transcribe) {
  int result = -1;
  const auto lowered = [&] {
    base::lower_this_thread(kDecodeNiceness);
    result = transcribe();
  };
  try {
    std::thread decoding(lowered);
    decoding.join();
  } catch (const std::system_error&) {
    result = transcribe();
  }
  return result;
}

void on_log(ggml_log_level, const char* text, void*) {
  if (text != nullptr && base::text::is_valid_utf8(text)) gpu::observe_log(text);
}

class WhisperEngine final : public Engine {
 public:
  explicit WhisperEngine(whisper_context* context) : context_(context) {}
  ~WhisperEngine() override { whisper_free(context_); }
  WhisperEngine(const WhisperEngine&) = delete;
  WhisperEngine& operator=(const WhisperEngine&) = delete;

  base::Result<std::optional<std::string>> transcribe(live::Audio& audio, Job& job,
                                                      const std::string& language) override {
    if (auto go_on = job.check(); !go_on) return base::fail(go_on.error());
    std::unique_ptr<whisper_state, void (*)(whisper_state*)> state(whisper_init_state(context_), whisper_free_state);
    if (!state) return base::fail("Cannot allocate transcription state: the engine refused");
    auto text = live::transcribe(audio, job, [&](std::vector<float>& samples) {
      return decode(state.get(), job, samples, language);
    });
    if (!text) return base::fail(text.error());
    return std::optional<std::string>(std::move(*text));
  }

  // One pass over a finished upload; nothing recognised ends without text.
  base::Result<std::optional<std::string>> decode(std::vector<float>& samples, Job& job,
                                                  const std::string& language) override {
    std::unique_ptr<whisper_state, void (*)(whisper_state*)> state(whisper_init_state(context_), whisper_free_state);
    if (!state) return base::fail("Cannot allocate transcription state: the engine refused");
    auto text = decode(state.get(), job, samples, language);
    if (!text) return base::fail(text.error());
    if (text->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*text));
  }

 private:
  base::Result<std::string> decode(whisper_state* state, Job& job, std::span<const float> samples,
                                   const std::string& language) {
    if (!live::worth_decoding(samples)) return std::string();
    if (!language.empty() && whisper_lang_id(language.c_str()) < 0) {
      return base::fail("Unsupported language; use auto detection or a Whisper language code");
    }
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = decoding_threads_now();
    params.greedy.best_of = 1;
    params.translate = false;
    params.no_context = true;
    params.no_timestamps = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.language = language.empty() ? "auto" : language.c_str();
    params.detect_language = false;
    params.abort_callback = [](void* user) { return abort_job(static_cast<const Job*>(user)); };
    params.abort_callback_user_data = &job;
    std::vector<float> copy(samples.begin(), samples.end());
    if (copy.size() < kPadded) copy.resize(kPadded, 0.0f);
    const int failed = transcribe_below_program(
        [&] { return whisper_full_with_state(context_, state, params, copy.data(), static_cast<int>(copy.size())); });
    std::fill(copy.begin(), copy.end(), 0.0f);
    if (auto go_on = job.check(); !go_on) return base::fail(go_on.error());
    if (failed != 0) {
      return base::fail("Speech decoder failed (code " + std::to_string(failed) + "); existing draft text was kept");
    }
    std::string joined;
    const int segments = whisper_full_n_segments_from_state(state);
    for (int i = 0; i < segments; ++i) {
      if (whisper_full_get_segment_no_speech_prob_from_state(state, i) > kMaxNoSpeech) continue;
      const char* text = whisper_full_get_segment_text_from_state(state, i);
      if (text == nullptr) return base::fail("Invalid transcription text: the segment has none");
      joined += text;
      if (joined.size() > kMaxText) return base::fail("Transcription exceeds the text limit");
    }
    return std::string(base::text::trim(joined));
  }

  whisper_context* context_;
};

}  // namespace

void install_log_hook() { whisper_log_set(on_log, nullptr); }

base::Result<std::unique_ptr<Engine>> load_whisper(const std::string& id, Job& job) {
  auto file = verified_model(id, job);
  if (!file) return base::fail(file.error());
  if (auto go_on = job.check(); !go_on) return base::fail(go_on.error());
  job.set(Status::at("preparing", "Microphone starting · loading speech model"));
  gpu::mark_cpu();
  if (!base::text::is_valid_utf8(file->string())) return base::fail("Model path is not UTF-8");
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  whisper_context* context = whisper_init_from_file_with_params(file->c_str(), params);
  if (context == nullptr) return base::fail("Cannot load model; verify installation and available memory");
  if (!whisper_is_multilingual(context)) {
    whisper_free(context);
    return base::fail("An English-only model cannot replace the multilingual model");
  }
  if (auto go_on = job.check(); !go_on) {
    whisper_free(context);
    return base::fail(go_on.error());
  }
  return std::unique_ptr<Engine>(std::make_unique<WhisperEngine>(context));
}

#else

void install_log_hook() {}

// Built without whisper.cpp: a verified model is still refused, with the loading sentence.
base::Result<std::unique_ptr<Engine>> load_whisper(const std::string& id, Job& job) {
  if (auto file = verified_model(id, job); !file) return base::fail(file.error());
  return base::fail("Cannot load model; verify installation and available memory");
}

#endif

}  // namespace dictation
