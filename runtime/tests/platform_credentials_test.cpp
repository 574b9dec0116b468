// The credential vault and the product credential store over the session backend: the rules that
// do not depend on where values are kept.

#include "platform_credentials/platform_credentials.hpp"
#include "platform_credentials/product_credential_store.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace platform_credentials_test {

namespace {

using namespace platform_credentials;
using product_login::CommitMode;
using product_login::ProductStoreError;
using Error = CredentialVaultError;
using SessionVault = CredentialVault<SessionCredentialBackend>;

// The length comes from the view, so a std::string with zero bytes passes whole, whereas a bare
// literal would end at its first zero. That is why the headers below are built with an explicit
// length.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string as_text(const base::SecretBytes& value) { return std::string(value.begin(), value.end()); }

// A failed claim throws because the ASSERT macros work only in functions returning void. Two
// vaults of one scope cannot live at once, so a caller must drop the first before it claims the
// same name again.
SessionVault claim(std::string scope = "vault-test") {
  auto vault = SessionVault::claim(std::move(scope), SessionCredentialBackend());
  if (!vault) throw std::runtime_error("claim failed");
  return std::move(*vault);
}

const CredentialKey key{CredentialKind::Device, "device-key"};

// Stores straight through the backend, past the envelope and the revision check, so that a test
// can plant values the vault would never write. A failed ASSERT leaves this helper only, not the
// test that called it.
void put_raw(SessionVault& vault, const CredentialKey& at, std::string_view stored) {
  ASSERT_TRUE(vault.backend().store(vault.target(at), bytes(stored)));
}

// Scope and key are written as two hex digits per byte: "ab" is 6162 and "x" is 78. The byte 0xff
// must give ff, which fails if a signed char is widened with its sign. An empty key leaves the
// final dot with nothing after it.
TEST(CredentialVault, TargetNamesScopeKindAndKeyInHex) {
  EXPECT_EQ(target("ab", {CredentialKind::Product, "x"}), "Morvane.Deskloom.credential.v2.6162.product.78");
  EXPECT_EQ(target("s", {CredentialKind::Voice, "\xff"}), "Morvane.Deskloom.credential.v2.73.voice.ff");
  EXPECT_EQ(claim("ab").target({CredentialKind::Device, ""}), "Morvane.Deskloom.credential.v2.6162.device.");
}

TEST(CredentialVault, ScopeNameRuleLeavesTheOwnerSetUnchanged) {
  const std::string longest(64, 'a');
  {
    auto vault = SessionVault::claim(longest, SessionCredentialBackend());
    ASSERT_TRUE(vault);
  }
  // One character over the limit, no characters, and two characters outside the permitted set.
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a/b"), std::string("a b")}) {
    auto vault = SessionVault::claim(bad, SessionCredentialBackend());
    ASSERT_FALSE(vault) << bad;
    EXPECT_EQ(vault.error(), Error::InvalidName) << bad;
  }
  // This is a literal name and not a pattern: it holds letters, digits and each of the marks - . :
  // _ at least once.
  EXPECT_TRUE(SessionVault::claim("A-Za-z0-9.:_", SessionCredentialBackend()));
  // The 64-character scope was released when its vault went; the refused ones never entered.
  EXPECT_TRUE(SessionVault::claim(longest, SessionCredentialBackend()));
}

TEST(CredentialVault, AScopeIsOwnedOncePerProcessUntilReleased) {
  auto first = SessionVault::claim("owned-once", SessionCredentialBackend());
  ASSERT_TRUE(first);
  auto second = SessionVault::claim("owned-once", SessionCredentialBackend());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), Error::AlreadyOwned);
  EXPECT_TRUE(SessionVault::claim("owned-twice", SessionCredentialBackend())) << "another scope is free";
  // Moving the vault keeps the scope owned; dropping it frees the scope.
  std::optional<SessionVault> moved(std::move(*first));
  // The moved-from vault in first is still alive here and is destroyed at the end of the test;
  // neither may release a scope that now belongs to moved.
  EXPECT_EQ(SessionVault::claim("owned-once", SessionCredentialBackend()).error(), Error::AlreadyOwned);
  moved.reset();
  EXPECT_TRUE(SessionVault::claim("owned-once", SessionCredentialBackend()));
}

