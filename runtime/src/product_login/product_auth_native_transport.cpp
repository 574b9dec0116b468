/*
 * Turns the session's three requests, code exchange, refresh and revocation, into form posts and
 * their answers into results or failure classes. All of them pass through send(), which checks the
 * sizes and the endpoint before any secret is encoded, builds the body and makes one blocking
 * call. The two that return tokens share token_call(), which reads the body of a 200 and
 * classifies other answers as refusals.
 */
#include "product_login/product_auth_native_transport.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "base/http.hpp"
#include "product_login/product_auth_callback.hpp"

namespace product_login {

namespace {

// Passes an absolute https address made of host, optional port and path. One with a user name, a
// fragment or a query such as "?x=1" is refused.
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
  // The range matches the callers below: revocation sends two fields, refresh three and the code
  // exchange five.
  if (endpoint.size() > max_endpoint_bytes || fields.size() < 2 || fields.size() > 5)
    return std::unexpected(OAuthFailure::NotSent);
  std::size_t raw = 0;
  for (const auto& [name, value] : fields) raw += name.size() + value.size();
  // The worst case is checked before encoding: each byte may become three ("%XX"), and each field
  // adds at most "=" and "&". With three fields, 21843 raw bytes give 65535 and pass; 21844 give
  // 65538 and are refused, even if none of them needed escaping.
  if (3 * raw + 2 * fields.size() > max_form_body_bytes) return std::unexpected(OAuthFailure::NotSent);
  if (!acceptable_endpoint(endpoint)) return std::unexpected(OAuthFailure::NotSent);

  base::SecretBytes body;
  // Reserving that same bound keeps the appends below from reallocating, so the secret is not
  // copied from block to block as the body grows.
  body.reserve(3 * raw + 2 * fields.size());
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body.push_back('&');
    std::string piece = percent_encode(name) + "=" + percent_encode(value);
    body.insert(body.end(), piece.begin(), piece.end());
    // The encoded piece may hold a code, a verifier or a token.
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
    // NotSent is reported just when no connection was made. After any other failure the service
    // may have received the request, so the session is told Unavailable instead.
    return std::unexpected(answer.error().kind == base::http::PostFailureKind::NotConnected ? OAuthFailure::NotSent
                                                                                            : OAuthFailure::Unavailable);
  }
  return Sent{answer->status, std::move(answer->body)};
}

OAuthResult<TokenResponse> BoundedOAuthTransport::token_call(std::string_view endpoint,
                                                             const std::vector<Field>& fields) const {
  auto sent = send(endpoint, fields);
  if (!sent) return std::unexpected(sent.error());
  // Only 200 is read as tokens; another success status such as 201 goes to classify_refusal() too.
  if (sent->status == 200) return read_token_response(sent->body.str());
  return std::unexpected(classify_refusal(sent->status, sent->body.str()));
}

OAuthResult<TokenResponse> BoundedOAuthTransport::exchange_code(const CodeExchangeRequest& request) {
  // The fields are views into the request and string literals; that is enough, as the call blocks
  // until the body has been built and sent.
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
  // The status alone decides a successful revocation; the body is looked at just for a refusal.
  if (sent->status == 200) return {};
  return std::unexpected(classify_refusal(sent->status, sent->body.str()));
}

}  // namespace product_login
