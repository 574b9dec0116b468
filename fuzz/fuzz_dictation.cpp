// Dictation's readers of outside input: the Voice preferences file and a target as a viewer sends
// it, joining recognised text into a draft, the assembly of an uploaded recording, the speech
// engine's log lines that name its backend, and resampling arbitrary samples. The first byte picks the reader; nothing may crash, and each reader's own
// promises are checked.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "dictation/capture.hpp"
#include "dictation/gpu.hpp"
#include "dictation_types/dictation_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto read = base::json::read<dictation::Preferences>(rest);
      if (read) {
        const dictation::Preferences migrated = read->migrate_defaults();
        if (!migrated.validate()) {
          auto again = base::json::read<dictation::Preferences>(*base::json::to_compact(migrated));
          if (!again || *again != migrated) __builtin_trap();
        }
      }
      break;
    }
    case 1: {
      auto target = base::json::read<dictation::Target>(rest);
      if (target) {
        (void)target->valid();
        (void)target->terminal();
      }
      break;
    }
    case 2: {
      const std::size_t cut = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]) % rest.size();
      std::string text(rest.substr(0, cut));
      const std::string before = text;
      const bool terminal = (data[0] & 0x80) != 0;
      auto added = dictation::append(text, rest.substr(cut), terminal);
      if (!added || !*added) {
        if (text != before) __builtin_trap();
      } else if (text.size() > (terminal ? dictation::kMaxTerminalBytes : dictation::kMaxInputBytes)) {
        __builtin_trap();
      }
      dictation::LiveDraft draft;
      std::string input = before;
      (void)draft.update(input, rest.substr(cut), terminal);
      break;
    }
    case 3: {
      std::vector<std::uint8_t> upload;
      for (std::size_t at = 0; at + 4 <= rest.size();) {
        std::uint32_t offset = 0;
        std::memcpy(&offset, rest.data() + at, 4);
        at += 4;
        const std::size_t length = std::min<std::size_t>(rest.size() - at, (offset >> 20) & 0xfff);
        const auto chunk = std::span(reinterpret_cast<const std::uint8_t*>(rest.data() + at), length);
        at += length;
        const std::size_t was = upload.size();
        auto placed = dictation::capture::append_pcm(upload, offset & 0xfffff, chunk);
        if (!placed && upload.size() != was) __builtin_trap();
        if (upload.size() > dictation::capture::kMaxUploadBytes) __builtin_trap();
      }
      break;
    }
    case 4: {
      std::size_t start = 0;
      while (start <= rest.size()) {
        std::size_t end = rest.find('\n', start);
        if (end == std::string_view::npos) end = rest.size();
        dictation::gpu::observe_log(rest.substr(start, end - start));
        start = end + 1;
      }
      // A label is cut to 80 characters of the line that named it.
      const dictation::gpu::Backend learned = dictation::gpu::backend();
      if (learned.label.size() > 4 * 80) __builtin_trap();
      dictation::gpu::mark_cpu();
      if (dictation::gpu::label() != "CPU") __builtin_trap();
      break;
    }
    default: {
      std::vector<float> samples(rest.size() / sizeof(float));
      // An empty vector's data may be null, which memcpy may not be given even for no bytes.
      if (!samples.empty()) std::memcpy(samples.data(), rest.data(), samples.size() * sizeof(float));
      const std::uint32_t rate = 8000 + (static_cast<std::uint32_t>(data[0]) * 757) % 184001;
      auto resampler = dictation::capture::Resampler::make(rate);
      std::vector<float> out;
      if (resampler && resampler->push(samples, out)) {
        for (float y : out) {
          if (!(y >= -1.0f && y <= 1.0f)) __builtin_trap();
        }
      }
      break;
    }
  }
  return 0;
}
