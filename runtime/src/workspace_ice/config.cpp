/*
 * Builds the ICE configuration of a WebRTC peer from the environment. NativeConfig::configured
 * reads variables through the Environment interface, has read_servers turn the JSON text into
 * server records, checks them against the limits and then reads the relay switch. A failure at any
 * step leaves through refused, so the caller gets a complete configuration or one fixed error.
 */
#include "workspace_ice/config.hpp"

#include <cstdlib>

#include "base/json/codec.hpp"
#include "base/json/secret_json.hpp"
#include "base/json/secret_text_codec.hpp"
#include "base/text.hpp"

namespace workspace_ice {

// Unknown keys are ignored here (the list is written by hand into the environment); the strict
// reader still refuses a key given twice. The array form is [urls, username, credential].
inline auto json_record(base::json::tag<IceServer>) {
  using base::json::field;
  return base::json::record<IceServer>(field("urls", &IceServer::urls), field("username", &IceServer::username),
                                       field("credential", &IceServer::credential))
      .named("IceServer")
      .positional();
}

namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // getenv needs a NUL-terminated name, which a view does not promise. A variable set to nothing
    // gives an empty string, not none.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }
};

std::unexpected<remote_transport::NativeError> refused() {
  return std::unexpected(remote_transport::NativeError(remote_transport::NativeErrorKind::InvalidDescription));
}

// The servers of the variable's text. The document is built in wiped memory because it holds the
// TURN credentials.
std::optional<std::vector<IceServer>> read_servers(std::string_view text) {
  if (!base::text::is_valid_utf8(text) || text.size() > kMaxIceServersJsonBytes) return std::nullopt;
  // Declared before the document so that it is destroyed after it: the storage_ptr does not own
  // the resource, and the document gives its memory back through it.
  base::json::WipingResource memory;
  base::json::ReadLimits limits;
  limits.max_bytes = kMaxIceServersJsonBytes;
  auto document = base::json::parse(text, limits, boost::json::storage_ptr(&memory));
  if (!document) return std::nullopt;
  auto servers = base::json::from_value<std::vector<IceServer>>(*document);
  if (!servers) return std::nullopt;
  return std::move(*servers);
}

bool servers_within_rules(const std::vector<IceServer>& servers) {
  // The limits are inclusive, and an empty list passes.
  if (servers.size() > kMaxIceServers) return false;
  for (const IceServer& server : servers) {
    if (server.urls.size() > kMaxUrlsPerServer) return false;
    for (const std::string& url : server.urls)
      if (!is_ice_url(url)) return false;
  }
  return true;
}

}  // namespace

const Environment& process_environment() {
  static const ProcessEnvironment environment;
  return environment;
}

bool is_ice_url(std::string_view url) {
  if (url.size() < kMinUrlBytes || url.size() > kMaxUrlBytes) return false;
  // "turns:" needs its own test because its fifth character is "s", not a colon. The prefixes are
  // case-sensitive, and nothing after them is examined.
  return url.starts_with("stun:") || url.starts_with("turn:") || (url.size() > 5 && url.starts_with("turns:"));
}

std::vector<IceServer> default_ice_servers() {
  IceServer server;
  server.urls = {"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"};
  std::vector<IceServer> servers;
  servers.push_back(std::move(server));
  return servers;
}

base::Expected<NativeConfig, remote_transport::NativeError> NativeConfig::configured(const Environment& environment) {
  NativeConfig config;
  // A set variable replaces the default servers rather than adding to them.
  if (auto text = environment.get(kIceServersVariable)) {
    auto servers = read_servers(*text);
    // Wiped before the result is tested, so the text with its credentials is cleared on a refusal
    // too.
    base::wipe(*text);
    if (!servers) return refused();
    config.ice_servers = std::move(*servers);
  } else {
    config.ice_servers = default_ice_servers();
  }
  if (!servers_within_rules(config.ice_servers)) return refused();

  // Unset and "0" both leave relay_only false; an empty value or "true" is refused.
  if (auto relay = environment.get(kForceRelayVariable)) {
    if (*relay == "1") config.relay_only = true;
    else if (*relay != "0") return refused();
  }
  return config;
}

}  // namespace workspace_ice
