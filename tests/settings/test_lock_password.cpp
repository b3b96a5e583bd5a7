#include <gtest/gtest.h>

#include <string>

#include "services/settings/lock_password.hpp"
#include "utils/error.hpp"

using corvane::AppError;
using corvane::hash_password;
using corvane::hash_password_with_cost;
using corvane::verify_password_hash;

namespace {

struct KnownHash {
  std::string hash;
  std::string password;
};

// Published bcrypt test vectors (cost 5).
const KnownHash kKnown[] = {
    {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
    {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
    {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
    {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui",
     "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are ignored"},
    {"$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3"},
    {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", ""},
};

std::string with_version(const std::string& hash, const std::string& version) {
  return "$" + version + hash.substr(3);
}

TEST(LockPasswordTest, KnownHashesVerifyUnderEveryVersion) {
  for (const auto& k : kKnown) {
    for (const char* version : {"2a", "2b", "2x", "2y"}) {
      std::string h = with_version(k.hash, version);
      EXPECT_TRUE(verify_password_hash(k.password, h)) << h;
      EXPECT_FALSE(verify_password_hash("x" + k.password, h)) << h;
    }
  }
  // The cost is read as a number: no leading zero, extra zeros and a plus sign read the same.
  const std::string salt_and_hash = kKnown[0].hash.substr(7);
  for (const char* cost : {"5", "005", "+5"})
    EXPECT_TRUE(verify_password_hash("U*U", std::string("$2b$") + cost + "$" + salt_and_hash)) << cost;
}

TEST(LockPasswordTest, HashPasswordMakesFreshCost12Hashes) {
  std::string a = hash_password("907381");
  std::string b = hash_password("907381");
  EXPECT_NE(a, b);
  for (const std::string& h : {a, b}) {
    EXPECT_EQ(h.size(), 60u);
    EXPECT_EQ(h.substr(0, 7), "$2b$12$");
  }
  EXPECT_TRUE(verify_password_hash("907381", a));
}

TEST(LockPasswordTest, PasswordRules) {
  // Only the first 72 bytes count; longer passwords are no error (also past the system's 512-byte limit).
  const std::string base(72, 'k');
  std::string h = hash_password_with_cost(base + "first tail", 4);
  EXPECT_TRUE(verify_password_hash(base + "another tail", h));
  EXPECT_TRUE(verify_password_hash(base, h));
  EXPECT_FALSE(verify_password_hash(base.substr(1), h));
  std::string huge(2000, 'z');
  EXPECT_TRUE(verify_password_hash(huge + "!", hash_password_with_cost(huge, 4)));

  // The empty password is a password like any other.
  std::string empty_hash = hash_password_with_cost("", 4);
  EXPECT_TRUE(verify_password_hash("", empty_hash));
  EXPECT_FALSE(verify_password_hash(" ", empty_hash));
  EXPECT_FALSE(verify_password_hash("", hash_password_with_cost("a", 4)));

  // UTF-8 passwords.
  EXPECT_TRUE(verify_password_hash("锁屏密码🔒", hash_password_with_cost("锁屏密码🔒", 4)));

  // A NUL byte would silently shorten the password inside the system's bcrypt: refused when hashing,
  // never a match when checking.
  try {
    hash_password_with_cost(std::string("ab\0cd", 5), 4);
    ADD_FAILURE() << "expected HASH_ERROR";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "HASH_ERROR");
  }
  EXPECT_FALSE(verify_password_hash(std::string("ab\0cd", 5), hash_password_with_cost("ab", 4)));
}

TEST(LockPasswordTest, StoredHashErrorsInOrder) {
  const std::string salt = "CCCCCCCCCCCCCCCCCCCCC.";
  const std::string hash = "E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  const std::string good = salt + hash;
  struct Case {
    std::string stored;
    std::string message;
  };
  const Case cases[] = {
      // 1. three non-empty parts
      {"", "Invalid hash: "},
      {"$2b$05", "Invalid hash: $2b$05"},
      {"$2b$05$" + good + "$x", "Invalid hash: $2b$05$" + good + "$x"},
      {"not a hash", "Invalid hash: not a hash"},
      // 2. version, ahead of everything after it
      {"$2c$05$" + good, "Invalid Prefix: 2c"},
      {"$2c$xx$short", "Invalid Prefix: 2c"},
      {"$1$05$" + good, "Invalid Prefix: 1"},
      // 3. cost is a number
      {"$2b$x5$" + good, "Invalid Cost: x5"},
      {"$2b$-5$" + good, "Invalid Cost: -5"},
      {"$2b$4294967296$" + good, "Invalid Cost: 4294967296"},
      {"$2b$1x$short", "Invalid Cost: 1x"},
      // 4. 53 characters of salt and hash (bytes, with the salt ending on a character boundary)
      {"$2b$05$" + good.substr(1), "Invalid hash: $2b$05$" + good.substr(1)},
      {"$2b$05$" + good + "A", "Invalid hash: $2b$05$" + good + "A"},
      {"$2b$99$short", "Invalid hash: $2b$99$short"},
      {"$2b$05$" + salt.substr(0, 21) + "\xc3\xa9" + hash.substr(1),
       "Invalid hash: $2b$05$" + salt.substr(0, 21) + "\xc3\xa9" + hash.substr(1)},
      // 5. salt in bcrypt's Base64, ahead of the cost range
      {"$2b$03$CCCCCCCCCCCCCCCCCCCC!." + hash, "Base64 error: Invalid symbol 33, offset 20."},
      {"$2b$05$CCCCCCCCCCCCCCCCCCC\xc3\xa9." + hash, "Base64 error: Invalid symbol 195, offset 19."},
      {"$2b$05$CCCCCCCCCCCCCCCCCCCCC/" + hash, "Base64 error: Invalid last symbol 47, offset 21."},
      {"$2b$05$CCCCCCCCCCCCCCCCCCCC=." + hash, "Base64 error: Invalid symbol 61, offset 20."},
      // 6. cost range, ahead of the hash's Base64
      {"$2b$3$" + good, "Cost needs to be between 4 and 31, got 3"},
      {"$2b$00$" + good, "Cost needs to be between 4 and 31, got 0"},
      {"$2b$32$" + salt + "!" + hash.substr(1), "Cost needs to be between 4 and 31, got 32"},
      // 7. hash in bcrypt's Base64
      {"$2b$05$" + salt + "E5YPO9kmyuRGyh0XouQYb4YMJKvyOe+", "Base64 error: Invalid symbol 43, offset 30."},
      {"$2b$05$" + salt + "E5YPO9kmyuRGyh0XouQYb4YMJKvyOeX",
       "Base64 error: Invalid last symbol 88, offset 30."},
  };
  for (const auto& c : cases) {
    try {
      verify_password_hash("U*U", c.stored);
      ADD_FAILURE() << "no error for " << c.stored;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code, "VERIFY_ERROR") << c.stored;
      EXPECT_EQ(e.message, c.message) << c.stored;
    }
  }
  // Leading, doubled and trailing "$" signs only separate.
  EXPECT_TRUE(verify_password_hash("U*U", "2a$$05$" + good + "$"));
}

}  // namespace
