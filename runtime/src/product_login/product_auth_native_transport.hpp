#pragma once
// The one HTTP client towards the identity service's token and revocation endpoints: each call is
// one blocking HTTPS POST of a form, bounded in every part (address, request body, response
// headers and body), following no redirect and using no proxy. Every failure collapses into the
// six classes the session acts on. Nothing is retried and nothing is logged here.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "product_login/product_auth.hpp"

namespace product_login {

inline constexpr std::string_view oauth_user_agent = "Verlith-native-oauth/1";
inline constexpr std::size_t max_endpoint_bytes = 2048;
inline constexpr std::size_t max_form_body_bytes = 65536;
inline constexpr std::size_t max_oauth_header_values = 64;
inline constexpr std::size_t max_oauth_header_bytes = 16384;
inline constexpr std::size_t max_oauth_body_bytes = 65536;

class BoundedOAuthTransport final : public ProductOAuthTransport {
 public:
  // `trust_anchors`: a file of PEM certificates trusted in place of the system's (a test
  // identity service's own authority); none: the system's.
  static std::shared_ptr<BoundedOAuthTransport> create(std::optional<std::filesystem::path> trust_anchors = std::nullopt);

  OAuthResult<TokenResponse> exchange_code(const CodeExchangeRequest& request) override;
  OAuthResult<TokenResponse> refresh(const TokenEndpointRequest& request) override;
  OAuthResult<void> revoke(const TokenEndpointRequest& request) override;

  // Time limits, shortened by tests of a stalled service.
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds request_timeout{15'000};

 private:
  struct Sent {
    long status = 0;
    base::SecretText body;
  };
  using Field = std::pair<std::string_view, std::string_view>;
  OAuthResult<Sent> send(std::string_view endpoint, const std::vector<Field>& fields) const;
  OAuthResult<TokenResponse> token_call(std::string_view endpoint, const std::vector<Field>& fields) const;

  std::optional<std::filesystem::path> trust_anchors_;
};

// The body of a 200 token answer, or Unavailable.
OAuthResult<TokenResponse> read_token_response(std::string_view body);
// A refusal's class by its status and body.
OAuthFailure classify_refusal(long status, std::string_view body);

}  // namespace product_login
