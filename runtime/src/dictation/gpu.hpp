#pragma once
// The compute backend of the whisper engine, learned from the engine's own log lines: CPU until a
// line names a GPU backend. Log lines may arrive on any thread.

#include <string>
#include <string_view>

namespace dictation::gpu {

struct Backend {
  bool gpu = false;
  std::string label;
};

void observe_log(std::string_view line);
Backend backend();
// "CPU", or "GPU · " and the device's label.
std::string label();
// Called before every model load.
void mark_cpu();

}  // namespace dictation::gpu
