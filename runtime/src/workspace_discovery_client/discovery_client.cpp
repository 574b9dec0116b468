#include "workspace_discovery_client/discovery_client.hpp"

#include <boost/url/parse.hpp>

#include <chrono>
#include <map>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/signature.hpp"
#include "workspace_discovery_protocol/workspace_discovery_protocol.hpp"

namespace workspace_discovery_client {

namespace wire = workspace_discovery_protocol;
namespace persistence = workspace_discovery_persistence;
using enum DiscoveryServiceError;

std::string_view discovery_service_error_name(DiscoveryServiceError error) {
  switch (error) {
    case AuthenticationRequired: return "AuthenticationRequired";
    case MissingScope: return "MissingScope";
    case PermissionDenied: return "PermissionDenied";
    case DeviceRevoked: return "DeviceRevoked";
    case Unavailable: return "Unavailable";
    case Invalid: return "Invalid";
    case Conflict: return "Conflict";
    case TransportAmbiguous: return "TransportAmbiguous";
  }
  return "Invalid";
}

DiscoveryServiceError map_error_response(long status, std::string_view body) {
  if (status == 401) return AuthenticationRequired;
  if (status == 403) {
    auto error = wire::read_error_wire(body);
    if (error && error->error == "missing_scope") return MissingScope;
    if (error && error->error == "revoked") return DeviceRevoked;
    return PermissionDenied;
  }
  if (status == 409) return Conflict;
  if (status == 429 || (status >= 500 && status <= 599)) return Unavailable;
  return Invalid;
}

ServiceResult<std::string> bounded_response(base::http::ExchangeAnswer answer) {
  if (answer.body.size() > max_response_bytes) return service_failure(Invalid);
  return std::move(answer.body);
}

namespace {

bool valid_base_address(const std::string& address) {
  auto url = boost::urls::parse_uri(address);
  if (!url || url->scheme() != "https" || !url->has_authority() || url->host().empty()) return false;
  return !url->has_userinfo() && !url->has_query() && !url->has_fragment() && url->encoded_path() == "/";
}

bool bad_token(std::string_view token) {
  return token.empty() || token.find_first_of(std::string_view(" \t\n\f\r", 5)) != std::string_view::npos;
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A sent request's failure: before the answer's head the service may have acted (a change) or
// not (a read); a body lost after the head is ambiguous either way.
DiscoveryServiceError send_failure(const base::http::ExchangeFailure& failure, DiscoveryServiceError no_answer) {
  return failure.kind == base::http::ExchangeFailureKind::BodyLost ? TransportAmbiguous : no_answer;
}

std::uint64_t seconds_up(std::uint64_t ms) { return ms / 1000 + (ms % 1000 != 0); }

workspace_discovery_persistence::CachedPresence presence_of(bool online) {
  return online ? persistence::CachedPresence::Online : persistence::CachedPresence::Offline;
}

}  // namespace

DiscoveryServiceClient::DiscoveryServiceClient(ClientSettings settings) : settings_(std::move(settings)) {}

std::unique_ptr<DiscoveryServiceClient> DiscoveryServiceClient::create(ClientSettings settings) {
  const auto bounded = [](const std::string& text) { return !text.empty() && text.size() <= 64; };
  if (!valid_base_address(settings.base_address) || !bounded(settings.platform) ||
      !bounded(settings.client_version) || settings.protocol_version == 0)
    return nullptr;
  return std::unique_ptr<DiscoveryServiceClient>(new DiscoveryServiceClient(std::move(settings)));
}

ServiceResult<base::http::Exchange> DiscoveryServiceClient::bearer_request(std::string_view method,
                                                                           std::string_view path,
                                                                           std::string_view token) const {
  if (bad_token(token)) return service_failure(AuthenticationRequired);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string url = settings_.base_address + std::string(path);
  if (!boost::urls::parse_uri(url)) return service_failure(Invalid);
  base::http::Exchange exchange;
  exchange.request.url = std::move(url);
  exchange.request.timeout = request_timeout;
  exchange.request.connect_timeout = connect_timeout;
  exchange.request.trust_anchors = settings_.trust_anchors;
  exchange.method = std::string(method);
  exchange.headers.push_back("Authorization: Bearer " + std::string(token));
  exchange.max_body = max_response_bytes;
  return exchange;
}

ServiceResult<Answer> DiscoveryServiceClient::signed_request(std::string_view method, std::string_view path,
                                                             std::string_view token,
                                                             const DeviceIdentityMaterial& identity,
                                                             std::string_view device_id, std::string_view body) const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return service_failure(Invalid);
  const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  auto nonce_bytes = base::random_bytes(16);
  if (!nonce_bytes) return service_failure(Invalid);
  const std::string nonce = base::base64url_encode(*nonce_bytes);
  const auto token_digest = base::sha256(token);
  const auto body_digest = base::sha256(body);
  const std::string text = wire::canonical_proof(method, path, body_digest, token_digest, device_id, seconds, nonce);
  auto key = persistence::signing_key(identity);
  if (!key) return service_failure(Invalid);
  auto signature = base::ed25519_sign(*key, text);
  if (!signature) return service_failure(Invalid);
  auto exchange = bearer_request(method, path, token);
  if (!exchange) return std::unexpected(exchange.error());
  exchange->headers.push_back("Content-Type: application/json");
  exchange->headers.push_back(std::string(wire::device_header) + ": " + std::string(device_id));
  exchange->headers.push_back(std::string(wire::timestamp_header) + ": " + std::to_string(seconds));
  exchange->headers.push_back(std::string(wire::nonce_header) + ": " + nonce);
  exchange->headers.push_back(std::string(wire::proof_header) + ": " + base::base64url_encode(text_of(*signature)));
  exchange->body = std::string(body);
  auto answer = base::http::exchange(*exchange);
  if (!answer) return service_failure(TransportAmbiguous);
  return Answer{answer->status, std::move(answer->body)};
}

ServiceResult<DeviceIdentityMaterial> DiscoveryServiceClient::generate_device_identity() {
  auto made = persistence::generate_device_identity();
  if (!made) return service_failure(Invalid);
  return std::move(*made);
}

ServiceResult<EnrollmentOutcome> DiscoveryServiceClient::enroll(std::string_view token,
                                                                const DeviceIdentityMaterial& identity,
                                                                const EnrollmentRequest& request) {
  auto body = wire::enrollment_unsigned_body(request.operation_id, base::base64url_encode(text_of(identity.public_key)),
                                             request.display_name, settings_.platform, settings_.client_version);
  if (!body) return service_failure(Invalid);
  auto answer = signed_request("POST", "/v1/devices", token, identity, wire::enrollment_device_id(identity.public_key),
                               *body);
  if (!answer) return std::unexpected(answer.error());
  auto bytes = bounded_response({answer->status, std::move(answer->body)});
  if (!bytes) return std::unexpected(bytes.error());
  if (answer->status != 200 && answer->status != 201) return service_failure(map_error_response(answer->status, *bytes));
  auto result = wire::read_enrollment_result(*bytes);
  if (!result) return service_failure(Invalid);
  return EnrollmentOutcome{result->device.id, result->device.revision, result->device.policy_revision,
                           result->device.availability_enabled};
}

ServiceResult<AvailabilityChange> DiscoveryServiceClient::set_availability(std::string_view token,
                                                                           const DeviceIdentityMaterial& identity,
                                                                           const AvailabilityChangeRequest& request) {
  auto body = wire::write_body(
      wire::AvailabilityPolicyMutation{request.operation_id, request.expected_policy_revision, request.enabled});
  if (!body) return service_failure(Invalid);
  auto answer = signed_request("PUT", "/v1/devices/" + request.device_id + "/availability", token, identity,
                               request.device_id, *body);
  if (!answer) return std::unexpected(answer.error());
  auto bytes = bounded_response({answer->status, std::move(answer->body)});
  if (!bytes) return std::unexpected(bytes.error());
  if (answer->status != 200) return service_failure(map_error_response(answer->status, *bytes));
  auto result = wire::read_availability_policy_result(*bytes);
  if (!result || result->device_id != request.device_id || result->enabled != request.enabled ||
      result->policy_revision <= request.expected_policy_revision)
    return service_failure(Invalid);
  return AvailabilityChange{result->policy_revision, request.enabled};
}

ServiceResult<std::optional<Registration>> DiscoveryServiceClient::recover_withdrawn_registration(
    std::string_view token, const DeviceIdentityMaterial& identity, const ReconcileRequest& request) {
  const std::string reference = wire::local_workspace_ref(request.installation_id, request.workspace_id);
  auto body = wire::write_body(wire::RegistrationStateRequest{request.host_device_id, reference, request.policy_revision});
  if (!body) return service_failure(Invalid);
  auto answer = signed_request("POST", "/v1/workspaces/registration-state", token, identity, request.host_device_id,
                               *body);
  if (!answer) return std::unexpected(answer.error());
  // A service without the question: unavailable, whatever its body.
  if (answer->status == 404 || answer->status == 405) return service_failure(Unavailable);
  auto bytes = bounded_response({answer->status, std::move(answer->body)});
  if (!bytes) return std::unexpected(bytes.error());
  if (answer->status != 200) return service_failure(map_error_response(answer->status, *bytes));
  auto result = wire::read_registration_state_response(*bytes);
  if (!result || result->device_id != request.host_device_id || result->local_workspace_ref != reference ||
      result->policy_revision != request.policy_revision)
    return service_failure(Invalid);
  if (!result->workspace) return std::optional<Registration>{};
  if (result->workspace->id.empty() || result->workspace->id.size() > 128 || result->workspace->revision == 0)
    return service_failure(Invalid);
  return std::optional<Registration>(Registration{result->workspace->id, result->workspace->revision});
}

ServiceResult<Registration> DiscoveryServiceClient::reconcile_workspace(std::string_view token,
                                                                        const DeviceIdentityMaterial& identity,
                                                                        const ReconcileRequest& request) {
  if (request.desired_state == persistence::WorkspaceDesiredState::Absent) {
    if (!request.remote_workspace_id || !request.expected_revision) return service_failure(Conflict);
    auto body = wire::write_body(wire::WithdrawWorkspace{*request.expected_revision, request.operation_id});
    if (!body) return service_failure(Invalid);
    auto answer = signed_request("DELETE", "/v1/workspaces/" + *request.remote_workspace_id, token, identity,
                                 request.host_device_id, *body);
    if (!answer) return std::unexpected(answer.error());
    auto bytes = bounded_response({answer->status, std::move(answer->body)});
    if (!bytes) return std::unexpected(bytes.error());
    if (answer->status != 200) return service_failure(map_error_response(answer->status, *bytes));
    auto result = wire::read_withdrawal_result(*bytes);
    if (!result) return service_failure(Invalid);
    return Registration{result->workspace_id, result->registration_revision};
  }
  auto body = wire::write_body(wire::ReconcileWorkspace{
      request.operation_id, request.host_device_id, wire::local_workspace_ref(request.installation_id, request.workspace_id),
      request.display_name, settings_.protocol_version, true, request.policy_revision, request.expected_revision});
  if (!body) return service_failure(Invalid);
  auto answer = signed_request("POST", "/v1/workspaces/reconcile", token, identity, request.host_device_id, *body);
  if (!answer) return std::unexpected(answer.error());
  auto bytes = bounded_response({answer->status, std::move(answer->body)});
  if (!bytes) return std::unexpected(bytes.error());
  if (answer->status != 200) return service_failure(map_error_response(answer->status, *bytes));
  auto result = wire::read_workspace_projection(*bytes);
  if (!result) return service_failure(Invalid);
  return Registration{result->id, result->revision};
}

ServiceResult<std::uint64_t> DiscoveryServiceClient::presence(std::string_view path, std::string_view token,
                                                              const DeviceIdentityMaterial& identity,
                                                              const PresenceMutation& mutation) {
  const base::MonoTime started = base::mono_now();
  auto body = wire::write_body(wire::PresenceMutation{mutation.device_id, mutation.incarnation, mutation.connection_id});
  if (!body) return service_failure(Invalid);
  auto answer = signed_request("POST", path, token, identity, mutation.device_id, *body);
  if (!answer) return std::unexpected(answer.error());
  auto bytes = bounded_response({answer->status, std::move(answer->body)});
  if (!bytes) return std::unexpected(bytes.error());
  if (answer->status != 200) return service_failure(map_error_response(answer->status, *bytes));
  auto lease = wire::read_presence_lease(*bytes);
  if (!lease || lease->heartbeat_after_ms == 0 || lease->lease_expires_at_ms <= lease->server_time_ms ||
      lease->heartbeat_after_ms >= lease->lease_expires_at_ms - lease->server_time_ms)
    return service_failure(Invalid);
  clock_->store(remote_transport::ServerClock::observed(lease->server_time_ms, started));
  if (lease->heartbeat_after_ms > UINT64_MAX - 1000) return service_failure(Invalid);
  return seconds_up(lease->heartbeat_after_ms);
}

ServiceResult<std::uint64_t> DiscoveryServiceClient::presence_start(std::string_view token,
                                                                    const DeviceIdentityMaterial& identity,
                                                                    const PresenceMutation& mutation) {
  return presence("/v1/presence/start", token, identity, mutation);
}
ServiceResult<std::uint64_t> DiscoveryServiceClient::presence_heartbeat(std::string_view token,
                                                                        const DeviceIdentityMaterial& identity,
                                                                        const PresenceMutation& mutation) {
  return presence("/v1/presence/heartbeat", token, identity, mutation);
}
ServiceResult<std::uint64_t> DiscoveryServiceClient::presence_reconnect(std::string_view token,
                                                                        const DeviceIdentityMaterial& identity,
                                                                        const PresenceMutation& mutation) {
  return presence("/v1/presence/reconnect", token, identity, mutation);
}

template <class Items, class Reader>
ServiceResult<std::pair<Items, std::uint64_t>> DiscoveryServiceClient::list(std::string_view path,
                                                                          std::string_view token, Reader reader) {
  Items collection;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> smallest;
  for (std::size_t pages_left = directory_max_pages;; --pages_left) {
    const base::MonoTime started = base::mono_now();
    auto request = bearer_request("GET", std::string(path) + "?offset=" + std::to_string(offset) +
                                             "&limit=" + std::to_string(directory_page_limit),
                                  token);
    if (!request) return std::unexpected(request.error());
    auto answer = base::http::exchange(*request);
    if (!answer) return service_failure(send_failure(answer.error(), Unavailable));
    const long status = answer->status;
    auto bytes = bounded_response(std::move(*answer));
    if (!bytes) return std::unexpected(bytes.error());
    if (status != 200) return service_failure(map_error_response(status, *bytes));
    auto page = reader(*bytes);
    if (!page || page->items.size() > directory_page_limit || page->server_time_ms == 0) return service_failure(Invalid);
    clock_->store(remote_transport::ServerClock::observed(page->server_time_ms, started));
    if (!smallest || page->server_time_ms < *smallest) smallest = page->server_time_ms;
    for (auto& item : page->items) collection.push_back(std::move(item));
    if (collection.size() > directory_max_items) return service_failure(Invalid);
    if (!page->next_offset) return std::make_pair(std::move(collection), *smallest);
    if (*page->next_offset <= offset || pages_left == 1) return service_failure(Invalid);
    offset = *page->next_offset;
  }
}

ServiceResult<Directory> DiscoveryServiceClient::directory(std::string_view token, std::string_view this_device_id) {
  auto devices = list<std::vector<wire::DeviceProjection>>("/v1/devices", token, wire::read_device_page);
  if (!devices) return std::unexpected(devices.error());
  auto workspaces = list<std::vector<wire::WorkspaceProjection>>("/v1/workspaces", token, wire::read_workspace_page);
  if (!workspaces) return std::unexpected(workspaces.error());

  std::map<std::string, std::vector<DirectoryWorkspace>, std::less<>> by_host;
  for (const auto& w : workspaces->first) {
    if (!w.published || !w.remote_access_enabled) return service_failure(Invalid);
    by_host[w.host_device_id].push_back(DirectoryWorkspace{w.id, w.display_name, presence_of(w.host_online)});
  }
  Directory out;
  for (const auto& d : devices->first) {
    DirectoryDevice row{d.id, d.display_name, d.id == this_device_id,
                        d.revoked ? persistence::CachedPresence::Revoked : presence_of(d.online), {}};
    if (auto group = by_host.find(d.id); group != by_host.end()) {
      row.workspaces = std::move(group->second);
      by_host.erase(group);
    }
    out.devices.push_back(std::move(row));
  }
  if (!by_host.empty()) return service_failure(Invalid);
  out.confirmed_at_epoch_seconds = std::min(devices->second, workspaces->second) / 1000;
  return out;
}

}  // namespace workspace_discovery_client
