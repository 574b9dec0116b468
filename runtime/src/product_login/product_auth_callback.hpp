#pragma once
// One browser sign-in without transport: the OAuth 2.0 authorization request with PKCE (S256) and
// a random state, and the judgement of the redirect the browser later delivers to the loopback
// address. It opens no socket and reads no clock; the session owns the pending authorization.
//
// The state and the verifier are secrets: they are wiped when used, refused or dropped, and the
// returned state is compared in time that does not depend on where it differs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret_bytes.hpp"
#include "product_login/product_auth.hpp"

namespace product_login {

inline constexpr std::uint64_t authorization_lifetime_seconds = 300;

struct LoopbackRedirect {
  std::string host;  // "127.0.0.1" or "::1"
  std::string path;
  std::uint16_t port = 0;
  bool operator==(const LoopbackRedirect&) const = default;
};

// A parsed redirect query: a code or an error, with the state.
struct CallbackQuery {
  std::optional<base::SecretText> code;
  std::optional<std::string> error;
  base::SecretText state;
};

struct AcceptedCode {
  base::SecretText code;
  base::SecretText verifier;
};

struct BeganAuthorization;

class PendingAuthorization {
 public:
  static base::Expected<BeganAuthorization, AuthorizationRequestError> begin(
      std::string_view authorize_endpoint, std::string_view client_id, std::string_view environment,
      const std::vector<std::string>& scopes, std::string_view redirect_uri, std::uint64_t now,
      SecureEntropy& entropy, PkceS256& digest);

  PendingAuthorization(PendingAuthorization&&) noexcept = default;
  PendingAuthorization& operator=(PendingAuthorization&&) noexcept = default;
  PendingAuthorization(const PendingAuthorization&) = delete;
  PendingAuthorization& operator=(const PendingAuthorization&) = delete;

  // Has effect once: every later call answers AlreadyUsed.
  base::Expected<AcceptedCode, CallbackError> accept(std::string_view callback_url, std::uint64_t now);
  // Marks it cancelled and wipes the state and the verifier; false when already used or cancelled.
  bool cancel();

  const LoopbackRedirect& redirect() const { return redirect_; }
  std::uint64_t expires_at() const { return expires_at_; }
  bool used() const { return used_; }
  bool cancelled() const { return cancelled_; }

 private:
  PendingAuthorization() = default;
  void clear();

  LoopbackRedirect redirect_;
  base::SecretText state_;
  base::SecretText verifier_;
  std::uint64_t expires_at_ = 0;
  bool used_ = false;
  bool cancelled_ = false;
};

struct BeganAuthorization {
  PendingAuthorization pending;
  std::string authorization_url;
  base::SecretText state;
  std::uint64_t expires_at = 0;
};

// Base64url without padding of 32 bytes: 43 characters.
std::string base64_url(std::span<const std::uint8_t, 32> bytes);
// A–Z a–z 0–9 "-" "." "_" "~" stay; every other byte becomes "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);
// "%XX" decoded; "+", a lone "%", control bytes, bytes from 0x80 and invalid UTF-8 fail.
std::optional<std::string> percent_decode(std::string_view text);
// Digits without sign or leading zero, 1..65535.
std::optional<std::uint16_t> valid_port(std::string_view text);
// "127.0.0.1:PORT" or "[::1]:PORT".
std::optional<std::pair<std::string, std::uint16_t>> parse_authority(std::string_view text);
std::optional<CallbackQuery> parse_callback_query(std::string_view query);

}  // namespace product_login
