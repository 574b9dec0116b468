// The streaming English recognizer over the sherpa-onnx C API library, opened once by its absolute
// path beside the executable and only when it is the version whose configuration layout the
// program knows.

#include "dictation/streaming.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"
#include "dictation/model.hpp"
#include "dictation/sherpa_api.hpp"

namespace dictation::streaming {

namespace {

constexpr std::string_view kLibrary = "libsherpa-onnx-c-api.so";
constexpr std::string_view kVersion = "2.0.3";
constexpr std::string_view kCannotInitialize = "Cannot initialize streaming speech recognition";
constexpr std::size_t kMaxDraftBytes = 16384;
// Counted in samples: 8000 at 16000 Hz is half a second of silence.
constexpr std::size_t kEndPadding = 8000;
constexpr auto kPoll = std::chrono::milliseconds(10);

// The type of `out` decides the signature the symbol is cast to, and nothing checks the two
// against each other, so a name must be paired with its own member of Api.
template <class Function>
bool resolve(void* handle, const char* name, Function& out) {
  out = reinterpret_cast<Function>(::dlsym(handle, name));
  return out != nullptr;
}

// The library beside the executable with its twelve functions; nothing when it is missing, of
// another version or lacks one of them. The library stays loaded for the program's life.
std::optional<sherpa::Api> open_library() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const std::filesystem::path library = program.parent_path() / kLibrary;
  // RTLD_NOW binds the library's own undefined symbols here, so an unmet dependency fails the load
  // instead of a later decode. RTLD_LOCAL keeps its names out of the scope used to resolve other
  // libraries.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  sherpa::GetVersionStr version = nullptr;
  sherpa::Api api{};
  // The chain stops at the first failure, and the version comes first, so a library of another
  // version is turned down before any configuration could reach it.
  const bool complete = resolve(handle, "SherpaOnnxGetVersionStr", version) && version() != nullptr &&
                        std::string_view(version()) == kVersion &&
                        resolve(handle, "SherpaOnnxCreateOnlineRecognizer", api.create_recognizer) &&
                        resolve(handle, "SherpaOnnxDestroyOnlineRecognizer", api.destroy_recognizer) &&
                        resolve(handle, "SherpaOnnxCreateOnlineStream", api.create_stream) &&
                        resolve(handle, "SherpaOnnxDestroyOnlineStream", api.destroy_stream) &&
                        resolve(handle, "SherpaOnnxOnlineStreamAcceptWaveform", api.accept_waveform) &&
                        resolve(handle, "SherpaOnnxOnlineStreamInputFinished", api.input_finished) &&
                        resolve(handle, "SherpaOnnxIsOnlineStreamReady", api.is_ready) &&
                        resolve(handle, "SherpaOnnxDecodeOnlineStream", api.decode) &&
                        resolve(handle, "SherpaOnnxGetOnlineStreamResultAsJson", api.result_json) &&
                        resolve(handle, "SherpaOnnxDestroyOnlineStreamResultJson", api.destroy_result_json) &&
                        resolve(handle, "SherpaOnnxOnlineStreamIsEndpoint", api.is_endpoint) &&
                        resolve(handle, "SherpaOnnxOnlineStreamReset", api.reset);
  if (!complete) {
    ::dlclose(handle);
    return std::nullopt;
  }
  return api;
}

// The first call opens the library and the outcome is kept, failure included: a library put in
// place afterwards is noticed only by a new process. The object is deliberately on the heap and
// never deleted, so the reference that each engine holds to it stays valid even while the program
// exits.
const sherpa::Api* library() {
  static const auto* loaded = new std::optional<sherpa::Api>(open_library());
  return loaded->has_value() ? &**loaded : nullptr;
}

// The current utterance's text from the result's JSON; nothing when there is no readable result.
std::optional<std::string> result_text(const sherpa::Api& api, const sherpa::OnlineRecognizer* recognizer,
                                       const sherpa::OnlineStream* stream) {
  const char* json = api.result_json(recognizer, stream);
  if (json == nullptr) return std::nullopt;
  auto document = base::json::parse(json);
  // Given back before the checks below, so neither early return leaks the library's string.
  api.destroy_result_json(json);
  if (!document || !document->is_object()) return std::nullopt;
  return base::json::text_member(*document, "text");
}

// Owns the recognizer and releases it on destruction, which is why it cannot be copied. It keeps
// no state of a transcription itself: each call works on a stream of its own, so one loaded engine
// can serve job after job.
class StreamingEngine final : public Engine {
 public:
  StreamingEngine(const sherpa::Api& api, const sherpa::OnlineRecognizer* recognizer)
      : api_(api), recognizer_(recognizer) {}
  ~StreamingEngine() override { api_.destroy_recognizer(recognizer_); }
  StreamingEngine(const StreamingEngine&) = delete;
  StreamingEngine& operator=(const StreamingEngine&) = delete;

  // The language argument is ignored. All the work happens in `run`, which returns its failures as
  // results, so the single destroy_stream below covers success, cancellation and error alike.
  base::Result<std::optional<std::string>> transcribe(live::Audio& audio, Job& job, const std::string&) override {
    const sherpa::OnlineStream* stream = api_.create_stream(recognizer_);
    if (stream == nullptr) return base::fail(std::string(kCannotInitialize));
    auto text = run(audio, job, stream);
    api_.destroy_stream(stream);
    if (!text) return base::fail(text.error());
    return std::optional<std::string>(std::move(*text));
  }

