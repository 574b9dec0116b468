#include "base/hash.hpp"

#include <gtest/gtest.h>

#include <set>

TEST(BaseHash, Sha256KnownVectors) {
  EXPECT_EQ(base::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  base::Sha256 pieces;
  pieces.update("a");
  pieces.update("bc");
  EXPECT_EQ(pieces.finish_hex(), base::sha256_hex("abc"));
  pieces.update("");
  EXPECT_EQ(pieces.finish_hex(), base::sha256_hex(""));
}

TEST(BaseHash, Fnv1a64KnownVectorsKeepLeadingZeros) {
  static_assert(base::fnv1a64("") == 0xcbf29ce484222325ULL);
  EXPECT_EQ(base::fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(base::fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(base::fnv1a64_hex("foobar"), "85944171f73967e8");
  EXPECT_EQ(base::hex16(0xabc), "0000000000000abc");
  EXPECT_EQ(base::fnv1a64_update(base::fnv1a64("foo"), "bar"), base::fnv1a64("foobar"));
}

TEST(BaseHash, RandomTextsHaveTheAskedLengthAndAlphabet) {
  auto alnum = base::random_alphanumeric(500);
  ASSERT_TRUE(alnum);
  ASSERT_EQ(alnum->size(), 500u);
  std::set<char> distinct(alnum->begin(), alnum->end());
  for (char c : distinct) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_GT(distinct.size(), 40u);  // 500 draws from 62 letters miss more than 22 with negligible odds

  auto hex = base::random_hex(7);
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->size(), 7u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(base::random_bytes(32).value(), base::random_bytes(32).value());
  EXPECT_EQ(base::random_alphanumeric(0).value(), "");
}
