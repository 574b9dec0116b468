#pragma once
// Update, provider and speech model sources on loopback addresses where nothing listens. Test
// programs and the test build's executable hand them to the application, so that its own update
// check, the provider version checks and a model installation fail at once on this machine and
// never reach a public host. The release build never uses them.

#include <optional>

#include "app_updates/app_updates.hpp"
#include "dictation/model.hpp"
#include "providers/provider_updates.hpp"

namespace deskloom {

// 127.0.0.1 on the update port, with the real feed key.
inline app_updates::Source offline_update_source() {
  return app_updates::Source{"127.0.0.1", std::nullopt, app_updates::built_in_source().public_key};
}

// Both registries on port 1 of 127.0.0.1.
inline provider_updates::Sources offline_provider_sources() {
  provider_updates::Sources sources;
  sources.npm_registry = "https://127.0.0.1:1";
  sources.kiro_releases = "https://127.0.0.1:1";
  return sources;
}

// The released catalogue, downloaded from port 1 of 127.0.0.1.
inline dictation::model::Source offline_speech_source() {
  dictation::model::Source source = dictation::model::release_source();
  source.base_url = "https://127.0.0.1:1";
  return source;
}

}  // namespace deskloom
