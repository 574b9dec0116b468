// The token client and the sign-in session against the loopback identity service over TLS, with
// the credential kept in a claimed session vault.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>

#include "base/fs/read_deadline.hpp"
#include "identity_server_support.hpp"
#include "platform_credentials/product_credential_store.hpp"
#include "product_login/product_auth.hpp"
#include "product_login/product_auth_native_transport.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace product_auth_session_test {

namespace {

using namespace product_login;
using namespace std::chrono_literals;
using identity_test::IdentityServer;
using SessionStore = platform_credentials::PlatformProductCredentialStore<platform_credentials::SessionCredentialBackend>;

// As a refresh margin this makes a credential count as due however much time it has left, so a
// refresh goes out at once. It also serves as the last possible generation.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// The counter gives names such as product-login-test-0 and product-login-test-1, so two fixtures
// alive in one test claim different vaults and cannot see each other's credential.
std::string unique_scope() {
  static std::atomic<int> next{0};
  return "product-login-test-" + std::to_string(next++);
}

std::shared_ptr<SessionStore> session_store() {
  auto vault = platform_credentials::CredentialVault<platform_credentials::SessionCredentialBackend>::claim(
      unique_scope(), platform_credentials::SessionCredentialBackend());
  // The helper returns a value and runs inside a member initialiser, where the ASSERT macros
  // cannot be used, so a failed claim ends the test by exception.
  if (!vault) throw std::runtime_error("claim failed");
  return std::make_shared<SessionStore>(std::move(*vault));
}

// Members are initialised in the order written, and the order matters: the configuration needs the
// running server's issuer, the transport needs its authority, and make_session() reads config,
// store and transport. Destruction runs in reverse, so the fixture drops its session before the
// server goes away.
struct Fixture {
  IdentityServer server;
  ProductAuthConfig config = ProductAuthConfig::verlith_development(server.issuer());
  std::shared_ptr<SessionStore> store = session_store();
  std::shared_ptr<BoundedOAuthTransport> transport = BoundedOAuthTransport::create(server.authority());
  std::shared_ptr<ProductAuthSession> session = make_session();

  // Builds a further session over the same store and transport from the configuration as it stands
  // now. Tests use it to play a restarted program, which knows nothing but the stored record, or
  // to take up a config changed after construction.
  std::shared_ptr<ProductAuthSession> make_session() {
    auto made = ProductAuthSession::create(config, store, transport);
    if (!made) throw std::runtime_error("session refused");
    return *made;
  }

  // Runs the whole authorization: begin, let browser_redirect() obtain the redirect from the
  // server, then complete with the same clock value. A failure to begin is handed on as the
  // result, so callers see one error type for both halves. With the default time of 1000 the
  // credential expires at 4600.
  AuthResult<ProductSessionSnapshot> sign_in(std::uint64_t now = 1000) {
    identity_test::ScriptedEntropy entropy(7);
    MaintainedPkce digest;
    auto began = session->begin_authorization("http://127.0.0.1:9/oauth/callback", now, entropy, digest);
    if (!began) return std::unexpected(began.error());
    return session->complete_authorization(browser_redirect(server, began->authorization_url), now);
  }

