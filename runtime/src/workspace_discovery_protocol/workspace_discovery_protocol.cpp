/*
 * Maps each record of the discovery service to a table of JSON keys bound to members, and builds
 * the texts and identifiers used in device proofs. Readers pass a body through read_reply, which
 * parses it, checks the length of an array reply and converts it by the record's table; writers
 * turn a request into compact JSON by the same kind of table. Field order in a table is part of
 * the wire format: it fixes the positions of an array reply and the key order of a written body.
 * Nothing here keeps state between calls.
 */
#include "workspace_discovery_protocol/workspace_discovery_protocol.hpp"

#include <fmt/format.h>

#include "base/hash.hpp"
#include "base/json/json.hpp"

namespace workspace_discovery_protocol {

using base::json::field;

// The pairs are the sole link between wire words and enumerators, so a new status needs an entry
// here as well as in the enum.
inline auto json_enum(base::json::tag<EnrollmentStatus>) {
  return base::json::enumeration<EnrollmentStatus>(
             {{EnrollmentStatus::Created, "created"}, {EnrollmentStatus::Existing, "existing"}})
      .object_form();
}

// Used inside an enrolment reply and as the item of a device page. Neither place has its length
// counted by read_reply, which looks at the outermost array alone; with no optional member, this
// table has no trailing value that may be left out.
inline auto json_record(base::json::tag<DeviceProjection>) {
  using R = DeviceProjection;
  // In array form "id" is element 0 and "policyRevision" element 8, so inserting a field anywhere
  // but at the end shifts the meaning of those after it.
  return base::json::record<R>(field("id", &R::id), field("displayName", &R::display_name),
                               field("platform", &R::platform), field("clientVersion", &R::client_version),
                               field("revision", &R::revision), field("revoked", &R::revoked),
                               field("online", &R::online), field("availabilityEnabled", &R::availability_enabled),
                               field("policyRevision", &R::policy_revision))
      .named("DeviceProjection")
      .deny_unknown()
      .positional();
}

// The nested device counts as one value, so the array form has three elements however many members
// the device has.
inline auto json_record(base::json::tag<EnrollmentResult>) {
  using R = EnrollmentResult;
  return base::json::record<R>(field("device", &R::device), field("enrollmentStatus", &R::enrollment_status),
                               field("serverTimeMs", &R::server_time_ms))
      .named("EnrollmentResult")
      .deny_unknown()
      .positional();
}

inline auto json_record(base::json::tag<AvailabilityPolicyResult>) {
  using R = AvailabilityPolicyResult;
  return base::json::record<R>(field("deviceId", &R::device_id), field("enabled", &R::enabled),
                               field("policyRevision", &R::policy_revision),
                               field("withdrawnWorkspaceCount", &R::withdrawn_workspace_count),
                               field("serverTimeMs", &R::server_time_ms))
      .named("AvailabilityPolicyResult")
      .deny_unknown()
      .positional();
}

// Serves both as a whole reply, where read_workspace_projection demands ten array values, and as
// the item of a workspace page, where that count does not apply.
inline auto json_record(base::json::tag<WorkspaceProjection>) {
  using R = WorkspaceProjection;
  return base::json::record<R>(field("id", &R::id), field("hostDeviceId", &R::host_device_id),
                               field("displayName", &R::display_name),
                               field("protocolVersion", &R::protocol_version), field("revision", &R::revision),
                               field("grantRevision", &R::grant_revision), field("published", &R::published),
                               field("remoteAccessEnabled", &R::remote_access_enabled),
                               field("hostOnline", &R::host_online), field("serverTimeMs", &R::server_time_ms))
      .named("WorkspaceProjection")
      .deny_unknown()
      .positional();
}

inline auto json_record(base::json::tag<WithdrawalResult>) {
  using R = WithdrawalResult;
  return base::json::record<R>(field("workspaceId", &R::workspace_id),
                               field("registrationRevision", &R::registration_revision),
                               field("revokedThroughRevision", &R::revoked_through_revision),
                               field("serverTimeMs", &R::server_time_ms))
      .named("WithdrawalResult")
      .deny_unknown()
      .positional();
}

inline auto json_record(base::json::tag<WithdrawnRegistration>) {
  using R = WithdrawnRegistration;
  return base::json::record<R>(field("id", &R::id), field("revision", &R::revision))
      .named("WithdrawnRegistration")
      .deny_unknown()
      .positional();
}

// The optional workspace comes last, the one place where an array could end early. ["d","r",7] has
// three values and is refused by the reader's count of four; ["d","r",7,null] says that there is
// no workspace.
inline auto json_record(base::json::tag<RegistrationStateResponse>) {
  using R = RegistrationStateResponse;
  return base::json::record<R>(field("deviceId", &R::device_id), field("localWorkspaceRef", &R::local_workspace_ref),
                               field("policyRevision", &R::policy_revision), field("workspace", &R::workspace))
      .named("RegistrationStateResponse")
      .deny_unknown()
      .positional();
}

// All three values are integers, so exchanging two fields would still read an array reply without
// error but put the times in the wrong members.
inline auto json_record(base::json::tag<PresenceLease>) {
  using R = PresenceLease;
  return base::json::record<R>(field("serverTimeMs", &R::server_time_ms),
                               field("leaseExpiresAtMs", &R::lease_expires_at_ms),
                               field("heartbeatAfterMs", &R::heartbeat_after_ms))
      .named("PresenceLease")
      .deny_unknown()
      .positional();
}

// One table serves device and workspace pages; the elements of "items" are read by the table of
// Item. The optional "nextOffset" stands between two required values, so an array reply without a
// next page is written as [[],null,5].
template <class Item>
auto json_record(base::json::tag<Page<Item>>) {
  using R = Page<Item>;
  return base::json::record<R>(field("items", &R::items), field("nextOffset", &R::next_offset),
                               field("serverTimeMs", &R::server_time_ms))
      .named("Page")
      .deny_unknown()
      .positional();
}

// Leaves out deny_unknown, so an object with extra keys still yields its error code. An array gets
// no such leeway: read_reply holds it to exactly three values.
inline auto json_record(base::json::tag<ErrorWire>) {
  using R = ErrorWire;
  return base::json::record<R>(field("error", &R::error), field("message", &R::message),
                               field("currentRevision", &R::current_revision))
      .named("ErrorWire")
      .positional();
}

// The request tables from here on are used for writing alone, so they carry none of the reply
// options. Their order still matters, because a proof covers the digest of the exact bytes sent.
inline auto json_record(base::json::tag<EnrollmentBody>) {
  using R = EnrollmentBody;
  return base::json::record<R>(field("operationId", &R::operation_id), field("publicKey", &R::public_key),
                               field("displayName", &R::display_name), field("platform", &R::platform),
                               field("clientVersion", &R::client_version));
}

inline auto json_record(base::json::tag<AvailabilityPolicyMutation>) {
  using R = AvailabilityPolicyMutation;
  return base::json::record<R>(field("operationId", &R::operation_id),
                               field("expectedPolicyRevision", &R::expected_policy_revision),
                               field("enabled", &R::enabled));
}

inline auto json_record(base::json::tag<ReconcileWorkspace>) {
  using R = ReconcileWorkspace;
  // With no expected revision the body ends after "policyRevision"; a value of 0 is still written,
  // so none and 0 stay distinct.
  return base::json::record<R>(field("operationId", &R::operation_id), field("hostDeviceId", &R::host_device_id),
                               field("localWorkspaceRef", &R::local_workspace_ref),
                               field("displayName", &R::display_name),
                               field("protocolVersion", &R::protocol_version),
                               field("remoteAccessEnabled", &R::remote_access_enabled),
                               field("policyRevision", &R::policy_revision),
                               field("expectedRevision", &R::expected_revision).skip_if_none());
}

inline auto json_record(base::json::tag<WithdrawWorkspace>) {
  using R = WithdrawWorkspace;
  // The revision comes before the operation id here, unlike the other bodies that carry one; keep
  // that order, as it decides the bytes written.
  return base::json::record<R>(field("expectedRevision", &R::expected_revision),
                               field("operationId", &R::operation_id));
}

inline auto json_record(base::json::tag<RegistrationStateRequest>) {
  using R = RegistrationStateRequest;
  return base::json::record<R>(field("deviceId", &R::device_id), field("localWorkspaceRef", &R::local_workspace_ref),
                               field("policyRevision", &R::policy_revision));
}

inline auto json_record(base::json::tag<PresenceMutation>) {
  using R = PresenceMutation;
  return base::json::record<R>(field("deviceId", &R::device_id), field("incarnation", &R::incarnation),
                               field("connectionId", &R::connection_id));
}

namespace {

// A reply in array form must carry every value of its table, the absent ones as null; the codec's
// array form would let trailing optional values go missing.
template <class T>
base::Result<T> read_reply(std::string_view body, std::size_t values) {
  // Parses to a generic value first, because the array length has to be checked before the
  // conversion, which no longer shows how many values were given.
  auto doc = base::json::parse(body);
  if (!doc) return base::fail(std::move(doc.error()));
  // Applies to arrays alone; an object goes straight to its table. For a presence lease, two
  // values fail with "invalid length 2, expected 3 elements".
  if (doc->is_array() && doc->get_array().size() != values)
    return base::failf("invalid length {}, expected {} elements", doc->get_array().size(), values);
  return base::json::from_value<T>(*doc);
}

}  // namespace

// The number in each reader must equal the count of fields in that record's table. If a table
// grows and its number does not, complete array replies are refused while object replies still
// read, so the mismatch is easy to overlook.
base::Result<EnrollmentResult> read_enrollment_result(std::string_view body) {
  return read_reply<EnrollmentResult>(body, 3);
}
base::Result<AvailabilityPolicyResult> read_availability_policy_result(std::string_view body) {
  return read_reply<AvailabilityPolicyResult>(body, 5);
}
base::Result<WorkspaceProjection> read_workspace_projection(std::string_view body) {
  return read_reply<WorkspaceProjection>(body, 10);
}
base::Result<WithdrawalResult> read_withdrawal_result(std::string_view body) {
  return read_reply<WithdrawalResult>(body, 4);
}
base::Result<RegistrationStateResponse> read_registration_state_response(std::string_view body) {
  return read_reply<RegistrationStateResponse>(body, 4);
}
base::Result<PresenceLease> read_presence_lease(std::string_view body) { return read_reply<PresenceLease>(body, 3); }
// Three counts the page's own values, not its items: a page of fifty devices is still an array of
// three.
base::Result<DevicePage> read_device_page(std::string_view body) { return read_reply<DevicePage>(body, 3); }
base::Result<WorkspacePage> read_workspace_page(std::string_view body) { return read_reply<WorkspacePage>(body, 3); }
base::Result<ErrorWire> read_error_wire(std::string_view body) { return read_reply<ErrorWire>(body, 3); }

// The overload is chosen by the body's type. The result is an error if the body cannot be encoded,
// so check it before taking the digest of the text for a proof.
base::Result<std::string> write_body(const AvailabilityPolicyMutation& body) { return base::json::to_compact(body); }
base::Result<std::string> write_body(const ReconcileWorkspace& body) { return base::json::to_compact(body); }
base::Result<std::string> write_body(const WithdrawWorkspace& body) { return base::json::to_compact(body); }
base::Result<std::string> write_body(const RegistrationStateRequest& body) { return base::json::to_compact(body); }
base::Result<std::string> write_body(const PresenceMutation& body) { return base::json::to_compact(body); }

// The enrolment body has no write_body overload and is built here from its parts. The initialiser
// follows the member order of EnrollmentBody; all five are strings, so a swapped pair would
// compile and send values under the wrong keys.
base::Result<std::string> enrollment_unsigned_body(std::string_view operation_id, std::string_view public_key,
                                                   std::string_view display_name, std::string_view platform,
                                                   std::string_view client_version) {
  return base::json::to_compact(EnrollmentBody{std::string(operation_id), std::string(public_key),
                                               std::string(display_name), std::string(platform),
                                               std::string(client_version)});
}

namespace {
// Views the raw bytes as characters for the encoder. The length is passed explicitly, so a zero
// byte inside the digest does not cut it short.
std::string digest_text(std::span<const std::uint8_t, 32> digest) {
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}
}  // namespace

// The parts are inserted as given, without escaping, so the caller must pass values free of line
// feeds to keep one part on each line. The time is in seconds, whereas the service's replies count
// milliseconds: 5000 there is 5 here. The two digests share a type, so only their order, body
// before token, tells them apart.
std::string canonical_proof(std::string_view method, std::string_view path,
                            std::span<const std::uint8_t, 32> body_digest,
                            std::span<const std::uint8_t, 32> token_digest, std::string_view device_id,
                            std::uint64_t timestamp_seconds, std::string_view nonce) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", proof_tag, method, path, digest_text(body_digest),
                     digest_text(token_digest), device_id, timestamp_seconds, nonce);
}

// Installation "a1" and workspace 7 give "a1:7". The decimal number holds no colon, so the last
// one separates the two parts even if the installation's identifier contains others.
std::string local_workspace_ref(std::string_view installation_id, std::uint64_t workspace_id) {
  return fmt::format("{}:{}", installation_id, workspace_id);
}

// Hashes the key's raw bytes, not a textual encoding of them, so the same key gives the same
// identifier on each call.
std::string enrollment_device_id(std::span<const std::uint8_t> public_key) {
  const auto digest =
      base::sha256(std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
  // The prefix is a string view and has to become a string before the digest can be appended.
  return std::string(enroll_device_prefix) + digest_text(digest);
}

}  // namespace workspace_discovery_protocol
