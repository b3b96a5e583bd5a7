/*
 * Pins the crypto helpers to known answers and to their exact error behaviour. Digests, MACs, key
 * derivation and AES-GCM are compared with fixed vectors written in hex, which a small helper
 * turns into raw bytes. The encodings are checked in both directions, and for malformed text down
 * to the wording and position in the message. Two kinds of failure are kept apart: misuse such as
 * a wrong key size throws, while sealed data that does not authenticate gives an empty optional.
 */
#include <gtest/gtest.h>

#include <string>

#include "utils/crypto.hpp"
#include "utils/error.hpp"

namespace crypto = corvane::crypto;
using corvane::AppError;

namespace {

// Turns the hex of the vectors into raw bytes. It relies on hex_decode, which has a test of its
// own further down.
std::string unhex(std::string_view h) {
  return crypto::hex_decode(h);
}

struct DigestCase {
  std::string input;
  std::string sha256_hex;
};

// Checks three routes to one digest: hex, raw bytes and incremental. The third input is 56 bytes
// long; with at least 9 bytes of padding it no longer fits one 64-byte block, so it covers the
// two-block path.
TEST(CryptoTest, Sha256KnownAnswers) {
  const DigestCase cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::sha256_hex(c.input), c.sha256_hex) << c.input;
    EXPECT_EQ(crypto::sha256(c.input), unhex(c.sha256_hex)) << c.input;
    crypto::Sha256 pieces;  // the same digest fed one byte at a time
    // Single-byte updates make the hasher gather partial blocks itself. The view points at the
    // loop variable, which lives just for this one call.
    for (char ch : c.input) pieces.update(std::string_view(&ch, 1));
    EXPECT_EQ(pieces.finish(), unhex(c.sha256_hex)) << c.input;
  }
}

