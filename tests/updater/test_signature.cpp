/*
 * Checks signature verification against signatures that the minisign tool makes during the run.
 * Two key pairs are shared by the suite: one is the expected signer, the other supplies
 * well-formed signatures by the wrong key. The tests compare error texts, since the wording shows
 * which stage refused the input: Base64, UTF-8, the signature's form, the key or the verification
 * itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "minisign_keys.hpp"
#include "updater/signature.hpp"
#include "utils/crypto.hpp"
#include "utils/error.hpp"

namespace corvane {
namespace {

using test::MinisignKey;

// Returns the error's text, or an empty string when the signature is accepted. An exception of
// another type passes through and fails the test.
std::string verify_error(const std::string& bytes, const std::string& sig, const std::string& key) {
  try {
    verify_update_signature(bytes, sig, key);
  } catch (const TextError& e) {
    return e.text;
  }
  return "";
}

class SignatureTest : public ::testing::Test {
 protected:
  // Made once per suite, because each pair costs a run of the external tool.
  static void SetUpTestSuite() {
    key_ = new MinisignKey();
    other_ = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static MinisignKey* key_;
  static MinisignKey* other_;
  const std::string bytes_ = std::string("#!/bin/sh\necho installer\n") + std::string(5000, 'x');
};
MinisignKey* SignatureTest::key_ = nullptr;
MinisignKey* SignatureTest::other_ = nullptr;

TEST_F(SignatureTest, AcceptsPrehashedAndLegacySignaturesOfTheRightKey) {
  for (bool legacy : {false, true}) {
    const std::string sig = key_->sign_bytes(bytes_, legacy);
    EXPECT_EQ(verify_error(bytes_, sig, key_->pubkey_b64()), "") << "legacy=" << legacy;
  }
  // An empty file signs and verifies too.
  EXPECT_EQ(verify_error("", key_->sign_bytes(""), key_->pubkey_b64()), "");
}

TEST_F(SignatureTest, RejectsWhatMinisignWouldReject) {
  const std::string sig = key_->sign_bytes(bytes_);
  const std::string legacy_sig = key_->sign_bytes(bytes_, true);
  std::string altered = bytes_;
  // The script text takes 25 bytes, so index 100 falls in the filler and one x becomes y; the
  // length stays the same.
  altered[100] ^= 1;
  struct Case {
    const char* name;
    std::string bytes, sig;
    // Only the beginning is compared. The line-break case expects symbol 10, the byte value of the
    // newline put into the Base64.
    std::string expected_prefix;
  } cases[] = {
      {"another key", bytes_, other_->sign_bytes(bytes_), "signature verify failed: "},
      {"shortened by one byte", bytes_.substr(0, bytes_.size() - 1), sig, "signature verify failed: "},
      {"one bit altered", altered, sig, "signature verify failed: "},
      {"legacy, altered", altered, legacy_sig, "signature verify failed: "},
      {"empty signature text", bytes_, "", "invalid signature: "},
      {"line break inside the Base64", bytes_, sig.substr(0, 20) + "\n" + sig.substr(20),
       "Invalid symbol 10, "},
      {"the signature file itself", bytes_, crypto::base64_decode(sig), "Invalid symbol"},
      {"not UTF-8", bytes_, crypto::base64_encode("\xff\xfe"), "invalid utf-8 sequence"},
  };
  for (const auto& c : cases) {
    const std::string err = verify_error(c.bytes, c.sig, key_->pubkey_b64());
    EXPECT_TRUE(err.starts_with(c.expected_prefix)) << c.name << ": " << err;
  }
}

TEST_F(SignatureTest, RejectsAnAlteredTrustedComment) {
  const std::string text = crypto::base64_decode(key_->sign_bytes(bytes_));
  std::string changed = text;
  // The leading newline keeps the search off the "untrusted comment: " line, which contains the
  // same words. The searched text is 18 characters long, so the position is the comment's first
  // character.
  const auto pos = changed.find("\ntrusted comment: ") + 18;
  changed.insert(pos, "x");
  // The file's own signature still matches here; the comment is covered by a second signature, and
  // that one must fail.
  EXPECT_EQ(verify_error(bytes_, crypto::base64_encode(changed), key_->pubkey_b64()),
            "signature verify failed: the trusted comment does not match its signature");
}

TEST_F(SignatureTest, ABadKeyIsReportedAsSuch) {
  const std::string sig = key_->sign_bytes(bytes_);
  EXPECT_TRUE(verify_error(bytes_, sig, "").starts_with("invalid public key: "));
  // This text already fails as Base64, before it can be judged as a key, hence the different
  // wording.
  EXPECT_TRUE(verify_error(bytes_, sig, "@@@@").starts_with("Invalid symbol"));
}

TEST(BuiltinKey, ATestBuildHasNone) {
  // The suite's build sets no release key; a build without one trusts nothing.
  EXPECT_EQ(builtin_updater_pubkey(), "");
  EXPECT_THROW(verify_update_signature("x", "eA=="), TextError);
}

}  // namespace
}  // namespace corvane
