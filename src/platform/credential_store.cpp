/*
 * Seals credentials into printable text and opens them again, with an AES-256 key kept in the
 * Secret Service keyring or in a private key file. The text starts with a header naming the
 * version and the key's source. protect uses the source the store has settled on and may create
 * its key; unprotect follows the source named in the text and never creates one. Both fetch keys
 * through a KeyCache, so several values can share one lookup. The store's mutex covers the choice
 * of source, the keyring state and the key file's loading, while a separate one guards the
 * process-wide store pointer.
 */
#include "platform/credential_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/secret_service.hpp"
#include "utils/crypto.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "app_lib::platform::credential_store";
constexpr std::string_view kVersion = "v1:";
// These two names are written into each protected value, so changing one would make the values
// already stored unreadable.
constexpr std::string_view kKeyringName = "keyring";
constexpr std::string_view kKeyFileName = "keyfile";
constexpr std::string_view kSecretName = "credential-key";
constexpr std::string_view kSecretLabel = "Corvane credential key";
constexpr std::size_t kKeySize = crypto::kAesKeySize;

AppError credential_error(std::string message) {
  return AppError("CREDENTIAL_ERROR", std::move(message));
}

std::string os_text(int err) {
  return std::strerror(err);
}

std::string source_name(KeySource s) {
  return std::string(s == KeySource::Keyring ? kKeyringName : kKeyFileName);
}

// Gives the prefix followed by, for example, "v1:keyfile:". It is both the visible start of the
// value and the data authenticated with it, so protect and unprotect must build it identically.
std::string header_for(KeySource s) {
  return std::string(kProtectedPrefix) + std::string(kVersion) + source_name(s) + ":";
}

// Owns one descriptor and closes it on each way out, exceptions included. Copying is off because
// two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership, for the place where the result of close itself must be checked.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Reads the key from an open key file; CREDENTIAL_ERROR when it is not a 32-byte regular file.
std::string read_key(int fd, const fs::path& path) {
  // The checks use the open descriptor, not the path, so they concern the very file that is read
  // below.
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw credential_error("Cannot read key file " + path.string() + ": " + os_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize))
    throw credential_error("Key file " + path.string() + " is damaged");
  // 077 selects the group and other bits: a mode of 0644 leaves 044 and is changed, 0600 leaves 0
  // and is not touched.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);  // keep it private to this user
  std::string key(kKeySize, '\0');
  std::size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd, key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw credential_error("Cannot read key file " + path.string() + ": " + os_text(errno));
    // End of file this early means the file shrank after its size was checked.
    if (n == 0) throw credential_error("Key file " + path.string() + " is damaged");
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// Creates the folders up to `dir`, the last one private (0700).
void ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  // The error code is not looked at: if the parent is still missing, the mkdir below fails and
  // reports it.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw credential_error("Cannot create key folder " + dir.string() + ": " + os_text(errno));
  struct stat st {};
  // mkdir also reports EEXIST when the name belongs to a file, so the path is checked to be a
  // folder.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw credential_error("Cannot create key folder " + dir.string() + ": " +
                           os_text(errno ? errno : ENOTDIR));
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), 0700);
}

// Writes a new random key to `path` unless another writer got there first; no existing key is ever
// replaced (link() fails on an existing name). Returns false when a key already existed.
bool create_key_file(const fs::path& path) {
  const fs::path dir = path.parent_path();
  ensure_private_dir(dir);
  // The temporary file lies in the key's own folder because link() cannot cross file systems.
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkstemp(tmpl.data()));
  if (fd.get() < 0) throw credential_error("Cannot write key file " + path.string() + ": " + os_text(errno));
  // Copied only now, since mkstemp has just replaced the X characters in `tmpl` with the real
  // name.
  const std::string tmp = tmpl;
  // Always throws, so no code after a call to it runs. The error number is passed in as a value
  // because unlink may change errno.
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    throw credential_error("Cannot write key file " + path.string() + ": " + os_text(err));
  };
  std::string key = crypto::random_byte_string(kKeySize);
  if (::fchmod(fd.get(), 0600) != 0) fail(errno);
  std::size_t done = 0;
  while (done < key.size()) {
    ssize_t n = ::write(fd.get(), key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // A plain memset of a buffer that is not read again may be optimised away; this call is not.
  explicit_bzero(key.data(), key.size());
  // The content reaches the disk before the key gets its final name, so a crash cannot leave that
  // name on an incomplete key.
  if (::fsync(fd.get()) != 0) fail(errno);
  // Ownership is released first, or the destructor would close the descriptor a second time.
  if (::close(fd.release()) != 0) fail(errno);
  bool created = true;
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno != EEXIST) fail(errno);
    // Another process won the race; its key is the valid one and this one is discarded with the
    // temporary file.
    created = false;
  }
  ::unlink(tmp.c_str());
  // Syncing the folder makes the new name itself last through a crash.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return created;
}

