#pragma once
// The ICE configuration of a session's WebRTC peer: its STUN and TURN servers, the local UDP
// addresses it binds and whether only relayed paths may be used. It comes from two environment
// variables; without them the peer uses two public STUN servers and every kind of path.
//
// A TURN credential is a secret: it is held as SecretText, and neither the record nor a refusal
// ever shows it. A refusal does not say which rule failed, so it cannot echo the variable either.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret_bytes.hpp"
#include "remote_transport/errors.hpp"

namespace workspace_ice {

inline constexpr std::string_view kIceServersVariable = "VERLITH_WORKSPACE_ICE_SERVERS_JSON";
inline constexpr std::string_view kForceRelayVariable = "VERLITH_WORKSPACE_FORCE_RELAY";

inline constexpr std::size_t kMaxIceServersJsonBytes = 8192;
inline constexpr std::size_t kMaxIceServers = 4;
inline constexpr std::size_t kMaxUrlsPerServer = 4;
inline constexpr std::size_t kMinUrlBytes = 5;
inline constexpr std::size_t kMaxUrlBytes = 2048;

// One server entry, as the WebRTC API's RTCIceServer describes it.
struct IceServer {
  std::vector<std::string> urls;  // each beginning "stun:", "turn:" or "turns:"
  std::string username;           // empty for STUN
  base::SecretText credential;    // empty for STUN

  bool operator==(const IceServer&) const = default;
};

// The environment as the configuration reads it: the value of a variable, its bytes unchanged, or
// none when it is not set. Tests pass a table; the program passes `process_environment`.
class Environment {
 public:
  virtual std::optional<std::string> get(std::string_view name) const = 0;

 protected:
  ~Environment() = default;
};

// The process's own environment.
const Environment& process_environment();

struct NativeConfig {
  std::vector<IceServer> ice_servers;
  std::vector<std::string> udp_bind_addresses{"0.0.0.0:0", "127.0.0.1:0"};
  bool relay_only = false;

  // The configuration from the two variables, or InvalidDescription for any refusal: a servers
  // value that is not UTF-8, longer than 8192 bytes, not the JSON form, with more than 4 servers,
  // more than 4 addresses in a server or an address that breaks the address rules; a relay value
  // other than exactly "0" or "1". The relay variable is read only after the servers passed.
  static base::Expected<NativeConfig, remote_transport::NativeError> configured(const Environment& environment);

  bool operator==(const NativeConfig&) const = default;
};

// One server with the two public STUN addresses, used when the servers variable is not set.
std::vector<IceServer> default_ice_servers();

// 5 to 2048 bytes beginning "stun:" or "turn:", or longer than 5 bytes beginning "turns:".
bool is_ice_url(std::string_view url);

}  // namespace workspace_ice
