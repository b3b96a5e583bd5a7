// The credential store against a real Secret Service: a private D-Bus session bus and a
// gnome-keyring-daemon started for this test process, with an unlocked login keyring in a temporary
// folder. Skipped where those programs are missing.

#include <gtest/gtest.h>

#ifdef CORVANE_HAVE_LIBSECRET

#include <filesystem>
#include <string>

#include "platform/credential_store.hpp"
#include "platform/secret_service.hpp"
#include "support/private_secret_service.hpp"
#include "support/test_support.hpp"
#include "utils/error.hpp"

namespace fs = std::filesystem;
using corvane::AppError;
using corvane::CredentialStore;
using corvane::KeySource;

namespace {

using corvane::support::PrivateSecretService;

class KeyringStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& service = PrivateSecretService::instance();
    if (!service.ok()) GTEST_SKIP() << "no Secret Service: " << service.why();
    std::string error;
    ASSERT_TRUE(corvane::secret_service::clear_secret("credential-key", error)) << error;
  }

  corvane::support::TempDir tmp;
  fs::path key_file() const { return tmp.path() / "keys" / "credential.key"; }
  CredentialStore keyring_store() { return CredentialStore(CredentialStore::Options{true, key_file()}); }
};

TEST_F(KeyringStoreTest, ProtectsWithAKeyKeptInTheKeyring) {
  CredentialStore store = keyring_store();
  EXPECT_EQ(store.protecting_source(), KeySource::Keyring);
  const std::string stored = store.protect("deepseek-api-key");
  EXPECT_EQ(stored.rfind("corvane-protected:v1:keyring:", 0), 0u) << stored;
  EXPECT_EQ(store.unprotect(stored), "deepseek-api-key");
  EXPECT_FALSE(fs::exists(key_file()));  // no key on disk

  auto found = corvane::secret_service::lookup_secret("credential-key");
  ASSERT_TRUE(found.reachable) << found.error;
  ASSERT_TRUE(found.value.has_value());
  EXPECT_EQ(found.value->size(), 44u);  // Base64 of 32 bytes

  CredentialStore later = keyring_store();  // a new process finds the same key
  EXPECT_EQ(later.unprotect(stored), "deepseek-api-key");
  EXPECT_EQ(later.unprotect(later.protect("x")), "x");
  EXPECT_EQ(*corvane::secret_service::lookup_secret("credential-key").value, *found.value);  // not replaced
}

TEST_F(KeyringStoreTest, ValuesOfBothSourcesReadSideBySide) {
  CredentialStore store = keyring_store();
  const std::string from_keyring = store.protect("keyring-protected");
  EXPECT_EQ(from_keyring.rfind("corvane-protected:v1:keyring:", 0), 0u);
  CredentialStore file_only(CredentialStore::Options{false, key_file()});
  const std::string from_file = file_only.protect("file-protected");
  EXPECT_EQ(store.unprotect(from_file), "file-protected");
  EXPECT_EQ(store.unprotect(from_keyring), "keyring-protected");
  EXPECT_EQ(store.unprotect("plain-legacy"), "plain-legacy");
  // A store that may not use the keyring cannot read the keyring's values.
  try {
    file_only.unprotect(from_keyring);
    ADD_FAILURE() << "expected CREDENTIAL_ERROR";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "CREDENTIAL_ERROR");
    EXPECT_EQ(e.message, "The value was protected with the system keyring, which is not available");
  }
  // Once the key file holds a key, a new store keeps new values there although the keyring answers.
  CredentialStore later = keyring_store();
  EXPECT_EQ(later.protecting_source(), KeySource::KeyFile);
  EXPECT_EQ(later.unprotect(from_keyring), "keyring-protected");
}

TEST_F(KeyringStoreTest, KeyRemovedFromTheKeyring) {
  const std::string stored = keyring_store().protect("session-token");
  std::string error;
  ASSERT_TRUE(corvane::secret_service::clear_secret("credential-key", error)) << error;
  CredentialStore later = keyring_store();
  try {
    later.unprotect(stored);
    ADD_FAILURE() << "expected CREDENTIAL_ERROR";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "CREDENTIAL_ERROR");
    EXPECT_EQ(e.message, "The key of the protected value is missing from the system keyring");
  }
  // Reading did not make a new key; protecting does, and the old value stays unreadable.
  EXPECT_FALSE(corvane::secret_service::lookup_secret("credential-key").value.has_value());
  EXPECT_EQ(later.unprotect(later.protect("new")), "new");
  EXPECT_FALSE(later.try_unprotect(stored).has_value());
}

}  // namespace

#else

TEST(KeyringStoreTest, NotBuiltWithLibsecret) {
  GTEST_SKIP() << "built without libsecret";
}

#endif
