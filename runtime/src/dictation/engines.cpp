// The program's own engines: whisper.cpp for the multilingual models. The streaming recognizer is
// not built in yet: choosing it ends a dictation with its initialisation sentence.

#include "dictation/gpu.hpp"
#include "dictation/model.hpp"
#include "dictation/service.hpp"

namespace dictation {

Engines default_engines() {
  Engines engines;
  engines.whisper = load_whisper;
  engines.prepare_streaming = [](Job&, bool) -> base::Status {
    return base::fail("Cannot initialize streaming speech recognition");
  };
  engines.streaming = [](Job&) -> base::Result<std::unique_ptr<Engine>> {
    return base::fail("Cannot initialize streaming speech recognition");
  };
  engines.install = [](const std::string& id, Job& job) { return model::install(id, job); };
  engines.label = [] { return gpu::label(); };
  return engines;
}

}  // namespace dictation
