/*
 * Runs the credential store with its key kept in a file: values are protected, the stored text is
 * checked, and the text is read back. Most tests share a fixture whose stores have only the key
 * file in a temporary folder in common, so a second store stands for a restarted process. Failures
 * are compared by their exact message, since the store tells apart a missing key, a damaged key
 * and an altered value. Two tests go through the process-wide store instead, and the one on
 * default paths resets it around each case so that its key path follows the environment set there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/credential_store.hpp"
#include "support/credential_support.hpp"
#include "support/test_support.hpp"
#include "utils/crypto.hpp"
#include "utils/error.hpp"

namespace fs = std::filesystem;
using corvane::AppError;
using corvane::CredentialStore;
using corvane::KeySource;
using corvane::support::ScopedEnv;

namespace {

// The 07777 mask keeps the setuid, setgid and sticky bits too, so a comparison with 0600 also
// fails when one of those is set. If stat fails, the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Returns a marker text when nothing is thrown, so a value that reads by mistake fails the
// caller's message comparison. Exceptions other than AppError pass through to the test.
std::string error_message(CredentialStore& store, const std::string& stored) {
  try {
    store.unprotect(stored);
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "CREDENTIAL_ERROR");
    return e.message;
  }
  return "<no error>";
}

class KeyFileStoreTest : public ::testing::Test {
 protected:
  corvane::support::TempDir tmp;
  fs::path key_file() const { return tmp.path() / "keys" / "credential.key"; }
  // The false keeps the keyring out, so these tests give the same result on a desktop that has
  // one. Each call builds a new store on the same path.
  CredentialStore make_store() { return CredentialStore(CredentialStore::Options{false, key_file()}); }
};

TEST_F(KeyFileStoreTest, RoundTripAndStoredForm) {
  CredentialStore store = make_store();
  // The length 10 is needed because construction from a plain literal would stop at the NUL and
  // test only "nul". The last value already begins with the store's own header and must still be
  // encrypted, not taken as protected.
  const std::string values[] = {"sk-0123456789abcdef", "密钥🔑 with spaces", std::string("nul\0inside", 10),
                                std::string(10000, 'x'), "corvane-protected:v1:keyfile:looks protected"};
  for (const std::string& plain : values) {
    std::string stored = store.protect(plain);
    const std::string header = "corvane-protected:v1:keyfile:";
    ASSERT_EQ(stored.substr(0, header.size()), header);
    EXPECT_TRUE(corvane::is_protected_text(stored));
    std::string sealed = corvane::crypto::base64_decode(stored.substr(header.size()));
    // For the 19 bytes of "sk-0123456789abcdef" this is 12 + 19 + 16 = 47.
    EXPECT_EQ(sealed.size(), 12 + plain.size() + 16);  // nonce || ciphertext || tag
    EXPECT_EQ(stored.find(plain), std::string::npos);
    EXPECT_EQ(store.unprotect(stored), plain);
    EXPECT_NE(store.protect(plain), stored);  // fresh nonce

    CredentialStore later = make_store();  // a new process reads it with the key on disk
    EXPECT_EQ(later.unprotect(stored), plain);
  }
  EXPECT_EQ(store.protecting_source(), KeySource::KeyFile);
}

TEST_F(KeyFileStoreTest, ABatchReachesTheKeyOnceForAllItsValues) {
  auto store = std::make_shared<CredentialStore>(CredentialStore::Options{false, key_file()});
  const std::string a = store->protect("token"), b = store->protect("secret");
  {
    corvane::CredentialBatch batch(store);
    // This first use brings the key into the batch, so it has to come before the key file is
    // removed.
    const std::string c = batch.protect("api-key");
    EXPECT_EQ(batch.unprotect(a), "token");
    fs::remove(key_file());  // not read again within the batch
    // Value b was protected before the batch began and has not been read in it, so it can only be
    // opened with the key the batch holds.
    EXPECT_EQ(batch.unprotect(b), "secret");
    EXPECT_EQ(batch.try_unprotect(c), "api-key");
    EXPECT_EQ(batch.unprotect("plain"), "plain");
  }
  // The same value fails once the batch is gone: the store itself goes back to the file for each
  // use.
  EXPECT_EQ(error_message(*store, b),
            "The key file " + key_file().string() + " of the protected value is missing");
}

TEST_F(KeyFileStoreTest, ClearAndEmptyValuesPassThrough) {
  CredentialStore store = make_store();
  // "corvane-protect" is cut just short of the real marker, so a partial match must not count as
  // protected.
  for (const char* plain : {"sk-plain-legacy", "", "corvane", "corvane-protect"}) {
    EXPECT_FALSE(corvane::is_protected_text(plain));
    EXPECT_EQ(store.unprotect(plain), plain);
  }
  EXPECT_EQ(store.protect(""), "");
  EXPECT_FALSE(fs::exists(key_file()));  // nothing protected yet, so no key made
}

TEST_F(KeyFileStoreTest, KeyFileIsPrivate) {
  CredentialStore store = make_store();
  store.protect("secret");
  ASSERT_TRUE(fs::is_regular_file(key_file()));
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
  // One entry means the key alone; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file().parent_path()), fs::directory_iterator()), 1);

  // A key file whose mode was widened is made private again on its next use.
  fs::permissions(key_file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The mode set above is 0444, so reaching 0600 takes both removing the group and other bits and
  // giving the owner write access back.
  std::string stored = store.protect("again");
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(store.unprotect(stored), "again");
}

TEST_F(KeyFileStoreTest, DefaultKeyFileLiesOutsideTheAppDataFolder) {
  struct Case {
    const char* name;
    bool set_xdg_config;
    bool set_xdg_data;
  };
  // The last case mixes the two: the data folder comes from its variable while the key must go
  // under home/.config.
  const Case cases[] = {
      {"XDG folders set", true, true}, {"HOME only", false, false}, {"config from HOME", false, true}};
  for (const auto& c : cases) {
    fs::path home = tmp.path() / c.name / "home";
    fs::create_directories(home);
    ScopedEnv h("HOME", home.c_str());
    ScopedEnv cfg("XDG_CONFIG_HOME", c.set_xdg_config ? (tmp.path() / c.name / "cfg").c_str() : nullptr);
    ScopedEnv data("XDG_DATA_HOME", c.set_xdg_data ? (tmp.path() / c.name / "data").c_str() : nullptr);

    fs::path app = corvane::app_data_dir();
    fs::path key = corvane::default_key_file_path();
    EXPECT_EQ(key.filename(), "credential.key") << c.name;
    EXPECT_EQ(key.parent_path().filename(), "com.corvane.app-keys") << c.name;
    EXPECT_EQ(key.parent_path().parent_path(),
              c.set_xdg_config ? tmp.path() / c.name / "cfg" : home / ".config")
        << c.name;

    // The process-wide store with default options puts its key there, and nothing in the app data folder.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    // A session bus can be found through either variable, so both are cleared; with a bus, the
    // default store could choose a keyring and no key file would appear.
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
    // Drops the store built earlier, so the next use builds one from this case's folders.
    corvane::set_credential_store(nullptr);
    std::string stored = corvane::protect_credential("api-secret");
    EXPECT_EQ(corvane::unprotect_credential(stored), "api-secret");
    EXPECT_TRUE(fs::is_regular_file(key)) << c.name;
    EXPECT_EQ(mode_of(key), 0600u);
    auto rel = fs::relative(key, app);
    // The comparison is by path component: a relative path that starts with ".." has to climb out
    // of the app folder first.
    EXPECT_TRUE(rel.empty() || *rel.begin() == "..") << key << " inside " << app;
    // The iterator throws when the folder does not exist, so this loop also relies on the app
    // folder being there.
    for (auto& entry : fs::recursive_directory_iterator(app))
      EXPECT_NE(entry.path().filename(), "credential.key") << entry.path();
    corvane::set_credential_store(nullptr);
  }
}

TEST_F(KeyFileStoreTest, DamagedOrForeignValuesGiveClearErrors) {
  CredentialStore store = make_store();
  const std::string stored = store.protect("exchange-secret");
  const std::string header = "corvane-protected:v1:keyfile:";
  std::string payload = stored.substr(header.size());
  std::string sealed = corvane::crypto::base64_decode(payload);

  auto reencode = [&](std::string bytes) { return header + corvane::crypto::base64_encode(bytes); };
  std::string flipped_ct = sealed;
  // The 15-byte plain text gives 43 sealed bytes: nonce 0 to 11, ciphertext 12 to 26, tag 27 to
  // 42. Index 14 is therefore inside the ciphertext.
  flipped_ct[14] ^= 0x20;
  std::string flipped_nonce = sealed;
  flipped_nonce[0] ^= 0x01;
  std::string flipped_tag = sealed;
  flipped_tag.back() ^= 0x80;

  const std::string altered =
      "The protected value cannot be decrypted: it was altered or protected with another user's key";
  struct Case {
    const char* name;
    std::string stored;
    std::string message;
  };
  // The truncated case keeps 27 bytes, one less than the 28 that nonce and tag need even for an
  // empty text. The 43 sealed bytes encode to 60 characters ending in two padding signs, so
  // cutting one leaves the padding incomplete. The line break goes in after 8 characters, hence
  // offset 8.
  const Case cases[] = {
      {"ciphertext changed", reencode(flipped_ct), altered},
      {"nonce changed", reencode(flipped_nonce), altered},
      {"tag changed", reencode(flipped_tag), altered},
      {"source relabelled", "corvane-protected:v1:keyring:" + payload,
       "The value was protected with the system keyring, which is not available"},
      {"truncated", reencode(sealed.substr(0, 27)), "The protected value is damaged: too short"},
      {"padding cut", header + payload.substr(0, payload.size() - 1),
       "The protected value is damaged: Invalid padding"},
      {"Base64 with a line break", header + payload.substr(0, 8) + "\n" + payload.substr(8),
       "The protected value is damaged: Invalid symbol 10, offset 8."},
      {"unknown version", "corvane-protected:v9:keyfile:" + payload,
       "The protected value has an unknown form"},
      {"unknown source", "corvane-protected:v1:tpm:" + payload, "The protected value has an unknown form"},
      {"no source", "corvane-protected:v1:", "The protected value has an unknown form"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_message(store, c.stored), c.message) << c.name;
    EXPECT_FALSE(store.try_unprotect(c.stored).has_value()) << c.name;
  }
  // The untouched value still opens after all these failures, so none of them spoils the store.
  EXPECT_EQ(store.try_unprotect(stored), "exchange-secret");
}

TEST_F(KeyFileStoreTest, MissingReplacedOrDamagedKeyFile) {
  CredentialStore store = make_store();
  const std::string stored = store.protect("token-value");

  // Another user's (or machine's) key.
  std::string original = corvane::read_file(key_file());
  // The new key has the right length, so only the failed decryption shows that it is wrong, and
  // the message cannot tell it from an altered value.
  corvane::write_file(key_file(), corvane::crypto::random_byte_string(32));
  EXPECT_EQ(error_message(store, stored),
            "The protected value cannot be decrypted: it was altered or protected with another user's key");

  corvane::write_file(key_file(), "short");
  EXPECT_EQ(error_message(store, stored), "Key file " + key_file().string() + " is damaged");

  fs::remove(key_file());
  EXPECT_EQ(error_message(store, stored),
            "The key file " + key_file().string() + " of the protected value is missing");
  EXPECT_FALSE(fs::exists(key_file()));  // reading never makes a key

  // The same store object recovers as soon as the old bytes are back, so it remembers neither the
  // wrong key nor the failures.
  corvane::write_file(key_file(), original);
  EXPECT_EQ(store.unprotect(stored), "token-value");
}

TEST_F(KeyFileStoreTest, ConcurrentFirstUseSharesOneKey) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes its own element without a lock, and the
  // elements are read only after the joins.
  std::vector<std::string> stored(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      CredentialStore own = make_store();  // each like a separate process
      stored[i] = own.protect("value-" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  CredentialStore reader = make_store();
  // Had two threads ended with different keys, the values made with the key that is not on disk
  // would fail here.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(reader.unprotect(stored[i]), "value-" + std::to_string(i));
  // Only the key remains in the folder (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(KeyFileStoreTest, WithoutASessionBusTheKeyFileIsUsed) {
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  // Unlike in make_store, the keyring is allowed here; it is the lack of a bus that leads to the
  // key file.
  CredentialStore store(CredentialStore::Options{true, key_file()});
  EXPECT_EQ(store.protecting_source(), KeySource::KeyFile);
  std::string stored = store.protect("abc");
  EXPECT_EQ(stored.rfind("corvane-protected:v1:keyfile:", 0), 0u);
  EXPECT_EQ(store.unprotect(stored), "abc");
}

TEST(ScopedCredentialStoreTest, TestsGetAPrivateKeyFile) {
  std::shared_ptr<CredentialStore> before = corvane::credential_store();
  fs::path key;
  {
    corvane::support::ScopedCredentialStore scoped;
    // The path is copied out because the scoped object is gone when the file's removal is checked.
    key = scoped.key_file();
    std::string stored = corvane::protect_credential("from-a-test");
    EXPECT_EQ(stored.rfind("corvane-protected:v1:keyfile:", 0), 0u);
    EXPECT_EQ(scoped.store().unprotect(stored), "from-a-test");
    EXPECT_TRUE(fs::exists(key));
  }
  EXPECT_FALSE(fs::exists(key));
  // Compares pointers: the very same store object must be back, not an equal one.
  EXPECT_EQ(corvane::credential_store(), before);
}

}  // namespace
