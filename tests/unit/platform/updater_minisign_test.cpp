/*
 * Checks key parsing, signature parsing and verification against signatures made by the minisign
 * tool. The fixture signs a file of fixed random bytes, and most tests then alter one part of the
 * signature text or of the data and expect a particular refusal. Parsing and verifying are
 * separate steps with separate errors, so a test can tell malformed text from a signature that
 * doesn't match.
 */
#include "trellis/minisign.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "updater_test_support.h"

namespace {

using namespace updater_test;
namespace ms = trellis::minisign;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Replaces line `index` (0-based) of a signature file.
std::string with_line(const std::string& sig, std::size_t index, const std::string& replacement) {
  std::vector<std::string> lines;
  std::istringstream in(sig);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  // at() throws if the file has fewer lines than expected, so a test can't go on with an unchanged
  // signature.
  lines.at(index) = replacement;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string line_of(const std::string& sig, std::size_t index) {
  std::istringstream in(sig);
  std::string line;
  for (std::size_t i = 0; i <= index; ++i) std::getline(in, line);
  return line;
}

ms::PublicKey key_from(const fs::path& pub) {
  std::string error;
  auto key = ms::PublicKey::from_file_text(read_file(pub), &error);
  EXPECT_TRUE(key) << error;
  // A key that doesn't parse is recorded as a failure, and an empty key is returned so that the
  // caller can carry on without a crash.
  return key.value_or(ms::PublicKey{});
}

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = random_bytes(5000, 7);
    // The file name matters: minisign writes it into its default trusted comment, where a test
    // looks for it.
    file = dir / "package.AppImage";
    write_file(file, data);
    key = key_from(test_pub());
  }

  std::optional<std::string> verify_text(const std::string& sig_text, const std::string& content) {
    std::string error;
    auto sig = ms::Signature::from_file_text(sig_text, &error);
    // The prefix keeps a parse error distinct from a verification error. A test that expects
    // kVerificationFailed thereby also proves that the altered text still parsed.
    if (!sig) return "parse: " + error;
    return ms::verify(key, *sig, bytes_of(content));
  }

  TempDir dir;
  std::string data;
  fs::path file;
  ms::PublicKey key;
};

TEST(MinisignKey, TestKeyFileParsesWithItsKeyId) {
  const std::string text = read_file(test_pub());
  std::string error;
  auto key = ms::PublicKey::from_file_text(text, &error);
  ASSERT_TRUE(key) << error;
  // minisign shows the key id as a little-endian number: B0BFC533AC6C01CD.
  const ms::KeyId expected = {0xCD, 0x01, 0x6C, 0xAC, 0x33, 0xC5, 0xBF, 0xB0};
  EXPECT_EQ(key->key_id, expected);

  TempDir dir;
  auto from_b64 = ms::PublicKey::from_base64_file(base64_of_file(test_pub()), &error);
  ASSERT_TRUE(from_b64) << error;
  EXPECT_EQ(from_b64->key, key->key);
  EXPECT_EQ(from_b64->key_id, key->key_id);
}