 private:
  // Each turn takes the new audio, decodes what is ready and rebuilds the draft. `committed` holds
  // the utterances already closed by an endpoint, `draft` is that plus the current utterance, and
  // `published` is the text last sent to the job.
  base::Result<std::string> run(live::Audio& audio, Job& job, const sherpa::OnlineStream* stream) {
    std::string committed;
    std::string published;
    std::string draft;
    for (;;) {
      if (auto go_on = job.check(); !go_on) return base::fail(go_on.error());
      auto taken = audio.take_new();
      if (!taken) return base::fail(taken.error());
      // Nothing new yet: wait 10 ms and check the job again, so a cancelled job ends even while no
      // audio arrives. An empty take with `done` set must go on, since the stream still has to be
      // finished.
      if (taken->samples.empty() && !taken->done) {
        std::this_thread::sleep_for(kPoll);
        continue;
      }
      api_.accept_waveform(stream, 16000, taken->samples.data(), static_cast<std::int32_t>(taken->samples.size()));
      // Overwrites this copy of the recorded speech once the recognizer has been given it; doing
      // so earlier would feed it silence.
      std::fill(taken->samples.begin(), taken->samples.end(), 0.0f);
      // The silence gives the recognizer the audio it needs after the last word to bring that word
      // out. It has to be accepted before input_finished, which closes the stream to further
      // samples.
      if (taken->done) {
        const std::vector<float> padding(kEndPadding, 0.0f);
        api_.accept_waveform(stream, 16000, padding.data(), static_cast<std::int32_t>(padding.size()));
        api_.input_finished(stream);
      }
      // One take can hold several decoding steps; checking the job before each keeps a long
      // backlog from delaying a cancellation.
      while (api_.is_ready(recognizer_, stream) != 0) {
        if (auto go_on = job.check(); !go_on) return base::fail(go_on.error());
        api_.decode(recognizer_, stream);
      }
      const std::optional<std::string> recognised = result_text(api_, recognizer_, stream);
      if (!recognised) return base::fail("Streaming recognizer returned no result");
      // Rebuilt from `committed` on each turn because the recognizer may revise the current
      // utterance; appending to the previous draft would repeat its words.
      draft = committed;
      if (auto added = append(draft, *recognised, false); !added) return base::fail(added.error());
      // Exactly 16384 bytes still pass. A longer draft ends the job before it is published.
      if (draft.size() > kMaxDraftBytes) {
        return base::fail("Dictation draft is full; review or send it before continuing");
      }
      // Most turns bring no new words, so the status is replaced only when the text differs. The
      // phase turns to "transcribing" with the last take.
      if (draft != published) {
        Status status = Status::at(taken->done ? "transcribing" : "recording", "");
        status.text = draft;
        job.set(std::move(status));
        published = draft;
      }
      if (taken->done) break;
      if (api_.is_endpoint(recognizer_, stream) != 0) {
        // The text must be saved before the reset, which clears the current utterance; the next
        // result then holds only what follows the endpoint.
        committed = draft;
        api_.reset(recognizer_, stream);
      }
    }
    if (draft.empty()) return base::fail("No speech recognized");
    return draft;
  }

  const sherpa::Api& api_;
  const sherpa::OnlineRecognizer* recognizer_;
};

}  // namespace

// The first failure ends the loop. Files already in place stay there, so a later call finds them
// with stat and goes on to the missing ones.
base::Status prepare(Job& job, bool verify) {
  auto folder = model::directory();
  if (!folder) return base::fail(folder.error());
  const model::Source from = model::source();
  for (const model::ModelSpec& entry : from.streaming) {
    const std::filesystem::path file = *folder / entry.name;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
      const std::string url =
          from.base_url + "/" + from.streaming_repository + "/resolve/" + from.streaming_revision + "/" + entry.name;
      if (auto downloaded = model::download(entry, url, file, job); !downloaded) return downloaded;
    } else if (verify) {
      if (auto verified = model::verify(file, entry, job); !verified) return verified;
    }
  }
  return base::ok();
}

// Everything that can be refused cheaply or by the job is settled before the recognizer is
// created, as that call takes no job and cannot be cancelled from here.
base::Result<std::unique_ptr<Engine>> load(const std::filesystem::path& folder, Job& job) {
  const model::Source from = model::source();
  // The configuration below only points into these strings, so they must outlive
  // create_recognizer. Their order is the catalogue's: encoder, decoder, joiner, tokens.
  std::array<std::string, 4> paths;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::filesystem::path file = folder / from.streaming[i].name;
    if (auto verified = model::verify(file, from.streaming[i], job); !verified) return base::fail(verified.error());
    paths[i] = file.string();
    if (!base::text::is_valid_utf8(paths[i])) return base::fail("Speech model path is not UTF-8");
  }
  if (auto go_on = job.check(); !go_on) return base::fail(go_on.error());
  const sherpa::Api* api = library();
  if (api == nullptr) return base::fail(std::string(kCannotInitialize));
  sherpa::OnlineRecognizerConfig config{};
  // Must equal the rate that `run` passes with its samples.
  config.feat_config.sample_rate = 16000;
  config.feat_config.feature_dim = 80;
  config.model_config.transducer.encoder = paths[0].c_str();
  config.model_config.transducer.decoder = paths[1].c_str();
  config.model_config.transducer.joiner = paths[2].c_str();
  config.model_config.tokens = paths[3].c_str();
  config.model_config.num_threads = 2;
  config.model_config.provider = "cpu";
  config.decoding_method = "greedy_search";
  // Without endpoints `run` would never commit an utterance. The three endpoint rules stay zero,
  // leaving their timing to the library.
  config.enable_endpoint = 1;
  const sherpa::OnlineRecognizer* recognizer = api->create_recognizer(&config);
  if (recognizer == nullptr) return base::fail(std::string(kCannotInitialize));
  return std::unique_ptr<Engine>(std::make_unique<StreamingEngine>(*api, recognizer));
}

}  // namespace dictation::streaming
