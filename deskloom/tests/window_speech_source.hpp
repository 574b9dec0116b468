#pragma once
// Where the window test programs download speech models from: port 1 of 127.0.0.1, where nothing
// listens, unless the driving test names its own loopback host in LOOMHALL_WINDOW_SPEECH_SOURCE as
// "BASE AUTHORITY SHA256 SIZE": the https base address, the certificate file of the authority that
// signed it, and the digest and size of the "base" whisper model it serves. Only the test programs
// read it; the application itself has no such override.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "dictation/model.hpp"
#include "offline_sources/offline_speech_source.hpp"

namespace window_program {

inline dictation::model::Source speech_source() {
  const char* named = std::getenv("LOOMHALL_WINDOW_SPEECH_SOURCE");
  if (named == nullptr) return deskloom::offline_speech_source();
  std::istringstream fields(named);
  std::string base, authority, digest;
  std::uint64_t size = 0;
  fields >> base >> authority >> digest >> size;
  const bool hex = digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
  dictation::model::Source source = deskloom::offline_speech_source();
  if (!fields || !base.starts_with("https://") || authority.empty() || !hex || size == 0) return source;
  source.base_url = base;
  source.trust_anchors = std::filesystem::path(authority);
  source.whisper[0] = {"base", digest, size};
  return source;
}

}  // namespace window_program
