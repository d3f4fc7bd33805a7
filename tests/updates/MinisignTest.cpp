/*
 * Checks the minisign parsers and verifier against keys and signatures from the real command line
 * tool, then against hand-made texts. The fixture makes two key pairs and one package file for the
 * whole suite, and the tests parse them afresh and alter only their own copies. An empty optional
 * from verify means accepted, a string is the reason for refusal. The parsers likewise give a
 * value or a reason, so the exact wording is tested too.
 */
#include <gtest/gtest.h>

#include "support/Peers.h"
#include "webview/Minisign.h"

namespace tavrin::updates_test {
namespace {

namespace minisign = webview::minisign;

// The span borrows the string's bytes and must not outlive it. bytesOf(kPackage) makes a temporary
// string, which lives until the full expression ends, long enough for the verify call around it.
std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Keys and signatures made by the minisign tool itself, once for the suite.
class Minisign : public testing::Test {
 protected:
  // The bench comes first because the key files are written into its folder; teardown deletes in
  // reverse order. The package goes to disk because the tool signs a file, while verify gets the
  // same bytes from memory.
  static void SetUpTestSuite() {
    bench_ = new Workbench();
    keys_ = new MinisignKeys(makeKeys(*bench_, "signer"));
    other_ = new MinisignKeys(makeKeys(*bench_, "other"));
    writeFile(bench_->path("package"), kPackage);
  }
  static void TearDownTestSuite() {
    delete other_;
    delete keys_;
    delete bench_;
  }
  // A fatal assertion cannot be used in a function that returns a value. ADD_FAILURE records the
  // parser's reason, then std::get throws std::bad_variant_access, so a failed parse still ends
  // the test.
  static minisign::PublicKey key(const MinisignKeys& keys) {
    auto parsed = minisign::parsePublicKey(keys.publicText());
    if (auto* error = std::get_if<std::string>(&parsed)) ADD_FAILURE() << *error;
    return std::get<minisign::PublicKey>(parsed);
  }
  static minisign::Signature signature(const std::string& text) {
    auto parsed = minisign::parseSignature(text);
    if (auto* error = std::get_if<std::string>(&parsed)) ADD_FAILURE() << *error;
    return std::get<minisign::Signature>(parsed);
  }

  static constexpr const char* kPackage = "the new executable\n";
  static inline Workbench* bench_ = nullptr;
  static inline MinisignKeys* keys_ = nullptr;
  static inline MinisignKeys* other_ = nullptr;
};

TEST_F(Minisign, SignaturesOfTheToolVerifyInBothForms) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto sig = signature(signFile(*keys_, bench_->path("package"), legacy));
    // The parser must read the form back from the signature text itself. The comment expected next
    // is the one signFile passes with -t.
    EXPECT_EQ(sig.prehashed, !legacy);
    EXPECT_EQ(sig.trustedComment, "a tested package");
    EXPECT_EQ(minisign::verify(key(*keys_), sig, bytesOf(kPackage)), std::nullopt);
  }
}

TEST_F(Minisign, EveryAlterationIsRefused) {
  auto good = signature(signFile(*keys_, bench_->path("package"), false));
  std::string changed = kPackage;
  // Flips the lowest bit of the space after "the", which turns it into '!', so the length stays
  // the same.
  changed[3] ^= 1;
  EXPECT_EQ(minisign::verify(key(*keys_), good, bytesOf(changed)), "the signature does not match the package");

  auto otherKey = key(*other_);
  auto refusal = minisign::verify(otherKey, good, bytesOf(kPackage));
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->starts_with("the signature was made with another key: key id ")) << *refusal;

  // The same key id with another key's bytes: the id alone must not pass.
  auto forged = otherKey;
  forged.keyId = good.keyId;
  EXPECT_EQ(minisign::verify(forged, good, bytesOf(kPackage)), "the signature does not match the package");

  // The package signature is still good here, so the refusal must come from the second, global
  // signature, which covers the first signature and the trusted comment.
  auto comment = good;
  comment.trustedComment = "a tested package, edited";
  EXPECT_EQ(minisign::verify(key(*keys_), comment, bytesOf(kPackage)),
            "the signature's trusted comment does not match its signature");

  // A prehashed signature read as a plain one checks the wrong message.
  auto form = good;
  form.prehashed = false;
  EXPECT_EQ(minisign::verify(key(*keys_), form, bytesOf(kPackage)), "the signature does not match the package");
}

