/*
 * Wraps OpenSSL's digests, MACs, key derivation, Ed25519 checks and AES-256-GCM behind
 * string-based functions, and adds hex and base64 codecs of its own. Library failures go through
 * fail, which throws an AppError, while input that does not authenticate is reported as false or
 * an empty optional. The one-shot cipher functions and Aes256GcmStream share gcm_context and
 * cipher_update, and keep to one order: key and nonce, associated data if any, text, final step,
 * with the tag read after that step when encrypting and set before it when decrypting. The sealed
 * form is nonce, ciphertext and tag in one string.
 */
#include "utils/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include "utils/error.hpp"

namespace corvane::crypto {

namespace {

// Reports the oldest entry of OpenSSL's per-thread error queue and empties the rest, so that a
// later failure does not pick up an entry left by this one.
[[noreturn]] void fail(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  throw AppError("CRYPTO_ERROR", text);
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

// OpenSSL takes int lengths; larger inputs are fed in pieces of this size.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// NIST SP 800-38D: at most 2^39 - 256 bits of plaintext under one nonce.
constexpr std::uint64_t kGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// gcm_context passes bare pointers from which OpenSSL reads 32 and 12 bytes, so the sizes must be
// checked before it is called.
void check_key_and_nonce(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesKeySize) throw AppError("CRYPTO_ERROR", "AES-256-GCM needs a 32-byte key");
  if (nonce.size() != kGcmNonceSize) throw AppError("CRYPTO_ERROR", "AES-256-GCM needs a 12-byte nonce");
}

// The steps depend on each other: the nonce length can be set only once the context has a cipher,
// and the nonce is loaded under that length. The null cipher in the last call keeps the one
// already chosen.
CipherCtx gcm_context(std::string_view key, std::string_view nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("EVP_CIPHER_CTX_new");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1)
    fail("AES-256-GCM init");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1)
    fail("AES-256-GCM nonce length");
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce), encrypt ? 1 : 0) != 1)
    fail("AES-256-GCM key");
  return ctx;
}

// Feeds `in` through the cipher (in = nullptr, out = nullptr for associated data) in int-sized pieces.
bool cipher_update(EVP_CIPHER_CTX* ctx, unsigned char* out, std::string_view in) {
  // GCM gives out as many bytes as it takes in, so `done` serves as the offset on both sides and
  // `written` is not needed. Empty input makes no call at all and counts as success.
  std::size_t done = 0;
  while (done < in.size()) {
    std::size_t n = std::min(kChunk, in.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out ? out + done : nullptr, &written, bytes(in) + done, static_cast<int>(n)) !=
        1)
      return false;
    done += n;
  }
  return true;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// ---- digests and MACs --------------------------------------------------------------------------

std::string sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string sha256_hex(std::string_view data) {
  return hex_encode(sha256(data));
}

// A destructor does not run for an object whose constructor throws, so the context is freed by
// hand when the init fails.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) fail("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = nullptr;
    fail("SHA-256 init");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

// May be called repeatedly, and the pieces hash as if joined; it must not be called after finish.
void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) fail("SHA-256 update");
}

// Finalizes the context, so it is called once, after the last update. The result is 32 raw bytes,
// not hex.
std::string Sha256::finish() {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), bytes(out), &len) != 1 || len != kSha256Size)
    fail("SHA-256 final");
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  // OpenSSL takes the key length as an int; a larger size would be cut by the cast below.
  if (key.size() > INT_MAX) throw AppError("CRYPTO_ERROR", "HMAC key too long");
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  // HMAC() needs a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const unsigned char* k = key.empty() ? &kEmpty : bytes(key);
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), bytes(data), data.size(), bytes(out), &len) ||
      len != kSha256Size)
    fail("HMAC-SHA256");
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return hex_encode(hmac_sha256(key, data));
}

std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                               std::size_t length) {
  // The count is passed to OpenSSL as an int, and zero rounds would derive nothing.
  if (iterations == 0 || iterations > INT_MAX)
    throw AppError("CRYPTO_ERROR", "PBKDF2 iteration count out of range");
  // The casts below need sizes that fit in an int; a password length that turned into -1 would
  // make OpenSSL measure the password with strlen.
  if (password.size() > INT_MAX || salt.size() > INT_MAX || length > INT_MAX)
    throw AppError("CRYPTO_ERROR", "PBKDF2 input too long");
  std::string out(length, '\0');
  // A request for no bytes is answered with an empty string, without calling OpenSSL, but after
  // the checks above.
  if (length == 0) return out;
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), bytes(out)) != 1)
    fail("PBKDF2-HMAC-SHA256");
  return out;
}

