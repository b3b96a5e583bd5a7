#pragma once
// Keeps tests away from the user's real credential key: for the lifetime of the object the
// process-wide credential store keeps its key in a file of a private temporary folder and never
// uses the desktop keyring; the previous store is put back afterwards.

#include <filesystem>
#include <memory>

#include "platform/credential_store.hpp"
#include "support/test_support.hpp"

namespace corvane::support {

class ScopedCredentialStore {
 public:
  ScopedCredentialStore();
  ~ScopedCredentialStore();
  ScopedCredentialStore(const ScopedCredentialStore&) = delete;
  ScopedCredentialStore& operator=(const ScopedCredentialStore&) = delete;

  std::filesystem::path key_file() const { return dir_.path() / "keys" / "credential.key"; }
  CredentialStore& store() { return *store_; }

 private:
  TempDir dir_;
  std::shared_ptr<CredentialStore> store_;
  std::shared_ptr<CredentialStore> previous_;
};

}  // namespace corvane::support
