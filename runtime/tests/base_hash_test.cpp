/*
 * Checks hashes, keyed hashes, random texts, text encodings and secret holders against fixed
 * answers, and in places against a second computation of the same value. Hashers that take input
 * in pieces get the same bytes in different cuts, so an error in carrying a partial block over to
 * the next call shows as a wrong result. For SipHash the expected values come from a Python child,
 * which reads the inputs from a temporary file and prints the hashes, so /usr/bin/python3 has to
 * be present. The tests share no state and may run in any order.
 */
#include "base/hash.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs/file.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/percent.hpp"
#include "base/secret_bytes.hpp"
#include "base/process/process.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace base_hash_test {

TEST(BaseHash, Sha256KnownVectors) {
  EXPECT_EQ(base::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  base::Sha256 pieces;
  pieces.update("a");
  pieces.update("bc");
  EXPECT_EQ(pieces.finish_hex(), base::sha256_hex("abc"));
  // Finishing leaves the hasher ready for a new message: had "abc" stayed in its state, this
  // result would not be the digest of the empty text.
  pieces.update("");
  EXPECT_EQ(pieces.finish_hex(), base::sha256_hex(""));
}

TEST(BaseHash, HmacSha256KnownVectors) {
  struct Case {
    std::string key;
    std::string data;
    std::string mac;
  };
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    const base::SecretBytes key = base::secret_bytes(c.key);
    EXPECT_EQ(base::hmac_sha256_hex(key, c.data), c.mac) << c.data;
  }
}

// The digest taken on a worker equals the one-pass digest however the bytes are cut; once settled
// the caller may overwrite what it handed over; dropped unfinished, it lets go of its worker.
TEST(BaseHash, Sha256BesideEqualsTheDigestInOnePass) {
  std::string bytes(300000, '\0');
  // The i / 7 term keeps the pattern from repeating every 256 bytes, so swapped or repeated blocks
  // change the digest. Byte 7, for example, is 917 + 1 = 918, cut to 150.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  const std::string_view all(bytes);
  for (bool beside : {true, false}) {
    // 300000 is 13 * 23076 + 12, so the smallest size ends on a shorter piece, and its cuts seldom
    // meet the edge of a 64-byte block; 4096 is a whole number of blocks.
    for (std::size_t piece : {std::size_t{13}, std::size_t{4096}, bytes.size()}) {
      base::Sha256Beside hash("test digest", beside);
      EXPECT_EQ(hash.beside(), beside);
      for (std::size_t at = 0; at < bytes.size(); at += piece) hash.update(all.substr(at, piece));
      EXPECT_EQ(hash.finish(), base::sha256(bytes)) << beside << " " << piece;
    }
  }

  std::string buffer = "first half, ";
  base::Sha256Beside settled("test digest", true);
  settled.update(buffer);
  // Without this call the next line could change the bytes under a worker still reading them; the
  // new text is 11 characters against 12 and fits in the same storage.
  settled.settle();
  buffer.assign("overwritten");
  settled.update("second half");
  EXPECT_EQ(base::to_hex(std::span<const std::uint8_t>(settled.finish())), base::sha256_hex("first half, second half"));

  base::Sha256Beside dropped("test digest", true);
  for (int i = 0; i < 64; ++i) dropped.update(all);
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
  // std::isalnum is undefined for negative values other than EOF, which a plain char above 0x7f
  // can give, hence the cast.
  for (char c : distinct) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_GT(distinct.size(), 40u);  // 500 draws from 62 letters miss more than 22 with negligible odds

  // An odd length shows that the count is one of digits, not of bytes written as two digits each.
  auto hex = base::random_hex(7);
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->size(), 7u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(base::random_bytes(32).value(), base::random_bytes(32).value());
  EXPECT_EQ(base::random_alphanumeric(0).value(), "");
}

namespace {

// Python's hash() of a bytes object is SipHash-1-3 under a zero key when PYTHONHASHSEED=0; it
// reads one hexadecimal input per line and prints each hash masked to 64 bits.
std::vector<std::uint64_t> python_siphash(const std::vector<std::string>& inputs) {
  auto folder = base::fs::TempFolder::create("siphash");
  EXPECT_TRUE(folder);
  // ASSERT_TRUE cannot leave a function that returns a value, so the check is followed by a plain
  // return; the empty list then fails the caller's size comparison.
  if (!folder) return {};
  std::string lines;
  for (const auto& input : inputs) lines += base::to_hex(input) + "\n";
  EXPECT_TRUE(base::fs::write_atomic(*folder / "inputs", lines));
  base::process::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {"-c",
                  "import sys\n"
                  "for line in open(sys.argv[1]):\n"
                  "    print(hash(bytes.fromhex(line.strip())) & 0xffffffffffffffff)\n",
                  (*folder / "inputs").string()};
  options.env.set = {{"PYTHONHASHSEED", "0"}};
  options.stderr_mode = base::process::Stdio::Inherit;
  auto child = base::process::spawn(options);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return {};
  // The output is read to its end before the wait, because a child facing a full pipe would block
  // and never exit. At most 18 lines of 20 digits and a newline are expected, 378 bytes.
  auto text = base::fs::read_to_end(child->stdout_pipe().get(), 1 << 20);
  auto status = child->wait();
  EXPECT_TRUE(status && status->success());
  std::vector<std::uint64_t> hashes;
  std::istringstream in(text ? *text : "");
  // Reading stops at the first thing that is not a number, so broken output gives a shorter list,
  // which the caller's size comparison catches.
  for (std::uint64_t value; in >> value;) hashes.push_back(value);
  return hashes;
}

}  // namespace