// The key in `path`; nullopt when there is none and `create` is false.
std::optional<std::string> load_key_file(const fs::path& path, bool create) {
  // Usually the first pass finds no file and creates it, and the second reads it. Reading back
  // through the path means that the winner's key is used when two processes create one together.
  // The further pass covers a file that disappears in between.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) return read_key(fd.get(), path);
    if (errno != ENOENT)
      throw credential_error("Cannot read key file " + path.string() + ": " + os_text(errno));
    if (!create) return std::nullopt;
    if (create_key_file(path)) log::info(kLogTarget, "created credential key file " + path.string());
  }
  throw credential_error("Cannot read key file " + path.string());
}

// A relative path is treated like an unset variable, so the key's place never depends on the
// working directory.
std::string absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !fs::path(v).is_absolute()) return {};
  return v;
}

}  // namespace

// Looks at the prefix alone; a text that passes may still be refused by unprotect. substr shortens
// itself to the text, so short input is no special case.
bool is_protected_text(std::string_view text) {
  return text.substr(0, kProtectedPrefix.size()) == kProtectedPrefix;
}

// With XDG_CONFIG_HOME unset and HOME at "/home/u" the result is
// "/home/u/.config/com.corvane.app-keys/credential.key". Throws when neither variable holds an
// absolute path.
fs::path default_key_file_path() {
  fs::path base;
  if (std::string xdg = absolute_env("XDG_CONFIG_HOME"); !xdg.empty()) {
    base = xdg;
  } else if (std::string home = absolute_env("HOME"); !home.empty()) {
    base = fs::path(home) / ".config";
  } else {
    throw credential_error("Cannot determine the folder of the credential key");
  }
  return base / "com.corvane.app-keys" / "credential.key";
}

CredentialStore::CredentialStore() : CredentialStore(Options{}) {}
CredentialStore::CredentialStore(Options options) : options_(std::move(options)) {}

fs::path CredentialStore::key_file_path() const {
  return options_.key_file.empty() ? default_key_file_path() : options_.key_file;
}

