/*
 * Installs a temporary credential store on construction and reinstates the one it replaced on
 * destruction.
 */
#include "support/credential_support.hpp"

namespace corvane::support {

// key_file() reads dir_, which is declared first and so already exists here.
ScopedCredentialStore::ScopedCredentialStore()
    : store_(std::make_shared<CredentialStore>(CredentialStore::Options{false, key_file()})),
      previous_(credential_store()) {
  set_credential_store(store_);
}

ScopedCredentialStore::~ScopedCredentialStore() {
  set_credential_store(previous_);
}

}  // namespace corvane::support