  // Reads the store directly, past the session, so tests can compare what was persisted with what
  // the session reports. A failed load and an absent record both come back as nullopt.
  std::optional<StoredProductCredential> stored() {
    auto loaded = store->load_active(config.locator);
    return loaded ? *loaded : std::nullopt;
  }
};

// A record as another process might have left it. Its fixed tokens let a test tell it from one
// issued by the server, and its single scope makes it too narrow for the workspace configurations.
StoredProductCredential credential(std::string subject, std::uint64_t expiry, std::uint64_t generation) {
  StoredProductCredential stored;
  stored.subject = std::move(subject);
  stored.display_name = "Ada Lovelace";
  stored.access_token = "at-stored-0001";
  stored.refresh_token = "rt-stored-0001";
  stored.scopes = {"identity.basic"};
  stored.expires_at_epoch_seconds = expiry;
  stored.generation = generation;
  return stored;
}

TEST(ProductOAuthTransport, EndpointsOutsideTheRulesAreNeverSent) {
  IdentityServer server;
  auto transport = BoundedOAuthTransport::create(server.authority());
  const std::string base = server.issuer();
  for (const std::string& endpoint : {"http" + base.substr(5) + "/oauth/token", base + "/oauth/token?x=1",
                                      base + "/oauth/token#f", "https://u@" + base.substr(8) + "/oauth/token",
                                      base + "/oauth/token/" + std::string(2049 - base.size() - 13, 'a'),
                                      std::string("https:opaque")}) {
    auto refreshed = transport->refresh({endpoint, "verlith", base::SecretText("rt-aaaaaaaa")});
    EXPECT_EQ(refreshed.error(), OAuthFailure::NotSent) << endpoint;
  }
  // The addresses were built on a live server, so its empty log backs up the NotSent results: a
  // request that slipped out to it would show here.
  EXPECT_TRUE(server.requests().empty());
  // Nothing listens there: the request cannot have been seen.
  EXPECT_EQ(transport->refresh({"https://127.0.0.1:1/oauth/token", "verlith", base::SecretText("rt-aaaaaaaa")}).error(),
            OAuthFailure::NotSent);
  // A service this client does not trust is never told anything either.
  auto untrusting = BoundedOAuthTransport::create();
  // The endpoint is the valid one; what differs is that this transport was created without the
  // server's authority. The refresh token must not leave before the peer has been accepted.
  EXPECT_EQ(untrusting->refresh({base + "/oauth/token", "verlith", base::SecretText("rt-aaaaaaaa")}).error(),
            OAuthFailure::NotSent);
}

TEST(ProductOAuthTransport, AnswersClassifyByStatusAndBody) {
  Fixture f;
  struct Case {
    const char* fault;
    std::optional<OAuthFailure> failure;  // none: accepted
  };
  // Pairs mark the limits: 65536 body bytes and 64 headers pass, one more of either is
  // Unavailable. Just four refusals say something definite about the grant or client; a redirect,
  // a throttled or failed request and an unreadable success all count as no usable answer.
  const std::vector<Case> cases = {
      {"302", OAuthFailure::Unavailable},          {"invalid_grant", OAuthFailure::InvalidGrant},
      {"invalid_client", OAuthFailure::InvalidClient}, {"revoked", OAuthFailure::Revoked},
      {"other", OAuthFailure::Rejected},           {"401", OAuthFailure::Rejected},
      {"html", OAuthFailure::Unavailable},         {"429", OAuthFailure::Unavailable},
      {"500", OAuthFailure::Unavailable},          {"bearer", OAuthFailure::Unavailable},
      {"fraction", OAuthFailure::Unavailable},     {"no_user", OAuthFailure::Unavailable},
      {"blank_scope", OAuthFailure::Unavailable},  {"body_65537", OAuthFailure::Unavailable},
      {"length_65537", OAuthFailure::Unavailable}, {"headers_65", OAuthFailure::Unavailable},
      {"extra_keys", std::nullopt},                {"body_65536", std::nullopt},
      {"headers_64", std::nullopt},
  };
  ASSERT_TRUE(f.sign_in());
  // A real sign-in supplies a token the service has issued, so the accepted cases can succeed.
  base::SecretText refresh_token(f.stored()->refresh_token);
  for (const Case& test : cases) {
    // The fault name is pasted into the JSON unescaped, so names in the table must not contain
    // quotes or backslashes.
    f.server.control(std::string("{\"token\":\"") + test.fault + "\"}");
    auto refreshed = f.transport->refresh({f.config.token_endpoint, "verlith", refresh_token});
    if (test.failure) {
      // Reading error() from a result that holds a value is undefined, hence an assertion that
      // stops the test here and not an expectation.
      ASSERT_FALSE(refreshed) << test.fault;
      EXPECT_EQ(refreshed.error(), *test.failure) << test.fault;
    } else {
      ASSERT_TRUE(refreshed) << test.fault;
      EXPECT_EQ(refreshed->subject, "subject-0001");
      EXPECT_EQ(refreshed->scopes, std::vector<std::string>{"identity.basic"});
      // An accepted answer brings its own refresh token. Carrying it forward means the following
      // cases and the final revocation present the newest one.
      refresh_token = refreshed->refresh_token;
    }
  }
  f.server.control(R"({"revoke":"none"})");
  EXPECT_TRUE(f.transport->revoke({f.config.revoke_endpoint, "verlith", refresh_token}));
}

TEST(ProductOAuthTransport, ProxiesNamedByTheEnvironmentAreNotUsed) {
  IdentityServer server;
  auto transport = BoundedOAuthTransport::create(server.authority());
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // Port 1 has no listener, so a client that followed any of these variables would fail to connect
  // and could not report InvalidGrant.
  for (const char* name : names) ::setenv(name, "http://127.0.0.1:1", 1);
  server.control(R"({"token":"invalid_grant"})");
  auto refreshed = transport->refresh({server.issuer() + "/oauth/token", "verlith", base::SecretText("rt-aaaaaaaa")});
  // The environment belongs to the whole process, so the names are removed before the checks and
  // cannot reach later tests.
  for (const char* name : names) ::unsetenv(name);
  // The answer came from the service itself, not from a proxy that nothing serves.
  EXPECT_EQ(refreshed.error(), OAuthFailure::InvalidGrant);
  // Exactly one request also shows that the refusal was not followed by a second attempt.
  EXPECT_EQ(server.count("POST /oauth/token"), 1u);
}

TEST(ProductOAuthTransport, RefusalsAreReadFromTheWireBody) {
  // The classification itself, for the statuses the service above cannot mix freely.
  EXPECT_EQ(classify_refusal(400, R"({"error":"invalid_grant","error_description":"x"})"), OAuthFailure::InvalidGrant);
  EXPECT_EQ(classify_refusal(401, R"({"error":"invalid_client"})"), OAuthFailure::InvalidClient);
  EXPECT_EQ(classify_refusal(400, R"({"error":"revoked"})"), OAuthFailure::Revoked);
  // An error code without a meaning of its own still counts as a definite refusal.
  EXPECT_EQ(classify_refusal(403, R"({"error":"anything"})"), OAuthFailure::Rejected);
  // A repeated key makes the body ambiguous, so neither value is believed and the answer counts as
  // Unavailable.
  EXPECT_EQ(classify_refusal(400, R"({"error":"a","error":"b"})"), OAuthFailure::Unavailable);
  // For 429 and 5xx the status outranks the body. This matters because InvalidGrant makes the
  // session delete its stored credential, which a passing overload must not cause.
  EXPECT_EQ(classify_refusal(429, R"({"error":"invalid_grant"})"), OAuthFailure::Unavailable);
  EXPECT_EQ(classify_refusal(503, R"({"error":"invalid_grant"})"), OAuthFailure::Unavailable);
  // The duplicate-key rule holds for successful answers too; otherwise the token used would depend
  // on which copy the parser kept.
  EXPECT_FALSE(read_token_response(R"({"access_token":"a","access_token":"b"})"));
}

TEST(ProductOAuthTransport, StalledServiceEndsWithinTheRequestLimit) {
  Fixture f;
  ASSERT_TRUE(f.sign_in());
  // The limit is lowered to one second so the test ends quickly; the 4 s bound below leaves three
  // seconds of slack for a slow machine.
  f.transport->request_timeout = 1s;
  f.server.control(R"({"token":"stall","stall":5})");
  const auto started = std::chrono::steady_clock::now();
  auto refreshed = f.session->refresh_if_needed(1000, max_u64);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  ASSERT_FALSE(refreshed);
  // A timeout is Unavailable and not NotSent, because the service may already have seen the
  // request.
  EXPECT_EQ(refreshed.error(), ProductAuthError::of(OAuthFailure::Unavailable));
}

TEST(ProductAuthSession, SignInStoresGenerationZeroAndLogoutRevokes) {
  Fixture f;
  auto signed_in = f.sign_in(1000);
  ASSERT_TRUE(signed_in) << to_text(signed_in.error().kind);
  EXPECT_EQ(signed_in->state, ProductSessionState::SignedIn);
  EXPECT_EQ(signed_in->display_name, "Ada Lovelace");
  // Signed in at 1000 with a lifetime of 3600 seconds: 1000 + 3600 = 4600.
  EXPECT_EQ(signed_in->expires_at, 4600u);
  EXPECT_EQ(signed_in->identity->subject, "subject-0001");
  auto stored = f.stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->generation, 0u);
  EXPECT_EQ(f.session->snapshot(), *signed_in);
  // The token form carried the fields in their order, and nothing of their values was logged.
  EXPECT_EQ(f.server.count("POST /oauth/token grant_type,client_id,redirect_uri,code,code_verifier"), 1u);

