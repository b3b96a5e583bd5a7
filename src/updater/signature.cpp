/*
 * Decides whether a file's bytes carry a valid minisign signature for a given public key, and
 * refuses by throwing TextError. Key and signature each arrive as Base64 around a whole minisign
 * text file, so decoding happens twice: first to recover the text, then for the binary fields on
 * its lines. The verifier compares key ids, checks the signature over the file, then the one over
 * the trusted comment. Success returns nothing, so a caller must let the exception stop it before
 * it uses the bytes.
 */
#include "updater/signature.hpp"

#include <array>
#include <string>
#include <vector>

#include "utils/crypto.hpp"
#include "utils/error.hpp"
#include "utils/utf8.hpp"

#ifndef CORVANE_UPDATER_PUBKEY
#define CORVANE_UPDATER_PUBKEY ""
#endif

namespace corvane {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

struct Signature {
  bool prehashed = false;
  std::string key_id;     // 8 bytes
  std::string signature;  // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes
};

// Base64 of a text file, then UTF-8: the decoder's and the UTF-8 check's own texts.
std::string decode_text(std::string_view b64) {
  std::string bytes;
  try {
    bytes = crypto::base64_decode(b64);
  } catch (const crypto::DecodeError& e) {
    throw TextError(e.what());
  }
  if (auto bad = check_utf8(bytes)) throw TextError(bad->to_text());
  return bytes;
}

// A final newline adds no line, so "a\r\nb\n" gives "a" and "b"; an empty line before the end does
// count, which matters because the readers below demand exact line counts.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// Insists on the exact decoded length, which lets callers cut the result at fixed offsets without
// range checks.
std::string decode_field(std::string_view b64, std::size_t size, const std::string& what) {
  std::string raw;
  try {
    raw = crypto::base64_decode(b64);
  } catch (const crypto::DecodeError& e) {
    throw TextError(what + ": " + e.what());
  }
  if (raw.size() != size) throw TextError(what + ": wrong length");
  return raw;
}

PublicKey read_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    throw TextError("invalid public key: not a minisign public key file");
  // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
  const std::string raw = decode_field(lines[1], 42, "invalid public key");
  if (raw.compare(0, 2, "Ed") != 0) throw TextError("invalid public key: unsupported algorithm");
  return PublicKey{raw.substr(2, 8), raw.substr(10, 32)};
}

Signature read_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    throw TextError("invalid signature: not a minisign signature file");
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
  const std::string raw = decode_field(lines[1], 74, "invalid signature");
  Signature s;
  // The case of the second letter matters: "ED" signs the BLAKE2b-512 hash of the file, "Ed" the
  // file itself.
  if (raw.compare(0, 2, "ED") == 0)
    s.prehashed = true;
  else if (raw.compare(0, 2, "Ed") != 0)
    throw TextError("invalid signature: unsupported algorithm");
  s.key_id = raw.substr(2, 8);
  s.signature = raw.substr(10, 64);
  s.trusted_comment = lines[2].substr(kTrusted.size());
  s.global_signature = decode_field(lines[3], 64, "invalid signature");
  return s;
}

}  // namespace

std::string_view builtin_updater_pubkey() {
  return CORVANE_UPDATER_PUBKEY;
}

void verify_update_signature(std::string_view bytes, std::string_view signature_text) {
  verify_update_signature(bytes, signature_text, builtin_updater_pubkey());
}

void verify_update_signature(std::string_view bytes, std::string_view signature_text,
                             std::string_view pubkey_text) {
  const PublicKey key = read_public_key(decode_text(pubkey_text));
  const Signature sig = read_signature(decode_text(signature_text));
  auto failed = [](std::string why) { return TextError("signature verify failed: " + why); };
  // The id is only a label, so a match proves nothing yet; a mismatch gives a clearer message than
  // a failed check would.
  if (sig.key_id != key.key_id) throw failed("the signature was made with another key");
  const bool ok = sig.prehashed ? crypto::ed25519_verify(key.key, crypto::blake2b512(bytes), sig.signature)
                                : crypto::ed25519_verify(key.key, bytes, sig.signature);
  if (!ok) throw failed("the signature does not match the file");
  // The global signature covers the first signature's bytes followed by the comment, so a comment
  // taken from another signature fails here.
  if (!crypto::ed25519_verify(key.key, sig.signature + sig.trusted_comment, sig.global_signature))
    throw failed("the trusted comment does not match its signature");
}

}  // namespace corvane
