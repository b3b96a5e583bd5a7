#pragma once
// Small cryptographic toolkit on OpenSSL 3: digests, MACs, key derivation, authenticated encryption,
// and the text codecs (hex, Base64) that go with them.
//
// Byte strings are held in std::string / std::string_view (any byte value, NULs included).
// Decoders throw DecodeError with a description of the first fault; OpenSSL failures and misuse
// (a key of the wrong length) throw AppError {"CRYPTO_ERROR", ...}. A failed authentication is
// not an exception: the open/decrypt functions return std::nullopt.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::crypto {

// A text that is not valid in the expected encoding; what() describes the first fault.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// ---- digests and MACs --------------------------------------------------------------------------

std::string sha256(std::string_view data);      // 32 raw bytes
std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits

// Incremental SHA-256 for data that arrives in pieces (files, streamed bodies).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string finish();  // 32 raw bytes; the object cannot be updated afterwards

 private:
  void* ctx_;
};

std::string hmac_sha256(std::string_view key, std::string_view data);      // 32 raw bytes
std::string hmac_sha256_hex(std::string_view key, std::string_view data);  // 64 lower-case hex digits

std::string blake2b512(std::string_view data);  // 64 raw bytes

// Ed25519: true when `signature` (64 bytes) holds for `message` under `public_key` (32 bytes); false
// for a wrong length or a signature that does not hold.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// PBKDF2 with HMAC-SHA256; `length` bytes of output. `iterations` must be at least 1.
std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                               std::size_t length);

// Compares in time that depends only on the lengths; false when the lengths differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// ---- text codecs -------------------------------------------------------------------------------

std::string hex_encode(std::string_view bytes);  // lower case
// Upper- and lower-case digits; an odd length or any other character is a DecodeError.
std::string hex_decode(std::string_view text);

// A Base64 dialect: 64 symbols and a padding rule. Decoding is strict in every dialect: no white
// space, every symbol from the alphabet, a length that can be whole (not 1 modulo 4), and the unused
// low bits of the last symbol zero.
struct Base64Dialect {
  enum class Padding {
    Required,  // "=" up to a multiple of 4, exactly as many as needed
    None,      // no "=" written; an "=" is an invalid symbol
    Optional,  // none written; accepted when present and exact
  };
  std::string_view alphabet;  // 64 distinct ASCII symbols
  Padding padding;
};

// RFC 4648 section 4 ("+", "/"), padded: data URLs, archive keys, signatures.
inline constexpr Base64Dialect kBase64Standard{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", Base64Dialect::Padding::Required};
// RFC 4648 section 5 ("-", "_"), written without padding, read with or without it.
inline constexpr Base64Dialect kBase64Url{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
                                          Base64Dialect::Padding::Optional};

std::string base64_encode(std::string_view bytes, const Base64Dialect& dialect = kBase64Standard);
// Fault descriptions: "Invalid symbol {byte}, offset {index}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {index}.", "Invalid padding" (bytes in decimal, offsets from 0).
std::string base64_decode(std::string_view text, const Base64Dialect& dialect = kBase64Standard);

// ---- random ------------------------------------------------------------------------------------

// `n` bytes from the operating system's CSPRNG.
std::string random_byte_string(std::size_t n);

// ---- AES-256-GCM -------------------------------------------------------------------------------
//
// Sealed layout (aes256gcm_seal / aes256gcm_open):
//   nonce (12 bytes, random per call) || ciphertext (as long as the plaintext) || tag (16 bytes)
// `aad` is authenticated but not stored; the reader must pass the same bytes.

std::string aes256gcm_seal(std::string_view key, std::string_view plaintext, std::string_view aad = {});
// The plaintext, or nullopt when the input is shorter than nonce + tag, was altered, or was sealed
// under another key or other associated data.
std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view sealed,
                                          std::string_view aad = {});

// The same cipher with a nonce chosen by the caller (formats that store the nonce on their own):
// encrypt returns ciphertext || tag; decrypt takes ciphertext || tag and returns nullopt as above.
// The caller must never use one nonce twice with one key.
std::string aes256gcm_encrypt(std::string_view key, std::string_view nonce, std::string_view plaintext,
                              std::string_view aad = {});
std::optional<std::string> aes256gcm_decrypt(std::string_view key, std::string_view nonce,
                                             std::string_view ciphertext_and_tag, std::string_view aad = {});

// Streaming AES-256-GCM without associated data, for data too large to hold in memory (backup files).
// update() turns each piece into as many bytes of output; the encrypter's finish() yields the 16-byte tag,
// the decrypter's finish() checks one (constant time) and says whether the data was authentic: output of
// a decrypter is not to be trusted before finish() returned true. More than 2^36 - 32 bytes under one
// nonce fail with CRYPTO_ERROR "plaintext too long for AES-256-GCM".
class Aes256GcmStream {
 public:
  enum class Direction { Encrypt, Decrypt };
  Aes256GcmStream(Direction direction, std::string_view key, std::string_view nonce);
  ~Aes256GcmStream();
  Aes256GcmStream(const Aes256GcmStream&) = delete;
  Aes256GcmStream& operator=(const Aes256GcmStream&) = delete;

  // Writes in.size() bytes to `out`.
  void update(std::string_view in, char* out);
  std::string finish_encrypt();
  bool finish_decrypt(std::string_view tag);

 private:
  void* ctx_;
  Direction direction_;
  std::uint64_t total_ = 0;
};

}  // namespace corvane::crypto