  // Logout must work locally even when the service fails: the record goes and the state becomes
  // SignedOut, while the undelivered revocation is remembered for a later retry.
  f.server.control(R"({"revoke":"500"})");
  auto out = f.session->logout();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->state, ProductSessionState::SignedOut);
  EXPECT_TRUE(out->revocation_pending);
  EXPECT_FALSE(f.stored());
  f.server.control("{}");
  // True means a pending revocation was delivered; the second call returns false because nothing
  // is left to deliver.
  EXPECT_EQ(f.session->retry_pending_revocation(), true);
  EXPECT_FALSE(f.session->snapshot().revocation_pending);
  EXPECT_EQ(f.session->retry_pending_revocation(), false);
  // Two requests: the failed one from logout and the successful retry. The last retry call sent
  // nothing.
  EXPECT_EQ(f.server.count("POST /oauth/revoke token,client_id"), 2u);
}

TEST(ProductAuthSession, TokenAnswerRules) {
  struct Case {
    std::string control;
    bool accepted;
  };
  // A lifetime must lie between 1 and 86400 seconds. Scopes are compared as a set against those
  // requested, so a repeated name is harmless, while an additional scope or a missing
  // identity.basic is refused.
  const std::vector<Case> cases = {
      {R"({"expires_in":86400})", true},
      {R"({"expires_in":86401})", false},
      {R"({"expires_in":0})", false},
      {R"({"scopes":"identity.basic identity.basic"})", true},
      {R"({"scopes":"identity.basic workspace.directory.read"})", false},
      {R"({"scopes":"workspace.directory.read"})", false},
      {R"({"subject":"short"})", false},
      {R"({"display_name":"ada@example"})", false},
  };
  for (const Case& test : cases) {
    // A new fixture per case keeps a refused sign-in or a stored record from influencing the next
    // one.
    Fixture f;
    f.server.control(test.control);
    auto signed_in = f.sign_in();
    EXPECT_EQ(signed_in.has_value(), test.accepted) << test.control;
    if (!test.accepted) {
      EXPECT_EQ(signed_in.error().kind, ProductAuthError::Kind::InvalidSession) << test.control;
      EXPECT_EQ(f.session->snapshot().interaction, InteractionReason::InvalidSession);
      // An answer that breaks a rule must leave no trace in the store, or a later restore would
      // pick it up.
      EXPECT_FALSE(f.stored());
    }
  }
  // Scopes granted in another order are the same set.
  Fixture wide;
  wide.config = ProductAuthConfig::verlith_development_with_workspace_discovery(wide.server.issuer());
  // The fixture's own session was created from the narrow configuration, so replacing the config
  // takes effect through a new session.
  wide.session = wide.make_session();
  // The two literals are joined into one JSON string; the blank at the end of the first keeps the
  // neighbouring scope names apart.
  wide.server.control(R"({"scopes":"workspace.presence.write identity.basic workspace.directory.read )"
                      R"(workspace.registration.write workspace.device.write"})");
  EXPECT_TRUE(wide.sign_in());
}