TEST(BaseHash, SipHash13MatchesPythonAtEveryTailLengthAndInPieces) {
  std::vector<std::string> inputs;
  // SipHash works on words of eight bytes, so lengths 1 to 17 meet each remainder from 0 to 7 at
  // least twice. A length of 0 would not fit here: CPython answers 0 for empty bytes without
  // running SipHash.
  for (std::size_t length = 1; length <= 17; ++length) {
    std::string input;
    for (std::size_t i = 0; i < length; ++i) input.push_back(static_cast<char>((i * 37 + length) & 0xff));
    inputs.push_back(input);
  }
  std::string large;
  while (large.size() < 3 * 1024 * 1024 + 5) large += "Ünïcödé text with four-byte 😀 characters, line by line.\n";
  inputs.push_back(large);

  auto expected = python_siphash(inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(base::siphash13(inputs[i]), expected[i]) << "input " << i << " of " << inputs[i].size() << " bytes";
    // The same value whatever the pieces: 1, 3 and 7 bytes and uneven larger ones.
    for (std::size_t piece : {1u, 3u, 7u, 4099u}) {
      // The large input is cut only into pieces of 4099 bytes, since one byte at a time would take
      // over three million calls. 4099 is 8 * 512 + 3, so the cuts still shift against the words.
      if (inputs[i].size() > 100000 && piece < 4099) continue;
      base::SipHash13 hash;
      for (std::size_t at = 0; at < inputs[i].size(); at += piece) hash.update(std::string_view(inputs[i]).substr(at, piece));
      EXPECT_EQ(hash.finish(), expected[i]) << "input " << i << " in pieces of " << piece;
    }
  }
}

// Each byte string has one accepted spelling. "Zh" would give "f" like "Zg" if leftover bits were
// dropped: h is 33, binary 100001, and only its first two bits belong to the byte, while g, 32,
// leaves four zeros.
TEST(BaseHash, Base64UrlMatchesTheStandardVectorsAndRefusesOtherSpellings) {
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two places where the URL
  // alphabet differs from the standard one.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg"},          {"fo", "Zm8"},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base::base64url_encode(bytes), text);
    EXPECT_EQ(base::base64url_decode(text), bytes) << text;
  }
  // Padding, the standard alphabet, a lone character and non-zero leftover bits have no meaning here.
  for (std::string_view refused : {"Zg==", "+/8", "Z", "Zh", "Zm9", "Zm9v Yg", "Zm9v\n"})
    EXPECT_FALSE(base::base64url_decode(refused).has_value()) << refused;
}

// Python's urllib.parse.quote(text, safe=kept) gives the same text.
TEST(BasePercent, EveryByteOutsideThePlainSetIsWrittenAsUpperCaseHex) {
  struct Case {
    std::string_view text, kept, encoded;
  };
  const Case cases[] = {
      {"aZ09-._~ :/é", "-._~", "aZ09-._~%20%3A%2F%C3%A9"},
      {"/opt/a b/x@y:1", "-._~/:@", "/opt/a%20b/x@y:1"},
      {"/run/user/0/we\\ird*", "-_/\\.*", "/run/user/0/we\\ird*"},
      {std::string_view("\0\x7f\xff%", 4), "", "%00%7F%FF%25"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(base::percent_encode(c.text, c.kept), c.encoded) << c.text;
}

TEST(BaseHash, SecretsCompareByValueAndLeaveNothingBehindWhenMoved) {
  EXPECT_TRUE(base::constant_time_equal("state-1", "state-1"));
  EXPECT_FALSE(base::constant_time_equal("state-1", "state-2"));
  EXPECT_FALSE(base::constant_time_equal("state", "state-1"));

  // The two secrets cover both ways a std::string moves. A long one usually hands over its heap
  // block, while a short one such as "code-123" is copied out of the object itself, which is where
  // characters could stay behind in the source.
  base::SecretText token("a-refresh-token-longer-than-the-short-buffer");
  base::SecretText copy = token;
  EXPECT_TRUE(copy == token);
  base::SecretText moved = std::move(token);
  EXPECT_TRUE(token.empty());  // NOLINT(bugprone-use-after-move): moving from empties the source
  EXPECT_EQ(moved.str(), "a-refresh-token-longer-than-the-short-buffer");
  EXPECT_FALSE(moved == base::SecretText("short"));
  std::string taken = "code-123";
  base::SecretText code(std::move(taken));
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(code.str(), "code-123");
}

}  // namespace base_hash_test