TEST(CredentialVault, ConcurrentClaimsOfOneScopeLetExactlyOneWin) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> won{0};
    // Holds the winning vault until the round ends. If it were dropped in its thread, the scope
    // would be free again and a later thread could rightly win too, making the count of one
    // unreliable.
    std::vector<SessionVault> winners;
    std::mutex winners_mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        auto vault = SessionVault::claim("contested", SessionCredentialBackend());
        if (!vault) return;
        ++won;
        std::lock_guard lock(winners_mutex);
        winners.push_back(std::move(*vault));
      });
    }
    // All threads end before the count is read and before the winners go, which frees the scope
    // for the next round.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(won.load(), 1);
  }
}

TEST(CredentialVault, CompareExchangeWithNothingStored) {
  // The first write may carry any revision, including zero and the largest 64-bit value, since
  // there is nothing it must exceed.
  for (std::uint64_t generation : {0ULL, 1ULL, ~0ULL}) {
    auto vault = claim();
    EXPECT_TRUE(vault.compare_exchange(key, std::nullopt, generation, bytes("v"))) << generation;
    EXPECT_EQ((*vault.read(key))->revision, generation);
  }
  auto vault = claim();
  // Expecting revision 0 differs from expecting nothing: 0 names a stored value, and none is
  // there.
  EXPECT_EQ(vault.compare_exchange(key, 0, 1, bytes("v")).error(), Error::Conflict);
  // The star takes the optional out of the result; the optional is empty when the key has no
  // value.
  EXPECT_FALSE(*vault.read(key)) << "a refused write stores nothing";
}

TEST(CredentialVault, CompareExchangeAtGenerationFive) {
  struct Case {
    std::optional<std::uint64_t> expected;
    std::uint64_t next;
    bool written;
  };
  // A write needs the expected revision to equal the stored 5 and the next one to be greater. Gaps
  // are allowed, so 5 to the maximum passes, while 5 to 5 does not advance. With no expected
  // revision the call means "create", which a stored value refuses.
  for (const Case& c : {Case{5, 6, true}, Case{5, ~0ULL, true}, Case{5, 5, false}, Case{5, 4, false},
                        Case{4, 6, false}, Case{6, 7, false}, Case{std::nullopt, 6, false}}) {
    // The vault of the previous case is gone by now, so the scope can be claimed again and starts
    // without a value.
    auto vault = claim();
    ASSERT_TRUE(vault.compare_exchange(key, std::nullopt, 5, bytes("five")));
    auto result = vault.compare_exchange(key, c.expected, c.next, bytes("next"));
    const auto stored = *vault.read(key);
    if (c.written) {
      EXPECT_TRUE(result) << c.next;
      EXPECT_EQ(stored->revision, c.next);
      EXPECT_EQ(as_text(stored->secret), "next");
    } else {
      // The 99 appears only in the failure message, in place of an absent expected revision.
      ASSERT_FALSE(result) << c.expected.value_or(99) << " -> " << c.next;
      EXPECT_EQ(result.error(), Error::Conflict);
      EXPECT_EQ(stored->revision, 5u);
      EXPECT_EQ(as_text(stored->secret), "five");
    }
  }
}

TEST(CredentialVault, PayloadBoundsAndTheHeaderForm) {
  auto vault = claim();
  // A payload holds 1 to 65536 bytes; both refusals leave the key without a value.
  EXPECT_EQ(vault.compare_exchange(key, std::nullopt, 1, {}).error(), Error::InvalidSize);
  EXPECT_EQ(vault.compare_exchange(key, std::nullopt, 1, std::vector<std::uint8_t>(65537, 'p')).error(),
            Error::InvalidSize);
  EXPECT_FALSE(*vault.read(key));
  // Each byte of this revision is different, so the header comparison below also proves the byte
  // order, most significant first.
  ASSERT_TRUE(vault.compare_exchange(key, std::nullopt, 0x0102030405060708ULL, std::vector<std::uint8_t>(65536, 'p')));
  auto observed = *vault.load_observed(key);
  ASSERT_TRUE(observed);
  EXPECT_EQ(observed->target, vault.target(key));
  // 65536 payload bytes after a 13-byte header: four letters, one version byte and eight revision
  // bytes.
  ASSERT_EQ(observed->bytes.size(), 65549u);
  EXPECT_EQ(std::string(observed->bytes.begin(), observed->bytes.begin() + 13),
            std::string("MVCR\x01\x01\x02\x03\x04\x05\x06\x07\x08", 13));
  EXPECT_EQ((*vault.read(key))->secret.size(), 65536u);
}