TEST(ProductAuthSession, RestoreRefreshesOnlyAnExpiredCredential) {
  Fixture f;
  ASSERT_TRUE(f.sign_in(1000));
  const std::uint64_t expiry = f.stored()->expires_at_epoch_seconds;
  // This prefix counts token requests of either grant type, including the sign-in, so an unchanged
  // count proves that restoring sent nothing.
  const std::size_t before = f.server.count("POST /oauth/token");

  auto early = f.make_session();
  auto restored = early->restore(expiry - 1);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->state, ProductSessionState::SignedIn);
  EXPECT_EQ(f.server.count("POST /oauth/token"), before);

  // Another new session is needed because restore is refused once a session is signed in.
  auto at_expiry = f.make_session();
  // The expiry second itself already counts as expired: 4599 needs no request, 4600 does.
  restored = at_expiry->restore(expiry);
  ASSERT_TRUE(restored);
  EXPECT_EQ(f.server.count("POST /oauth/token grant_type,client_id,refresh_token"), 1u);
  EXPECT_EQ(f.stored()->generation, 1u);
  // Refreshed at 4600, the new token runs to 8200, so it is handed out at 8199 and refused at
  // 8200.
  EXPECT_EQ(at_expiry->access_token(expiry + 3599)->str(), f.stored()->access_token);
  EXPECT_EQ(at_expiry->access_token(expiry + 3600).error().kind, ProductAuthError::Kind::InvalidState);
}

