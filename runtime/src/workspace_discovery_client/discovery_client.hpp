#pragma once
// This computer's client of the discovery service. Every operation blocks its thread for one
// request (the directory for at most 64), never retries, and fails with one DiscoveryServiceError
// whose kind tells the caller whether a change may have taken effect: after AuthenticationRequired
// from the token check, Invalid from a local check or Conflict from the withdrawal check nothing
// was sent; after TransportAmbiguous either is possible; after every other kind the service
// answered. No error carries text, so neither a token nor key material can reach a diagnostic.
//
// The client keeps nothing between calls but its server clock slot, which the presence answers
// and the directory pages fill and the session transport reads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "base/result.hpp"
#include "remote_transport/server_clock.hpp"
#include "workspace_discovery_persistence/device_identity.hpp"
#include "workspace_discovery_persistence/journal.hpp"

namespace workspace_discovery_client {

using workspace_discovery_persistence::DeviceIdentityMaterial;

inline constexpr std::size_t max_response_bytes = 262144;
inline constexpr std::chrono::seconds connect_timeout{5};
inline constexpr std::chrono::seconds request_timeout{15};
inline constexpr std::uint64_t directory_page_limit = 100;
inline constexpr std::size_t directory_max_pages = 32;
inline constexpr std::size_t directory_max_items = 128;

enum class DiscoveryServiceError : std::uint8_t {
  AuthenticationRequired,
  MissingScope,
  PermissionDenied,
  DeviceRevoked,
  Unavailable,
  Invalid,
  Conflict,
  TransportAmbiguous,
};

std::string_view discovery_service_error_name(DiscoveryServiceError error);

template <class T>
using ServiceResult = base::Expected<T, DiscoveryServiceError>;

inline std::unexpected<DiscoveryServiceError> service_failure(DiscoveryServiceError error) {
  return std::unexpected<DiscoveryServiceError>(error);
}

// The kind of an answer whose status the operation does not accept. Never fails.
DiscoveryServiceError map_error_response(long status, std::string_view body);

struct EnrollmentRequest {
  std::string operation_id;
  std::string installation_id;
  std::string host_incarnation;
  std::string display_name;
};

struct EnrollmentOutcome {
  std::string device_id;
  std::uint64_t device_revision = 0;
  std::uint64_t policy_revision = 0;
  bool availability_enabled = false;
};

struct AvailabilityChangeRequest {
  std::string device_id;
  std::string operation_id;
  std::uint64_t expected_policy_revision = 0;
  bool enabled = false;
};

struct AvailabilityChange {
  std::uint64_t policy_revision = 0;
  bool enabled = false;
};

struct ReconcileRequest {
  std::string operation_id;
  std::string host_device_id;
  std::string installation_id;
  std::uint64_t workspace_id = 0;
  std::string display_name;
  workspace_discovery_persistence::WorkspaceDesiredState desired_state =
      workspace_discovery_persistence::WorkspaceDesiredState::Present;
  std::uint64_t policy_revision = 0;
  std::optional<std::string> remote_workspace_id;
  std::optional<std::uint64_t> expected_revision;
};

struct Registration {
  std::string id;
  std::uint64_t revision = 0;
  bool operator==(const Registration&) const = default;
};

struct PresenceMutation {
  std::string device_id;
  std::string incarnation;
  std::string connection_id;
};

struct DirectoryWorkspace {
  std::string id;
  std::string display_name;
  workspace_discovery_persistence::CachedPresence presence = workspace_discovery_persistence::CachedPresence::Offline;
};

struct DirectoryDevice {
  std::string id;
  std::string display_name;
  bool this_computer = false;
  workspace_discovery_persistence::CachedPresence presence = workspace_discovery_persistence::CachedPresence::Offline;
  std::vector<DirectoryWorkspace> workspaces;
};

struct Directory {
  std::vector<DirectoryDevice> devices;
  std::uint64_t confirmed_at_epoch_seconds = 0;
};

// The operations of the discovery service that the worker calls, in the order of the interface.
class WorkspaceDiscoveryService {
 public:
  virtual ~WorkspaceDiscoveryService() = default;
  virtual remote_transport::ServerClockRef server_clock() = 0;
  virtual ServiceResult<DeviceIdentityMaterial> generate_device_identity() = 0;
  virtual ServiceResult<EnrollmentOutcome> enroll(std::string_view token, const DeviceIdentityMaterial& identity,
                                                  const EnrollmentRequest& request) = 0;
  virtual ServiceResult<AvailabilityChange> set_availability(std::string_view token,
                                                             const DeviceIdentityMaterial& identity,
                                                             const AvailabilityChangeRequest& request) = 0;
  virtual ServiceResult<std::optional<Registration>> recover_withdrawn_registration(
      std::string_view token, const DeviceIdentityMaterial& identity, const ReconcileRequest& request) = 0;
  virtual ServiceResult<Registration> reconcile_workspace(std::string_view token, const DeviceIdentityMaterial& identity,
                                                          const ReconcileRequest& request) = 0;
  virtual ServiceResult<std::uint64_t> presence_start(std::string_view token, const DeviceIdentityMaterial& identity,
                                                      const PresenceMutation& mutation) = 0;
  virtual ServiceResult<std::uint64_t> presence_heartbeat(std::string_view token,
                                                          const DeviceIdentityMaterial& identity,
                                                          const PresenceMutation& mutation) = 0;
  virtual ServiceResult<std::uint64_t> presence_reconnect(std::string_view token,
                                                          const DeviceIdentityMaterial& identity,
                                                          const PresenceMutation& mutation) = 0;
  virtual ServiceResult<Directory> directory(std::string_view token, std::string_view this_device_id) = 0;
};

// The client's fixed settings, checked by the discovery configuration before it builds one.
struct ClientSettings {
  std::string base_address;  // "https://host[:port]/"
  std::string platform;
  std::string client_version;
  std::uint16_t protocol_version = 1;
  // PEM authorities trusted in place of the system's (a test service); none: the system's.
  std::optional<std::filesystem::path> trust_anchors;
};

// The answer of a sent request: its status and body, read within the bound.
struct Answer {
  long status = 0;
  std::string body;
};

class DiscoveryServiceClient final : public WorkspaceDiscoveryService {
 public:
  // None when the settings break a rule: an https origin with the path "/" and nothing else,
  // platform and client version of 1 to 64 bytes, a protocol version that is not 0.
  static std::unique_ptr<DiscoveryServiceClient> create(ClientSettings settings);

