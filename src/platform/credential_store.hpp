#pragma once
// Protection of credentials at rest (AI and exchange API keys in settings.json, the session's token
// and secret in auth.json, backup passwords): a value is sealed with AES-256-GCM under a per-user
// 32-byte key that never lies in the app data folder, so a copy or backup of that folder does not
// carry what is needed to read the values.
//
// Where the key lives:
//   - "keyring": the desktop's Secret Service (libsecret), when this process has a D-Bus session
//     bus and the service answers; the key is made once and stored as the secret
//     "credential-key" of the schema "com.corvane.app.Secret" in the default collection.
//   - "keyfile": otherwise a file of 32 random bytes, mode 0600 in a folder of mode 0700:
//     $XDG_CONFIG_HOME/com.corvane.app-keys/credential.key (else ~/.config/...).
// New values go to the key file once it exists (an earlier start fell back to it; the Secret Service
// is then not asked again), else to the keyring when it can be used without a desktop prompt (its
// default keyring exists and is unlocked), else to a new key file. A value is always read back with
// the key named in its own text, so values protected either way stay readable side by side. No call
// waits on a desktop prompt: a key in a locked keyring cannot be read until the user unlocks it (which
// is asked for in the background), and a Secret Service that does not answer in time is not asked
// again by this store.
//
// Stored text (ASCII, fits any JSON string):
//   "corvane-protected:v1:" SOURCE ":" BASE64
// SOURCE is "keyring" or "keyfile"; BASE64 is standard padded Base64 of
//   nonce (12 random bytes) || ciphertext || GCM tag (16 bytes),
// sealed with the text before BASE64 (e.g. "corvane-protected:v1:keyfile:") as associated data.
// Any text without the "corvane-protected:" prefix is a value in the clear (a file written before
// protection) and is returned unchanged. The empty text is kept empty: it holds no secret and means
// "not configured".
//
// Failures are AppError {"CREDENTIAL_ERROR", ...}: a damaged or altered value, a value protected
// under another user's or machine's key, a key that cannot be reached, a key file that cannot be read
// or written.

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kProtectedPrefix = "corvane-protected:";

// Whether `text` is in the protected form (as opposed to a value in the clear).
bool is_protected_text(std::string_view text);

// $XDG_CONFIG_HOME/com.corvane.app-keys/credential.key, else $HOME/.config/com.corvane.app-keys/...;
// CREDENTIAL_ERROR when neither variable gives an absolute folder.
std::filesystem::path default_key_file_path();

enum class KeySource { Keyring, KeyFile };

class CredentialStore {
 public:
  struct Options {
    // Try the Secret Service first; when false, only the key file is used.
    bool use_keyring = true;
    // Empty: default_key_file_path(), resolved at each use.
    std::filesystem::path key_file;
  };

  CredentialStore();
  explicit CredentialStore(Options options);

  // The stored text of `plain` (see above); "" for "". Creates the key on first use.
  std::string protect(std::string_view plain);
  // The plain text of a stored value; a value in the clear is returned unchanged.
  std::string unprotect(std::string_view stored);
  // As unprotect, but nullopt where unprotect would fail.
  std::optional<std::string> try_unprotect(std::string_view stored);

  // Where protect() keeps its key; decided once per store (the keyring is probed at the first call).
  KeySource protecting_source();
  std::filesystem::path key_file_path() const;

 private:
  friend class CredentialBatch;
  // The keys already reached, by KeySource; wiped when it ends.
  struct KeyCache {
    std::array<std::optional<std::string>, 2> keys;
    KeyCache() = default;
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;
    ~KeyCache();
  };
  std::string protect(std::string_view plain, KeyCache& keys);
  std::string unprotect(std::string_view stored, KeyCache& keys);
  const std::string& cached_key(KeySource source, bool create, KeyCache& keys);
  std::string key_for(KeySource source, bool create);
  std::optional<std::string> keyring_key(bool create);

  bool key_file_present() const;

  // What the last look into the keyring found when it gave no key.
  enum class KeyringState { Unreachable, Locked, Missing };

  Options options_;
  std::mutex mu_;
  std::optional<KeySource> source_;
  std::optional<std::string> keyring_key_;
  KeyringState keyring_state_ = KeyringState::Unreachable;
  bool keyring_silent_ = false;  // the Secret Service did not answer in time: not asked again
};

// The values of one file, protected or unprotected together: each key is reached once for the lot
// (rather than once per value) and wiped when the batch ends. Same results as the store's own calls.
class CredentialBatch {
 public:
  explicit CredentialBatch(std::shared_ptr<CredentialStore> store) : store_(std::move(store)) {}

  std::string protect(std::string_view plain) { return store_->protect(plain, keys_); }
  std::string unprotect(std::string_view stored) { return store_->unprotect(stored, keys_); }
  std::optional<std::string> try_unprotect(std::string_view stored);

 private:
  std::shared_ptr<CredentialStore> store_;
  CredentialStore::KeyCache keys_;
};

// The process-wide store used by the settings and session files (created on first use with the
// default options), and a way to replace it (tests, tools).
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

// Shorthands on the process-wide store.
std::string protect_credential(std::string_view plain);
std::string unprotect_credential(std::string_view stored);

}  // namespace corvane