TEST(ProductAuthSession, UnansweredRefreshesBackOffUpToFiveMinutes) {
  Fixture f;
  ASSERT_TRUE(f.sign_in(1000));
  f.server.control(R"({"token":"500"})");
  std::uint64_t now = 2000;
  // The wait doubles from 5 seconds; after 160 the next step would be 320 and is capped at 300.
  // Starting at 2000, the waits add up to 915, so the loop ends at 2915, before the token expires
  // at 4600, and the session can stay SignedIn throughout.
  const std::vector<std::uint64_t> delays = {5, 10, 20, 40, 80, 160, 300, 300};
  for (std::uint64_t delay : delays) {
    auto refreshed = f.session->refresh_if_needed(now, max_u64);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), ProductAuthError::of(OAuthFailure::Unavailable));
    EXPECT_EQ(f.session->retry_not_before_for_testing(), now + delay);
    EXPECT_EQ(f.session->snapshot().state, ProductSessionState::SignedIn);
    // Before the back-off ends nothing is sent.
    const std::size_t sent = f.server.count("POST /oauth/token");
    // One second early the session refuses by itself with NotSent. That call must not lengthen the
    // wait either, or the next round would fail.
    EXPECT_EQ(f.session->refresh_if_needed(now + delay - 1, max_u64).error(), ProductAuthError::of(OAuthFailure::NotSent));
    EXPECT_EQ(f.server.count("POST /oauth/token"), sent);
    now += delay;
  }
  // A margin shorter than the time left needs no request at all.
  f.server.control("{}");
  const std::uint64_t expiry = *f.session->snapshot().expires_at;
  // At 4539 there are 61 seconds left, more than the margin of 60, so the call succeeds without a
  // request and leaves the back-off mark untouched.
  EXPECT_TRUE(f.session->refresh_if_needed(expiry - 61, 60));
  EXPECT_EQ(f.session->retry_not_before_for_testing(), now);
  // Now equals the back-off mark of 2915, and at that exact second a request is allowed again.
  // Success clears the mark, and generation 1 shows that the eight failures wrote nothing.
  ASSERT_TRUE(f.session->refresh_if_needed(now, max_u64));
  EXPECT_EQ(f.session->retry_not_before_for_testing(), 0u);
  EXPECT_EQ(f.stored()->generation, 1u);
}