// The caller must hold mu_, as this changes the cached key, the state and the silent flag. Nothing
// is returned when the keyring cannot supply the key, and keyring_state_ then tells why; a damaged
// key throws instead.
std::optional<std::string> CredentialStore::keyring_key(bool create) {
  if (keyring_key_) return keyring_key_;
  // The starting assumption for the early returns; it is narrowed to Locked or Missing once the
  // service has replied.
  keyring_state_ = KeyringState::Unreachable;
  if (keyring_silent_) return std::nullopt;
  auto found = secret_service::lookup_secret(kSecretName);
  if (!found.reachable) {
    if (found.timed_out) {
      // Each further lookup could wait for the full timeout again, so this store stops asking.
      keyring_silent_ = true;
      log::warn(kLogTarget, found.error + "; it is not asked again until the next start");
    } else if (create) {
      log::warn(kLogTarget, "Secret Service unavailable: " + found.error);
    }
    return std::nullopt;
  }
  if (found.value) {
    // Text that is not Base64 leaves this empty, so the size test below reports both kinds of
    // damage.
    std::string key;
    try {
      key = crypto::base64_decode(*found.value);
    } catch (const crypto::DecodeError&) {
    }
    if (key.size() != kKeySize) throw credential_error("The credential key in the system keyring is damaged");
    keyring_key_ = key;
    return keyring_key_;
  }
  if (found.locked) {
    // Never made anew (that would replace the key of every value protected with it) and never
    // unlocked here (the desktop would ask for the keyring's password while a command waits).
    keyring_state_ = KeyringState::Locked;
    if (secret_service::request_unlock_in_background(kSecretName))
      log::warn(kLogTarget,
                "the keyring that holds the credential key is locked; the desktop is asked in the background "
                "to unlock it");
    return std::nullopt;
  }
  keyring_state_ = KeyringState::Missing;
  if (!create) return std::nullopt;
  std::string error;
  std::string fresh = crypto::random_byte_string(kKeySize);
  switch (secret_service::store_secret(kSecretName, kSecretLabel, crypto::base64_encode(fresh), error)) {
    case secret_service::StoreResult::Stored:
      break;
    case secret_service::StoreResult::NoDefaultKeyring:
      log::info(
          kLogTarget,
          "the Secret Service has no default keyring (making one would ask for a password); the credential "
          "key is kept in the key file");
      return std::nullopt;
    case secret_service::StoreResult::Locked:
      log::info(
          kLogTarget,
          "the default keyring is locked (unlocking it would ask for a password); the credential key is kept "
          "in the key file");
      return std::nullopt;
    case secret_service::StoreResult::Failed:
      log::warn(kLogTarget, "cannot store the credential key in the Secret Service: " + error);
      return std::nullopt;
  }
  // Read it back, so that what is used is what the keyring holds.
  auto again = secret_service::lookup_secret(kSecretName);
  // On a mismatch the fresh key is not cached, so nothing gets sealed with a key that the keyring
  // does not hold.
  if (!again.reachable || !again.value || *again.value != crypto::base64_encode(fresh)) {
    log::warn(kLogTarget, "the credential key did not read back from the Secret Service");
    return std::nullopt;
  }
  log::info(kLogTarget, "created credential key in the Secret Service");
  keyring_key_ = fresh;
  return keyring_key_;
}