TEST(MinisignKey, MalformedKeysAreRefused) {
  const std::string text = read_file(test_pub());
  const std::string comment = line_of(text, 0);
  const std::string key_line = line_of(text, 1);
  auto raw = *ms::base64_decode(key_line);
  // The first two bytes of the decoded key line name the algorithm. Changing only these keeps the
  // length and the base64 valid, so the refusal must come from the tag; "ED" marks prehashed
  // signatures and is not valid for a key.
  auto with_alg = [&](char a, char b) {
    auto copy = raw;
    copy[0] = static_cast<std::uint8_t>(a);
    copy[1] = static_cast<std::uint8_t>(b);
    return ms::base64_encode(copy);
  };
  auto truncated = raw;
  // One byte is removed before encoding, so the text is proper base64 and only the length is
  // wrong.
  truncated.pop_back();
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"key line only", key_line + "\n"},
      {"no untrusted comment", "comment: x\n" + key_line + "\n"},
      {"not base64", comment + "\n" + "RWT!!!!\n"},
      {"short key", comment + "\n" + ms::base64_encode(truncated) + "\n"},
      {"signature algorithm", comment + "\n" + with_alg('E', 'D') + "\n"},
      {"unknown algorithm", comment + "\n" + with_alg('X', 'd') + "\n"},
      {"extra line", text + "more\n"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ms::PublicKey::from_file_text(c.text, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  std::string error;
  EXPECT_FALSE(ms::PublicKey::from_base64_file("not base64 at all", &error));
  EXPECT_FALSE(error.empty());
  // The raw key line is not the base64 of a key file.
  EXPECT_FALSE(ms::PublicKey::from_base64_file(key_line, &error));
}

TEST_F(MinisignTest, RealSignaturesOfBothFormsVerify) {
  for (bool legacy : {false, true}) {
    const std::string sig_text = minisign_sign(file, test_key(), legacy, "");  // minisign's own trusted comment
    std::string error;
    auto sig = ms::Signature::from_file_text(sig_text, &error);
    ASSERT_TRUE(sig) << error;
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->key_id, key.key_id);
    EXPECT_EQ(sig->untrusted_comment, "signature from minisign secret key");
    // The timestamp differs from run to run, so only its label is compared.
    EXPECT_EQ(sig->trusted_comment.rfind("timestamp:", 0), 0u) << sig->trusted_comment;
    EXPECT_NE(sig->trusted_comment.find("file:package.AppImage"), std::string::npos);
    EXPECT_EQ(ms::verify(key, *sig, bytes_of(data)), std::nullopt) << (legacy ? "legacy" : "prehashed");
  }
}

TEST_F(MinisignTest, EmptyFileSignatureVerifies) {
  write_file(file, "");
  EXPECT_EQ(verify_text(minisign_sign(file, test_key()), ""), std::nullopt);
}

TEST_F(MinisignTest, TamperedDataFailsInBothForms) {
  for (bool legacy : {false, true}) {
    const std::string sig_text = minisign_sign(file, test_key(), legacy);
    std::string flipped = data;
    // The three changes are a single flipped bit in the middle, one byte added at the end and one
    // removed at the start.
    flipped[2500] = static_cast<char>(flipped[2500] ^ 0x01);
    EXPECT_EQ(verify_text(sig_text, flipped), std::string(ms::kVerificationFailed));
    EXPECT_EQ(verify_text(sig_text, data + "x"), std::string(ms::kVerificationFailed));
    EXPECT_EQ(verify_text(sig_text, data.substr(1)), std::string(ms::kVerificationFailed));
  }
}

TEST_F(MinisignTest, TamperedTrustedCommentFails) {
  for (bool legacy : {false, true}) {
    const std::string sig_text = minisign_sign(file, test_key(), legacy);
    const std::string changed = with_line(sig_text, 2, line_of(sig_text, 2) + " extra");
    EXPECT_EQ(verify_text(changed, data), std::string(ms::kVerificationFailed));
    const std::string replaced = with_line(sig_text, 2, "trusted comment: timestamp:0\tfile:other");
    EXPECT_EQ(verify_text(replaced, data), std::string(ms::kVerificationFailed));
  }
}

TEST_F(MinisignTest, UntrustedCommentIsNotCovered) {
  const std::string sig_text = minisign_sign(file, test_key());
  EXPECT_EQ(verify_text(with_line(sig_text, 0, "untrusted comment: anything"), data), std::nullopt);
}

TEST_F(MinisignTest, AnotherKeysSignatureIsRefusedByKeyId) {
  auto [other_pub, other_sec] = minisign_keypair(dir, "other");
  for (bool legacy : {false, true}) {
    const std::string sig_text = minisign_sign(file, other_sec, legacy);
    // The key ids are compared before any signature is checked, which gives this case an error
    // text of its own.
    EXPECT_EQ(verify_text(sig_text, data), std::string(ms::kDifferentKey));
    // The same signature verifies with its own key.
    std::string error;
    auto sig = ms::Signature::from_file_text(sig_text, &error);
    ASSERT_TRUE(sig) << error;
    EXPECT_EQ(ms::verify(key_from(other_pub), *sig, bytes_of(data)), std::nullopt);
  }
}