TEST(ProductAuthSession, RefusedRefreshDeletesAtTheHeldGeneration) {
  struct Case {
    const char* fault;
    InteractionReason reason;
  };
  // A definite refusal ends the session. InvalidGrant and Revoked both surface as Revoked, other
  // refusals as RefreshRejected, and the subject case as InvalidSession. The record is deleted in
  // each of them, unlike after an Unavailable answer.
  for (const Case& test : std::vector<Case>{{"invalid_grant", InteractionReason::Revoked},
                                            {"revoked", InteractionReason::Revoked},
                                            {"invalid_client", InteractionReason::RefreshRejected},
                                            {"other", InteractionReason::RefreshRejected},
                                            {"subject", InteractionReason::InvalidSession}}) {
    Fixture f;
    ASSERT_TRUE(f.sign_in(1000));
    f.server.control(std::string("{\"token\":\"") + test.fault + "\"}");
    auto refreshed = f.session->refresh_if_needed(1000, max_u64);
    ASSERT_FALSE(refreshed) << test.fault;
    EXPECT_EQ(f.session->snapshot().interaction, test.reason) << test.fault;
    EXPECT_EQ(f.session->snapshot().state, ProductSessionState::InteractionRequired);
    EXPECT_FALSE(f.session->snapshot().identity);
    EXPECT_FALSE(f.stored()) << test.fault;
  }
  // Another process stored a newer sign-in meanwhile: it survives and the conflict is reported.
  Fixture f;
  ASSERT_TRUE(f.sign_in(1000));
  auto newer = *f.stored();
  newer.generation = 5;
  // This goes straight to the store, so the session still holds generation 0 while the record is
  // at 5. Its delete, tied to the generation it holds, must then miss.
  ASSERT_TRUE(f.store->commit(f.config.locator, CommitMode::Replace, 0, newer));
  f.server.control(R"({"token":"invalid_grant"})");
  ASSERT_FALSE(f.session->refresh_if_needed(1000, max_u64));
  EXPECT_EQ(f.session->snapshot().interaction, InteractionReason::StoreConflict);
  EXPECT_EQ(f.stored()->generation, 5u);
}

TEST(ProductAuthSession, ExhaustedGenerationEndsTheSession) {
  Fixture f;
  ASSERT_TRUE(f.sign_in(100));
  auto last = *f.stored();
  // The record is expired at 1000, so restoring has to refresh, yet no generation follows the
  // maximum: adding one would wrap to 0 and make the new record look older than the old. The
  // session ends and the record is removed.
  last.generation = max_u64;
  last.expires_at_epoch_seconds = 500;
  ASSERT_TRUE(f.store->commit(f.config.locator, CommitMode::Replace, 0, last));
  auto restored = f.make_session()->restore(1000);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind, ProductAuthError::Kind::InvalidSession);
  EXPECT_FALSE(f.stored());
}

