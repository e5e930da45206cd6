#include "framework/updater/minisign.h"

#include <gtest/gtest.h>

#include "tests/framework/updater/support.h"

using namespace pkgtest;
using framework::updater::verifyMinisign;

namespace {

class MinisignTest : public ::testing::Test {
 protected:
  TempDir dir;
  MinisignKey key{dir.path(), "release"};
  std::string payload = std::string("Quorvane package \x00\x01\xff", 20) + std::string(5000, 'x');
  fs::path file = dir.path() / "package.tar.gz";

  void SetUp() override { writeFile(file, payload); }
  std::vector<std::uint8_t> data() const { return bytes(payload); }
};

// Replaces one line (0-based) of a signature file.
std::string withLine(const std::string& sigFile, int index, const std::string& line) {
  std::vector<std::string> ls;
  std::stringstream in(sigFile);
  for (std::string l; std::getline(in, l);) ls.push_back(l);
  ls.at(index) = line;
  std::string out;
  for (auto& l : ls) out += l + "\n";
  return out;
}

std::string flipDecodedByte(const std::string& b64, std::size_t at) {
  auto raw = framework::updater::decodeBase64Strict(b64).value();
  raw.at(at) ^= 0x01;
  return base64(raw);
}

TEST_F(MinisignTest, RealSignaturesVerifyInBothModes) {
  for (bool legacy : {false, true}) {
    auto sig = key.sign(file, legacy);
    auto parsed = framework::updater::parseSignatureFile(sig).value();
    EXPECT_EQ(std::string(parsed.algorithm.data(), 2), legacy ? "Ed" : "ED");
    auto r = verifyMinisign(data(), base64(sig), key.pubkeyText());
    EXPECT_TRUE(r) << (legacy ? "legacy: " : "prehashed: ") << r.error();
  }
}

TEST_F(MinisignTest, TamperedInputsFail) {
  const std::string sig = key.sign(file, false, "timestamp:1 file:package.tar.gz");
  MinisignKey other(dir.path(), "other");
  std::istringstream lines(sig);
  std::string l0, l1, l2, l3;
  std::getline(lines, l0); std::getline(lines, l1); std::getline(lines, l2); std::getline(lines, l3);

  auto flipped = data();
  flipped[7] ^= 0x40;
  std::string otherSig = other.sign(file);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::string signature;
    std::string pubkey;
  } cases[] = {
      {"another key", data(), base64(otherSig), key.pubkeyText()},
      {"right signature, other public key", data(), base64(sig), other.pubkeyText()},
      {"flipped byte in package", flipped, base64(sig), key.pubkeyText()},
      {"empty package", {}, base64(sig), key.pubkeyText()},
      {"flipped byte in signature", data(), base64(withLine(sig, 1, flipDecodedByte(l1, 40))), key.pubkeyText()},
      {"flipped byte in global signature", data(), base64(withLine(sig, 3, flipDecodedByte(l3, 3))), key.pubkeyText()},
      {"changed trusted comment", data(), base64(withLine(sig, 2, l2 + "x")), key.pubkeyText()},
      {"signature text ending in a line feed", data(), base64(sig) + "\n", key.pubkeyText()},
      {"public key text ending in a line feed", data(), base64(sig), key.pubkeyText() + "\n"},
      {"signature text with a space", data(), " " + base64(sig), key.pubkeyText()},
      {"signature file, not its Base64", data(), sig, key.pubkeyText()},
      {"not a signature file", data(), base64("hello\nworld\n"), key.pubkeyText()},
      {"unknown algorithm tag", data(), base64(withLine(sig, 1, base64("Xd" + framework::updater::decodeBase64Strict(l1)->substr(2)))), key.pubkeyText()},
  };
  for (auto& c : cases) {
    EXPECT_FALSE(verifyMinisign(c.data, c.signature, c.pubkey)) << c.name;
  }
  // The untampered inputs of the table do verify.
  EXPECT_TRUE(verifyMinisign(data(), base64(sig), key.pubkeyText()));
}

TEST(Base64Strict, AcceptsOnlyCanonicalStandardBase64) {
  EXPECT_EQ(framework::updater::decodeBase64Strict("").value(), "");
  EXPECT_EQ(framework::updater::decodeBase64Strict("Zm9vYg==").value(), "foob");
  EXPECT_EQ(framework::updater::decodeBase64Strict("+/+/").value(), "\xfb\xff\xbf");
  for (const char* bad : {"Zm9vYg", "Zm9vYg=", "Zm9vYh==", "Zm9vYg==\n", "Zm9v\nYg==",
                          "-_-_", "Zm9vYg===", "Zm9v Yg==", "Zm9vYg==A",
                          // Bytes past ASCII, which libsodium's decoder lets through.
                          "Zm9v\xa9\xa8\xae\xabYg==", "\xa9\xa8\xae\xab", "Zm9vYg\xbd="}) {
    EXPECT_FALSE(framework::updater::decodeBase64Strict(bad)) << testing::PrintToString(bad);
  }
}

TEST_F(MinisignTest, PublicKeyThatIsNotUtf8Fails) {
  std::string pub = readFile(key.pub);
  pub.insert(pub.find('\n'), "\xff");
  ASSERT_TRUE(framework::updater::parsePublicKeyFile(pub));  // readable as a key file
  EXPECT_FALSE(verifyMinisign(data(), base64(key.sign(file)), base64(pub)));
}

}  // namespace
