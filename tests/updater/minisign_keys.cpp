/*
 * Runs the minisign command-line tool through the shell to make key pairs and sign files, and
 * hands back keys and signatures as the Base64 of the whole text file. The constructor writes both
 * key files into the object's temporary folder, and each signing call reads the secret key from
 * there.
 */
#include "minisign_keys.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>

#include "utils/crypto.hpp"
#include "utils/error.hpp"

namespace corvane::test {

namespace fs = std::filesystem;

// Inside single quotes the shell has no escape, so a quote closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

int run_shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  // A shell ended by a signal, or one that could not be started, gives -1, which no exit status
  // can equal.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

MinisignKey::MinisignKey() {
  const fs::path pub = dir_.path() / "key.pub";
  const fs::path sec = dir_.path() / "key.sec";
  if (run_shell("minisign -G -W -f -p " + shell_quote(pub) + " -s " + shell_quote(sec) +
                " >/dev/null 2>&1") != 0)
    throw std::runtime_error("minisign -G failed (is minisign installed?)");
  pubkey_b64_ = crypto::base64_encode(read_file(pub));
}

std::string MinisignKey::sign_file(const fs::path& file, bool legacy,
                                   const std::string& trusted_comment) const {
  const fs::path sig = file.string() + ".minisig";
  std::string cmd = "minisign -S -s " + shell_quote(secret_key_path()) + " -m " + shell_quote(file) + " -x " +
                    shell_quote(sig) + " -t " + shell_quote(trusted_comment);
  if (legacy) cmd += " -l";
  // Input comes from /dev/null, so the tool cannot hang the test waiting for an answer.
  if (run_shell(cmd + " </dev/null >/dev/null 2>&1") != 0) throw std::runtime_error("minisign -S failed");
  return crypto::base64_encode(read_file(sig));
}

std::string MinisignKey::sign_bytes(const std::string& bytes, bool legacy) const {
  const fs::path file = dir_.path() / "payload.bin";
  write_file(file, bytes);
  return sign_file(file, legacy);
}

std::string MinisignKey::signature_file_text(const fs::path& file) const {
  return read_file(file.string() + ".minisig");
}

}  // namespace corvane::test
