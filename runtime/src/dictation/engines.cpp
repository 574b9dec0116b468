// The program's own engines. This build carries no speech library: a whisper model is verified
// against the catalogue and then refused as not loadable, and the streaming recognizer cannot be
// initialised, so a dictation ends with a clear sentence instead of silence.

#include "dictation/gpu.hpp"
#include "dictation/model.hpp"
#include "dictation/service.hpp"

namespace dictation {

Engines default_engines() {
  Engines engines;
  engines.whisper = [](const std::string& id, Job& job) -> base::Result<std::unique_ptr<Engine>> {
    auto file = model::path(id);
    if (!file) return base::fail(file.error());
    auto entry = model::spec(id);
    if (!entry) return base::fail(entry.error());
    if (auto verified = model::verify(*file, *entry, job); !verified) return base::fail(verified.error());
    if (auto go_on = job.check(); !go_on) return base::fail(go_on.error());
    job.set(Status::at("preparing", "Microphone starting · loading speech model"));
    return base::fail("Cannot load model; verify installation and available memory");
  };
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
