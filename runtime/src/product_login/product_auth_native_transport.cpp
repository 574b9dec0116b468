#include "product_login/product_auth_native_transport.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "base/http.hpp"
#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "product_login/product_auth_callback.hpp"

namespace product_login {

namespace {

// The JSON reader keeps its own copies of the texts it read: overwrite the secret ones before the
// document goes.
void wipe_member(base::json::Value& document, std::string_view key) {
  auto* object = document.if_object();
  if (!object) return;
  auto found = object->find(key);
  if (found == object->end() || !found->value().is_string()) return;
  auto& text = found->value().get_string();
  std::fill(text.begin(), text.end(), '\0');
}

struct WipedDocument {
  base::json::Value value;
  ~WipedDocument() {
    wipe_member(value, "access_token");
    wipe_member(value, "refresh_token");
  }
};

std::vector<std::string> split_scopes(std::string_view text) {
  std::vector<std::string> scopes;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t\n\f\r", at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\n\f\r", start);
    if (end == std::string_view::npos) end = text.size();
    scopes.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return scopes;
}

bool acceptable_endpoint(std::string_view endpoint) {
  auto url = boost::urls::parse_uri(endpoint);
  if (!url) return false;
  if (url->scheme() != "https" || !url->has_authority() || url->host().empty()) return false;
  if (url->has_userinfo() || url->has_query() || url->has_fragment()) return false;
  return true;
}

}  // namespace

std::shared_ptr<BoundedOAuthTransport> BoundedOAuthTransport::create(std::optional<std::filesystem::path> trust_anchors) {
  auto transport = std::make_shared<BoundedOAuthTransport>();
  transport->trust_anchors_ = std::move(trust_anchors);
  return transport;
}

OAuthResult<BoundedOAuthTransport::Sent> BoundedOAuthTransport::send(std::string_view endpoint,
                                                                      const std::vector<Field>& fields) const {
  if (endpoint.size() > max_endpoint_bytes || fields.size() < 2 || fields.size() > 5)
    return std::unexpected(OAuthFailure::NotSent);
  std::size_t raw = 0;
  for (const auto& [name, value] : fields) raw += name.size() + value.size();
  if (3 * raw + 2 * fields.size() > max_form_body_bytes) return std::unexpected(OAuthFailure::NotSent);
  if (!acceptable_endpoint(endpoint)) return std::unexpected(OAuthFailure::NotSent);

  base::SecretBytes body;
  body.reserve(3 * raw + 2 * fields.size());
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body.push_back('&');
    std::string piece = percent_encode(name) + "=" + percent_encode(value);
    body.insert(body.end(), piece.begin(), piece.end());
    base::wipe(piece);
  }
  base::http::FormPost post;
  post.request.url = std::string(endpoint);
  post.request.timeout = request_timeout;
  post.request.connect_timeout = connect_timeout;
  post.request.user_agent = std::string(oauth_user_agent);
  post.request.trust_anchors = trust_anchors_;
  post.headers = {"Accept: application/json", "Cache-Control: no-store"};
  post.body = base::SecretText(base::text_view(body));
  post.max_header_count = max_oauth_header_values;
  post.max_header_bytes = max_oauth_header_bytes;
  post.max_body = max_oauth_body_bytes;
  auto answer = base::http::post_form(post);
  if (!answer) {
    return std::unexpected(answer.error().kind == base::http::PostFailureKind::NotConnected ? OAuthFailure::NotSent
                                                                                            : OAuthFailure::Unavailable);
  }
  return Sent{answer->status, std::move(answer->body)};
}

OAuthResult<TokenResponse> read_token_response(std::string_view body) {
  const auto unavailable = std::unexpected(OAuthFailure::Unavailable);
  auto parsed = base::json::parse(body);
  if (!parsed) return unavailable;
  WipedDocument document{std::move(*parsed)};
  const base::json::Value& value = document.value;
  if (!value.is_object()) return unavailable;
  using namespace base::json::access;
  const base::json::Value* access = member(value, "access_token");
  const base::json::Value* type = member(value, "token_type");
  const base::json::Value* expires = member(value, "expires_in");
  const base::json::Value* refresh = member(value, "refresh_token");
  const base::json::Value* scope = member(value, "scope");
  const base::json::Value* user = member(value, "user");
  if (!access || !access->is_string() || !type || !type->is_string() || !refresh || !refresh->is_string() ||
      !scope || !scope->is_string() || !user || !user->is_object())
    return unavailable;
  auto expires_in = unsigned_of(expires);
  if (!expires_in) return unavailable;
  auto subject = text_member(*user, "subject");
  auto display_name = text_member(*user, "displayName");
  if (!subject || !display_name) return unavailable;
  if (type->get_string() != "Bearer") return unavailable;
  TokenResponse response;
  response.scopes = split_scopes(scope->get_string());
  if (response.scopes.empty()) return unavailable;
  response.access_token = base::SecretText(std::string_view(access->get_string()));
  response.refresh_token = base::SecretText(std::string_view(refresh->get_string()));
  response.subject = std::move(*subject);
  response.display_name = std::move(*display_name);
  response.expires_in = *expires_in;
  return response;
}

OAuthFailure classify_refusal(long status, std::string_view body) {
  if (status < 400 || status > 499 || status == 429) return OAuthFailure::Unavailable;
  auto parsed = base::json::parse(body);
  if (!parsed || !parsed->is_object()) return OAuthFailure::Unavailable;
  auto error = base::json::access::text_member(*parsed, "error");
  if (!error) return OAuthFailure::Unavailable;
  if (*error == "invalid_grant") return OAuthFailure::InvalidGrant;
  if (*error == "invalid_client") return OAuthFailure::InvalidClient;
  if (*error == "revoked") return OAuthFailure::Revoked;
  return OAuthFailure::Rejected;
}

OAuthResult<TokenResponse> BoundedOAuthTransport::token_call(std::string_view endpoint,
                                                             const std::vector<Field>& fields) const {
  auto sent = send(endpoint, fields);
  if (!sent) return std::unexpected(sent.error());
  if (sent->status == 200) return read_token_response(sent->body.str());
  return std::unexpected(classify_refusal(sent->status, sent->body.str()));
}

OAuthResult<TokenResponse> BoundedOAuthTransport::exchange_code(const CodeExchangeRequest& request) {
  return token_call(request.token_endpoint, {{"grant_type", "authorization_code"},
                                             {"client_id", request.client_id},
                                             {"redirect_uri", request.redirect_uri},
                                             {"code", request.code.str()},
                                             {"code_verifier", request.verifier.str()}});
}

OAuthResult<TokenResponse> BoundedOAuthTransport::refresh(const TokenEndpointRequest& request) {
  return token_call(request.endpoint,
                    {{"grant_type", "refresh_token"}, {"client_id", request.client_id}, {"refresh_token", request.token.str()}});
}

OAuthResult<void> BoundedOAuthTransport::revoke(const TokenEndpointRequest& request) {
  auto sent = send(request.endpoint, {{"token", request.token.str()}, {"client_id", request.client_id}});
  if (!sent) return std::unexpected(sent.error());
  if (sent->status == 200) return {};
  return std::unexpected(classify_refusal(sent->status, sent->body.str()));
}

}  // namespace product_login