bool CredentialStore::key_file_present() const {
  fs::path path;
  try {
    path = key_file_path();
  } catch (const AppError&) {
    // Without a known folder there is no file to prefer; the same error comes up again when the
    // path is really needed.
    return false;
  }
  struct stat st {};
  // Anything there but nothing at all counts: a key file that cannot be read is a fault to report when
  // it is used, never a reason to put new values under another key.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

KeySource CredentialStore::protecting_source() {
  std::lock_guard lock(mu_);
  // Settled once per store, so later values do not switch between the two sources.
  if (!source_) {
    source_ = KeySource::KeyFile;
    // Once the key file holds the key (an earlier start fell back to it) it stays in use, and the
    // Secret Service is not asked again.
    if (!key_file_present() && options_.use_keyring && secret_service::session_bus_configured() &&
        keyring_key(true))
      source_ = KeySource::Keyring;
  }
  return *source_;
}

// `create` is true when protecting and false when opening. mu_ is taken here, so callers must not
// hold it.
std::string CredentialStore::key_for(KeySource source, bool create) {
  if (source == KeySource::Keyring) {
    std::optional<std::string> key;
    KeyringState state = KeyringState::Unreachable;
    {
      std::lock_guard lock(mu_);
      if (options_.use_keyring) {
        key = keyring_key(create);
        // Copied under the lock, since another thread may change the member before the message is
        // chosen below.
        state = keyring_state_;
      }
    }
    if (!key) {
      if (state == KeyringState::Locked)
        throw credential_error("The system keyring that holds the key of the protected value is locked");
      if (state == KeyringState::Missing)
        throw credential_error("The key of the protected value is missing from the system keyring");
      throw credential_error("The value was protected with the system keyring, which is not available");
    }
    return *key;
  }
  const fs::path path = key_file_path();
  std::optional<std::string> key;
  {
    std::lock_guard lock(mu_);
    key = load_key_file(path, create);
  }
  // Reached only with `create` false, as load_key_file otherwise returns a key or throws.
  if (!key) throw credential_error("The key file " + path.string() + " of the protected value is missing");
  return *key;
}

// Overwrites the key copies held by the cache before their memory is given back.
CredentialStore::KeyCache::~KeyCache() {
  for (auto& key : keys)
    if (key) explicit_bzero(key->data(), key->size());
}

// The reference points into `cache` and is valid as long as that is. If key_for throws, the slot
// stays empty and the next value tries again.
const std::string& CredentialStore::cached_key(KeySource source, bool create, KeyCache& cache) {
  std::optional<std::string>& slot = cache.keys[static_cast<std::size_t>(source)];
  if (!slot) slot = key_for(source, create);
  return *slot;
}

std::string CredentialStore::protect(std::string_view plain) {
  KeyCache keys;
  return protect(plain, keys);
}

std::string CredentialStore::unprotect(std::string_view stored) {
  KeyCache keys;
  return unprotect(stored, keys);
}

std::string CredentialStore::protect(std::string_view plain, KeyCache& keys) {
  // An empty credential stays empty and needs no key; unprotect hands it back unchanged.
  if (plain.empty()) return {};
  const KeySource source = protecting_source();
  const std::string& key = cached_key(source, true, keys);
  const std::string header = header_for(source);
  // The header is authenticated too, so a value whose source name was edited no longer opens.
  std::string sealed = crypto::aes256gcm_seal(key, plain, header);
  return header + crypto::base64_encode(sealed);
}

std::string CredentialStore::unprotect(std::string_view stored, KeyCache& keys) {
  // Text without the prefix is taken as stored in the clear and returned as it is.
  if (!is_protected_text(stored)) return std::string(stored);
  std::string_view rest = stored.substr(kProtectedPrefix.size());
  if (rest.substr(0, kVersion.size()) != kVersion)
    throw credential_error("The protected value has an unknown form");
  rest.remove_prefix(kVersion.size());
  // Base64 has no colon, so the first one ends the source name: in "keyfile:QUJD" it is at 7,
  // which leaves "keyfile" and the data "QUJD".
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) throw credential_error("The protected value has an unknown form");
  const std::string_view name = rest.substr(0, colon);
  KeySource source;
  if (name == kKeyringName) {
    source = KeySource::Keyring;
  } else if (name == kKeyFileName) {
    source = KeySource::KeyFile;
  } else {
    throw credential_error("The protected value has an unknown form");
  }
  std::string sealed;
  try {
    sealed = crypto::base64_decode(rest.substr(colon + 1));
  } catch (const crypto::DecodeError& e) {
    throw credential_error(std::string("The protected value is damaged: ") + e.what());
  }
  // The sealed bytes must at least hold the nonce and the tag; exactly that length would be an
  // empty text.
  if (sealed.size() < crypto::kGcmNonceSize + crypto::kGcmTagSize)
    throw credential_error("The protected value is damaged: too short");
  // `create` is false because a newly made key could not open an existing value.
  std::optional<std::string> plain =
      crypto::aes256gcm_open(cached_key(source, false, keys), sealed, header_for(source));
  if (!plain)
    throw credential_error(
        "The protected value cannot be decrypted: it was altered or protected with another user's key");
  return std::move(*plain);
}

// Turns each AppError into an empty result, so the reason is lost; use unprotect where it has to
// be reported.
std::optional<std::string> CredentialStore::try_unprotect(std::string_view stored) {
  try {
    return unprotect(stored);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::optional<std::string> CredentialBatch::try_unprotect(std::string_view stored) {
  try {
    return unprotect(stored);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

namespace {
std::mutex g_store_mu;
std::shared_ptr<CredentialStore> g_store;
}  // namespace

// Built on first use. Callers get a share of their own, so a store replaced meanwhile lives on
// until they are done with it.
std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard lock(g_store_mu);
  if (!g_store) g_store = std::make_shared<CredentialStore>();
  return g_store;
}

// Passing null makes the next credential_store() call build a default store, which chooses its key
// source afresh.
void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(g_store_mu);
  g_store = std::move(store);
}

std::string protect_credential(std::string_view plain) {
  return credential_store()->protect(plain);
}
std::string unprotect_credential(std::string_view stored) {
  return credential_store()->unprotect(stored);
}

}  // namespace corvane
