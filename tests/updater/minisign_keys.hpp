#pragma once
// Key pairs and signatures made by the real minisign tool, for the updater's tests.

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace corvane::test {

class MinisignKey {
 public:
  // A new key pair without a password (minisign -G -W).
  MinisignKey();
  // Base64 of the public key file: the form the program builds in.
  const std::string& pubkey_b64() const { return pubkey_b64_; }
  std::filesystem::path secret_key_path() const { return dir_.path() / "key.sec"; }
  // Signs the file (prehashed, or legacy with -l) and returns the Base64 of the .minisig file.
  std::string sign_file(const std::filesystem::path& file, bool legacy = false,
                        const std::string& trusted_comment = "corvane test") const;
  // Writes `bytes` to a scratch file and signs it.
  std::string sign_bytes(const std::string& bytes, bool legacy = false) const;
  // The .minisig file's own text for the last signed file.
  std::string signature_file_text(const std::filesystem::path& file) const;

 private:
  support::TempDir dir_;
  std::string pubkey_b64_;
};

// Runs a command line through /bin/sh and returns its exit status (test helper only).
int run_shell(const std::string& command);
std::string shell_quote(const std::string& s);

}  // namespace corvane::test