// The key lengths matter here: 20 and 4 bytes are padded up to the 64-byte block, while 131 bytes
// are hashed down first.
TEST(CryptoTest, HmacSha256KnownAnswers) {
  struct Case {
    std::string key, data, mac_hex;
  };
  const Case cases[] = {
      // RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::hmac_sha256_hex(c.key, c.data), c.mac_hex) << c.data;
    EXPECT_EQ(crypto::hmac_sha256(c.key, c.data), unhex(c.mac_hex)) << c.data;
  }
  EXPECT_EQ(crypto::hmac_sha256_hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Iteration counts 1 and 2 catch an off-by-one in the loop. The 64-byte case needs two 32-byte
// output blocks, so it also covers the block counter and the joining of blocks.
TEST(CryptoTest, Pbkdf2KnownAnswers) {
  struct Case {
    std::string password, salt;
    std::uint32_t iterations;
    std::size_t length;
    std::string out_hex;
  };
  const Case cases[] = {
      {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      // RFC 7914 section 11.
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crypto::hex_encode(crypto::pbkdf2_hmac_sha256(c.password, c.salt, c.iterations, c.length)),
              c.out_hex)
        << c.iterations;
  // Zero iterations would derive nothing from the password, so the call is refused instead of
  // returning some output.
  EXPECT_THROW(crypto::pbkdf2_hmac_sha256("p", "s", 0, 32), AppError);
}

TEST(CryptoTest, AesGcmKnownAnswers) {
  // The 256-bit cases of the published GCM test vectors (test cases 13 to 16).
  struct Case {
    // All six are hex, so lengths are doubled: 64 digits for a 32-byte key, 24 for a 12-byte
    // nonce, 32 for a 16-byte tag.
    std::string key, nonce, plain, aad, cipher, tag;
  };
  const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string p15 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  const std::string c15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
  // The last case cuts the text to 120 digits, 60 bytes, so its final block holds 12 bytes instead
  // of 16. With the same key and nonce the ciphertext is a prefix of the longer one; the
  // additional data and the length change the tag.
  const Case cases[] = {
      {std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {k15, "cafebabefacedbaddecaf888", p15, "", c15, "b094dac5d93471bdec1a502270e3cc6c"},
      {k15, "cafebabefacedbaddecaf888", p15.substr(0, 120), "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       c15.substr(0, 120), "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    std::string out = crypto::aes256gcm_encrypt(unhex(c.key), unhex(c.nonce), unhex(c.plain), unhex(c.aad));
    // Encryption returns ciphertext and tag joined, and decryption takes them in that same form.
    EXPECT_EQ(crypto::hex_encode(out), c.cipher + c.tag);
    auto back = crypto::aes256gcm_decrypt(unhex(c.key), unhex(c.nonce), out, unhex(c.aad));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, unhex(c.plain));
  }
}

// A sealed string carries its own nonce, so opening needs just the key and the same context. The
// context is authenticated but not stored, and the caller has to supply it again.
TEST(CryptoTest, AesGcmSealLayoutAndTamperDetection) {
  const std::string key = crypto::random_byte_string(32);
  // The length is given because the text holds a NUL: 11 + 1 + 6 = 18 bytes. Without it the string
  // would stop at "api-secret-".
  const std::string plain("api-secret-\x00-value", 18);
  const std::string aad = "context";
  const std::string sealed = crypto::aes256gcm_seal(key, plain, aad);
  // 12 bytes of nonce, 18 of ciphertext and 16 of tag make 46.
  ASSERT_EQ(sealed.size(), 12 + plain.size() + 16);
  // nonce || ciphertext || tag: the explicit-nonce form gives the same bytes.
  EXPECT_EQ(crypto::aes256gcm_encrypt(key, sealed.substr(0, 12), plain, aad), sealed.substr(12));
  EXPECT_EQ(crypto::aes256gcm_open(key, sealed, aad), plain);
  EXPECT_NE(crypto::aes256gcm_seal(key, plain, aad), sealed);  // a fresh nonce every time

  // Flips the lowest bit of each byte in turn, so the nonce, the ciphertext and the tag are all
  // covered.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(crypto::aes256gcm_open(key, bad, aad).has_value()) << "byte " << i;
  }
  EXPECT_FALSE(crypto::aes256gcm_open(key, sealed, "other").has_value());
  EXPECT_FALSE(crypto::aes256gcm_open(crypto::random_byte_string(32), sealed, aad).has_value());
  EXPECT_FALSE(crypto::aes256gcm_open(key, sealed.substr(0, sealed.size() - 1), aad).has_value());
  // 27 is one byte less than nonce plus tag (12 + 16), the shortest a sealed string can be. Such
  // input must be refused before it is split.
  EXPECT_FALSE(crypto::aes256gcm_open(key, sealed.substr(0, 27), aad).has_value());
  EXPECT_FALSE(crypto::aes256gcm_open(key, "", aad).has_value());
  // An empty plaintext is valid and opens to "", which differs from the empty optional of a
  // failure.
  EXPECT_EQ(crypto::aes256gcm_open(key, crypto::aes256gcm_seal(key, ""), ""), "");

  // A key or nonce of the wrong size is a caller's mistake and throws, unlike data that fails to
  // authenticate.
  EXPECT_THROW(crypto::aes256gcm_seal("short key", plain), AppError);
  EXPECT_THROW(crypto::aes256gcm_encrypt(key, "short", plain), AppError);
}

// Checks the answers, not the timing. Strings of different length are unequal even when one begins
// with the other.
TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(crypto::constant_time_equal("", ""));
  EXPECT_TRUE(crypto::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(crypto::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(crypto::constant_time_equal("abc", "abcd"));
}

TEST(CryptoTest, HexRoundTripAndErrors) {
  EXPECT_EQ(crypto::hex_encode(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
  // Decoding takes both letter cases; encoding writes lower case.
  EXPECT_EQ(crypto::hex_decode("007F80ff"), std::string("\x00\x7f\x80\xff", 4));
  EXPECT_EQ(crypto::hex_decode(""), "");
  struct Case {
    std::string text, error;
  };
  // Characters are checked before the digit count: "0 1" has three characters too, yet the space
  // is reported and not the odd length. Positions count from 0, and a control character is named
  // by its byte value.
  const Case bad[] = {
      {"abc", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"0 1", "Invalid character ' ' at position 1"},
      {"\n0", "Invalid character byte 10 at position 0"},
  };
  for (const auto& c : bad) {
    try {
      crypto::hex_decode(c.text);
      // Reached just when nothing was thrown; without it, input accepted by mistake would pass
      // unnoticed.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const crypto::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// The last case shows the alphabets apart: the bits of fb ff split into 62, 63 and 60, written
// "+/8" or "-_8". The standard form is padded to a multiple of four, the URL form is written
// without padding.
TEST(CryptoTest, Base64KnownAnswers) {
  struct Case {
    std::string plain, standard, url;
  };
  // RFC 4648 section 10, and bytes that differ between the two alphabets.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::base64_encode(c.plain), c.standard);
    EXPECT_EQ(crypto::base64_decode(c.standard), c.plain);
    EXPECT_EQ(crypto::base64_encode(c.plain, crypto::kBase64Url), c.url);
    EXPECT_EQ(crypto::base64_decode(c.url, crypto::kBase64Url), c.plain);
    // URL-safe reading also takes the exact padding.
    std::string padded = c.url + std::string((4 - c.url.size() % 4) % 4, '=');
    // In the padding count above, the outer % 4 turns 4 into 0: "Zg" gets two signs, "Zm9v" none.
    EXPECT_EQ(crypto::base64_decode(padded, crypto::kBase64Url), c.plain);
  }
}

// The decoder takes exactly one spelling for given bytes, so two different texts cannot stand for
// the same data. Messages give the symbol as its character code and its offset from 0.
TEST(CryptoTest, Base64StrictDecodingErrors) {
  struct Case {
    std::string text;
    bool url;
    std::string error;
  };
  // In "Zh==" the h is value 33, whose low four bits are not zero, so bits would be lost; "Zg=="
  // with 32 is the valid form. A lone leftover symbol (length 1 or 5) holds 6 bits, too few for a
  // byte. For the URL alphabet, padding may be absent or complete, but "Zg=" is half of it.
  const Case cases[] = {
      {"Zg", false, "Invalid padding"},
      {"Zg=", false, "Invalid padding"},
      {"Zg===", false, "Invalid padding"},
      {"Zm9v=", false, "Invalid padding"},
      {"Zh==", false, "Invalid last symbol 104, offset 1."},
      {"Zm9=", false, "Invalid last symbol 57, offset 2."},
      {"Z", false, "Invalid input length: 1"},
      {"Zm9vY", false, "Invalid input length: 5"},
      {"Zg== ", false, "Invalid symbol 32, offset 4."},
      {"Zm9v\nYmFy", false, "Invalid symbol 10, offset 4."},
      {"Zg==Zg==", false, "Invalid symbol 90, offset 4."},
      {"data:image/png;base64,AA==", false, "Invalid symbol 58, offset 4."},
      {"-_8=", false, "Invalid symbol 45, offset 0."},
      {"+/8", true, "Invalid symbol 43, offset 0."},
      {"Zg=", true, "Invalid padding"},
  };
  for (const auto& c : cases) {
    try {
      crypto::base64_decode(c.text, c.url ? crypto::kBase64Url : crypto::kBase64Standard);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const crypto::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
    }
  }
}

TEST(CryptoTest, RandomByteStrings) {
  EXPECT_EQ(crypto::random_byte_string(0), "");
  // Two equal results would mean a broken source: by chance that has odds of 1 in 2^256.
  std::string a = crypto::random_byte_string(32), b = crypto::random_byte_string(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
