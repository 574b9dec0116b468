// Feeds arbitrary bytes to the ICE configuration as the two environment variables (split at the
// first NUL byte; no NUL leaves the relay variable unset) and checks what an accepted configuration
// promises: at most 4 servers of at most 4 addresses each, every address within the rules, the
// default bind addresses, and a relay setting that only "1" turns on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "workspace_ice/config.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

class BytesEnvironment final : public workspace_ice::Environment {
 public:
  BytesEnvironment(std::optional<std::string> servers, std::optional<std::string> relay)
      : servers_(std::move(servers)), relay_(std::move(relay)) {}
  std::optional<std::string> get(std::string_view name) const override {
    if (name == workspace_ice::kIceServersVariable) return servers_;
    if (name == workspace_ice::kForceRelayVariable) return relay_;
    return std::nullopt;
  }

 private:
  std::optional<std::string> servers_;
  std::optional<std::string> relay_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find('\0');
  std::optional<std::string> servers(std::string(text.substr(0, split)));
  std::optional<std::string> relay;
  if (split != std::string_view::npos) relay = std::string(text.substr(split + 1));
  const BytesEnvironment env(servers, relay);
  auto config = workspace_ice::NativeConfig::configured(env);
  if (!config) return 0;
  require(servers->size() <= workspace_ice::kMaxIceServersJsonBytes);
  require(config->ice_servers.size() <= workspace_ice::kMaxIceServers);
  for (const auto& server : config->ice_servers) {
    require(server.urls.size() <= workspace_ice::kMaxUrlsPerServer);
    for (const auto& url : server.urls) require(workspace_ice::is_ice_url(url));
  }
  require(config->udp_bind_addresses == workspace_ice::NativeConfig{}.udp_bind_addresses);
  require(config->relay_only == (relay && *relay == "1"));
  return 0;
}
