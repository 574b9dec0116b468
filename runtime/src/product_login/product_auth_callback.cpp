/*
 * Builds the browser sign-in address with fresh state and a PKCE verifier, then judges the
 * loopback callback that answers it. `begin` checks its inputs, draws the random values and
 * returns a pending attempt, which must be kept because it holds what the answer is compared with.
 * `accept` spends that attempt on its first call, compares address, path and state, and hands out
 * the code together with the verifier. The parsing helpers return none on input they do not
 * expect, which becomes InvalidRedirect in `begin` and Rejected in `accept`. Time comes from the
 * caller.
 */
#include "product_login/product_auth_callback.hpp"

#include <array>
#include <limits>

#include "base/hash.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"

namespace product_login {

namespace {

bool callback_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// True for empty text, so callers must rule out emptiness themselves; `parse_callback_query` does
// so before it gets here.
bool all_of(std::string_view text, bool (*allowed)(char)) {
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

bool code_char(char c) { return callback_alnum(c) || c == '.' || c == '_' || c == '-'; }
bool error_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path is mandatory, so an address ending after the port is refused. A query is refused too,
// because `accept` takes the callback's path to end at the first "?".
std::optional<LoopbackRedirect> parse_redirect(std::string_view uri) {
  if (uri.size() < 7 || !uri.starts_with("http://")) return std::nullopt;
  const std::string_view rest = uri.substr(7);
  if (rest.find_first_of("#?@") != std::string_view::npos) return std::nullopt;
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view path = rest.substr(slash);
  if (path.find("//") != std::string_view::npos) return std::nullopt;
  auto authority = parse_authority(rest.substr(0, slash));
  if (!authority) return std::nullopt;
  return LoopbackRedirect{authority->first, std::string(path), authority->second};
}

}  // namespace

std::string base64_url(std::span<const std::uint8_t, 32> bytes) {
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string percent_encode(std::string_view text) { return base::percent_encode(text, "-._~"); }

// Strict decoding: "+" is refused rather than read as a space, and raw control or non-ASCII bytes
// must arrive escaped. "%41" gives 4 * 16 + 1 = 65, the letter "A". UTF-8 is checked on the
// finished text because one character may span several escapes.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte == '+') return std::nullopt;
    if (byte == '%') {
      // An escape needs three characters from here; "%4" at the end has two and is refused before
      // the digits are read.
      if (text.size() - i < 3) return std::nullopt;
      const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
      continue;
    }
    if (byte < 0x20 || byte >= 0x7F) return std::nullopt;
    out += static_cast<char>(byte);
  }
  if (!base::text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Five digits at most keep the value within 99999, so the sum cannot overflow; 65536 then fails
// the range check. Refusing a leading zero leaves one spelling per port.
std::optional<std::uint16_t> valid_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Accepts the two literal loopback addresses with an explicit port; host names such as "localhost"
// are refused. The IPv6 host is returned without its brackets.
std::optional<std::pair<std::string, std::uint16_t>> parse_authority(std::string_view text) {
  if (text.starts_with("[")) {
    if (!text.starts_with("[::1]:")) return std::nullopt;
    auto port = valid_port(text.substr(6));
    if (!port) return std::nullopt;
    return std::pair<std::string, std::uint16_t>("::1", *port);
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || text.substr(0, colon) != "127.0.0.1") return std::nullopt;
  auto port = valid_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return std::pair<std::string, std::uint16_t>("127.0.0.1", *port);
}

// Each known name may appear once, in any order, and an unknown name fails the whole query. The
// result holds a state and exactly one of code and error.
std::optional<CallbackQuery> parse_callback_query(std::string_view query) {
  std::optional<base::SecretText> code, state;
  std::optional<std::string> error;
  bool description = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view segment = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    // Catches an empty query, a doubled "&" and a trailing "&", which leaves an empty last
    // segment.
    if (segment.empty()) return std::nullopt;
    // The first "=" splits the pair, so "state=a=b" has the value "a=b".
    const std::size_t equals = segment.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    auto name = percent_decode(segment.substr(0, equals));
    auto value = percent_decode(segment.substr(equals + 1));
    // The value may be a code or state even when its name failed to decode, so it is wiped before
    // leaving.
    if (!name || !value) {
      if (value) base::wipe(*value);
      return std::nullopt;
    }
    base::SecretText secret(std::move(*value));
    if (secret.empty()) return std::nullopt;
    if (*name == "code") {
      if (code) return std::nullopt;
      code = std::move(secret);
    } else if (*name == "state") {
      if (state) return std::nullopt;
      state = std::move(secret);
    } else if (*name == "error") {
      if (error) return std::nullopt;
      error = std::string(secret.str());
    } else if (*name == "error_description") {
      if (description) return std::nullopt;
      // The text is dropped; its presence is remembered to refuse a second one.
      description = true;
    } else {
      return std::nullopt;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // Equal flags mean both code and error are present, or neither; both cases are refused.
  if (!state || code.has_value() == error.has_value()) return std::nullopt;
  if (code && (code->size() > 2048 || !all_of(code->str(), code_char))) return std::nullopt;
  if (error && (error->size() > 64 || !all_of(*error, error_char))) return std::nullopt;
  return CallbackQuery{std::move(code), std::move(error), std::move(*state)};
}

// Input checks come before any randomness is drawn. The verifier stays in the pending attempt, and
// the address carries only its digest.
base::Expected<BeganAuthorization, AuthorizationRequestError> PendingAuthorization::begin(
    std::string_view authorize_endpoint, std::string_view client_id, std::string_view environment,
    const std::vector<std::string>& scopes, std::string_view redirect_uri, std::uint64_t now, SecureEntropy& entropy,
    PkceS256& digest) {
  using E = AuthorizationRequestError;
  const auto refuse = [](E e) { return std::unexpected(e); };
  if (authorize_endpoint.size() <= 8 || !authorize_endpoint.starts_with("https://") ||
      authorize_endpoint.substr(8).find_first_of("\n\r #") != std::string_view::npos) {
    return refuse(E::InvalidRequest);
  }
  if (!valid_client_id(client_id)) return refuse(E::InvalidRequest);
  if (!valid_environment(environment) || scopes.empty()) return refuse(E::InvalidRequest);
  for (const std::string& scope : scopes) {
    if (!valid_scope(scope)) return refuse(E::InvalidRequest);
  }
  auto redirect = parse_redirect(redirect_uri);
  if (!redirect) return refuse(E::InvalidRedirect);
  // Comparing against the maximum minus the lifetime keeps the later addition from wrapping.
  if (now > std::numeric_limits<std::uint64_t>::max() - authorization_lifetime_seconds) return refuse(E::ClockOverflow);

  base::SecretBytes state_bytes(32), verifier_bytes(32);
  if (!entropy.fill(state_bytes) || !entropy.fill(verifier_bytes)) return refuse(E::EntropyUnavailable);
  PendingAuthorization pending;
  pending.state_ = base::SecretText(base64_url(std::span<const std::uint8_t, 32>(state_bytes.data(), 32)));
  pending.verifier_ = base::SecretText(base64_url(std::span<const std::uint8_t, 32>(verifier_bytes.data(), 32)));
  // PKCE hashes the verifier's encoded text, not the 32 raw bytes behind it.
  auto hashed = digest.digest(pending.verifier_.str());
  if (!hashed) return refuse(E::DigestUnavailable);
  const std::string challenge = base64_url(*hashed);

  std::string scope_text;
  for (const std::string& scope : scopes) {
    if (!scope_text.empty()) scope_text += ' ';
    scope_text += scope;
  }
  std::string url(authorize_endpoint);
  // An endpoint that already has a query is extended with "&" instead of a second "?".
  url += authorize_endpoint.find('?') != std::string_view::npos ? '&' : '?';
  url += "response_type=code&client_id=" + percent_encode(client_id);
  url += "&environment=" + percent_encode(environment);
  url += "&redirect_uri=" + percent_encode(redirect_uri);
  url += "&scope=" + percent_encode(scope_text);
  url += "&state=" + percent_encode(pending.state_.str());
  url += "&code_challenge=" + percent_encode(challenge);
  url += "&code_challenge_method=S256";

  pending.redirect_ = std::move(*redirect);
  pending.expires_at_ = now + authorization_lifetime_seconds;
  // State and expiry are copied out before `pending` is moved into the result.
  base::SecretText state_copy = pending.state_;
  const std::uint64_t expires_at = pending.expires_at_;
  return BeganAuthorization{std::move(pending), std::move(url), std::move(state_copy), expires_at};
}

void PendingAuthorization::clear() {
  state_.clear();
  verifier_.clear();
}

// True just for the first cancel of an unanswered attempt. `used_` stays unset, so the next
// `accept` reports Cancelled and later ones AlreadyUsed.
bool PendingAuthorization::cancel() {
  if (used_ || cancelled_) return false;
  cancelled_ = true;
  clear();
  return true;
}

base::Expected<AcceptedCode, CallbackError> PendingAuthorization::accept(std::string_view callback_url,
                                                                        std::uint64_t now) {
  const auto refuse = [this](CallbackErrorKind kind, std::string denied = {}) {
    clear();
    return std::unexpected(CallbackError{kind, std::move(denied)});
  };
  // Bypasses `refuse` because the earlier call has already cleared both secrets.
  if (used_) return std::unexpected(CallbackError{CallbackErrorKind::AlreadyUsed, {}});
  // Set before the checks, so a callback that fails them also spends the attempt and sign-in must
  // begin again.
  used_ = true;
  if (cancelled_) return refuse(CallbackErrorKind::Cancelled);
  // The expiry second itself is too late: with an expiry of 1000, 999 passes and 1000 does not.
  if (now >= expires_at_) return refuse(CallbackErrorKind::Expired);

  if (!callback_url.starts_with("http://")) return refuse(CallbackErrorKind::Rejected);
  const std::string_view rest = callback_url.substr(7);
  if (rest.find_first_of("#@") != std::string_view::npos) return refuse(CallbackErrorKind::Rejected);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return refuse(CallbackErrorKind::Rejected);
  auto authority = parse_authority(rest.substr(0, slash));
  // Hosts are compared as text, so the IPv4 and IPv6 loopback forms do not stand in for each
  // other.
  if (!authority || authority->first != redirect_.host || authority->second != redirect_.port)
    return refuse(CallbackErrorKind::Rejected);
  const std::string_view target = rest.substr(slash);
  const std::size_t question = target.find('?');
  // The path is compared undecoded; an escaped spelling of the same path is refused.
  if (question == std::string_view::npos || target.substr(0, question) != redirect_.path)
    return refuse(CallbackErrorKind::Rejected);
  const std::string_view query = target.substr(question + 1);
  if (query.empty() || query.find('?') != std::string_view::npos) return refuse(CallbackErrorKind::Rejected);
  auto parsed = parse_callback_query(query);
  if (!parsed) return refuse(CallbackErrorKind::Rejected);

  // Constant time keeps the duration from showing how much of the state matched. This precedes the
  // error check, so a denial with the wrong state is reported as StateMismatch.
  const bool matches = base::constant_time_equal(parsed->state.str(), state_.str());
  state_.clear();
  if (!matches) return refuse(CallbackErrorKind::StateMismatch);
  if (parsed->error) return refuse(CallbackErrorKind::Denied, *parsed->error);
  // With no error, the parser guarantees a code, so the dereference holds.
  AcceptedCode accepted{std::move(*parsed->code), std::move(verifier_)};
  verifier_.clear();
  return accepted;
}

}  // namespace product_login