// Gives the full 64 raw bytes, unkeyed. The unique_ptr frees the context on the throwing paths as
// well.
std::string blake2b512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) fail("BLAKE2b-512 init");
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t n = std::min(kChunk, data.size() - done);
    if (EVP_DigestUpdate(ctx.get(), data.data() + done, n) != 1) fail("BLAKE2b-512 update");
    done += n;
  }
  std::string out(64, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), bytes(out), &len) != 1 || len != out.size()) fail("BLAKE2b-512 final");
  return out;
}

// A key or signature of the wrong size, or a key OpenSSL refuses, counts as a failed check and
// returns false; only a failure to set up the verification throws.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size()),
      &EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    fail("Ed25519 init");
  // Ed25519 is one-shot: the whole message at once.
  const int rc =
      EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size());
  // A rejected signature may leave entries in the error queue; without this a later fail() could
  // report them as its own cause.
  ERR_clear_error();
  // OpenSSL gives 1 for a match, 0 for a mismatch and possibly a negative value for other errors,
  // so a plain truth test would accept an error.
  return rc == 1;
}

// The time taken does not depend on where the contents differ, but a difference in length shows at
// once.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- text codecs -------------------------------------------------------------------------------

std::string hex_encode(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  // The unsigned type matters: a negative char would shift to a negative index. Byte 0xAB gives 10
  // and 11, so "ab".
  for (unsigned char c : in) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0x0f];
  }
  return out;
}

std::string hex_decode(std::string_view text) {
  // Returns the digit's value, 0-15, or throws with the position. Unprintable bytes are named by
  // number to keep the message readable.
  auto value = [&](std::size_t i) -> int {
    char c = text[i];
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    std::string msg = "Invalid character ";
    unsigned char u = static_cast<unsigned char>(c);
    msg += (u >= 0x20 && u < 0x7f) ? "'" + std::string(1, c) + "'" : "byte " + std::to_string(u);
    msg += " at position " + std::to_string(i);
    throw DecodeError(msg);
  };
  if (text.size() % 2 != 0) {
    // Report a bad character ahead of the odd length when there is one.
    for (std::size_t i = 0; i < text.size(); ++i) value(i);
    throw DecodeError("Odd number of digits");
  }
  std::string out;
  out.reserve(text.size() / 2);
  // The first digit is the high half: "4f" gives 4 * 16 + 15 = 79.
  for (std::size_t i = 0; i < text.size(); i += 2) out += static_cast<char>((value(i) << 4) | value(i + 1));
  return out;
}

// The dialect's alphabet must hold 64 characters, as it is indexed with values up to 63. Padding
// is written for Required alone; the other modes end after the data symbols.
std::string base64_encode(std::string_view in, const Base64Dialect& d) {
  const std::string_view a = d.alphabet;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(in[i])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(in[i + 1])) << 8) |
                      std::uint32_t(static_cast<unsigned char>(in[i + 2]));
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits, which is what base64_decode demands of the last
    // symbol. One byte 77 gives the indexes 19 and 16, then "==" if padding is required.
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(in[i])) << 16;
    if (rest == 2) v |= std::uint32_t(static_cast<unsigned char>(in[i + 1])) << 8;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (rest == 2) out += a[(v >> 6) & 63];
    if (d.padding == Base64Dialect::Padding::Required) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

