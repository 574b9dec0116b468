/*
 * Checks the device signing key at three levels: the binary key document, the JSON payload that
 * wraps it for storage, and the store that hands one identity to one owner per profile. The first
 * two levels work on bytes in memory. The last runs against a private keyring bus and a temporary
 * lock folder, first inside this process and then through helper processes, because outliving a
 * process and excluding another one cannot be shown from a single process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.hpp"
#include "base/signature.hpp"
#include "secret_service_test_support.hpp"
#include "workspace_discovery_persistence/device_identity.hpp"

namespace discovery_identity_test {

namespace identity_store = workspace_discovery_persistence;
using namespace secret_service_test;

namespace {

std::vector<std::uint8_t> bytes_of(const base::SecretBytes& s) { return {s.begin(), s.end()}; }

// A comma goes before each element except the first, so the bytes 1 and 2 give [1,2] and an empty
// vector gives [].
std::string json_bytes(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

}  // namespace

TEST(WorkspaceDiscoveryIdentity, TheKeyDocumentIsReadOnlyInItsOneStrictForm) {
  auto pair = base::ed25519_generate();
  ASSERT_TRUE(pair);
  const auto good = bytes_of(base::ed25519_pkcs8_write(*pair));
  // The offsets in the table rely on this size: the public key starts at 51, and 51 + 32 = 83 is
  // the end of the document.
  ASSERT_EQ(good.size(), 83u);
  auto other = base::ed25519_generate();
  ASSERT_TRUE(other);

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    bool read;
  };
  // The outer length must match the size: 83 bytes less the two leading ones is 81, or 0x51, so
  // 0x52 is one too many. The last row leaves every length and tag intact, so it can only be
  // refused by comparing the public key with the private one.
  const std::vector<Case> cases = {
      {"as written", [](auto&) {}, true},
      {"version 1", [](auto& d) { d[4] = 0x00; }, false},
      {"another algorithm", [](auto& d) { d[11] = 0x71; }, false},
      {"outer length", [](auto& d) { d[1] = 0x52; }, false},
      {"public key tag", [](auto& d) { d[48] = 0xa1; }, false},
      {"unused bits", [](auto& d) { d[50] = 0x01; }, false},
      {"one byte short", [](auto& d) { d.pop_back(); }, false},
      {"one byte long", [](auto& d) { d.push_back(0); }, false},
      {"public key of another pair", [&](auto& d) { std::copy(other->public_key.begin(), other->public_key.end(), d.begin() + 51); }, false},
  };
  for (const auto& c : cases) {
    auto document = good;
    c.change(document);
    EXPECT_EQ(base::ed25519_pkcs8_read(document).has_value(), c.read) << c.name;
  }

  // Signing with the key that was read and verifying with the public key that was generated shows
  // that the private half survived the round trip.
  auto read = base::ed25519_pkcs8_read(good);
  ASSERT_TRUE(read);
  auto signature = base::ed25519_sign(*read, "message");
  ASSERT_TRUE(signature);
  EXPECT_TRUE(base::ed25519_verify(pair->public_key, "message", *signature));
  EXPECT_FALSE(base::ed25519_verify(pair->public_key, "messagE", *signature));
}

TEST(WorkspaceDiscoveryIdentity, StoredMaterialIsCheckedBeforeUse) {
  auto made = identity_store::generate_device_identity();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->scheme, "ed25519-pkcs8-v1");
  EXPECT_EQ(made->public_key.size(), 32u);
  EXPECT_TRUE(identity_store::signing_key(*made));

  auto payload = identity_store::write_device_identity(*made);
  ASSERT_TRUE(payload);
  const std::string text(payload->begin(), payload->end());
  // Fixes the stored form: no spaces, the scheme first, and key bytes as a JSON array of numbers.
  EXPECT_TRUE(text.starts_with(R"({"scheme":"ed25519-pkcs8-v1","public_key":[)"));
  auto back = identity_store::read_device_identity(*payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key, made->public_key);
  EXPECT_EQ(bytes_of(back->private_key), bytes_of(made->private_key));

  const std::string priv = json_bytes(bytes_of(made->private_key));
  const std::string pub = json_bytes(made->public_key);
  struct Case {
    const char* name;
    std::string payload;
    bool reads;
    bool valid;
  };
  // Reading and validity are separate steps. Reading needs the right shape, so a missing field or
  // a number such as 256, which does not fit a byte, fails there. An empty public key or a
  // malformed scheme still reads and is turned down by valid_stored_identity. The array form gives
  // the fields by position: scheme, public key, private key.
  const std::vector<Case> cases = {
      {"as written", text, true, true},
      {"unknown key skipped", R"({"x":1,"scheme":"ed25519-pkcs8-v1","public_key":)" + pub + R"(,"private_key":)" + priv + "}", true, true},
      {"array form", R"(["ed25519-pkcs8-v1",)" + pub + "," + priv + "]", true, true},
      {"empty public key", R"({"scheme":"ed25519-pkcs8-v1","public_key":[],"private_key":)" + priv + "}", true, false},
      {"byte value 256", R"({"scheme":"ed25519-pkcs8-v1","public_key":[256],"private_key":)" + priv + "}", false, false},
      {"scheme with a space", R"({"scheme":"ed25519 pkcs8","public_key":)" + pub + R"(,"private_key":)" + priv + "}", true, false},
      {"scheme of 65 bytes", R"({"scheme":")" + std::string(65, 's') + R"(","public_key":)" + pub + R"(,"private_key":)" + priv + "}", true, false},
      {"missing private key", R"({"scheme":"ed25519-pkcs8-v1","public_key":)" + pub + "}", false, false},
  };
  for (const auto& c : cases) {
    auto read = identity_store::read_device_identity(bytes(c.payload));
    EXPECT_EQ(read.has_value(), c.reads) << c.name;
    // A row that does not read has no identity to judge, so its valid value is not compared.
    if (read) {
      EXPECT_EQ(identity_store::valid_stored_identity(*read), c.valid) << c.name;
    }
  }

  // Material that stores fine but cannot sign: another scheme, or a public key that is not the pair's.
  auto renamed = *made;
  renamed.scheme = "ed25519-pkcs8-v2";
  EXPECT_FALSE(identity_store::signing_key(renamed));
  auto swapped = *made;
  // Flipping one bit changes the byte whatever value was generated, so this key cannot match the
  // pair by chance.
  swapped.public_key[0] ^= 1;
  EXPECT_FALSE(identity_store::signing_key(swapped));

  // Without a profile the scope is the bare name; a profile id is appended after ".p.", which
  // keeps the profiles' entries apart.
  EXPECT_EQ(identity_store::device_identity_scope(std::nullopt), "workspace-discovery-device-v1");
  EXPECT_EQ(identity_store::device_identity_scope(std::string(32, 'a')), "workspace-discovery-device-v1.p." + std::string(32, 'a'));
}

TEST(WorkspaceDiscoveryIdentity, TheKeyOutlivesItsProcessAndOneProfileHasOneOwner) {
  PrivateBus bus(PrivateBus::Kind::Keyring);
  UseBus use_bus(bus);
  auto locks = temp_folder("device-locks");
  const std::string profile_one(32, '1');
  const std::string profile_two(32, '2');

  {
    // This profile differs from the two used by the helper processes, so the identity stored here
    // cannot be taken for theirs. The block ends the claim before those processes start.
    identity_store::NativeDeviceIdentityStoreFactory factory(std::string(32, '3'), locks.path());
    auto store = factory.claim_store();
    ASSERT_TRUE(store) << identity_store::persistence_error_name(store.error());
    auto empty = (*store)->load_identity();
    ASSERT_TRUE(empty);
    // A store with no identity is a success holding an empty value, not an error.
    EXPECT_FALSE(*empty);
    auto first = identity_store::generate_device_identity();
    auto second = identity_store::generate_device_identity();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE((*store)->initialize_identity(*first));
    // Initializing must not replace a stored key; the load that follows confirms that the first
    // one is still there.
    EXPECT_EQ((*store)->initialize_identity(*second).error(), identity_store::PersistenceError::Conflict);
    auto kept = (*store)->load_identity();
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((**kept).public_key, first->public_key);
    // The same scope claimed twice in one process.
    EXPECT_EQ(factory.claim_store().error(), identity_store::PersistenceError::Conflict);
  }

  // The process is returned along with its first output line so that the caller decides how long
  // it lives. A missing line becomes "no answer", which then shows up in the failed assertion.
  auto identity_of = [&](const std::string& profile) {
    auto peer = bus.start(helper_path("vault_peer"), {"device-identity", profile, locks.path().string()});
    LineReader lines(peer.stdout_pipe().get());
    auto line = lines.next();
    return std::make_pair(std::move(peer), line.value_or("no answer"));
  };

  std::string kept_identity;
  {
    auto [peer, line] = identity_of(profile_one);
    ASSERT_TRUE(line.starts_with("identity ")) << line;
    kept_identity = line;
    peer.stdin_pipe().reset();
    // An error while waiting and an empty result both turn into false here, so the test goes on
    // only after the first owner has ended.
    ASSERT_TRUE(peer.wait_for(30s).value_or(std::nullopt));
  }
  // This peer must stay alive while the next one starts, since the refusal below depends on the
  // profile still being claimed.
  auto [holder, again] = identity_of(profile_one);
  EXPECT_EQ(again, kept_identity);
  auto [refused, refusal] = identity_of(profile_one);
  EXPECT_EQ(refusal, "refused Conflict");
  auto [neighbour, other] = identity_of(profile_two);
  EXPECT_TRUE(other.starts_with("identity ")) << other;
  EXPECT_NE(other, kept_identity);
  // Closing standard input lets each helper finish before the bus and the lock folder are
  // destroyed.
  for (auto* peer : {&holder, &refused, &neighbour}) {
    peer->stdin_pipe().reset();
    EXPECT_TRUE(peer->wait_for(30s).value_or(std::nullopt));
  }
}

}  // namespace discovery_identity_test
