#pragma once
// The streaming English recognizer: the model's four files, fetched and verified against the
// catalogue, and a recognizer of the sherpa-onnx library (loaded from beside the executable) that
// decodes the audio as it arrives. Each utterance's text is fixed at its endpoint.

#include <filesystem>
#include <memory>

#include "base/result.hpp"
#include "dictation/service.hpp"

namespace dictation::streaming {

// Makes the four files present in the dictation folder, in catalogue order: a missing file is
// downloaded; an existing one is verified when `verify` is set, else accepted as it is.
base::Status prepare(Job& job, bool verify);

// Verifies the four files in `folder` and creates the recognizer.
base::Result<std::unique_ptr<Engine>> load(const std::filesystem::path& folder, Job& job);

}  // namespace dictation::streaming