std::string base64_decode(std::string_view text, const Base64Dialect& d) {
  // Maps each byte to its 6-bit value; -1 marks a byte outside the alphabet.
  std::array<int, 256> table;
  table.fill(-1);
  for (std::size_t i = 0; i < d.alphabet.size() && i < 64; ++i)
    table[static_cast<unsigned char>(d.alphabet[i])] = static_cast<int>(i);

  auto invalid_symbol = [](unsigned char c, std::size_t i) {
    return DecodeError("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".");
  };

  const bool padding_allowed = d.padding != Base64Dialect::Padding::None;
  std::size_t data_len = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The first '=' ends the data, and nothing but '=' may follow. In a dialect without padding it
    // falls through to the table and is refused like any other foreign symbol.
    if (c == '=' && padding_allowed && table['='] < 0) {
      data_len = i;
      for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] != '=') throw invalid_symbol(static_cast<unsigned char>(text[j]), j);
      break;
    }
    if (table[c] < 0) throw invalid_symbol(c, i);
  }
  const std::size_t pad_len = text.size() - data_len;
  const std::size_t rem = data_len % 4;
  // A single left-over symbol carries 6 bits, too few for a byte.
  if (rem == 1) throw DecodeError("Invalid input length: " + std::to_string(data_len));
  // Two left-over symbols need two '=' and three need one. Required demands exactly that many;
  // Optional also accepts none, but not a partial count.
  const std::size_t needed = rem == 0 ? 0 : 4 - rem;
  if (d.padding == Base64Dialect::Padding::Required && pad_len != needed)
    throw DecodeError("Invalid padding");
  if (d.padding == Base64Dialect::Padding::Optional && pad_len != 0 && pad_len != needed)
    throw DecodeError("Invalid padding");
  if (rem != 0) {
    const std::size_t last = data_len - 1;
    const int v = table[static_cast<unsigned char>(text[last])];
    // Two symbols carry 12 bits for one byte, leaving 4 unused; three carry 18 for two bytes,
    // leaving 2. These must be zero, so that different texts do not decode to the same bytes: in
    // the standard alphabet "TQ" passes, while "TR" (R is 17) is refused.
    const int unused_mask = rem == 2 ? 0x0f : 0x03;
    if (v & unused_mask)
      throw DecodeError("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) +
                        ", offset " + std::to_string(last) + ".");
  }

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // Older bits run off the top of the unsigned accumulator without harm, since at most 12 are
    // still in use. The values 19 and 16 make 1232 with 12 bits; shifted right by 4 that is 77.
    acc = (acc << 6) | static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// ---- random ------------------------------------------------------------------------------------

std::string random_byte_string(std::size_t n) {
  std::string out(n, '\0');
  if (n) random_bytes(out.data(), n);
  return out;
}

// ---- AES-256-GCM -------------------------------------------------------------------------------

namespace {

// Encrypts `plaintext` into `out` at `offset`, followed by the tag; `out` must have room for both.
void gcm_encrypt_into(std::string_view key, std::string_view nonce, std::string_view plaintext,
                      std::string_view aad, std::string& out, std::size_t offset) {
  // The nonce may be a view into `out`, as in aes256gcm_seal, because writing starts at `offset`
  // and the string is never resized here.
  check_key_and_nonce(key, nonce);
  if (plaintext.size() > kGcmMaxPlaintext)
    throw AppError("CRYPTO_ERROR", "plaintext too long for AES-256-GCM");
  CipherCtx ctx = gcm_context(key, nonce, true);
  // Associated data must go in before any plaintext; it is authenticated but not written to the
  // output.
  if (!cipher_update(ctx.get(), nullptr, aad)) fail("AES-256-GCM associated data");
  unsigned char* dst = bytes(out) + offset;
  if (!cipher_update(ctx.get(), dst, plaintext)) fail("AES-256-GCM encrypt");
  int written = 0;
  // GCM's final step adds no bytes, so the tag can follow the ciphertext directly. The tag can be
  // read only after this step.
  if (EVP_CipherFinal_ex(ctx.get(), dst + plaintext.size(), &written) != 1) fail("AES-256-GCM final");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          dst + plaintext.size()) != 1)
    fail("AES-256-GCM tag");
}

}  // namespace

// The caller supplies the nonce and must not use it twice under one key, since a repeat breaks
// GCM's secrecy and authentication. aes256gcm_seal draws one itself.
std::string aes256gcm_encrypt(std::string_view key, std::string_view nonce, std::string_view plaintext,
                              std::string_view aad) {
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  gcm_encrypt_into(key, nonce, plaintext, aad, out, 0);
  return out;
}