TEST_F(MinisignTest, ForgedKeyIdDoesNotPassWithoutTheKey) {
  auto [other_pub, other_sec] = minisign_keypair(dir, "other");
  const std::string sig_text = minisign_sign(file, other_sec);
  auto raw = *ms::base64_decode(line_of(sig_text, 1));
  // The decoded line holds two algorithm bytes, then the eight of the key id, then the signature.
  // Writing the expected id at offset 2 gets past the id comparison, so the refusal has to come
  // from the signature itself.
  std::copy(key.key_id.begin(), key.key_id.end(), raw.begin() + 2);
  const std::string forged = with_line(sig_text, 1, ms::base64_encode(raw));
  EXPECT_EQ(verify_text(forged, data), std::string(ms::kVerificationFailed));
}

TEST_F(MinisignTest, AlgorithmTagDecidesThePrehash) {
  // A prehashed signature relabelled as legacy (and back) no longer verifies.
  for (bool legacy : {false, true}) {
    const std::string sig_text = minisign_sign(file, test_key(), legacy);
    auto raw = *ms::base64_decode(line_of(sig_text, 1));
    // In the second byte, 'd' means that the data itself was signed and 'D' that its hash was.
    // Swapping them makes the verifier check the signature against the wrong message.
    raw[1] = legacy ? 'D' : 'd';
    const std::string relabelled = with_line(sig_text, 1, ms::base64_encode(raw));
    EXPECT_EQ(verify_text(relabelled, data), std::string(ms::kVerificationFailed));
  }
}

TEST_F(MinisignTest, MalformedSignaturesAreRefused) {
  const std::string sig_text = minisign_sign(file, test_key());
  auto raw = *ms::base64_decode(line_of(sig_text, 1));
  auto alg = raw;
  alg[0] = 'X';
  auto short_sig = raw;
  short_sig.pop_back();
  // Each case breaks one rule. Cutting 17 characters removes exactly "trusted comment: ", and
  // cutting 8 from the global signature removes 6 bytes while leaving valid base64, so the 64
  // bytes shrink to 58.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"three lines", line_of(sig_text, 0) + "\n" + line_of(sig_text, 1) + "\n" + line_of(sig_text, 2) + "\n"},
      {"no untrusted comment", with_line(sig_text, 0, "signature from minisign")},
      {"no trusted comment prefix", with_line(sig_text, 2, line_of(sig_text, 2).substr(17))},
      {"signature not base64", with_line(sig_text, 1, "RUT***")},
      {"unknown algorithm", with_line(sig_text, 1, ms::base64_encode(alg))},
      {"short signature", with_line(sig_text, 1, ms::base64_encode(short_sig))},
      {"global signature short", with_line(sig_text, 3, line_of(sig_text, 3).substr(8))},
      {"global signature not base64", with_line(sig_text, 3, "%%%%")},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ms::Signature::from_file_text(c.text, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(MinisignBase64, RoundTripAndStrictness) {
  // Lengths 0 to 3 cover each form of padding. The last string needs its explicit length of 5,
  // since it begins with a zero byte that would otherwise end it.
  for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\0\xff\x80zz", 5)}) {
    auto encoded = ms::base64_encode(bytes_of(s));
    auto decoded = ms::base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), s);
  }
  EXPECT_EQ(ms::base64_encode(bytes_of("foob")), "Zm9vYg==");
  EXPECT_FALSE(ms::base64_decode("Zm9vYg"));     // padding missing
  EXPECT_FALSE(ms::base64_decode("Zm9v Yg=="));  // inner blank
  EXPECT_FALSE(ms::base64_decode("Zm9-"));       // URL alphabet
}

}  // namespace
