#pragma once
// The dictation folder, the Voice preferences file and the speech model catalogue. Model files are
// used only after their size and SHA-256 digest match the catalogue entry.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "dictation_types/dictation_types.hpp"

namespace dictation {
class Job;
}

namespace dictation::model {

struct ModelSpec {
  std::string name;
  // 64 lower-case hexadecimal digits.
  std::string sha256;
  std::uint64_t size = 0;
};

// Where the speech models come from: the hosting service's base address, the pinned revisions and
// the catalogue, fixed together. The program's own build uses the released catalogue; tests point
// it at a loopback server and their own small models.
struct Source {
  std::string base_url;
  std::optional<std::filesystem::path> trust_anchors;
  std::string whisper_repository;
  std::string whisper_revision;
  std::string streaming_repository;
  std::string streaming_revision;
  // base, small, large-v3-turbo-q8_0.
  std::array<ModelSpec, 3> whisper;
  // encoder, decoder, joiner, tokens.
  std::array<ModelSpec, 4> streaming;
};

Source release_source();
void set_source(Source source);
Source source();

// The dictation folder inside the active profile's local-data directory; not created.
base::Result<std::filesystem::path> root();
// The same folder, created when missing; a symbolic link in its place is refused.
base::Result<std::filesystem::path> directory();

// The stored preferences, or the defaults when there is no usable file. Never writes.
Preferences load_preferences();
// Validates and atomically replaces "settings.json".
base::Status save_preferences(const Preferences& preferences);
// The compact JSON form written to "settings.json".
std::string preferences_text(const Preferences& preferences);
// The stored form read back; nothing when the text is unreadable or invalid.
std::optional<Preferences> parse_preferences(std::string_view text);

base::Result<ModelSpec> catalogue_entry(std::string_view id);
base::Result<std::filesystem::path> path(std::string_view id);
// Nothing when the file is present, of the catalogue's size and digest; else one sentence.
base::Status verify(const std::filesystem::path& file, const ModelSpec& wanted, Job& job);

// Downloads `wanted` from `url` in verified ranges of at most 4 MiB into a temporary sibling of
// `destination`, which takes the destination's name only once its digest matched.
base::Status download(const ModelSpec& wanted, const std::string& url, const std::filesystem::path& destination, Job& job);
// Installs a whisper model from the source's repository into the dictation folder.
base::Status install(std::string_view id, Job& job);

}  // namespace dictation::model