// Wrong key or nonce sizes throw; input that is too short, too long or fails the tag gives
// nothing. The associated data must be the same as at encryption.
std::optional<std::string> aes256gcm_decrypt(std::string_view key, std::string_view nonce,
                                             std::string_view ciphertext_and_tag, std::string_view aad) {
  check_key_and_nonce(key, nonce);
  if (ciphertext_and_tag.size() < kGcmTagSize) return std::nullopt;
  const std::size_t ct_len = ciphertext_and_tag.size() - kGcmTagSize;
  if (ct_len > kGcmMaxPlaintext) return std::nullopt;
  std::string_view ct = ciphertext_and_tag.substr(0, ct_len);
  // Copied because OpenSSL's control call takes a non-const pointer.
  std::string tag(ciphertext_and_tag.substr(ct_len));
  CipherCtx ctx = gcm_context(key, nonce, false);
  if (!cipher_update(ctx.get(), nullptr, aad)) fail("AES-256-GCM associated data");
  std::string out(ct_len, '\0');
  if (!cipher_update(ctx.get(), bytes(out), ct)) fail("AES-256-GCM decrypt");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), bytes(tag)) != 1)
    fail("AES-256-GCM tag");
  // The final step compares the tag in constant time; a mismatch is an authentication failure.
  std::string scratch(16, '\0');
  int written = 0;
  if (EVP_CipherFinal_ex(ctx.get(), bytes(scratch), &written) != 1) {
    ERR_clear_error();
    // The text was already decrypted before the tag was compared, so it is wiped and never reaches
    // the caller.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

std::string aes256gcm_seal(std::string_view key, std::string_view plaintext, std::string_view aad) {
  // One buffer for nonce || ciphertext || tag: large inputs (backups) are not copied again.
  std::string out(kGcmNonceSize + plaintext.size() + kGcmTagSize, '\0');
  // A fresh nonce for each call lets one key seal many messages, and makes sealing the same text
  // twice give different results.
  random_bytes(out.data(), kGcmNonceSize);
  gcm_encrypt_into(key, std::string_view(out).substr(0, kGcmNonceSize), plaintext, aad, out, kGcmNonceSize);
  return out;
}

std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view sealed,
                                          std::string_view aad) {
  // Checked ahead of the length, so that a wrong key size throws even when the sealed text is also
  // too short.
  if (key.size() != kAesKeySize) throw AppError("CRYPTO_ERROR", "AES-256-GCM needs a 32-byte key");
  // The smallest sealed text is 12 + 16 = 28 bytes, which stands for an empty plaintext.
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) return std::nullopt;
  return aes256gcm_decrypt(key, sealed.substr(0, kGcmNonceSize), sealed.substr(kGcmNonceSize), aad);
}

// ---- streaming AES-256-GCM ---------------------------------------------------------------------

Aes256GcmStream::Aes256GcmStream(Direction direction, std::string_view key, std::string_view nonce)
    : ctx_(nullptr), direction_(direction) {
  check_key_and_nonce(key, nonce);
  // Takes the context out of its unique_ptr; from here the destructor frees it.
  ctx_ = gcm_context(key, nonce, direction == Direction::Encrypt).release();
}

Aes256GcmStream::~Aes256GcmStream() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

// `out` must be non-null and have room for in.size() bytes: with a null pointer, cipher_update
// would treat the input as associated data. When decrypting, the bytes written are unverified
// until finish_decrypt returns true.
void Aes256GcmStream::update(std::string_view in, char* out) {
  // The limit holds for the whole stream under its one nonce, so sizes are summed over the calls
  // and checked before the piece is processed.
  total_ += in.size();
  if (total_ > kGcmMaxPlaintext) throw AppError("CRYPTO_ERROR", "plaintext too long for AES-256-GCM");
  if (!cipher_update(static_cast<EVP_CIPHER_CTX*>(ctx_), reinterpret_cast<unsigned char*>(out), in))
    fail("AES-256-GCM update");
}

// Called once, after the last update of an encrypting stream. The tag is returned apart from the
// ciphertext, and the caller must keep it for finish_decrypt.
std::string Aes256GcmStream::finish_encrypt() {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  unsigned char scratch[16];
  int written = 0;
  if (EVP_CipherFinal_ex(ctx, scratch, &written) != 1) fail("AES-256-GCM final");
  std::string tag(kGcmTagSize, '\0');
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), bytes(tag)) != 1)
    fail("AES-256-GCM tag");
  return tag;
}

// Must follow the last update. On false the caller has to discard all output received so far;
// unlike aes256gcm_decrypt, this cannot wipe it.
bool Aes256GcmStream::finish_decrypt(std::string_view tag) {
  if (tag.size() != kGcmTagSize) return false;
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  std::string copy(tag);
  // The expected tag has to be set before the final step, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), bytes(copy)) != 1)
    fail("AES-256-GCM tag");
  unsigned char scratch[16];
  int written = 0;
  if (EVP_CipherFinal_ex(ctx, scratch, &written) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace corvane::crypto