TEST_F(Minisign, TheKeyIdPrintsAsTheToolPrintsIt) {
  auto text = keys_->publicText();
  // "untrusted comment: minisign public key <ID>"
  auto line = text.substr(0, text.find('\n'));
  EXPECT_EQ(minisign::keyIdText(key(*keys_).keyId), line.substr(line.rfind(' ') + 1));

  // Generated keys start with a zero digit one time in sixteen; fixed ids show it every time.
  struct Case {
    minisign::KeyId id;  // little-endian, as stored
    const char* text;
  };
  // The stored bytes are read from last to first and leading zero digits are dropped: the first id
  // reads 046495E1ACCC05E8 and loses its first 0, while the 0 inside 05 stays. An id of zero still
  // prints one digit.
  const Case cases[] = {
      {{0xE8, 0x05, 0xCC, 0xAC, 0xE1, 0x95, 0x64, 0x04}, "46495E1ACCC05E8"},
      {{0xE8, 0x05, 0xCC, 0xAC, 0xE1, 0x95, 0x64, 0x14}, "146495E1ACCC05E8"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(minisign::keyIdText(c.id), c.text);
}

TEST(MinisignFiles, MalformedFilesGetTheirReason) {
  const std::string keyLine = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // nullptr: accepted
  };
  // The key line's 56 characters decode to 42 bytes: 2 of algorithm, 8 of key id and 32 of key.
  // Putting ! in place of the last character keeps the length, so only the alphabet is wrong; the
  // short line is valid base64, but of 18 bytes.
  const Case keys[] = {
      {"comment and key line", "untrusted comment: minisign public key\n" + keyLine + "\n", nullptr},
      {"key line alone", keyLine, nullptr},
      {"carriage returns", "untrusted comment: x\r\n" + keyLine + "\r\n", nullptr},
      {"no key line", "untrusted comment: x\n", "it needs exactly one key line"},
      {"two key lines", keyLine + "\n" + keyLine, "it needs exactly one key line"},
      {"not base64", "untrusted comment: x\n" + keyLine.substr(0, 55) + "!", "its key line is not base64"},
      {"short", "RWQf6LRCGA9i53mlYecO4IzT", "its key line has the wrong length"},
      {"another algorithm", "RUQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3", "it is not an Ed25519 key"},
  };
  for (const auto& c : keys) {
    auto parsed = minisign::parsePublicKey(c.text);
    if (c.reason == nullptr) {
      EXPECT_TRUE(std::holds_alternative<minisign::PublicKey>(parsed)) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.name;
      EXPECT_EQ(std::get<std::string>(parsed), std::string("the public key is not a minisign public key: ") + c.reason)
          << c.name;
    }
  }

  // 3 + 96 + 1 characters with one pad decode to 74 bytes, which is 2 + 8 + 64. The global
  // signature below has 88 characters with two pads, which is 64 bytes.
  const std::string sigLine = "RUQ" + std::string(96, 'A') + "=";  // "ED", key id and signature
  const std::string global = std::string(86, 'A') + "==";
  const Case signatures[] = {
      {"four lines", "untrusted comment: u\n" + sigLine + "\ntrusted comment: t\n" + global + "\n", nullptr},
      {"three lines", "untrusted comment: u\n" + sigLine + "\ntrusted comment: t\n", "it needs four lines"},
      {"no untrusted comment", "comment: u\n" + sigLine + "\ntrusted comment: t\n" + global,
       "its first line is not an untrusted comment"},
      {"signature not base64", "untrusted comment: u\n*" + sigLine.substr(1) + "\ntrusted comment: t\n" + global,
       "its signature line is not base64"},
      {"short signature", "untrusted comment: u\nRUQA\ntrusted comment: t\n" + global,
       "its signature line has the wrong length"},
      {"other algorithm", "untrusted comment: u\nRUU" + sigLine.substr(3) + "\ntrusted comment: t\n" + global,
       "its algorithm is not Ed25519"},
      {"no trusted comment", "untrusted comment: u\n" + sigLine + "\ntrusted: t\n" + global,
       "its third line is not a trusted comment"},
      {"global not base64", "untrusted comment: u\n" + sigLine + "\ntrusted comment: t\n" + global + "?",
       "its global signature is not base64"},
      {"short global", "untrusted comment: u\n" + sigLine + "\ntrusted comment: t\nAAAA",
       "its global signature has the wrong length"},
  };
  for (const auto& c : signatures) {
    auto parsed = minisign::parseSignature(c.text);
    if (c.reason == nullptr) {
      EXPECT_TRUE(std::holds_alternative<minisign::Signature>(parsed)) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.name;
      EXPECT_EQ(std::get<std::string>(parsed), std::string("the signature is not a minisign signature: ") + c.reason)
          << c.name;
    }
  }
}

// Decoding takes the whole text or nothing: missing padding, a trailing line break and an inner
// space are refused, not skipped. Empty text is valid and gives an empty string, which is not the
// same as no value.
TEST(MinisignFiles, Base64IsStrict) {
  EXPECT_EQ(minisign::decodeBase64("aGk="), "hi");
  EXPECT_EQ(minisign::decodeBase64(""), "");
  EXPECT_EQ(minisign::decodeBase64("aGk"), std::nullopt);
  EXPECT_EQ(minisign::decodeBase64("aGk=\n"), std::nullopt);
  EXPECT_EQ(minisign::decodeBase64("a Gk="), std::nullopt);
  EXPECT_EQ(minisign::decodeBase64(base64(std::string("\0\xff\x10", 3))), std::string("\0\xff\x10", 3));
}

}  // namespace
}  // namespace tavrin::updates_test
