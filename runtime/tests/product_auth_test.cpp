// The sign-in configuration rules, the request and callback codecs, the authorization address
// with PKCE, and the judgement of the browser's redirect.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "product_login/product_auth.hpp"
#include "product_login/product_auth_callback.hpp"
#include "product_login/product_auth_native.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace product_auth_test {

namespace {

using namespace product_login;

const std::string issuer = "https://id.example";
// The loopback redirect most cases register; its port and path must come back unchanged in the
// callback.
const std::string redirect = "http://127.0.0.1:4711/oauth/callback";

// Hands out the given buffers in order.
class QueuedEntropy final : public SecureEntropy {
 public:
  // The order of the buffers is significant: an authorization draws the state first and the
  // verifier second.
  explicit QueuedEntropy(std::deque<std::vector<std::uint8_t>> buffers) : buffers_(std::move(buffers)) {}
  bool fill(std::span<std::uint8_t> buffer) override {
    // An empty queue reports failure, which lets a test make a chosen draw fail by queueing fewer
    // buffers.
    if (buffers_.empty()) return false;
    // The whole queued buffer is copied without a length check, so it must not be longer than the
    // span asked for; 32 bytes fit both draws.
    std::copy(buffers_.front().begin(), buffers_.front().end(), buffer.begin());
    buffers_.pop_front();
    return true;
  }

