/*
 * Checks that the credential store gives out and accepts no key here: a read and each tried save
 * must fail, and the exact error sentence is compared, so rewording one breaks a test.
 */
#include "credential_store/credential_store.hpp"

#include <gtest/gtest.h>

#include <string>

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace credential_store_test {

TEST(CredentialStore, ReadAsksForASessionOnlyKey) {
  accounts::ProviderAccount account;
  account.id = 7;
  account.api_key = true;
  auto key = credential_store::read(account);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "Reconnect needed: enter this account's session-only key");
}

TEST(CredentialStore, SaveRefusesEveryKeyAndNamesABadOne) {
  const std::string persistent = "Persistent key storage is not connected on this OS; use a session-only key.";
  const std::string bad_key = "Enter a key of 1–5000 bytes";
  struct Case {
    std::uint64_t account;
    std::size_t key_bytes;
    std::string sentence;
  };
  // Lengths 1 and 5000 pass the bounds and meet the storage refusal; 0, 5001 and account 0 get the
  // key sentence, so validation has to come first.
  for (const Case& c : {Case{1, 1, persistent}, Case{1, 5000, persistent}, Case{1, 5001, bad_key},
                        Case{1, 0, bad_key}, Case{0, 10, bad_key}}) {
    auto saved = credential_store::save(c.account, std::string(c.key_bytes, 'k'));
    ASSERT_FALSE(saved) << c.account << " " << c.key_bytes;
    EXPECT_EQ(saved.error(), c.sentence) << c.account << " " << c.key_bytes;
  }
}

}  // namespace credential_store_test
