#pragma once
// Everything that crosses the wire to the discovery service: the request bodies this computer
// writes, the replies it reads, the device-proof headers and the text a proof signs.
//
// Replies are another party's input, so their readers are strict: one JSON value, no repeated key,
// no key outside the record's table (the error body alone skips unknown keys), integers without
// sign, fraction or exponent. A record may also arrive as an array of all its values in table
// order. A refusal says nothing the caller passes on: any refusal is one invalid reply.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"

namespace workspace_discovery_protocol {

inline constexpr std::string_view proof_tag = "verlith-device-proof-v1";
inline constexpr std::string_view device_header = "X-Verlith-Device";
inline constexpr std::string_view timestamp_header = "X-Verlith-Proof-Timestamp";
inline constexpr std::string_view nonce_header = "X-Verlith-Proof-Nonce";
inline constexpr std::string_view proof_header = "X-Verlith-Proof";
inline constexpr std::string_view enroll_device_prefix = "enroll:";

// ---------------------------------------------------------------------------------------------
// Replies.

enum class EnrollmentStatus { Created, Existing };

struct DeviceProjection {
  std::string id;
  std::string display_name;
  std::string platform;
  std::string client_version;
  std::uint64_t revision = 0;
  bool revoked = false;
  bool online = false;
  bool availability_enabled = false;
  std::uint64_t policy_revision = 0;
};

struct EnrollmentResult {
  DeviceProjection device;
  EnrollmentStatus enrollment_status = EnrollmentStatus::Created;
  std::uint64_t server_time_ms = 0;
};

struct AvailabilityPolicyResult {
  std::string device_id;
  bool enabled = false;
  std::uint64_t policy_revision = 0;
  std::uint64_t withdrawn_workspace_count = 0;
  std::uint64_t server_time_ms = 0;
};

struct WorkspaceProjection {
  std::string id;
  std::string host_device_id;
  std::string display_name;
  std::uint16_t protocol_version = 0;
  std::uint64_t revision = 0;
  std::uint64_t grant_revision = 0;
  bool published = false;
  bool remote_access_enabled = false;
  bool host_online = false;
  std::uint64_t server_time_ms = 0;
};

struct WithdrawalResult {
  std::string workspace_id;
  std::uint64_t registration_revision = 0;
  std::uint64_t revoked_through_revision = 0;
  std::uint64_t server_time_ms = 0;
};

struct WithdrawnRegistration {
  std::string id;
  std::uint64_t revision = 0;
};

struct RegistrationStateResponse {
  std::string device_id;
  std::string local_workspace_ref;
  std::uint64_t policy_revision = 0;
  std::optional<WithdrawnRegistration> workspace;
};

struct PresenceLease {
  std::uint64_t server_time_ms = 0;
  std::uint64_t lease_expires_at_ms = 0;
  std::uint64_t heartbeat_after_ms = 0;
};

// One page of a directory listing; the items are devices or workspaces.
template <class Item>
struct Page {
  std::vector<Item> items;
  std::optional<std::uint64_t> next_offset;
  std::uint64_t server_time_ms = 0;
};
using DevicePage = Page<DeviceProjection>;
using WorkspacePage = Page<WorkspaceProjection>;

// The body of a refused request; only its code is ever looked at.
struct ErrorWire {
  std::string error;
  std::string message;
  std::optional<std::uint64_t> current_revision;
};

// ---------------------------------------------------------------------------------------------
// Request bodies, written compact with their keys in table order.

struct EnrollmentBody {
  std::string operation_id;
  std::string public_key;
  std::string display_name;
  std::string platform;
  std::string client_version;
};

struct AvailabilityPolicyMutation {
  std::string operation_id;
  std::uint64_t expected_policy_revision = 0;
  bool enabled = false;
};

struct ReconcileWorkspace {
  std::string operation_id;
  std::string host_device_id;
  std::string local_workspace_ref;
  std::string display_name;
  std::uint16_t protocol_version = 1;
  bool remote_access_enabled = true;
  std::uint64_t policy_revision = 0;
  // Left out of the body entirely when none; never written as null.
  std::optional<std::uint64_t> expected_revision;
};

struct WithdrawWorkspace {
  std::uint64_t expected_revision = 0;
  std::string operation_id;
};

struct RegistrationStateRequest {
  std::string device_id;
  std::string local_workspace_ref;
  std::uint64_t policy_revision = 0;
};

struct PresenceMutation {
  std::string device_id;
  std::string incarnation;
  std::string connection_id;
};

// ---------------------------------------------------------------------------------------------
// Readers and writers.

base::Result<EnrollmentResult> read_enrollment_result(std::string_view body);
base::Result<AvailabilityPolicyResult> read_availability_policy_result(std::string_view body);
base::Result<WorkspaceProjection> read_workspace_projection(std::string_view body);
base::Result<WithdrawalResult> read_withdrawal_result(std::string_view body);
base::Result<RegistrationStateResponse> read_registration_state_response(std::string_view body);
base::Result<PresenceLease> read_presence_lease(std::string_view body);
base::Result<DevicePage> read_device_page(std::string_view body);
base::Result<WorkspacePage> read_workspace_page(std::string_view body);
// Skips keys it does not know; a body that still does not read has no error code.
base::Result<ErrorWire> read_error_wire(std::string_view body);

base::Result<std::string> write_body(const AvailabilityPolicyMutation& body);
base::Result<std::string> write_body(const ReconcileWorkspace& body);
base::Result<std::string> write_body(const WithdrawWorkspace& body);
base::Result<std::string> write_body(const RegistrationStateRequest& body);
base::Result<std::string> write_body(const PresenceMutation& body);

// The compact enrolment body: "operationId", "publicKey", "displayName", "platform",
// "clientVersion" in this order.
base::Result<std::string> enrollment_unsigned_body(std::string_view operation_id, std::string_view public_key,
                                                   std::string_view display_name, std::string_view platform,
                                                   std::string_view client_version);

// The eight lines that a device proof signs, joined by single line feeds, no final one. The
// digests are the SHA-256 of the exact body bytes sent and of the bearer token alone.
std::string canonical_proof(std::string_view method, std::string_view path,
                            std::span<const std::uint8_t, 32> body_digest,
                            std::span<const std::uint8_t, 32> token_digest, std::string_view device_id,
                            std::uint64_t timestamp_seconds, std::string_view nonce);

// The installation's identifier, ":" and the local workspace's identifier in decimal.
std::string local_workspace_ref(std::string_view installation_id, std::uint64_t workspace_id);

// "enroll:" and the base64url of the SHA-256 of the public key bytes: the device header of the
// one request a device sends before it has a registration.
std::string enrollment_device_id(std::span<const std::uint8_t> public_key);

}  // namespace workspace_discovery_protocol
