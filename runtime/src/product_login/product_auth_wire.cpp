// The readers of what arrives from outside: the browser's request head at the loopback listener
// and the identity service's token and error bodies. Pure functions over bytes.

#include <algorithm>

#include <fmt/format.h>

#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"
#include "product_login/product_auth_native.hpp"
#include "product_login/product_auth_native_transport.hpp"

namespace product_login {

namespace {

// Both limits are inclusive: a target of 4096 bytes and a head of 32 header lines still pass,
// while a 4097th byte or a 33rd line is turned away.
constexpr std::size_t max_target_bytes = 4096;
constexpr std::size_t max_header_lines = 32;

// The JSON reader keeps its own copies of the texts it read: overwrite the secret ones before the
// document goes.
void wipe_member(base::json::Value& document, std::string_view key) {
  // A document that is not an object, lacks the key or holds another type under it is left alone,
  // so this can run over a reply that was refused for its shape.
  auto* object = document.if_object();
  if (!object) return;
  auto found = object->find(key);
  if (found == object->end() || !found->value().is_string()) return;
  auto& text = found->value().get_string();
  std::fill(text.begin(), text.end(), '\0');
}

// The wipe sits in the destructor so that each return of read_token_response after the parse goes
// through it, refusals included. The two names must stay the ones that function reads as secrets.
struct WipedDocument {
  base::json::Value value;
  ~WipedDocument() {
    wipe_member(value, "access_token");
    wipe_member(value, "refresh_token");
  }
};

// Splits on runs of whitespace, keeps order and duplicates and drops empty pieces: "a  b " gives
// "a" and "b". Blank text gives an empty list, which read_token_response refuses.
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

bool header_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// Checks from the outside in: framing, request line, headers, then path and query. A malformed
// request leaves with the verdict as constructed, a well-formed one for another path with 404, and
// only a full match sets status to 0 and fills query.
CallbackHead judge_callback_head(std::string_view data, std::uint16_t port) {
  CallbackHead verdict;
  const std::size_t end = data.find("\r\n\r\n");
  // The first blank line must also be the last four bytes. A body or a second request behind it
  // makes end + 4 smaller than the size, and the whole input is refused.
  if (end == std::string_view::npos || end + 4 != data.size()) return verdict;
  for (char c : data) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0 || byte >= 0x80) return verdict;
  }
  const std::string_view head = data.substr(0, end);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t first = request_line.find(' ');
  if (first == std::string_view::npos) return verdict;
  const std::size_t second = request_line.find(' ', first + 1);
  // Exactly two spaces are allowed, so "GET /a b HTTP/1.1" fails on its third one instead of being
  // cut at a guessed place.
  if (second == std::string_view::npos || request_line.find(' ', second + 1) != std::string_view::npos) return verdict;
  const std::string_view method = request_line.substr(0, first);
  const std::string_view target = request_line.substr(first + 1, second - first - 1);
  const std::string_view version = request_line.substr(second + 1);
  if (method != "GET" || version != "HTTP/1.1") return verdict;
  // The target must be a path from the root: the absolute form with a scheme fails on its first
  // character, and a fragment is refused wherever it stands.
  if (target.empty() || target.size() > max_target_bytes || target[0] != '/' ||
      target.find('#') != std::string_view::npos)
    return verdict;

  std::size_t lines = 0;
  bool host_seen = false;
  const std::string expected_host = fmt::format("127.0.0.1:{}", port);
  // Without a line break the head is a request line alone. The loop is then skipped and the
  // request fails below for want of a Host.
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (line_end != std::string_view::npos) {
    const std::size_t next = rest.find("\r\n");
    const std::string_view line = rest.substr(0, next);
    if (++lines > max_header_lines) return verdict;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return verdict;
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!header_name_char(c)) return verdict;
    }
    std::string_view value = line.substr(colon + 1);
    // Runs before the trim, so a tab is refused even at the edge of a value. A lone CR or LF
    // inside a line is caught here too.
    for (char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) return verdict;
    }
    value = base::text::trim(value);
    if (base::text::equals_ignore_ascii_case(name, "transfer-encoding")) return verdict;
    // The head must announce no body. The comparison is on text, so "0" passes and "00" does not.
    if (base::text::equals_ignore_ascii_case(name, "content-length") && value != "0") return verdict;
    if (base::text::equals_ignore_ascii_case(name, "host")) {
      // A second Host line is refused even if it repeats the first, and the port must be the one
      // given by the caller.
      if (host_seen || value != expected_host) return verdict;
      host_seen = true;
    }
    // The head was cut before the blank line, so its last header has no line break behind it and
    // ends the loop here.
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 2);
  }
  if (!host_seen) return verdict;

  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  if (path != callback_path) {
    verdict.status = 404;
    return verdict;
  }
  if (question == std::string_view::npos) return verdict;
  const std::string_view query = target.substr(question + 1);
  // The query must be present, but it is passed on raw: nothing is decoded or looked up here.
  if (query.empty() || query.find('?') != std::string_view::npos) return verdict;
  verdict.status = 0;
  verdict.query = std::string(query);
  return verdict;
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
  // Compared exactly, so "bearer" in lower case is refused.
  if (type->get_string() != "Bearer") return unavailable;
  TokenResponse response;
  response.scopes = split_scopes(scope->get_string());
  if (response.scopes.empty()) return unavailable;
  // The views point into the document, which lives until the function returns; its own copies are
  // wiped only after both secrets have been taken over.
  response.access_token = base::SecretText(std::string_view(access->get_string()));
  response.refresh_token = base::SecretText(std::string_view(refresh->get_string()));
  response.subject = std::move(*subject);
  response.display_name = std::move(*display_name);
  response.expires_in = *expires_in;
  return response;
}

// Only a 4xx reply other than 429 whose JSON object carries a text "error" counts as a refusal. A
// 503, or a 400 with an HTML page, gives Unavailable; a 400 with "invalid_grant" gives
// InvalidGrant, and a 400 with an unlisted code gives Rejected.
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

}  // namespace product_login
