#pragma once
// Update and provider sources on loopback addresses where nothing listens. Test programs and the
// test build's executable hand them to the application, so that its own update check and the
// provider version checks fail at once on this machine and never reach a public host. The
// release build never uses them.

#include <optional>

#include "app_updates/app_updates.hpp"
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

}  // namespace deskloom