  remote_transport::ServerClockRef server_clock() override { return clock_; }
  ServiceResult<DeviceIdentityMaterial> generate_device_identity() override;
  ServiceResult<EnrollmentOutcome> enroll(std::string_view token, const DeviceIdentityMaterial& identity,
                                          const EnrollmentRequest& request) override;
  ServiceResult<AvailabilityChange> set_availability(std::string_view token, const DeviceIdentityMaterial& identity,
                                                     const AvailabilityChangeRequest& request) override;
  ServiceResult<std::optional<Registration>> recover_withdrawn_registration(std::string_view token,
                                                                            const DeviceIdentityMaterial& identity,
                                                                            const ReconcileRequest& request) override;
  ServiceResult<Registration> reconcile_workspace(std::string_view token, const DeviceIdentityMaterial& identity,
                                                  const ReconcileRequest& request) override;
  ServiceResult<std::uint64_t> presence_start(std::string_view token, const DeviceIdentityMaterial& identity,
                                              const PresenceMutation& mutation) override;
  ServiceResult<std::uint64_t> presence_heartbeat(std::string_view token, const DeviceIdentityMaterial& identity,
                                                  const PresenceMutation& mutation) override;
  ServiceResult<std::uint64_t> presence_reconnect(std::string_view token, const DeviceIdentityMaterial& identity,
                                                  const PresenceMutation& mutation) override;
  ServiceResult<Directory> directory(std::string_view token, std::string_view this_device_id) override;

  // --- the request builders, public for their tests ---
  // The prepared bearer request (not sent): the joined address and the Authorization header.
  ServiceResult<base::http::Exchange> bearer_request(std::string_view method, std::string_view path,
                                                     std::string_view token) const;
  // Builds, signs and sends a device-signed request; the answer's body is read within the bound.
  ServiceResult<Answer> signed_request(std::string_view method, std::string_view path, std::string_view token,
                                       const DeviceIdentityMaterial& identity, std::string_view device_id,
                                       std::string_view body) const;

  const ClientSettings& settings() const { return settings_; }

 private:
  explicit DiscoveryServiceClient(ClientSettings settings);
  ServiceResult<std::uint64_t> presence(std::string_view path, std::string_view token,
                                        const DeviceIdentityMaterial& identity, const PresenceMutation& mutation);
  // One collection of the directory, page by page, with its smallest service time.
  template <class Items, class Reader>
  ServiceResult<std::pair<Items, std::uint64_t>> list(std::string_view path, std::string_view token, Reader reader);

  ClientSettings settings_;
  remote_transport::ServerClockRef clock_ = std::make_shared<remote_transport::ServerClockSlot>();
};

// The body within the bound: Invalid when it is longer than 262144 bytes.
ServiceResult<std::string> bounded_response(base::http::ExchangeAnswer answer);

}  // namespace workspace_discovery_client