 private:
  std::deque<std::vector<std::uint8_t>> buffers_;
};

// Stands in for a digest that cannot be computed, to reach the error path after both entropy draws
// have succeeded.
class FailingDigest final : public PkceS256 {
 public:
  std::optional<std::array<std::uint8_t, 32>> digest(std::string_view) override { return std::nullopt; }
};

// The bytes 0 to 31, a fixed input that makes the state predictable.
std::vector<std::uint8_t> counting() {
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// The verifier octets of RFC 7636 appendix B.
std::vector<std::uint8_t> rfc7636_octets() {
  return {116, 24, 223, 180, 151, 153, 224, 37,  79, 250, 96, 125, 216, 173, 187, 186,
          22,  212, 37, 77,  105, 214, 191, 240, 91, 88,  5,  88,  83,  132, 141, 121};
}

// The state expected from counting(). In unpadded base64url 32 bytes take 43 characters: 42 carry
// 252 bits and the last one the remaining 4.
const std::string golden_state = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Begins an authorization with known randomness: counting() becomes the state and the RFC octets
// become the verifier, so the address and the accepted verifier can be compared with fixed text.
// It throws on failure because ASSERT macros do not work in a function that returns a value.
BeganAuthorization begin_with(const ProductAuthConfig& config, std::uint64_t now = 1000,
                              std::string_view redirect_uri = redirect) {
  QueuedEntropy entropy({counting(), rfc7636_octets()});
  MaintainedPkce digest;
  auto began = PendingAuthorization::begin(config.authorize_endpoint, config.locator.client_id,
                                           config.locator.environment, config.scopes, redirect_uri, now, entropy, digest);
  if (!began) throw std::runtime_error("begin failed");
  return std::move(*began);
}

TEST(ProductAuthConfig, BuiltInConfigurationsValidateAndGrowByAppendedScopes) {
  const auto basic = ProductAuthConfig::verlith_development(issuer);
  const auto discovery = ProductAuthConfig::verlith_development_with_workspace_discovery(issuer);
  const auto transport = ProductAuthConfig::verlith_development_with_workspace_transport(issuer);
  // The three configurations differ in their scopes alone; client, environment and endpoints have
  // to agree, so a record stored under one is found under another.
  for (const auto* config : {&basic, &discovery, &transport}) {
    EXPECT_TRUE(config->validate());
    EXPECT_EQ(config->locator.client_id, "verlith");
    EXPECT_EQ(config->locator.environment, "development");
    EXPECT_EQ(config->token_endpoint, issuer + "/oauth/token");
    EXPECT_EQ(config->revoke_endpoint, issuer + "/oauth/revoke");
    EXPECT_EQ(config->authorize_endpoint, issuer + "/oauth/authorize");
  }
  EXPECT_EQ(basic.scopes, std::vector<std::string>{"identity.basic"});
  EXPECT_EQ(discovery.scopes.size(), 5u);
  // The size is asserted first because the next check steps five elements into the vector, which
  // would be undefined on a shorter one.
  ASSERT_EQ(transport.scopes.size(), 6u);
  // Wider configurations append and never reorder, so the discovery scopes are exactly the first
  // five of the transport scopes.
  EXPECT_EQ(std::vector<std::string>(transport.scopes.begin(), transport.scopes.begin() + 5), discovery.scopes);
  EXPECT_EQ(transport.scopes.back(), "workspace.session.create");
}

TEST(ProductAuthConfig, ValidationRefusesEachBrokenField) {
  struct Case {
    const char* name;
    // Changes one aspect of an otherwise valid configuration, so a refusal can be traced to that
    // aspect.
    std::function<void(ProductAuthConfig&)> change;
    bool valid;
  };
  // Limits come in pairs: scopes pass at 128 bytes and fail at 129, client ids pass from 3 to 128
  // bytes. A dot is fine in a scope but not in a client id, which may hold hyphens and
  // underscores. identity.basic must occur exactly once.
  const std::vector<Case> cases = {
      {"no basic scope", [](auto& c) { c.scopes = {"workspace.directory.read"}; }, false},
      {"basic twice", [](auto& c) { c.scopes = {"identity.basic", "identity.basic"}; }, false},
      {"empty scope", [](auto& c) { c.scopes.push_back(""); }, false},
      {"scope of 129 bytes", [](auto& c) { c.scopes.push_back(std::string(129, 'a')); }, false},
      {"scope of 128 bytes", [](auto& c) { c.scopes.push_back(std::string(128, 'a')); }, true},
      {"scope with a space", [](auto& c) { c.scopes.push_back("a b"); }, false},
      {"scope with a slash", [](auto& c) { c.scopes.push_back("a/b"); }, false},
      {"no scopes", [](auto& c) { c.scopes.clear(); }, false},
      {"client id of 2 bytes", [](auto& c) { c.locator.client_id = "ab"; }, false},
      {"client id with a dot", [](auto& c) { c.locator.client_id = "ver.lith"; }, false},
      {"client id of 3 bytes", [](auto& c) { c.locator.client_id = "a-_"; }, true},
      {"client id of 128 bytes", [](auto& c) { c.locator.client_id = std::string(128, 'Z'); }, true},
      {"client id of 129 bytes", [](auto& c) { c.locator.client_id = std::string(129, 'Z'); }, false},
      {"capitalised environment", [](auto& c) { c.locator.environment = "Development"; }, false},
      {"staging", [](auto& c) { c.locator.environment = "staging"; }, true},
      {"http issuer", [](auto& c) { c.locator.issuer = "http://id.example"; }, false},
      {"token endpoint with #", [](auto& c) { c.token_endpoint = "https://id.example/t#x"; }, false},
      {"revoke endpoint with @", [](auto& c) { c.revoke_endpoint = "https://u@id.example/r"; }, false},
  };
  for (const Case& test : cases) {
    // Starting again from the built-in configuration keeps one case's damage out of the next.
    auto config = ProductAuthConfig::verlith_development(issuer);
    test.change(config);
    EXPECT_EQ(config.validate(), test.valid) << test.name;
  }
}

TEST(ProductAuthConfig, EndpointAndDisplayNameRules) {
  // The scheme alone is not an endpoint; one character after it is enough for this check.
  EXPECT_FALSE(valid_https_endpoint("https://"));
  EXPECT_TRUE(valid_https_endpoint("https://a"));
  for (const char* bad : {"https://a#b", "https://a@b", "https://a b", "https://a\nb", "https://a\rb", "http://ab"})
    EXPECT_FALSE(valid_https_endpoint(bad)) << bad;
  std::string two_hundred;
  // Each é takes two bytes in UTF-8, so 200 of them make 400 bytes and still pass. The limit
  // therefore counts characters and not bytes.
  for (int i = 0; i < 200; ++i) two_hundred += "é";
  EXPECT_TRUE(valid_display_name(two_hundred));
  EXPECT_FALSE(valid_display_name(two_hundred + "é"));
  // Besides the empty name and blanks at either end, the @ of an e-mail address and a byte that is
  // not valid UTF-8 are refused.
  for (const char* bad : {"", " Ada", "Ada ", "ada@example", "\xff"}) EXPECT_FALSE(valid_display_name(bad)) << bad;
  // The explicit length of 3 keeps the zero byte inside the string; without it the name would be
  // cut to a plain "A".
  EXPECT_FALSE(valid_display_name(std::string("A\0B", 3)));
  EXPECT_TRUE(valid_display_name("Ada Lovelace"));
}

TEST(ProductAuthCodecs, PercentEncodingPortsAndAuthorities) {
  // Letters, digits and - . _ ~ stay as they are. The rest is encoded byte by byte with upper-case
  // hex, so é becomes two escapes.
  EXPECT_EQ(percent_encode("aZ09-._~ :/é"), "aZ09-._~%20%3A%2F%C3%A9");
  struct Decode {
    std::string_view in;
    std::optional<std::string> out;
  };
  // Decoding is strict: a plus sign is refused and not read as a blank, and escapes must be
  // complete. The decoded bytes must be valid UTF-8, so %C3%A9 passes and %FF does not, while the
  // same é written raw is refused.
  for (const Decode& test : std::vector<Decode>{{"a%2Fb", "a/b"},
                                                {"%2f", "/"},
                                                {"%C3%A9", "é"},
                                                {"a+b", std::nullopt},
                                                {"%", std::nullopt},
                                                {"%4", std::nullopt},
                                                {"%zz", std::nullopt},
                                                {"%FF", std::nullopt},
                                                {"a\x01", std::nullopt},
                                                {"\x7f", std::nullopt},
                                                {"\xc3\xa9", std::nullopt}}) {
    EXPECT_EQ(percent_decode(test.in), test.out) << test.in;
  }
  // A port is plain decimal from 1 to 65535; a sign, a leading zero or trailing text is refused
  // and not skipped.
  for (const char* bad : {"0", "01", "+1", "65536", "", "1a"}) EXPECT_FALSE(valid_port(bad)) << bad;
  EXPECT_EQ(valid_port("65535"), 65535);
  EXPECT_EQ(valid_port("1"), 1);
  EXPECT_EQ(parse_authority("127.0.0.1:8080"), (std::pair<std::string, std::uint16_t>("127.0.0.1", 8080)));
  // The brackets belong to the address syntax and are dropped from the host.
  EXPECT_EQ(parse_authority("[::1]:8080"), (std::pair<std::string, std::uint16_t>("::1", 8080)));
  for (const char* bad : {"localhost:8080", "127.0.0.2:80", "127.0.0.1", "[::2]:80", "[::1]", "127.0.0.1:0"})
    EXPECT_FALSE(parse_authority(bad)) << bad;
}

TEST(ProductAuthCodecs, CallbackQueryTable) {
  const std::string code2048(2048, 'c');
  struct Case {
    std::string query;
    bool accepted;
  };
  // The parameters may come in either order, but a query needs a non-empty state and either a code
  // or an error, not both. Repeated or unknown names and a trailing & are refused. A code may have
  // 2048 bytes, not 2049, and its characters are checked after decoding: a%2Fb decodes well but
  // then contains a slash.
  const std::vector<Case> cases = {
      {"code=abc&state=s", true},
      {"state=s&code=a.b_c-d", true},
      {"error=access_denied&error_description=No%20thanks&state=s", true},
      {"code=" + code2048 + "&state=s", true},
      {"code=" + code2048 + "c&state=s", false},
      {"code=abc&state=s&", false},
      {"code=a&code=b&state=s", false},
      {"state=s", false},
      {"code=a&error=e&state=s", false},
      {"error=Access_denied&state=s", false},
      {"code=a+b&state=s", false},
      {"code=abc&state=", false},
      {"code=abc&state=s&other=1", false},
      {"code=abc&state=s&error_description=a&error_description=b", false},
      {"code&state=s", false},
      {"code=a%2Fb&state=s", false},
  };
  for (const Case& test : cases) EXPECT_EQ(parse_callback_query(test.query).has_value(), test.accepted) << test.query;
  // A refusal by the service is still a well-formed callback, so parsing succeeds and passes the
  // error on; accept() later turns it into Denied.
  auto denied = parse_callback_query("error=access_denied&state=xyz");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->error, "access_denied");
  EXPECT_EQ(denied->state.str(), "xyz");
}

TEST(ProductAuthRequest, GoldenAddressesWithTheRfc7636Challenge) {
  auto basic = begin_with(ProductAuthConfig::verlith_development(issuer));
  // The whole address is compared, so the order of the parameters is fixed as well. The challenge
  // is the S256 value that RFC 7636 gives for the verifier octets above.
  EXPECT_EQ(basic.authorization_url,
            "https://id.example/oauth/authorize?response_type=code&client_id=verlith&environment=development"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Foauth%2Fcallback&scope=identity.basic&state=" +
                golden_state + "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256");
  EXPECT_EQ(basic.state.str(), golden_state);
  // An authorization lives 300 seconds: 1000 + 300 = 1300.
  EXPECT_EQ(basic.expires_at, 1300u);
  EXPECT_EQ(basic.pending.redirect(), (LoopbackRedirect{"127.0.0.1", "/oauth/callback", 4711}));

  auto wide = ProductAuthConfig::verlith_development_with_workspace_transport(issuer);
  // The endpoint already has a query, so the parameters must be joined with & and not with a
  // second question mark.
  wide.authorize_endpoint += "?tenant=1";
  auto six = begin_with(wide);
  EXPECT_NE(six.authorization_url.find("/oauth/authorize?tenant=1&response_type=code&"), std::string::npos);
  // Including the neighbouring parameters in the search pins the complete list: six scopes in
  // configuration order, with the blanks between them as %20.
  EXPECT_NE(six.authorization_url.find(
                "&scope=identity.basic%20workspace.directory.read%20workspace.device.write%20"
                "workspace.registration.write%20workspace.presence.write%20workspace.session.create&state="),
            std::string::npos);
}

TEST(ProductAuthRequest, BeginRefusals) {
  const auto config = ProductAuthConfig::verlith_development(issuer);
  struct Case {
    std::string redirect;
    std::uint64_t now;
    std::optional<AuthorizationRequestError> error;
  };
  // Redirects must be plain http on a literal loopback address, with a path and no query. The
  // clock rows sit on either side of the overflow: the maximum less 299 plus 300 would wrap, while
  // the maximum less 300 plus 300 lands exactly on the maximum.
  const std::vector<Case> cases = {
      {"http://localhost:4711/oauth/callback", 0, AuthorizationRequestError::InvalidRedirect},
      {"http://127.0.0.1:4711/oauth/callback?x=1", 0, AuthorizationRequestError::InvalidRedirect},
      {"http://127.0.0.1:4711", 0, AuthorizationRequestError::InvalidRedirect},
      {"http://127.0.0.1:4711//callback", 0, AuthorizationRequestError::InvalidRedirect},
      {"https://127.0.0.1:4711/oauth/callback", 0, AuthorizationRequestError::InvalidRedirect},
      {"http://[::1]:4711/oauth/callback", 0, std::nullopt},
      {redirect, std::numeric_limits<std::uint64_t>::max() - 299, AuthorizationRequestError::ClockOverflow},
      {redirect, std::numeric_limits<std::uint64_t>::max() - 300, std::nullopt},
  };
  for (const Case& test : cases) {
    // Two buffers cover a complete run, so a refusal here cannot come from missing entropy. Their
    // content does not matter.
    QueuedEntropy entropy({counting(), counting()});
    MaintainedPkce digest;
    auto began = PendingAuthorization::begin(config.authorize_endpoint, config.locator.client_id,
                                             config.locator.environment, config.scopes, test.redirect, test.now,
                                             entropy, digest);
    if (test.error) {
      EXPECT_EQ(began.error(), *test.error) << test.redirect;
    } else {
      EXPECT_TRUE(began) << test.redirect;
    }
  }
  // One buffer serves the state; the draw for the verifier then fails, and the authorization must
  // not go on with a weak or empty verifier.
  QueuedEntropy one({counting()});
  MaintainedPkce digest;
  EXPECT_EQ(PendingAuthorization::begin(config.authorize_endpoint, "verlith", "development", config.scopes, redirect, 0,
                                        one, digest)
                .error(),
            AuthorizationRequestError::EntropyUnavailable);
  QueuedEntropy two({counting(), counting()});
  FailingDigest failing;
  EXPECT_EQ(PendingAuthorization::begin(config.authorize_endpoint, "verlith", "development", config.scopes, redirect, 0,
                                        two, failing)
                .error(),
            AuthorizationRequestError::DigestUnavailable);
  QueuedEntropy three({counting(), counting()});
  // A bad authorization endpoint has its own error, separate from a bad redirect.
  EXPECT_EQ(PendingAuthorization::begin("http://id.example/a", "verlith", "development", config.scopes, redirect, 0,
                                        three, digest)
                .error(),
            AuthorizationRequestError::InvalidRequest);
}

TEST(ProductAuthCallback, AcceptTable) {
  const auto config = ProductAuthConfig::verlith_development(issuer);
  // The state comes last, which lets cases append text: "&code=x" adds a parameter, while "A"
  // lengthens the state.
  const std::string ok = redirect + "?code=abc&state=" + golden_state;
  struct Case {
    std::string name;
    std::string url;
    std::uint64_t now;
    std::optional<CallbackErrorKind> error;
  };
  // Keeps the first 42 characters and swaps the last, so a comparison that stopped early would let
  // it through. The condition picks a letter that differs from the original whatever it is.
  const std::string last = golden_state.substr(0, 42) + (golden_state.back() == 'A' ? "B" : "A");
  // Begun at 1000, the authorization accepts at 1299 and has expired at 1300. A wrong address or
  // malformed query is Rejected, whereas a well-formed callback with another state is
  // StateMismatch. An error code in upper case is malformed and so Rejected, not Denied.
  const std::vector<Case> cases = {
      {"accepted", ok, 1299, std::nullopt},
      {"at the expiry", ok, 1300, CallbackErrorKind::Expired},
      {"other path", "http://127.0.0.1:4711/other?code=abc&state=" + golden_state, 1000, CallbackErrorKind::Rejected},
      {"other port", "http://127.0.0.1:4712/oauth/callback?code=abc&state=" + golden_state, 1000,
       CallbackErrorKind::Rejected},
      {"fragment", ok + "#x", 1000, CallbackErrorKind::Rejected},
      {"at sign", "http://u@127.0.0.1:4711/oauth/callback?code=abc&state=" + golden_state, 1000,
       CallbackErrorKind::Rejected},
      {"trailing &", ok + "&", 1000, CallbackErrorKind::Rejected},
      {"code twice", ok + "&code=x", 1000, CallbackErrorKind::Rejected},
      {"only state", redirect + "?state=" + golden_state, 1000, CallbackErrorKind::Rejected},
      {"code and error", ok + "&error=x", 1000, CallbackErrorKind::Rejected},
      {"plus", redirect + "?code=a+b&state=" + golden_state, 1000, CallbackErrorKind::Rejected},
      {"last character differs", redirect + "?code=abc&state=" + last, 1000, CallbackErrorKind::StateMismatch},
      {"one longer", ok + "A", 1000, CallbackErrorKind::StateMismatch},
      {"denied", redirect + "?error=access_denied&error_description=no&state=" + golden_state, 1000,
       CallbackErrorKind::Denied},
      {"upper-case error", redirect + "?error=Access_denied&state=" + golden_state, 1000, CallbackErrorKind::Rejected},
  };
  for (const Case& test : cases) {
    // Each case needs its own authorization because accept() uses it up even when it refuses. The
    // second attempt below is a correct callback in good time, so earlier use is the one thing
    // left to refuse it.
    auto began = begin_with(config);
    auto accepted = began.pending.accept(test.url, test.now);
    if (!test.error) {
      ASSERT_TRUE(accepted) << test.name;
      EXPECT_EQ(accepted->code.str(), "abc");
      // The verifier is the base64url text of the queued octets and matches the challenge sent in
      // the address; the token request needs it to redeem the code.
      EXPECT_EQ(accepted->verifier.str(), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    } else {
      ASSERT_FALSE(accepted) << test.name;
      EXPECT_EQ(accepted.error().kind, *test.error) << test.name;
      if (*test.error == CallbackErrorKind::Denied) {
        // The service's own error code is kept for the caller.
        EXPECT_EQ(accepted.error().denied, "access_denied");
      }
    }
    // Whatever the first answer, the second is AlreadyUsed.
    EXPECT_EQ(began.pending.accept(ok, 1000).error().kind, CallbackErrorKind::AlreadyUsed) << test.name;
  }
  auto cancelled = begin_with(config);
  // Cancelling works once. A callback arriving afterwards gets Cancelled and not AlreadyUsed, so
  // the two endings stay distinguishable.
  EXPECT_TRUE(cancelled.pending.cancel());
  EXPECT_FALSE(cancelled.pending.cancel());
  EXPECT_EQ(cancelled.pending.accept(ok, 1000).error().kind, CallbackErrorKind::Cancelled);
  auto ipv6 = begin_with(config, 1000, "http://[::1]:4711/oauth/callback");
  // The bracketed IPv6 loopback address passes the whole way, from the registered redirect to the
  // matching callback.
  EXPECT_TRUE(ipv6.pending.accept("http://[::1]:4711/oauth/callback?code=abc&state=" + golden_state, 1000));
}

}  // namespace

}  // namespace product_auth_test