TEST(ProductAuthSession, CompletionAdoptsTheSameAccountStoredMeanwhile) {
  for (const bool same_account : {true, false}) {
    Fixture f;
    identity_test::ScriptedEntropy entropy(3);
    MaintainedPkce digest;
    auto began = f.session->begin_authorization("http://127.0.0.1:9/oauth/callback", 1000, entropy, digest);
    ASSERT_TRUE(began);
    const std::string redirect = browser_redirect(f.server, began->authorization_url);
    auto other = credential(same_account ? "subject-0001" : "subject-0002", 999999, 0);
    // The record appears after the redirect was obtained but before completion, which is the
    // moment a second process could win. Create fits because nothing has been stored yet.
    ASSERT_TRUE(f.store->commit(f.config.locator, CommitMode::Create, 0, other));
    auto completed = f.session->complete_authorization(redirect, 1000);
    if (same_account) {
      ASSERT_TRUE(completed);
      // Both values come from the stored record; the sign-in's own answer would have given an
      // expiry of 4600 and another token.
      EXPECT_EQ(completed->expires_at, 999999u);
      EXPECT_EQ(f.session->access_token(1000)->str(), "at-stored-0001");
    } else {
      ASSERT_FALSE(completed);
      // A different account is never taken over silently: completion fails and the session reports
      // the conflict.
      EXPECT_EQ(completed.error(), ProductAuthError::of(ProductStoreError::Conflict));
      EXPECT_EQ(f.session->snapshot().interaction, InteractionReason::StoreConflict);
    }
  }
}

TEST(ProductAuthSession, OperationsOutsideTheirStatesAreRefused) {
  Fixture f;
  const auto invalid = ProductAuthError::of(ProductAuthError::Kind::InvalidState);
  EXPECT_EQ(f.session->complete_authorization("http://127.0.0.1:9/oauth/callback?code=a&state=b", 1000).error(),
            invalid);
  // A session that never signed in has nothing to log out, refresh or recover; cancelling differs
  // by returning false and not an error.
  EXPECT_EQ(f.session->logout().error(), invalid);
  EXPECT_EQ(f.session->recover_for_reauthorization(1000).error(), invalid);
  EXPECT_EQ(f.session->refresh_if_needed(1000, 0).error(), invalid);
  EXPECT_FALSE(f.session->cancel_authorization());
  ASSERT_TRUE(f.sign_in());
  identity_test::ScriptedEntropy entropy;
  MaintainedPkce digest;
  // From SignedIn neither a new authorization nor a restore may start, as either could replace the
  // credential in use.
  EXPECT_EQ(f.session->begin_authorization("http://127.0.0.1:9/oauth/callback", 1000, entropy, digest).error(), invalid);
  EXPECT_EQ(f.session->recover_for_reauthorization(1000).error(), invalid);
  EXPECT_EQ(f.session->restore(1000).error(), invalid);

  Fixture g;
  ASSERT_TRUE(g.session->begin_authorization("http://127.0.0.1:9/oauth/callback", 1000, entropy, digest));
  EXPECT_EQ(g.session->snapshot().state, ProductSessionState::Authorizing);
  // The first cancel consumes the pending authorization and returns to SignedOut; the second finds
  // none and returns false.
  EXPECT_TRUE(g.session->cancel_authorization());
  EXPECT_FALSE(g.session->cancel_authorization());
  EXPECT_EQ(g.session->snapshot().state, ProductSessionState::SignedOut);
}

TEST(ProductAuthSession, RestoreAsksForTheScopeUpgradeAndKeepsTheRecord) {
  Fixture f;
  // The record is written without a sign-in and holds identity.basic alone. The wider
  // configuration finds it because both share the same locator.
  ASSERT_TRUE(f.store->commit(f.config.locator, CommitMode::Create, 0, credential("subject-0001", 99999, 0)));
  f.config = ProductAuthConfig::verlith_development_with_workspace_discovery(f.server.issuer());
  auto wide = f.make_session();
  auto restored = wide->restore(1000);
  // Needing more scopes is an ordinary result and not an error: the caller reads the reason from
  // the snapshot, and the record stays until recovery is requested.
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->state, ProductSessionState::InteractionRequired);
  EXPECT_EQ(restored->interaction, InteractionReason::ScopeUpgrade);
  EXPECT_TRUE(f.stored());
  // Recovery removes the outdated record and leaves the session signed out.
  auto recovered = wide->recover_for_reauthorization(1000);
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->state, ProductSessionState::SignedOut);
  EXPECT_FALSE(f.stored());
}

}  // namespace

}  // namespace product_auth_session_test