TEST(CredentialVault, DecodesTheStoredForms) {
  struct Case {
    std::string stored;
    std::optional<std::uint64_t> revision;  // none: Corrupt
    std::string secret;
  };
  // The length 13 is given because the literal holds zero bytes, at which a plain conversion would
  // stop. The last byte makes the revision 7.
  const std::string header_seven = std::string("MVCR\x01\0\0\0\0\0\0\0\x07", 13);
  // Besides the binary form, two JSON forms are read: an object, with its members in any order and
  // unknown ones ignored, and an array of revision and bytes. The secret is a list of numbers from
  // 0 to 255, so [104,105] is "hi" and 256 is refused. A repeated member, text after the end, and
  // an empty secret are refused as well.
  const std::vector<Case> cases = {
      {header_seven + "x", 7, "x"},
      {header_seven, std::nullopt, ""},                                  // 13 bytes: no payload
      {std::string("MVCR\x02", 5) + std::string(9, '\0') + "x", std::nullopt, ""},  // another version
      {"MVCR\x01", std::nullopt, ""},
      {R"({"revision":3,"secret":[104,105]})", 3, "hi"},
      {R"({"secret":[104],"revision":3,"note":"x"})", 3, "h"},
      {R"([4,[0,255]])", 4, std::string("\0\xff", 2)},
      {R"({"revision":3,"secret":[]})", std::nullopt, ""},
      {R"({"secret":[1]})", std::nullopt, ""},
      {R"({"revision":3})", std::nullopt, ""},
      {R"({"revision":-1,"secret":[1]})", std::nullopt, ""},
      {R"({"revision":1.5,"secret":[1]})", std::nullopt, ""},
      {R"({"revision":1,"secret":[256]})", std::nullopt, ""},
      {R"({"revision":1,"revision":2,"secret":[1]})", std::nullopt, ""},
      {R"({"revision":1,"secret":[1]} x)", std::nullopt, ""},
      {R"([1])", std::nullopt, ""},
      {"not json", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto decoded = decode_envelope(bytes(c.stored));
    if (!c.revision) {
      ASSERT_FALSE(decoded) << c.stored;
      EXPECT_EQ(decoded.error(), Error::Corrupt) << c.stored;
      continue;
    }
    ASSERT_TRUE(decoded) << c.stored;
    EXPECT_EQ(decoded->revision, *c.revision);
    EXPECT_EQ(as_text(decoded->secret), c.secret);
  }
  EXPECT_FALSE(decode_envelope(std::vector<std::uint8_t>(131073, ' ')));
  // The binary form keeps the limit that writing has: 65536 payload bytes decode, and one more
  // does not.
  EXPECT_TRUE(decode_envelope(bytes(header_seven + std::string(65536, 'p'))));
  EXPECT_FALSE(decode_envelope(bytes(header_seven + std::string(65537, 'p'))));
}

TEST(CredentialVault, AnUndecodableValueIsNeverOverwritten) {
  auto vault = claim();
  // The letters are right but the version byte is 2, so the value looks like an envelope and still
  // cannot be decoded.
  const std::string broken = std::string("MVCR\x02", 5) + std::string(9, '\0') + "x";
  put_raw(vault, key, broken);
  EXPECT_EQ(vault.read(key).error(), Error::Corrupt);
  // The stored value must decode before its revision can be compared, so the answer is Corrupt
  // whether the caller expects nothing or revision 0. Reporting Conflict would hide that the value
  // is unreadable.
  EXPECT_EQ(vault.compare_exchange(key, std::nullopt, 1, bytes("new")).error(), Error::Corrupt);
  EXPECT_EQ(vault.compare_exchange(key, 0, 1, bytes("new")).error(), Error::Corrupt);
  // load_observed returns the raw bytes without decoding them, which makes it usable on a broken
  // value.
  EXPECT_EQ(as_text((*vault.load_observed(key))->bytes), broken);
}

// ---------------------------------------------------------------------------------------------
// The product credential store.

using SessionStore = PlatformProductCredentialStore<SessionCredentialBackend>;

product_login::ProductSessionLocator locator() { return {"https://id.example", "desk", "prod"}; }

// The generation also goes into the access token, so credentials of two generations differ in more
// than their number.
product_login::StoredProductCredential credential(std::uint64_t generation) {
  return {"subject-1234", "Ada", "access-" + std::to_string(generation), "refresh-token-1",
          {"identity.basic", "devices"}, 1'900'000'000, generation};
}

// The scope is fixed, so only one such store can be alive at a time; a second one would throw in
// claim.
SessionStore session_store() { return SessionStore(claim("product-login-test")); }

// On an unexpected success the EXPECT has already failed the test, and the Unavailable returned is
// only a filler that avoids asking a successful result for its error.
template <class T>
ProductStoreError failure_of(const product_login::StoreResult<T>& result) {
  EXPECT_FALSE(result);
  return result ? ProductStoreError::Unavailable : result.error();
}

TEST(ProductCredentialStore, AnEmptyStore) {
  SessionStore store = session_store();
  EXPECT_EQ(store.support(), (product_login::StoreSupport{.persistent = false, .session_only = true}));
  EXPECT_EQ(store.storage(), ChosenStorage::Session);
  EXPECT_FALSE(*store.load_active(locator()));
  EXPECT_TRUE(std::holds_alternative<product_login::MissingProductCredential>(*store.inspect(locator())));
  // Generation 0 does not stand for "nothing stored": deleting an absent record is a conflict.
  EXPECT_EQ(failure_of(store.delete_(locator(), 0)), ProductStoreError::Conflict);
  EXPECT_EQ(failure_of(store.recover(locator(), {store.vault_for_testing().target({CredentialKind::Product, "x"}),
                                                 base::secret_bytes("x")})),
            ProductStoreError::Conflict);
}

TEST(ProductCredentialStore, CommitsByGeneration) {
  SessionStore store = session_store();
  // The first record keeps the generation its credential carries, here 4; it need not start at 0
  // or 1.
  ASSERT_TRUE(store.commit(locator(), CommitMode::Create, 0, credential(4)));
  EXPECT_EQ(**store.load_active(locator()), credential(4));
  // Create refuses any existing record, however much higher the new generation is. The next two
  // calls fail for other reasons: 4 to 4 does not advance, and 3 is not the stored generation.
  EXPECT_EQ(failure_of(store.commit(locator(), CommitMode::Create, 0, credential(9))), ProductStoreError::Conflict);
  EXPECT_EQ(failure_of(store.commit(locator(), CommitMode::Replace, 4, credential(4))), ProductStoreError::Conflict);
  EXPECT_EQ(failure_of(store.commit(locator(), CommitMode::Replace, 3, credential(5))), ProductStoreError::Conflict);
  ASSERT_TRUE(store.commit(locator(), CommitMode::Replace, 4, credential(5)));
  EXPECT_EQ(**store.load_active(locator()), credential(5));

  const product_login::ProductSessionLocator other{"https://id.example", "desk", "staging"};
  EXPECT_FALSE(*store.load_active(other)) << "each locator has its own record";

  // Deletion also needs the current generation, so a caller that last saw 4 cannot remove the 5
  // written since.
  EXPECT_EQ(failure_of(store.delete_(locator(), 4)), ProductStoreError::Conflict);
  EXPECT_TRUE(*store.load_active(locator()));
  ASSERT_TRUE(store.delete_(locator(), 5));
  EXPECT_FALSE(*store.load_active(locator()));
  // Deletion leaves no memory of generation 5 behind, so a new record may begin at 0.
  EXPECT_TRUE(store.commit(locator(), CommitMode::Create, 0, credential(0)));
}

TEST(ProductCredentialStore, RecordJsonFormAndTheFormsItReads) {
  SessionStore store = session_store();
  ASSERT_TRUE(store.commit(locator(), CommitMode::Create, 0, credential(2)));
  // The same key the store derives from the locator, which lets the test look beneath the store at
  // what the vault holds.
  const CredentialKey product{CredentialKind::Product, *product_key(locator())};
  auto stored = *store.vault_for_testing().read(product);
  // The text is compared whole, so the order of the members counts. Expiry comes before the scopes
  // here, although the struct's initialisers put the scopes first.
  EXPECT_EQ(as_text(stored->secret),
            R"({"subject":"subject-1234","display_name":"Ada","access_token":"access-2",)"
            R"("refresh_token":"refresh-token-1","expires_at_epoch_seconds":1900000000,)"
            R"("scopes":["identity.basic","devices"],"generation":2})");

  // Reading is looser than writing: members may come in any order with unknown ones beside them,
  // or as an array whose positions follow the order of the written form.
  const std::vector<std::string> readable = {
      R"({"generation":7,"scopes":["s"],"expires_at_epoch_seconds":1,"refresh_token":"r","access_token":"a",)"
      R"("display_name":"d","subject":"u","extra":true})",
      R"(["u","d","a","r",1,["s"],7])",
  };
  for (const std::string& payload : readable) {
    auto record = read_product_record(bytes(payload));
    ASSERT_TRUE(record) << payload;
    EXPECT_EQ(*record, (product_login::StoredProductCredential{"u", "d", "a", "r", {"s"}, 1, 7}));
  }
}

TEST(ProductCredentialStore, UnreadableRecordsInspectAsCorrupt) {
  const std::string good_record =
      R"({"subject":"u","display_name":"d","access_token":"a","refresh_token":"r",)"
      R"("expires_at_epoch_seconds":1,"scopes":[],"generation":3})";
  // Revision 3, matching the generation in good_record; the two must agree for a record to be
  // read.
  const std::string header_three = std::string("MVCR\x01\0\0\0\0\0\0\0\x03", 13);
  const CredentialKey product{CredentialKind::Product, *product_key(locator())};
  // In all but the last value the envelope decodes and the fault lies in the record: a generation
  // of 4 under a header of 3, a missing member, a negative expiry, and a byte after the JSON.
  const std::vector<std::string> corrupt_values = {
      header_three + R"({"subject":"u","display_name":"d","access_token":"a","refresh_token":"r",)"
                     R"("expires_at_epoch_seconds":1,"scopes":[],"generation":4})",  // generations differ
      header_three + R"({"subject":"u","access_token":"a","refresh_token":"r",)"
                     R"("expires_at_epoch_seconds":1,"scopes":[],"generation":3})",  // no display name
      header_three + R"({"subject":"u","display_name":"d","access_token":"a","refresh_token":"r",)"
                     R"("expires_at_epoch_seconds":-1,"scopes":[],"generation":3})",
      header_three + good_record + "x",
      "not an envelope",
  };
  for (const std::string& value : corrupt_values) {
    SessionStore store = session_store();
    put_raw(store.vault_for_testing(), product, value);
    EXPECT_EQ(failure_of(store.load_active(locator())), ProductStoreError::Corrupt) << value;
    auto inspected = store.inspect(locator());
    ASSERT_TRUE(inspected);
    // Inspection succeeds on a corrupt record and hands back the target with the raw bytes, which
    // recover later needs to remove exactly that value.
    auto* recovery = std::get_if<product_login::CorruptProductCredentialRecovery>(&*inspected);
    ASSERT_TRUE(recovery) << value;
    EXPECT_EQ(recovery->target(), store.vault_for_testing().target(product));
    EXPECT_EQ(as_text(recovery->observed()), value);
    // With a readable envelope the vault finds a revision where Create expects none, and answers
    // Conflict without looking at the record. Without one, decoding fails first and the answer is
    // Corrupt.
    EXPECT_EQ(failure_of(store.commit(locator(), CommitMode::Create, 0, credential(1))),
              value.starts_with("MVCR") ? ProductStoreError::Conflict : ProductStoreError::Corrupt)
        << value;
    EXPECT_EQ(as_text((*store.vault_for_testing().load_observed(product))->bytes), value) << "kept as it was";
  }
  // The counterpart of the first corrupt value: only the generation differs, which shows that the
  // mismatch alone caused the refusal there.
  SessionStore store = session_store();
  put_raw(store.vault_for_testing(), product, header_three + good_record);
  EXPECT_EQ((*store.load_active(locator()))->generation, 3u) << "the same record with equal generations reads";
}

TEST(ProductCredentialStore, AnUndecodableValueIsNeitherOverwrittenNorDeleted) {
  SessionStore store = session_store();
  const CredentialKey product{CredentialKind::Product, *product_key(locator())};
  const std::string broken = std::string("MVCR\x02", 5) + std::string(9, '\0') + "x";
  put_raw(store.vault_for_testing(), product, broken);
  // All three calls must decode the envelope to learn the stored generation, so none of them gets
  // as far as writing or deleting.
  EXPECT_EQ(failure_of(store.commit(locator(), CommitMode::Create, 0, credential(1))), ProductStoreError::Corrupt);
  EXPECT_EQ(failure_of(store.commit(locator(), CommitMode::Replace, 0, credential(1))), ProductStoreError::Corrupt);
  EXPECT_EQ(failure_of(store.delete_(locator(), 0)), ProductStoreError::Corrupt);
  EXPECT_EQ(as_text((*store.vault_for_testing().load_observed(product))->bytes), broken);
}

TEST(ProductCredentialStore, RecoverRemovesExactlyTheObservedValue) {
  const CredentialKey product{CredentialKind::Product, *product_key(locator())};
  // std::get throws if the store did not report corruption, so a wrong setup fails the test
  // instead of going on with an empty recovery.
  auto inspect_corrupt = [](SessionStore& store) {
    auto inspected = store.inspect(locator());
    return std::move(std::get<product_login::CorruptProductCredentialRecovery>(*inspected));
  };
  {
    SessionStore store = session_store();
    put_raw(store.vault_for_testing(), product, "broken");
    auto recovery = inspect_corrupt(store);
    EXPECT_TRUE(store.recover(locator(), std::move(recovery)));
    EXPECT_FALSE(*store.load_active(locator()));
    EXPECT_TRUE(store.commit(locator(), CommitMode::Create, 0, credential(1))) << "a new sign-in saves again";
  }
  {
    SessionStore store = session_store();
    put_raw(store.vault_for_testing(), product, "broken");
    auto recovery = inspect_corrupt(store);
    // Same length, one letter changed: the bytes themselves must be compared. It stands for a
    // value written between inspection and recovery, which must survive.
    put_raw(store.vault_for_testing(), product, "brokeN");
    EXPECT_EQ(failure_of(store.recover(locator(), std::move(recovery))), ProductStoreError::Conflict);
    EXPECT_EQ(as_text((*store.vault_for_testing().load_observed(product))->bytes), "brokeN");
    put_raw(store.vault_for_testing(), product, "broken!");
    // Six observed bytes against seven stored ones. A comparison running only to the shorter
    // length would match and delete the wrong value.
    product_login::CorruptProductCredentialRecovery prefix(store.vault_for_testing().target(product),
                                                           base::secret_bytes("broken"));
    EXPECT_EQ(failure_of(store.recover(locator(), std::move(prefix))), ProductStoreError::Conflict)
        << "a shorter observation is not the value";
  }
  {
    SessionStore store = session_store();
    put_raw(store.vault_for_testing(), product, "broken");
    auto recovery = inspect_corrupt(store);
    // The recovery carries the target of the first locator, so it cannot be used through another
    // one, and the broken value stays.
    const product_login::ProductSessionLocator other{"https://id.example", "desk", "staging"};
    EXPECT_EQ(failure_of(store.recover(other, std::move(recovery))), ProductStoreError::Conflict);
    EXPECT_TRUE((*store.vault_for_testing().load_observed(product)).has_value());
  }
}

TEST(ProductCredentialStore, SizeAndNameLimits) {
  SessionStore store = session_store();
  product_login::ProductSessionLocator longest{std::string(2000, 'i'), std::string(40, 'c'), std::string(7, 'e')};
  // 2000 + 40 + 7 = 2047 characters is the longest locator accepted. One more is refused by all
  // four operations below, as Unavailable.
  ASSERT_EQ(longest.issuer.size() + longest.client_id.size() + longest.environment.size(), 2047u);
  EXPECT_TRUE(store.commit(longest, CommitMode::Create, 0, credential(1)));
  EXPECT_TRUE(*store.load_active(longest));
  product_login::ProductSessionLocator too_long = longest;
  too_long.environment += 'e';
  EXPECT_EQ(failure_of(store.load_active(too_long)), ProductStoreError::Unavailable);
  EXPECT_EQ(failure_of(store.inspect(too_long)), ProductStoreError::Unavailable);
  EXPECT_EQ(failure_of(store.commit(too_long, CommitMode::Create, 0, credential(1))), ProductStoreError::Unavailable);
  EXPECT_EQ(failure_of(store.delete_(too_long, 1)), ProductStoreError::Unavailable);

  // The record's JSON is exactly 65536 bytes with this access token; one more byte is refused.
  auto sized = credential(1);
  sized.access_token.clear();
  // Measured with an empty token. Each 't' then adds exactly one byte, as it needs no escape in
  // JSON, so the token fills the record to the limit.
  const std::size_t base_size = write_product_record(sized)->size();
  sized.access_token.assign(65536 - base_size, 't');
  const product_login::ProductSessionLocator fresh{"i", "c", "sized"};
  EXPECT_TRUE(store.commit(fresh, CommitMode::Create, 0, sized));
  sized.access_token += 't';
  // The generation advances properly, so size is the only ground for refusal. Both 1 and 2 have
  // one digit, which keeps the record exactly one byte over.
  sized.generation = 2;
  EXPECT_EQ(failure_of(store.commit(fresh, CommitMode::Replace, 1, sized)), ProductStoreError::Unavailable);
  EXPECT_EQ((*store.load_active(fresh))->generation, 1u) << "nothing was written";

  auto not_utf8 = credential(1);
  // The byte 0xff cannot occur in UTF-8, so this name has no valid JSON form and the commit fails
  // before anything is stored.
  not_utf8.display_name = "\xff";
  EXPECT_EQ(failure_of(store.commit({"i", "c", "utf8"}, CommitMode::Create, 0, not_utf8)),
            ProductStoreError::Corrupt);
}

// A session backend that throws when told to, standing in for an operation that fails abruptly.
struct ThrowingBackend : SessionCredentialBackend {
  // Shared, because the backend is moved into the vault: the test keeps a copy of the pointer and
  // can still switch the failure on and off.
  std::shared_ptr<bool> throw_now = std::make_shared<bool>(false);
  // The vault and store are instantiated with ThrowingBackend itself, so their loads come here
  // first.
  VaultResult<std::optional<base::SecretBytes>> load(std::string_view target) {
    if (*throw_now) throw std::runtime_error("abrupt failure");
    return SessionCredentialBackend::load(target);
  }
};

TEST(ProductCredentialStore, AnOperationThatFailsAbruptlyBreaksTheStore) {
  ThrowingBackend backend;
  auto throw_now = backend.throw_now;
  auto vault = CredentialVault<ThrowingBackend>::claim("broken-mutex", std::move(backend));
  ASSERT_TRUE(vault);
  PlatformProductCredentialStore<ThrowingBackend> store(std::move(*vault));
  ASSERT_TRUE(store.commit(locator(), CommitMode::Create, 0, credential(1)));
  *throw_now = true;
  // The exception does not reach the caller; it comes out as Unavailable.
  EXPECT_EQ(failure_of(store.load_active(locator())), ProductStoreError::Unavailable);
  *throw_now = false;
  // The backend works again, yet the store goes on refusing. An operation cut short may have left
  // its state half changed, so one such failure closes the store for reads and writes alike.
  EXPECT_EQ(failure_of(store.load_active(locator())), ProductStoreError::Unavailable);
  EXPECT_EQ(failure_of(store.commit(locator(), CommitMode::Replace, 1, credential(2))), ProductStoreError::Unavailable);
  EXPECT_EQ(failure_of(store.delete_(locator(), 1)), ProductStoreError::Unavailable);
  EXPECT_EQ(failure_of(store.inspect(locator())), ProductStoreError::Unavailable);
  // The owner set is not broken with it: other scopes are claimed and released as before.
  EXPECT_TRUE(SessionVault::claim("after-broken", SessionCredentialBackend()));
}

TEST(ProductCredentialStore, OperationsFromManyThreadsStaySerialised) {
  SessionStore store = session_store();
  ASSERT_TRUE(store.commit(locator(), CommitMode::Create, 0, credential(0)));
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  // Four threads make 50 attempts each, so at most 200 writes succeed. When two threads load the
  // same generation, only the first commit fits; the other gets a conflict and is not counted.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto current = store.load_active(locator());
        if (!current || !*current) continue;
        const std::uint64_t seen = (*current)->generation;
        if (store.commit(locator(), CommitMode::Replace, seen, credential(seen + 1))) ++written;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The record began at generation 0 and each counted write added one, so the two numbers must
  // agree. A lost update would leave the generation below the count.
  EXPECT_EQ((*store.load_active(locator()))->generation, static_cast<std::uint64_t>(written.load()))
      << "every successful write advanced the generation by exactly one";
}

}  // namespace

}  // namespace platform_credentials_test
