// The program's own engines: whisper.cpp for the multilingual models and the sherpa-onnx library
// for streaming English.

#include "dictation/gpu.hpp"
#include "dictation/model.hpp"
#include "dictation/service.hpp"
#include "dictation/streaming.hpp"

namespace dictation {

Engines default_engines() {
  Engines engines;
  engines.whisper = load_whisper;
  engines.prepare_streaming = streaming::prepare;
  engines.streaming = [](Job& job) -> base::Result<std::unique_ptr<Engine>> {
    if (auto prepared = streaming::prepare(job, false); !prepared) return base::fail(prepared.error());
    auto folder = model::root();
    if (!folder) return base::fail(folder.error());
    return streaming::load(*folder, job);
  };
  engines.install = [](const std::string& id, Job& job) { return model::install(id, job); };
  engines.label = [] { return gpu::label(); };
  return engines;
}

}  // namespace dictation
